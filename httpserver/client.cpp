// The server's own HTTP client: one transaction per outgoing request, a
// connection to the target (directly or through the ClientProxy setting),
// the header table, the sender, the receive loop (in the caller's thread or a
// receiving thread of its own), requests by URL with the login exchange, and
// the cookie store COOKIE.DAT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "httpserver/vezd.h"

namespace vezo {

namespace {
constexpr char kModule[] = "client";
constexpr uint32_t kCookieMark = 0x3e6b6f3c;   // "<ok>"

// Compares without regard to case, at most prefix.size() characters. The size test comes first, so
// a text shorter than the prefix is false and strncasecmp never reads past a view that has no
// terminating NUL.
bool BeginsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string Dotted(uint32_t networkAddress) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = networkAddress;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// The four bytes of HostNetIp are copied as they stand, in network order, so the result can be
// compared directly with an s_addr value such as the address from SplitUrl. No byte swap belongs
// here.
uint32_t OwnAddress(WorkingSet* ws) {
  uint32_t a;
  memcpy(&a, ws->HostNetIp, 4);
  return a;
}

// True only when the send reports no error and the whole length went out; a short send counts as a
// failure. The length is narrowed to 32 bits, which holds for the callers here: single lines,
// pieces of at most 4096 bytes and a uint32_t body length.
bool WriteAll(ClientTransaction* t, const void* data, size_t length) {
  uint32_t sent = 0;
  return VqxVEZOSendHttp(&t->socket, data, static_cast<uint32_t>(length), &sent) == 0 && sent == length;
}

void RunReceive(ClientTransaction* t) {
  do {
    VqxVEZOParseHttpClient(t);
    int s = t->socket.load();
    if (t->thread != 0 && t->keepAlive && s != -1) {
      VEZO_TRACE(kDbgClient, "HTTPClientThread[%d]: keep alive\n", s);
      t->buffer.filled = t->buffer.parsed = 0;
      t->statusLine.clear();
      t->headers.clear();
      t->bodyBytes = 0;
      t->haveLength = false;
      continue;
    }
    if (s != -1) {
      VEZO_TRACE(kDbgClient, "HTTPClientThread[%d]: socket closed %s\n", s, TimeText().c_str());
      // The exchange with -1 decides who closes the descriptor. VqxVEZOClientFreeResources does
      // the same, so whichever comes second finds -1 and does not close a number that the system
      // may already have given to another socket.
      int old = t->socket.exchange(-1);
      if (old != -1) close(old);
    }
  } while (false);
}

// Body of the receiving thread started by VqxVEZOClientPrepare. It waits on startEvent until
// VqxVEZOClientSendRequest has written the request, receives, and then frees the transaction
// itself. Once startEvent has been signalled, the sending side no longer owns the transaction.
void HTTPClientThread(void* argument) {
  auto* t = static_cast<ClientTransaction*>(argument);
  OSWaitForSemaphoreEvent(t->startEvent, kModule, __LINE__);
  RunReceive(t);
  OSSignalSemaphoreEvent(t->doneEvent, kModule, __LINE__);
  OSSleep(0);
  // Read before the transaction is freed, because the count below is still needed afterwards. The
  // count drops last, so a request is counted until its resources are gone.
  WorkingSet* ws = t->ws;
  VqxVEZOClientFreeResources(t);
  {
    CriticalSection cs(2, kModule, __LINE__);
    ws->ClientRequestCount.fetch_sub(1);
  }
}

// The parts of an "http://host[:port]/path" URL.
bool SplitUrl(WorkingSet* ws, const char* url, std::string* host, uint32_t* address, uint32_t* port,
              std::string* path) {
  if (url == nullptr || strncasecmp(url, "http://", 7) != 0) return false;
  std::string_view rest(url + 7);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  *path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  size_t colon = authority.find(':');
  *host = std::string(authority.substr(0, colon));
  *port = ws != nullptr ? ws->WBEMPort : kWellKnownPort;
  if (colon != std::string_view::npos) {
    std::string digits(authority.substr(colon + 1));
    char* end = nullptr;
    unsigned long p = strtoul(digits.c_str(), &end, 10);
    // Only a complete decimal number from 1 to 65535 is accepted: ":80x" stops at the 'x', and ":"
    // alone has no digits. Either one rejects the whole URL instead of falling back to the default
    // port.
    if (digits.empty() || *end != '\0' || p == 0 || p > 65535) return false;
    *port = static_cast<uint32_t>(p);
  }
  if (host->empty()) return false;
  in_addr a{};
  // A dotted address is taken directly and skips name resolution. Any other host goes to
  // getaddrinfo, which may block the calling thread; the hints limit it to IPv4 because the
  // address is kept in 32 bits.
  if (inet_pton(AF_INET, host->c_str(), &a) == 1) {
    *address = a.s_addr;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(host->c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    VEZO_TRACE(kDbgClient, "%s[%dw]: '%s' error %s\n", "gethostbyname", 0, host->c_str(), "not found");
    return false;
  }
  *address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}

// The login exchange's GET of /Proxy/LoginResponse after the login page
// arrived.
int LoginPageProgress(ClientTransaction* t) {
  // The callback is called at many steps; only step 13 with status 200 starts the next request.
  // That request runs nested inside this callback and is complete before the login page's own
  // transaction goes on.
  if (t->progress == 13 && t->status == 200) {
    WorkingSet* ws = t->ws;
    char url[320];
    // With flag 0x40 and a configured HostAddress, the answer goes to that host on port 2301
    // instead of the host that delivered the login page.
    if (ws->Configuration != nullptr && (ws->Configuration->Flags & 0x40) && ws->Configuration->HostAddress[0]) {
      snprintf(url, sizeof url, "http://%s:2301/Proxy/LoginResponse", ws->Configuration->HostAddress);
    } else {
      // The instance whose login page this was (the same host key in the
      // cookie store as the page).
      std::string host, path;
      uint32_t address = 0, port = kWellKnownPort;
      if (!SplitUrl(ws, t->fullUrl.c_str(), &host, &address, &port, &path)) port = kWellKnownPort;
      snprintf(url, sizeof url, "http://%s:%u/Proxy/LoginResponse", host.empty() ? "127.0.0.1" : host.c_str(), port);
    }
    {
      CriticalSection cs(2, kModule, __LINE__);
      // The target may be this very server, and VqxVEZOClientConnect refuses that unless the mark
      // is set. Each connect clears the mark, so it has to be set again right before this request.
      ws->ClientRequestMark = 1;
    }
    VqxVEZOClientRequestUrl(ws, "GET", url, nullptr, nullptr, nullptr, 0, LoginResponseProgress, nullptr);
  }
  return 1;
}
}  // namespace

// A null ws is accepted and leaves the proxy empty. Otherwise the proxy setting is copied under
// lock 2, so the transaction keeps one consistent value while the setting changes. Returns null
// when memory runs out.
ClientTransaction* VqxVEZOClientCreate(WorkingSet* ws) {
  auto* t = new (std::nothrow) ClientTransaction();
  if (t == nullptr) return nullptr;
  t->Size = sizeof(ClientTransaction);
  t->ws = ws;
  if (ws != nullptr) {
    CriticalSection cs(2, kModule, __LINE__);
    t->proxy.assign(ws->ClientProxy);
  }
  return t;
}

// Ends the life of a transaction in any state, including null, never connected, or without events.
// The caller must not use the pointer afterwards.
void VqxVEZOClientFreeResources(ClientTransaction* t) {
  if (t == nullptr) return;
  int s = t->socket.exchange(-1);
  if (s != -1) {
    close(s);
    VEZO_TRACE(0x100000, "VqxVEZOClientFreeResources[%d]: socket closed %s\n", s, TimeText().c_str());
  }
  if (t->startEvent) OSCloseSemaphoreEvent(&t->startEvent, kModule, __LINE__);
  if (t->doneEvent) OSCloseSemaphoreEvent(&t->doneEvent, kModule, __LINE__);
  // The pool root is saved before the delete because it is a field of the transaction. The pools
  // go last: the events were created with this root and are closed first.
  uint32_t root = t->root;
  delete t;
  if (root != 0) VqxVEZOFreePools(root, kModule, __LINE__);
}

// Takes over t: on success the same object comes back connected, and on every failure it has been
// freed and null is returned, so callers must continue with the result only. A null t creates a
// new one, a null address means this server's own, and port 0 means its current port. Unlike
// VqxVEZOClientCreate, it needs a non-null ws.
ClientTransaction* VqxVEZOClientConnect(WorkingSet* ws, ClientTransaction* t, const uint8_t* address,
                                        uint32_t port) {
  uint32_t target = address != nullptr ? 0 : OwnAddress(ws);
  if (address != nullptr) memcpy(&target, address, 4);
  if (port == 0) port = ws->CurrentPort();
  bool mark;
  {
    CriticalSection cs(2, kModule, __LINE__);
    // The mark is read and cleared in one locked step, so it permits a single connect. It is used
    // up even when the target turns out to be another machine.
    mark = ws->ClientRequestMark != 0;
    ws->ClientRequestMark = 0;
  }
  bool self = (target == OwnAddress(ws) || target == htonl(INADDR_LOOPBACK)) && port == ws->CurrentPort();
  if (self && !mark) {
    VqxVEZOClientFreeResources(t);
    return nullptr;
  }
  if (t == nullptr) t = VqxVEZOClientCreate(ws);
  if (t == nullptr) return nullptr;
  t->address = target;
  t->port = static_cast<uint16_t>(port);
  // Looks for a name in the cache directory that does not exist yet, for at most 100 tries. lstat
  // also sees a dangling symbolic link as taken. If no name is found, or there is no cache
  // directory, contentFile stays unset and the connect goes on.
  for (int tries = 0; tries < 100 && !ws->ClientCache.empty(); tries++) {
    std::string name = std::string(ws->ClientCache) + "/" + UniqueName() + ".tmp";
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0) {
      t->contentFile = name;
      break;
    }
  }
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const char* what = "socket";
  if (s >= 0) {
    // A target that stops answering does not hold the caller forever.
    timeval tv{};
    // The milliseconds are split into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec
    // 500000. The same limit holds for receiving and sending.
    uint32_t ms = IdleTimeoutMs();
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = target;
    what = "connect";
    int rc;
    do rc = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      t->socket.store(s);
      VEZO_TRACE(kDbgClient, "VqxVEZOClientConnect[%d]: connected %s:%u %s\n", s, Dotted(target).c_str(), port,
                 TimeText().c_str());
      return t;
    }
  }
  t->error = static_cast<uint32_t>(errno);
  VEZO_TRACE(kDbgClient, "VqxVEZOClientConnect[%d]: %s:%u not connected error %08X %s\n", s,
             Dotted(target).c_str(), port, t->error, what);
  if (s >= 0) close(s);
  VqxVEZOClientFreeResources(t);
  return nullptr;
}

