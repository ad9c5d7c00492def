// Internal records and functions of the HTTP server shared by its units: the
// instance state (WorkingSet), the request block, connection records, the
// shared configuration contents and the calls the modules make of each other.
#pragma once

#include <netdb.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/debug.h"
#include "httpserver/os.h"
#include "httpserver/pool.h"
#include "httpserver/vezo.h"

namespace vezo {

using pstring = std::pmr::string;
template <typename T>
using pvector = std::pmr::vector<T>;

inline constexpr uint32_t kWorkingSetSize = 916;
inline constexpr uint32_t kRequestBlockSize = 450;
inline constexpr uint32_t kWellKnownPort = 2301;
inline constexpr uint32_t kMajorVersion = 3;
inline constexpr uint32_t kMinorVersion = 7;
inline constexpr uint32_t kRevision = 0;
inline constexpr const char* kServerName = "TorvexHTTPServer";
inline constexpr const char* kRealm = "TorvexVEZDRealm";
inline constexpr const char* kDefaultWBEM = "/var/spool/torvex/wbem";

// Bounds of a request (the receive side).
inline constexpr uint32_t kMaxHeaderBytes = 64 * 1024;
inline constexpr uint32_t kMaxHeaderLines = 100;
inline constexpr uint32_t kMaxBodyBytes = 32u * 1024 * 1024;
inline constexpr uint32_t kBodyCacheBuffer = 0xC000;

// WorkingSet Flags.
enum : uint32_t {
  WS_LISTENING = 0x1,
  WS_NOTICE_DUE = 0x2,
  WS_NO_ACTIVE_DISCOVERY = 0x4,
  WS_NO_ANONYMOUS = 0x10,
  WS_NO_IP_SECURITY = 0x20,
  WS_STOP = 0x40,
  WS_NO_URL_SYNC = 0x80,
  WS_REQUEST_LOGGING = 0x100,
  WS_NO_AUTO_DELETE_USERS = 0x200,
  WS_NO_DISCOVERY_MASTER = 0x400,
  WS_FULL_DISCOVERY = 0x800,
  WS_SHUTDOWN = 0x1000,
  WS_AUTO_DISABLE_SERVER = 0x4000,
  WS_NO_HOST = 0x10000,
  WS_MUST_RECONNECT = 0x20000,
  WS_SLEEP_MODE_CHECK = 0x40000,
  WS_LOCAL_SECURITY = 0x80000,
  WS_REMAKING = 0x100000,
  WS_NO_SCHEDULER = 0x200000,
  WS_REMOVE_RECORD = 0x400000,
  WS_REMOVING_SELF = 0x800000,
  WS_UNINSTALL_FLAG = 0x1000000,
  WS_NO_TARGET_DELETE = 0x2000000,
  WS_RECONFIGURE_DUE = 0x4000000,
  WS_RELEASE_MEMORY = 0x8000000,
};
// The state bits kept by the option reset.
inline constexpr uint32_t kStateFlags = 0x1 | 0x2 | 0x8 | 0x40 | 0x1000 | 0x10000 | 0x20000 |
                                        0x100000 | 0x400000 | 0x800000 | 0x1000000 | 0x4000000;
inline constexpr uint32_t kDefaultOptionFlags = 0x444A4;

// Port word bits.
inline constexpr uint32_t PORT_REBIND = 0x80000000u;
inline constexpr uint32_t PORT_BACK_TO_WELL_KNOWN = 0x20000000u;

// Methods.
enum : uint32_t { M_NONE = 0, M_GET, M_POST, M_HEAD, M_PUT, M_OPTIONS, M_MGET, M_MPOST };

struct RequestBlock;
struct SharedConfig;

inline constexpr uint32_t kUserRecordSize = 266;
#pragma pack(push, 1)
// An account: the same layout in memory and in the user file VQXVEZD.ACL.
struct UserRecord {
  uint32_t Size;   // kUserRecordSize; 0 ends a list
  uint32_t reserved;
  char name[64];
  char group[64];
  char text[64];
  char passwordHash[33];
  char recordHash[33];
};
#pragma pack(pop)
static_assert(sizeof(UserRecord) == 266);
static_assert(offsetof(UserRecord, passwordHash) == 200);
static_assert(offsetof(UserRecord, recordHash) == 233);

// A session of the instance with its sequence numbers: the number issued
// last (current) and the one before (still accepted), each with the account
// it was issued to.
struct Session {
  Session* next;
  uint32_t userNumber;
  char name[64];
  char group[64];
  uint32_t created;
  uint32_t lastUse;
  uint32_t reserved[4];
  uint32_t current;
  char currentName[64];
  uint32_t last;
  char lastName[64];
  uint64_t useOrder;   // rank of the last use: orders uses within one second
  uint32_t address;    // client IPv4 address of its last request (network order)
};

struct ConnectionRecord {
  ConnectionRecord* next;
  uint32_t address;
  uint16_t port;
  uint32_t firstSeen;
  uint32_t lastRequest;
  RequestBlock* active;
  uint32_t flags;   // 1: the request named a path
  pstring path;
  explicit ConnectionRecord(std::pmr::memory_resource* r) : path(r) {}
};

struct ActiveEntry {
  ActiveEntry* next;
  RequestBlock* block;
  const char* stateText;
  int stateLine;
  uint32_t stateTime;
};

struct ArchiveEntry {
  pstring prefix;
  pstring archive;
};

struct HomePageCopy {
  pstring name;
  uint32_t time;
};

struct ExportedTable {
  pstring name;   // extension name, "/" first
  pvector<VEZOExportedTag> tags;   // with the terminating entry
};

// A management console known on a network segment.
struct ManagementServer {
  uint32_t segment;
  char name[64];
  uint32_t address;   // network order
  uint16_t port;
  char url[64];
  uint32_t flags;     // bit 0: listed
  char registration[256];
  uint32_t time;
  uint32_t status;
};

struct PageFile;
struct MemoryFile;
struct DiscoveryData;
struct FileSearchState;

}  // namespace vezo

