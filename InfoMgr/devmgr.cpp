/*
 * Builds the object tree of one hardware class by asking the class's plug-in table, level by
 * level, which devices exist. CDeviceManager holds the walk, and its three subclasses supply what
 * differs: the table, the request and reply size for a child type, the copying of a reply and the
 * object to create. One IM_DEVICEPATH travels through the whole walk: its index fields say which
 * instance to ask for, and each reply leaves its identity fields there for the object built next.
 * A find that is already in the tree is merged into the existing object, so a device reached by
 * two routes stays one object.
 */
#include "InfoMgr/devmgr.h"

#include <cstring>
#include <set>
#include <vector>

#include "InfoMgr/hwclass.h"

namespace imgr {

namespace {

// The path's index field that names the instance of a level.
IM_DWORD InstanceIndex(const IM_DEVICEPATH& path, IM_DWORD classCode, IM_DWORD type) {
  // DetectChild compares the result with kMaxInstancesPerLevel before it sends a request. A type
  // without a case reads as instance 0, so a new level needs its own case for the limit to take
  // hold.
  switch (type) {
    case 0x8000: return path.wHostCtlrIndex;
    // Type 0x8007 is a remote controller in class 1 and a remote device in class 2, each with its
    // own index field in the path.
    case 0x8007: return classCode == 1 ? path.dwRemoteCtlrIndex : path.dwRemoteDeviceIndex;
    case 0x8002: return path.dwChassisIndex;
    case 0x8005: return path.dwPhyDrvIndex;
    case 0x8003: return path.dwLogDrvIndex;
    default: return 0;
  }
}

// Copies the bytes out instead of casting the pointer, so alignment and aliasing rules are kept.
// The buffer must hold at least sizeof(T) bytes: for each child type, the struct named here and
// the one whose size ChildRequest gives have to be the same.
template <typename T>
T ReplyAs(const IM_BYTE* reply) {
  T r;
  std::memcpy(&r, reply, sizeof r);
  return r;
}

void CopyHost(const IM_BYTE* reply, IM_DEVICEPATH* path) {
  const auto r = ReplyAs<IM_HC_DETAILS>(reply);
  path->dwSubSystemID = r.dwID;
  path->wSlot = r.wSlotNumber;
  path->wFunctionNumber = r.wFunctionNumber;
  path->wNodeNumber = r.wNSCNodeNumber;
  path->wHostAdapterObjectId = r.wAdapterObjectId;
}

// Fibre-channel and host-array discovery keep the first 40 bytes of a disk's
// serial number; host SCSI keeps all of it.
void CopyPhysical(const IM_BYTE* reply, IM_DEVICEPATH* path, std::size_t serialBytes) {
  const auto r = ReplyAs<IM_PHY_DRV_DETAILS>(reply);
  // Path bytes beyond serialBytes keep what they held. The count must not exceed the serial field
  // on either side.
  std::memcpy(path->abPDSerialNumber, r.abPDSerialNumber, serialBytes);
  path->bBusNumber = r.stScsiAddrInfo.bBusNumber;
  path->bScsiId = r.stScsiAddrInfo.bTargetId;
  path->bLun = r.stScsiAddrInfo.bLun;
}

}  // namespace

// The manager has no parent and lists itself under its class code. That entry gives CPath its top
// level (types 1 to 3) and is the reason DestroyTree has to skip this object.
CDeviceManager::CDeviceManager(IM_DWORD classCode) : CInfoMgr(classCode, nullptr) { AddToList(this, classCode); }

INFOMGR_STATUS CDeviceManager::IMBX_OpenObject(CInfoMgrHandle*, IM_DWORD type, CInfoMgrHandle**, IM_PVOID,
                                               IM_PDWORD) {
  IM_DEVICEPATH path{};
  // The given type is taken as the manager's own, that is, as the parent type of the first level.
  // No handle is handed out; the result is the status of the walk alone.
  return DetectChild(&path, this, type, NextChild(0));
}

INFOMGR_STATUS CDeviceManager::IMBX_GetObjectInfo(CInfoMgrHandle*, IM_LONG infoType, IM_LONG, IM_PVOID buffer,
                                                  IM_PDWORD size) {
  if (infoType != kInfoMgrInfoVersion) return kInfoMgrStatusUnsupported;
  if (buffer == nullptr || size == nullptr) return kInfoMgrStatusInvalidParameter;
  INFOMGR_VERSION_INFO v{};
  UpdateVersion(&v, sizeof v);
  // No plug-in is asked here, so the detail words that VersionAttempt fills from a reply are
  // cleared.
  v.dwVersionDetails1 = v.dwVersionDetails2 = v.dwVersionDetails3 = 0;
  // Copies what fits and reports the mismatch as well: a caller with 4 bytes gets the first 4 and
  // kInfoMgrStatusBufferTooSmall. *size itself is not changed.
  const IM_DWORD n = *size < sizeof v ? *size : sizeof v;
  std::memcpy(buffer, &v, n);
  return *size == sizeof v ? kInfoMgrStatusSuccess : *size < sizeof v ? kInfoMgrStatusBufferTooSmall
                                                                       : kInfoMgrStatusBufferTooBig;
}

// Walks depth first without recursion. P is the object whose children are sought, PT its type and
// CT the child type asked for. A find makes the child the new P and starts on its first child
// type. A miss moves to P's next child type; when there is none, the walk climbs one level and
// asks for P's next sibling. The normal end is a failed request for a host controller, the top
// level: with two controllers, the request for index 2 fails and the walk returns success.
INFOMGR_STATUS CDeviceManager::DetectChild(IM_DEVICEPATH* path, CInfoMgr* P, IM_DWORD PT, IM_DWORD CT) {
  const IM_DWORD classCode = GetType();
  std::vector<IM_BYTE> reply;
  // The objects the walk went down through, P last. Going up returns to the
  // one the walk came from: a device found again may already list that
  // parent earlier, so the last of its parent list need not be it.
  std::vector<CInfoMgr*> chain{P};
  auto up = [&]() -> bool {
    // Drops the current P and takes the object below it in the chain, with that object's own type
    // as PT. False means there was nothing above.
    chain.pop_back();
    if (chain.empty() || chain.back() == nullptr) return false;
    P = chain.back();
    PT = P->GetType();
    return true;
  };
  for (;;) {
    if (P == nullptr) return kInfoMgrStatusInternal;
    IM_DWORD code = 0, replySize = 0;
    bool found = false;
    // A child type without a detection request leaves found false and is passed over like one with
    // no devices.
    if (ChildRequest(CT, &code, &replySize)) {
      INFOMGR_STATUS st;
      // Indexes 0 to 4095 may be asked for. Reaching 4096 counts as not present, which for host
      // controllers ends the walk with success.
      if (InstanceIndex(*path, classCode, CT) >= kMaxInstancesPerLevel) {
        ImLog("discovery: more than %u objects of type 0x%x under one parent; the rest are not sought",
              kMaxInstancesPerLevel, CT);
        st = kInfoMgrStatusNotPresent;
      } else {
        // An array disk can have more than one kind of parent, so the request has to say under
        // which type this one is sought.
        if (classCode == 2 && (CT == 0x8005 || CT == 0x8003)) path->dwParentType = PT;
        // Cleared for each request, so a short reply leaves zeros and not bytes of the device
        // before it.
        reply.assign(replySize, 0);
        IM_DWORD size = replySize;
        CHWClass* table = Table();
        st = table != nullptr ? table->ServiceReq(code, path, 0, reply.data(), &size) : kInfoMgrStatusInternal;
      }
      // Running out of host controllers is the regular end. Only class 1 passes an internal error
      // on, which a missing table also produces; in the other classes any failure here ends the
      // walk as success.
      if (st != 0 && CT == 0x8000) {
        return (classCode == 1 && st == kInfoMgrStatusInternal) ? kInfoMgrStatusInternal : kInfoMgrStatusSuccess;
      }
      found = st == 0;
    }
    if (!found) {
      // No child of type CT at this index: the next child type of P, or back up.
      CT = P->NextChild(CT);
      if (CT != 0) continue;
      g_IncrementInstance(path, PT);
      // PT must be read before up(), which overwrites it. For a host controller with nothing left
      // below it, CT becomes 0x8000 and P the manager, so the next round seeks the next
      // controller.
      CT = PT;
      if (!up()) return kInfoMgrStatusInternal;
      continue;
    }

    // Must come before MakeChild, since the new object is built from the path.
    CopyReply(CT, reply.data(), path);
    CInfoMgr* O = MakeChild(CT, P, path);
    // MakeChild gives null for a type it has no class for, so it must cover each type that
    // ChildRequest accepts.
    if (O == nullptr) return kInfoMgrStatusResourceAlloc;
    if (CInfoMgr* E = O->IsDeviceExistInTopology(O)) {
      // E is the listed object for the same device. It takes over what O brings before O is
      // deleted, and the walk goes on below E.
      E->UpdateList(*O);
      // In class 1 the existing object keeps its library handle and driver index at this point.
      if (classCode != 1) E->SetSOHandleAndDriverIndex(&path->stSharedLibraryIndex);
      delete O;
      O = E;
    } else {
      AddToList(O, CT);
    }
    // Stands after the merge so that it acts on the object that stays, new or old.
    O->UpdateParent(O, CT);

    chain.push_back(O);
    PT = CT;
    CT = O->NextChild(0);
    P = O;
    if (CT != 0) continue;

    // O is a leaf: ask for its next sibling under the object it was sought under.
    g_IncrementInstance(path, PT);
    // PT is the leaf's own type here. After a physical disk, CT is 0x8005 again and up() restores
    // the parent it was found under.
    CT = PT;
    if (!up()) return kInfoMgrStatusInternal;
  }
}

void CDeviceManager::DestroyTree() {
  // One object can stand in several lists, so the set makes sure it is deleted once. Deleting
  // waits until all lists have been read, so no list is being walked while its objects go.
  std::set<CInfoMgr*> objects;
  CInfoMgrList* lists = GetList();
  for (ObjectList* l = lists->FirstList(); l != nullptr; l = lists->NextList(l)) {
    l->ForEach([&](CInfoMgr* o) {
      if (o != this) objects.insert(o);
    });
  }
  for (CInfoMgr* o : objects) delete o;
}

// ---------------------------------------------------------------------------- fibre channel

CFCDeviceManager::CFCDeviceManager() : Bound(1) {
  // Table() is pure virtual in CDeviceManager, so this call has to sit in the subclass
  // constructor, where it reaches the subclass's own version. Without a table the manager is still
  // built, and DetectChild deals with the null.
  if (CHWClass* t = Table()) t->Initialize(1);
}

CHWClass* CFCDeviceManager::Table() const { return CurrentClass(1); }

bool CFCDeviceManager::ChildRequest(IM_DWORD ct, IM_DWORD* code, IM_DWORD* size) const {
  switch (ct) {
    case 0x8000: *code = IM_CMD_DETECT_HOST_CONTROLLER, *size = sizeof(IM_HC_DETAILS); return true;
    // Both remote types share one request and one reply layout, and CopyReply and MakeChild pair
    // them in the same way.
    case 0x8001:
    case 0x8007: *code = IM_CMD_DETECT_REMOTE_CONTROLLER, *size = sizeof(IM_RC_DETAILS); return true;
    case 0x8002: *code = IM_CMD_DETECT_CHASSIS, *size = sizeof(IM_CH_DETAILS); return true;
    case 0x8005: *code = IM_CMD_DETECT_PHYSICAL_DRIVE, *size = sizeof(IM_PHY_DRV_DETAILS); return true;
    case 0x8003: *code = IM_CMD_DETECT_LOGICAL_DRIVE, *size = sizeof(IM_LOG_DRV_DETAILS); return true;
    default: return false;
  }
}

void CFCDeviceManager::CopyReply(IM_DWORD ct, const IM_BYTE* reply, IM_DEVICEPATH* path) const {
  switch (ct) {
    case 0x8000: CopyHost(reply, path); break;
    case 0x8001:
    case 0x8007: {
      const auto r = ReplyAs<IM_RC_DETAILS>(reply);
      std::memcpy(path->abWorldWideName, r.abWorldWideName, sizeof r.abWorldWideName);
      path->wRemoteAdapterObjectId = r.wDeviceObjectId;
      break;
    }
    case 0x8002:
      std::memcpy(path->abChassisSerialNumber, ReplyAs<IM_CH_DETAILS>(reply).abChassisSerialNumber,
                  sizeof path->abChassisSerialNumber);
      break;
    case 0x8005: CopyPhysical(reply, path, 40); break;
    case 0x8003: path->dwLogicalVolumeNumber = ReplyAs<IM_LOG_DRV_DETAILS>(reply).dwLogicalVolumeNumber; break;
    default: break;
  }
}

CInfoMgr* CFCDeviceManager::MakeChild(IM_DWORD ct, CInfoMgr* parent, IM_DEVICEPATH* path) const {
  switch (ct) {
    case 0x8000: return new CFCHostController(parent, path);
    case 0x8001:
    case 0x8007: return new CFCRemoteController(parent, path);
    case 0x8002: return new CFCChassis(parent, path);
    case 0x8005: return new CFCPhysicalDisk(parent, path);
    case 0x8003: return new CFCLogicalDisk(parent, path);
    default: return nullptr;
  }
}

// ---------------------------------------------------------------------------- host array

CArrayDeviceManager::CArrayDeviceManager() : Bound(2) {
  if (CHWClass* t = Table()) t->Initialize(2);
}

CHWClass* CArrayDeviceManager::Table() const { return CurrentClass(2); }

// Types 0x8001 and 0x8002 have no request in this class, so the walk passes over them.
bool CArrayDeviceManager::ChildRequest(IM_DWORD ct, IM_DWORD* code, IM_DWORD* size) const {
  switch (ct) {
    case 0x8000: *code = IM_CMD_DETECT_HOST_CONTROLLER, *size = sizeof(IM_HC_DETAILS); return true;
    case 0x8007: *code = IM_CMD_DETECT_REMOTE_DEVICE, *size = sizeof(IM_RD_DETAILS); return true;
    case 0x8005: *code = IM_CMD_DETECT_PHYSICAL_DRIVE, *size = sizeof(IM_PHY_DRV_DETAILS); return true;
    case 0x8003: *code = IM_CMD_DETECT_LOGICAL_DRIVE, *size = sizeof(IM_LOG_DRV_DETAILS); return true;
    default: return false;
  }
}

void CArrayDeviceManager::CopyReply(IM_DWORD ct, const IM_BYTE* reply, IM_DEVICEPATH* path) const {
  switch (ct) {
    case 0x8000:
      CopyHost(reply, path);
      // All four reply types of this class write abControllerLUNAddr. Below the host controller
      // the path therefore holds the address from the latest reply, not the controller's own.
      std::memcpy(path->abControllerLUNAddr, ReplyAs<IM_HC_DETAILS>(reply).abControllerLUNAddr,
                  sizeof path->abControllerLUNAddr);
      break;
    case 0x8007: {
      const auto r = ReplyAs<IM_RD_DETAILS>(reply);
      std::memcpy(path->abControllerSerialNumber, r.abControllerSerialNumber, sizeof r.abControllerSerialNumber);
      std::memcpy(path->abControllerLUNAddr, r.abControllerLUNAddr, sizeof r.abControllerLUNAddr);
      break;
    }
    case 0x8005:
      CopyPhysical(reply, path, 40);
      std::memcpy(path->abControllerLUNAddr, ReplyAs<IM_PHY_DRV_DETAILS>(reply).abCtlrLunInfo,
                  sizeof path->abControllerLUNAddr);
      break;
    case 0x8003: {
      const auto r = ReplyAs<IM_LOG_DRV_DETAILS>(reply);
      path->dwLogicalVolumeNumber = r.dwLogicalVolumeNumber;
      std::memcpy(path->abLogicalVolLUNAddr, r.abLogicalVolLUNAddr, sizeof r.abLogicalVolLUNAddr);
      std::memcpy(path->abControllerLUNAddr, r.abControllerLUNAddr, sizeof r.abControllerLUNAddr);
      break;
    }
    default: break;
  }
}

CInfoMgr* CArrayDeviceManager::MakeChild(IM_DWORD ct, CInfoMgr* parent, IM_DEVICEPATH* path) const {
  switch (ct) {
    case 0x8000: return new CArrayHostController(parent, path);
    case 0x8007: return new CArrayRemoteDevice(parent, path);
    case 0x8005: return new CArrayPhysicalDisk(parent, path);
    case 0x8003: return new CArrayLogicalDisk(parent, path);
    default: return nullptr;
  }
}

// ---------------------------------------------------------------------------- host SCSI

CSCSIDeviceManager::CSCSIDeviceManager() : Bound(3) {
  if (CHWClass* t = Table()) t->Initialize(3);
}

// Entries count from 0, so index 2 is the third class.
CHWClass* CSCSIDeviceManager::Table() const { return Globals().classes[2]; }

bool CSCSIDeviceManager::ChildRequest(IM_DWORD ct, IM_DWORD* code, IM_DWORD* size) const {
  switch (ct) {
    case 0x8000: *code = IM_CMD_DETECT_HOST_CONTROLLER, *size = sizeof(IM_HC_DETAILS); return true;
    case 0x8005: *code = IM_CMD_DETECT_PHYSICAL_DRIVE, *size = sizeof(IM_PHY_DRV_DETAILS); return true;
    default: return false;
  }
}

void CSCSIDeviceManager::CopyReply(IM_DWORD ct, const IM_BYTE* reply, IM_DEVICEPATH* path) const {
  if (ct == 0x8000) CopyHost(reply, path);
  // Host SCSI passes the size of the whole path field in place of the 40 bytes used by the other
  // classes.
  if (ct == 0x8005) CopyPhysical(reply, path, sizeof path->abPDSerialNumber);
}

CInfoMgr* CSCSIDeviceManager::MakeChild(IM_DWORD ct, CInfoMgr* parent, IM_DEVICEPATH* path) const {
  if (ct == 0x8000) return new CSCSIHostController(parent, path);
  if (ct == 0x8005) return new CSCSIPhysicalDisk(parent, path);
  // Not reached from DetectChild, because ChildRequest accepts only the two types above.
  return nullptr;
}

}  // namespace imgr