// Tells whether the extension's request should go to another server, and fills in its address and
// port. False means there is no extension, the address does not parse, the port is 0, or the
// target is this server itself, where a redirect would come straight back.
bool VqxVEZOClientCheckRedirect(IsapiECB* ecb, uint8_t address[4], uint32_t* port) {
  RequestBlock* block = BlockOf(ecb->ConnID);
  if (block == nullptr || block->Extension == nullptr) return false;
  std::string prefix;
  {
    CriticalSection cs(2, kModule, __LINE__);
    prefix = std::string("/Proxy/") + block->Extension->HostInetAddress + "/" + block->Extension->HostInetPort + "/";
  }
  for (char& c : prefix)
    if (c == '.') c = '_';
  if (ParseProxyPrefix(prefix.c_str(), address, port) == 0) return false;
  WorkingSet* ws = block->Ws;
  if (*port == 0) return false;
  bool sameAddress = memcmp(address, ws->HostNetIp, 4) == 0 ||
                     (address[0] == 127 && address[1] == 0 && address[2] == 0 && address[3] == 1);
  return !(sameAddress && *port == ws->CurrentPort());
}

// Sets the request line and chooses where the answer is received. Flag 0x20000000 means no thread:
// VqxVEZOClientSendRequest then receives in the caller's thread. A null protocol becomes HTTP/1.0.
void VqxVEZOClientPrepare(ClientTransaction* t, const char* method, const char* url, const char* protocol,
                          uint32_t flags, void (*completion)(ClientTransaction*)) {
  t->completion = completion;
  if (!(flags & 0x20000000u) && t->ws != nullptr) {
    t->startEvent = OSCreateSemaphoreEvent(&t->root, &t->group, kModule, __LINE__);
    t->doneEvent = OSCreateSemaphoreEvent(&t->root, &t->group, kModule, __LINE__);
    {
      CriticalSection cs(2, kModule, __LINE__);
      // Counted before the thread starts, since the thread subtracts itself at its end. If the
      // thread cannot be started the count is taken back, and with thread at 0 the request is
      // received in the caller's thread.
      t->ws->ClientRequestCount.fetch_add(1);
    }
    t->thread = OSStartThread("HTTPClientThread", HTTPClientThread, t->ws->IsapiStackSize, t);
    if (t->thread == 0) {
      CriticalSection cs(2, kModule, __LINE__);
      t->ws->ClientRequestCount.fetch_sub(1);
    }
  }
  if (method != nullptr && url != nullptr) VqxVEZOClientAddHeader(t, "Accept", "*/*", nullptr);
  t->method = method ? method : "";
  t->url = url ? url : "";
  t->protocol = protocol ? protocol : "HTTP/1.0";
  t->name = t->method + " " + t->url;
}

