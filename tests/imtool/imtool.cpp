// imtool: looks at the information manager's tree through the library's
// functions (linked in, so that it can also print each object's identity).
//
//   imtool CLASS                       prints the tree level by level with each
//                                      object's identity and info records 1 to 7
//   imtool CLASS bmic PATH r|w CMD [LEN [UNIT [BLOCK]]]
//                                      sends a BMIC pass-through (control 0x8001)
//   imtool CLASS scsi PATH r|w LEN CDB sends a SCSI pass-through (control 0x8002);
//                                      CDB in hex, e.g. 1200000060 00
//
// CLASS: fc, array, fc-r or array-r (open with re-discovery), or an object
// type number. PATH: the objects to enumerate from the class, e.g. hc0.rc1.pd0
// (hc host controller, rc or rd remote device, ch chassis, pd physical disk,
// ld logical disk). Exit status 0 when everything asked for succeeded.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "InfoMgr/devices.h"
#include "InfoMgr/infomgr.h"

namespace {

// Ties a path tag to its object type. Walk compares the first two characters of a path step with
// the tag, so a tag must be exactly two characters long.
struct Kind {
  const char* tag;
  INFOMGR_OBJECT_TYPE type;
};
// The tags rc and rd share one type, so a path may use either, whatever class was opened.
const Kind kKinds[] = {{"hc", 0x8000}, {"rc", 0x8007}, {"rd", 0x8007}, {"ch", 0x8002}, {"pd", 0x8005}, {"ld", 0x8003}};

// Gives the tag to print for a type. The shared type 0x8007 is settled before the table is
// searched, because the search would stop at the first match and print rc for array classes too. A
// type with no entry prints as "?".
const char* TagOf(INFOMGR_OBJECT_TYPE type, bool array) {
  if (type == 0x8007) return array ? "rd" : "rc";
  for (const Kind& k : kKinds) {
    if (k.type == type) return k.tag;
  }
  return "?";
}

// Puts sep between bytes but not before the first or after the last: bytes 12 00 with ":" give
// "12:00". With n at 0 the pointer is never read, so it may be null.
std::string Hex(const void* p, std::size_t n, const char* sep = "") {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<const IM_BYTE*>(p)[i]);
    if (i != 0) s += sep;
    s += b;
  }
  return s;
}

// Stops at the first zero byte or after n bytes, so a fixed-width field that fills its whole width
// without a terminator is still read within bounds. Unprintable bytes become dots.
std::string Text(const IM_BYTE* p, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n && p[i] != 0; ++i) s += std::isprint(p[i]) ? static_cast<char>(p[i]) : '.';
  return s;
}

void PrintFibre(const char* pad, const INFOMGR_FIBRE_DEVICE_INFO& f) {
  std::printf("%sfibre: node %s port %s role %u domain %u area %u port %u\n", pad,
              Hex(f.abNodeName, 8, ":").c_str(), Hex(f.abPortName, 8, ":").c_str(), f.bRole, f.bDomain, f.bArea,
              f.bPort);
}

// The identity fields the object keeps (what it was discovered as).
void PrintIdentity(INFOMGR_HANDLE h, const char* pad) {
  const imgr::CInfoMgrHandle* live = imgr::CInfoMgrHandle::Live(h);
  // A handle that is not live leaves o null. Each dynamic_cast below then gives null as well, so
  // nothing is printed.
  const imgr::CInfoMgr* o = live != nullptr ? live->GetDeviceObject() : nullptr;
  if (auto* hc = dynamic_cast<const imgr::CHostController*>(o)) {
    std::printf("%sidentity: id %08x slot %u function 0x%02x node %u object %u\n", pad, hc->dwSubSystemID, hc->wSlot,
                hc->wFunctionNumber, hc->wNodeNumber, hc->wHostAdapterObjectId);
  } else if (auto* rd = dynamic_cast<const imgr::CRemoteDevice*>(o)) {
    std::printf("%sidentity: wwn %s object %u serial \"%s\"\n", pad, Hex(rd->abWorldWideName, 8, ":").c_str(),
                rd->wRemoteAdapterObjectId,
                Text(rd->abControllerSerialNumber, sizeof rd->abControllerSerialNumber).c_str());
  } else if (auto* ch = dynamic_cast<const imgr::CChassis*>(o)) {
    std::printf("%sidentity: serial \"%s\"\n", pad, Text(ch->abChassisSerialNumber, 32).c_str());
  } else if (auto* pd = dynamic_cast<const imgr::CPhysicalDisk*>(o)) {
    std::printf("%sidentity: serial \"%s\" bus %u target %u lun %u\n", pad, Text(pd->abPDSerialNumber, 40).c_str(),
                pd->bBusNumber, pd->bScsiId, pd->bLun);
  } else if (auto* ld = dynamic_cast<const imgr::CLogicalDisk*>(o)) {
    std::printf("%sidentity: volume %08x\n", pad, ld->dwLogicalVolumeNumber);
  }
}

