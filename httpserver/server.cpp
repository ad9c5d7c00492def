// Server instance: start-up, configuration, shutdown and the small entry
// points of an instance.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "httpserver/discovery.h"
#include "httpserver/filesearch.h"
#include "httpserver/pagefile.h"
#include "platform/root.h"

namespace vezo {

namespace {
// Brings a server instance up, configures it and takes it down again. Start-up places a WorkingSet
// in its own memory pool, fills in names, ids and addresses, lets the configure step read the
// settings and connect a port, and then starts the accept thread. Once the WorkingSet exists, a
// failed start-up goes through the normal shutdown, so shutdown has to cope with a half-built
// instance. Two process-wide counters decide when debug output stops. Section 2 is taken around
// the instance's lists and settings, and section 5 around a whole reconfiguration.
constexpr char kModule[] = "server";

// Raised early in start-up, so every later failure return has to lower it again, directly or
// through the shutdown. The start-up that finds 0 here also sets up the critical sections and the
// debug file.
std::atomic<uint32_t> g_instances{0};
// Keeps debug output open after the last instance has gone. DebugStop runs when either counter
// drops from 1 to 0 while the other is already at 0.
std::atomic<int32_t> g_unloadBlocks{0};

struct VersionEntry {
  const char* name;
  uint32_t major, minor;
};
// Searched by VEZOVerifyVersion without regard to case. Each entry gives the lowest version that
// offers the name; a name missing here is reported as unknown, so a new entry point needs a row.
constexpr VersionEntry kVersionTable[] = {
    {"VEZOVerifyVersion", 1, 2},        {"VEZOBlockUnload", 1, 1},
    {"VEZOAllowUnload", 1, 1},          {"VEZOStartupHTTPServer", 1, 1},
    {"VEZORegisterArchive", 1, 3},      {"VEZOUninstall", 1, 3},
    {"VEZORegisterIsapiExtension", 1, 1}, {"VEZOShutdownHTTPServer", 1, 1},
    {"VEZOWaitForShutdown", 1, 1},      {"VEZOSignalShutdown", 1, 1},
    {"VEZOSetIsapiStackSize", 1, 1},    {"VEZOStatusUpdate", 1, 2},
    {"VEZOExportHtmlTags", 1, 3},       {"VEZOClientGetUrl", 1, 1},
    {"VEZOClientPostUrl", 1, 2},        {"VEZOClientPostUrlEx", 1, 2},
    {"VEZOGetSystemName", 1, 2},        {"VEZOClientState", 1, 1},
    {"VEZOClientStatus", 1, 1},         {"VEZOClientError", 1, 1},
    {"VEZOClientHeader", 1, 1},         {"VEZOClientCacheFileName", 1, 1},
    {"VEZOClientContentLength", 1, 1},  {"VEZOClientCacheLength", 1, 1},
    {"VEZOClientCacheBuffer", 1, 1},    {"VEZOClientGetUserObject", 1, 1},
    {"VEZOClientWhichHeader", 1, 2},    {"VEZOClientUpdateHeader", 1, 2},
    {"VEZOClientSendBytes", 1, 2},      {"VEZOClientDisableProxy", 1, 2},
    {"VEZOClientDisableCookie", 1, 2},  {"OSSplitPath", 1, 2},
    {"OSMakePath", 1, 2},               {"OSFindFirstFile", 1, 2},
    {"OSFindNextFile", 1, 2},           {"OSFindClose", 1, 2},
};

// Works in place and takes both kinds of slash: "/data/x//" becomes "/data/x", and a lone "/"
// becomes empty. Later code can then join names with its own "/".
void StripTrailingSlashes(char* text) {
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '/' || text[n - 1] == '\\')) text[--n] = '\0';
}

// Every directory of path (parents 0755 when missing, the path itself 0700).
void MakeDataDirectory(const std::string& path) {
  // Starting at 1 skips the slash of an absolute path. For "/a/b/c" the loop makes "/a" and
  // "/a/b"; the last part is left to the call after it.
  for (size_t i = 1; i < path.size(); i++) {
    if (path[i] != '/') continue;
    std::string part = path.substr(0, i);
    // An existing parent is the normal case. Any other error ends the walk, as the deeper
    // directories would have no parent to go into.
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return;
  }
  OSCreateDirectory(path.c_str());
}

// Both the length and the text, without regard to case, must agree. The callers take ids and
// records from the shared file only when its header names this machine.
bool SameHost(const char* fileHost, const char* system) {
  return strlen(fileHost) == strlen(system) && OSCompareNoCase(fileHost, system) == 0;
}

// Shuts an instance down on a failed start-up.
void AbandonStartup(WorkingSet* ws) { VEZOShutdownHTTPServer(ws); }
}  // namespace