// With a null name, value is a whole "Name: value" line, which is split at its first colon; a line
// without a colon is dropped. A null value adds nothing. Leading spaces of the value are removed
// only in this form.
void VqxVEZOClientAddHeader(ClientTransaction* t, const char* name, const char* value, const char* separator) {
  if (value == nullptr) return;
  std::string n, v;
  if (name == nullptr) {
    std::string_view line(value);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    n = std::string(line.substr(0, colon));
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    v = std::string(rest);
  } else {
    n = name;
    v = value;
  }
  // A header value never carries a line break into the request.
  if (n.find_first_of("\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) return;
  for (auto& h : t->requestHeaders) {
    if (h.first.size() == n.size() && strcasecmp(h.first.c_str(), n.c_str()) == 0) {
      h.second += separator ? separator : ", ";
      h.second += v;
      return;
    }
  }
  t->requestHeaders.emplace_back(n, v);
}

// Writes the request in wire order and reports each step through progressCallback: 1 after the
// first line, 16 before each header, 2 before the blank line, 17 and 18 around a body, 3 at the
// end. After a failed write nothing more is written, but steps 2 and 3 are still reported and the
// receive still starts. Returns 0 or EIO.
int VqxVEZOClientSendRequest(ClientTransaction* t, const char* body, uint32_t length, const char* bodyFile) {
  std::string line;
  // Without a method and URL, the protocol text alone forms the first line.
  if (t->method.empty() && t->url.empty())
    line = t->protocol;
  else
    line = t->method + " " + t->url + " " + t->protocol;
  VEZO_TRACE(kDbgClient, "VqxVEZOClientSendRequest[%d]: '%s'\n", t->socket.load(), line.c_str());
  bool ok = WriteAll(t, (line + "\r\n").data(), line.size() + 2);
  t->progress = 1;
  if (t->progressCallback) t->progressCallback(t);
  for (size_t i = 0; ok && i < t->requestHeaders.size(); i++) {
    if (t->requestHeaders[i].first.empty()) continue;
    t->currentHeader = i;
    t->progress = 16;
    if (t->progressCallback) t->progressCallback(t);
    // Read only after the callback, which may have changed this header. LoginResponseProgress
    // rewrites the cookie here, and a callback that empties the name keeps the header from being
    // sent.
    const auto& h = t->requestHeaders[i];
    if (h.first.empty()) continue;
    std::string text = h.first + ": " + h.second + "\r\n";
    ok = WriteAll(t, text.data(), text.size());
  }
  // No header is current from here on. A callback that tests currentHeader against the table size,
  // as LoginResponseProgress does, then finds none.
  t->currentHeader = SIZE_MAX;
  // Reported while the header block is still open, so a callback can write further header lines
  // directly to the socket. After the blank line below they would be taken as body.
  t->progress = 2;
  if (t->progressCallback) t->progressCallback(t);
  if (ok) ok = WriteAll(t, "\r\n", 2);
  if (ok && (bodyFile != nullptr || (body != nullptr && length > 0))) {
    t->progress = 17;
    if (t->progressCallback) t->progressCallback(t);
    // A body file takes precedence over a body in memory. It is sent up to its end in pieces of
    // 4096 bytes, and the length argument plays no part.
    if (bodyFile != nullptr) {
      int fd = open(bodyFile, O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        char piece[4096];
        uint64_t total = 0;
        ssize_t n;
        while (ok && (n = read(fd, piece, sizeof piece)) > 0) {
          ok = WriteAll(t, piece, static_cast<size_t>(n));
          total += static_cast<uint64_t>(n);
          VEZO_TRACE(kDbgClient, "VqxVEZOClientSendRequest[%d]: %d bytes, file\n", t->socket.load(), static_cast<int>(n));
        }
        VEZO_TRACE(kDbgClient, "VqxVEZOClientSendRequest[%d]: %d total bytes, file\n", t->socket.load(),
                   static_cast<int>(total));
        close(fd);
      }
    } else {
      ok = WriteAll(t, body, length);
    }
    t->progress = 18;
    if (t->progressCallback) t->progressCallback(t);
  }
  t->progress = 3;
  if (t->progressCallback) t->progressCallback(t);
  // From this signal on the receiving thread may free the transaction at any time. The return
  // below therefore uses only the local ok and must not touch t.
  if (t->thread != 0)
    OSSignalSemaphoreEvent(t->startEvent, kModule, __LINE__);
  else
    RunReceive(t);
  return ok ? 0 : EIO;
}

// Runs one complete request in the caller's thread and frees its transaction before returning.
// Returns 450 when the target redirected to its login page and otherwise 0, also for an unusable
// URL or a refused connection. The progress callback is how the caller sees the status.
uint32_t VqxVEZOClientRequestUrl(WorkingSet* ws, const char* method, const char* url, const char* contentType,
                                 const char* bodyFile, const char* body, uint32_t length,
                                 int (*progress)(ClientTransaction*), void* user) {
  std::string host, path;
  uint32_t address = 0, port = 0;
  if (!SplitUrl(ws, url, &host, &address, &port, &path)) return 0;
  ClientTransaction* t = VqxVEZOClientCreate(ws);
  if (t == nullptr) return 0;
  t->fullUrl = url;
  t->progressCallback = progress;
  t->userData = user;
  t->progress = 0;
  // Step 0 comes before the connection, so the callback can still set flags; bit 1 decides below
  // whether stored cookies are sent.
  if (progress) progress(t);
  std::string target = path;
  uint32_t connectAddress = address, connectPort = port;
  // The proxy is bypassed for loopback and this server's own address. When it is used, the
  // connection goes to the proxy and the request line carries the full URL instead of the path. A
  // proxy setting that does not parse leaves the direct connection in place.
  if (!t->proxy.empty() && address != htonl(INADDR_LOOPBACK) && address != OwnAddress(ws)) {
    std::string proxyHost, proxyPath;
    uint32_t proxyAddress = 0, proxyPort = 0;
    // With a null ws, a proxy URL without a port gets the well-known port, not this server's
    // WBEMPort.
    if (SplitUrl(nullptr, t->proxy.c_str(), &proxyHost, &proxyAddress, &proxyPort, &proxyPath)) {
      connectAddress = proxyAddress;
      connectPort = proxyPort;
      target = url;
    }
  }
  uint8_t raw[4];
  memcpy(raw, &connectAddress, 4);
  std::string full = t->fullUrl;
  uint32_t flags = t->flags;
  t = VqxVEZOClientConnect(ws, t, raw, connectPort);
  if (t == nullptr) return 0;
  t->fullUrl = full;
  t->flags = flags;
  t->progressCallback = progress;
  t->userData = user;
  t->progress = 19;
  if (progress) progress(t);
  VqxVEZOClientPrepare(t, method, target.c_str(), nullptr, 0x20000000u, nullptr);
  if (t->flags & 1)
    VqxVEZOClientAddHeader(t, "Torvex-WBEM-Flags", "NoCookie", nullptr);
  else
    VqxVEZOClientManageCookie(t, nullptr);
  // These headers must be in the table before VqxVEZOClientSendRequest, which writes the table
  // out. Content-Length comes from the file's size or from the length argument.
  if (contentType != nullptr) VqxVEZOClientAddHeader(t, "Content-Type", contentType, nullptr);
  if (bodyFile != nullptr) {
    struct stat st {};
    if (stat(bodyFile, &st) == 0)
      VqxVEZOClientAddHeader(t, "Content-Length", std::to_string(st.st_size).c_str(), nullptr);
  } else if (body != nullptr) {
    VqxVEZOClientAddHeader(t, "Content-Length", std::to_string(length).c_str(), nullptr);
  }
  VqxVEZOClientSendRequest(t, body, length, bodyFile);
  uint32_t result = 0;
  if (t->status == 302 && BeginsNoCase(t->location, "/vqxlogin.htm")) {
    result = 450;
    size_t hostEnd = full.find('/', 7);
    std::string login = full.substr(0, hostEnd) + t->location;
    {
      CriticalSection cs(2, kModule, __LINE__);
      ws->ClientRequestMark = 1;
    }
    // The login page, then the login answer as administrator.
    VqxVEZOClientRequestUrl(ws, "GET", login.c_str(), nullptr, nullptr, nullptr, 0, LoginPageProgress, nullptr);
  }
  VqxVEZOClientFreeResources(t);
  return result;
}

// Makes at most two rounds. A result of 450 means the first round ran the login exchange, which is
// complete by the time it returns, so the second round can succeed with the new login. A second
// 450 goes to the caller.
uint32_t VqxVEZOClientGetUrl(WorkingSet* ws, const char* url, int (*progress)(ClientTransaction*), void* user) {
  uint32_t result = 0;
  for (int round = 0; round < 2; round++) {
    {
      CriticalSection cs(2, kModule, __LINE__);
      // Set inside the loop because the connect of each round uses the mark up.
      ws->ClientRequestMark = 1;
    }
    result = VqxVEZOClientRequestUrl(ws, "GET", url, nullptr, nullptr, nullptr, 0, progress, user);
    if (result != 450) break;
  }
  return result;
}

// Sends once only. On 450 the login exchange has run but the data were not posted again; repeating
// the call is up to the caller.
uint32_t VqxVEZOClientPostUrl(WorkingSet* ws, const char* url, const char* contentType, const char* bodyFile,
                              const char* body, uint32_t length, int (*progress)(ClientTransaction*), void* user) {
  {
    CriticalSection cs(2, kModule, __LINE__);
    ws->ClientRequestMark = 1;
  }
  return VqxVEZOClientRequestUrl(ws, "POST", url, contentType, bodyFile, body, length, progress, user);
}

// Progress callback of the login answer. It acts at three steps: it completes the cookie with the
// login proof, adds the user name header, and traces the outcome.
int LoginResponseProgress(ClientTransaction* t) {
  WorkingSet* ws = t->ws;
  if (t->progress == 16 && t->currentHeader < t->requestHeaders.size()) {
    auto& h = t->requestHeaders[t->currentHeader];
    if (h.first.size() == 6 && strcasecmp(h.first.c_str(), "cookie") == 0) {
      size_t at = h.second.find("Torvex-VEZD=");
      // The 68 characters are the 12 of "Torvex-VEZD=" and the 56 that follow. With fewer, the
      // header goes out unchanged, and the fixed positions below always lie inside the copy.
      if (at != std::string::npos && h.second.size() - at >= 68) {
        std::string head = h.second.substr(at, 68);
        // Characters 32 to 35 are replaced before the proof is computed, because LoginProof works
        // on the changed text. The new header value is this piece followed by the proof; anything
        // else in the cookie header is dropped.
        head.replace(32, 4, "0002");
        std::string hash = PasswordHashOf(ws, "administrator", nullptr);
        h.second = head + LoginProof(head, "administrator", hash);
      }
    }
  } else if (t->progress == 2) {
    static const char kUser[] = "Torvex-WBEM-UserName: administrator\r\n";
    // The line goes straight to the socket at step 2, when the table has been sent and the blank
    // line has not. sizeof counts the terminating NUL, hence the minus 1.
    WriteAll(t, kUser, sizeof kUser - 1);
  } else if (t->progress == 13) {
    VEZO_TRACE(kDbgClient, t->status == 200 ? "LoginResponseProgress: login accepted\n"
                                            : "LoginResponseProgress: login rejected\n");
  }
  return 1;
}

// Connects a transaction for a request that is passed on to another server and hands it to
// VqxVEZOSetupProxy. ECONNREFUSED stands for any null from VqxVEZOClientConnect, including a
// refused call to this server itself; the transaction has been freed by then.
uint32_t VqxVEZOProxy(RequestBlock* block, const uint8_t address[4], uint32_t port, const char* text,
                      int (*progress)(ClientTransaction*), void* user, void (*completion)(ClientTransaction*)) {
  WorkingSet* ws = block->Ws;
  ClientTransaction* t = VqxVEZOClientCreate(ws);
  if (t == nullptr) return 0;
  t->progressCallback = progress;
  t->userData = user;
  t->completion = completion;
  t->block = block;
  t->progress = 0;
  t = VqxVEZOClientConnect(ws, t, address, port);
  if (t == nullptr) return ECONNREFUSED;
  t->progressCallback = progress;
  t->userData = user;
  t->completion = completion;
  t->block = block;
  t->progress = 19;
  VEZO_TRACE(kDbgClient, "VqxVEZOProxy[%d->%d]: '%s'\n", block->SocketNumber, t->socket.load(), text);
  VqxVEZOSetupProxy(block, t, text, progress, user, completion);
  return 0;
}

// ------------------------------------------------------------ cookie store

bool ParseCookie(const char* text, CookieItem* items, int maximum, int* count) {
  // Attributes of the cookie before them; any other name starts a cookie (4).
  static const struct {
    const char* name;
    int type;
  } kAttributes[] = {{"expires", 0}, {"path", 1}, {"domain", 2}, {"secure", 3}, {"samesite", 5}, {"httponly", 6}};
  *count = 0;
  int cookie = 0;
  const char* p = text;
  while (p != nullptr && *p != '\0') {
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '\0') break;
    if (*count >= maximum) return true;
    const char* end = p + strcspn(p, ";");
    const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(end - p)));
    CookieItem& it = items[*count];
    it.name = p;
    it.nameLength = static_cast<size_t>((eq ? eq : end) - p);
    while (it.nameLength > 0 && (p[it.nameLength - 1] == ' ' || p[it.nameLength - 1] == '\t')) it.nameLength--;
    if (eq != nullptr) {
      const char* v = eq + 1;
      while (v < end && (*v == ' ' || *v == '\t')) v++;
      it.value = v;
      it.valueLength = static_cast<size_t>(end - v);
    } else {
      it.value = end;
      it.valueLength = 0;
    }
    it.type = 4;
    // Both length and letters must match, so "pathway" is a cookie and not the path attribute.
    // Case does not matter.
    for (const auto& a : kAttributes)
      if (it.nameLength == strlen(a.name) && strncasecmp(p, a.name, it.nameLength) == 0) it.type = a.type;
    if (it.type == 4) cookie++;
    // An attribute takes the number of the cookie before it, which is how FindCookieAttribute
    // connects them. Attributes ahead of the first cookie get number 0.
    it.number = cookie;
    // An item with an empty name is not counted, so the next one overwrites its slot.
    if (it.nameLength > 0) ++*count;
    p = *end ? end + 1 : end;
  }
  return false;
}

