// Connections: the port choice, the listening socket, the accept thread and
// the request threads with their connection records.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "httpserver/vezd.h"

namespace vezo {

namespace {
constexpr char kModule[] = "http";
// Connections the kernel completes before the accept thread takes them. A
// handful (the old platform's 5) drops the connections of a burst of
// clients, and past it the kernel hands connections over before their
// requests arrive (SYN cookies), so the readers' bounds would judge them
// unseen.
constexpr int kListenBacklog = 128;

uint32_t EnvMs(const char* name, uint32_t fallback) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  unsigned long n = strtoul(v, &end, 10);
  if (end == v || *end != '\0' || n == 0 || n > 86400000UL) return fallback;
  return static_cast<uint32_t>(n);
}

sockaddr_in LoopbackOrHost(WorkingSet* ws, uint32_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (ws->Configuration && (ws->Configuration->Flags & VEZO_CFG_HOST_GIVEN)) {
    uint32_t h = OSInetAddr(ws->Configuration->HostAddress);
    if (h != INADDR_NONE) a.sin_addr.s_addr = h;
  }
  return a;
}
}  // namespace

uint32_t IdleTimeoutMs() {
  static const uint32_t v = EnvMs("TORVEX_HTTP_IDLE_MS", 30000);
  return v;
}
uint32_t HeadTimeoutMs() {
  static const uint32_t v = EnvMs("TORVEX_HTTP_HEAD_MS", 10000);
  return v;
}
uint32_t ReadingGraceMs() {
  static const uint32_t v = EnvMs("TORVEX_HTTP_GRACE_MS", 1000);
  return v;
}

void DoneReading(RequestBlock* block) {
  if (block->Reading.exchange(false)) block->Ws->ReadingCount.fetch_sub(1);
}

void CutSlowConnection(RequestBlock* block) {
  block->Cut.store(true);
  DoneReading(block);
  // Only the receiving side: the request thread wakes from its wait, sees
  // the mark, answers 408 and closes the descriptor itself.
  int s = block->Socket.load();
  if (s != -1) shutdown(s, SHUT_RD);
}

// ------------------------------------------------------------- port choice

int NextPort(WorkingSet* ws) {
  const VEZOConfiguration* cfg = ws->Configuration;
  int result = 0;
  uint32_t word = ws->Port.load();
  uint32_t avoid = 0;
  if (word & PORT_BACK_TO_WELL_KNOWN) {
    avoid = word & 0xFFFF;
    word = 0;
    ws->Port.store(0);
  }
  uint32_t configured = cfg->Port, low = cfg->PortRangeLow, high = cfg->PortRangeHigh;
  if (cfg->Flags & VEZO_CFG_PRIVATE_RANGE) {
    configured = 0;
    low = ws->PrivateRangeLow;
    high = ws->PrivateRangeHigh;
  }
  if (configured == 0 && low == 0 && high == 0) {
    configured = ws->WBEMPort;
    low = ws->PortRangeLow;
    high = ws->PortRangeHigh;
  }
  if (word == 0 && (cfg->Flags & VEZO_CFG_WELL_KNOWN_PORT) && !(cfg->Flags & VEZO_CFG_PRIVATE_RANGE))
    configured = ws->WBEMPort;
  uint32_t upper = high != 0 ? high : (configured != 0 ? configured : low);
  uint32_t candidate = configured != 0 ? configured : low;
  if (word & PORT_REBIND) {
    uint32_t p = word & 0xFFFF;
    if (p != 0 && (p == configured || (p >= low && p <= high))) {
      ws->Port.store(p);
      return 1;
    }
    word = 0;
    ws->Port.store(0);
  }
  if (word != 0) {
    uint32_t current = word & 0xFFFF;
    // From the configured (or forced well-known) port to the range.
    bool first = current == configured ||
                 ((cfg->Flags & VEZO_CFG_WELL_KNOWN_PORT) && current == ws->WBEMPort);
    candidate = first && low != 0 ? low : current + 1;
  }
  if (candidate == 0 || (candidate != configured && candidate > upper) || candidate == (word & 0xFFFF))
    return result;
  ws->Port.store(candidate);
  if (candidate == avoid) return result;
  return 1;
}