uint32_t InstanceCount() { return g_instances.load(); }

bool ForceBadPostFailure(WorkingSet* ws) { return ws->ForceBadPost != 0; }

// Every new session takes one: the kernel's random bytes are fetched for a
// run of numbers at once (per thread), not one system call per number.
uint32_t RandomNumber() {
  // One stock per thread needs no lock. It holds 64 numbers, 256 bytes in all, and is handed out
  // from the end towards the start.
  static thread_local uint32_t stock[64];
  static thread_local size_t left = 0;
  if (left == 0) {
    ssize_t got = getrandom(stock, sizeof stock, 0);
    if (got < static_cast<ssize_t>(sizeof stock[0])) return static_cast<uint32_t>(time(nullptr)) * 2654435761u;
    // A short read still counts, but only in whole numbers: 10 bytes give 2 usable entries and the
    // remaining 2 bytes are ignored.
    left = static_cast<size_t>(got) / sizeof stock[0];
  }
  return stock[--left];
}

// The monotonic clock does not jump when the system time is set, so the result suits measuring
// spans. It is no calendar time and must not be mixed with NowSeconds.
uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}
uint32_t NowSeconds() { return static_cast<uint32_t>(time(nullptr)); }

// Runs before the INI files are loaded, so an option that has been removed from them falls back to
// its default instead of keeping its last value.
void ResetOptions(WorkingSet* ws) {
  CriticalSection cs(2, kModule, __LINE__);
  ws->UserExpirationDays = 30;
  ws->UserExpirationMinutes = 0;
  ws->ReleaseFreeMemoryMinutes = 30;
  uint32_t f = ws->Flags.load();
  // Bits inside kStateFlags survive the reset; all others are replaced by the default options.
  ws->Flags.store((f & kStateFlags) | kDefaultOptionFlags);
  ws->DefaultLanguage.assign(OSGetLanguage());
  ws->ClientProxy.clear();
  ws->OptionString.clear();
  for (uint32_t i = 0; i < ws->AdapterCount; i++) {
    if (ws->DiscoveryInterval) ws->DiscoveryInterval[i] = 15;
    if (ws->DiscoveryGroup) ws->DiscoveryGroup[i] = 0;
  }
}

// Packs the entry into one pool block: the struct, the name, the alias pointers and strings, then
// the address pointers and addresses. The copied pointers all lead into that block, so the copy
// does not depend on the resolver's storage. Addresses are taken as 4 bytes, that is IPv4. Returns
// the number of addresses; on a null entry or failed allocation it returns 0 and leaves the
// outputs alone.
uint32_t CopyHostEntity(uint32_t* root, uint64_t* group, const hostent* entry, hostent** out,
                        uint32_t* size, uint32_t* aliases, uint32_t* addresses) {
  if (entry == nullptr || out == nullptr) return 0;
  auto round4 = [](size_t n) { return (n + 3) / 4 * 4; };
  size_t nameLength = entry->h_name ? strlen(entry->h_name) + 1 : 1;
  uint32_t aliasCount = 0, addressCount = 0;
  size_t aliasBytes = 0;
  for (char** a = entry->h_aliases; a && *a; a++) {
    aliasCount++;
    aliasBytes += strlen(*a) + 1;
  }
  for (char** a = entry->h_addr_list; a && *a; a++) addressCount++;
  // The same layout as below: the two pointer arrays start 8-aligned.
  auto round8 = [](size_t n) { return (n + 7) / 8 * 8; };
  // Must follow the same steps as the copying below. With a 32-byte hostent, the name "localhost",
  // no alias and one address: 32 + 12 = 44, rounded to 48, plus 8 for the alias terminator is 56,
  // plus 16 for two address pointers and 4 for the address is 76, rounded to 80.
  size_t total = round8(sizeof(hostent) + round4(nameLength)) + (aliasCount + 1) * sizeof(char*) + round4(aliasBytes);
  total = round8(total) + (addressCount + 1) * sizeof(char*) + addressCount * 4;
  total = round8(total);
  auto* block = static_cast<char*>(VqxVEZOCallocMemory(root, group, 1, total, kModule, __LINE__));
  if (block == nullptr) return 0;
  auto* copy = reinterpret_cast<hostent*>(block);
  char* p = block + sizeof(hostent);
  copy->h_name = p;
  memcpy(p, entry->h_name ? entry->h_name : "", nameLength);
  p += round4(nameLength);
  // Rounds the offset within the block, not the pointer itself, because the size calculation also
  // works with offsets.
  p = block + (static_cast<size_t>(p - block) + 7) / 8 * 8;
  auto** aliasList = reinterpret_cast<char**>(p);
  p += (aliasCount + 1) * sizeof(char*);
  // The strings are packed without gaps through their own pointer, while p later moves by the
  // rounded sum of their lengths.
  char* strings = p;
  for (uint32_t i = 0; i < aliasCount; i++) {
    size_t n = strlen(entry->h_aliases[i]) + 1;
    memcpy(strings, entry->h_aliases[i], n);
    aliasList[i] = strings;
    strings += n;
  }
  aliasList[aliasCount] = nullptr;
  p += round4(aliasBytes);
  p = block + (static_cast<size_t>(p - block) + 7) / 8 * 8;
  auto** addressList = reinterpret_cast<char**>(p);
  p += (addressCount + 1) * sizeof(char*);
  for (uint32_t i = 0; i < addressCount; i++) {
    memcpy(p, entry->h_addr_list[i], 4);
    addressList[i] = p;
    p += 4;
  }
  // The lists end with a null pointer as in a real hostent; SegmentAddress relies on it to find
  // the end.
  addressList[addressCount] = nullptr;
  copy->h_aliases = aliasList;
  copy->h_addr_list = addressList;
  copy->h_addrtype = AF_INET;
  copy->h_length = 4;
  size_t used = static_cast<size_t>(p - block);
  if (used > total) {
    VEZO_TRACE(kDbgStartup, "%s: error %d != %d\n", "CopyHostEntity", static_cast<int>(used),
               static_cast<int>(total));
  }
  *out = copy;
  if (size) *size = static_cast<uint32_t>(total);
  if (aliases) *aliases = aliasCount;
  if (addresses) *addresses = addressCount;
  return addressCount;
}

