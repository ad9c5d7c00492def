// Shared server configuration file VQXVEZD.CFG: the machine's identity and
// one record per instance, read and rewritten whole under a file lock; and
// the locked opening of every shared file of the server.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "httpserver/bytes.h"
#include "httpserver/vezd.h"

namespace vezo {

namespace {
constexpr char kModule[] = "config";

// The lengths must agree first, so a name never matches one that it merely begins.
bool SameName(const char* a, const char* b) {
  return strlen(a) == strlen(b) && OSCompareNoCase(a, b) == 0;
}

// Built from the live instance at each write, so the record of this instance found in the file is
// never carried over. RecordTag must be at least as long as r.tag, because the copy takes that
// many bytes and then forces a terminator.
VEZORecord OwnRecord(WorkingSet* ws) {
  VEZORecord r{};
  CopyText(r.name, sizeof r.name, ws->Configuration->VEZOName);
  r.configurationId = ws->ConfigurationId;
  r.port = ws->CurrentPort();
  r.time = NowSeconds();
  r.versionTag = kVersionTag;
  r.major = kMajorVersion;
  r.minor = kMinorVersion;
  r.zero = 0;
  r.one = 1;
  memcpy(r.tag, ws->Configuration->RecordTag, sizeof r.tag);
  r.tag[sizeof r.tag - 1] = '\0';
  r.kind = ws->Configuration->RecordKind;
  return r;
}

// Names read from another instance's file name cache subdirectories only
// when they hold no ".." and no "/" after the first character.
bool SafeExtensionName(const std::string& name) {
  if (name.empty() || name.find("..") != std::string::npos) return false;
  // The search starts at index 1, so "/docs" passes and "/docs/a" does not. A backslash is refused
  // anywhere.
  return name.find('/', 1) == std::string::npos && name.find('\\') == std::string::npos;
}

// The extension names are known only from the instance's file, so its caches are purged before the
// file is unlinked. If the file can't be opened, the purge is skipped and the unlink is still
// tried.
void DropRemovedInstance(WorkingSet* ws, uint32_t id) {
  std::string path = ExtensionFileName(ws, id);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    std::vector<uint8_t> data;
    uint8_t piece[8192];
    ssize_t n;
    // Reading stops once 16 MiB are held, which bounds the memory a damaged file can take.
    while ((n = read(fd, piece, sizeof piece)) > 0 && data.size() < 16u * 1024 * 1024)
      data.insert(data.end(), piece, piece + n);
    close(fd);
    // The name "/" passes the name check, so it needs its own exclusion here.
    for (const DecodedExtension& d : DecodeExtensionFile(data.data(), data.size(), nullptr))
      if (SafeExtensionName(d.ref.Name) && strcmp(d.ref.Name, "/") != 0) PurgeCaches(ws, d.ref.Name);
  }
  unlink(path.c_str());
}
}  // namespace

std::string ConfigurationFileName(WorkingSet* ws) { return ws->Wbem() + "/VQXVEZD.CFG"; }

// The leading size counts itself: 4 + 64 + 64 + 3 * 4 = 144 bytes. DecodeConfiguration reads the
// fields in this order, so the two must change together.
std::vector<uint8_t> EncodeHeader(const VEZDHeader& h) {
  ByteWriter w;
  w.u32(kVEZDHeaderSize);
  w.text(h.host, 64);
  w.text(h.deviceId, 64);
  w.u32(h.userCounter);
  w.u32(h.rewriteTime);
  w.u32(h.serverId);
  return std::move(w.data());
}

// The fields up to kind take 4 + 260 + 8 * 4 + 16 + 1 = 313 bytes. The 27 zeros bring that to 340,
// and the last two numbers make 348.
std::vector<uint8_t> EncodeRecord(const VEZORecord& r) {
  ByteWriter w;
  w.u32(kVEZORecordSize);
  w.text(r.name, 260);
  w.u32(r.configurationId);
  w.u32(r.port);
  w.u32(r.time);
  w.u32(r.versionTag);
  w.u32(r.major);
  w.u32(r.minor);
  w.u32(r.zero);
  w.u32(r.one);
  w.text(r.tag, 16);
  w.u8(r.kind);
  w.zeros(27);
  w.u32(0);
  w.u32(0);
  return std::move(w.data());
}

