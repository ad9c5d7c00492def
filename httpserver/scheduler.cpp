// The instance's scheduler: once a second it moves the instance back to the
// well-known port when that frees, re-reads the user file when it changed,
// remakes a listener that stopped, carries out due reconfigurations, sends
// the registration notice, expires idle user caches, releases idle pool
// memory and closes connections that never sent a request.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "httpserver/vezd.h"

namespace vezo {

namespace {
constexpr char kModule[] = "server";
constexpr const char* kName = "VEZOScheduler";

// How long a connection may stay without a request line (test override in
// milliseconds, whole seconds counted: TORVEX_HTTP_SILENT_MS).
uint64_t SilentLimitMs() {
  const char* v = getenv("TORVEX_HTTP_SILENT_MS");
  if (v != nullptr && *v != '\0') return strtoull(v, nullptr, 10);
  return 10000;
}

// Length of one pass (test override: TORVEX_HTTP_PASS_MS).
uint32_t PassMs() {
  const char* v = getenv("TORVEX_HTTP_PASS_MS");
  if (v != nullptr && *v != '\0') return static_cast<uint32_t>(strtoul(v, nullptr, 10));
  return 1000;
}

int64_t UserFileTime(WorkingSet* ws) {
  struct stat st {};
  if (stat((ws->Wbem() + "/VQXVEZD.ACL").c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

int RegistrationProgress(ClientTransaction* t) {
  if (t->progress == 13) t->ws->Registered.store(t->status == 200 ? 1 : 0);
  return 1;
}

void CloseSilentConnections(WorkingSet* ws) {
  uint32_t limit = static_cast<uint32_t>(SilentLimitMs() / 1000);
  uint32_t now = NowSeconds();
  CriticalSection cs(2, kModule, __LINE__);
  ws->RequestListHold.fetch_add(1);
  for (ActiveEntry* e = ws->ActiveRequests; e != nullptr; e = e->next) {
    RequestBlock* b = e->block;
    if (b == nullptr || !b->Path.empty() || b->Buffer.filled != 0 || now - e->stateTime <= limit) continue;
    int s = b->Socket.load();
    if (s == -1 || b->Cut.load()) continue;
    VEZO_TRACE(kDbgThreads, "%s: %d timeout, closing\n", kName, s);
    // The request thread answers 408 and closes the descriptor itself, so
    // no descriptor number is closed under it.
    CutSlowConnection(b);
  }
  ws->RequestListHold.fetch_sub(1);
}
}  // namespace

void NotifyProxy(WorkingSet* ws) {
  if ((ws->Configuration->Flags & 4) || !ws->HasFlag(WS_NOTICE_DUE)) return;
  {
    CriticalSection cs(2, kModule, __LINE__);
    ws->Flags.fetch_and(~WS_NOTICE_DUE);
  }
  char url[96];
  snprintf(url, sizeof url, "http://%u.%u.%u.%u:%u/Proxy/Registration", ws->HostNetIp[0], ws->HostNetIp[1],
           ws->HostNetIp[2], ws->HostNetIp[3], kWellKnownPort);
  VqxVEZOClientGetUrl(ws, url, RegistrationProgress, nullptr);
}

void ExpireUserCaches(WorkingSet* ws, uint32_t seconds) {
  uint32_t now = NowSeconds();
  uint32_t threshold = now > seconds ? now - seconds : 0;
  std::string cache = ws->Wbem() + "/cache";
  OSFindRecord rec{};
  intptr_t h = OSFindFirstFile((cache + "/USER????").c_str(), &rec);
  for (int rc = h < 0 ? -1 : 0; rc == 0; rc = OSFindNextFile(h, &rec)) {
    if (!S_ISDIR(rec.mode)) continue;
    std::string user = cache + "/" + rec.name;
    // Untouched since the threshold: every file below it is older.
    if (VqxVEZOVerifyFiles(user, threshold)) DeleteTree(user);
  }
  OSFindClose(h);
}

void VEZOScheduler(void* argument) {
  auto* ws = static_cast<WorkingSet*>(argument);
  uint64_t counter = 0;
  int64_t userFileTime = UserFileTime(ws);
  while (!ws->HasFlag(WS_STOP)) {
    uint64_t passStart = NowMs();
    // 1. The user file, whenever it changed on disk (on every port: another
    // instance of the machine may have changed a password).
    int64_t t = UserFileTime(ws);
    if (t != userFileTime) {
      if (counter != 0) VqxVEZOReadACL(ws);
      userFileTime = t;
    }
    if (!(ws->Configuration->Flags & 4) && ws->CurrentPort() != kWellKnownPort && !ws->HasFlag(WS_REMAKING) &&
        VqxVEZOIsPortBound(kWellKnownPort, ws) == 0 && AreWeListening(ws->CurrentPort(), ws)) {
      CriticalSection cs(2, kModule, __LINE__);
      ws->Port.fetch_or(PORT_BACK_TO_WELL_KNOWN);
      ws->Flags.fetch_or(WS_RECONFIGURE_DUE);
    }
    // 2. A listener that stopped accepting.
    if (ws->HasFlag(WS_SLEEP_MODE_CHECK) && !ws->HasFlag(WS_REMAKING) && !ws->HasFlag(WS_SHUTDOWN) &&
        ws->ListenSocket.load() != -1 && counter % 10 == 0 && !AreWeListening(ws->CurrentPort(), ws)) {
      VEZO_TRACE(kDbgPort, "%s: %d not listening\n", kName, static_cast<int>(ws->CurrentPort()));
      CriticalSection cs(2, kModule, __LINE__);
      ws->Port.fetch_or(PORT_REBIND);
      ws->Flags.fetch_or(WS_MUST_RECONNECT | WS_RECONFIGURE_DUE);
    }
    // 3. A due reconfiguration.
    if (ws->HasFlag(WS_RECONFIGURE_DUE)) {
      {
        CriticalSection cs(2, kModule, __LINE__);
        ws->Flags.fetch_and(~WS_RECONFIGURE_DUE);
      }
      ReconfigureHttpServer(ws);
    }
    // 4. The registration notice to the instance on the well-known port.
    if (ws->Registered.load() == 0) {
      VEZO_TRACE(kDbgPort, "%s: notify proxy\n", kName);
      {
        CriticalSection cs(2, kModule, __LINE__);
        ws->Flags.fetch_or(WS_NOTICE_DUE);
      }
      NotifyProxy(ws);
    }
    // 5. Idle user caches.
    if (!ws->HasFlag(WS_NO_AUTO_DELETE_USERS)) {
      uint64_t lifetime = ws->UserExpirationMinutes != 0 ? ws->UserExpirationMinutes * 60ull
                                                         : ws->UserExpirationDays * 86400ull;
      if (lifetime != 0 && counter % lifetime == 0 && counter != 0) ExpireUserCaches(ws, static_cast<uint32_t>(lifetime));
    }
    // 6. Idle pool memory.
    if (ws->ReleaseFreeMemoryMinutes != 0) {
      uint32_t age = ws->ReleaseFreeMemoryMinutes * 60;
      if (ws->HasFlag(WS_RELEASE_MEMORY)) {
        CriticalSection cs(2, kModule, __LINE__);
        ws->Flags.fetch_and(~WS_RELEASE_MEMORY);
        age = 10;
      }
      uint32_t active = ws->ActiveRequestCount.load();
      if (active > 30) {
        VEZO_TRACE(kDbgMemorySummary, "%s: Too many active requests(%d), release memory now!\n", kName,
                   static_cast<int>(active));
        age = 10;
      }
      VqxVEZOReleaseMemoryPool(age, kModule, __LINE__);
    }
    // 7. Connections that never sent a request line.
    if (ws->ListenSocket.load() != -1) CloseSilentConnections(ws);
    counter++;
    uint64_t spent = NowMs() - passStart;
    uint32_t pass = PassMs();
    for (uint64_t slept = spent; slept < pass && !ws->HasFlag(WS_STOP); slept += 50)
      OSSleep(static_cast<uint32_t>(std::min<uint64_t>(50, pass - slept)));
  }
  VEZO_TRACE(kDbgShutdown, "%s: shutdown\n", kName);
  ws->SchedulerThread.store(0);
}

}  // namespace vezo
