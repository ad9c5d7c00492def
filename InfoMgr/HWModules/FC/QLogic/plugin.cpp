// The fibre-channel adapter plug-in's entry: the adapter table, the detection
// walk and every reply record of the information manager's requests.
#include "InfoMgr/HWModules/FC/QLogic/plugin.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "InfoMgr/HWModules/FC/QLogic/fcacmd.h"
#include "framework/pcislot/pcislot.h"

namespace qlsdm {

// Indexed by the host controller number of the request path. Each entry owns its attributes copy,
// which BuildAdapterTable frees when the table is rebuilt.
ADAPTER_INFO gblAdapterTable[kAdapterSlots];
// Loaded by the request with index 0 of a walk and read by those with higher indexes. It remembers
// no controller name, so a caller has to finish the drives of one remote controller before
// starting on another. Remote controllers must be walked before chassis or drives, whose requests
// check siTotalRc.
WalkState walk;

namespace {

// Answers a non-served request code with: not a status.
constexpr int kNotServed = 0x7FFF;

// Copies as much of the record as fits and tells how the sizes compare. For a 28-byte record, a
// 27-byte buffer gets 27 bytes and the answer 1; a 29-byte buffer gets 28 bytes and the answer 2,
// with its last byte untouched.
int Reply(IM_REQUEST* r, const void* record, std::size_t size) {
  const std::size_t n = r->stCmdBuf.dwBufferLength < size ? r->stCmdBuf.dwBufferLength : size;
  std::memcpy(r->stCmdBuf.pBuffer, record, n);
  return r->stCmdBuf.dwBufferLength == size ? 0 : r->stCmdBuf.dwBufferLength < size ? 1 : 2;
}

// The end-of-walk answer: success with an all-zero record. It clears the caller's whole buffer
// and, unlike Reply, does not judge its length.
int ZeroReply(IM_REQUEST* r) {
  std::memset(r->stCmdBuf.pBuffer, 0, r->stCmdBuf.dwBufferLength);
  return 0;
}

constexpr int Status(INFOMGR_STATUS s) { return static_cast<int>(s); }

// Adapter attributes and slot details of a handle; 0, or the status to answer.
int HostDetails(HBA_HANDLE h, VQXFC_ADAPTERATTRIBUTES& a, CTLRDETAILS& slot, int attributes_failure) {
  if (VQXFC_GetAdapterAttributes(h, &a) != HBA_STATUS_OK) return attributes_failure;
  // The low three bits of DevFuncID are the PCI function. Masking them off looks the slot up by
  // device, so 0x48 and 0x49 are looked up alike.
  if (GetSlotAndCtlrDetails(a.BusID, a.DevFuncID & 0xF8, &slot) != 0) return Status(kInfoMgrStatusInternal);
  return 0;
}

void FibreInfo(const VQXFC_PORTATTRIBUTES& p, IM_BYTE role, IM_FIBRE_DEVICE_INFO& f) {
  std::memcpy(f.abNodeName, p.NodeWWN.wwn, 8);
  std::memcpy(f.abPortName, p.PortWWN.wwn, 8);
  f.bRole = role;
  // The domain sits in bits 8 to 15 of PortFcId and the area in bits 16 to 23: 0x00110200 gives
  // domain 0x02 and area 0x11.
  f.bDomain = static_cast<IM_BYTE>(p.PortFcId >> 8);
  f.bArea = static_cast<IM_BYTE>(p.PortFcId >> 16);
  f.bPort = role == 2 ? static_cast<IM_BYTE>(p.PortFcId) : 0;
}

// Returns the next readable port, continuing from walk.slRCIndex; the request's index only
// restarts the walk at 0 and bounds it. With four ports and port 2 unreadable, indexes 0, 1 and 2
// return ports 0, 1 and 3, and index 3 gets the zero record. Indexes must be asked for in order,
// since repeating one moves on to the next port.
int DetectRemote(IM_REQUEST* r, HBA_HANDLE h) {
  const IM_DEVICEPATH& p = r->stDevPath;
  if (p.dwRemoteCtlrIndex == 0) {
    // Cleared before the query so that, if it fails, later chassis and drive requests find no
    // remote controllers.
    walk.siTotalRc = 0;
    VQXFC_PORTATTRIBUTES port{};
    if (VQXFC_GetAdapterPortAttributes(h, 0, &port) != HBA_STATUS_OK) return Status(kInfoMgrStatusDriverError);
    walk.siTotalRc = static_cast<int>(port.NumberofDiscoveredPorts);
    walk.slRCIndex = 0;
  }
  if (static_cast<long>(p.dwRemoteCtlrIndex) >= walk.siTotalRc) return ZeroReply(r);
  for (int i = walk.slRCIndex; i < walk.siTotalRc; ++i) {
    VQXFC_PORTATTRIBUTES d{};
    if (VQXFC_GetDiscoveredPortAttributes(h, 0, static_cast<std::uint32_t>(i), &d) != HBA_STATUS_OK) continue;
    IM_RC_DETAILS rc{};
    std::memcpy(rc.abWorldWideName, d.PortWWN.wwn, 8);
    rc.bNodeState = 1;
    // The port index, which later requests pass back as wRemoteAdapterObjectId.
    rc.wDeviceObjectId = static_cast<IM_WORD>(i);
    walk.slRCIndex = i + 1;
    return Reply(r, &rc, sizeof rc);
  }
  walk.slRCIndex = walk.siTotalRc;
  return ZeroReply(r);
}

// A controller that is not active gets the zero record, so a chassis is reported through its
// active controller. Failed commands inside isActiveController also look like no chassis, while a
// failed subsystem query is an error.
int DetectChassis(IM_REQUEST* r, HBA_HANDLE h) {
  const IM_DEVICEPATH& p = r->stDevPath;
  if (p.dwChassisIndex != 0 || static_cast<long>(p.dwRemoteCtlrIndex) >= walk.siTotalRc) return ZeroReply(r);
  if (!isActiveController(h, p.abWorldWideName)) return ZeroReply(r);
  std::uint8_t info[512];
  if (SenseSubsystemInfo(h, p.abWorldWideName, info) != 0) return -1;
  IM_CH_DETAILS ch{};
  std::memcpy(ch.abChassisSerialNumber, info + reply::kSubsysChassisSerial, sizeof ch.abChassisSerialNumber);
  return Reply(r, &ch, sizeof ch);
}

// Index 0 identifies the controller and stores its drive map; each request then picks the set bit
// whose rank equals the index. If bus word 1 is 0x0005 and the others are empty, two drives are
// counted: index 0 gives number 0x90, index 1 gives 0x92, and index 2 gets the zero record.
int DetectPhysical(IM_REQUEST* r, HBA_HANDLE h) {
  const IM_DEVICEPATH& p = r->stDevPath;
  if (static_cast<long>(p.dwRemoteCtlrIndex) >= walk.siTotalRc) return ZeroReply(r);
  if (p.dwPhyDrvIndex == 0) {
    std::uint8_t id[512];
    if (IdentifyController(h, p.abWorldWideName, id) != 0) return -1;
    walk.sbScsiChipCount = id[reply::kIdScsiChipCount];
    walk.sbCtrlFlags = id[reply::kIdCtrlFlags];
    walk.swTotalPhyDrv = 0;
    // At most eight buses have a map word.
    const int chips = walk.sbScsiChipCount < 8 ? walk.sbScsiChipCount : 8;
    if (walk.sbCtrlFlags & reply::kPerBusMaps) {
      std::memcpy(walk.swBig_drv_map, id + reply::kIdBigDrvMap, sizeof walk.swBig_drv_map);
      for (int bus = 0; bus < chips; ++bus) {
        for (int bit = 0; bit < 16; ++bit) walk.swTotalPhyDrv += (walk.swBig_drv_map[bus] >> bit) & 1;
      }
    } else {
      std::memcpy(&walk.sdwDriveBitMap, id + reply::kIdDrvBitMap, 4);
      // Each bus takes seven bits of a 32-bit map. Five buses would make 35, and shifting a 32-bit
      // value by 32 or more is undefined, hence the cap.
      const int bits = 7 * chips < 32 ? 7 * chips : 32;
      for (int bit = 0; bit < bits; ++bit) walk.swTotalPhyDrv += (walk.sdwDriveBitMap >> bit) & 1;
    }
  }
  if (p.dwPhyDrvIndex >= walk.swTotalPhyDrv) return ZeroReply(r);
  int drive = -1;
  std::uint32_t n = 0;
  const int chips = walk.sbScsiChipCount < 8 ? walk.sbScsiChipCount : 8;
  if (walk.sbCtrlFlags & reply::kPerBusMaps) {
    for (int bus = 0; bus < chips && drive < 0; ++bus) {
      for (int bit = 0; bit < 16 && drive < 0; ++bit) {
        // n++ runs only for set bits, because && stops at a clear one, so n ranks the drives
        // present. The number formed agrees with DriveNumber for the same bus and target.
        if (((walk.swBig_drv_map[bus] >> bit) & 1) && n++ == p.dwPhyDrvIndex) drive = (bus * 16 + bit) | 0x80;
      }
    }
  } else {
    const int bits = 7 * chips < 32 ? 7 * chips : 32;
    for (int bit = 0; bit < bits && drive < 0; ++bit) {
      // Here the bit position is itself the drive number, the bus x 7 + target of DriveNumber.
      if (((walk.sdwDriveBitMap >> bit) & 1) && n++ == p.dwPhyDrvIndex) drive = bit;
    }
  }
  if (drive < 0) return ZeroReply(r);
  std::uint8_t pd[512];
  if (IdentifyPhysicalDrive(h, p.abWorldWideName, static_cast<std::uint8_t>(drive), pd) != 0) {
    return Status(kInfoMgrStatusNotPresent);
  }
  IM_PHY_DRV_DETAILS d{};
  std::memcpy(d.abPDSerialNumber, pd + reply::kPdSerial, 40);
  d.stScsiAddrInfo = {pd[reply::kPdBus], pd[reply::kPdId], pd[reply::kPdLun]};
  return Reply(r, &d, sizeof d);
}

// Ranks the bits of sdwLogDrvMap as DetectPhysical does for drives. It returns the volume's
// signature, by which later requests find the drive again through GetLogDrvNum.
int DetectLogical(IM_REQUEST* r, HBA_HANDLE h) {
  const IM_DEVICEPATH& p = r->stDevPath;
  if (static_cast<long>(p.dwRemoteCtlrIndex) >= walk.siTotalRc) return ZeroReply(r);
  if (p.dwLogDrvIndex == 0) {
    // Both are cleared first, so a failed identify leaves an empty walk instead of the previous
    // controller's drives.
    walk.sbTotal_log_drv = 0;
    walk.sdwLogDrvMap = 0;
    std::uint8_t id[512];
    if (IdentifyController(h, p.abWorldWideName, id) != 0) return Status(kInfoMgrStatusInternal);
    walk.sbTotal_log_drv = id[reply::kIdLogDrvCount];
    if (GetLogDrvMap(h, p.abWorldWideName, walk.sbTotal_log_drv, &walk.sdwLogDrvMap) != 0) {
      return Status(kInfoMgrStatusInternal);
    }
  }
  if (p.dwLogDrvIndex >= walk.sbTotal_log_drv) return ZeroReply(r);
  int drive = -1;
  std::uint32_t n = 0;
  for (int bit = 0; bit < 32 && drive < 0; ++bit) {
    if (((walk.sdwLogDrvMap >> bit) & 1) && n++ == p.dwLogDrvIndex) drive = bit;
  }
  // The count can exceed the bits in the map, because GetLogDrvMap leaves out drives whose status
  // it cannot read; the walk ends here then.
  if (drive < 0) return ZeroReply(r);
  std::uint8_t config[512];
  if (SenseConfiguration(h, p.abWorldWideName, static_cast<std::uint8_t>(drive), config) != 0) {
    return Status(kInfoMgrStatusInternal);
  }
  IM_LOG_DRV_DETAILS d{};
  std::memcpy(&d.dwLogicalVolumeNumber, config + reply::kConfigSignature, 4);
  return Reply(r, &d, sizeof d);
}

// Every served request needs an open handle at wHostCtlrIndex. Detecting host controller 0
// rebuilds the table and so has to come first; it also closes the handles opened before, so none
// of them may be kept across it.
int Serve(IM_REQUEST* r) {
  const IM_DEVICEPATH& p = r->stDevPath;
  const IM_WORD code = r->stCmdBuf.wCommand;
  if (code == IM_CMD_DETECT_HOST_CONTROLLER && p.wHostCtlrIndex == 0 && BuildAdapterTable() == -1) {
    return ZeroReply(r);
  }
  if (p.wHostCtlrIndex >= kAdapterSlots || gblAdapterTable[p.wHostCtlrIndex].handle == 0) {
    // Running past the last adapter is how a detection walk normally ends, so it gets the zero
    // record. Any other request has named an adapter that is not there and gets an error.
    return code == IM_CMD_DETECT_HOST_CONTROLLER ? ZeroReply(r) : Status(kInfoMgrStatusNotPresent);
  }
  const HBA_HANDLE h = gblAdapterTable[p.wHostCtlrIndex].handle;
  switch (code) {
    case IM_CMD_DETECT_HOST_CONTROLLER: {
      VQXFC_ADAPTERATTRIBUTES a;
      CTLRDETAILS slot{};
      if (const int st = HostDetails(h, a, slot, Status(kInfoMgrStatusDriverError)); st != 0) return st;
      IM_HC_DETAILS d{};
      d.dwBusType = 2;
      d.wSlotNumber = static_cast<IM_WORD>(slot.SlotNumber);
      d.dwID = a.SubsystemID;
      d.wFunctionNumber = a.DevFuncID;
      d.wState = 1;
      return Reply(r, &d, sizeof d);
    }
    case IM_CMD_DETECT_REMOTE_CONTROLLER: return DetectRemote(r, h);
    case IM_CMD_DETECT_CHASSIS: return DetectChassis(r, h);
    case IM_CMD_DETECT_PHYSICAL_DRIVE: return DetectPhysical(r, h);
    case IM_CMD_DETECT_LOGICAL_DRIVE: return DetectLogical(r, h);
    case IM_CMD_GET_HOST_DEVICE_INFO: {
      VQXFC_ADAPTERATTRIBUTES a;
      CTLRDETAILS slot{};
      if (HostDetails(h, a, slot, Status(kInfoMgrStatusInternal)) != 0) return Status(kInfoMgrStatusInternal);
      IM_HOST_DEVICE_INFO d{};
      d.dwBusType = 2;
      d.wSlotNumber = static_cast<IM_WORD>(slot.SlotNumber);
      // The subsystem device goes in the upper half and the vendor in the lower: 0x0100 and 0x0E11
      // give 0x01000E11.
      d.type.stPciDevInfo = {slot.VendorID, slot.DeviceID, slot.ClassCode,
                             static_cast<IM_DWORD>(slot.SubDeviceID) << 16 | slot.SubVendorID};
      std::memcpy(d.abSerialNumber, a.SerialNumber, 63);
      return Reply(r, &d, sizeof d);
    }
    case IM_CMD_GET_HOST_FIBRE_INFO: {
      VQXFC_PORTATTRIBUTES port{};
      if (VQXFC_GetAdapterPortAttributes(h, 0, &port) != HBA_STATUS_OK) return Status(kInfoMgrStatusDriverError);
      IM_FIBRE_DEVICE_INFO f{};
      FibreInfo(port, 2, f);
      return Reply(r, &f, sizeof f);
    }
    case IM_CMD_GET_REMOTE_FIBRE_INFO: {
      VQXFC_PORTATTRIBUTES port{};
      if (VQXFC_GetDiscoveredPortAttributes(h, 0, p.wRemoteAdapterObjectId, &port) != HBA_STATUS_OK) {
        return Status(kInfoMgrStatusInternal);
      }
      IM_FIBRE_DEVICE_INFO f{};
      FibreInfo(port, 1, f);
      return Reply(r, &f, sizeof f);
    }
    case IM_CMD_GET_PRESENCE: {
      // Starts as absent; 0 means present. A path without a port name asks about the adapter
      // itself, whose port must be in state 2. For a remote port, a successful attribute query is
      // enough.
      IM_PRESENCE_INFO d{1};
      VQXFC_PORTATTRIBUTES port{};
      static const IM_BYTE kNoName[8] = {};
      if (std::memcmp(p.abWorldWideName, kNoName, 8) == 0) {
        if (VQXFC_GetAdapterPortAttributes(h, 0, &port) == HBA_STATUS_OK && port.PortState == 2) d.bPresence = 0;
      } else if (VQXFC_GetDiscoveredPortAttributes(h, 0, p.wRemoteAdapterObjectId, &port) == HBA_STATUS_OK) {
        d.bPresence = 0;
      }
      return Reply(r, &d, sizeof d);
    }
    case IM_CMD_GET_PHYSICAL_DRIVE_ADDRESS: {
      std::uint8_t id[512], pd[512];
      if (IdentifyController(h, p.abWorldWideName, id) != 0) return Status(kInfoMgrStatusNotPresent);
      const std::uint8_t drive = DriveNumber(id[reply::kIdCtrlFlags], p.bBusNumber, p.bScsiId);
      if (IdentifyPhysicalDrive(h, p.abWorldWideName, drive, pd) != 0) return Status(kInfoMgrStatusNotPresent);
      IM_SCSI_ADDR_INFO a{pd[reply::kPdBus], pd[reply::kPdId], pd[reply::kPdLun]};
      return Reply(r, &a, sizeof a);
    }
    case IM_CMD_GET_LOGICAL_DRIVE_ADDRESS: {
      std::uint8_t drive = 0;
      if (GetLogDrvNum(h, p.abWorldWideName, p.dwLogicalVolumeNumber, &drive) != 0) {
        return Status(kInfoMgrStatusNotPresent);
      }
      // The drive number serves as both target and LUN on bus 0, so logical drive 1 is answered as
      // 0, 1, 1.
      IM_SCSI_ADDR_INFO a{0, drive, drive};
      return Reply(r, &a, sizeof a);
    }
    case IM_CMD_REMOTE_BMIC_PASSTHRU: return PassThrough(r, h, 0);
    case IM_CMD_REMOTE_SCSI_PASSTHRU:
      if (CheckRCPresence(h, p.abWorldWideName, p.wRemoteAdapterObjectId) != 0) {
        return Status(kInfoMgrStatusNotPresent);
      }
      return PassThrough(r, h, 0);
    case IM_CMD_PHYSICAL_DRIVE_SCSI_PASSTHRU:
      if (CheckPhyDrvPresence(h, p.abWorldWideName, p.bBusNumber, p.bScsiId, p.bLun, p.abPDSerialNumber) != 0) {
        return Status(kInfoMgrStatusNotPresent);
      }
      // The high byte is bus + 1 and the low byte the target, so bus 1, target 0 gives 0x0200.
      // Without the + 1, bus 0, target 0 would be LUN 0, the controller itself.
      return PassThrough(r, h, static_cast<std::uint16_t>((p.bBusNumber + 1) << 8 | p.bScsiId));
    case IM_CMD_LOGICAL_DRIVE_SCSI_PASSTHRU: {
      std::uint8_t drive = 0;
      if (GetLogDrvNum(h, p.abWorldWideName, p.dwLogicalVolumeNumber, &drive) != 0) {
        return Status(kInfoMgrStatusNotPresent);
      }
      // 0x40 in the high byte selects a logical drive: number 1 gives 0x4001.
      return PassThrough(r, h, static_cast<std::uint16_t>(0x40 << 8 | drive));
    }
    case IM_CMD_GET_HOST_VERSION:
    case IM_CMD_GET_REMOTE_CONTROLLER_VERSION:
    case IM_CMD_GET_CHASSIS_VERSION:
    case IM_CMD_GET_PHYSICAL_DRIVE_VERSION:
    case IM_CMD_GET_LOGICAL_DRIVE_VERSION: {
      IM_VER_INFO v{kSOVersion, kDrvInterfaceVersion};
      return Reply(r, &v, sizeof v);
    }
    case IM_CMD_GET_REMOTE_DEVICE_INFO: {
      VQXFC_PORTATTRIBUTES port{};
      if (VQXFC_GetDiscoveredPortAttributes(h, 0, p.wRemoteAdapterObjectId, &port) != HBA_STATUS_OK) {
        return Status(kInfoMgrStatusInternal);
      }
      std::uint8_t inquiry[96];
      if (GetRemoteDeviceInquiry(h, p.abWorldWideName, inquiry) != 0) return Status(kInfoMgrStatusInternal);
      IM_REMOTE_DEVICE_INFO d{};
      d.wDeviceType = inquiry[0] & 0x1F;
      d.bBusType = 4;
      // Standard INQUIRY data holds the vendor in bytes 8 to 15 and the product in bytes 16 to 31.
      std::memcpy(d.abVendorID, inquiry + 8, 8);
      std::memcpy(d.abProductID, inquiry + 16, 16);
      FibreInfo(port, 1, d.info.sFibreDev);
      // Reply's size answer is dropped: this request answers 0 even if the buffer is shorter or
      // longer than the record.
      Reply(r, &d, sizeof d);
      return 0;
    }
    default: return kNotServed;
  }
}

}  // namespace

// Entry i belongs to adapter i, so an adapter that cannot be named or opened leaves a 0 handle in
// its place and does not shift the later ones. The result follows the number of adapters counted,
// not the number opened.
int BuildAdapterTable() {
  // Handles of an earlier build are closed first, so that descriptors and the
  // database's open counts stay right.
  for (ADAPTER_INFO& e : gblAdapterTable) {
    if (e.handle != 0) VQXFC_CloseAdapter(e.handle);
    delete e.attributes;
    // Emptied before the load, so a failed load leaves no closed handle in the table.
    e = ADAPTER_INFO{};
  }
  if (VQXFC_LoadLibrary() != HBA_STATUS_OK) return -1;
  const std::uint32_t count = VQXFC_GetNumberOfAdapters();
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i >= static_cast<std::uint32_t>(kAdapterSlots)) {
      std::fprintf(stderr, "vqxqlsdmimgr: %u adapters; only the first %d are used\n", count, kAdapterSlots);
      break;
    }
    char name[255] = {};
    if (VQXFC_GetAdapterName(i, name) == HBA_STATUS_OK) gblAdapterTable[i].handle = VQXFC_OpenAdapter(name);
  }
  return count > 0 ? 0 : -1;
}

