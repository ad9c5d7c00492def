// Public interface of the embedded HTTP server library (torvex_httpserver):
// the start-up record, the extension control block and its callbacks, the
// extension registration records and the entry points a caller uses. The
// server runs inside its caller's process; one call starts an instance and
// hands back its WorkingSet, the handle of every later call.
//
// Records that other instances read from disk keep their 32-bit layouts in
// the files (see register.cpp, config.cpp); in memory the records below carry
// native pointers, so their Size fields hold the fixed sizes below, which
// callers fill and the server checks (not sizeof).
#pragma once

#include <cstddef>
#include <cstdint>

struct WorkingSet;

// ------------------------------------------------------------ start-up record

inline constexpr uint32_t kVEZOConfigurationSize = 1579;

// Start-up flags.
inline constexpr uint32_t VEZO_CFG_WELL_KNOWN_PORT = 0x2;
inline constexpr uint32_t VEZO_CFG_PRIVATE_RANGE = 0x4;
inline constexpr uint32_t VEZO_CFG_HIDDEN = 0x8;
inline constexpr uint32_t VEZO_CFG_NO_INI_COPY = 0x20;
inline constexpr uint32_t VEZO_CFG_HOST_GIVEN = 0x40;

#pragma pack(push, 1)
struct VEZOConfiguration {
  uint32_t Size;             // kVEZOConfigurationSize
  uint32_t Flags;            // VEZO_CFG_*
  char VEZOName[260];        // instance name, not empty
  char WBEMDirectory[256];   // empty: /var/spool/torvex/wbem (system path)
  char ExtensionBase[256];   // directory of the instance's own files (system path)
  char DebugOptions[256];
  uint16_t Port;
  uint16_t PortRangeLow;
  uint16_t PortRangeHigh;
  char RecordTag[16];
  uint8_t RecordKind;
  char HostName[260];
  char HostAddress[260];
};
#pragma pack(pop)
static_assert(sizeof(VEZOConfiguration) == 1579);
static_assert(offsetof(VEZOConfiguration, Port) == 1036);
static_assert(offsetof(VEZOConfiguration, HostName) == 1059);

// ------------------------------------------------ extension control block

using BOOL = int;
using HCONN = void*;

inline constexpr uint32_t kIsapiECBSize = 144;
inline constexpr uint32_t kIsapiVersion = 0x00010000;

struct IsapiECB {
  uint32_t cbSize;             // kIsapiECBSize
  uint32_t dwVersion;          // kIsapiVersion
  HCONN ConnID;                // the request; every callback takes it
  uint32_t dwHttpStatusCode;   // set by the extension (codes 1 and 3)
  char lpszLogData[80];
  char* lpszMethod;
  char* lpszQueryString;
  char* lpszPathInfo;
  char* lpszPathTranslated;    // at least 260 bytes
  uint32_t cbTotalBytes;
  uint32_t cbAvailable;
  uint8_t* lpbData;
  char* lpszContentType;
  BOOL (*GetServerVariable)(HCONN, const char* name, void* buffer, uint32_t* size);
  BOOL (*WriteClient)(HCONN, const void* data, uint32_t* bytes, uint32_t reserved);
  BOOL (*ReadClient)(HCONN, void* buffer, uint32_t* size);
  // dataType: a text for the sending codes, a uint32_t* for 2005 and 2021, a
  // uint16_t* for 2020, a void** slot for 2007, 2008 and 2009.
  BOOL (*ServerSupportFunction)(HCONN, uint32_t code, void* buffer, uint32_t* size, void* dataType);
};