// Copies exactly kVEZORecordSize bytes, so record must point to a complete encoded record.
void PushExtensionForProxy(WorkingSet*, std::vector<std::vector<uint8_t>>* list,
                           const uint8_t* record) {
  list->emplace_back(record, record + kVEZORecordSize);
}

namespace {
// Progress callback of the port check. At step 13 it stores the verdict in VerifyState, 5 for
// status 200 and 0 for any other status; earlier steps leave the state alone.
int VerifyProgress(ClientTransaction* t) {
  if (t->progress == 13) t->ws->VerifyState.store(t->status == 200 ? 5 : 0);
  return 1;
}
}  // namespace

// Returns 5 when the instance of that name answered on the port with status 200. Port 0 means the
// current port, a null name means this instance, and a port nobody has bound gives 0 without a
// request.
uint32_t VqxVEZOVerifyPort(WorkingSet* ws, uint32_t port, const char* name) {
  if (port == 0) port = ws->CurrentPort();
  if (!VqxVEZOIsPortBound(port, ws)) return 0;
  {
    // Clears the verdict of an earlier check, which would otherwise be returned if this request
    // never reached its final step.
    CriticalSection cs(2, kModule, __LINE__);
    ws->VerifyState.store(0);
  }
  // The instance of that name answers on the port when its own extension
  // knows the name.
  char url[128];
  snprintf(url, sizeof url, "http://%u.%u.%u.%u:%u/Proxy/Verify?Name=", ws->HostNetIp[0], ws->HostNetIp[1],
           ws->HostNetIp[2], ws->HostNetIp[3], port);
  pstring escaped(std::pmr::get_default_resource());
  PoolStrAppendEscaped(escaped, name != nullptr ? name : ws->Configuration->VEZOName);
  std::string full = url + std::string(escaped);
  VqxVEZOClientGetUrl(ws, full.c_str(), VerifyProgress, nullptr);
  return ws->VerifyState.load();
}

void StartServiceThreads(WorkingSet* ws) {
  StartDiscoveryThreads(ws);
  uintptr_t expected = 0;
  // The handle is taken before the thread runs, which clears it as it ends.
  if (!ws->HasFlag(WS_NO_SCHEDULER) && !ws->HasFlag(WS_STOP) && ws->SchedulerThread.compare_exchange_strong(expected, 1)) {
    // A failed start must give the handle back. Otherwise shutdown would wait for a scheduler that
    // does not exist, and no later configuration could start one.
    if (OSStartThread("VEZOScheduler", VEZOScheduler, ws->IsapiStackSize, ws) == 0) ws->SchedulerThread.store(0);
  }
}

