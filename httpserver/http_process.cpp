// Request processing: the extension control block and its callbacks, the
// choice of the extension, the login rule, serialisation, URL mapping,
// languages and the serving of files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "httpserver/pagefile.h"
#include "httpserver/vezd.h"

namespace vezo {

namespace {
constexpr char kModule[] = "http";

// The match in ChooseLanguage is on the whole tag, without regard to case, so a regional variant
// needs a row of its own. "de-at" gives GER, while a tag such as "de-xx" matches nothing and the
// search moves on to the browser's next entry.
struct LanguageTag {
  const char* tag;
  const char* code;
};
constexpr LanguageTag kLanguages[] = {
    {"da", "DK"},    {"nl-be", "NL"}, {"nl", "NL"},    {"en-au", "ENG"}, {"en-bz", "ENG"},
    {"en-gb", "ENG"}, {"en-ca", "ENG"}, {"en-ie", "ENG"}, {"en-jm", "ENG"}, {"en-nz", "ENG"},
    {"en-za", "ENG"}, {"en-tt", "ENG"}, {"en-us", "ENG"}, {"en", "ENG"},   {"fr-be", "FRE"},
    {"fr-ca", "FRE"}, {"fr-lu", "FRE"}, {"fr", "FRE"},   {"fr-ch", "FRE"}, {"de-at", "GER"},
    {"de-li", "GER"}, {"de-lu", "GER"}, {"de", "GER"},   {"de-ch", "GER"}, {"it", "ITA"},
    {"it-ch", "ITA"}, {"ja", "jpn"},   {"no", "NO"},    {"pt-br", "PT"},  {"pt", "PT"},
    {"es-ar", "SPA"}, {"es-bo", "SPA"}, {"es-cl", "SPA"}, {"es-co", "SPA"}, {"es-cr", "SPA"},
    {"es-ec", "SPA"}, {"es-sv", "SPA"}, {"es-gt", "SPA"}, {"es-hn", "SPA"}, {"es-mx", "SPA"},
    {"es-ni", "SPA"}, {"es-pa", "SPA"}, {"es-py", "SPA"}, {"es-pe", "SPA"}, {"es-pr", "SPA"},
    {"es-uy", "SPA"}, {"es-ve", "SPA"}, {"es", "SPA"},   {"es-do", "SPA"}, {"sv-fi", "SE"},
    {"sv", "SE"},
};

// The table serves two purposes. ProcessHttpFile takes the content type and kind from it, and
// IsPrivatePath uses the suffixes as the list of what may be sent as a plain file. A new row
// therefore also makes files with that suffix downloadable.
struct FileType {
  const char* extension;
  const char* type;
  uint32_t kind;
};
constexpr FileType kFileTypes[] = {
    {".txt", "text/plain", 1},
    {".htm", "text/html", 1},
    {".html", "text/html", 1},
    {".jar", "image/jar", 2},
    {".gif", "image/gif", 2},
    {".jpg", "image/jpeg", 2},
    {".idi", "application/x-survey-idi", 2},
    {".cgi", "application/octet-stream", 2},
    {".exe", "application/octet-stream", 2},
    {".dll", "application/octet-stream", 2},
    {".doc", "application/msword", 2},
    {".xls", "application/vnd.ms-excel", 2},
    {".ppt", "application/vnd.ms-powerpoint", 2},
    {".pdf", "application/pdf", 2},
    {".css", "text/css", 1},
    {".js", "application/javascript", 1},
};

// Rows are tried from top to bottom and the first file that exists wins. For a .frm hit the mapped
// path still gets the .htm name, while FoundUrl keeps the name that was really found.
struct DefaultDocument {
  const char* tried;
  const char* used;
};
constexpr DefaultDocument kDefaultDocuments[] = {
    {"default.htm", "default.htm"},
    {"default.frm", "default.htm"},
    {"index.htm", "index.htm"},
    {"index.frm", "index.htm"},
};

// True for anything stat can reach, a directory included. The check for a regular file comes
// later, in ProcessHttpFile.
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Holds back partial segments while an answer is put together, so that status line, headers and
// body can leave in full packets. The state is remembered in Corked, which saves a system call
// when nothing changes. With the socket already gone (-1) neither the option nor Corked is
// touched.
void SetCork(RequestBlock* block, bool on) {
  int s = block->Socket.load();
  if (s == -1 || block->Corked == on) return;
  int v = on ? 1 : 0;
  setsockopt(s, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  block->Corked = on;
}

// Copies text when *size holds at least its length + 1; *size receives the
// length + 1 in every case.
BOOL SizeRule(const std::string& text, void* buffer, uint32_t* size) {
  if (size != nullptr && *size != 0 && buffer != nullptr && *size >= text.size() + 1)
    memcpy(buffer, text.c_str(), text.size() + 1);
  if (size != nullptr) *size = static_cast<uint32_t>(text.size() + 1);
  // The result is 1 even if nothing was copied, so a caller notices a short buffer only by
  // comparing sizes. For "ENG" and a size of 3 the buffer stays as it was and the size becomes 4.
  return 1;
}

// Codes 2006 and 2010: copied when *size holds the length + 1, otherwise the
// length + 1 (0 when there is no text) goes to the u32 at the buffer.
BOOL CopyOrLength(const pstring& text, void* buffer, uint32_t* size, void* dataType) {
  if (size != nullptr && dataType != nullptr && !text.empty() && *size >= text.size() + 1) {
    memcpy(dataType, text.c_str(), text.size() + 1);
    return 1;
  }
  if (buffer != nullptr) {
    // The length goes out through memcpy because the caller's buffer is untyped and need not be
    // aligned for a 32-bit value.
    uint32_t n = text.empty() ? 0 : static_cast<uint32_t>(text.size() + 1);
    memcpy(buffer, &n, sizeof n);
  }
  return 1;
}

// Copies text into memory of the request's pool, with room for at least minimum bytes. The
// terminator is not written here: the copy relies on zero-filled memory and on the extra byte in
// n. Running out of memory throws bad_alloc instead of returning null, so callers use the result
// unchecked.
char* PoolCopy(RequestBlock* block, std::string_view text, size_t minimum) {
  size_t n = std::max(minimum, text.size() + 1);
  auto* p = static_cast<char*>(VqxVEZOCallocMemory(&block->Ws->Pool, &block->BlockTag, 1, n, kModule, __LINE__));
  if (p == nullptr) throw std::bad_alloc();
  memcpy(p, text.data(), text.size());
  return p;
}

// Builds the extension's view of the request from the server variables, which must be in place by
// then. The strings are copied to the pool because GetVariable returns a pointer into storage that
// a later VqxVEZOPutServerVariable may replace.
void FillControlBlock(RequestBlock* block, IsapiECB* ecb) {
  ecb->cbSize = kIsapiECBSize;
  ecb->dwVersion = kIsapiVersion;
  ecb->ConnID = block;
  ecb->dwHttpStatusCode = 0;
  ecb->lpszLogData[0] = '\0';
  ecb->lpszMethod = PoolCopy(block, GetVariable(block, "REQUEST_METHOD"), 1);
  ecb->lpszQueryString = PoolCopy(block, GetVariable(block, "QUERY_STRING"), 1);
  ecb->lpszPathInfo = PoolCopy(block, GetVariable(block, "PATH_INFO"), 1);
  // The 260 bytes hold the longest path VqxVEZOMapUrlToPath lets through, 259 characters, with its
  // terminator.
  ecb->lpszPathTranslated = PoolCopy(block, GetVariable(block, "PATH_TRANSLATED"), 260);
  ecb->lpszContentType = PoolCopy(block, GetVariable(block, "CONTENT_TYPE"), 1);
  // A request without an HTTP method has no Content-Length to go by. What the receive buffer holds
  // is both the total and the available part.
  if (block->Method == M_NONE) {
    ecb->cbTotalBytes = block->Buffer.filled;
    ecb->cbAvailable = block->Buffer.filled;
    ecb->lpbData = reinterpret_cast<uint8_t*>(block->Buffer.data);
  } else {
    // A missing Content-Length reads as "", which strtoul turns into 0.
    ecb->cbTotalBytes = static_cast<uint32_t>(strtoul(GetVariable(block, "CONTENT_LENGTH"), nullptr, 10));
    // For a POST the available part may be smaller than the total. The extension fetches the rest
    // through ReadClient, which starts reading at cbAvailable.
    if (block->Method == M_POST || block->Method == M_MPOST) {
      ecb->cbAvailable = block->Content != nullptr ? block->LastCount : 0;
    } else {
      ecb->cbAvailable = block->Content != nullptr ? block->ContentLength : 0;
    }
    ecb->lpbData = block->Content;
  }
  ecb->GetServerVariable = GetServerVariable;
  ecb->WriteClient = WriteClient;
  ecb->ReadClient = ReadClient;
  ecb->ServerSupportFunction = ServerSupportFunction;
}

bool IsLoginUrl(RequestBlock* block) { return VqxVEZOIsLoginUrl(block); }
}  // namespace

// Returns the block's control block, creating it on first use. ECB is set after the fill, so if
// PoolCopy throws on the way the request is not left with a half-filled block. Null means that the
// control block itself could not be allocated.
IsapiECB* EnsureControlBlock(RequestBlock* block) {
  if (block->ECB != nullptr) return block->ECB;
  auto* ecb = static_cast<IsapiECB*>(
      VqxVEZOCallocMemory(&block->Ws->Pool, &block->BlockTag, 1, sizeof(IsapiECB), kModule, __LINE__));
  if (ecb == nullptr) return nullptr;
  FillControlBlock(block, ecb);
  block->ECB = ecb;
  return ecb;
}

namespace {

bool IsLocalAccess(RequestBlock* block) { return LocalAdministrator(block); }

// Sends the client to the login page with the wanted page as RedirectUrl. For GET and MGET the
// arguments travel along, escaped, as RedirectQueryString; for "x=1" on /a.htm the target starts
// with /vqxlogin.htm?RedirectUrl=/a.htm&RedirectQueryString=. With other methods the content is
// dropped and the user comes back to the bare page.
void SendLoginRedirect(RequestBlock* block, IsapiECB* ecb) {
  pstring url("/vqxlogin.htm?RedirectUrl=", &block->resource);
  url += block->Path;
  if (block->Method == M_GET || block->Method == M_MGET) {
    std::string content;
    if (block->Content != nullptr && block->ContentLength > 0)
      content.assign(reinterpret_cast<const char*>(block->Content), strnlen(reinterpret_cast<const char*>(block->Content), block->ContentLength));
    // The options and device pages change settings from their arguments:
    // the login returns to them without the arguments a link carried.
    if (StrFind(block->Path.c_str(), "/vqxopts.htm", true) || StrFind(block->Path.c_str(), "/vqxdev.htm", true))
      content.clear();
    url += "&RedirectQueryString=";
    PoolStrAppendEscaped(url, content);
  } else {
    VEZO_TRACE(kDbgHttp, "%s[%d]: login redirect of a %s request\n", "ProcessHttpRequest",
               block->SocketNumber, ecb->lpszMethod);
  }
  uint32_t size = static_cast<uint32_t>(url.size());
  ServerSupportFunction(block, HSE_REQ_SEND_URL_REDIRECT_RESP, url.data(), &size, nullptr);
}

// Makes a request wait until no older one with a matching path is active. The key is the
// extension's name, the request's path, or nothing at all when WS_NO_URL_SYNC is set and the
// extension asks for no order. VEZO_EXT_SERIAL goes first because it is the wider rule: with the
// name "/app" an older "/app/x.htm" holds back "/app/y.htm".
void Serialise(RequestBlock* block, VEZOIsapiReference* ext) {
  WorkingSet* ws = block->Ws;
  pstring key(&block->resource);
  if (ext->Flags & VEZO_EXT_SERIAL) {
    key.assign(ext->Name);
  } else if (ext->Flags & VEZO_EXT_SERIAL_PATH) {
    key.assign(block->Path);
  } else if (!ws->HasFlag(WS_NO_URL_SYNC)) {
    key.assign(block->Path);
  } else {
    return;
  }
  // Waiting ends after 600 seconds in any case, since CheckForActiveRequestBlock answers 0 once
  // the deadline has passed. The request then runs beside the older one, so an extension cannot
  // take the order as a lock.
  uint32_t deadline = NowSeconds() + 600;
  bool waited = false;
  while (CheckForActiveRequestBlock(block, key.c_str(), deadline, !waited)) {
    if (!waited) VEZO_TRACE(kDbgHttp, "%s[%d]: waiting on %s\n", "ProcessHttpRequest", block->SocketNumber, key.c_str());
    waited = true;
    OSSleep(15);
  }
  if (waited) VEZO_TRACE(kDbgHttp, "%s[%d]: releasing %s\n", "ProcessHttpRequest", block->SocketNumber, key.c_str());
}

// Finds the next extension with the flag and moves the cursor behind it, or sets it to null at the
// end of the list. The lock covers one step of the walk and is free again while the extension
// runs, so a slow extension does not block others at this lock.
VEZOIsapiReference* NextWithFlag(VEZOIsapiReference** cursor, uint32_t flag) {
  CriticalSection cs(2, kModule, __LINE__);
  for (VEZOIsapiReference* r = *cursor; r != nullptr; r = r->Next) {
    if (r->Flags & flag) {
      *cursor = r->Next;
      if (flag == VEZO_EXT_OPTIONS_STAR && r->HttpExtensionProc == nullptr)
        r->HttpExtensionProc = VqxVEZOGenericProxyServer;
      return r;
    }
  }
  *cursor = nullptr;
  return nullptr;
}

// Hands out a number per call within a request. The first is drawn from 10 to 99, by drawing again
// while the remainder is below 10; later ones count up. After 65535 the count restarts at 10,
// because 0 stands for "none drawn yet" and 1 to 9 are not given out.
uint16_t NextNamespace(RequestBlock* block) {
  if (block->Namespace == 0) {
    uint32_t n;
    do {
      n = (NowSeconds() + RandomNumber()) % 100;
    } while (n < 10);
    block->Namespace = static_cast<uint16_t>(n);
  } else {
    block->Namespace = block->Namespace == 65535 ? 10 : static_cast<uint16_t>(block->Namespace + 1);
  }
  return block->Namespace;
}

bool SocketUsable(RequestBlock* block) {
  return block->Socket.load() != -1 && block->HttpMajor == 1;
}
}  // namespace

// Turns the handle an extension passes back into its request block. The Size field serves as a
// mark: a handle whose first check fails yields null, and the callbacks then return 0. The field
// has to hold kRequestBlockSize for as long as extensions may call.
RequestBlock* BlockOf(HCONN conn) {
  auto* b = static_cast<RequestBlock*>(conn);
  if (b == nullptr || b->Size != kRequestBlockSize) return nullptr;
  return b;
}

// What may be sent as it is: a default document (an empty last component) or
// a name whose suffix is one of the file types, outside the rendered pages
// (html_data/) and the generated help (sysgen/). Everything else in an
// extension's directory (settings with passwords, editor copies, templates,
// logs) is answered as if it did not exist.
bool IsPrivatePath(std::string_view path) {
  std::string p(path);
  // The names and suffixes compared below are in lower case, so "/HTML_DATA/" and ".HTM" have to
  // be folded first.
  for (char& c : p) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  OSFixPath(p);
  for (const char* dir : {"html_data", "sysgen"}) {
    std::string component = std::string("/") + dir;
    size_t at = 0;
    // Looks for the directory as a whole path component. In "/x/html_data2/a.htm" the character
    // after the match is "2", so the search goes on behind it; "/x/html_data" at the end of the
    // path does count.
    while ((at = p.find(component, at)) != std::string::npos) {
      size_t end = at + component.size();
      if (end == p.size() || p[end] == '/') return true;
      at = end;
    }
    // Covers a path without a leading slash, which the search for "/" plus the name cannot find at
    // its start.
    if (p.rfind(std::string(dir) + "/", 0) == 0) return true;
  }
  size_t slash = p.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
  if (last.empty()) return false;
  size_t dot = last.rfind('.');
  // A last component without a dot has no suffix to look up and is treated as private.
  if (dot == std::string_view::npos) return true;
  // The suffix runs from the last dot and must equal a table entry. "a.htm.bak" is judged by
  // ".bak" and stays private.
  std::string_view suffix = last.substr(dot);
  for (const FileType& t : kFileTypes)
    if (suffix == t.extension) return false;
  return true;
}

namespace {
// Header names are compared without regard to case and the first match wins. The pointer refers to
// the block's own list, so it must not outlive a change to Headers.
const pstring* HeaderOf(const RequestBlock* block, const char* name) {
  for (const HeaderEntry& h : block->Headers)
    if (OSCompareNoCase(h.name.c_str(), name) == 0) return &h.value;
  return nullptr;
}

// host[:port] in lower case, with the default port written out.
std::string Authority(std::string_view text) {
  std::string a(text);
  while (!a.empty() && (a.back() == ' ' || a.back() == '\t')) a.pop_back();
  for (char& c : a) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // Colons inside the brackets of an IPv6 address do not introduce a port. "[::1]" becomes
  // "[::1]:80", since its last colon lies before the bracket, and "[::1]:8080" stays as it is.
  size_t bracket = a.rfind(']');
  size_t colon = a.rfind(':');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) a += ":80";
  return a;
}
}  // namespace

// Decides from the browser's headers whether a request was started by a page of another origin.
// Sec-Fetch-Site can settle it at once with a foreign value; otherwise Origin and Referer, where
// present, must both name the same host and port as Host. A request that carries none of these
// three headers counts as the server's own, which lets clients other than browsers work.
bool FromAnotherOrigin(const RequestBlock* block) {
  if (const pstring* site = HeaderOf(block, "Sec-Fetch-Site")) {
    if (OSCompareNoCase(site->c_str(), "same-origin") != 0 && OSCompareNoCase(site->c_str(), "none") != 0) return true;
  }
  const pstring* host = HeaderOf(block, "Host");
  for (const char* name : {"Origin", "Referer"}) {
    const pstring* value = HeaderOf(block, name);
    if (value == nullptr) continue;
    std::string_view v(*value);
    // Another scheme ("https:", "null" of an opaque origin) is another origin.
    if (v.size() < 7 || strncasecmp(v.data(), "http://", 7) != 0) return true;
    v.remove_prefix(7);
    v = v.substr(0, v.find_first_of("/?#"));
    // Without a Host header there is nothing to compare with, so an Origin or Referer then counts
    // as foreign.
    if (host == nullptr || v.empty() || Authority(v) != Authority(*host)) return true;
  }
  return false;
}

// Tells arguments that merely steer the login from those that may change something. Pieces are
// split at "&" and at line breaks, and empty ones are skipped. "RedirectUrl=/a.htm&Login=x" gives
// false; one further piece such as "x=1" makes it true. An unknown name thus counts as a change.
bool ArgumentsChangeState(std::string_view arguments) {
  while (!arguments.empty()) {
    size_t end = arguments.find_first_of("&\r\n");
    std::string_view piece = arguments.substr(0, end);
    arguments = end == std::string_view::npos ? std::string_view() : arguments.substr(end + 1);
    if (piece.empty()) continue;
    bool returnOnly = false;
    for (std::string_view word : {"RedirectUrl=", "RedirectQueryString=", "Login="})
      returnOnly |= piece.size() >= word.size() && strncasecmp(piece.data(), word.data(), word.size()) == 0;
    if (!returnOnly) return true;
  }
  return false;
}

// The arguments are checked first, so a plain link from another site that carries none goes
// through without a look at its headers.
bool CrossSiteChange(const RequestBlock* block, std::string_view arguments) {
  if (!ArgumentsChangeState(arguments) || !FromAnotherOrigin(block)) return false;
  VEZO_TRACE(kDbgHttp, "%s[%d]: a change from another origin refused\n", "CrossSiteChange", block->SocketNumber);
  return true;
}

// Sets a known server variable, or adds a line to it; null means that no such variable exists,
// since none is created here. The name is compared over its own length, so the first variable that
// begins with it is taken. With replace false, values collect line by line, separated by a newline
// that ChooseLanguage relies on to find the end of a header.
ServerVariable* VqxVEZOPutServerVariable(RequestBlock* block, const char* name, const char* prefix,
                                         std::string_view value, bool replace) {
  size_t n = strlen(name);
  for (ServerVariable& v : block->Variables) {
    if (strncasecmp(v.name, name, n) != 0) continue;
    pstring text(prefix ? prefix : "", &block->resource);
    size_t start = text.size();
    text.append(value);
    // Header lines take the CGI form up to the colon: "accept-language:da" becomes
    // "HTTP_ACCEPT_LANGUAGE:da". The value behind the colon keeps its spelling.
    if (prefix != nullptr && strcmp(prefix, "HTTP_") == 0) {
      size_t colon = text.find(':', start);
      size_t end = colon == pstring::npos ? text.size() : colon;
      for (size_t i = start; i < end; i++)
        text[i] = text[i] == '-' ? '_' : static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
    }
    if (replace || !v.set) {
      // An unchanged value is not assigned again, so pointers handed out by GetVariable stay good
      // in that case.
      if (v.set && v.value == text) return &v;
      v.value.assign(text);
    } else {
      v.value += '\n';
      v.value += text;
    }
    v.set = true;
    return &v;
  }
  return nullptr;
}

// An unset and an unknown variable both give "", never null, so callers can pass the result
// straight to string functions. The pointer belongs to the variable and holds until its value
// changes.
const char* GetVariable(RequestBlock* block, const char* name) {
  for (ServerVariable& v : block->Variables)
    if (OSCompareNoCase(v.name, name) == 0) return v.set ? v.value.c_str() : "";
  return "";
}

BOOL GetServerVariable(HCONN conn, const char* name, void* buffer, uint32_t* size) {
  RequestBlock* block = BlockOf(conn);
  if (block == nullptr || name == nullptr || buffer == nullptr || size == nullptr) return 0;
  for (ServerVariable& v : block->Variables) {
    if (OSCompareNoCase(v.name, name) != 0) continue;
    if (!v.set) return 0;
    // The size counts the terminator. For "GET" and a buffer of 3 the call returns 0 and reports
    // 4, so the caller can try again with enough room.
    uint32_t need = static_cast<uint32_t>(v.value.size() + 1);
    bool fits = v.value.size() < *size;
    if (fits) memcpy(buffer, v.value.c_str(), need);
    *size = need;
    return fits ? 1 : 0;
  }
  return 0;
}

BOOL WriteClient(HCONN conn, const void* data, uint32_t* bytes, uint32_t reserved) {
  RequestBlock* block = BlockOf(conn);
  if (block == nullptr || bytes == nullptr || (reserved != 0 && reserved != 1)) return 0;
  uint32_t sent = 0;
  int rc = VqxVEZOSendHttp(&block->Socket, data, *bytes, &sent);
  // Set even when the send failed after some bytes. ProcessHttpRequest looks at it before it sends
  // an error page, which must not land in the middle of an answer already begun.
  if (sent > 0) block->Sent = true;
  *bytes = sent;
  return rc == 0 ? 1 : 0;
}

BOOL ReadClient(HCONN conn, void* buffer, uint32_t* size) {
  RequestBlock* block = BlockOf(conn);
  if (block == nullptr || buffer == nullptr || size == nullptr) return 0;
  // The body was received whole into its cache file: what the control block
  // did not hold comes from there.
  uint32_t want = *size;
  *size = 0;
  if (block->CacheDescriptor < 0 || block->ECB == nullptr || want == 0) return 1;
  // UINT64_MAX marks that nothing has been read yet. The first call starts behind the part the
  // control block already offered: with 4000 of 10000 bytes available, a request for 8000 reads
  // 6000 from offset 4000. The next call returns 1 with size 0, which is the end of the body.
  if (block->ReadOffset == UINT64_MAX) block->ReadOffset = block->ECB->cbAvailable;
  ssize_t n;
  do n = pread(block->CacheDescriptor, buffer, want, static_cast<off_t>(block->ReadOffset));
  while (n < 0 && errno == EINTR);
  if (n < 0) return 0;
  block->ReadOffset += static_cast<uint64_t>(n);
  *size = static_cast<uint32_t>(n);
  return 1;
}

// Carries out an extension's requests by code. What buffer, size and dataType mean depends on the
// code. With the socket gone the call reports success and does nothing, so an extension can finish
// its work normally after the client has left; unknown codes also give 1.
BOOL ServerSupportFunction(HCONN conn, uint32_t code, void* buffer, uint32_t* size, void* dataType) {
  RequestBlock* block = BlockOf(conn);
  if (block == nullptr) return 0;
  if (block->Socket.load() == -1) return 1;
  // Without an "HTTP/1." request line no status line or header is written;
  // bodies still go out (they carry no headers then).
  if ((code == HSE_REQ_SEND_URL_REDIRECT_RESP || code == HSE_REQ_SEND_RESPONSE_HEADER) && !SocketUsable(block))
    return 1;
  WorkingSet* ws = block->Ws;
  IsapiECB* ecb = block->ECB;
  VEZO_TRACE(kDbgIsapiCalls, "%s[%d]: %u\n", "ServerSupportFunction", block->SocketNumber, code);
  switch (code) {
    case HSE_REQ_SEND_URL_REDIRECT_RESP:
    case HSE_REQ_SEND_RESPONSE_HEADER: {
      block->Sent = true;
      // The client's minor version is echoed for extensions flagged as extended or as handling
      // OPTIONS *. The others answer as HTTP/1.0 when they supply their own status text.
      int minor = (block->Extension && (block->Extension->Flags & (VEZO_EXT_EXTENDED | VEZO_EXT_OPTIONS_STAR)))
                      ? block->HttpMinor : 0;
      uint32_t status;
      if (code == HSE_REQ_SEND_URL_REDIRECT_RESP) {
        if (ecb) ecb->dwHttpStatusCode = 302;
        status = 302;
        SendHttpStatus(block, 302);
      } else {
        // An extension that set no status means 200. The value is stored back so that the control
        // block agrees with what was sent.
        if (ecb && ecb->dwHttpStatusCode == 0) ecb->dwHttpStatusCode = 200;
        status = ecb ? ecb->dwHttpStatusCode : 200;
        const char* text = static_cast<const char*>(buffer);
        if (text != nullptr && *text != '\0') {
          VqxVEZOSendHttpString(&block->Socket, "HTTP/%d.%d %s", 1, minor, text);
        } else {
          SendHttpStatus(block, status);
        }
      }
      if (code == HSE_REQ_SEND_URL_REDIRECT_RESP || status == 200) {
        VqxVEZOSendHttpString(&block->Socket, "Date: %s", HttpDateNow().c_str());
        VqxVEZOSendHttpString(&block->Socket, "Server: %s/%d.%d", kServerName, 2, 1);
      }
      if (code == HSE_REQ_SEND_URL_REDIRECT_RESP && buffer != nullptr && *static_cast<const char*>(buffer) != '\0') {
        std::string location = std::string("Location: ") + static_cast<const char*>(buffer) + "\r\n";
        VqxVEZOSendHttp(&block->Socket, location.data(), static_cast<uint32_t>(location.size()), nullptr);
      }
      // Headers in dataType go out as they stand, so they must bring the blank line that ends the
      // header. It is added here if there are none.
      const char* extra = static_cast<const char*>(dataType);
      if (extra != nullptr && *extra != '\0') {
        // For a redirect, size holds the length of the URL in buffer, as in SendLoginRedirect, and
        // says nothing about the extra headers. Their length is then taken from the terminator.
        uint32_t n = (size != nullptr && code == HSE_REQ_SEND_RESPONSE_HEADER && *size != 0)
                         ? *size : static_cast<uint32_t>(strlen(extra));
        uint32_t sent = 0;
        VqxVEZOSendHttp(&block->Socket, extra, n, &sent);
        if (size != nullptr) *size = sent;
      } else {
        VqxVEZOSendHttp(&block->Socket, "\r\n", 2, nullptr);
      }
      return 1;
    }
    case HSE_REQ_SEND_GENERIC_FILE:
    case HSE_REQ_SEND_GENERIC_FORM:
    case HSE_REQ_SEND_AS_FORM: {
      // Without a name from the extension the file is the one the request's URL was mapped to.
      const char* file = (size != nullptr && *size != 0 && dataType != nullptr)
                             ? static_cast<const char*>(dataType)
                             : (ecb ? ecb->lpszPathTranslated : "");
      block->ResponseFile.assign(file);
      block->FormData = static_cast<const VEZOExportedTag*>(buffer);
      // A form that cannot be entered leaves the file to the file answer
      // (a missing one gets the 404 page).
      if (g_formProcessor != nullptr) {
        // The processor gets the block as well and may assign ResponseFile anew; the copy keeps
        // the name it was called with valid.
        std::string name(block->ResponseFile);
        g_formProcessor(block, name.c_str(), code);
      }
      if (ProcessHttpFile(block) != 0) return 0;
      return SendHttpResponse(block) == 0 ? 1 : 0;
    }
    case HSE_REQ_ISAPI_REGISTRATION: {
      uint32_t result = 0;
      VqxVEZOConfigureHTTPServer(ws, kConfigureKeepSessions, &result);
      return 1;
    }
    case HSE_REQ_ISAPI_DEBUG:
      if (size == nullptr || dataType == nullptr) return 1;
      CopyText(static_cast<char*>(dataType), *size, DebugFileName().c_str());
      return 1;
    case HSE_REQ_USER_DIRECTORY:
      return SizeRule(UserCacheDirectory(block, true), dataType, size);
    case HSE_REQ_CHECK_SECURITY:
      if (dataType != nullptr) {
        uint32_t rights = AccessRights(block, static_cast<const char*>(buffer));
        memcpy(dataType, &rights, sizeof rights);
      }
      return 1;
    case HSE_REQ_GET_COOKIE:
      return CopyOrLength(block->SetCookie, buffer, size, dataType);
    case HSE_REQ_CACHE_FILE:
      return CopyOrLength(block->CacheFile, buffer, size, dataType);
    case HSE_REQ_PARSE_METHOD:
    case HSE_REQ_GET_FORM_VALUE:
      if (dataType != nullptr) *static_cast<void**>(dataType) = FormHook(block, code, buffer);
      return 1;
    case HSE_REQ_GET_HTTP_HANDLE:
      if (dataType != nullptr) *static_cast<void**>(dataType) = ws;
      return 1;
    case HSE_REQ_SET_CONTENT_TYPE:
      if (buffer != nullptr) block->ResponseType.assign(static_cast<const char*>(buffer));
      return 1;
    case HSE_REQ_ADD_HTTP_HEADER: {
      if (buffer == nullptr) return 1;
      std::string_view line(static_cast<const char*>(buffer));
      // A header with a line break in it would split the answer.
      if (line.find_first_of("\r\n") != std::string_view::npos) return 0;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return 0;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      block->ExtraHeaders.emplace_back(line.substr(0, colon), value, &block->resource);
      return 1;
    }
    case HSE_REQ_PARSE_MULTIFORM: {
      auto* request = static_cast<UploadRequest*>(buffer);
      if (request == nullptr) return 1;
      // Set before the checks, so a caller finds 11 if the request is no usable upload and
      // ProcessMultiFormData was not reached.
      request->status = 11;
      const char* type = block->ContentType.c_str();
      const char* boundary = StrFind(type, "boundary=", true);
      if (block->Method != M_POST || strncasecmp(type, "multipart/form-data;", 20) != 0 || boundary == nullptr ||
          ecb == nullptr || request->fieldName == nullptr || request->destination == nullptr)
        return 1;
      // Nine is the length of "boundary=". Quotes are taken off first, then a following parameter
      // is cut: both "abc" in quotes followed by "; x" and plain abc;x leave abc.
      std::string b(boundary + 9);
      if (b.size() >= 2 && b.front() == '"') b = b.substr(1, b.find('"', 1) - 1);
      b = b.substr(0, b.find(';'));
      std::string name;
      ProcessMultiFormData(ecb, b.c_str(), request->flags, request->fieldName, request->destination, &request->status,
                           &name);
      if (dataType != nullptr && size != nullptr && name.size() < *size)
        memcpy(dataType, name.c_str(), name.size() + 1);
      return 1;
    }
    // The answer comes from memory. ResponseFile is cleared so that no file competes with Body,
    // and a length of 0 means that the text's own length is used.
    case HSE_REQ_SEND_BUFFER_FORM:
      block->ResponseLength = size ? *size : 0;
      block->ResponseKind = 1;
      block->FormData = static_cast<const VEZOExportedTag*>(buffer);
      block->Body.assign(dataType ? static_cast<const char*>(dataType) : "");
      block->HasBody = true;
      block->ResponseType.assign("text/html");
      block->ResponseFile.clear();
      if (block->ResponseLength == 0) block->ResponseLength = static_cast<uint32_t>(block->Body.size());
      return SendHttpResponse(block) == 0 ? 1 : 0;
    case HSE_REQ_SET_FORM_TAG:
      if (buffer != nullptr) FormHook(block, code, buffer, dataType);
      return 1;
    case HSE_REQ_CONFIGURATION_BASE:
      return SizeRule(ws->Wbem(), dataType, size);
    case HSE_REQ_DEFAULT_LANGUAGE: {
      std::string language;
      {
        // DefaultLanguage is shared by the requests, so it is copied under the lock; the copy to
        // the caller then needs no lock.
        CriticalSection cs(2, kModule, __LINE__);
        language = ws->DefaultLanguage;
      }
      return SizeRule(language, dataType, size);
    }
    case HSE_REQ_LANGUAGE:
      return SizeRule(std::string(block->Language), dataType, size);
    case HSE_REQ_GET_NAMESPACE:
      if (dataType != nullptr) {
        uint16_t n = NextNamespace(block);
        memcpy(dataType, &n, sizeof n);
      }
      return 1;
    case HSE_REQ_CLIENT_ADDRESS:
      if (dataType != nullptr) memcpy(dataType, &block->ClientAddress, sizeof block->ClientAddress);
      return 1;
    default:
      return 1;
  }
}

// Maps a URL to a file below the extension's base directory. With url null it maps the request's
// own path and publishes the result as PATH_TRANSLATED; with a url given, only out and FoundUrl
// change. The result is 1, VEZO_RESULT_TOO_LONG, or 0 without an extension.
int VqxVEZOMapUrlToPath(RequestBlock* block, VEZOIsapiReference* ext, const char* url, pstring* out) {
  if (ext == nullptr) return 0;
  std::string base = ext->UrlBase;
  std::string path;
  int result = 1;
  if (block->Method == M_OPTIONS && url == nullptr) {
    path = base + (block->Path.find('*') != pstring::npos ? "/*" : "/");
  } else {
    std::string u = url != nullptr ? url : std::string(block->Path);
    size_t nameLength = strlen(ext->Name);
    // The extension's name is cut from the front: "/app/x.htm" under "/app" leaves "/x.htm". A
    // name of one character, such as "/", stays, or the slash between base and rest would be lost.
    std::string rest = nameLength >= 2 ? (u.size() > nameLength ? u.substr(nameLength) : std::string()) : u;
    if (rest.size() > 1) {
      uint8_t address[4];
      uint32_t port = 0;
      size_t prefix = ParseProxyPrefix(rest.c_str(), address, &port);
      if (prefix > 0) rest.erase(0, prefix);
    }
    if (rest.empty() || rest.back() == '/') {
      std::string separator = rest.empty() ? "/" : "";
      bool found = false;
      for (const DefaultDocument& d : kDefaultDocuments) {
        // Keeps the path within 259 characters with 10 to spare. For "default.htm", 11 characters,
        // base, rest and separator may take 238 together.
        if (rest.size() + base.size() + separator.size() + strlen(d.tried) + 10 > 259) {
          path = base + "/toolong.htm";
          result = VEZO_RESULT_TOO_LONG;
          found = true;
          break;
        }
        if (Exists(base + rest + separator + d.tried)) {
          path = base + rest + separator + d.used;
          block->FoundUrl.assign(rest + separator + d.tried);
          found = true;
          break;
        }
      }
      // With no default document on disk the path still names default.htm, so the later steps have
      // a definite file to look for.
      if (!found) {
        path = base + rest + separator + "default.htm";
        block->FoundUrl.assign(rest + separator + "default.htm");
      }
    } else if (rest.size() + base.size() + 10 > 259) {
      path = base + "/toolong.htm";
      result = VEZO_RESULT_TOO_LONG;
    } else {
      path = base + rest;
      block->FoundUrl.assign(rest);
    }
  }
  // Mapping some other URL for an extension must not change the path of the request itself.
  if (url == nullptr) VqxVEZOPutServerVariable(block, "PATH_TRANSLATED", "", path, true);
  if (out != nullptr) out->assign(path);
  return result;
}

// Starts from the server's default, lets an English-only extension override it, and otherwise
// takes the first Accept-Language entry found in the table. Weights are cut off, so the order
// counts: "xx, fr-ch;q=0.5, en" gives FRE. With no match the default stays.
void ChooseLanguage(RequestBlock* block, VEZOIsapiReference* ext) {
  WorkingSet* ws = block->Ws;
  std::string language;
  {
    CriticalSection cs(2, kModule, __LINE__);
    language = ws->DefaultLanguage;
  }
  if (ext != nullptr && (ext->Flags & VEZO_EXT_ENGLISH)) {
    block->Language.assign("ENG");
    return;
  }
  const char* all = GetVariable(block, "ALL_HTTP");
  const char* hit = StrFind(all, "HTTP_ACCEPT_LANGUAGE:", false);
  if (hit != nullptr) {
    std::string_view value(hit + strlen("HTTP_ACCEPT_LANGUAGE:"));
    value = value.substr(0, value.find('\n'));
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      std::string_view entry = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      entry = entry.substr(0, entry.find(';'));
      while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
      while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t' || entry.back() == '\r')) entry.remove_suffix(1);
      const char* code = nullptr;
      for (const LanguageTag& t : kLanguages)
        if (entry.size() == strlen(t.tag) && strncasecmp(entry.data(), t.tag, entry.size()) == 0) code = t.code;
      if (code != nullptr) {
        // A code that differs from the default only in case leaves the default's spelling in
        // place.
        if (OSCompareNoCase(code, language.c_str()) != 0) language = code;
        break;
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  block->Language.assign(language);
}

// Answers 1 while an older request whose path begins with key is active. The list is walked from
// its head, and the entries behind the caller's own are the older ones. Looking only in that
// direction keeps two requests from waiting for each other. The lock is held for one pass, and
// Serialise sleeps outside it.
int CheckForActiveRequestBlock(RequestBlock* block, const char* key, uint32_t deadline, bool) {
  WorkingSet* ws = block->Ws;
  if (NowSeconds() > deadline) return 0;
  CriticalSection cs(2, kModule, __LINE__);
  bool older = false;
  size_t keyLength = strlen(key);
  for (ActiveEntry* e = ws->ActiveRequests; e != nullptr; e = e->next) {
    if (e->block == block) {
      older = true;
      continue;
    }
    if (!older) continue;
    ConnectionRecord* c = e->block->Connection;
    // An older request that has no path yet is not waited for: an idle
    // client would hold everyone back.
    if (c == nullptr || !(c->flags & 1) || c->active != e->block) continue;
    if (strncasecmp(c->path.c_str(), key, keyLength) == 0) return 1;
  }
  return 0;
}

// Prepares the answer's fields for ResponseFile and leaves the sending to SendHttpResponse. The
// return value is 0 even for a missing file: the outcome is in StatusCode, as 404 or 304.
int ProcessHttpFile(RequestBlock* block) {
  if (block->ResponseFile.empty()) return 0;
  if (!block->ResponseType.empty()) {
    block->ResponseKind = 1;
  } else {
    const char* name = block->ResponseFile.c_str();
    const char* slash = strrchr(name, '/');
    // The search starts at the last slash, so a dot in a directory name is not taken for a suffix.
    const char* dot = strrchr(slash ? slash : name, '.');
    block->ResponseType.assign("text/html");
    block->ResponseKind = 0;
    if (dot != nullptr) {
      for (const FileType& t : kFileTypes) {
        // Compares just the length of the table entry, so a longer suffix with the same beginning
        // also matches; ".html" is already served by the ".htm" row.
        if (strncasecmp(dot, t.extension, strlen(t.extension)) == 0) {
          block->ResponseType.assign(t.type);
          block->ResponseKind = t.kind;
          break;
        }
      }
    }
  }
  struct stat st {};
  // Pages held in memory come before the disk and supply their own date and length.
  const MemoryFile* page = FindMemoryFile(block, block->ResponseFile);
  if (page != nullptr) {
    st.st_mtime = page->written;
    st.st_size = page->length;
  } else if (stat(block->ResponseFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    block->StatusCode = 404;
    block->ResponseLength = 0;
    block->ResponseKind = 1;
    block->ResponseFile.clear();
    block->ResponseType.clear();
    return 0;
  }
  time_t mtime = st.st_mtime;
  struct tm t {};
  gmtime_r(&mtime, &t);
  block->LastModified.assign(FormatHttpDate(t));
  // A page written from a form holds this request's answer (its account,
  // its session): two renderings within one second share a date, so a
  // generated page is never answered "not modified".
  if (!block->IfModifiedSince.empty() && !block->GeneratedPage &&
      strncasecmp(block->IfModifiedSince.c_str(), block->LastModified.c_str(), block->LastModified.size()) == 0) {
    block->StatusCode = 304;
    block->ResponseLength = 0;
    block->HasBody = false;
    block->ResponseFile.clear();
    return 0;
  }
  block->FileOffset = 0;
  block->ResponseLength = static_cast<uint32_t>(st.st_size);
  block->HasBody = false;
  block->Body.clear();
  return 0;
}

// Runs one request from control block to close. It picks the extension, chooses the language, maps
// the path, applies the login rule and the refusals, waits its turn and calls the extension. What
// no extension answered goes out as a file or a status page. A request without a method and
// OPTIONS * may visit several extensions; others get one pass through the loop.
uint32_t ProcessHttpRequest(RequestBlock* block) {
  WorkingSet* ws = block->Ws;
  uint32_t m = block->Method;
  bool raw = m == M_NONE;
  bool optionsStar = m == M_OPTIONS && block->Path == "*";
  // A request without a method also gets 405 here. It still reaches the default extensions through
  // the raw test further down, and the 405 is used if none of them takes it.
  block->StatusCode = (m == M_GET || m == M_POST || m == M_OPTIONS || m == M_MGET || m == M_MPOST) ? 200 : 405;
  SetCork(block, true);
  bool answered = false;
  bool optionsHandled = false;
  int rc = 0;
  auto* ecb = static_cast<IsapiECB*>(
      VqxVEZOCallocMemory(&ws->Pool, &block->BlockTag, 1, sizeof(IsapiECB), kModule, __LINE__));
  if (ecb != nullptr) {
    block->ECB = ecb;
    VEZOIsapiReference* scriptRef = nullptr;
    if (!block->ScriptName.empty()) scriptRef = FindRequestedModule(ws, block->ScriptName.c_str());
    FillControlBlock(block, ecb);
    if (block->Connection != nullptr && (block->Connection->flags & 1)) RenewSession(block);
    VEZOIsapiReference* cursor;
    {
      CriticalSection cs(2, kModule, __LINE__);
      cursor = ws->Extensions;
    }
    bool walk = cursor != nullptr;
    if (!block->ScriptName.empty() && scriptRef == nullptr) {
      // A script no extension registered.
      block->StatusCode = 404;
      block->ResponseLength = 0;
      walk = false;
    }
    while (walk) {
      VEZOIsapiReference* candidate = nullptr;
      if (scriptRef != nullptr) {
        candidate = scriptRef;
      } else if (raw) {
        candidate = NextWithFlag(&cursor, VEZO_EXT_DEFAULT);
      } else if (optionsStar) {
        candidate = NextWithFlag(&cursor, VEZO_EXT_OPTIONS_STAR);
        if (candidate != nullptr) optionsHandled = true;
      } else {
        candidate = FindExtensionForUrl(ws, block->Path.c_str());
        if (candidate != nullptr && (m == M_OPTIONS || m == M_MGET || m == M_MPOST)) {
          // OPTIONS, MGET and MPOST are meant for extensions that declare themselves extended; for
          // others the answer is 510.
          if (!(candidate->Flags & VEZO_EXT_EXTENDED)) {
            block->StatusCode = 510;
            block->ResponseLength = 0;
            break;
          }
          if (m == M_OPTIONS) optionsHandled = true;
        }
      }
      if (candidate != nullptr) {
        ChooseLanguage(block, candidate);
        int mapped = VqxVEZOMapUrlToPath(block, candidate, nullptr, nullptr);
        const char* translated = GetVariable(block, "PATH_TRANSLATED");
        // The control block was filled before the mapping, so its path is renewed now that
        // PATH_TRANSLATED is known.
        ecb->lpszPathTranslated = PoolCopy(block, translated, 260);
        block->ResponseFile.assign(translated);
        if (candidate->HttpExtensionProc == nullptr) {
          block->StatusCode = 404;
          block->ResponseLength = 0;
        } else if (block->StatusCode == 200 || (raw && (candidate->Flags & VEZO_EXT_DEFAULT))) {
          block->Extension = candidate;
          uint32_t result = 0;
          bool anonymous = IsAnonymous(block);
          // The login page itself must stay reachable without a login, or the redirect would lead
          // back to itself for ever. Local administrators pass as well.
          if (ws->HasFlag(WS_NO_ANONYMOUS) && anonymous && !IsLoginUrl(block) &&
              !IsLocalAccess(block)) {
            result = VEZO_RESULT_LOGIN;
          } else {
            // From here on the first refusal sets result, and a result other than 0 skips the
            // remaining checks and the extension call.
            if (mapped == static_cast<int>(VEZO_RESULT_TOO_LONG)) {
              result = VqxVEZOSendTooLong(ecb);
            } else if (block->Path.find("..") != pstring::npos) {
              result = VqxVEZOSendForbidden(ecb);
            }
            if (result == 0 && (m == M_POST || m == M_MPOST) && FromAnotherOrigin(block)) {
              // A form of another site posting with the user's session.
              VEZO_TRACE(kDbgHttp, "%s[%d]: POST from another origin refused\n", "ProcessHttpRequest", block->SocketNumber);
              ecb->dwHttpStatusCode = 403;
              SendResponseText(ecb, nullptr, "");
              result = 1;
            }
            if (result == 0 && m == M_POST) {
              uint32_t sender = block->RequestFlags & 0x7FFFFFFFu;
              if (ForceBadPostFailure(ws) ||
                  (ecb->cbAvailable < ecb->cbTotalBytes && (block->RequestFlags & 0x80000000u) && sender <= 2109439))
                result = VqxVEZOSendBadPostResponse(ecb);
            }
            if (result == 0) {
              // An empty path would make an empty key, which compares zero characters and so
              // matches every older path.
              if (!block->Path.empty()) Serialise(block, candidate);
              VqxVEZOUpdateRequestState(block, "HttpExtensionProc", __LINE__);
              result = candidate->HttpExtensionProc(ecb);
              VqxVEZOUpdateRequestState(block, "done", __LINE__);
            }
          }
          block->Result = result;
          answered = true;
          // The extension can ask for the login too, by returning this result itself.
          if (result == VEZO_RESULT_LOGIN) SendLoginRedirect(block, ecb);
          if (result == HSE_STATUS_ERROR && !raw && !block->Sent) {
            // An extension that failed without a word: the client gets the
            // status page with the extension's status, else 500.
            uint32_t status = ecb->dwHttpStatusCode;
            // A status of 404 set by the extension is kept, while 0 or 200 would not describe a
            // failure and becomes 500.
            block->StatusCode = status >= 300 && status <= 599 ? status : 500;
            block->ResponseLength = 0;
            block->HasBody = false;
            block->ResponseFile.clear();
            block->ResponseType.clear();
            SendHttpResponse(block);
          }
          if (raw) {
            if (result == HSE_STATUS_SUCCESS_AND_KEEP_CONN) block->KeepAlive = 1;
            // A default extension that does not recognise the data passes it on. The first one
            // that does ends the walk.
            if (result != VEZO_RESULT_NOT_MINE) break;
            answered = false;
          }
        }
      }
      walk = scriptRef == nullptr && (raw || optionsStar) && cursor != nullptr;
      if (!raw && !optionsStar) break;
    }
  }
  if (m != M_OPTIONS) {
    if (!answered) {
      // Status 200 is still possible here when no extension took the request. The path is checked
      // before the file is looked up, so a private file and a missing one get the same 404.
      if (block->StatusCode == 200 && IsPrivatePath(block->Path)) {
        block->StatusCode = 404;
        block->ResponseFile.clear();
      }
      if (block->StatusCode == 200) rc = ProcessHttpFile(block);
      if (rc == 0) rc = SendHttpResponse(block);
    }
  } else {
    if (!optionsHandled) {
      block->StatusCode = 510;
      block->ResponseLength = 0;
    }
    if (!(block->RequestFlagsLocal & 4)) rc = SendHttpResponse(block);
  }
  // A connection without HTTP is neither closed nor are its request files finished here. Taking
  // off the cork pushes out what is still held back.
  if (raw) {
    SetCork(block, false);
    return static_cast<uint32_t>(rc);
  }
  FinishRequestFiles(block);
  // No yield before the close: the answer is on its way once sent, and with
  // many requests in flight a yield here costs a switch of thread each.
  CloseAnswered(block);
  return static_cast<uint32_t>(rc);
}

}  // namespace vezo
