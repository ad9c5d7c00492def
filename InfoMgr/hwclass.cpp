/*
 * Builds a table of plug-in entry points for one class number from the configuration file, then
 * carries each request to one of them. Initialize fills the slots in file order; ServiceReq checks
 * a request, prepares its buffers and picks the slot. Detection has to come first: it writes the
 * answering entry into the caller's path, and later requests with a path find their slot by that
 * pointer. Host controllers are numbered across the plug-ins, so an index is rebased before a
 * call. The requests themselves move the current slot and the bases, so their order matters.
 */
#include "InfoMgr/hwclass.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "InfoMgr/imobject.h"
#include "platform/trust.h"

namespace imgr {

namespace {

// Indexed by class number - 1, so the order decides which section a class reads: class 4 reads
// [kInfoMgrObjectSystem]. Both users check the range 1 to 4 first.
const char* const kSectionNames[4] = {"kInfoMgrObjectFibreChannel", "kInfoMgrObjectHostArray",
                                      "kInfoMgrObjectHostSCSI", "kInfoMgrObjectSystem"};

bool IsPassThrough(IM_DWORD code) { return (code >= 12 && code <= 16) || code == 30; }
bool IsBmic(IM_DWORD code) { return code == 12 || code == 13; }
// These go to the current plug-in rather than to one named by the path, and a blank reply to them
// means not present.
bool IsDetection(IM_DWORD code) { return (code >= 1 && code <= 5) || code == 27; }
bool WithoutPath(IM_DWORD code) { return code >= 22 && code <= 26; }

// Bytes of the reply record that the dispatch clears before the call.
IM_DWORD ZeroedBytes(IM_DWORD code) {
  // The dispatch takes an all-zero record for no answer, so clearing is what tells a reply from
  // stale bytes. Codes that yield 0 here, such as 24 to 26, go out with the caller's bytes still
  // in place.
  switch (code) {
    case 1: return sizeof(IM_HC_DETAILS);
    case 2:
    case 27: return sizeof(IM_RC_DETAILS);
    case 3: return sizeof(IM_CH_DETAILS);
    case 4: return sizeof(IM_PHY_DRV_DETAILS);
    case 5: return sizeof(IM_LOG_DRV_DETAILS);
    case 6: return sizeof(IM_HOST_DEVICE_INFO);
    case 7:
    case 8: return sizeof(IM_FIBRE_DEVICE_INFO);
    case 9: return sizeof(IM_PRESENCE_INFO);
    case 10:
    case 11: return sizeof(IM_SCSI_ADDR_INFO);
    case 28: return sizeof(IM_REMOTE_DEVICE_INFO);
    case 29: return sizeof(IM_DRIVE_DETAILS);
    default: return (code >= 17 && code <= 23) ? sizeof(IM_VER_INFO) : 0;
  }
}

// What a pass-through request carries to the plug-in, made from the caller's
// record, and what goes back into it.
struct PassThrough {
  // After From, buf points at ret, addl and a command block of this same object, and ret points
  // into data, so the object must not be copied or moved until the plug-in has returned.
  IM_PASSTHRU_BUF buf{};
  IM_SCSI_RETURN_DATA ret{};
  IM_ADDL_DATA addl{};
  IM_BYTE bmicCdb[16]{};
  std::vector<IM_BYTE> data;
  std::vector<IM_BYTE> cdb;
  // The lengths as the caller gave them. A plug-in can change the ones in ret, so Back takes the
  // minimum with these.
  IM_DWORD callerLength = 0;
  IM_DWORD callerSense = 0;