// Bit 4 of how only reconnects the port. Without it the settings are read again, and then bit 1
// checks the port, bit 2 connects it and bit 8 leaves out reloading recorded extensions. A nonzero
// *result on entry skips this work and is returned unchanged.
uint32_t VqxVEZOConfigureHTTPServer(WorkingSet* ws, uint32_t how, uint32_t* result) {
  uint32_t local = 0;
  if (result == nullptr) result = &local;
  CriticalSection reconfiguration(5, kModule, __LINE__);
  if (*result == 0 && (how & 4)) {
    if (ws->CurrentPort() != 0) ws->Port.fetch_or(PORT_REBIND);
    *result = ConnectPort(ws);
  } else if (*result == 0) {
    // Options and lists from the INI files, sessions and the user file.
    ResetOptions(ws);
    DropIniTexts(ws);
    // Comes after ResetOptions, so what the files say overrides the defaults and not the other way
    // round.
    LoadIniFiles(ws);
    // A registration notice only brings other instances' extensions: the users
    // logged in here stay logged in (their tokens are still checked against
    // the user file read below).
    if (!(how & kConfigureKeepSessions)) DropSessions(ws);
    VqxVEZOReadACL(ws);
    std::vector<std::vector<uint8_t>> records;
    {
      // Held from the read to the write, so no other thread that takes this section sees or
      // changes the shared configuration in between.
      CriticalSection cs(2, kModule, __LINE__);
      VqxVEZOReadConfiguration(ws);
      SharedConfig* c = ws->SharedConfiguration;
      if (c != nullptr && c->present && SameHost(c->header.host, ws->SystemName)) {
        for (const VEZORecord& r : c->records) {
          if (strcmp(r.name, ws->Configuration->VEZOName) == 0) {
            ws->ConfigurationId = r.configurationId;
            // A port that is already set wins over the recorded one. Only the low 16 bits of the
            // record hold the port number.
            if ((r.port & 0xFFFF) != 0 && ws->CurrentPort() == 0) ws->Port.store(r.port & 0xFFFF);
          }
          // Encoded copies are kept because the reload further down runs after the section is
          // released, when the shared records may no longer be the same.
          std::vector<uint8_t> raw = EncodeRecord(r);
          PushExtensionForProxy(ws, &records, raw.data());
        }
      }
      VqxVEZOWriteConfiguration(ws);
    }
    if ((how & 1) && *result == 0) {
      // The port is given up only when the instance does not answer on it, it is not already the
      // well-known port, and the well-known port is free.
      if (VqxVEZOVerifyPort(ws, 0, nullptr) != 5 && ws->CurrentPort() != kWellKnownPort &&
          VqxVEZOIsPortBound(kWellKnownPort, ws) == 0) {
        ws->Port.store(0);
      }
    }
    if ((how & 2) && *result == 0) {
      if (ws->CurrentPort() != 0) ws->Port.fetch_or(PORT_REBIND);
      *result = ConnectPort(ws);
      if (ws->PreviousPort != 0) {
        UpdateIsapiPort(ws, ws->PreviousPort);
        StampConfiguration(ws);
      }
    }
    if (*result == 0 && ws->CurrentPort() == 0)
      VEZO_TRACE(kDbgPort, "%s[%dw]: port not defined\n", "VqxVEZOConfigureHTTPServer", 0);
    if (*result == 0 && !(how & 8) && !ws->HasFlag(WS_MUST_RECONNECT)) {
      bool wellKnown = ws->CurrentPort() == kWellKnownPort;
      for (const auto& raw : records) {
        VEZORecord r{};
        SharedConfig tmp;
        // DecodeConfiguration takes a whole file image, so a blank header is put in front of the
        // single record.
        std::vector<uint8_t> file = EncodeHeader(VEZDHeader{});
        file.insert(file.end(), raw.begin(), raw.end());
        if (!DecodeConfiguration(file.data(), file.size(), &tmp) || tmp.records.empty()) continue;
        r = tmp.records[0];
        // On the well-known port the instance handles the records of all instances; on any other
        // port only its own.
        if (!wellKnown && r.configurationId != ws->ConfigurationId) continue;
        uint32_t port = r.port & 0xFFFF;
        if (port == 0) continue;
        // Records with another version tag, or of version 1.21 or 1.31, are reloaded without being
        // asked. The others must first answer the port check with 5.
        bool old = r.versionTag != kVersionTag || (r.major == 1 && (r.minor == 21 || r.minor == 31));
        if (old || VqxVEZOVerifyPort(ws, port, r.name) == 5)
          VqxVEZOReloadIsapiExtension(ws, r.configurationId, static_cast<int32_t>(port));
        if (!wellKnown) UpdateIsapiPort(ws, port);
      }
    }
  }
  if (*result == 0) {
    StartServiceThreads(ws);
    CriticalSection cs(2, kModule, __LINE__);
    uint32_t f = ws->Flags.load();
    // Tested on the flags as they were before the next step clears both bits.
    if ((f & WS_REMAKING) && !(f & WS_MUST_RECONNECT)) ws->Registered.store(0);
    ws->Flags.fetch_and(~(WS_REMAKING | WS_MUST_RECONNECT));
  }
  return *result;
}