// The state of one server instance, the handle its caller keeps.
struct WorkingSet {
  uint32_t Size = vezo::kWorkingSetSize;
  std::atomic<uint32_t> VerifyState{0};
  vezo::SharedConfig* SharedConfiguration = nullptr;
  char Name[32] = {};
  uint32_t MajorVersion = vezo::kMajorVersion, MinorVersion = vezo::kMinorVersion, Revision = vezo::kRevision;
  uint32_t FinalRelease = 1;
  VEZOConfiguration* Configuration = nullptr;
  VEZOIsapiReference* Extensions = nullptr;
  uint32_t Pool = 0;
  uint64_t PoolTag = vezo::kNoGroup;
  uint32_t LastUser = 0;
  uint32_t ConfigurationId = 0;
  uint32_t VEZDId = 0;
  std::atomic<uint32_t> Flags{0};
  uint32_t StartTime = 0;
  char Realm[32] = {};
  char DeviceId[64] = {};
  char SystemName[64] = {};
  char HostName[260] = {};
  uint8_t HostNetIp[4] = {127, 0, 0, 1};
  hostent* HostEntity = nullptr;
  uint32_t HostEntitySize = 0, AliasCount = 0, AdapterAddressCount = 0;
  uint32_t WBEMPort = vezo::kWellKnownPort;
  uint32_t PortRangeLow = 49400, PortRangeHigh = 49500;
  uint32_t PrivateRangeLow = 49501, PrivateRangeHigh = 49600;
  uint32_t PreviousPort = 0;
  std::atomic<uint32_t> Port{0};
  std::atomic<int> ListenSocket{-1};
  uint32_t Error = 0;
  uint32_t AdapterCount = 0;
  int* AdapterSockets = nullptr;
  std::atomic<int> MonitorSocket{-1};   // owned by the discovery monitor
  uint32_t* DiscoveryInterval = nullptr;
  uint32_t* DiscoveryGroup = nullptr;
  std::atomic<uint32_t> Registered{1};
  uintptr_t AcceptThread = 0;
  vezo::SemaphoreEvent* StartedEvent = nullptr;
  std::atomic<vezo::SemaphoreEvent*> TerminationEvent{nullptr};
  vezo::SemaphoreEvent* AcceptEndedEvent = nullptr;
  std::atomic<uintptr_t> SchedulerThread{0}, BroadcasterThread{0}, NotifierThread{0},
      MonitorThread{0}, FileSearchThread{0};
  vezo::DiscoveryData* Discovery = nullptr;    // per-segment host tables
  vezo::FileSearchState* FileSearch = nullptr;
  std::atomic<uint32_t> ActiveRequestCount{0};
  std::atomic<uint32_t> ReadingCount{0};   // connections still reading their request
  std::atomic<uint32_t> ClientRequestCount{0};
  vezo::ActiveEntry* ActiveRequests = nullptr;
  std::atomic<uint32_t> RequestListHold{0};
  std::atomic<uint32_t> Waiters{0};
  vezo::ConnectionRecord* Connections = nullptr;
  // Options (see the option reset).
  uint32_t UserExpirationDays = 30;
  uint32_t UserExpirationMinutes = 0;
  uint32_t ReleaseFreeMemoryMinutes = 30;
  uint32_t IsapiStackSize = 0;
  uint32_t ForceBadPost = 0;
  uint32_t DefaultDiscoveryInterval = 15;
  uint32_t TokenKind = 1;
  uint32_t AclTime = 0;
  vezo::UserRecord* Users = nullptr;
  vezo::Session* Sessions = nullptr;
  bool IniHeld[2] = {false, false};
  uint32_t ExtensionsChanged = 0;
  uint32_t ConfigurationStamp = 0;
  uint32_t ClientRequestMark = 0;
  int ConfigDepth = 0;

  vezo::PoolResource resource;
  vezo::pstring ClientCache;
  vezo::pstring ClientProxy;
  vezo::pstring OptionString;
  vezo::pstring DefaultLanguage;
  vezo::pvector<vezo::ArchiveEntry> Archives;
  vezo::pvector<vezo::pstring> HeldPaths;
  vezo::pstring LoginUrls;
  vezo::pstring IniText[2];
  vezo::PageFile* PageFiles = nullptr;   // under critical section 7
  vezo::pvector<vezo::ExportedTable> ExportedTags;
  vezo::pvector<vezo::HomePageCopy> HomePageCopies;
  vezo::pvector<vezo::ManagementServer> ManagementServers;

  WorkingSet()
      : resource(&Pool, &PoolTag, "server"),
        ClientCache(&resource),
        ClientProxy(&resource),
        OptionString(&resource),
        DefaultLanguage(&resource),
        Archives(&resource),
        HeldPaths(&resource),
        LoginUrls(&resource),
        IniText{vezo::pstring(&resource), vezo::pstring(&resource)},
        ExportedTags(&resource),
        HomePageCopies(&resource),
        ManagementServers(&resource) {}