// An empty file is valid and leaves present false, whereas a wrong header size fails. A damaged
// record fails nothing: the walk ends there and the records before it are kept.
bool DecodeConfiguration(const uint8_t* data, size_t size, SharedConfig* out) {
  out->records.clear();
  out->present = false;
  if (size == 0) return true;
  ByteReader r(data, size);
  if (r.u32() != kVEZDHeaderSize || size < kVEZDHeaderSize) return false;
  r.text(out->header.host, 64);
  r.text(out->header.deviceId, 64);
  out->header.userCounter = r.u32();
  out->header.rewriteTime = r.u32();
  out->header.serverId = r.u32();
  out->present = true;
  while (r.remaining() >= 4) {
    size_t at = r.position();
    uint32_t recordSize = r.u32();
    // The size includes its own four bytes, already read, hence the subtraction. The lower bound
    // is tested first so that it can't wrap.
    if (recordSize < kVEZORecordSize || recordSize - 4 > r.remaining()) break;
    VEZORecord rec{};
    r.text(rec.name, 260);
    rec.configurationId = r.u32();
    rec.port = r.u32();
    rec.time = r.u32();
    rec.versionTag = r.u32();
    rec.major = r.u32();
    rec.minor = r.u32();
    rec.zero = r.u32();
    rec.one = r.u32();
    r.text(rec.tag, 16);
    rec.kind = r.u8();
    // A record longer than the known layout is accepted and its tail passed over. After 313 bytes
    // read, a record of 348 skips 35.
    r.skip(recordSize - (r.position() - at));
    if (!r.ok()) break;
    out->records.push_back(rec);
  }
  return true;
}

// Returns the descriptor or -1. A missing file or one that already exists ends the attempt at
// once, as waiting would not help. Other errors are retried every 15 ms until the time is up, and
// a wait of 0 means a single try.
int VqxVEZOOpenSharedFileWithWait(const char* path, int flags, int lockType, mode_t mode, uint32_t waitSeconds) {
  std::string p(path);
  OSFixPath(p);
  uint64_t end = NowMs() + static_cast<uint64_t>(waitSeconds) * 1000;
  int lastError = 0;
  while (true) {
    int fd = OSOpenLocked(p.c_str(), flags, lockType, mode);
    if (fd >= 0) return fd;
    int e = errno;
    if (e == ENOENT) {
      VEZO_TRACE(kDbgConfiguration, "VqxVEZOOpenSharedFileWithWait: %s file not found\n", p.c_str());
      return -1;
    }
    if (e == EEXIST) {
      VEZO_TRACE(kDbgConfiguration, "VqxVEZOOpenSharedFileWithWait: %s file already exists\n", p.c_str());
      return -1;
    }
    // Traced only when the error changes, or a blocked file would add a line every 15 ms.
    if (e != lastError) {
      VEZO_TRACE(kDbgConfiguration, "VqxVEZOOpenSharedFileWithWait: %s file blocked, error %08X\n", p.c_str(),
                 static_cast<unsigned>(e));
      lastError = e;
    }
    if (waitSeconds == 0 || NowMs() >= end) {
      // The calls since the failed open may have changed errno, so the caller's reason is put
      // back.
      errno = e;
      return -1;
    }
    OSSleep(15);
  }
}

// Enters section 4 and returns with it held, on failure too. The caller must follow with
// VqxVEZOWriteConfiguration or CloseConfiguration, which leave the section and close the file.
void VqxVEZOReadConfiguration(WorkingSet* ws) {
  OSCriticalSection(4, kModule, __LINE__);
  delete ws->SharedConfiguration;
  ws->SharedConfiguration = new SharedConfig();
  SharedConfig* c = ws->SharedConfiguration;
  c->fd = VqxVEZOOpenSharedFileWithWait(ConfigurationFileName(ws).c_str(), 0, 1, 0600, 3);
  if (c->fd < 0) return;
  std::vector<uint8_t> data;
  uint8_t piece[8192];
  off_t offset = 0;
  while (true) {
    ssize_t n = pread(c->fd, piece, sizeof piece, offset);
    if (n < 0) {
      // A nonzero status makes the later write close the file untouched, so a partly read list
      // never replaces the full one.
      c->status = 6;
      return;
    }
    if (n == 0) break;
    data.insert(data.end(), piece, piece + n);
    offset += n;
    // The write compares this size with its own output to decide whether an old tail must be cut
    // off.
    c->size = data.size();
    if (data.size() > 4u * 1024 * 1024) {
      c->size = SIZE_MAX;   // not read to its end: a rewrite cuts it
      break;
    }
    // A short read of a regular file is its end.
    if (static_cast<size_t>(n) < sizeof piece) break;
  }
  if (!DecodeConfiguration(data.data(), data.size(), c)) {
    c->records.clear();
    c->present = false;
  }
}

// The file is closed before the section is left, so the next thread to enter doesn't meet this
// descriptor still open. The purge runs after both.
void CloseConfiguration(WorkingSet* ws, bool purge) {
  SharedConfig* c = ws->SharedConfiguration;
  if (c != nullptr && c->fd >= 0) {
    close(c->fd);
    c->fd = -1;
  }
  if (OSHoldsCriticalSection(4)) OSEndCriticalSection(4, kModule, __LINE__);
  if (purge) PurgeCaches(ws, nullptr);
}