HBA_HANDLE GetAdapterHandle(int index) {
  return index >= 0 && index < kAdapterSlots ? gblAdapterTable[index].handle : 0;
}

// The table keeps its own copy, so the caller's record may go away afterwards. The copy is
// allocated before the old one is deleted; when memory runs out, the earlier attributes stay. A
// handle not in the table changes nothing.
void SaveAdapterAttributes(HBA_HANDLE handle, const VQXFC_ADAPTERATTRIBUTES* attributes) {
  for (ADAPTER_INFO& e : gblAdapterTable) {
    if (e.handle != handle) continue;
    auto* copy = new (std::nothrow) VQXFC_ADAPTERATTRIBUTES(*attributes);
    if (copy == nullptr) return;
    delete e.attributes;
    e.attributes = copy;
    return;
  }
}

}  // namespace qlsdm

// Exceptions are turned into a status here because they must not cross the C boundary into the
// caller. The null tests let Serve and its helpers use pBuffer without testing it again.
extern "C" __attribute__((visibility("default"))) int IM_service_request(IM_REQUEST* request) {
  if (request == nullptr || request->stCmdBuf.pBuffer == nullptr) {
    return static_cast<int>(kInfoMgrStatusInternal);
  }
  try {
    return qlsdm::Serve(request);
  } catch (...) {
    return static_cast<int>(kInfoMgrStatusResourceAlloc);
  }
}