  INFOMGR_STATUS From(IM_DWORD code, IM_DWORD flag, IM_PVOID record) {
    IM_PVOID pBuffer;
    IM_DWORD length, sense;
    IM_BYTE status;
    if (IsBmic(code)) {
      const auto* r = static_cast<const INFOMGR_BMIC_PASSTHRU*>(record);
      pBuffer = r->pBuffer, length = r->dwBufferLength, sense = r->dwSenseLength, status = r->bDeviceStatus;
      addl.dwTimeout = r->dwTimeout;
      ret.wCommandStatus = r->wCommandStatus;
    } else {
      const auto* r = static_cast<const INFOMGR_SCSI_PASSTHRU*>(record);
      pBuffer = r->pBuffer, length = r->dwBufferLength, sense = r->dwSenseLength, status = r->bDeviceStatus;
      addl.dwTimeout = r->dwTimeout;
      addl.dwFlags = r->dwFlags;
    }
    // With length 0 ret.pBuf stays null whatever pBuffer holds. A length without a buffer is
    // refused before any plug-in is called.
    if (length != 0) {
      if (pBuffer == nullptr) return kInfoMgrStatusInvalidParameter;
      data.assign(static_cast<const IM_BYTE*>(pBuffer), static_cast<const IM_BYTE*>(pBuffer) + length);
      ret.pBuf = data.data();
    }
    callerLength = length;
    callerSense = sense;
    ret.wBufferLength = static_cast<IM_WORD>(length);
    ret.wSenseInfoLength = static_cast<IM_WORD>(sense);
    ret.bDeviceStatus = status;
    addl.bReadWriteFlag = static_cast<IM_BYTE>(flag);
    // A BMIC record has no command block, so one is assembled from its unit, block and command. A
    // SCSI record brings its own, which may be empty but not missing when its length is non-zero.
    if (IsBmic(code)) {
      const auto* r = static_cast<const INFOMGR_BMIC_PASSTHRU*>(record);
      BuildBmicCdb(bmicCdb, flag, r->bUnit, r->dwBlockNumber, r->bCommand);
      buf.pCDB = bmicCdb;
      buf.bCdbSize = sizeof bmicCdb;
    } else {
      const auto* r = static_cast<const INFOMGR_SCSI_PASSTHRU*>(record);
      if (r->bCdbLength != 0) {
        if (r->pCdb == nullptr) return kInfoMgrStatusInvalidParameter;
        cdb.assign(static_cast<const IM_BYTE*>(r->pCdb), static_cast<const IM_BYTE*>(r->pCdb) + r->bCdbLength);
      }
      buf.pCDB = cdb.empty() ? nullptr : cdb.data();
      buf.bCdbSize = r->bCdbLength;
    }
    buf.pIoBuffer = &ret;
    buf.bIoBufferSize = sizeof ret;
    buf.pAddlIoBuffer = &addl;
    buf.bAddlIoBufferSize = sizeof addl;
    return kInfoMgrStatusSuccess;
  }