// Without a name each USER directory goes as a whole. With one, only that entry goes below every
// PORT directory: "/a.htm" removes for example cache/USER0001/PORT0050/a.htm. The leading slash is
// dropped because the path already has one.
void PurgeCaches(WorkingSet* ws, const char* name) {
  std::string cache = ws->Wbem() + "/cache";
  OSFindRecord rec{};
  intptr_t h = OSFindFirstFile((cache + "/USER????").c_str(), &rec);
  for (int rc = h < 0 ? -1 : 0; rc == 0; rc = OSFindNextFile(h, &rec)) {
    if (!S_ISDIR(rec.mode)) continue;
    std::string user = cache + "/" + rec.name;
    if (name == nullptr) {
      DeleteTree(user);
      continue;
    }
    OSFindRecord portRec{};
    intptr_t hp = OSFindFirstFile((user + "/PORT????").c_str(), &portRec);
    for (int rp = hp < 0 ? -1 : 0; rp == 0; rp = OSFindNextFile(hp, &portRec)) {
      std::string n = name[0] == '/' ? name + 1 : name;
      DeleteTree(user + "/" + portRec.name + "/" + n);
    }
    OSFindClose(hp);
  }
  OSFindClose(h);
}

}  // namespace vezo

using namespace vezo;

std::string WorkingSet::Wbem() const {
  return torvex::root_path(Configuration != nullptr ? Configuration->WBEMDirectory : kDefaultWBEM);
}