// ServerSupportFunction request codes.
enum : uint32_t {
  HSE_REQ_SEND_URL_REDIRECT_RESP = 1,
  HSE_REQ_SEND_URL = 2,
  HSE_REQ_SEND_RESPONSE_HEADER = 3,
  HSE_REQ_DONE_WITH_SESSION = 4,
  HSE_REQ_MAP_URL_TO_PATH = 1001,
  HSE_REQ_GET_SSPI_INFO = 1002,
  HSE_APPEND_LOG_PARAMETER = 1003,
  HSE_REQ_SEND_URL_EX = 1004,
  HSE_REQ_IO_COMPLETION = 1005,
  HSE_REQ_TRANSMIT_FILE = 1006,
  HSE_REQ_REFRESH_ISAPI_ACL = 1007,
  HSE_REQ_SEND_GENERIC_FILE = 2000,
  HSE_REQ_SEND_GENERIC_FORM = 2001,
  HSE_REQ_ISAPI_REGISTRATION = 2002,
  HSE_REQ_ISAPI_DEBUG = 2003,
  HSE_REQ_USER_DIRECTORY = 2004,
  HSE_REQ_CHECK_SECURITY = 2005,
  HSE_REQ_GET_COOKIE = 2006,
  HSE_REQ_PARSE_METHOD = 2007,
  HSE_REQ_GET_FORM_VALUE = 2008,
  HSE_REQ_GET_HTTP_HANDLE = 2009,
  HSE_REQ_CACHE_FILE = 2010,
  HSE_REQ_SET_CONTENT_TYPE = 2011,
  HSE_REQ_ADD_HTTP_HEADER = 2012,
  HSE_REQ_SEND_AS_FORM = 2013,
  HSE_REQ_PARSE_MULTIFORM = 2014,
  HSE_REQ_SEND_BUFFER_FORM = 2015,
  HSE_REQ_SET_FORM_TAG = 2016,
  HSE_REQ_CONFIGURATION_BASE = 2017,
  HSE_REQ_DEFAULT_LANGUAGE = 2018,
  HSE_REQ_LANGUAGE = 2019,
  HSE_REQ_GET_NAMESPACE = 2020,
  HSE_REQ_CLIENT_ADDRESS = 2021,
};

// ------------------------------------------------ extension registration

inline constexpr uint32_t kVEZOIsapiExtensionSize = 1084;
inline constexpr uint32_t kVEZOIsapiReferenceSize = 2036;
inline constexpr uint32_t kVEZOMessageSize = 12;
inline constexpr uint32_t kVEZOIsapiPropertySize = 24;
inline constexpr uint32_t kVEZOIsapiStatusSize = 24;

// Extension flags.
inline constexpr uint32_t VEZO_EXT_DEFAULT = 0x1;       // default extension for raw messages
inline constexpr uint32_t VEZO_EXT_HIDDEN = 0x2;
inline constexpr uint32_t VEZO_EXT_SERIAL = 0x4;        // serialise every request
inline constexpr uint32_t VEZO_EXT_SERIAL_PATH = 0x8;   // serialise requests by path
inline constexpr uint32_t VEZO_EXT_ENGLISH = 0x10;
inline constexpr uint32_t VEZO_EXT_EXTENDED = 0x20;     // OPTIONS, M-GET, M-POST
inline constexpr uint32_t VEZO_EXT_OPTIONS_STAR = 0x40; // answers "OPTIONS *"

struct VEZOMessage {
  uint32_t Size;   // kVEZOMessageSize; 0 ends an array
  char* Language;
  char* Content;
};

struct VEZOIsapiProperty {
  uint32_t Size;   // kVEZOIsapiPropertySize; 0 ends an array
  char* Name;
  uint32_t DescriptionCount;
  VEZOMessage* Description;
  uint32_t ReadAccess;
  uint32_t WriteAccess;
};

struct VEZOIsapiStatus {
  uint32_t Size;   // kVEZOIsapiStatusSize; 0 ends an array
  char* Name;
  uint32_t DescriptionCount;
  VEZOMessage* Description;
  uint32_t Condition;
  uint32_t Status;
};

struct HSE_VERSION_INFO {
  uint32_t dwExtensionVersion;
  char lpszExtensionDesc[256];
};

using PFN_GetExtensionVersion = BOOL (*)(HSE_VERSION_INFO*);
using PFN_HttpExtensionProc = uint32_t (*)(IsapiECB*);
using PFN_TerminateExtension = BOOL (*)(uint32_t flags);