  // The plug-in's results into the caller's record, each copy bounded by what
  // the caller gave and what the library holds.
  void Back(IM_DWORD code, IM_PVOID record) const {
    IM_PVOID pBuffer, pSense;
    IM_DWORD *length, *sense;
    if (IsBmic(code)) {
      auto* r = static_cast<INFOMGR_BMIC_PASSTHRU*>(record);
      pBuffer = r->pBuffer, pSense = r->pSenseBuffer, length = &r->dwBufferLength, sense = &r->dwSenseLength;
      r->bDeviceStatus = ret.bDeviceStatus;
      r->wCommandStatus = ret.wCommandStatus;
    } else {
      auto* r = static_cast<INFOMGR_SCSI_PASSTHRU*>(record);
      pBuffer = r->pBuffer, pSense = r->pSenseBuffer, length = &r->dwBufferLength, sense = &r->dwSenseLength;
      r->bDeviceStatus = ret.bDeviceStatus;
    }
    // A plug-in that reports 60 sense bytes to a caller with room for 64 is cut to kImSenseBytes.
    // Without a sense buffer the caller's sense length stays as it was.
    if (pSense != nullptr) {
      const IM_DWORD n = std::min<IM_DWORD>({ret.wSenseInfoLength, kImSenseBytes, callerSense});
      std::memcpy(pSense, ret.abSenseInfo, n);
      *sense = n;
    }
    const IM_DWORD n = std::min<IM_DWORD>({ret.wBufferLength, callerLength, static_cast<IM_DWORD>(data.size())});
    if (n != 0 && pBuffer != nullptr) std::memcpy(pBuffer, data.data(), n);
    *length = n;
  }
};

}  // namespace

// ---------------------------------------------------------------------------- configuration

std::optional<std::string> ConfigFilePath() {
  const char* dir = std::getenv("IM_CFGFILE_PATH");
  if (dir == nullptr) return std::nullopt;
  return std::string(dir) + "/vqximcfg.fil";
}

bool ReadConfigFile(std::string& text) {
  const auto path = ConfigFilePath();
  if (path) {
    std::string why;
    const int fd = torvex::open_trusted(*path, torvex::FileUse::read, &why);
    // A missing file goes unlogged; other refusals are logged with their reason. Both, like a
    // failed read, end at the message below.
    if (fd < 0 && errno != ENOENT) ImLog("%s: not used (%s)", path->c_str(), why.c_str());
    if (fd >= 0) {
      const bool read = torvex::read_all(fd, text);
      close(fd);
      if (read) return true;
    }
  }
  std::fputs(
      "Unable to open InfoManager Configuration File (vqximcfg.fil)."
      "Check if the IM_CFGFILE_PATH Environment Variable is set correctly.\n",
      stdout);
  std::fflush(stdout);
  return false;
}

int CHWClass::Parse(const std::string& line, const char* pattern) {
  const std::size_t n = std::strlen(pattern);
  if (n == 0 || line.size() < n) return 0;
  // The case rule works one way: ".so" finds ".SO", but an upper-case pattern letter does not find
  // its lower case. For "lib/x.so" and ".so" the match is at index 5 and the result 6, which
  // leaves 0 free for no match.
  for (std::size_t i = 0; i + n <= line.size(); ++i) {
    std::size_t j = 0;
    for (; j < n; ++j) {
      const char c = line[i + j], p = pattern[j];
      if (c != p && c != static_cast<char>(std::toupper(static_cast<unsigned char>(p)))) break;
    }
    if (j == n) return static_cast<int>(i) + 1;
  }
  return 0;
}

int CHWClass::StringCompare(const void* buffer, IM_DWORD length) {
  const auto* b = static_cast<const IM_BYTE*>(buffer);
  const IM_WORD n = static_cast<IM_WORD>(length);
  for (IM_WORD i = 0; i < n; ++i) {
    if (b[i] != 0) return 1;
  }
  return 0;
}

std::vector<std::string> CHWClass::PluginNames(std::istream& in, IM_DWORD classNumber) {
  std::vector<std::string> names;
  if (classNumber < 1 || classNumber > 4) return names;
  const std::string own = kSectionNames[classNumber - 1];
  bool inside = false;
  std::string line;
  while (std::getline(in, line)) {
    if (inside) {
      if (!line.empty() && line[0] == '[') {
        inside = false;  // ends the section and is not read as a header
        continue;
      }
      // The match may be anywhere in the line, but the name ends at the first comma, blank, tab or
      // carriage return: "/a/b.so, note" gives "/a/b.so". Without one of these, end is npos and
      // the whole line is taken.
      if (Parse(line, ".so") != 0) {
        const std::size_t end = line.find_first_of(", \t\r");
        names.push_back(line.substr(0, end));
      }
      continue;
    }
    // Only the letters after the bracket are compared, and the lengths must agree, so a longer
    // section name that starts with this one does not open the section.
    const std::size_t open = line.find('[');
    if (open == std::string::npos) continue;
    std::size_t end = open + 1;
    while (end < line.size() && std::isalpha(static_cast<unsigned char>(line[end]))) ++end;
    if (line.compare(open + 1, end - open - 1, own) == 0 && end - open - 1 == own.size()) inside = true;
  }
  return names;
}

bool CHWClass::Trusted(const std::string& path, std::string* why) {
  const int fd = torvex::open_trusted_path(path, why);
  if (fd < 0) return false;
  close(fd);
  return true;
}

namespace {

// Loads the library that was checked, never a file put under its name since:
// the loader is given the checked descriptor (/proc/self/fd/N). That
// descriptor stays open while the library stays loaded (for ever), so no
// later library is ever loaded under the same name; a file loaded before is
// loaded again through its first descriptor.
void* LoadChecked(const std::string& name, std::string* why) {
  static std::mutex mu;
  // Keyed by device and inode, so two names of one file share an entry. The open descriptor keeps
  // the inode in use, so its number cannot pass to another file.
  static std::map<std::pair<dev_t, ino_t>, int> loaded;  // file -> its kept descriptor
  const int fd = torvex::open_trusted_path(name, why);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *why = "cannot be examined";
    close(fd);
    return nullptr;
  }
  // Held from the lookup to the insert, so two threads cannot both find a file unknown and load it
  // through two descriptors.
  std::lock_guard<std::mutex> lk(mu);
  const auto known = loaded.find({st.st_dev, st.st_ino});
  const int use = known != loaded.end() ? known->second : fd;
  if (use != fd) close(fd);
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", use);
  void* lib = dlopen(self, RTLD_LAZY);
  if (lib == nullptr) {
    const char* err = dlerror();
    *why = err != nullptr ? err : "dlopen failed";
    // Only a descriptor opened by this call is closed; a known one still belongs to a loaded
    // library.
    if (use == fd) close(fd);
    return nullptr;
  }
  if (use == fd) loaded.emplace(std::make_pair(st.st_dev, st.st_ino), fd);
  return lib;
}

}  // namespace