// Gives the instance to the caller only on full success; until then *out is null. The record's
// Size must match exactly, as the record is copied byte for byte further down. Returns 3 for an
// unusable record and 1 when memory or the accept thread cannot be had.
uint32_t VEZOStartupHTTPServer(const VEZOConfiguration* cfg, WorkingSet** out) {
  if (out != nullptr) *out = nullptr;
  if (cfg == nullptr || out == nullptr || cfg->Size != kVEZOConfigurationSize ||
      cfg->VEZOName[0] == '\0')
    return 3;
  if (g_instances.fetch_add(1) == 0) {
    OSInitializeCriticalSections(kModule, __LINE__);
    VqxVEZOOpenDebugFile(cfg);
  }
  // Without this, writing to a connection that the client has closed would raise SIGPIPE, which
  // ends the process by default.
  if (int e = OSIgnoreBrokenPipe(); e != 0) {
    g_instances.fetch_sub(1);
    return static_cast<uint32_t>(e);
  }
  uint32_t root = 0;
  uint64_t group = kNoGroup;
  void* memory = VqxVEZOCallocMemory(&root, &group, 1, sizeof(WorkingSet), kModule, __LINE__);
  if (memory == nullptr) {
    g_instances.fetch_sub(1);
    return 1;
  }
  // The instance lives inside the pool it describes. Root and group wait in locals until the
  // constructor has run, and are then stored in the new object.
  auto* ws = new (memory) WorkingSet();
  ws->Pool = root;
  ws->PoolTag = group;
  CopyText(ws->Name, sizeof ws->Name, kServerName);
  CopyText(ws->Realm, sizeof ws->Realm, kRealm);
  ws->StartTime = NowSeconds();
  ws->VEZDId = ws->StartTime + RandomNumber();
  ws->Registered.store(1);
  ws->DefaultLanguage.assign(OSGetLanguage());

  // Names and the host address.
  if ((cfg->Flags & VEZO_CFG_HOST_GIVEN) && cfg->HostName[0] != '\0')
    CopyText(ws->SystemName, sizeof ws->SystemName, cfg->HostName);
  else
    OSGetSystemName(ws->SystemName, sizeof ws->SystemName);
  // The device id starts out equal to the system name. SetObjectWorkingSet accepts a new id only
  // while the two are still equal.
  CopyText(ws->DeviceId, sizeof ws->DeviceId, ws->SystemName);
  if (cfg->Flags & VEZO_CFG_HOST_GIVEN) {
    uint32_t a = OSInetAddr(cfg->HostAddress);
    if (a != INADDR_NONE) memcpy(ws->HostNetIp, &a, 4);
  }
  if ((cfg->Flags & VEZO_CFG_HOST_GIVEN) && cfg->HostName[0] != '\0')
    CopyText(ws->HostName, sizeof ws->HostName, cfg->HostName);
  else
    OSGetHostName(ws->HostName, sizeof ws->HostName);
  uint32_t result = 0;
  // If the host name cannot be resolved, the loopback address is looked up instead. Result 9
  // remains only when both lookups fail.
  hostent* host = OSGetHostByName(ws->HostName);
  if (host == nullptr) {
    ws->Flags.fetch_or(WS_NO_HOST);
    result = 9;
    in_addr loop{};
    loop.s_addr = htonl(INADDR_LOOPBACK);
    host = OSGetHostByAddr(&loop, sizeof loop, AF_INET);
    if (host != nullptr) result = 0;
  }

  // The server's own copy of the start-up record.
  ws->Configuration = PoolNew<VEZOConfiguration>(&ws->Pool, &ws->PoolTag, kModule, __LINE__);
  if (ws->Configuration == nullptr) {
    AbandonStartup(ws);
    return 1;
  }
  // With its own copy the server does not depend on the caller's record. The terminators are
  // forced afterwards because the copied text fields may fill their arrays.
  memcpy(ws->Configuration, cfg, sizeof *cfg);
  VEZOConfiguration* c = ws->Configuration;
  c->VEZOName[sizeof c->VEZOName - 1] = '\0';
  c->WBEMDirectory[sizeof c->WBEMDirectory - 1] = '\0';
  c->ExtensionBase[sizeof c->ExtensionBase - 1] = '\0';
  c->DebugOptions[sizeof c->DebugOptions - 1] = '\0';
  if (c->WBEMDirectory[0] == '\0') CopyText(c->WBEMDirectory, sizeof c->WBEMDirectory, kDefaultWBEM);
  StripTrailingSlashes(c->WBEMDirectory);
  StripTrailingSlashes(c->ExtensionBase);

  std::string wbem = ws->Wbem();
  MakeDataDirectory(wbem);
  for (const char* sub : {"ini", "cache", "homepage"}) OSCreateDirectory((wbem + "/" + sub).c_str());
  ws->ClientCache.assign(wbem + "/cache");
  VEZO_TRACE(kDbgStartup, "%s[%dw]: %s %d.%d.%d %s\n  %s\n  %s\n  %s\n  %s\n  %s\n",
             "VEZOStartupHTTPServer", 0, ws->Name, static_cast<int>(ws->MajorVersion),
             static_cast<int>(ws->MinorVersion), static_cast<int>(ws->Revision),
             ws->FinalRelease ? "final" : "pre-release", wbem.c_str(),
             torvex::root_path(c->ExtensionBase).c_str(), (wbem + "/ini").c_str(),
             ws->ClientCache.c_str(), (wbem + "/homepage").c_str());

  // The machine's identity and this instance's id from the shared file.
  {
    CriticalSection cs(2, kModule, __LINE__);
    VqxVEZOReadConfiguration(ws);
    SharedConfig* sc = ws->SharedConfiguration;
    if (sc != nullptr && sc->present && SameHost(sc->header.host, ws->SystemName)) {
      ws->VEZDId = sc->header.serverId;
      ws->LastUser = sc->header.userCounter;
      CopyText(ws->DeviceId, sizeof ws->DeviceId, sc->header.deviceId);
      for (const VEZORecord& r : sc->records)
        if (strcmp(r.name, c->VEZOName) == 0) ws->ConfigurationId = r.configurationId;
    }
    // Creating the extension file exclusively claims the id. If the file exists, the id goes back
    // to 0 and another is drawn; on any other error the id is kept without a file, or the loop
    // could go on for ever.
    while (ws->ConfigurationId == 0) {
      ws->ConfigurationId = NowSeconds() - RandomNumber();
      if (ws->ConfigurationId == 0) continue;
      int fd = OSCreateExclusive(ExtensionFileName(ws, ws->ConfigurationId).c_str());
      if (fd < 0) {
        if (errno == EEXIST) ws->ConfigurationId = 0;
        continue;
      }
      close(fd);
    }
    VqxVEZOWriteConfiguration(ws);
  }

  // Interface addresses: one discovery segment per address.
  if (host != nullptr) {
    CopyHostEntity(&ws->Pool, &ws->PoolTag, host, &ws->HostEntity, &ws->HostEntitySize,
                   &ws->AliasCount, &ws->AdapterAddressCount);
  }
  ws->AdapterCount = ws->AdapterAddressCount;
  ws->MonitorSocket = -1;
  if (ws->AdapterCount > 0) {
    ws->AdapterSockets = static_cast<int*>(
        VqxVEZOCallocMemory(&ws->Pool, &ws->PoolTag, ws->AdapterCount, sizeof(int), kModule, __LINE__));
    ws->DiscoveryInterval = static_cast<uint32_t*>(VqxVEZOCallocMemory(
        &ws->Pool, &ws->PoolTag, ws->AdapterCount, sizeof(uint32_t), kModule, __LINE__));
    ws->DiscoveryGroup = static_cast<uint32_t*>(VqxVEZOCallocMemory(
        &ws->Pool, &ws->PoolTag, ws->AdapterCount, sizeof(uint32_t), kModule, __LINE__));
    if (ws->AdapterSockets == nullptr || ws->DiscoveryInterval == nullptr || ws->DiscoveryGroup == nullptr) {
      AbandonStartup(ws);
      return 1;
    }
    // Marks each socket as not open. The zeroed memory would otherwise name descriptor 0, which is
    // a valid one.
    for (uint32_t i = 0; i < ws->AdapterCount; i++) ws->AdapterSockets[i] = -1;
    if (!DiscoveryAllocate(ws)) {
      AbandonStartup(ws);
      return 1;
    }
  }

  // 11 is 8 + 2 + 1: check the port, connect it, and leave the recorded extensions unloaded.
  if (result == 0) VqxVEZOConfigureHTTPServer(ws, 11, &result);

  if (result == 0 && ws->ListenSocket.load() != -1) {
    // The events must exist before the thread that uses them. The wait below holds start-up back
    // until the accept thread reports itself, and is skipped when no thread was started, as
    // nothing would end it.
    ws->StartedEvent = OSCreateSemaphoreEvent(&ws->Pool, &ws->PoolTag, kModule, __LINE__);
    ws->TerminationEvent.store(OSCreateSemaphoreEvent(&ws->Pool, &ws->PoolTag, kModule, __LINE__));
    ws->AcceptEndedEvent = OSCreateSemaphoreEvent(&ws->Pool, &ws->PoolTag, kModule, __LINE__);
    ws->AcceptThread = OSStartThread("VEZOConnection", VEZOConnection, 0, ws);
    if (ws->AcceptThread == 0) {
      result = 1;
    } else {
      OSWaitForSemaphoreEvent(ws->StartedEvent, kModule, __LINE__);
    }
    OSCloseSemaphoreEvent(&ws->StartedEvent, kModule, __LINE__);
  }
  if (result == 0) {
    RefreshHomePageFiles(ws);
    VEZORegisterArchive(ws, "/", "homepage.zip");
    RegisterBuiltinExtension(ws);
    ws->Registered.store(0);
  }
  if (result != 0) {
    AbandonStartup(ws);
    return result;
  }
  DeleteOldDebugFiles(ws);
  *out = ws;
  return 0;
}