  uint32_t CurrentPort() const { return Port.load() & 0xFFFF; }
  bool HasFlag(uint32_t f) const { return (Flags.load() & f) != 0; }
  std::string Wbem() const;   // the instance's WBEM directory (real path)
};

namespace vezo {

using ::WorkingSet;

// One header line of a request or response.
struct HeaderEntry {
  pstring name;
  pstring value;
  HeaderEntry(std::string_view n, std::string_view v, std::pmr::memory_resource* r)
      : name(n, r), value(v, r) {}
};

inline constexpr int kServerVariableCount = 24;
enum ServerVariableIndex {
  SV_ALL_HTTP, SV_AUTH_TYPE, SV_CONTENT_LENGTH, SV_CONTENT_TYPE, SV_GATEWAY_INTERFACE,
  SV_HTTP_ACCEPT, SV_HTTP_AUTHORIZATION, SV_LOGON_USER, SV_PATH_INFO, SV_PATH_TRANSLATED,
  SV_QUERY_STRING, SV_REMOTE_ADDR, SV_REMOTE_HOST, SV_REMOTE_USER, SV_REQUEST_METHOD,
  SV_SCRIPT_NAME, SV_SERVER_NAME, SV_SERVER_PORT, SV_SERVER_PROTOCOL, SV_SERVER_SOFTWARE,
  SV_URL, SV_USER_AGENT, SV_HTTP_COOKIE, SV_HTTP_REFERER
};
extern const char* const kServerVariableNames[kServerVariableCount];

struct ServerVariable {
  const char* name;
  bool set;
  pstring value;
  ServerVariable(const char* n, std::pmr::memory_resource* r) : name(n), set(false), value(r) {}
};

// Receive buffer: grows by a chunk when fewer than 2 bytes are free; one byte
// always stays free, so it is always NUL-terminated.
struct RecvBuffer {
  char* data = nullptr;
  uint32_t size = 0;
  uint32_t filled = 0;
  uint32_t parsed = 0;
};

struct RequestBlock {
  uint32_t Size = kRequestBlockSize;
  std::atomic<uintptr_t> Thread{0};
  uint64_t BlockTag = kNoGroup;
  // The request's small blocks, for its own thread only.
  GroupArena arena;
  PoolResource resource;
  std::atomic<int> Socket{-1};
  int SocketNumber = -1;
  uint32_t ClientAddress = 0;
  uint16_t ClientPort = 0;
  char ClientText[16] = {};
  ActiveEntry* Active = nullptr;
  uint32_t Result = 0;
  RecvBuffer Buffer;
  pstring RequestLine;
  uint32_t Method = M_NONE;
  int HttpMajor = 0, HttpMinor = 0;
  pstring Path;
  uint32_t KeepAlive = 0;
  pstring ContentType;
  uint32_t ContentLength = 0;
  uint8_t* Content = nullptr;
  pstring PostQuery;
  uint32_t RequestFlags = 0;
  pstring IfModifiedSince, Cookie, Credentials, UserName, AccountName;
  pvector<HeaderEntry> Headers;
  pvector<ServerVariable> Variables;
  // Response.
  uint32_t StatusCode = 200;
  pstring ResponseFile;
  uint32_t FileOffset = 0;
  pstring ResponseType;
  uint32_t ResponseLength = 0;
  uint32_t ResponseKind = 0;
  bool HasBody = false;
  pstring Body;
  const VEZOExportedTag* FormData = nullptr;   // the extension's tag table
  pstring LastModified;
  pstring SetCookie;
  pvector<HeaderEntry> ExtraHeaders;
  pvector<pstring> FileStack;
  pstring ResponsePage;   // an extension's own page text (empty: built-in)
  pstring ResponseText;
  uint32_t UserNumber = 0;
  pstring Language;
  WorkingSet* Ws = nullptr;
  VEZOIsapiReference* Extension = nullptr;
  ConnectionRecord* Connection = nullptr;
  void* User = nullptr;
  // Request-body cache.
  pstring CacheFile;
  int CacheDescriptor = -1;
  int CacheError = 0;
  uint32_t CacheBufferSize = 0;
  uint8_t* CacheBuffer = nullptr;
  uint32_t BytesReceived = 0;
  uint32_t LastCount = 0;
  uint32_t FormLock = 0;
  uint16_t Namespace = 0;
  IsapiECB* ECB = nullptr;
  // Parsing state.
  pstring ScriptName;
  pstring FoundUrl;
  uint32_t BadRequest = 0;   // 400 or 413 found while the headers were read
  bool HaveLength = false;   // a Content-length header was read
  bool Sent = false;         // a status line, a header or a body went out
  uint32_t HeaderLines = 0;
  uint64_t Deadline = 0;     // receive deadline of the head, then of the body (monotonic ms)
  uint64_t AcceptedMs = 0;   // when the connection was taken (monotonic ms)
  std::atomic<bool> Reading{false};   // counted in the instance's ReadingCount
  std::atomic<bool> Cut{false};       // cut for slowness by another thread: reads no more
  std::atomic<bool> Waited{false};    // its thread waited for the client before the request was in
  uint32_t RequestFlagsLocal = 0;   // 4: answered by a relay
  bool Corked = false;
  Session* UserSession = nullptr;
  char Group[64] = "anonymous";
  bool AddCookie = false;
  bool Forwarded = false;   // came from another instance of the machine
  uint32_t SessionFlags = 0;   // 1: a password change is pending
  // Forms.
  pvector<pstring> FormStack;
  pvector<HeaderEntry> FormTags;
  pstring FormValue;
  bool HasFormValue = false;
  pstring TagFileName;
  PageFile* TagFile = nullptr;
  uint32_t TagFileCount = 0;   // tag files named so far (they live in the request's memory)
  MemoryFile* MemoryFiles = nullptr;   // tag files and pages kept in memory
  pstring CacheRoot;                   // the per-user cache root, for CacheRootUser and CacheRootPort
  uint32_t CacheRootUser = 0, CacheRootPort = 0;
  pstring Arguments;   // decoded copy of the query string or the content
  pstring Parameters;  // the same with "+" as a blank (form parameters)
  bool ParametersDecoded = false;
  pstring RedirectUrl, RedirectQueryString;
  bool RedirectQueryGiven = false;   // the arguments named one (an empty one too)
  int FormDepth = 0;
  bool GeneratedPage = false;   // the response file was written from a form for this request
  uint64_t ReadOffset = UINT64_MAX;   // ReadClient's place in the body cache file
  uint32_t RemoteStatus = 0;          // status of the last remote tag request