// Prints every info record 1 to 7 the object answers.
void PrintInfo(INFOMGR_HANDLE h, const char* pad) {
  for (IM_LONG type = 1; type <= 7; ++type) {
    // One buffer serves every record type, so each structure copied out below has to fit in 128
    // bytes. It is zeroed on each pass, so bytes the library leaves unset print as zeros or empty
    // text, not as remains of the previous record.
    IM_BYTE buf[128]{};
    IM_DWORD size = 0;
    switch (type) {
      case 1: size = sizeof(INFOMGR_HOST_DEVICE_INFO); break;
      case 2: size = sizeof(INFOMGR_FIBRE_DEVICE_INFO); break;
      case 3: size = sizeof(INFOMGR_VERSION_INFO); break;
      case 4: size = sizeof(INFOMGR_SCSI_ADDRESSING_INFO); break;
      case 5: size = sizeof(INFOMGR_PRESENCE_INFO); break;
      case 6: size = sizeof(INFOMGR_REMOTE_DEVICE_INFO); break;
      case 7: size = sizeof(INFOMGR_DRIVE_INFO); break;
    }
    const INFOMGR_STATUS st = InfoMgrGetObjectInfo(h, type, 0, buf, &size);
    // An unsupported record is skipped silently, which lets the same loop run on every kind of
    // object. Other failures are printed and the loop goes on to the next type.
    if (st == kInfoMgrStatusUnsupported) continue;
    if (st != 0) {
      std::printf("%sinfo %d: status 0x%x\n", pad, static_cast<int>(type), static_cast<unsigned>(st));
      continue;
    }
    switch (type) {
      case 1: {
        INFOMGR_HOST_DEVICE_INFO i;
        // The record is copied out instead of casting the buffer pointer, since a plain byte array
        // has no guaranteed alignment for the structure.
        std::memcpy(&i, buf, sizeof i);
        std::printf("%shost: bus %u slot %u pci %04x:%04x class %06x subsystem %08x serial \"%s\"\n", pad,
                    i.dwBusType, i.wSlotNumber, i.type.pci.wPCIVendorID, i.type.pci.wPCIDeviceID,
                    i.type.pci.dwPCIClassCode, i.type.pci.dwPCISubsystemID,
                    Text(i.abSerialNumber, sizeof i.abSerialNumber).c_str());
        break;
      }
      case 2: {
        INFOMGR_FIBRE_DEVICE_INFO f;
        std::memcpy(&f, buf, sizeof f);
        PrintFibre(pad, f);
        break;
      }
      case 3: {
        INFOMGR_VERSION_INFO v;
        std::memcpy(&v, buf, sizeof v);
        std::printf("%sversion: %08x/%u details %08x %08x %08x\n", pad, v.dwInfoMgrVersion, v.bVersionQualifier,
                    v.dwVersionDetails1, v.dwVersionDetails2, v.dwVersionDetails3);
        break;
      }
      case 4:
        std::printf("%saddress: bus %u target %u lun %u\n", pad, buf[0], buf[1], buf[2]);
        break;
      case 5: std::printf("%spresence: %u\n", pad, buf[0]); break;
      case 6: {
        INFOMGR_REMOTE_DEVICE_INFO r;
        std::memcpy(&r, buf, sizeof r);
        std::printf("%sremote: type 0x%02x bus %u vendor \"%s\" product \"%s\"\n", pad, r.wDeviceType, r.bBusType,
                    Text(r.abVendorID, sizeof r.abVendorID).c_str(),
                    Text(r.abProductID, sizeof r.abProductID).c_str());
        break;
      }
      case 7: {
        INFOMGR_DRIVE_INFO d;
        std::memcpy(&d, buf, sizeof d);
        std::printf("%sdrive: \"%s\" status %u\n", pad, Text(d.abDriveAccessName, 24).c_str(), d.wDriveStatus);
        break;
      }
    }
  }
}

// The child types printed under each type.
std::vector<INFOMGR_OBJECT_TYPE> ChildrenOf(INFOMGR_OBJECT_TYPE type, bool array) {
  // Disks have no children, and that ends the recursion in PrintTree. The order of each list is
  // the order of printing.
  switch (type) {
    case 0x8000: return array ? std::vector<INFOMGR_OBJECT_TYPE>{0x8007, 0x8005, 0x8003}
                              : std::vector<INFOMGR_OBJECT_TYPE>{0x8007, 0x8002};
    case 0x8007:
    case 0x8002: return {0x8005, 0x8003};
    default: return {};
  }
}