// ---------------------------------------------------------------------------- the table

CHWClass::CHWClass(IM_DWORD classNumber) { Initialize(classNumber); }

// The table is emptied first, so a class number out of range or an unusable configuration leaves
// no entries. A refused library takes no slot, which keeps names_ and slots_ on the same index.
void CHWClass::Initialize(IM_DWORD classNumber) {
  classNumber_ = classNumber;
  current_ = 0;
  names_.clear();
  for (Slot& s : slots_) s = Slot{};
  if (classNumber < 1 || classNumber > 4) return;
  std::string text;
  if (!ReadConfigFile(text)) return;
  std::istringstream in(text);
  int loaded = 0;
  for (const std::string& name : PluginNames(in, classNumber)) {
    if (loaded == kSlots) {
      ImLog("%s: not loaded (more than %d plug-ins in section %s)", name.c_str(), kSlots,
            kSectionNames[classNumber - 1]);
      continue;
    }
    std::string why;
    void* lib = LoadChecked(name, &why);
    if (lib == nullptr) {
      ImLog("%s: not loaded (%s)", name.c_str(), why.c_str());
      continue;
    }
    // The entry is null when the library does not export the name. The slot is taken all the same,
    // and host-controller detection stops there.
    slots_[loaded].entry = reinterpret_cast<IM_SERVICE_ENTRY>(dlsym(lib, kImServiceEntryName));
    names_.push_back(name);
    ++loaded;
  }
}

INFOMGR_STATUS CHWClass::EvaluateError(int result) {
  if (result == -1) return kInfoMgrStatusInternal;
  if (result == -2 || result == -3) return kInfoMgrStatusInvalidParameter;
  return result;
}

// A slot's base is the library-wide index at which its plug-in ran out of controllers, and so
// where the next one starts. The search begins at slot plugin - 1 and passes over zeros, left by
// plug-ins without controllers: with bases 2 and 0, plug-in 2 starts at 2. For plug-in 0 this
// returns slot 0's own end, which is why ServiceReq uses 0 there instead.
IM_DWORD CHWClass::BaseFor(IM_DWORD plugin) const {
  IM_DWORD k = plugin == 0 ? 0 : plugin - 1;
  if (k >= kSlots) k = kSlots - 1;
  while (k > 0 && slots_[k].base == 0) --k;
  return slots_[k].base;
}