struct VEZOIsapiExtension {
  uint32_t Size;   // kVEZOIsapiExtensionSize
  char Name[260];
  char File[260];
  char Script[260];
  char UrlBase[260];
  uint32_t Flags;
  uint32_t DescriptionCount;   // terminating entry included
  VEZOMessage* Description;
  uint32_t PropertiesCount;
  VEZOIsapiProperty* Properties;
  uint32_t StatusCount;
  VEZOIsapiStatus* Status;
  PFN_GetExtensionVersion GetExtensionVersion;
  PFN_HttpExtensionProc HttpExtensionProc;
  PFN_TerminateExtension TerminateExtension;
};

struct VEZOIsapiReference : VEZOIsapiExtension {   // Size kVEZOIsapiReferenceSize
  VEZOIsapiReference* Next;
  uint32_t Handle;
  HSE_VERSION_INFO IsapiVersion;
  char Redirect[60];
  char DeviceId[64];
  char ExtensionId[260];
  char HostName[260];
  char HostInetAddress[32];
  char HostInetPort[8];
};

// Result codes of an extension's HttpExtensionProc that the server acts on.
enum : uint32_t {
  HSE_STATUS_SUCCESS = 1,
  HSE_STATUS_SUCCESS_AND_KEEP_CONN = 2,
  HSE_STATUS_PENDING = 3,
  HSE_STATUS_ERROR = 4,
  VEZO_RESULT_NOT_MINE = 1000,
  VEZO_RESULT_SHUTDOWN_HTTP = 1012,
  VEZO_RESULT_SHUTDOWN_PROXY = 1013,
  VEZO_RESULT_RECONNECT = 1014,
  VEZO_RESULT_LOGIN = 1015,
  VEZO_RESULT_TOO_LONG = 1016,
};

// ------------------------------------------------------------ entry points

// 0 started; 3 bad record; 1 no memory; 9 no host; an errno value when the
// broken-pipe signal could not be ignored or no port could be bound.
uint32_t VEZOStartupHTTPServer(const VEZOConfiguration* cfg, WorkingSet** out);
void VEZOShutdownHTTPServer(WorkingSet* ws);
void VEZOWaitForShutdown(WorkingSet* ws);
void VEZOSignalShutdown(WorkingSet* ws);
uint32_t VEZOVerifyVersion(uint32_t* major, uint32_t* minor, const char* name);
void VEZOBlockUnload();
void VEZOAllowUnload();
const char* VEZOGetSystemName(WorkingSet* ws);
void VEZOSetIsapiStackSize(WorkingSet* ws, uint32_t size);
uint32_t VEZOUninstall(WorkingSet* ws, const char* name, uint32_t flags);
uint32_t VEZORegisterArchive(WorkingSet* ws, const char* urlPrefix, const char* archive);
// 0 registered; 2 when ws is null, Size is not 1084 or Name is empty.
uint32_t VEZORegisterIsapiExtension(WorkingSet* ws, const VEZOIsapiExtension* ext);

// ------------------------------------------------------------ form tags

// Writes formatted text to the output of the tag being run.
using VEZOTagWriter = int (*)(IsapiECB* ecb, const char* format, ...);
// A form tag: mode -1 asks for its description, any other mode for its
// output; a null writer asks for the result only. The result's bits go into
// the page's result word. The tag's option is read with code 2008.
using VEZOTagCallback = int (*)(IsapiECB* ecb, VEZOTagWriter writer, int mode);
struct VEZOExportedTag {
  const char* Name;   // null ends a table
  VEZOTagCallback Callback;
};
// 0 done, 1 no memory, 10 when an entry has no callback (never called). A
// later call with the same name replaces the table; the strings and
// callbacks must stay valid while the instance runs.
uint32_t VEZOExportHtmlTags(WorkingSet* ws, const char* extension, const VEZOExportedTag* table);