const CookieItem* FindCookieAttribute(const CookieItem* items, int count, int cookie, int type) {
  for (int i = 0; i < count; i++)
    if (items[i].number == cookie && items[i].type == type) return &items[i];
  return nullptr;
}

void WriteCookie(int fd, const char* url, const char* cookie) {
  if (fd == -1) return;
  uint32_t length = static_cast<uint32_t>(strlen(url) + 1 + strlen(cookie) + 1);
  std::string record(8, '\0');
  for (int i = 0; i < 4; i++) {
    record[i] = static_cast<char>((kCookieMark >> (8 * i)) & 0xFF);
    record[4 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  record.append(url);
  record.push_back('\0');
  record.append(cookie);
  record.push_back('\0');
  size_t done = 0;
  // write may take only part of the record, so the loop goes on from where it stopped.
  while (done < record.size()) {
    ssize_t n = write(fd, record.data() + done, record.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// Reads the records of WriteCookie until the first one that does not fit, and keeps those before
// it. Only a wrong mark sets damaged; a record cut short just ends the reading.
std::vector<StoredCookie> ReadCookieRecords(const uint8_t* data, size_t size, bool* damaged) {
  std::vector<StoredCookie> out;
  if (damaged) *damaged = false;
  size_t at = 0;
  while (at + 4 <= size) {
    uint32_t mark = data[at] | data[at + 1] << 8 | data[at + 2] << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
    if (mark != kCookieMark) {
      VEZO_TRACE(kDbgClientCookie, "VqxVEZOClientManageCookie[%dw]: '%s' bad mark %08X\n", 0, "COOKIE.DAT", mark);
      if (damaged) *damaged = true;
      break;
    }
    if (at + 8 > size) break;
    uint32_t length =
        data[at + 4] | data[at + 5] << 8 | data[at + 6] << 16 | static_cast<uint32_t>(data[at + 7]) << 24;
    // The test above guarantees at + 8 <= size, so the subtraction cannot wrap, and a length from
    // the file can never reach beyond the data.
    if (length == 0 || length > size - at - 8) break;
    const char* strings = reinterpret_cast<const char*>(data + at + 8);
    size_t urlLength = strnlen(strings, length);
    // A URL with no NUL inside the record leaves no room for a cookie. Past this test, length -
    // urlLength - 1 is at least 0.
    if (urlLength >= length) break;
    size_t cookieLength = strnlen(strings + urlLength + 1, length - urlLength - 1);
    out.push_back({std::string(strings, urlLength), std::string(strings + urlLength + 1, cookieLength)});
    at += 8 + length;
  }
  return out;
}

namespace {
std::string HostOf(std::string_view url) {
  if (!BeginsNoCase(url, "http://")) return {};
  url.remove_prefix(7);
  return std::string(url.substr(0, url.find('/')));
}
std::string PathOf(std::string_view url) {
  if (!BeginsNoCase(url, "http://")) return "/";
  url.remove_prefix(7);
  size_t slash = url.find('/');
  return slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
}
bool SameHost(const std::string& a, const std::string& b) {
  return !a.empty() && a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}
// The first cookie's name and its "path" ("/" when it has none).
void FirstCookie(const std::string& text, std::string* name, std::string* value, std::string* path) {
  CookieItem items[50];
  int count = 0;
  ParseCookie(text.c_str(), items, 50, &count);
  name->clear();
  if (value) value->clear();
  *path = "/";
  const CookieItem* first = FindCookieAttribute(items, count, 1, 4);
  if (first == nullptr) return;
  name->assign(first->name, first->nameLength);
  // This is the whole "name=value" piece, measured from the start of the name to the end of the
  // value, ready to be sent in a Cookie header.
  if (value) value->assign(first->name, static_cast<size_t>(first->value + first->valueLength - first->name));
  const CookieItem* p = FindCookieAttribute(items, count, 1, 1);
  if (p != nullptr && p->valueLength > 0) path->assign(p->value, p->valueLength);
}
}  // namespace

// Returns the records with the new cookie put in, keeping the order of the others. Within a host,
// it goes ahead of the first record whose path is a prefix of its own. With a on "/x/y" and b on
// "/", a new c on "/x" passes a and lands before b.
std::vector<StoredCookie> MergeCookie(const std::vector<StoredCookie>& records, const std::string& url,
                                      const std::string& cookie) {
  std::string host = HostOf(url);
  std::string n, q;
  FirstCookie(cookie, &n, nullptr, &q);
  std::vector<StoredCookie> out;
  bool placed = false, inRun = false;
  for (const StoredCookie& r : records) {
    bool same = SameHost(HostOf(r.url), host);
    if (!placed) {
      if (same) {
        inRun = true;
        std::string rn, rp;
        FirstCookie(r.cookie, &rn, nullptr, &rp);
        // A record of the same name met before a place is found is replaced: the new cookie is
        // added and the continue leaves the old one out. A new cookie without a name never
        // replaces anything.
        if (!n.empty() && rn.size() == n.size() && strcasecmp(rn.c_str(), n.c_str()) == 0) {
          out.push_back({url, cookie});
          placed = true;
          continue;
        }
        if (rp.size() <= q.size() && strncasecmp(rp.c_str(), q.c_str(), rp.size()) == 0) {
          out.push_back({url, cookie});
          placed = true;
        }
      } else if (inRun) {
        out.push_back({url, cookie});
        placed = true;
        inRun = false;
      }
    }
    out.push_back(r);
  }
  if (!placed) out.push_back({url, cookie});
  return out;
}

std::vector<std::string> CookiesForUrl(const std::vector<StoredCookie>& records, const std::string& url) {
  std::string host = HostOf(url), path = PathOf(url);
  std::vector<std::string> out;
  for (const StoredCookie& r : records) {
    if (!SameHost(HostOf(r.url), host)) continue;
    std::string n, v, p;
    FirstCookie(r.cookie, &n, &v, &p);
    // Skips a cookie with an empty value: "a=" has 2 characters, no more than the name plus 1.
    // Such a record stays in the store but is not sent.
    if (n.empty() || v.size() <= n.size() + 1) continue;
    // The cookie's path must be a prefix of the URL's path: "/a" covers "/a/b" but not "/". The
    // results keep the order of the store.
    if (p.size() <= path.size() && strncasecmp(p.c_str(), path.c_str(), p.size()) == 0) out.push_back(v);
  }
  return out;
}

// With a null cookie, adds the stored cookies for fullUrl to the request headers; otherwise merges
// the given cookie into the store. Needs fullUrl, which VqxVEZOClientRequestUrl sets before
// calling.
void VqxVEZOClientManageCookie(ClientTransaction* t, const char* cookie) {
  if (t == nullptr || t->ws == nullptr || t->fullUrl.empty()) return;
  WorkingSet* ws = t->ws;
  std::string wbem = ws->Wbem();
  std::string file = wbem + "/COOKIE.DAT", update = wbem + "/COOKIE.$U$";
  // Held until the return, so reading, merging and replacing form one step among the threads of
  // this process. Without it, two updates could start from the same records and one would be lost.
  CriticalSection cs(3, kModule, __LINE__);
  int fd = VqxVEZOOpenSharedFileWithWait(file.c_str(), 0, 1, 0600, 3);
  std::vector<uint8_t> data;
  if (fd >= 0) {
    struct stat st {};
    // An empty file, one of 16 MiB or more, or an incomplete read counts as a store without
    // records.
    if (fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size < (16 << 20)) {
      data.resize(static_cast<size_t>(st.st_size));
      if (pread(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) data.clear();
    }
  }
  std::vector<StoredCookie> records = ReadCookieRecords(data.data(), data.size(), nullptr);
  if (cookie == nullptr) {
    VEZO_TRACE(kDbgClientCookie, "VqxVEZOClientManageCookie[%dw]: read cookie\n", 0);
    for (const std::string& c : CookiesForUrl(records, t->fullUrl)) VqxVEZOClientAddHeader(t, "Cookie", c.c_str(), nullptr);
    if (fd >= 0) close(fd);
    return;
  }
  VEZO_TRACE(kDbgClientCookie, "VqxVEZOClientManageCookie[%dw]: url '%s'\n", 0, t->fullUrl.c_str());
  VEZO_TRACE(kDbgClientCookie, "VqxVEZOClientManageCookie[%dw]: update to '%s'\n", 0, MaskSecret(cookie).c_str());
  std::vector<StoredCookie> merged = MergeCookie(records, t->fullUrl, cookie);
  // A leftover from an interrupted update would make the O_EXCL open below fail. The new store is
  // built under this second name, so COOKIE.DAT keeps its old content until the rename.
  unlink(update.c_str());
  int out = open(update.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  for (const StoredCookie& r : merged) WriteCookie(out, r.url.c_str(), r.cookie.c_str());
  VEZO_TRACE(kDbgClientCookie, "VqxVEZOClientManageCookie[%dw]: write Cookie\n", 0);
  if (out >= 0 && fsync(out) == 0 && close(out) == 0) {
    // The replacement keeps the lock's holder out until the rename is done.
    rename(update.c_str(), file.c_str());
  } else {
    if (out >= 0) close(out);
    unlink(update.c_str());
  }
  if (fd >= 0) close(fd);
}

}  // namespace vezo