// Works depth first: each object is printed, then its whole subtree, then the next object of the
// same type. Indentation is two spaces per depth, and details go two further in, so at depth 1 the
// name has 2 spaces and its records have 4.
void PrintTree(INFOMGR_HANDLE parent, INFOMGR_OBJECT_TYPE type, bool array, int depth) {
  const std::string pad(2 * depth, ' ');
  const std::string infoPad(2 * depth + 2, ' ');
  for (IM_LONG i = 0;; ++i) {
    INFOMGR_HANDLE h = nullptr;
    const INFOMGR_STATUS st = InfoMgrEnumObject(parent, type, i, &h, nullptr, nullptr);
    if (st != 0) {
      // Running out of objects is the normal end of the loop and prints nothing. Another status is
      // reported and ends only this type under this parent; the caller carries on with its next
      // child type.
      if (st != kInfoMgrStatusNoMoreObjects) {
        std::printf("%s%s: status 0x%x\n", pad.c_str(), TagOf(type, array), static_cast<unsigned>(st));
      }
      return;
    }
    // The tag and index form a step that Walk accepts, so names read down the printed tree can be
    // joined with dots into a PATH.
    std::printf("%s%s%d\n", pad.c_str(), TagOf(type, array), static_cast<int>(i));
    PrintIdentity(h, infoPad.c_str());
    PrintInfo(h, infoPad.c_str());
    // The handle stays open while its children are enumerated, because it is their parent in the
    // nested calls. It is closed only after the subtree is done.
    for (INFOMGR_OBJECT_TYPE child : ChildrenOf(type, array)) PrintTree(h, child, array, depth + 1);
    InfoMgrCloseObject(h);
  }
}

// Enumerates PATH from the class handle; the handles made are in `opened`.
INFOMGR_HANDLE Walk(INFOMGR_HANDLE top, const std::string& path, std::vector<INFOMGR_HANDLE>& opened) {
  // An empty path returns the class handle itself and leaves `opened` empty.
  INFOMGR_HANDLE h = top;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('.', at);
    if (end == std::string::npos) end = path.size();
    const std::string step = path.substr(at, end - at);
    // Moves past the dot. For "hc0.rc1" the first step ends at 3 and the next starts at 4; the
    // last step ends at 7, which sets this to 8 and ends the loop.
    at = end + 1;
    INFOMGR_OBJECT_TYPE type = 0;
    for (const Kind& k : kKinds) {
      if (step.compare(0, 2, k.tag) == 0) type = k.type;
    }
    // Rejects an unknown tag, an empty step as in "hc0..pd0", and a tag with no index such as
    // "hc".
    if (type == 0 || step.size() < 3) {
      std::fprintf(stderr, "imtool: bad path step \"%s\"\n", step.c_str());
      return nullptr;
    }
    INFOMGR_HANDLE child = nullptr;
    const INFOMGR_STATUS st = InfoMgrEnumObject(h, type, std::atoi(step.c_str() + 2), &child, nullptr, nullptr);
    if (st != 0) {
      std::printf("enumerate %s: status 0x%x\n", step.c_str(), static_cast<unsigned>(st));
      // Handles from earlier steps are already in `opened`, so the caller must close them even
      // when the result is null.
      return nullptr;
    }
    opened.push_back(child);
    h = child;
  }
  return h;
}

void PrintResult(const char* what, INFOMGR_STATUS st, IM_BYTE status, const IM_BYTE* data, IM_DWORD moved,
                 const IM_BYTE* sense, IM_DWORD senseLength) {
  std::printf("%s: status 0x%x device-status %u moved %u sense %u\n", what, static_cast<unsigned>(st), status,
              moved, senseLength);
  // Shows at most 32 bytes in hex and 64 as text, and the text also ends at the first zero byte.
  // The data pointer may be null when nothing was moved.
  if (moved != 0) {
    std::printf("  data: %s \"%s\"\n", Hex(data, moved < 32 ? moved : 32).c_str(),
                Text(data, moved < 64 ? moved : 64).c_str());
  }
  if (senseLength != 0) std::printf("  sense: %s\n", Hex(sense, senseLength).c_str());
}