// Only the request's copy of the host index is rebased; the caller's path keeps the library-wide
// one and gains the entry pointer by which ServiceReq finds the slot later.
INFOMGR_STATUS CHWClass::Detect(IM_DWORD plugin, IM_REQUEST& request, IM_DEVICEPATH* path, IM_PVOID buffer,
                                IM_DWORD* size) {
  if (plugin >= kSlots || slots_[plugin].entry == nullptr) return kInfoMgrStatusNotPresent;
  request.stDevPath.wHostCtlrIndex = static_cast<IM_WORD>(path->wHostCtlrIndex - BaseFor(plugin));
  const int r = slots_[plugin].entry(&request);
  if (r != 0) return EvaluateError(r);
  if (StringCompare(buffer, *size) == 0) return kInfoMgrStatusNotPresent;
  path->stSharedLibraryIndex.pIM_SOIndex = reinterpret_cast<IM_PVOID>(slots_[plugin].entry);
  *size = request.stCmdBuf.dwBufferLength;
  return kInfoMgrStatusSuccess;
}

// Asks plug-ins from the current one on until one gives a non-blank record. If plug-in 0 has two
// controllers, index 2 gets a blank reply from it, its base becomes 2, and plug-in 1 is asked for
// 2 - 2 = 0.
INFOMGR_STATUS CHWClass::DetectHostController(IM_REQUEST& request, IM_DEVICEPATH* path, IM_PVOID buffer,
                                              IM_DWORD* size) {
  IM_DWORD p = current_;
  while (p < kSlots) {
    const IM_WORD relative = static_cast<IM_WORD>(path->wHostCtlrIndex - BaseFor(p));
    request.stDevPath.wHostCtlrIndex = relative;
    if (slots_[p].entry == nullptr) return kInfoMgrStatusNotPresent;
    const int r = slots_[p].entry(&request);
    if (r == 0 && StringCompare(buffer, *size) != 0) {
      current_ = p;
      path->stSharedLibraryIndex.pIM_SOIndex = reinterpret_cast<IM_PVOID>(slots_[p].entry);
      *size = request.stCmdBuf.dwBufferLength;
      return kInfoMgrStatusSuccess;
    }
    // Blank at relative index 0 means no controllers at all, and 0 lets BaseFor look past this
    // slot. A plug-in that fails leaves its base unchanged.
    if (r == 0) slots_[p].base = relative == 0 ? 0 : path->wHostCtlrIndex;
    current_ = ++p;
    if (StringCompare(buffer, *size) != 0) break;  // a failing plug-in left a reply behind
  }
  // Reached with p == kSlots when the slots are used up, which Detect answers with not present, or
  // after the break, when the next plug-in is asked once.
  return Detect(p, request, path, buffer, size);
}