void VqxVEZOWriteConfiguration(WorkingSet* ws) {
  SharedConfig* c = ws->SharedConfiguration;
  if (c == nullptr || c->status != 0 || c->fd < 0) {
    CloseConfiguration(ws, false);
    return;
  }
  ByteWriter out;
  VEZDHeader h{};
  CopyText(h.host, sizeof h.host, ws->SystemName);
  CopyText(h.deviceId, sizeof h.deviceId, ws->DeviceId);
  h.userCounter = ws->LastUser;
  h.rewriteTime = NowSeconds();
  h.serverId = ws->VEZDId;
  std::vector<uint8_t> head = EncodeHeader(h);
  out.data().insert(out.data().end(), head.begin(), head.end());
  size_t written = 0;
  // A copy, so clearing the port below changes what is written and not the list in memory.
  for (VEZORecord r : c->records) {
    if (strcmp(r.name, kDeleteRecordName) == 0) {
      DropRemovedInstance(ws, r.configurationId);
      continue;
    }
    // This instance's old record is left out here, and a fresh one is appended after the loop.
    if (SameName(r.name, ws->Configuration->VEZOName)) continue;
    // Only the low 16 bits count as the port, so a stored 0x108FD clashes with 2301 (0x08FD). The
    // other record gives up the port, and 0 never clashes.
    if ((r.port & 0xFFFF) == ws->CurrentPort() && ws->CurrentPort() != 0) r.port = 0;
    std::string ex = ExtensionFileName(ws, r.configurationId);
    if (access(ex.c_str(), F_OK) != 0) {
      VEZO_TRACE(kDbgConfiguration,
                 "VqxVEZOWriteConfiguration[%dw]: '%s' not found\n                                '%s' removed\n", 0,
                 ex.c_str(), r.name);
      continue;
    }
    std::vector<uint8_t> rec = EncodeRecord(r);
    out.data().insert(out.data().end(), rec.begin(), rec.end());
    written++;
  }
  if (!ws->HasFlag(WS_REMOVING_SELF)) {
    std::vector<uint8_t> rec = EncodeRecord(OwnRecord(ws));
    out.data().insert(out.data().end(), rec.begin(), rec.end());
    written++;
  }
  const std::vector<uint8_t>& d = out.data();
  size_t done = 0;
  while (done < d.size()) {
    ssize_t n = pwrite(c->fd, d.data() + done, d.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The new contents overwrite the old from offset 0, so a shorter list would leave stale records
  // behind. Going from three records to two means 840 bytes over 1188, and the last 348 are cut.
  if (done < c->size && ftruncate(c->fd, static_cast<off_t>(done)) != 0) Error("VqxVEZOWriteConfiguration");
  uint32_t f = ws->Flags.load();
  // The caches are purged whole only when an uninstalling instance has removed itself and no other
  // record was written.
  bool last = written == 0 && (f & WS_UNINSTALL_FLAG) && (f & WS_REMOVING_SELF);
  CloseConfiguration(ws, last);
}

uint32_t NextUserNumber(WorkingSet* ws) {
  // With the section already held, a new read would replace the configuration in use. The number
  // is taken from memory, and the write that ends the section stores the counter.
  if (OSHoldsCriticalSection(4)) return ++ws->LastUser;
  // The file's own section (4, taken by the read, left by the write) keeps
  // the counter and the file whole; the instance's state (2) stays free for
  // every other request while the file is read and written.
  VqxVEZOReadConfiguration(ws);
  SharedConfig* c = ws->SharedConfiguration;
  // The file's counter is taken only if it is ahead and the host name is this machine's. With 5 in
  // memory and 9 in the file, the caller gets 10 and the file then holds 10.
  if (c != nullptr && c->present && SameName(c->header.host, ws->SystemName) && c->header.userCounter > ws->LastUser)
    ws->LastUser = c->header.userCounter;
  // Kept in a local, because another thread may raise LastUser once the write has left the
  // section.
  uint32_t number = ++ws->LastUser;
  VqxVEZOWriteConfiguration(ws);
  return number;
}

// Reading and writing back with no change of its own still renews this instance's record and its
// time.
void StampConfiguration(WorkingSet* ws) {
  if (OSHoldsCriticalSection(4)) return;
  ws->ConfigurationStamp = NowSeconds();
  VqxVEZOReadConfiguration(ws);
  VqxVEZOWriteConfiguration(ws);
}

// Section 2 is taken before the read enters section 4, and code that needs both must keep that
// order. The record is only renamed here; the write recognises the mark, clears the instance's
// caches and drops the record.
void RemoveOwnRecord(WorkingSet* ws, const char* name) {
  if (name == nullptr) return;
  CriticalSection cs(2, kModule, __LINE__);
  VqxVEZOReadConfiguration(ws);
  SharedConfig* c = ws->SharedConfiguration;
  if (c != nullptr && c->present && SameName(c->header.host, ws->SystemName)) {
    for (VEZORecord& r : c->records)
      if (SameName(r.name, name)) CopyText(r.name, sizeof r.name, kDeleteRecordName);
  }
  // Must be set before the write, which would otherwise append this instance's record again.
  if (SameName(name, ws->Configuration->VEZOName)) ws->Flags.fetch_or(WS_REMOVING_SELF);
  VqxVEZOWriteConfiguration(ws);
}

}  // namespace vezo