// Sends a pass-through record with the data buffer and a 40-byte sense
// buffer; prints the result. 0 when the control succeeded.
template <typename Record>
int Send(INFOMGR_HANDLE target, IM_LONG code, IM_DWORD flag, Record& p, std::vector<IM_BYTE>& data,
         const char* what) {
  // Only fields that both pass-through records have are touched here. The caller fills in the
  // command's own fields first.
  IM_BYTE sense[40]{};
  p.pBuffer = data.empty() ? nullptr : data.data();
  p.dwBufferLength = static_cast<IM_DWORD>(data.size());
  p.pSenseBuffer = sense;
  p.dwSenseLength = sizeof sense;
  IM_DWORD size = sizeof p;
  const INFOMGR_STATUS st = InfoMgrControlObject(target, code, flag, &p, &size, nullptr, 0);
  // The two length fields go in as buffer sizes and are read back as the amounts transferred.
  // After a failure zeros are passed, so the sizes set above are not printed as results. The
  // device status is printed but does not affect the return value.
  PrintResult(what, st, p.bDeviceStatus, data.data(), st == 0 ? p.dwBufferLength : 0, sense,
              st == 0 ? p.dwSenseLength : 0);
  return st == 0 ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: imtool fc|array|fc-r|array-r|TYPE [bmic PATH r|w CMD [LEN [UNIT [BLOCK]]] | "
               "scsi PATH r|w LEN CDBHEX]\n");
  return 2;
}

}  // namespace

// Returns 2 for wrong usage and 1 when the open, the path walk or the pass-through fails.
int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string cls = argv[1];
  INFOMGR_OBJECT_TYPE type;
  if (cls == "fc") type = kInfoMgrObjectFibreChannel;
  else if (cls == "array") type = kInfoMgrObjectHostArray;
  else if (cls == "fc-r") type = kInfoMgrRediscoverFibreChannel;
  else if (cls == "array-r") type = kInfoMgrRediscoverHostArray;
  else type = static_cast<INFOMGR_OBJECT_TYPE>(std::strtoul(argv[1], nullptr, 0));
  // Only the low byte is compared, so higher bits in the type do not matter. The result selects
  // the rd tag and the array child lists.
  const bool array = (type & 0xFF) == kInfoMgrObjectHostArray;

  INFOMGR_HANDLE top = nullptr;
  const INFOMGR_STATUS open = InfoMgrOpenObject(nullptr, type, &top, nullptr, nullptr);
  std::printf("open 0x%x: status 0x%x\n", type, static_cast<unsigned>(open));
  if (open != 0) return 1;

  int rc = 0;
  if (argc == 2) {
    PrintInfo(top, "  ");
    PrintTree(top, kInfoMgrObjectHostController, array, 0);
  } else if (argc >= 6 && (std::strcmp(argv[2], "bmic") == 0 || std::strcmp(argv[2], "scsi") == 0)) {
    std::vector<INFOMGR_HANDLE> opened;
    INFOMGR_HANDLE target = Walk(top, argv[3], opened);
    const IM_DWORD flag = argv[4][0] == 'w' ? kInfoMgrWrite : kInfoMgrRead;
    if (target == nullptr) {
      rc = 1;
    } else if (std::strcmp(argv[2], "bmic") == 0) {
      const IM_DWORD length = argc > 6 ? std::strtoul(argv[6], nullptr, 0) : 512;
      // The buffer starts as zeros and is not filled from the command line, so with w it is zeros
      // that are handed to the library.
      std::vector<IM_BYTE> data(length);
      INFOMGR_BMIC_PASSTHRU p{};
      p.bCommand = static_cast<IM_BYTE>(std::strtoul(argv[5], nullptr, 0));
      p.bUnit = argc > 7 ? static_cast<IM_BYTE>(std::strtoul(argv[7], nullptr, 0)) : 0;
      p.dwBlockNumber = argc > 8 ? std::strtoul(argv[8], nullptr, 0) : 0;
      rc = Send(target, kInfoMgrControlBmicPassthrough, flag, p, data, "bmic");
    } else {
      const IM_DWORD length = std::strtoul(argv[5], nullptr, 0);
      std::string hex;
      // Joins the remaining arguments, so the CDB may be typed with spaces: "1200000060 00"
      // becomes the six bytes 12 00 00 00 60 00.
      for (int i = 6; i < argc; ++i) hex += argv[i];
      std::vector<IM_BYTE> cdb;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        cdb.push_back(static_cast<IM_BYTE>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
      }
      std::vector<IM_BYTE> data(length);
      INFOMGR_SCSI_PASSTHRU p{};
      // The record points into cdb's own storage, so cdb must stay unchanged until Send returns.
      p.pCdb = cdb.data();
      p.bCdbLength = static_cast<IM_BYTE>(cdb.size());
      rc = Send(target, kInfoMgrControlScsiPassthrough, flag, p, data, "scsi");
    }
    // Closes in reverse order, children before the parents they were enumerated from. This also
    // cleans up after a walk that stopped partway. The class handle is not in the list and is
    // closed last.
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) InfoMgrCloseObject(*it);
  } else {
    InfoMgrCloseObject(top);
    return Usage();
  }
  InfoMgrCloseObject(top);
  return rc;
}