// The first call sets WS_SHUTDOWN and does the work; any later one sees the bit and returns. The
// order is to stop new work, break open connections, wait for the threads, and only then release
// memory.
void VEZOShutdownHTTPServer(WorkingSet* ws) {
  if (ws == nullptr) return;
  if (ws->Flags.fetch_or(WS_SHUTDOWN) & WS_SHUTDOWN) return;
  {
    CriticalSection cs(2, kModule, __LINE__);
    ws->Flags.fetch_or(WS_STOP);
    for (VEZOIsapiReference* r = ws->Extensions; r != nullptr; r = r->Next)
      if (r->TerminateExtension != nullptr) r->TerminateExtension(2);
  }
  // Release the caller waiting in VEZOWaitForShutdown before the event goes.
  SemaphoreEvent* termination = ws->TerminationEvent.exchange(nullptr);
  if (termination != nullptr) OSReleaseAllWaiters(termination, kModule, __LINE__);
  ShutdownCommunications(ws);
  // A start-up that failed before the accept thread existed has nothing to wait for.
  if (ws->AcceptThread != 0) OSWaitForSemaphoreEvent(ws->AcceptEndedEvent, kModule, __LINE__);
  OSCloseSemaphoreEvent(&ws->AcceptEndedEvent, kModule, __LINE__);
  {
    CriticalSection cs(2, kModule, __LINE__);
    for (ConnectionRecord* c = ws->Connections; c != nullptr; c = c->next) {
      if (c->active != nullptr) {
        int s = c->active->Socket.load();
        // Ends blocked reads and writes on the socket but keeps the descriptor open, so closing it
        // is left to its owner.
        if (s != -1) shutdown(s, SHUT_RDWR);
      }
    }
  }
  StopFileSearch(ws);
  OSSleep(0);
  auto busy = [ws] {
    return ws->SchedulerThread.load() || ws->BroadcasterThread.load() ||
           ws->NotifierThread.load() || ws->MonitorThread.load() ||
           ws->ActiveRequestCount.load() || ws->ClientRequestCount.load();
  };
  // The wait is bounded, at most 300 rounds, so a stuck thread cannot block shutdown for good.
  for (int i = 0; i < 300 && busy(); i++) OSSleep(10);
  if (ws->HasFlag(WS_REMOVE_RECORD)) RemoveOwnRecord(ws, ws->Configuration ? ws->Configuration->VEZOName : nullptr);
  // Waiters still inside VEZOWaitForShutdown get a moment to leave.
  for (int i = 0; i < 100 && ws->Waiters.load() != 0; i++) OSSleep(10);
  bool idle = !busy() && ws->Waiters.load() == 0;
  // A waiter may still be using the event, so it is closed only when all have left.
  if (termination != nullptr && idle) OSCloseSemaphoreEvent(&termination, kModule, __LINE__);
  // This object is deleted by itself and must go before the pool, which holds the pointer to it.
  delete ws->SharedConfiguration;
  ws->SharedConfiguration = nullptr;
  // Copied out first because ws itself lies in the memory about to be freed; nothing may touch ws
  // after that.
  uint32_t root = ws->Pool;
  // Threads still running keep their memory: the root is left in place.
  if (idle) VqxVEZOFreePools(root, kModule, __LINE__);
  if (g_instances.fetch_sub(1) == 1 && g_unloadBlocks.load() == 0) DebugStop();
}

