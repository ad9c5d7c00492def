// Discovery: the instance on the well-known port listens for the suite's
// announcements by UDP broadcast, keeps one host table per local segment,
// ages out silent hosts, elects a master per segment and, as master, posts
// the segment's table to the management consoles it knows.
#include "httpserver/discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "httpserver/pagefile.h"
#include "httpserver/vezd.h"

namespace vezo {

namespace {
constexpr char kModule[] = "discovery";
// One segment's table is a flat byte array with one fixed-size entry per host; an entry is found
// by the last byte of the host's address, so no address has to be searched for.
constexpr size_t kTableBytes = kDiscoveryHosts * kDiscoveryEntrySize;

std::string Dotted(uint32_t networkAddress) {
  const auto* b = reinterpret_cast<const uint8_t*>(&networkAddress);
  char text[20];
  snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

bool SameNetwork(uint32_t a, uint32_t b) { return memcmp(&a, &b, 3) == 0; }

uint32_t HostIndex(uint32_t address) { return reinterpret_cast<const uint8_t*>(&address)[3]; }

// A text field of an entry, never read past its 64 bytes.
std::string Field(const uint8_t* entry, size_t offset) {
  const char* p = reinterpret_cast<const char*>(entry + offset);
  return std::string(p, strnlen(p, 64));
}

bool DiscoveryActive(WorkingSet* ws) {
  return ws->CurrentPort() == kWellKnownPort && !ws->HasFlag(WS_NO_ACTIVE_DISCOVERY) && !ws->HasFlag(WS_STOP);
}

// The number of whole intervals a host missed; intervals of 0 and -1 never
// age a host, other intervals count between one minute and one hour.
bool MissedIntervals(const uint8_t* entry, uint32_t now, uint32_t* missed) {
  uint32_t interval = GetLe32(entry + kEntInterval);
  if (interval == 0 || interval == 0xFFFFFFFFu) return false;
  // With an interval of 900, an announcement at 1000 and a clock at 2900, the host missed 1900 /
  // 900 = 2 intervals. An announced interval of 10 counts as 60.
  interval = std::clamp<uint32_t>(interval, 60, 3600);
  uint32_t broadcast = GetLe32(entry + kEntBroadcast);
  *missed = (now - broadcast) / interval;
  return true;
}

// Type 0 together with broadcast time 0 is what the announcement pass takes for an unused entry.
// The threshold is the number of missed intervals after which a host counts as offline, so it has
// to be set again after the zeroing.
void ClearEntry(uint8_t* entry) {
  memset(entry, 0, kDiscoveryEntrySize);
  entry[kEntThreshold] = 5;
}

// A datagram goes over the start of the host's entry: at least its 12-byte
// header (bytes not received are zero), so a short announcement keeps the
// names an earlier full one brought.
void StoreDatagram(uint8_t* entry, const uint8_t* data, size_t length, uint32_t now) {
  uint8_t header[kDiscoveryShort] = {};
  memcpy(header, data, std::min(length, kDiscoveryShort));
  memcpy(entry, header, kDiscoveryShort);
  if (length > kDiscoveryShort) memcpy(entry + kDiscoveryShort, data + kDiscoveryShort, std::min(length, kDiscoveryFull) - kDiscoveryShort);
  // The receive time and the state are written after the copies, so they hold local values
  // whatever the datagram contained. A threshold of 0 would put an ageing host offline at once,
  // hence the default.
  PutLe32(entry + kEntBroadcast, now);
  if (entry[kEntThreshold] == 0) entry[kEntThreshold] = 5;
  entry[kEntState] = kHostValid;
}

template <typename T>
T* PoolArray(WorkingSet* ws, size_t count) {
  return static_cast<T*>(VqxVEZOCallocMemory(&ws->Pool, &ws->PoolTag, count, sizeof(T), kModule, __LINE__));
}
}  // namespace

uint32_t GetLe32(const uint8_t* p) {
  // Each byte is widened before its shift, so a top byte of 0x80 or more does not shift into the
  // sign of an int. Reading byte by byte also works at unaligned offsets and on either byte order.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void EncodeDiscoveryPacket(const DiscoveryPacket& p, uint8_t out[kDiscoveryFull]) {
  memset(out, 0, kDiscoveryFull);
  PutLe32(out + kEntType, p.Type);
  PutLe32(out + kEntStartTime, p.StartTime);
  PutLe32(out + kEntInterval, p.Interval);
  // At most 63 bytes of each name are copied over the zeroed buffer, which leaves a zero byte at
  // the end of a 64-byte field. The server address keeps its network byte order, while the port
  // goes low byte first: 8080 (0x1F90) becomes 90 1F.
  memcpy(out + kEntDevId, p.DevID, strnlen(p.DevID, 63));
  memcpy(out + kEntDevName, p.DevName, strnlen(p.DevName, 63));
  memcpy(out + kEntServerName, p.ServerName, strnlen(p.ServerName, 63));
  memcpy(out + kEntServerAddress, &p.ServerAddress, 4);
  out[kEntServerPort] = static_cast<uint8_t>(p.ServerPort);
  out[kEntServerPort + 1] = static_cast<uint8_t>(p.ServerPort >> 8);
}

DiscoveryPacket DecodeDiscoveryPacket(const uint8_t* data, size_t length) {
  uint8_t raw[kDiscoveryFull] = {};
  // The copy into a zeroed full-size buffer lets a short datagram decode like a full one, with
  // empty names and a zero server address and port. Extra bytes are dropped.
  memcpy(raw, data, std::min(length, kDiscoveryFull));
  DiscoveryPacket p;
  p.Type = GetLe32(raw + kEntType);
  p.StartTime = GetLe32(raw + kEntStartTime);
  p.Interval = GetLe32(raw + kEntInterval);
  CopyText(p.DevID, sizeof p.DevID, Field(raw, kEntDevId).c_str());
  CopyText(p.DevName, sizeof p.DevName, Field(raw, kEntDevName).c_str());
  CopyText(p.ServerName, sizeof p.ServerName, Field(raw, kEntServerName).c_str());
  memcpy(&p.ServerAddress, raw + kEntServerAddress, 4);
  p.ServerPort = static_cast<uint16_t>(raw[kEntServerPort] | raw[kEntServerPort + 1] << 8);
  return p;
}

uint32_t DiscoverySecondMs() {
  // Read once, at the first call; later changes of the environment have no effect. An unset,
  // empty, non-numeric or zero value gives 1000, which also keeps DiscoveryNow from dividing by
  // zero.
  static const uint32_t ms = [] {
    const char* v = getenv("TORVEX_HTTP_DISCOVERY_SECOND_MS");
    uint32_t n = v != nullptr && *v != '\0' ? static_cast<uint32_t>(strtoul(v, nullptr, 10)) : 0;
    return n != 0 ? n : 1000u;
  }();
  return ms;
}

// Receive times and ages all use this unit, so a shorter second speeds up the whole module: at 100
// ms a 60-second interval passes in 6 real seconds.
uint32_t DiscoveryNow() { return static_cast<uint32_t>(NowMs() / DiscoverySecondMs()); }

// Accepts a partly allocated structure, which is how DiscoveryAllocate cleans up after a failure.
// The broadcaster and the notifier keep the structure's pointer in a local variable, so they must
// have ended before this runs.
void DiscoveryFree(WorkingSet* ws) {
  DiscoveryData* d = ws->Discovery;
  if (d == nullptr) return;
  ws->Discovery = nullptr;
  for (void* p : {static_cast<void*>(d->tables), static_cast<void*>(d->bitmaps), static_cast<void*>(d->adapterFlags),
                  static_cast<void*>(d->seconds), static_cast<void*>(d->nextKind),
                  static_cast<void*>(d->announceCountdown), static_cast<void*>(d->notifyCountdown),
                  static_cast<void*>(d->smallestInterval)})
    if (p != nullptr) VqxVEZOFreeMemory(p, kModule, __LINE__);
  VqxVEZOFreeMemory(d, kModule, __LINE__);
}

bool DiscoveryAllocate(WorkingSet* ws) {
  // Tables allocated before give their memory back first.
  DiscoveryFree(ws);
  uint32_t n = ws->AdapterCount;
  // Having no adapters is a success that leaves Discovery null; the other functions take null as
  // "no tables".
  if (n == 0) return true;
  auto* d = PoolArray<DiscoveryData>(ws, 1);
  if (d == nullptr) return false;
  // Attached before the arrays are allocated, so that DiscoveryFree can find and release whatever
  // was obtained if one of them fails.
  ws->Discovery = d;
  d->segments = n;
  d->tables = PoolArray<uint8_t>(ws, n * kTableBytes);
  // 32 bytes are 256 bits, one for each value of an address's last byte.
  d->bitmaps = PoolArray<uint8_t>(ws, n * 32);
  d->adapterFlags = PoolArray<uint32_t>(ws, n);
  d->seconds = PoolArray<uint32_t>(ws, n);
  d->nextKind = PoolArray<uint32_t>(ws, n);
  d->announceCountdown = PoolArray<uint32_t>(ws, n);
  d->notifyCountdown = PoolArray<uint32_t>(ws, n);
  d->smallestInterval = PoolArray<uint32_t>(ws, n);
  if (!d->tables || !d->bitmaps || !d->adapterFlags || !d->seconds || !d->nextKind || !d->announceCountdown ||
      !d->notifyCountdown || !d->smallestInterval) {
    DiscoveryFree(ws);
    return false;
  }
  for (uint32_t s = 0; s < n; s++) {
    d->nextKind[s] = 2;
    for (uint32_t h = 0; h < kDiscoveryHosts; h++) ClearEntry(d->tables + s * kTableBytes + h * kDiscoveryEntrySize);
  }
  return true;
}

// The pointer leads into the live table, so callers hold critical section 2 for as long as they
// read or write through it. A missing table or an index out of range gives null.
uint8_t* DiscoveryEntry(WorkingSet* ws, uint32_t segment, uint32_t host) {
  DiscoveryData* d = ws->Discovery;
  if (d == nullptr || segment >= d->segments || host >= kDiscoveryHosts) return nullptr;
  return d->tables + segment * kTableBytes + host * kDiscoveryEntrySize;
}

uint32_t DiscoverySegmentAddress(WorkingSet* ws, uint32_t segment) {
  if (ws->HostEntity == nullptr || ws->HostEntity->h_addr_list == nullptr || segment >= ws->AdapterCount) return 0;
  // The address list ends with a null pointer and may be shorter than AdapterCount, so each slot
  // up to the wanted one is checked before it is used. A result of 0 means the segment has no
  // address.
  for (uint32_t k = 0; k <= segment; k++)
    if (ws->HostEntity->h_addr_list[k] == nullptr) return 0;
  uint32_t a;
  memcpy(&a, ws->HostEntity->h_addr_list[segment], 4);
  return a;
}

int DiscoverySegmentOf(WorkingSet* ws, uint32_t address) {
  // The first matching segment wins. When two adapters sit on the same network, everything
  // received goes to the lower-numbered one, and SendAnnouncements follows the same rule for its
  // own entries.
  for (uint32_t s = 0; s < ws->AdapterCount; s++) {
    uint32_t own = DiscoverySegmentAddress(ws, s);
    if (own != 0 && SameNetwork(own, address)) return static_cast<int>(s);
  }
  return -1;
}

// ------------------------------------------------------------ record file

std::vector<DiscoveryRow> ReadDiscoverRecords(const uint8_t* data, size_t size) {
  std::vector<DiscoveryRow> rows;
  // A record is the 4-byte sender address followed by one entry. An incomplete record at the end
  // is ignored: a size of two and a half records gives two rows.
  for (size_t at = 0; at + kDiscoveryRecordSize <= size; at += kDiscoveryRecordSize) {
    DiscoveryRow r;
    memcpy(&r.address, data + at, 4);
    memcpy(r.entry, data + at + 4, kDiscoveryEntrySize);
    rows.push_back(r);
  }
  return rows;
}

bool WriteDiscoverRecord(const std::string& path, uint32_t sender, const uint8_t* data, size_t length,
                         uint32_t now) {
  int fd = VqxVEZOOpenSharedFileWithWait(path.c_str(), 0, 1, 0600, 3);
  if (fd < 0) return false;
  uint8_t record[kDiscoveryRecordSize] = {};
  memcpy(record, &sender, 4);
  memcpy(record + 4, data, std::min(length, kDiscoveryFull));
  PutLe32(record + 4 + kEntBroadcast, now);
  record[4 + kEntState] = kHostValid;
  struct stat st {};
  std::vector<uint8_t> file;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    file.resize(static_cast<size_t>(st.st_size));
    if (pread(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size())) file.clear();
  }
  // The sender's record, else a free place, else the record heard from
  // longest ago (so that spoofed senders cannot grow the file).
  size_t count = file.size() / kDiscoveryRecordSize;
  // A target equal to count means "append". As count is rounded down, an appended record starts
  // where a partial one at the end of the file would start, and overwrites it.
  size_t target = count, oldestAt = 0;
  uint32_t oldest = UINT32_MAX;
  for (size_t i = 0; i < count; i++) {
    const uint8_t* r = file.data() + i * kDiscoveryRecordSize;
    if (memcmp(r, &sender, 4) == 0) {
      target = i;
      break;
    }
    uint32_t heard = GetLe32(r + 4 + kEntBroadcast);
    // Only places below the limit can be reused, so a file that is already longer does not grow
    // through replacement either.
    if (i < kDiscoverRecordLimit && heard < oldest) {
      oldest = heard;
      oldestAt = i;
    }
  }
  // Below the limit an unknown sender is appended: with 3 records it gets place 3. At the limit it
  // takes the oldest place: with receive times 500, 300 and 900 that is place 1.
  if (target == count && count >= kDiscoverRecordLimit) target = oldestAt;
  off_t at = static_cast<off_t>(target * kDiscoveryRecordSize);
  bool ok = pwrite(fd, record, sizeof record, at) == static_cast<ssize_t>(sizeof record);
  // A partial record left at the end by an older writer is cut off.
  if (ok && fstat(fd, &st) == 0 && st.st_size % static_cast<off_t>(kDiscoveryRecordSize) != 0)
    ok = ftruncate(fd, st.st_size - st.st_size % static_cast<off_t>(kDiscoveryRecordSize)) == 0;
  close(fd);
  return ok;
}

// ------------------------------------------------------------ monitor

int DiscoveryReceive(WorkingSet* ws, const uint8_t* data, size_t length, uint32_t sender) {
  // Returns 1 when the datagram went into a segment's table, 2 when it was written to the record
  // file and 0 when it was dropped. Senders outside the local networks reach only the file, and
  // only with WS_FULL_DISCOVERY set; they cannot add a management server.
  uint32_t now = DiscoveryNow();
  int segment = DiscoverySegmentOf(ws, sender);
  if (segment < 0) {
    if (!ws->HasFlag(WS_FULL_DISCOVERY)) return 0;
    return WriteDiscoverRecord(ws->Wbem() + "/DISCOVER.DAT", sender, data, length, now) ? 2 : 0;
  }
  if (length > kDiscoveryEntrySize - 1 || ws->Discovery == nullptr) return 0;
  DiscoveryPacket p = DecodeDiscoveryPacket(data, length);
  // Type packs three values: 0x80000102 is kind 2, group 1 and role 0x80. SendAnnouncements builds
  // it the same way.
  uint32_t kind = p.Type & 0xFF, group = (p.Type >> 8) & 0xFF, role = p.Type >> 24;
  {
    CriticalSection cs(2, kModule, __LINE__);
    StoreDatagram(DiscoveryEntry(ws, static_cast<uint32_t>(segment), HostIndex(sender)), data, length, now);
    // A newcomer's full announcement makes every host answer with a full one
    // of its own; the answers (role 0x80) ask for nothing more.
    if (kind == 2 && !(role & kRoleAnswer)) memset(ws->Discovery->bitmaps + segment * 32, 0xFF, 32);
  }
  // An own group of 0 accepts servers from every group; an own group of 3 accepts only those
  // announced with group 3. Short announcements are left out because they end before the server
  // fields.
  uint32_t own = ws->DiscoveryGroup ? ws->DiscoveryGroup[segment] : 0;
  if (kind == 2 && (role & (kRoleWilling | kRoleMaster | kRoleNever)) != 0 && (own == 0 || own == group) &&
      p.ServerName[0] != '\0' && p.ServerAddress != 0 && p.ServerPort != 0) {
    VEZO_TRACE(kDbgDiscovery, "VEZOActiveDiscoveryMonitor: server '%s' %s:%u\n", p.ServerName,
               Dotted(p.ServerAddress).c_str(), p.ServerPort);
    VqxVEZOAddManagementServer(ws, static_cast<uint32_t>(segment), p.ServerName, p.ServerAddress, p.ServerPort,
                               false);
  }
  return 1;
}

// Opens a socket only if *socket is -1, so it can be called before each send. When the bind fails,
// the error is returned but the open socket is still stored, and closing it is up to the caller.
int ConnectUdpPort(WorkingSet* ws, int* socket, int segment, uint32_t options) {
  CriticalSection cs(2, kModule, __LINE__);
  if (*socket != -1) return 0;
  int s = OSSocket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return Error("OSSocket");
  int one = 1;
  // The monitor and the adapter sockets all bind the same port, which needs SO_REUSEADDR on each
  // of them. Without SO_BROADCAST the system refuses to send to the broadcast address. Both option
  // values in use, 2 and 6, turn on both.
  if ((options & 2) && OSSetSocketOptions(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    Error("OSSetSocketOptions");
  if ((options & 6) && OSSetSocketOptions(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
    Error("OSSetSocketOptions");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kDiscoveryPort);
  a.sin_addr.s_addr = segment < 0 ? htonl(INADDR_ANY) : DiscoverySegmentAddress(ws, static_cast<uint32_t>(segment));
  int rc = 0;
  if (OSBind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    rc = errno;
    VEZO_TRACE(kDbgDiscovery, "%s[%dw]: Bind Unsuccessful :%d\n", "ConnectUdpPort", segment, rc);
  }
  *socket = s;
  return rc;
}

// Receives until discovery is no longer active. MonitorSocket publishes the socket in use:
// announcements go out only while it is not -1, and storing another value there makes this thread
// close its socket and open a new one.
void VEZOActiveDiscoveryMonitor(void* argument) {
  auto* ws = static_cast<WorkingSet*>(argument);
  int own = -1;
  std::vector<uint8_t> buffer(kDiscoveryReceive);
  while (DiscoveryActive(ws)) {
    if (own == -1 || ws->MonitorSocket.load() != own) {
      // Opened at start and again after a reconfiguration closed it.
      if (own != -1) closesocket(own);
      own = -1;
      int s = -1;
      if (ConnectUdpPort(ws, &s, -1, 2) != 0) {
        VEZO_TRACE(kDbgDiscovery, "%s: UDP error\n", "VEZOActiveDiscoveryMonitor");
        if (s != -1) closesocket(s);
        OSSleep(DiscoverySecondMs());
        continue;
      }
      own = s;
      ws->MonitorSocket.store(s);
    }
    pollfd p{own, POLLIN, 0};
    // The 200 ms limit bounds how long a stop flag or a replaced socket goes unnoticed when no
    // datagram arrives.
    if (poll(&p, 1, 200) <= 0 || !(p.revents & POLLIN)) continue;
    std::fill(buffer.begin(), buffer.end(), 0);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // Readiness reported by poll can be gone by the time of the read, for example when a datagram
    // is discarded, so the call must not block; the resulting EAGAIN is not reported as an error.
    ssize_t n = OSReceiveFrom(own, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                              &fromLength);
    if (n < 0) {
      if (errno != EAGAIN) Error("OSReceiveFrom");
      OSSleep(0);
      continue;
    }
    DiscoveryReceive(ws, buffer.data(), static_cast<size_t>(n), from.sin_addr.s_addr);
  }
  {
    CriticalSection cs(2, kModule, __LINE__);
    int expected = own;
    // Withdraws the socket only if it is still this thread's own, so a value another thread has
    // stored meanwhile survives.
    ws->MonitorSocket.compare_exchange_strong(expected, -1);
  }
  if (own != -1) closesocket(own);
  VEZO_TRACE(kDbgDiscovery, "%s[%dw]: shutdown\n", "VEZOActiveDiscoveryMonitor", -1);
  // Cleared last, after the socket is closed: from here on StartDiscoveryThreads may start a new
  // monitor.
  ws->MonitorThread.store(0);
}

// ------------------------------------------------------------ announcement pass

uint32_t DiscoveryPassTables(WorkingSet* ws, uint32_t s, uint32_t* kind) {
  // One pass over a segment's table, under critical section 2: it ages hosts, tracks the smallest
  // interval, elects the master and returns the role byte for the next announcement. It may raise
  // *kind from 1 to 2, which turns a short announcement into a full one.
  DiscoveryData* d = ws->Discovery;
  uint32_t w = HostIndex(DiscoverySegmentAddress(ws, s));
  uint32_t now = DiscoveryNow();
  uint32_t role = 0;
  uint32_t& smallest = d->smallestInterval[s];
  CriticalSection cs(2, kModule, __LINE__);
  // The smallest interval otherwise only falls. When this host was master but its own entry is
  // empty or not valid, the value is learned again from 0.
  if (d->adapterFlags[s] & kAdapterMaster) {
    const uint8_t* e = DiscoveryEntry(ws, s, d->adapterFlags[s] & 0xFF);
    if (GetLe32(e + kEntType) == 0 || e[kEntState] != kHostValid) smallest = 0;
  }
  int candidate = -1;
  for (uint32_t i = 0; i < kDiscoveryHosts; i++) {
    uint8_t* e = DiscoveryEntry(ws, s, i);
    uint32_t type = GetLe32(e + kEntType);
    if (type == 0 && GetLe32(e + kEntBroadcast) == 0) continue;
    uint32_t interval = GetLe32(e + kEntInterval);
    if (interval != 0 && interval != 0xFFFFFFFFu && interval != smallest && (interval < smallest || smallest == 0))
      smallest = interval;
    uint32_t missed = 0;
    // With a threshold of 5 and an interval of 300 seconds, a host goes offline after 1500 silent
    // seconds and its entry is cleared at 11 missed intervals, after 3300. Until then its next
    // datagram makes it valid again.
    if (GetLe32(e + kEntBroadcast) != 0 && MissedIntervals(e, now, &missed) && missed >= e[kEntThreshold]) {
      e[kEntState] = kHostOffline;
      std::string host = Dotted((DiscoverySegmentAddress(ws, s) & htonl(0xFFFFFF00u)) | htonl(i));
      VEZO_TRACE(kDbgDiscovery, "Offline Device : count %d type %08X DevID:%s DevName:'%s' host: '%s'\n",
                 static_cast<int>(missed), type, Field(e, kEntDevId).c_str(), Field(e, kEntDevName).c_str(),
                 host.c_str());
      if (missed > 2u * e[kEntThreshold]) {
        VEZO_TRACE(kDbgDiscovery, "Zero Out Device : count %d type %08X DevID:%s DevName:'%s' host: '%s'\n",
                   static_cast<int>(missed), type, Field(e, kEntDevId).c_str(), Field(e, kEntDevName).c_str(),
                   host.c_str());
        ClearEntry(e);
        continue;
      }
    }
    uint32_t r = type >> 24;
    // The lowest address among the valid willing hosts wins, because i only rises and smallest
    // already takes this host's interval into account. With hosts 12 and 40 willing, 12 is chosen,
    // and each host reaches that result from its own table.
    if (e[kEntState] == kHostValid && (r & kRoleWilling) && !(r & kRoleNever) &&
        (candidate < 0 || static_cast<int>(i) < candidate || (interval != 0 && interval < smallest)))
      candidate = static_cast<int>(i);
    // A valid host without a device ID has sent only short announcements. While the ID is empty,
    // its second byte serves as a counter: passes 1 and 2 send a full announcement to make the
    // host answer with its own, pass 3 writes the trace, and the counter stops at 4.
    if (e[kEntState] == kHostValid && e[kEntDevId] == 0) {
      uint8_t& count = e[kEntDevId + 1];
      if (count <= 3) count++;
      if (count <= 2) *kind = 2;
      if (count == 3) VEZO_TRACE(kDbgDiscovery, "Discovery: verify host %u\n", i);
    }
    PutLe32(e + kEntCheck, now);
  }
  uint8_t* bits = d->bitmaps + s * 32;
  // Only this host's own bit is used: for address byte 37 that is bit 5 of byte 4. A pass that is
  // already sending a full announcement leaves the bit set for a later one.
  if (*kind == 1 && (bits[w / 8] & (1u << (w % 8)))) {
    bits[w / 8] = static_cast<uint8_t>(bits[w / 8] & ~(1u << (w % 8)));
    *kind = 2;
    role |= kRoleAnswer;
    // Moves this segment's minute by the host's address, so that hosts answering the same newcomer
    // spread their later passes. Host 37 runs its next pass 23 seconds later instead of 60.
    d->seconds[s] = w % 60;
  }
  if (ws->HasFlag(WS_NO_DISCOVERY_MASTER)) {
    role |= kRoleNever;
    d->adapterFlags[s] = 0;
  } else if (candidate == static_cast<int>(w)) {
    role |= kRoleMaster;
    // The low byte keeps the host index beside the master bit; the next pass uses it to find the
    // entry, and the notifier tests the bit to decide whether to post.
    d->adapterFlags[s] = w | kAdapterMaster;
  } else {
    role |= kRoleWilling;
    d->adapterFlags[s] = 0;
  }
  return role;
}

namespace {
// Sends the segment's announcement and returns whether at least one datagram went out. An
// uncounted call leaves the countdown alone, so an extra announcement does not shift the regular
// ones.
bool SendAnnouncements(WorkingSet* ws, uint32_t s, uint32_t kind, uint32_t role, bool counted) {
  DiscoveryData* d = ws->Discovery;
  // The setting is in minutes, 15 if there is none; the packet carries seconds, so 15 is announced
  // as 900.
  uint32_t interval = ws->DiscoveryInterval ? ws->DiscoveryInterval[s] : 15;
  if (counted) d->announceCountdown[s] = interval;
  ConnectUdpPort(ws, &ws->AdapterSockets[s], static_cast<int>(s), 6);
  DiscoveryPacket p;
  uint32_t group = ws->DiscoveryGroup ? ws->DiscoveryGroup[s] : 0;
  p.Type = (kind & 0xFF) | (group & 0xFF) << 8 | role << 24;
  p.StartTime = ws->StartTime;
  p.Interval = interval * 60;
  if (kind == 2) {
    CopyText(p.DevID, sizeof p.DevID, ws->DeviceId);
    CopyText(p.DevName, sizeof p.DevName, ws->SystemName);
  }
  // One datagram per console to name, else one.
  std::vector<ManagementServer> named;
  {
    // The consoles are copied under the lock so that sending happens without it. Whether any are
    // named depends on flag 1 of the segment's first console; after that, each pending or approved
    // one gets a datagram of its own.
    CriticalSection cs(2, kModule, __LINE__);
    const ManagementServer* first = nullptr;
    for (const ManagementServer& m : ws->ManagementServers)
      if (m.segment == s) {
        first = &m;
        break;
      }
    if (first != nullptr && (first->flags & 1))
      for (const ManagementServer& m : ws->ManagementServers)
        if (m.segment == s && (strcasestr(m.registration, "server=pending") || strcasestr(m.registration, "server=approved")))
          named.push_back(m);
  }
  size_t count = std::max<size_t>(named.size(), 1);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDiscoveryPort);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  uint32_t own = DiscoverySegmentAddress(ws, s);
  bool storeOwn = true;
  // If an earlier adapter is on the same network, received datagrams are filed under that segment,
  // so this host's own entry is kept only there as well.
  for (uint32_t k = 0; k < s; k++)
    if (SameNetwork(DiscoverySegmentAddress(ws, k), own)) storeOwn = false;
  for (size_t i = 0; i < count; i++) {
    if (i < named.size()) {
      CopyText(p.ServerName, sizeof p.ServerName, named[i].name);
      p.ServerAddress = named[i].address;
      p.ServerPort = named[i].port;
    }
    uint8_t datagram[kDiscoveryFull];
    EncodeDiscoveryPacket(p, datagram);
    size_t length = kind == 1 ? kDiscoveryShort : kDiscoveryFull;
    int sock = ws->AdapterSockets[s];
    ssize_t sent = sock == -1 ? -1 : OSSendTo(sock, datagram, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (sent < 0) {
      Error("OSSendTo");
      // Closing the socket and setting it to -1 makes ConnectUdpPort open a new one at the next
      // announcement. The result is still true if an earlier datagram of this round was sent.
      CriticalSection cs(2, kModule, __LINE__);
      if (ws->AdapterSockets[s] != -1) closesocket(ws->AdapterSockets[s]);
      ws->AdapterSockets[s] = -1;
      return i > 0;
    }
    if (sent == 0) return i > 0;
    // The host files its own announcement like a received one. That is how it takes part in the
    // election, and its entry ages like any other if sending stops.
    if (storeOwn) {
      CriticalSection cs(2, kModule, __LINE__);
      StoreDatagram(DiscoveryEntry(ws, s, HostIndex(own)), datagram, length, DiscoveryNow());
    }
    if (kind == 1) break;
  }
  return true;
}
}  // namespace

// Runs the table pass, announces if due, then starts a notifier thread for the segment. Uncounted
// calls ignore the countdowns; with wait set, the call blocks up to about 5 seconds for a running
// notifier and again for its own.
bool VqxVEZOBroadcastAndNotifyServer(WorkingSet* ws, uint32_t s, uint32_t kind, bool wait, bool counted) {
  DiscoveryData* d = ws->Discovery;
  if (d == nullptr || s >= d->segments) return false;
  uint32_t role = DiscoveryPassTables(ws, s, &kind);
  bool sent = false;
  if (ws->MonitorSocket.load() != -1 && (!counted || d->announceCountdown[s] == 0))
    sent = SendAnnouncements(ws, s, kind, role, counted);
  // A caller that waits lets a running notification end first, so that its
  // own goes out before it returns.
  for (int i = 0; wait && i < 500 && ws->NotifierThread.load() != 0; i++) OSSleep(10);
  uintptr_t expected = 0;
  // Changing 0 to 1 claims the single notifier. Only the winner may write the notify fields, which
  // the new thread reads as its arguments; if a notifier is still running, this call starts none.
  // A failed start gives the claim back.
  if (ws->NotifierThread.compare_exchange_strong(expected, 1)) {
    d->notifySegment = s;
    d->notifySmallest = d->smallestInterval[s];
    d->notifyCounted = counted;
    if (OSStartThread("VEZONotifier", VEZONotifier, ws->IsapiStackSize, ws) == 0) {
      ws->NotifierThread.store(0);
    } else if (wait) {
      VEZO_TRACE(kDbgDiscovery, "%s: Wait for Notification completion - Adapter %d \n",
                 "VqxVEZOBroadcastAndNotifyServer", static_cast<int>(s));
      for (int i = 0; i < 500 && ws->NotifierThread.load() != 0; i++) OSSleep(10);
    }
  }
  // An interval of 15 is loaded on sending and drops to 14 in the same pass; it reaches 0 in pass
  // 15, so pass 16 announces again. The value 0xFFFFFFFF is not counted down.
  if (counted && d->announceCountdown[s] != 0 && d->announceCountdown[s] != 0xFFFFFFFFu) d->announceCountdown[s]--;
  return sent;
}

void DiscoverySettingsChanged(WorkingSet* ws, uint32_t segment, bool deviceChanged) {
  DiscoveryData* d = ws->Discovery;
  if (d == nullptr || segment >= d->segments || !DiscoveryActive(ws)) return;
  // The changed segment goes first, with a full announcement. The others follow only when the
  // device's own data changed, since that is part of every segment's announcement.
  VqxVEZOBroadcastAndNotifyServer(ws, segment, 2, true, false);
  if (!deviceChanged) return;
  for (uint32_t s = 0; s < d->segments; s++)
    if (s != segment) VqxVEZOBroadcastAndNotifyServer(ws, s, 2, true, false);
}

void VEZOBroadcaster(void* argument) {
  auto* ws = static_cast<WorkingSet*>(argument);
  DiscoveryData* d = ws->Discovery;
  if (d != nullptr && DiscoveryActive(ws)) {
    while (!ws->HasFlag(WS_STOP)) {
      uint64_t start = NowMs();
      if (DiscoveryActive(ws)) {
        for (uint32_t s = 0; s < d->segments; s++) {
          // Each segment has its own second counter and gets a pass when it reaches a multiple of
          // 60, so segments can run at different moments.
          if (d->seconds[s] % 60 == 0) {
            // The first announcement that goes out is a full one.
            if (VqxVEZOBroadcastAndNotifyServer(ws, s, d->nextKind[s], false)) d->nextKind[s] = 1;
          }
        }
        for (uint32_t s = 0; s < d->segments; s++) d->seconds[s]++;
      }
      uint64_t second = DiscoverySecondMs();
      // The time spent in the passes is taken off the wait: after 300 ms of work, 700 ms of a
      // normal second remain. Sleeping in steps of at most 50 ms lets a stop take effect quickly.
      for (uint64_t spent = NowMs() - start; spent < second && !ws->HasFlag(WS_STOP); spent = NowMs() - start)
        OSSleep(static_cast<uint32_t>(std::min<uint64_t>(50, second - spent)));
    }
  }
  VEZO_TRACE(kDbgDiscovery, "%s: shutdown\n", "VEZOBroadcaster");
  ws->BroadcasterThread.store(0);
}

// ------------------------------------------------------------ notifier

namespace {
// A value of the notification form: every byte but letters, digits and
// "._-" percent-encoded, so a name from a datagram cannot add fields or lines.
std::string FormValue(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 127 from becoming negative, which would give a wrong index
  // into hex. "a b&c" becomes "a%20b%26c".
  for (unsigned char c : text) {
    if (isalnum(c) || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
}  // namespace

// Builds the body posted to the consoles. Keys 0 to 3 (device ID, start time, state, address)
// begin each host's group, so the same keys repeat from host to host; 4 and 5 appear only when
// they apply. A table without hosts gives just the line end.
std::string DiscoveryNotifyForm(WorkingSet* ws, uint32_t s, uint32_t smallestSeconds) {
  std::string form;
  uint32_t base = DiscoverySegmentAddress(ws, s);
  const auto* b = reinterpret_cast<const uint8_t*>(&base);
  bool first = true;
  CriticalSection cs(2, kModule, __LINE__);
  for (uint32_t i = 0; i < kDiscoveryHosts; i++) {
    const uint8_t* e = DiscoveryEntry(ws, s, i);
    uint32_t type = GetLe32(e + kEntType);
    if (type == 0) continue;
    char part[160];
    snprintf(part, sizeof part, "0=%s&1=%08X&2=%d&3=%d.%d.%d.%d", FormValue(Field(e, kEntDevId)).c_str(),
             GetLe32(e + kEntStartTime), e[kEntState], b[0], b[1], b[2], static_cast<int>(i));
    if (!first) form += "&";
    form += part;
    if ((type >> 24) & 0x20) form += "&4=1";
    std::string name = Field(e, kEntDevName);
    if (!name.empty()) form += "&5=" + FormValue(name);
    // The smallest interval belongs to the whole segment, so only the first host's group carries
    // it, in minutes: 300 seconds give "&6=5".
    if (first) form += "&6=" + std::to_string(smallestSeconds / 60);
    first = false;
  }
  return form + "\r\n";
}

namespace {
int NotifyProgress(ClientTransaction* t) {
  // The caller's variable keeps its starting value if progress 13 is not reported, so the notifier
  // sees 0 when no status arrived.
  if (t->progress == 13 && t->userData != nullptr) *static_cast<uint32_t*>(t->userData) = t->status;
  return 1;
}
}  // namespace

// Posts the segment's table to its consoles if this host is master. Its arguments lie in the
// shared structure and stay unchanged while NotifierThread is nonzero, so that value is cleared
// only at the very end.
void VEZONotifier(void* argument) {
  auto* ws = static_cast<WorkingSet*>(argument);
  DiscoveryData* d = ws->Discovery;
  uint32_t s = d->notifySegment;
  uint32_t smallest = d->notifySmallest;
  bool counted = d->notifyCounted;
  bool master = (d->adapterFlags[s] & kAdapterMaster) != 0;
  std::vector<ManagementServer> servers;
  {
    // Works on copies, so that critical section 2 is not held during the posts; a slow console
    // would otherwise hold up receiving and announcing.
    CriticalSection cs(2, kModule, __LINE__);
    for (const ManagementServer& m : ws->ManagementServers)
      if (m.segment == s && (m.flags & 1)) servers.push_back(m);
  }
  if (master && !servers.empty() && (!counted || d->notifyCountdown[s] == 0)) {
    std::string form = DiscoveryNotifyForm(ws, s, smallest);
    uint64_t worked = NowMs();
    for (const ManagementServer& m : servers) {
      if (ws->HasFlag(WS_STOP)) break;
      if (NowMs() - worked > 10000) {
        VEZO_TRACE(kDbgDiscovery, "Sleep a while in Notifier\n");
        OSSleep(0);
        worked = NowMs();
      }
      std::string state(m.registration);
      if (!strcasestr(state.c_str(), "server=pending") && !strcasestr(state.c_str(), "server=approved")) {
        VEZO_TRACE(kDbgDiscovery, "VEZONotifier: %s not approved\n", m.name);
        continue;
      }
      std::string url = "http://" + Dotted(m.address) + ":" + std::to_string(m.port) + m.url;
      uint32_t answer = 0;
      VqxVEZOClientPostUrl(ws, url.c_str(), "application/x-www-form-urlencoded", nullptr, form.data(),
                           static_cast<uint32_t>(form.size()), NotifyProgress, &answer);
      CriticalSection cs(2, kModule, __LINE__);
      // The list may have changed during the post, so the live entry is looked up again by
      // segment, address, port and URL. If it is gone, the answer is dropped.
      for (ManagementServer& live : ws->ManagementServers) {
        if (live.segment != m.segment || live.address != m.address || live.port != m.port || strcmp(live.url, m.url) != 0)
          continue;
        live.status = answer;
        // Any nonzero status counts as contact and updates the time. Without an answer, only a
        // pending console can be disabled, and only with WS_AUTO_DISABLE_SERVER set.
        if (answer != 0) {
          live.time = NowSeconds();
        } else if (strcasestr(live.registration, "server=pending") && ws->HasFlag(WS_AUTO_DISABLE_SERVER)) {
          std::string text(live.registration);
          size_t at = text.find("server=");
          if (at != std::string::npos) {
            size_t end = text.find(';', at);
            text.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
          }
          if (text.empty()) text = ";";
          text += "server=disabled";
          CopyText(live.registration, sizeof live.registration, text.c_str());
          VEZO_TRACE(kDbgDiscovery, "Server Disabled \n");
        }
      }
    }
  }
  // Counts on every host, master or not, so a host that becomes master continues from the current
  // count. With a smallest interval of 300 seconds, pass 1 loads 5, passes 2 to 6 count down and
  // pass 7 may post again.
  if (counted) {
    if (d->notifyCountdown[s] == 0)
      d->notifyCountdown[s] = smallest / 60;
    else if (d->notifyCountdown[s] != 0xFFFFFFFFu)
      d->notifyCountdown[s]--;
  }
  ws->NotifierThread.store(0);
}

void StartDiscoveryThreads(WorkingSet* ws) {
  if (ws->Discovery == nullptr || !DiscoveryActive(ws)) return;
  uintptr_t expected = 0;
  // The exchange lets one caller start the thread; calling this again while both threads run
  // starts nothing. A failed start resets the value so that a later call can try again.
  if (ws->MonitorThread.compare_exchange_strong(expected, 1) &&
      OSStartThread("VEZOActiveDiscoveryMonitor", VEZOActiveDiscoveryMonitor, ws->IsapiStackSize, ws) == 0)
    ws->MonitorThread.store(0);
  // A failed exchange writes the current value into expected, so it must be reset before the
  // second one.
  expected = 0;
  if (ws->BroadcasterThread.compare_exchange_strong(expected, 1) &&
      OSStartThread("VEZOBroadcaster", VEZOBroadcaster, ws->IsapiStackSize, ws) == 0)
    ws->BroadcasterThread.store(0);
}

// ------------------------------------------------------------ the tag's rows

std::vector<DiscoveryRow> DiscoveryRows(WorkingSet* ws) {
  // Returns the hosts of the live tables first, then the senders from the record file. If the file
  // cannot be opened or locked, the table rows are still returned.
  std::vector<DiscoveryRow> rows;
  if (ws->Discovery != nullptr) {
    CriticalSection cs(2, kModule, __LINE__);
    for (uint32_t s = 0; s < ws->Discovery->segments; s++) {
      uint32_t base = DiscoverySegmentAddress(ws, s);
      for (uint32_t i = 0; i < kDiscoveryHosts; i++) {
        const uint8_t* e = DiscoveryEntry(ws, s, i);
        if (GetLe32(e + kEntType) == 0) continue;
        DiscoveryRow r;
        r.address = (base & htonl(0xFFFFFF00u)) | htonl(i);
        memcpy(r.entry, e, kDiscoveryEntrySize);
        rows.push_back(r);
      }
    }
  }
  // Read under a shared lock; the file is never created here.
  int fd = open((ws->Wbem() + "/DISCOVER.DAT").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // Zeroing matters here: an open-file-description lock requires l_pid to be 0, and a start and
  // length of 0 cover the whole file.
  struct flock lk {};
  lk.l_type = F_RDLCK;
  lk.l_whence = SEEK_SET;
  if (fd >= 0 && fcntl(fd, F_OFD_SETLKW, &lk) != 0) {
    close(fd);
    fd = -1;
  }
  if (fd >= 0) {
    std::vector<uint8_t> data;
    uint8_t chunk[kDiscoveryRecordSize * 16];
    ssize_t n;
    // Stops reading once twice the record limit is in memory, so an oversized file cannot use
    // unlimited memory. Closing the descriptor afterwards releases the lock.
    while ((n = read(fd, chunk, sizeof chunk)) > 0 && data.size() < kDiscoveryRecordSize * kDiscoverRecordLimit * 2)
      data.insert(data.end(), chunk, chunk + n);
    close(fd);
    std::vector<DiscoveryRow> file = ReadDiscoverRecords(data.data(), data.size());
    rows.insert(rows.end(), file.begin(), file.end());
  }
  return rows;
}

}  // namespace vezo