  explicit RequestBlock(uint32_t* root)
      : arena(root, &BlockTag, "http"), resource(&arena), RequestLine(&resource), Path(&resource), ContentType(&resource), PostQuery(&resource),
        IfModifiedSince(&resource), Cookie(&resource), Credentials(&resource),
        UserName(&resource), AccountName(&resource), Headers(&resource), Variables(&resource),
        ResponseFile(&resource), ResponseType(&resource), Body(&resource),
        LastModified(&resource), SetCookie(&resource), ExtraHeaders(&resource),
        FileStack(&resource), ResponsePage(&resource), ResponseText(&resource),
        Language(&resource), CacheFile(&resource), ScriptName(&resource),
        FoundUrl(&resource), FormStack(&resource), FormTags(&resource), FormValue(&resource),
        TagFileName(&resource), CacheRoot(&resource), Arguments(&resource), Parameters(&resource), RedirectUrl(&resource),
        RedirectQueryString(&resource) {}
};

// ------------------------------------------------------------ server unit

// how: 1 verify the port, 2 connect it, 4 only rebind, 8 no reload of the
// other instances' extensions, kConfigureKeepSessions the open sessions stay.
constexpr uint32_t kConfigureKeepSessions = 0x10;
uint32_t VqxVEZOConfigureHTTPServer(WorkingSet* ws, uint32_t how, uint32_t* result);
// Port verification: 5 when the instance of that name answers on the port.
uint32_t VqxVEZOVerifyPort(WorkingSet* ws, uint32_t port, const char* name);
uint32_t CopyHostEntity(uint32_t* root, uint64_t* group, const hostent* entry, hostent** out,
                        uint32_t* size, uint32_t* aliases, uint32_t* addresses);
void PushExtensionForProxy(WorkingSet* ws, std::vector<std::vector<uint8_t>>* list,
                           const uint8_t* record);
// Deletes the files of a cache subdirectory of every user cache, or, without
// a name, every per-user cache tree.
void PurgeCaches(WorkingSet* ws, const char* name);
void StartServiceThreads(WorkingSet* ws);
// The scheduler thread and its pieces.
void VEZOScheduler(void* ws);
void NotifyProxy(WorkingSet* ws);
void ExpireUserCaches(WorkingSet* ws, uint32_t seconds);
void ResetOptions(WorkingSet* ws);
// Number of running instances of the process.
uint32_t InstanceCount();

// --------------------------------------------------------- connection unit

uint32_t ConnectPort(WorkingSet* ws);
int NextPort(WorkingSet* ws);
int VqxVEZOIsPortBound(uint32_t port, WorkingSet* ws);
int AreWeListening(uint32_t port, WorkingSet* ws);
void WaitTillNetworkUp(WorkingSet* ws);
void ReconfigureHttpServer(WorkingSet* ws);
void UpdateIsapiPort(WorkingSet* ws, uint32_t oldPort);
void ShutdownCommunications(WorkingSet* ws);
void CloseHTTP(std::atomic<int>* socket);
void CloseHTTP(int* socket);
// Closes the connection of an answered request; when its bytes were all read
// and the client sent nothing more, without waiting for the client's end.
void CloseAnswered(RequestBlock* block);
void VEZOConnection(void* ws);
void HTTPRequestThread(void* block);
void VqxVEZOUpdateRequestState(RequestBlock* block, const char* text, int line);

// ---------------------------------------------------------- reading unit

int ReceiveHttp(RequestBlock* block, std::atomic<int>* socket, uint32_t* root, uint64_t* group,
                RecvBuffer* buffer, uint32_t chunk);
// The next line in the buffer: *element points at it (NUL-terminated),
// *length is what it consumed with its end. limit bounds the consumed bytes
// of the whole buffer (0: none); E2BIG past it.
int GetHttpElement(RequestBlock* block, std::atomic<int>* socket, uint32_t* root, uint64_t* group,
                   RecvBuffer* buffer, char** element, uint32_t* length, uint32_t limit);
void VqxVEZOParseHttp(RequestBlock* block);
void ParseHttpMethod(const char* line, uint32_t length, RequestBlock* block);
void ParseHttpHeader(const char* line, uint32_t length, RequestBlock* block);
int CacheHttpContent(RequestBlock* block);
void NormaliseIfModifiedSince(pstring& value);
// Base64 of Basic credentials: input cut to a multiple of 4, decoding stops
// at the first group holding "=". Returns the decoded bytes.
std::string DecodeBase64(std::string_view text);
const char* StrFind(const char* text, const char* pattern, bool ignoreCase);
const char* SkipBlanks(const char* text);
void PoolStrAppendEscaped(pstring& out, std::string_view text);
void ResetServerVariables(RequestBlock* block);

// ---------------------------------------------------------- sending unit

int VqxVEZOSendHttp(std::atomic<int>* socket, const void* data, uint32_t length, uint32_t* sent);
int VqxVEZOSendHttpString(std::atomic<int>* socket, const char* format, ...);
const char* VqxVEZOReasonPhrase(uint32_t code, char* out, size_t size);
const char* VqxVEZOResponsePage(RequestBlock* block, const char* page);
int SendHttpStatus(RequestBlock* block, uint32_t code);
int SendHttpHeaders(RequestBlock* block);
int SendHttpContent(RequestBlock* block);
int SendHttpForm(RequestBlock* block);
// The name of a named form ("<!.DOCFORM=name>", 1 to 8 of [A-Za-z0-9_]);
// "" when the body names none.
std::string DocFormName(std::string_view body);
int SendHttpResponse(RequestBlock* block);
std::string FormatHttpDate(const struct tm& t);
std::string HttpDateNow();
std::string FormatLongDate(const struct tm& t);
// True when the answer carries no body (1xx, 204, 304, HEAD).
bool AnswerWithoutBody(const RequestBlock* block, uint32_t code);

// -------------------------------------------------------- processing unit

uint32_t ProcessHttpRequest(RequestBlock* block);
BOOL GetServerVariable(HCONN conn, const char* name, void* buffer, uint32_t* size);
BOOL WriteClient(HCONN conn, const void* data, uint32_t* bytes, uint32_t reserved);
BOOL ReadClient(HCONN conn, void* buffer, uint32_t* size);
BOOL ServerSupportFunction(HCONN conn, uint32_t code, void* buffer, uint32_t* size, void* dataType);
ServerVariable* VqxVEZOPutServerVariable(RequestBlock* block, const char* name, const char* prefix,
                                         std::string_view value, bool replace);
const char* GetVariable(RequestBlock* block, const char* name);
int VqxVEZOMapUrlToPath(RequestBlock* block, VEZOIsapiReference* ext, const char* url,
                        pstring* out);
int ProcessHttpFile(RequestBlock* block);
int CheckForActiveRequestBlock(RequestBlock* block, const char* key, uint32_t deadline, bool trace);
void ChooseLanguage(RequestBlock* block, VEZOIsapiReference* ext);
// Names that plain file serving and the "/" extension never hand out.
bool IsPrivatePath(std::string_view path);
// True when a browser marked the request as coming from another origin:
// Sec-Fetch-Site other than same-origin or none, or an Origin or Referer that
// is not the request's host and port. Requests without these headers (tools,
// other instances) are not refused by it.
bool FromAnotherOrigin(const RequestBlock* block);
// True when a request's arguments ask for a change: any piece other than
// where to return after a login ("RedirectUrl=", "RedirectQueryString=",
// "Login=").
bool ArgumentsChangeState(std::string_view arguments);
// The one cross-site check where a request's arguments change state (the
// settings tag, the debug tags, the built-in pages): true, and traced, when
// they ask for a change and the request comes from another origin. Its
// arguments are then not applied.
bool CrossSiteChange(const RequestBlock* block, std::string_view arguments);
// The page a URL names, as the file system finds it: without a proxy prefix
// and with empty and "." segments taken out.
std::string SamePage(const char* url);
// Whether a request of the built-in extension for `page` (as SamePage gives
// it) with these arguments changes something (settings, sessions, the port,
// files).
bool ChangesState(const std::string& page, std::string_view args);
// The request block of a control block's connection handle (null when the
// handle is not a live request).
RequestBlock* BlockOf(HCONN conn);

// ----------------------------------------------------- built-in extension

uint32_t VqxVEZOGenericProxyServer(IsapiECB* ecb);
BOOL BuiltinGetExtensionVersion(HSE_VERSION_INFO* info);
BOOL BuiltinTerminateExtension(uint32_t flags);
uint32_t VqxVEZOSendBadPostResponse(IsapiECB* ecb);
uint32_t VqxVEZOSendForbidden(IsapiECB* ecb);
uint32_t VqxVEZOSendTooLong(IsapiECB* ecb);
void SendResponseText(IsapiECB* ecb, const VEZOExportedTag* tags, const char* text);
void RegisterBuiltinExtension(WorkingSet* ws);

// --------------------------------------------------------- register unit

uint32_t VqxVEZORegisterIsapiReference(WorkingSet* ws, VEZOIsapiReference* candidate,
                                       VEZOIsapiReference** out);
VEZOIsapiReference* FindIsapi(WorkingSet* ws, VEZOIsapiReference* key, VEZOIsapiReference** tail,
                              uint32_t flags);
void LoadIsapiReference(WorkingSet* ws, VEZOIsapiReference* ref, PFN_HttpExtensionProc proc,
                        bool added);
// The reference that serves a request URL (critical section 2 taken here).
VEZOIsapiReference* FindExtensionForUrl(WorkingSet* ws, const char* url);
VEZOIsapiReference* FindRequestedModule(WorkingSet* ws, const char* script);
void VqxVEZOSaveIsapiExtension(WorkingSet* ws);
void VqxVEZOReloadIsapiExtension(WorkingSet* ws, uint32_t id, int32_t port);
int IsapiNameRegistered(WorkingSet* ws, uint32_t id, const VEZOIsapiReference* ref);
std::string ExtensionFileName(WorkingSet* ws, uint32_t id);
// Parses a proxy prefix "/Proxy/a_b_c_d/port" at the start of text; the
// prefix length, or 0 when there is none.
size_t ParseProxyPrefix(const char* text, uint8_t address[4], uint32_t* port);
void FreeReference(VEZOIsapiReference* ref);
// The 32-bit file form of the references whose Redirect is the given prefix.
std::vector<uint8_t> EncodeExtensionFile(const VEZOIsapiReference* list, const char* redirect);
// Decodes the references of an EX file; stops at the first bad entry.
struct DecodedExtension {
  VEZOIsapiReference ref{};
  std::vector<std::pair<std::string, std::string>> descriptions;
  struct Property {
    std::string name;
    uint32_t read, write;
    bool isStatus;
    std::vector<std::pair<std::string, std::string>> descriptions;
  };
  std::vector<Property> properties;
  std::vector<Property> status;
  bool hasDescriptions = false, hasProperties = false, hasStatus = false;
};
std::vector<DecodedExtension> DecodeExtensionFile(const uint8_t* data, size_t size,
                                                  std::string* error);

// --------------------------------------------------- shared configuration

inline constexpr uint32_t kVEZDHeaderSize = 144;
inline constexpr uint32_t kVEZORecordSize = 348;
inline constexpr uint32_t kVersionTag = 0x76001758;
inline constexpr const char* kDeleteRecordName = "DeleteThisRecordFromTheConfiguration";

struct VEZDHeader {
  char host[64];
  char deviceId[64];
  uint32_t userCounter;
  uint32_t rewriteTime;
  uint32_t serverId;
};
struct VEZORecord {
  char name[260];
  uint32_t configurationId;
  uint32_t port;
  uint32_t time;
  uint32_t versionTag;
  uint32_t major, minor, zero, one;
  char tag[16];
  uint8_t kind;
};
struct SharedConfig {
  uint32_t status = 0;   // 0 read completely, 6 short read
  bool present = false;  // the file held data
  VEZDHeader header{};
  std::vector<VEZORecord> records;
  int fd = -1;
  size_t size = 0;       // bytes the file held when it was read
};
int VqxVEZOOpenSharedFileWithWait(const char* path, int flags, int lockType, mode_t mode,
                                  uint32_t waitSeconds);
void VqxVEZOReadConfiguration(WorkingSet* ws);
void VqxVEZOWriteConfiguration(WorkingSet* ws);
void CloseConfiguration(WorkingSet* ws, bool purge);
uint32_t NextUserNumber(WorkingSet* ws);
void StampConfiguration(WorkingSet* ws);
void RemoveOwnRecord(WorkingSet* ws, const char* name);
std::string ConfigurationFileName(WorkingSet* ws);
// Little-endian codec of the file (exposed for tests and the fuzzer).
std::vector<uint8_t> EncodeHeader(const VEZDHeader& h);
std::vector<uint8_t> EncodeRecord(const VEZORecord& r);
bool DecodeConfiguration(const uint8_t* data, size_t size, SharedConfig* out);

// ----------------------------------------------------------- file / client

// count base-32 digits of number, most significant first.
std::string IdCharacters(uint32_t number, int count);
// Six id characters of the time and two of a process-wide counter.
std::string UniqueName();
// The same with a counter of the caller's (a name that only has to differ
// from the caller's other names needs no process-wide number).
std::string UniqueName(uint32_t counter);
uint32_t RandomNumber();
std::string UserCacheDirectory(RequestBlock* block, bool create);
std::string UserCacheRoot(RequestBlock* block, bool create);
int BuildDirectory(const std::string& path);
// Deletes the files below a directory and the directory, no link followed.
void DeleteTree(const std::string& path);

// Client response (outgoing client transaction, the receive side).
struct ClientTransaction {
  uint32_t Size = 0;
  uint32_t root = 0;
  uint64_t group = kNoGroup;
  std::atomic<int> socket{-1};
  uint32_t status = 0;
  uint32_t progress = 0;
  uint32_t contentLength = 0;
  bool haveLength = false;
  bool keepAlive = false;
  int error = 0;
  std::string name;   // named transaction
  std::string statusLine;
  std::string location;
  std::string contentFile;
  std::vector<HeaderEntry> headers;
  std::vector<std::string> cookies;
  RecvBuffer buffer;
  uint64_t bodyBytes = 0;
  int (*progressCallback)(ClientTransaction*) = nullptr;
  void (*completion)(ClientTransaction*) = nullptr;
  void* userData = nullptr;
  WorkingSet* ws = nullptr;
  PoolResource resource{&root, &group, "client"};
  // Request side.
  std::string fullUrl;   // the URL asked for through the URL interface
  std::string method, url, protocol;
  std::vector<std::pair<std::string, std::string>> requestHeaders;
  size_t currentHeader = SIZE_MAX;   // the header being sent (progress 16)
  uint32_t address = 0;              // target, network order
  uint16_t port = 0;
  std::string proxy;                 // the instance's ClientProxy setting
  uint32_t flags = 0;                // 1: "Torvex-WBEM-Flags: NoCookie" instead of stored cookies
  RequestBlock* block = nullptr;     // the request being forwarded
  uintptr_t thread = 0;
  SemaphoreEvent* startEvent = nullptr;
  SemaphoreEvent* doneEvent = nullptr;
};
void VqxVEZOParseHttpClient(ClientTransaction* t);

// The outgoing client.
ClientTransaction* VqxVEZOClientCreate(WorkingSet* ws);
void VqxVEZOClientFreeResources(ClientTransaction* t);
// Connects to address:port (null/0: the instance's own address and port);
// the instance itself only when its client-request mark is set. Null (the
// transaction freed) when nothing was connected.
ClientTransaction* VqxVEZOClientConnect(WorkingSet* ws, ClientTransaction* t, const uint8_t* address,
                                        uint32_t port);
bool VqxVEZOClientCheckRedirect(IsapiECB* ecb, uint8_t address[4], uint32_t* port);
// Flag 0x20000000: no receiving thread (the sender receives).
void VqxVEZOClientPrepare(ClientTransaction* t, const char* method, const char* url, const char* protocol,
                          uint32_t flags, void (*completion)(ClientTransaction*));
void VqxVEZOClientAddHeader(ClientTransaction* t, const char* name, const char* value, const char* separator);
int VqxVEZOClientSendRequest(ClientTransaction* t, const char* body, uint32_t length, const char* bodyFile);
// 0, or 450 when the target answered with its login page.
uint32_t VqxVEZOClientRequestUrl(WorkingSet* ws, const char* method, const char* url, const char* contentType,
                                 const char* bodyFile, const char* body, uint32_t length,
                                 int (*progress)(ClientTransaction*), void* user);
uint32_t VqxVEZOClientGetUrl(WorkingSet* ws, const char* url, int (*progress)(ClientTransaction*), void* user);
uint32_t VqxVEZOClientPostUrl(WorkingSet* ws, const char* url, const char* contentType, const char* bodyFile,
                              const char* body, uint32_t length, int (*progress)(ClientTransaction*), void* user);
int LoginResponseProgress(ClientTransaction* t);
uint32_t VqxVEZOProxy(RequestBlock* block, const uint8_t address[4], uint32_t port, const char* text,
                      int (*progress)(ClientTransaction*), void* user, void (*completion)(ClientTransaction*));
void VqxVEZOSetupProxy(RequestBlock* block, ClientTransaction* t, const char* text,
                       int (*progress)(ClientTransaction*), void* user, void (*completion)(ClientTransaction*));
void RedirectProcess(ClientTransaction* t);

// The cookie store COOKIE.DAT.
struct CookieItem {
  int type;     // 0 expires, 1 path, 2 domain, 3 secure, 4 a cookie's own name, 5 SameSite, 6 HttpOnly
  int number;   // 1 for the first cookie of the text
  const char* name;
  size_t nameLength;
  const char* value;
  size_t valueLength;
};
bool ParseCookie(const char* text, CookieItem* items, int maximum, int* count);
const CookieItem* FindCookieAttribute(const CookieItem* items, int count, int cookie, int type);
void WriteCookie(int fd, const char* url, const char* cookie);
struct StoredCookie {
  std::string url;
  std::string cookie;
};
// The records of COOKIE.DAT up to the first damaged one.
std::vector<StoredCookie> ReadCookieRecords(const uint8_t* data, size_t size, bool* damaged);
// The records with a new cookie for url placed (replacing one of its host and
// name, or before the first of its host whose path it lies under).
std::vector<StoredCookie> MergeCookie(const std::vector<StoredCookie>& records, const std::string& url,
                                      const std::string& cookie);
// The "name=value" texts of the stored cookies that fit a URL.
std::vector<std::string> CookiesForUrl(const std::vector<StoredCookie>& records, const std::string& url);
void VqxVEZOClientManageCookie(ClientTransaction* t, const char* cookie);

// Multipart upload (ServerSupportFunction code 2014).
struct UploadRequest {
  uint32_t flags;          // 1: a read-only target is made writable for the upload; 2: made read-only after
  const char* fieldName;
  const char* destination;
  uint32_t status;         // 0 ok, 1 out of memory, 11 nothing uploaded
};
uint32_t ProcessMultiFormData(IsapiECB* ecb, const char* boundary, uint32_t flags, const char* fieldName,
                              const char* destination, uint32_t* status, std::string* name);
// The upload target of a client file name, "" when the part is refused.
std::string UploadTarget(const char* destination, std::string_view clientName);
void ParseHttpStatus(const char* line, uint32_t length, ClientTransaction* t);
void ParseHttpResponseHeader(const char* line, uint32_t length, ClientTransaction* t);

// The form processor: a file of codes 2000, 2001, 2013 or (form null) the
// buffer body of a response.
int ProcessForm(RequestBlock* block, const char* form, uint32_t code);
extern int (*g_formProcessor)(RequestBlock* block, const char* form, uint32_t code);
// The request's control block (made for requests that never reached an
// extension, so that form tags see one).
IsapiECB* EnsureControlBlock(RequestBlock* block);
// The request's form arguments (2007), the value of the tag being processed
// (2008), or a form tag set by the extension (2016).
void* FormHook(RequestBlock* block, uint32_t code, void* buffer, void* dataType = nullptr);
// Name of the debug file ("" when none is open).
std::string DebugFileName();
bool ForceBadPostFailure(WorkingSet* ws);
bool IsAnonymous(RequestBlock* block);
uint32_t AccessRights(RequestBlock* block, const char* property);
void RenewSession(RequestBlock* block);
// Releases what a request holds at its end (page files, the form lock).
void EndRequestFiles(RequestBlock* block);
// Deletes the files on the request's FileStack, then EndRequestFiles.
void FinishRequestFiles(RequestBlock* block);
// The current local time in ctime form (with its line feed).
std::string TimeText();

// ------------------------------------------------------ MD5, INI, accounts

std::string Md5Hex(std::string_view text);
// 32 upper-case hex digits and a NUL into out; returns the end.
char* Md5HexTo(const char* text, char out[33]);
// Constant-time comparison of two texts of the same length.
bool SameText(std::string_view a, std::string_view b);
// The first 4 characters and "..." (traces never show a secret whole).
std::string MaskSecret(std::string_view secret);

std::string ReadIniText(const std::string& path);
bool GetIniLine(std::string_view text, size_t* cursor, std::string_view* line);
void GetNameValuePair(std::string_view line, std::string* key, size_t keySize, std::string* value,
                      size_t valueSize);
// The entries of the first section whose name begins with the given one;
// without such a section, the lines before the first section line.
std::vector<std::pair<std::string, std::string>> IniSection(std::string_view text, std::string_view section,
                                                            size_t keySize, size_t valueSize);
std::string ServerIniPath(WorkingSet* ws);
std::string_view ServerIniText(WorkingSet* ws);
void LoadIniFiles(WorkingSet* ws);
void DropIniTexts(WorkingSet* ws);
bool DebugFormInstalled();
bool VqxVEZOConfigureUserOptions(WorkingSet* ws, const char* key, const char* value);

struct UserAccountEntry {
  std::string name;
  std::string password;
  std::string group;
};
// The valid Account records of [DefaultUserGroups].
std::vector<UserAccountEntry> DefaultUserGroups(std::string_view iniText);
bool DefaultUserSectionHasAccounts(std::string_view iniText);
void GetDefaultUserGroups(WorkingSet* ws);
void WriteACL(WorkingSet* ws);
void VqxVEZOReadACL(WorkingSet* ws);
bool ParseAcl(const uint8_t* data, size_t size, std::vector<UserRecord>* out, const char** error);
std::string PasswordHashOf(WorkingSet* ws, const char* name, std::string* group);
uint32_t VqxVEZOGetAccessRights(RequestBlock* block, const VEZOIsapiProperty* property);
std::string TokenProof(uint32_t client, uint32_t serverId, uint32_t user, uint32_t sequence,
                       std::string_view passwordHash);
std::string LoginProof(std::string_view cookie, std::string_view user, std::string_view passwordHash);
bool ChecksumPasses(std::string_view d, std::string_view t);
std::string Unscramble(std::string_view scrambled, std::string_view key);
// The kind-3 cookie value a forwarding instance sends for a request's cookie.
std::string ForwardedToken(std::string_view cookie, std::string_view passwordHash, uint32_t sequence,
                           uint32_t second);
bool ForwardedTokenValid(std::string_view cookieValue, std::string_view passwordHash);
bool VqxVEZOUpdateUserToken(RequestBlock* block);
bool VqxVEZOIsLoginUrl(RequestBlock* block);
bool LocalAdministrator(RequestBlock* block);
bool SessionAnonymous(RequestBlock* block);
bool SessionAdministrator(RequestBlock* block);
bool SessionBeginLogin(RequestBlock* block);
void SessionLogout(RequestBlock* block);
void DropSessions(WorkingSet* ws);
bool VqxVEZOVerifyFiles(const std::string& directory, uint32_t time);
// Test seam: the clock of sessions and sequence numbers.
void SetSecurityClock(uint32_t (*clock)());

// Monotonic milliseconds.
uint64_t NowMs();
uint32_t NowSeconds();
// Test-only overrides of the receive timeouts (seconds).
uint32_t IdleTimeoutMs();
// The request line and headers arrive whole within this time of the start
// of the request; a body then at least at kMinBodyBytesPerSecond, counted on
// the bytes that arrived, after the same allowance.
uint32_t HeadTimeoutMs();
inline constexpr uint32_t kMinBodyBytesPerSecond = 8 * 1024;
// Connections still reading their request: at most kReadingShare of the
// request pools and kReadingPerAddress per client address; past either the
// oldest such connection (of that address) is cut, and when none is old
// enough the new connection is refused, unless its whole request is there.
inline constexpr uint32_t kReadingShare = 40;
inline constexpr uint32_t kReadingPerAddress = 8;
// Connections younger than this are never cut (1 s; test override:
// TORVEX_HTTP_GRACE_MS).
uint32_t ReadingGraceMs();
// The block reads no more (its head and body are in): it leaves the share.
void DoneReading(RequestBlock* block);
// Cuts a connection that is too slow from another thread (the accept thread,
// the scheduler): its request thread stops reading, answers 408 and closes.
// Caller holds critical section 2 (the block stays while it does).
void CutSlowConnection(RequestBlock* block);
// True when the socket already holds a whole request head, and the whole
// body its Content-length announces: a client that will not hold a reader.
bool WholeRequestWaiting(int socket);

}  // namespace vezo