uint32_t ConnectPort(WorkingSet* ws) {
  CriticalSection cs(2, kModule, __LINE__);
  int s = OSSocket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    int e = errno;
    VEZO_TRACE(kDbgPort, "%s[%dw]: error %d\n", "ConnectPort", 0, e);
    ws->ListenSocket.store(-1);
    return static_cast<uint32_t>(e);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (ws->Configuration->Flags & VEZO_CFG_HOST_GIVEN) {
    uint32_t h = OSInetAddr(ws->Configuration->HostAddress);
    if (h != INADDR_NONE) a.sin_addr.s_addr = h;
  }
  int error = 0;
  bool bound = false;
  while (NextPort(ws)) {
    a.sin_port = htons(static_cast<uint16_t>(ws->CurrentPort()));
    if (OSBind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      bound = true;
      error = OSListen(s, kListenBacklog) == 0 ? 0 : errno;
      // A connection is handed over once its first bytes are there (or,
      // from a client that sends nothing, after a second): the readers'
      // bounds judge a client that sends its request at once by that
      // request, never by the moment its connection was taken.
      int defer = 1;
      if (error == 0) setsockopt(s, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
      break;
    }
    error = errno;
    VEZO_TRACE(kDbgPort, "%s[%dw]: port %u error %d\n", "ConnectPort", 0, ws->CurrentPort(), error);
    if (error != EACCES && error != EADDRINUSE) break;
  }
  // A socket that was never bound must not reach the accept thread.
  if (!bound && error == 0) error = EADDRINUSE;
  ws->ListenSocket.store(s);
  ws->Flags.fetch_or(WS_LISTENING);
  if (error != 0) VEZO_TRACE(kDbgPort, "%s[%dw]: error %d\n", "ConnectPort", 0, error);
  return static_cast<uint32_t>(error);
}

int VqxVEZOIsPortBound(uint32_t port, WorkingSet*) {
  int s = OSSocket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  int rc = OSBind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  OSClose(s);
  return rc != 0 ? 1 : 0;
}

int AreWeListening(uint32_t port, WorkingSet* ws) {
  int s = OSSocket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a = LoopbackOrHost(ws, port);
  int rc = OSConnect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int e = errno;
  OSClose(s);
  if (rc == 0) return 1;
  return e == ETIMEDOUT || e == EACCES || e == EADDRINUSE ? 1 : 0;
}

void WaitTillNetworkUp(WorkingSet* ws) {
  while (!ws->HasFlag(WS_SHUTDOWN)) {
    int s = OSSocket(AF_INET, SOCK_STREAM, 0);
    if (s >= 0) {
      OSClose(s);
      return;
    }
    OSSleep(1000);
  }
}

void ReconfigureHttpServer(WorkingSet* ws) {
  CriticalSection reconfiguration(5, kModule, __LINE__);
  CriticalSection cs(2, kModule, __LINE__);
  ws->PreviousPort = ws->CurrentPort();
  bool chosen = false;
  if (NextPort(ws)) {
    ws->Port.fetch_or(PORT_REBIND);
    chosen = true;
  }
  StampConfiguration(ws);
  if (chosen || ws->HasFlag(WS_MUST_RECONNECT)) {
    VEZO_TRACE(kDbgPort, "%s: reconnect %d\n", "ReconfigureHttpServer", static_cast<int>(ws->CurrentPort()));
    ws->Flags.fetch_or(WS_REMAKING);
    ShutdownCommunications(ws);
  }
}

void UpdateIsapiPort(WorkingSet* ws, uint32_t oldPort) {
  {
    CriticalSection cs(2, kModule, __LINE__);
    const uint8_t* ip = ws->HostNetIp;
    char oldPrefix[64], newPrefix[64], portText[8];
    snprintf(oldPrefix, sizeof oldPrefix, "/Proxy/%d_%d_%d_%d/%u", ip[0], ip[1], ip[2], ip[3], oldPort);
    snprintf(newPrefix, sizeof newPrefix, "/Proxy/%d_%d_%d_%d/%u", ip[0], ip[1], ip[2], ip[3],
             ws->CurrentPort());
    snprintf(portText, sizeof portText, "%u", ws->CurrentPort());
    for (VEZOIsapiReference* r = ws->Extensions; r != nullptr; r = r->Next) {
      if (oldPort == 0 || OSCompareNoCase(r->Redirect, oldPrefix) == 0) {
        CopyText(r->Redirect, sizeof r->Redirect, newPrefix);
        CopyText(r->HostInetPort, sizeof r->HostInetPort, portText);
      }
    }
  }
  VqxVEZOSaveIsapiExtension(ws);
}

void ShutdownCommunications(WorkingSet* ws) {
  int s = ws->ListenSocket.exchange(-1);
  if (s != -1) {
    shutdown(s, SHUT_RDWR);
    OSClose(s);
  }
  AreWeListening(ws->CurrentPort(), ws);
  // The monitor closes its own socket once it sees it taken away.
  int monitor = ws->MonitorSocket.exchange(-1);
  if (monitor != -1) shutdown(monitor, SHUT_RDWR);
  for (uint32_t i = ws->AdapterCount; i-- > 0;) {
    if (ws->AdapterSockets && ws->AdapterSockets[i] != -1) {
      closesocket(ws->AdapterSockets[i]);
      ws->AdapterSockets[i] = -1;
    }
  }
}

namespace {
// Shut the sending side, let the client read the answer and close; unread
// client bytes are drained for a short while so they do not turn into a
// reset that destroys the answer. A client whose request was read whole and
// that sent nothing more is not waited for.
void CloseGracefully(int s, bool whole) {
  // No uncorking first: the FIN that shutdown sends pushes whatever a cork
  // still holds, with it.
  if (shutdown(s, SHUT_WR) == 0) {
    char sink[4096];
    size_t drained = 0;
    bool wait = true;
    if (whole) {
      // Nothing pending (or the client gone): close at once; more bytes:
      // drain as for any other client.
      ssize_t n = recv(s, sink, sizeof sink, MSG_DONTWAIT);
      wait = n > 0;
      if (n > 0) drained = static_cast<size_t>(n);
    }
    uint64_t end = NowMs() + 250;
    while (wait && drained < 256 * 1024) {
      uint64_t now = NowMs();
      if (now >= end) break;
      pollfd p{s, POLLIN, 0};
      int rc = poll(&p, 1, static_cast<int>(end - now));
      if (rc <= 0) break;
      ssize_t n = recv(s, sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
  }
  if (close(s) != 0) Error("CloseHTTP");
}
}  // namespace

void CloseHTTP(std::atomic<int>* socket) {
  if (socket == nullptr) return;
  int s = socket->exchange(-1);
  if (s == -1) return;
  CloseGracefully(s, false);
  VEZO_TRACE(kDbgSocket, "CloseHTTP[%d]: socket closed %s", s, TimeText().c_str());
}

void CloseHTTP(int* socket) {
  if (socket == nullptr || *socket == -1) return;
  int s = *socket;
  *socket = -1;
  CloseGracefully(s, false);
  VEZO_TRACE(kDbgSocket, "CloseHTTP[%d]: socket closed %s", s, TimeText().c_str());
}

void CloseAnswered(RequestBlock* block) {
  const RecvBuffer& b = block->Buffer;
  bool whole = b.parsed >= b.filled && (block->ContentLength == 0 || block->BytesReceived >= block->ContentLength);
  int s = block->Socket.exchange(-1);
  if (s == -1) return;
  CloseGracefully(s, whole);
  VEZO_TRACE(kDbgSocket, "CloseHTTP[%d]: socket closed %s", s, TimeText().c_str());
}

void VqxVEZOUpdateRequestState(RequestBlock* block, const char* text, int line) {
  if (block == nullptr || block->Active == nullptr) {
    VEZO_TRACE(kDbgThreads, "%s[-]: error %s#%d\n", "VqxVEZOUpdateRequestState",
               text ? text : "unknown", line);
    return;
  }
  block->Active->stateText = text;
  block->Active->stateLine = line;
  block->Active->stateTime = NowSeconds();
}

// ------------------------------------------------------------ accept thread

namespace {
RequestBlock* NewRequestBlock(WorkingSet* ws, int s, const sockaddr_in& from) {
  uint64_t group = kNoGroup;
  void* memory = VqxVEZOCallocMemory(&ws->Pool, &group, 1, sizeof(RequestBlock), kModule, __LINE__);
  if (memory == nullptr) return nullptr;
  auto* b = new (memory) RequestBlock(&ws->Pool);
  b->BlockTag = group;
  b->Socket.store(s);
  b->SocketNumber = s;
  b->ClientAddress = from.sin_addr.s_addr;
  b->ClientPort = ntohs(from.sin_port);
  b->AcceptedMs = NowMs();
  const auto* ip = reinterpret_cast<const uint8_t*>(&b->ClientAddress);
  snprintf(b->ClientText, sizeof b->ClientText, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
  b->Ws = ws;
  VqxVEZONamePool(ws->Pool, group, b->ClientText, kModule, __LINE__);
  return b;
}

// Under critical section 2, before a connection `s` from `address` is
// taken: clients that hold connections without finishing their requests keep
// only a share of the request pools, and a few per address. Past that (or
// with every pool in use), the oldest connection that has been reading for a
// while (of that address, else of anyone) is cut. Room when nothing was past
// a bound or one was cut. With none old enough, a connection whose whole
// request is waiting is still taken (at the pool bound a reader that has
// been waiting for its client gives way to it, however young); any other is
// not.
enum class Room { Free, Made, None };
Room MakeRoomForReading(WorkingSet* ws, int s, uint32_t address, bool full) {
  const uint64_t now = NowMs();
  const uint64_t young = now > ReadingGraceMs() ? now - ReadingGraceMs() : 0;
  uint32_t same = 0;
  // The oldest reader of the address and of anyone past the grace, and the
  // oldest that waited for its client, of any age.
  RequestBlock *oldSame = nullptr, *old = nullptr, *waitedSame = nullptr, *waited = nullptr;
  auto older = [](RequestBlock* a, RequestBlock* b) { return b == nullptr || a->AcceptedMs < b->AcceptedMs; };
  for (ConnectionRecord* c = ws->Connections; c != nullptr; c = c->next) {
    RequestBlock* a = c->active;
    if (a == nullptr || !a->Reading.load() || a->Socket.load() == -1) continue;
    const bool pastGrace = a->AcceptedMs <= young, slow = a->Waited.load();
    if (slow && older(a, waited)) waited = a;
    if (pastGrace && older(a, old)) old = a;
    if (a->ClientAddress != address) continue;
    same++;
    if (slow && older(a, waitedSame)) waitedSame = a;
    if (pastGrace && older(a, oldSame)) oldSame = a;
  }
  const bool overAddress = same >= kReadingPerAddress;
  if (!overAddress && !full && ws->ReadingCount.load() < kReadingShare) return Room::Free;
  // An address past its own bound makes room only among its own.
  RequestBlock* cut = overAddress ? oldSame : old;
  if (cut == nullptr) {
    if (!WholeRequestWaiting(s)) return Room::None;
    if (!full) return Room::Free;
    cut = overAddress ? waitedSame : waited;
    if (cut == nullptr) return Room::None;
  }
  VEZO_TRACE(kDbgSocket, "%s[%d]: still reading its request, cut\n", "VEZOConnection", cut->SocketNumber);
  CutSlowConnection(cut);
  return Room::Made;
}

// A connection refused for the readers' bounds is told so at once; what the
// client sent already (64 KiB at most) is read away, so the answer is not
// lost to a reset.
void RefuseBusy(int s) {
  static constexpr char kPage[] = "<html><body><h2>HTTP Status 503 Service unavailable</h2></body></html>\n";
  char busy[256];
  int n = snprintf(busy, sizeof busy,
                   "HTTP/1.0 503 Service unavailable\r\nServer: TorvexHTTPServer/2.1\r\nContent-type: text/html\r\n"
                   "Content-length: %zu\r\n\r\n%s",
                   sizeof kPage - 1, kPage);
  char sink[4096];
  for (int i = 0; i < 16 && recv(s, sink, sizeof sink, MSG_DONTWAIT) > 0; i++) {
  }
  OSSend(s, busy, static_cast<size_t>(n), MSG_DONTWAIT);
  shutdown(s, SHUT_WR);
  OSClose(s);
}

void FreeRequestBlock(WorkingSet* ws, RequestBlock* b) {
  VqxVEZOClearPool(ws->Pool, b->BlockTag, kModule, __LINE__);
}
}  // namespace

// Request threads: each serves one connection at a time. A thread whose
// connection ended waits a while for the next one before it ends, so a busy
// instance does not pay a thread start per connection.
namespace {
struct RequestWorker {
  std::mutex m;
  std::condition_variable cv;
  RequestBlock* block = nullptr;
};
// Shared: the accept thread that hands a worker a connection holds it until
// its wake-up is sent, which it sends after letting go of the worker's lock
// (a wake-up sent under the lock makes the woken thread wait for the lock at
// once), so a worker that ends meanwhile never takes its memory away.
std::mutex g_idleMutex;
std::vector<std::shared_ptr<RequestWorker>>* g_idleWorkers = new std::vector<std::shared_ptr<RequestWorker>>();
constexpr size_t kIdleWorkers = 32;
constexpr auto kWorkerLinger = std::chrono::seconds(10);

void WorkerMain(void* arg) {
  std::shared_ptr<RequestWorker> w = std::move(*static_cast<std::shared_ptr<RequestWorker>*>(arg));
  delete static_cast<std::shared_ptr<RequestWorker>*>(arg);
  RequestBlock* b;
  {
    std::lock_guard<std::mutex> lk(w->m);
    b = w->block;
  }
  while (b != nullptr) {
    HTTPRequestThread(b);
    {
      std::lock_guard<std::mutex> lk(w->m);
      w->block = nullptr;
    }
    {
      std::lock_guard<std::mutex> lk(g_idleMutex);
      if (g_idleWorkers->size() >= kIdleWorkers) break;
      g_idleWorkers->push_back(w);
    }
    std::unique_lock<std::mutex> lk(w->m);
    if (!w->cv.wait_for(lk, kWorkerLinger, [&w] { return w->block != nullptr; })) {
      lk.unlock();
      bool removed = false;
      {
        std::lock_guard<std::mutex> idle(g_idleMutex);
        auto it = std::find(g_idleWorkers->begin(), g_idleWorkers->end(), w);
        if (it != g_idleWorkers->end()) {
          g_idleWorkers->erase(it);
          removed = true;
        }
      }
      if (removed) break;
      lk.lock();
      w->cv.wait(lk, [&w] { return w->block != nullptr; });
    }
    b = w->block;
  }
}

// Hands the block to an idle request thread or starts one; 0 on failure.
uintptr_t StartRequestThread(WorkingSet* ws, RequestBlock* b) {
  std::shared_ptr<RequestWorker> w;
  {
    std::lock_guard<std::mutex> lk(g_idleMutex);
    if (!g_idleWorkers->empty()) {
      w = std::move(g_idleWorkers->back());
      g_idleWorkers->pop_back();
    }
  }
  if (w != nullptr) {
    const auto handle = reinterpret_cast<uintptr_t>(w.get());
    b->Thread.store(handle);
    {
      std::lock_guard<std::mutex> lk(w->m);
      w->block = b;
    }
    w->cv.notify_one();
    return handle;
  }
  std::shared_ptr<RequestWorker>* started = nullptr;
  try {
    started = new std::shared_ptr<RequestWorker>(std::make_shared<RequestWorker>());
  } catch (const std::bad_alloc&) {
    return 0;
  }
  (*started)->block = b;
  b->Thread.store(1);
  uintptr_t t = OSStartThread("HTTPRequestThread", WorkerMain, ws->IsapiStackSize, started);
  if (t == 0) {
    b->Thread.store(0);
    delete started;
  }
  return t;
}
}  // namespace

void VEZOConnection(void* arg) {
  auto* ws = static_cast<WorkingSet*>(arg);
  OSSignalSemaphoreEvent(ws->StartedEvent, kModule, __LINE__);
  bool end = false;
  while (!end) {
    int listenSocket = ws->ListenSocket.load();
    if (listenSocket == -1) {
      if (!ws->HasFlag(WS_REMAKING) || ws->HasFlag(WS_SHUTDOWN)) break;
    }
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    int s = listenSocket == -1 ? -1
                               : OSAccept(listenSocket, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (s < 0) {
      int e = listenSocket == -1 ? EBADF : errno;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: wait instead of spinning on the queue.
        OSSleep(100);
        continue;
      }
      if (e == ECONNABORTED || e == EINTR || e == EAGAIN) continue;
      errno = e;
      int counted = Error("accept");
      if (counted != 0 && !ws->HasFlag(WS_SHUTDOWN)) {
        VEZO_TRACE(kDbgSocket, "%s[%dw]: error %d\n", "VEZOConnection", 0, counted);
        int old = ws->ListenSocket.exchange(-1);
        if (old != -1) OSClose(old);
        if ((ws->Port.load() & (PORT_REBIND | PORT_BACK_TO_WELL_KNOWN)) || ws->HasFlag(WS_REMAKING)) {
          WaitTillNetworkUp(ws);
          if (ws->HasFlag(WS_SHUTDOWN)) break;
          uint32_t result = 0;
          VqxVEZOConfigureHTTPServer(ws, ws->HasFlag(WS_MUST_RECONNECT) ? 14 : 10, &result);
        } else {
          end = true;
        }
      } else if (ws->ListenSocket.load() == -1 && !ws->HasFlag(WS_REMAKING)) {
        end = true;
      } else if (ws->ListenSocket.load() == -1) {
        OSSleep(10);
      }
      continue;
    }
    if (ws->HasFlag(WS_SHUTDOWN)) {
      OSClose(s);
      continue;
    }
    uint32_t pools = PoolCount(ws->Pool);
    if (pools > 69) {
      CriticalSection cs(2, kModule, __LINE__);
      ws->Flags.fetch_or(WS_RELEASE_MEMORY);
    }
    bool full = pools > 69 && PoolsInUse(ws->Pool) > 69;
    CriticalSection cs(2, kModule, __LINE__);
    // A connection that made room (a slow one cut) is taken even at the
    // pool bound: the cut one gives its pool back as its thread ends.
    Room room = MakeRoomForReading(ws, s, from.sin_addr.s_addr, full);
    if (full && room == Room::None) {
      VEZO_TRACE(kDbgMemorySummary, "%s[%dw]: Lot of memory held (%d pools), release now\n",
                 "VEZOConnection", 0, static_cast<int>(pools));
      OSClose(s);
      continue;
    }
    // Past its address's bound or the readers' share, with no older reader
    // to cut and its request not there: refused, so that no address holds
    // more than its share.
    if (room == Room::None) {
      VEZO_TRACE(kDbgSocket, "%s[%d]: readers' bound, refused\n", "VEZOConnection", s);
      RefuseBusy(s);   // never blocks
      continue;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    RequestBlock* b = NewRequestBlock(ws, s, from);
    if (b == nullptr) {
      OSClose(s);
      break;
    }
    b->Reading.store(true);
    ws->ReadingCount.fetch_add(1);
    ConnectionRecord* record = nullptr;
    ConnectionRecord** tail = &ws->Connections;
    for (ConnectionRecord* c = ws->Connections; c != nullptr; c = c->next) {
      if (c->address == b->ClientAddress && c->active == nullptr) {
        record = c;
        break;
      }
      tail = &c->next;
    }
    if (record == nullptr) {
      void* m = VqxVEZOCallocMemory(&ws->Pool, &ws->PoolTag, 1, sizeof(ConnectionRecord), kModule, __LINE__);
      if (m == nullptr) {
        FreeRequestBlock(ws, b);
        OSClose(s);
        break;
      }
      record = new (m) ConnectionRecord(&ws->resource);
      record->address = b->ClientAddress;
      record->firstSeen = NowSeconds();
      *tail = record;
    }
    record->port = b->ClientPort;
    record->lastRequest = NowSeconds();
    record->active = b;
    record->flags = 0;
    record->path.clear();
    record->path.shrink_to_fit();
    b->Connection = record;
    ws->ActiveRequestCount.fetch_add(1);
    uintptr_t t = StartRequestThread(ws, b);
    if (t == 0) {
      ws->ActiveRequestCount.fetch_sub(1);
      record->active = nullptr;
      FreeRequestBlock(ws, b);
      OSClose(s);
      OSSleep(10);
      continue;
    }
    b->Thread.store(t);
  }
  {
    CriticalSection cs(2, kModule, __LINE__);
    StampConfiguration(ws);
  }
  VEZO_TRACE(kDbgShutdown, "%s[%dw]: shutdown\n", "VEZOConnection", 0);
  OSSignalSemaphoreEvent(ws->AcceptEndedEvent, kModule, __LINE__);
}

// ----------------------------------------------------------- request thread

void HTTPRequestThread(void* arg) {
  auto* b = static_cast<RequestBlock*>(arg);
  WorkingSet* ws = b->Ws;
  while (b->Thread.load() == 0) OSSleep(1);
  {
    CriticalSection cs(2, kModule, __LINE__);
    void* m = VqxVEZOCallocMemory(&ws->Pool, &b->BlockTag, 1, sizeof(ActiveEntry), kModule, __LINE__);
    if (m != nullptr) {
      auto* entry = static_cast<ActiveEntry*>(m);
      entry->block = b;
      entry->stateTime = NowSeconds();
      entry->next = ws->ActiveRequests;
      ws->ActiveRequests = entry;
      b->Active = entry;
    }
  }
  do {
    try {
      VqxVEZOParseHttp(b);
    } catch (const std::bad_alloc&) {
      // No memory for this request: it ends here, the server goes on.
      VEZO_TRACE(kDbgBasic, "%s[%d]: no memory\n", "HTTPRequestThread", b->SocketNumber);
      b->KeepAlive = 0;
      if (b->CacheDescriptor != -1) {
        close(b->CacheDescriptor);
        b->CacheDescriptor = -1;
      }
    }
    while (true) {
      bool held = false;
      {
        CriticalSection cs(2, kModule, __LINE__);
        for (const pstring& p : ws->HeldPaths)
          if (!b->Path.empty() && OSCompareNoCase(p.c_str(), b->Path.c_str()) == 0) held = true;
      }
      if (!held || ws->HasFlag(WS_SHUTDOWN)) break;
      OSSleep(1000);
    }
    if (!b->CacheFile.empty()) {
      if (b->CacheDescriptor != -1) close(b->CacheDescriptor);
      b->CacheDescriptor = -1;
      unlink(b->CacheFile.c_str());
      b->CacheFile.clear();
    }
    if (b->Result == VEZO_RESULT_SHUTDOWN_HTTP || (b->Socket.load() != -1 && b->KeepAlive == 0)) {
      CloseHTTP(&b->Socket);
    } else if (b->KeepAlive && b->Socket.load() != -1) {
      VEZO_TRACE(kDbgHttp, "%s[%d]: keep alive\n", "HTTPRequestThread", b->SocketNumber);
    }
    b->Buffer.filled = 0;
    b->Buffer.parsed = 0;
  } while (b->KeepAlive && b->Socket.load() != -1 && !ws->HasFlag(WS_SHUTDOWN));
  if (b->Socket.load() != -1) CloseHTTP(&b->Socket);
  DoneReading(b);

  if (b->Result == VEZO_RESULT_SHUTDOWN_HTTP || b->Result == VEZO_RESULT_SHUTDOWN_PROXY) {
    bool signal;
    {
      CriticalSection cs(2, kModule, __LINE__);
      signal = b->Result == VEZO_RESULT_SHUTDOWN_PROXY || ws->CurrentPort() != kWellKnownPort;
    }
    if (signal) OSSignalSemaphoreEvent(ws->TerminationEvent.load(), kModule, __LINE__);
  } else if (b->Result == VEZO_RESULT_RECONNECT) {
    CriticalSection cs(2, kModule, __LINE__);
    ws->Flags.fetch_or(WS_RECONFIGURE_DUE);
  }
  bool done = false;
  while (!done) {
    {
      CriticalSection cs(2, kModule, __LINE__);
      if (ws->RequestListHold.load() == 0) {
        if (b->Connection != nullptr && b->Connection->active == b) b->Connection->active = nullptr;
        for (ActiveEntry** e = &ws->ActiveRequests; *e != nullptr; e = &(*e)->next) {
          if ((*e)->block == b) {
            *e = (*e)->next;
            break;
          }
        }
        FreeRequestBlock(ws, b);
        done = true;
      } else {
        VEZO_TRACE(kDbgThreads, "%s[%d]: blocking\n", "HTTPRequestThread", b->SocketNumber);
      }
    }
    if (!done) OSSleep(15);
  }
  {
    CriticalSection cs(2, kModule, __LINE__);
    ws->ActiveRequestCount.fetch_sub(1);
  }
}

}  // namespace vezo