INFOMGR_STATUS CHWClass::ServiceReq(IM_DWORD code, IM_DEVICEPATH* path, IM_DWORD readWriteFlag, IM_PVOID buffer,
                                    IM_DWORD* size) {
  if ((path == nullptr && !WithoutPath(code)) || buffer == nullptr || size == nullptr) {
    return kInfoMgrStatusInternal;
  }
  IM_REQUEST request{};
  if (path != nullptr) request.stDevPath = *path;
  if (code < 1 || code > 30) return kInfoMgrStatusSuccess;

  // Declared at this level because the request points into it until the plug-in has returned and
  // Back has run.
  PassThrough pass;
  if (IsPassThrough(code)) {
    const INFOMGR_STATUS st = pass.From(code, readWriteFlag, buffer);
    if (st != 0) return st;
    request.stCmdBuf.pBuffer = &pass.buf;
    request.stCmdBuf.dwBufferLength = sizeof pass.buf;
  } else {
    std::memset(buffer, 0, std::min(ZeroedBytes(code), *size));
    request.stCmdBuf.pBuffer = buffer;
    request.stCmdBuf.dwBufferLength = *size;
  }
  request.stCmdBuf.wCommand = static_cast<IM_WORD>(code);

  if (code == IM_CMD_DETECT_HOST_CONTROLLER) return DetectHostController(request, path, buffer, size);
  if (IsDetection(code)) return Detect(current_, request, path, buffer, size);

  IM_DWORD slot = 0;
  if (path != nullptr) {
    // A path with a null library pointer matches the first empty slot and is then refused by the
    // entry check below.
    while (slot < kSlots &&
           reinterpret_cast<IM_PVOID>(slots_[slot].entry) != path->stSharedLibraryIndex.pIM_SOIndex) {
      ++slot;
    }
    if (slot == kSlots) return kInfoMgrStatusInternal;
    current_ = slot;
    request.stDevPath.wHostCtlrIndex =
        static_cast<IM_WORD>(path->wHostCtlrIndex - (slot != 0 ? BaseFor(slot) : 0));
  }
  if (slots_[slot].entry == nullptr) return kInfoMgrStatusInternal;
  const int r = slots_[slot].entry(&request);
  if (r != 0) return EvaluateError(r);
  if (IsPassThrough(code)) {
    pass.Back(code, buffer);
    return kInfoMgrStatusSuccess;
  }
  // A blank reply is still a success, but size and path then keep their values.
  if (StringCompare(buffer, *size) != 0) {
    *size = request.stCmdBuf.dwBufferLength;
    if (!WithoutPath(code)) *path = request.stDevPath;
  }
  return kInfoMgrStatusSuccess;
}

// ---------------------------------------------------------------------------- helpers

void g_IncrementInstance(IM_DEVICEPATH* path, IM_DWORD type) {
  if (path == nullptr) return;
  if (type == kInfoMgrObjectRemoteController) type = kInfoMgrObjectRemoteDevice;
  // Stepping an object restarts the numbering of what lies below it. The two disk types are
  // siblings and leave each other alone, so logical disks are asked for with the physical index at
  // which that search ended.
  switch (type) {
    case kInfoMgrObjectHostController:
      ++path->wHostCtlrIndex;
      path->dwRemoteCtlrIndex = 0;
      path->wRemoteAdapterObjectId = 0;
      path->dwRemoteDeviceIndex = 0;
      path->dwChassisIndex = 0;
      path->dwPhyDrvIndex = 0;
      path->dwLogDrvIndex = 0;
      break;
    case kInfoMgrObjectRemoteDevice:
      ++path->dwRemoteDeviceIndex;
      ++path->dwRemoteCtlrIndex;
      path->dwChassisIndex = 0;
      path->dwPhyDrvIndex = 0;
      path->dwLogDrvIndex = 0;
      break;
    case kInfoMgrObjectChassis:
      ++path->dwChassisIndex;
      path->dwPhyDrvIndex = 0;
      path->dwLogDrvIndex = 0;
      break;
    case kInfoMgrObjectPhysicalDisk: ++path->dwPhyDrvIndex; break;
    case kInfoMgrObjectLogicalDisk: ++path->dwLogDrvIndex; break;
    default: break;
  }
}

// The block number goes in with its high byte first. A read of unit 2, block 1, command 0x11 gives
// 26 02 00 00 00 01 11 and then zeros.
void BuildBmicCdb(IM_BYTE cdb[16], IM_DWORD readWriteFlag, IM_BYTE unit, IM_DWORD block, IM_BYTE command) {
  std::memset(cdb, 0, 16);
  cdb[0] = readWriteFlag == kInfoMgrRead ? 0x26 : 0x27;
  cdb[1] = unit;
  cdb[2] = static_cast<IM_BYTE>(block >> 24);
  cdb[3] = static_cast<IM_BYTE>(block >> 16);
  cdb[4] = static_cast<IM_BYTE>(block >> 8);
  cdb[5] = static_cast<IM_BYTE>(block);
  cdb[6] = command;
}

}  // namespace imgr