void VEZOWaitForShutdown(WorkingSet* ws) {
  if (ws == nullptr) return;
  // Counted before the event is read, so shutdown can see the waiter and keep the memory while it
  // is inside.
  ws->Waiters.fetch_add(1);
  SemaphoreEvent* e = ws->TerminationEvent.load();
  if (e != nullptr) OSWaitForSemaphoreEvent(e, kModule, __LINE__);
  ws->Waiters.fetch_sub(1);
}

void VEZOSignalShutdown(WorkingSet* ws) {
  if (ws == nullptr) return;
  OSSignalSemaphoreEvent(ws->TerminationEvent.load(), kModule, __LINE__);
}

// Versions are compared as major * 1000 + minor, so 1.3 counts as 1003. Returns 0 when usable, 1
// when the caller asks for more than this server has, 2 when the named function needs a newer
// server, and 3 for an unknown name. For 1 and 2 the version in question is written back, except
// that null pointers just give 1.
uint32_t VEZOVerifyVersion(uint32_t* major, uint32_t* minor, const char* name) {
  if (major == nullptr || minor == nullptr) return 1;
  const uint32_t own = kMajorVersion * 1000 + kMinorVersion;
  if (*major * 1000 + *minor > own) {
    *major = kMajorVersion;
    *minor = kMinorVersion;
    return 1;
  }
  if (name == nullptr) return 0;
  for (const VersionEntry& v : kVersionTable) {
    if (OSCompareNoCase(v.name, name) != 0) continue;
    if (v.major * 1000 + v.minor > own) {
      *major = v.major;
      *minor = v.minor;
      return 2;
    }
    return 0;
  }
  return 3;
}

void VEZOBlockUnload() { g_unloadBlocks.fetch_add(1); }
void VEZOAllowUnload() {
  if (g_unloadBlocks.fetch_sub(1) == 1 && g_instances.load() == 0) DebugStop();
}

const char* VEZOGetSystemName(WorkingSet* ws) { return ws ? ws->SystemName : ""; }

void VEZOSetIsapiStackSize(WorkingSet* ws, uint32_t size) {
  // The stack has to be larger than 64 KiB: 65536 is ignored, 65537 is taken.
  if (ws == nullptr || size < 65537) return;
  CriticalSection cs(2, kModule, __LINE__);
  ws->IsapiStackSize = size;
}

uint32_t VEZOUninstall(WorkingSet* ws, const char* name, uint32_t flags) {
  if (ws == nullptr) return 12;
  // For the instance itself only flags are set, and shutdown removes the record when it finds
  // WS_REMOVE_RECORD. Another name is removed at once, but only when the configuration carries
  // VEZO_CFG_NO_INI_COPY.
  if (name == nullptr || OSCompareNoCase(name, ws->Configuration->VEZOName) == 0) {
    CriticalSection cs(2, kModule, __LINE__);
    ws->Flags.fetch_or(WS_REMOVE_RECORD | ((flags & 1) ? static_cast<uint32_t>(WS_UNINSTALL_FLAG) : 0u));
    return 0;
  }
  if (!(ws->Configuration->Flags & VEZO_CFG_NO_INI_COPY)) return 0;
  if (flags & 1) ws->Flags.fetch_or(WS_UNINSTALL_FLAG);
  RemoveOwnRecord(ws, name);
  return 0;
}

uint32_t VEZORegisterArchive(WorkingSet* ws, const char* urlPrefix, const char* archive) {
  if (ws == nullptr || urlPrefix == nullptr || archive == nullptr) return 1;
  CriticalSection cs(2, kModule, __LINE__);
  // A pair already registered counts as success, so callers may register the same archive
  // repeatedly without the list growing.
  for (const ArchiveEntry& a : ws->Archives)
    if (OSCompareNoCase(a.prefix.c_str(), urlPrefix) == 0 &&
        OSCompareNoCase(a.archive.c_str(), archive) == 0)
      return 0;
  // The pool-backed strings and the list can throw when memory runs out. Callers expect a code, so
  // the exception stops here.
  try {
    ws->Archives.push_back(ArchiveEntry{pstring(urlPrefix, &ws->resource), pstring(archive, &ws->resource)});
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 0;
}
