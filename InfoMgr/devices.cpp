/*
 * Implements the device objects that handles refer to: host controllers, remote devices, chassis,
 * and physical and logical disks, for hardware classes 1 to 3. A base constructor copies the
 * identity fields out of a device path, the concrete constructor then lists the object and runs
 * path detection, and DeviceIdentityIs writes the same fields back into a path. Information and
 * control requests are filtered by type or code and by argument checks, matched with a command
 * code and a class table, and sent through Query or Control, which both rely on PathRetryQuery to
 * try the routes. ObjectsEqual compares two objects by identity.
 */
#include "InfoMgr/devices.h"

#include <cstring>

#include "InfoMgr/devpath.h"
#include "InfoMgr/hwclass.h"

namespace imgr {

namespace {

// Lets the base class be constructed from a null path, since the address of a member must not be
// formed from a null pointer. The result points into the given path.
const IM_SHAREDLIBRARYINDEX* IndexOf(const IM_DEVICEPATH* path) {
  return path != nullptr ? &path->stSharedLibraryIndex : nullptr;
}

// The lists hold the raw information type numbers an object answers, so callers can refuse a type
// before looking at the other arguments.
bool Serves(std::initializer_list<IM_LONG> types, IM_LONG infoType) {
  for (IM_LONG t : types) {
    if (t == infoType) return true;
  }
  return false;
}

// 0x80000003 without a relation list of the parent type, 0x80000007 when it
// is empty (the device was not found again by the last re-discovery).
INFOMGR_STATUS CheckParents(const CInfoMgr* object) {
  ObjectList* parents = object->GetPList();
  if (parents == nullptr) return kInfoMgrStatusInternal;
  if (parents->GetFirst() == nullptr) return kInfoMgrStatusNotPresent;
  return 0;
}

// An information request over the routes: a version record (built from the
// 8-byte reply of `code`) or the plug-in's reply of `recordSize` bytes.
INFOMGR_STATUS Query(CInfoMgrHandle* handle, CHWClass* table, IM_DWORD code, bool version, IM_DWORD recordSize,
                     IM_PVOID buffer, IM_DWORD size) {
  // A version query sizes its record from INFOMGR_VERSION_INFO and ignores recordSize, which is
  // why the version callers pass 0. The null third argument means there is no input record to copy
  // in, unlike in Control.
  if (version) {
    return PathRetryQuery(handle, sizeof(INFOMGR_VERSION_INFO), nullptr, buffer, size,
                          [&](IM_DEVICEPATH* p, IM_BYTE* rec) { return VersionAttempt(table, code, p, rec); });
  }
  return PathRetryQuery(handle, recordSize, nullptr, buffer, size, [&](IM_DEVICEPATH* p, IM_BYTE* rec) {
    return RequestAttempt(table, code, 0, p, rec, recordSize);
  });
}

// A pass-through control over the routes; the caller's record is copied in
// (zero-padded) and, when a route answers, back.
INFOMGR_STATUS Control(CInfoMgrHandle* handle, CHWClass* table, IM_DWORD request, IM_LONG code,
                       IM_DWORD readWriteFlag, IM_PVOID record, IM_DWORD size) {
  // The caller's size is checked against the control code before anything is copied. The working
  // record then takes its length from the code, not from the caller.
  if (const INFOMGR_STATUS st = CheckControlSize(code, size); st != 0) return st;
  const IM_DWORD n = ControlRecordSize(code);
  // The record is passed as both input and output, so an answer overwrites the request in the
  // caller's memory.
  return PathRetryQuery(handle, n, record, record, size, [&](IM_DEVICEPATH* p, IM_BYTE* rec) {
    return RequestAttempt(table, request, readWriteFlag, p, rec, n);
  });
}

// The null test has to come first, because the second test calls through the handle.
bool Unusable(const CInfoMgrHandle* handle) { return handle == nullptr || handle->GetDeviceObject() == nullptr; }

// The BMIC commands no caller may send through the library.
bool RefusedBmic(IM_PVOID record) {
  // Reads through the record without a check, so callers must rule out null first. Only the
  // command byte decides: 0x90 and 0x91 are refused, 0x92 passes.
  const IM_BYTE command = static_cast<const INFOMGR_BMIC_PASSTHRU*>(record)->bCommand;
  return command == 0x90 || command == 0x91;
}

}  // namespace

// ---------------------------------------------------------------------------- equality

bool ObjectsEqual(IM_DWORD type, const CInfoMgr& listed, const CInfoMgr& object) {
  // The type picks the family to compare as. Both casts must succeed, so an object of another
  // family compares as unequal instead of being read through the wrong type.
  switch (type) {
    case 0x8000: {
      auto* a = dynamic_cast<const CHostController*>(&listed);
      auto* b = dynamic_cast<const CHostController*>(&object);
      return a != nullptr && b != nullptr && *a == *b;
    }
    case 0x8002: {
      auto* a = dynamic_cast<const CChassis*>(&listed);
      auto* b = dynamic_cast<const CChassis*>(&object);
      return a != nullptr && b != nullptr && *a == *b;
    }
    case 0x8003: {
      auto* a = dynamic_cast<const CLogicalDisk*>(&listed);
      auto* b = dynamic_cast<const CLogicalDisk*>(&object);
      return a != nullptr && b != nullptr && *a == *b;
    }
    case 0x8005: {
      auto* a = dynamic_cast<const CPhysicalDisk*>(&listed);
      auto* b = dynamic_cast<const CPhysicalDisk*>(&object);
      return a != nullptr && b != nullptr && *a == *b;
    }
    case 0x8007: {
      auto* a = dynamic_cast<const CRemoteDevice*>(&listed);
      auto* b = dynamic_cast<const CRemoteDevice*>(&object);
      // The listed object is the one asked, so its own class supplies the rule. The order of the
      // arguments matters, because the class 2 rule looks at the parent type of the object it is
      // called on.
      return a != nullptr && b != nullptr && a->IsEqual(*b);
    }
    default: return false;  // 0x8001 lists are never built; 1 to 4 and others have no equality
  }
}

// ---------------------------------------------------------------------------- host controllers

CHostController::CHostController(IM_DWORD type, IM_DEVICEPATH* path) : CInfoMgr(type, IndexOf(path)) {
  // The five fields below are the ones operator== compares and DeviceIdentityIs writes back. A
  // further identity field has to be added in all three places.
  if (path == nullptr) return;
  dwSubSystemID = path->dwSubSystemID;
  wSlot = path->wSlot;
  wFunctionNumber = path->wFunctionNumber;
  wNodeNumber = path->wNodeNumber;
  wHostAdapterObjectId = path->wHostAdapterObjectId;
}

bool CHostController::operator==(const CHostController& o) const {
  // All five fields must agree: two controllers with the same wSlot but wFunctionNumber 0 and 1
  // are different objects.
  return dwSubSystemID == o.dwSubSystemID && wSlot == o.wSlot && wFunctionNumber == o.wFunctionNumber &&
         wNodeNumber == o.wNodeNumber && wHostAdapterObjectId == o.wHostAdapterObjectId;
}

// The reverse of the constructor: it stamps this controller's identity onto a path and leaves the
// path's other fields alone.
void CHostController::DeviceIdentityIs(IM_DEVICEPATH* path) {
  if (path == nullptr) return;
  path->dwSubSystemID = dwSubSystemID;
  path->wSlot = wSlot;
  path->wFunctionNumber = wFunctionNumber;
  path->wNodeNumber = wNodeNumber;
  path->wHostAdapterObjectId = wHostAdapterObjectId;
}

INFOMGR_STATUS CHostController::HostInfo(IM_DWORD classNumber, CHWClass* table, CInfoMgrHandle* handle,
                                         IM_LONG infoType, IM_LONG reserved, IM_PVOID buffer, IM_PDWORD size) {
  // The class number decides which types are answered. Type 2 passes for class 1 only, and type 5
  // for classes 1 and 2. An unserved type is reported as unsupported even if the buffer is null as
  // well, because this test runs first.
  const bool served = classNumber == 1   ? Serves({1, 2, 3, 5}, infoType)
                      : classNumber == 2 ? Serves({1, 3, 5}, infoType)
                                         : Serves({1, 3}, infoType);
  if (!served) return kInfoMgrStatusUnsupported;
  if (reserved != 0 || buffer == nullptr || size == nullptr) return kInfoMgrStatusInvalidParameter;
  switch (infoType) {
    case kInfoMgrInfoHostDevice:
      return Query(handle, table, IM_CMD_GET_HOST_DEVICE_INFO, false, sizeof(IM_HOST_DEVICE_INFO), buffer, *size);
    case kInfoMgrInfoFibreDevice:
      return Query(handle, table, IM_CMD_GET_HOST_FIBRE_INFO, false, sizeof(IM_FIBRE_DEVICE_INFO), buffer, *size);
    case kInfoMgrInfoVersion: return Query(handle, table, IM_CMD_GET_HOST_VERSION, true, 0, buffer, *size);
    // Takes any type that passed the filter without a case of its own. A number added to the lists
    // above without a new case would therefore be sent as a presence request.
    default: return Query(handle, table, IM_CMD_GET_PRESENCE, false, sizeof(IM_PRESENCE_INFO), buffer, *size);
  }
}

CFCHostController::CFCHostController(CInfoMgr* parent, IM_DEVICEPATH* path) : Bound(0x8000, path) {
  // The type 0x8000 is given to the base and to AddToList, and it is also the case under which
  // ObjectsEqual compares host controllers, so the three values must stay in step.
  AddToList(this, 0x8000);
  DetectionPath(parent, 1);
}

INFOMGR_STATUS CFCHostController::IMBX_GetObjectInfo(CInfoMgrHandle* h, IM_LONG info, IM_LONG reserved,
                                                     IM_PVOID buffer, IM_PDWORD size) {
  // The class table is asked for on every request and not kept in the object, because a
  // re-discovery deletes the table and builds a new one.
  return HostInfo(1, CurrentClass(1), h, info, reserved, buffer, size);
}

CArrayHostController::CArrayHostController(CInfoMgr* parent, IM_DEVICEPATH* path) : Bound(0x8000, path) {
  AddToList(this, 0x8000);
  // This constructor accepts a null parent: the object is still listed, but no path detection is
  // run for it.
  if (parent != nullptr) DetectionPath(parent, 2);
}

INFOMGR_STATUS CArrayHostController::IMBX_GetObjectInfo(CInfoMgrHandle* h, IM_LONG info, IM_LONG reserved,
                                                        IM_PVOID buffer, IM_PDWORD size) {
  return HostInfo(2, CurrentClass(2), h, info, reserved, buffer, size);
}

INFOMGR_STATUS CArrayHostController::IMBX_ControlObject(CInfoMgrHandle* h, IM_LONG code, IM_DWORD flag,
                                                        IM_PVOID record, IM_PDWORD size, IM_PVOID, IM_DWORD) {
  // The refusal comes before the size check, so command 0x90 with a null size gives "unsupported".
  // The null test on the record protects the read in RefusedBmic; a null record falls through to
  // the parameter check below.
  if (code == kInfoMgrControlBmicPassthrough && record != nullptr && RefusedBmic(record)) {
    return kInfoMgrStatusUnsupported;
  }
  if (record == nullptr || size == nullptr) return kInfoMgrStatusInvalidParameter;
  if (code == kInfoMgrControlBmicPassthrough) {
    return Control(h, CurrentClass(2), IM_CMD_HOST_BMIC_PASSTHRU, code, flag, record, *size);
  }
  if (code == kInfoMgrControlScsiPassthrough) {
    return Control(h, CurrentClass(2), IM_CMD_HOST_SCSI_PASSTHRU, code, flag, record, *size);
  }
  // Reached by a code that is neither of the two pass-throughs, and only once record and size are
  // known not to be null.
  return kInfoMgrStatusInternal;
}

CSCSIHostController::CSCSIHostController(CInfoMgr* parent, IM_DEVICEPATH* path) : Bound(0x8000, path) {
  AddToList(this, 0x8000);
  DetectionPath(parent, 3);
}

INFOMGR_STATUS CSCSIHostController::IMBX_GetObjectInfo(CInfoMgrHandle* h, IM_LONG info, IM_LONG reserved,
                                                       IM_PVOID buffer, IM_PDWORD size) {
  // Class 3 takes its table straight from the global array, where its zero-based slot is 2.
  return HostInfo(3, Globals().classes[2], h, info, reserved, buffer, size);
}

// ---------------------------------------------------------------------------- remote devices

CRemoteDevice::CRemoteDevice() {
  std::memset(abWorldWideName, 0xFF, sizeof abWorldWideName);
  // Only the low byte is filled: the value is 0x00FF, not the 0xFFFF that a memset of the word
  // would give. The constructor taking a null path uses the same value, so both kinds of blank
  // object agree.
  wRemoteAdapterObjectId = 0x00FF;
  std::memset(abControllerSerialNumber, 0xFF, sizeof abControllerSerialNumber);
  std::memset(abControllerLUNAddr, 0xFF, sizeof abControllerLUNAddr);
}

CRemoteDevice::CRemoteDevice(IM_DWORD type, IM_DEVICEPATH* path) : CInfoMgr(type, IndexOf(path)) {
  // Without a path the object gets the same filler values as the default constructor, and the
  // return keeps the copies below from reading through null.
  if (path == nullptr) {
    std::memset(abWorldWideName, 0xFF, sizeof abWorldWideName);
    wRemoteAdapterObjectId = 0x00FF;
    std::memset(abControllerSerialNumber, 0xFF, sizeof abControllerSerialNumber);
    std::memset(abControllerLUNAddr, 0xFF, sizeof abControllerLUNAddr);
    return;
  }
  std::memcpy(abWorldWideName, path->abWorldWideName, sizeof abWorldWideName);
  wRemoteAdapterObjectId = path->wRemoteAdapterObjectId;
  std::memcpy(abControllerSerialNumber, path->abControllerSerialNumber, sizeof abControllerSerialNumber);
  std::memcpy(abControllerLUNAddr, path->abControllerLUNAddr, sizeof abControllerLUNAddr);
}

// Writes back the four fields the constructor took from a path, including those that a given
// IsEqual does not compare.
void CRemoteDevice::DeviceIdentityIs(IM_DEVICEPATH* path) {
  if (path == nullptr) return;
  std::memcpy(path->abWorldWideName, abWorldWideName, sizeof abWorldWideName);
  path->wRemoteAdapterObjectId = wRemoteAdapterObjectId;
  std::memcpy(path->abControllerSerialNumber, abControllerSerialNumber, sizeof abControllerSerialNumber);
  std::memcpy(path->abControllerLUNAddr, abControllerLUNAddr, sizeof abControllerLUNAddr);
}

namespace {

INFOMGR_STATUS RemoteInfo(CInfoMgr* self, IM_DWORD classNumber, CInfoMgrHandle* h, IM_LONG info, IM_LONG reserved,
                          IM_PVOID buffer, IM_PDWORD size) {
  // Class 1 also answers type 2, which class 2 refuses. Both answer 3, 5 and 6.
  const bool served = classNumber == 1 ? Serves({2, 3, 5, 6}, info) : Serves({3, 5, 6}, info);
  if (!served) return kInfoMgrStatusUnsupported;
  if (reserved != 0 || buffer == nullptr || size == nullptr || h == nullptr) return kInfoMgrStatusInvalidParameter;
  if (h->GetDeviceObject() == nullptr) return kInfoMgrStatusInvalidParameter;
  // A device whose parent list is missing or empty is reported here, before any command is sent.
  if (const INFOMGR_STATUS st = CheckParents(self); st != 0) return st;
  CHWClass* table = CurrentClass(classNumber);
  switch (info) {
    case kInfoMgrInfoFibreDevice:
      return Query(h, table, IM_CMD_GET_REMOTE_FIBRE_INFO, false, sizeof(IM_FIBRE_DEVICE_INFO), buffer, *size);
    case kInfoMgrInfoVersion:
      // The classes use different commands for the same question: class 1 has one for remote
      // controllers, while class 2 sends the command that host controllers use.
      return Query(h, table, classNumber == 1 ? IM_CMD_GET_REMOTE_CONTROLLER_VERSION : IM_CMD_GET_HOST_VERSION,
                   true, 0, buffer, *size);
    case kInfoMgrInfoPresence:
      return Query(h, table, IM_CMD_GET_PRESENCE, false, sizeof(IM_PRESENCE_INFO), buffer, *size);
    // Catches the served type that has no case above and asks for the remote device record.
    default:
      return Query(h, table, IM_CMD_GET_REMOTE_DEVICE_INFO, false, sizeof(IM_REMOTE_DEVICE_INFO), buffer, *size);
  }
}

INFOMGR_STATUS RemoteControl(CInfoMgr* self, IM_DWORD classNumber, CInfoMgrHandle* h, IM_LONG code, IM_DWORD flag,
                             IM_PVOID record, IM_PDWORD size) {
  // A BMIC record has to be read to find its command byte, so the null check on it comes ahead of
  // the general argument checks.
  if (code == kInfoMgrControlBmicPassthrough) {
    if (record == nullptr) return kInfoMgrStatusInvalidParameter;
    if (RefusedBmic(record)) return kInfoMgrStatusUnsupported;
  } else if (code != kInfoMgrControlScsiPassthrough && classNumber == 1) {
    // Class 1 refuses an unknown code at once. Class 2 lets it through the argument checks, so
    // there a null record is reported before the code is.
    return kInfoMgrStatusUnsupported;
  }
  if (size == nullptr || record == nullptr || h == nullptr) return kInfoMgrStatusInvalidParameter;
  if (h->GetDeviceObject() == nullptr) return kInfoMgrStatusInvalidParameter;
  // For controls only class 1 insists on a parent; RemoteInfo asks for one in both classes.
  if (classNumber == 1) {
    if (const INFOMGR_STATUS st = CheckParents(self); st != 0) return st;
  }
  // The host-array side takes any code here but sends none but these two.
  if (code != kInfoMgrControlBmicPassthrough && code != kInfoMgrControlScsiPassthrough) {
    return kInfoMgrStatusInternal;
  }
  // The check above has left just two codes, so anything that is not the BMIC one must be the SCSI
  // one.
  const IM_DWORD request =
      code == kInfoMgrControlBmicPassthrough ? IM_CMD_REMOTE_BMIC_PASSTHRU : IM_CMD_REMOTE_SCSI_PASSTHRU;
  return Control(h, CurrentClass(classNumber), request, code, flag, record, *size);
}

}  // namespace

CFCRemoteController::CFCRemoteController(CInfoMgr* parent, IM_DEVICEPATH* path) : Bound(0x8007, path) {
  AddToList(this, 0x8007);
  DetectionPath(parent, 1);
}

bool CFCRemoteController::IsEqual(const CRemoteDevice& o) const {
  // Identity is the adapter object id plus the world wide name. The serial number and LUN address
  // are carried along but do not take part, so two devices that differ only there are equal.
  return wRemoteAdapterObjectId == o.wRemoteAdapterObjectId &&
         std::memcmp(abWorldWideName, o.abWorldWideName, sizeof abWorldWideName) == 0;
}

INFOMGR_STATUS CFCRemoteController::IMBX_GetObjectInfo(CInfoMgrHandle* h, IM_LONG info, IM_LONG reserved,
                                                       IM_PVOID buffer, IM_PDWORD size) {
  return RemoteInfo(this, 1, h, info, reserved, buffer, size);
}

INFOMGR_STATUS CFCRemoteController::IMBX_ControlObject(CInfoMgrHandle* h, IM_LONG code, IM_DWORD flag,
                                                       IM_PVOID record, IM_PDWORD size, IM_PVOID, IM_DWORD) {
  return RemoteControl(this, 1, h, code, flag, record, size);
}

CArrayRemoteDevice::CArrayRemoteDevice(CInfoMgr* parent, IM_DEVICEPATH* path) : Bound(0x8007, path) {
  AddToList(this, 0x8007);
  DetectionPath(parent, 2);
}

bool CArrayRemoteDevice::IsEqual(const CRemoteDevice& o) const {
  // The serial number counts only when this object's parent type is 0x8000. Under any other parent
  // type, 0x8002 for example, the answer is true whatever the other object holds. The parent
  // looked at is this object's, not that of o.
  if (Parent() != 0x8000) return true;
  return std::memcmp(abControllerSerialNumber, o.abControllerSerialNumber, sizeof abControllerSerialNumber) == 0;
}

INFOMGR_STATUS CArrayRemoteDevice::IMBX_GetObjectInfo(CInfoMgrHandle* h, IM_LONG info, IM_LONG reserved,
                                                      IM_PVOID buffer, IM_PDWORD size) {
  return RemoteInfo(this, 2, h, info, reserved, buffer, size);
}

INFOMGR_STATUS CArrayRemoteDevice::IMBX_ControlObject(CInfoMgrHandle* h, IM_LONG code, IM_DWORD flag,
                                                      IM_PVOID record, IM_PDWORD size, IM_PVOID, IM_DWORD) {
  return RemoteControl(this, 2, h, code, flag, record, size);
}

// ---------------------------------------------------------------------------- chassis

CChassis::CChassis() { std::memset(abChassisSerialNumber, 0xFF, sizeof abChassisSerialNumber); }

// A null path gives the same 0xFF serial number as the default constructor, so two chassis built
// without a path compare as equal.
CChassis::CChassis(IM_DWORD type, IM_DEVICEPATH* path) : CInfoMgr(type, IndexOf(path)) {
  if (path == nullptr) {
    std::memset(abChassisSerialNumber, 0xFF, sizeof abChassisSerialNumber);
  } else {
    std::memcpy(abChassisSerialNumber, path->abChassisSerialNumber, sizeof abChassisSerialNumber);
  }
}

bool CChassis::operator==(const CChassis& o) const {
  // Compares the whole array byte by byte, not as a string, so bytes after a terminator count too.
  return std::memcmp(abChassisSerialNumber, o.abChassisSerialNumber, sizeof abChassisSerialNumber) == 0;
}

void CChassis::DeviceIdentityIs(IM_DEVICEPATH* path) {
  if (path != nullptr) std::memcpy(path->abChassisSerialNumber, abChassisSerialNumber, sizeof abChassisSerialNumber);
}

CFCChassis::CFCChassis(CInfoMgr* parent, IM_DEVICEPATH* path) : Bound(0x8002, path) {
  AddToList(this, 0x8002);
  DetectionPath(parent, 1);
}

INFOMGR_STATUS CFCChassis::IMBX_GetObjectInfo(CInfoMgrHandle* h, IM_LONG info, IM_LONG reserved, IM_PVOID buffer,
                                              IM_PDWORD size) {
  // A chassis answers the version request and nothing else, so there is no type list and no switch
  // as in the other families.
  if (info != kInfoMgrInfoVersion) return kInfoMgrStatusUnsupported;
  if (reserved != 0 || buffer == nullptr || size == nullptr || h == nullptr) return kInfoMgrStatusInvalidParameter;
  if (h->GetDeviceObject() == nullptr) return kInfoMgrStatusInvalidParameter;
  if (const INFOMGR_STATUS st = CheckParents(this); st != 0) return st;
  return Query(h, CurrentClass(1), IM_CMD_GET_CHASSIS_VERSION, true, 0, buffer, *size);
}

// ---------------------------------------------------------------------------- disks

namespace {

// The checks and the path-retry query shared by both disk families.
INFOMGR_STATUS DiskQuery(CInfoMgr* self, CHWClass* table, std::initializer_list<IM_LONG> served,
                         CInfoMgrHandle* h, IM_LONG info, IM_LONG reserved, IM_PVOID buffer, IM_PDWORD size,
                         IM_DWORD versionCode, IM_DWORD addressCode) {
  // The caller supplies what differs between disks: the served types, the class table and the two
  // command codes. The checks run from type to arguments to parents, and the first failure decides
  // the status.
  if (!Serves(served, info)) return kInfoMgrStatusUnsupported;
  if (reserved != 0 || buffer == nullptr || size == nullptr || h == nullptr) return kInfoMgrStatusInvalidParameter;
  if (h->GetDeviceObject() == nullptr) return kInfoMgrStatusInvalidParameter;
  if (const INFOMGR_STATUS st = CheckParents(self); st != 0) return st;
  switch (info) {
    case kInfoMgrInfoVersion: return Query(h, table, versionCode, true, 0, buffer, *size);
    case kInfoMgrInfoScsiAddressing:
      return Query(h, table, addressCode, false, sizeof(IM_SCSI_ADDR_INFO), buffer, *size);
    // For a served type without a case above, such as the 7 that CArrayLogicalDisk lists in
    // addition to 3 and 4.
    default: return Query(h, table, IM_CMD_GET_DRIVE_INFO, false, sizeof(IM_DRIVE_DETAILS), buffer, *size);
  }
}

INFOMGR_STATUS DiskPassThrough(CInfoMgr* self, CHWClass* table, IM_DWORD request, CInfoMgrHandle* h, IM_LONG code,
                               IM_DWORD flag, IM_PVOID record, IM_PDWORD size) {
  // Disks take the SCSI pass-through only. BMIC records stop here, so no test of their command
  // byte is needed.
  if (code != kInfoMgrControlScsiPassthrough) return kInfoMgrStatusUnsupported;
  if (size == nullptr || record == nullptr || Unusable(h)) return kInfoMgrStatusInvalidParameter;
  if (const INFOMGR_STATUS st = CheckParents(self); st != 0) return st;
  return Control(h, table, request, code, flag, record, *size);
}

}  // namespace

// A blank disk has 0xFF in its three address bytes but zeros in the serial number and LUN address,
// unlike a blank remote device, whose arrays are filled with 0xFF.
CPhysicalDisk::CPhysicalDisk() : abPDSerialNumber{}, bScsiId(0xFF), bBusNumber(0xFF), bLun(0xFF), abControllerLUNAddr{} {}

CPhysicalDisk::CPhysicalDisk(IM_DWORD type, IM_DEVICEPATH* path)
    : CInfoMgr(type, IndexOf(path)), abPDSerialNumber{}, bScsiId(0xFF), bBusNumber(0xFF), bLun(0xFF),
      abControllerLUNAddr{} {
  // The initialisers have already set the blank values, so returning here leaves a disk equal to a
  // default-constructed one.
  if (path == nullptr) return;
  std::memcpy(abPDSerialNumber, path->abPDSerialNumber, sizeof abPDSerialNumber);
  std::memcpy(abControllerLUNAddr, path->abControllerLUNAddr, sizeof abControllerLUNAddr);
  bScsiId = path->bScsiId;
  bBusNumber = path->bBusNumber;
  bLun = path->bLun;
}

bool CPhysicalDisk::operator==(const CPhysicalDisk& o) const {
  // abControllerLUNAddr is left out of the comparison although it is copied from and to paths: the
  // same serial number, id, bus and LUN behind two controller addresses count as one disk.
  return std::memcmp(abPDSerialNumber, o.abPDSerialNumber, sizeof abPDSerialNumber) == 0 && bScsiId == o.bScsiId &&
         bBusNumber == o.bBusNumber && bLun == o.bLun;
}

// Also writes abControllerLUNAddr, which operator== ignores, so the path gets the address this
// object was built with.
void CPhysicalDisk::DeviceIdentityIs(IM_DEVICEPATH* path) {
  if (path == nullptr) return;
  std::memcpy(path->abPDSerialNumber, abPDSerialNumber, sizeof abPDSerialNumber);
  std::memcpy(path->abControllerLUNAddr, abControllerLUNAddr, sizeof abControllerLUNAddr);
  path->bScsiId = bScsiId;
  path->bBusNumber = bBusNumber;
  path->bLun = bLun;
}

CFCPhysicalDisk::CFCPhysicalDisk(CInfoMgr* parent, IM_DEVICEPATH* path) : Bound(0x8005, path) {
  AddToList(this, 0x8005);
  DetectionPath(parent, 1);
}
INFOMGR_STATUS CFCPhysicalDisk::IMBX_GetObjectInfo(CInfoMgrHandle* h, IM_LONG info, IM_LONG reserved,
                                                   IM_PVOID buffer, IM_PDWORD size) {
  // Physical and logical disks share DiskQuery and differ in the version and address commands
  // passed to it.
  return DiskQuery(this, CurrentClass(1), {3, 4}, h, info, reserved, buffer, size, IM_CMD_GET_PHYSICAL_DRIVE_VERSION,
                   IM_CMD_GET_PHYSICAL_DRIVE_ADDRESS);
}
INFOMGR_STATUS CFCPhysicalDisk::IMBX_ControlObject(CInfoMgrHandle* h, IM_LONG code, IM_DWORD flag, IM_PVOID record,
                                                   IM_PDWORD size, IM_PVOID, IM_DWORD) {
  // The request code tells a physical from a logical drive; the control code from the caller is
  // the same for both.
  return DiskPassThrough(this, CurrentClass(1), IM_CMD_PHYSICAL_DRIVE_SCSI_PASSTHRU, h, code, flag, record, size);
}

CArrayPhysicalDisk::CArrayPhysicalDisk(CInfoMgr* parent, IM_DEVICEPATH* path) : Bound(0x8005, path) {
  AddToList(this, 0x8005);
  DetectionPath(parent, 2);
}
INFOMGR_STATUS CArrayPhysicalDisk::IMBX_GetObjectInfo(CInfoMgrHandle* h, IM_LONG info, IM_LONG reserved,
                                                      IM_PVOID buffer, IM_PDWORD size) {
  return DiskQuery(this, CurrentClass(2), {3, 4}, h, info, reserved, buffer, size, IM_CMD_GET_PHYSICAL_DRIVE_VERSION,
                   IM_CMD_GET_PHYSICAL_DRIVE_ADDRESS);
}
INFOMGR_STATUS CArrayPhysicalDisk::IMBX_ControlObject(CInfoMgrHandle* h, IM_LONG code, IM_DWORD flag,
                                                      IM_PVOID record, IM_PDWORD size, IM_PVOID, IM_DWORD) {
  return DiskPassThrough(this, CurrentClass(2), IM_CMD_PHYSICAL_DRIVE_SCSI_PASSTHRU, h, code, flag, record, size);
}

CSCSIPhysicalDisk::CSCSIPhysicalDisk(CInfoMgr* parent, IM_DEVICEPATH* path) : Bound(0x8005, path) {
  AddToList(this, 0x8005);
  // The 3 is the class number and must match the table used below: class 3 is slot 2 of the global
  // array.
  DetectionPath(parent, 3);
}
INFOMGR_STATUS CSCSIPhysicalDisk::IMBX_GetObjectInfo(CInfoMgrHandle* h, IM_LONG info, IM_LONG reserved,
                                                     IM_PVOID buffer, IM_PDWORD size) {
  // Only type 3 is served here. A request of type 4 is refused by the list, so the address command
  // passed last is not sent for this class; it merely fills the parameter.
  return DiskQuery(this, Globals().classes[2], {3}, h, info, reserved, buffer, size,
                   IM_CMD_GET_PHYSICAL_DRIVE_VERSION, IM_CMD_GET_PHYSICAL_DRIVE_ADDRESS);
}
INFOMGR_STATUS CSCSIPhysicalDisk::IMBX_ControlObject(CInfoMgrHandle* h, IM_LONG code, IM_DWORD flag,
                                                     IM_PVOID record, IM_PDWORD size, IM_PVOID, IM_DWORD) {
  return DiskPassThrough(this, Globals().classes[2], IM_CMD_PHYSICAL_DRIVE_SCSI_PASSTHRU, h, code, flag, record,
                         size);
}

CLogicalDisk::CLogicalDisk(IM_DWORD type, IM_DEVICEPATH* path) : CInfoMgr(type, IndexOf(path)) {
  // With a null path nothing is copied, and the object keeps the values its fields had before this
  // body ran.
  if (path == nullptr) return;
  dwLogicalVolumeNumber = path->dwLogicalVolumeNumber;
  std::memcpy(abControllerLUNAddr, path->abControllerLUNAddr, sizeof abControllerLUNAddr);
  std::memcpy(abLogicalVolLUNAddr, path->abLogicalVolLUNAddr, sizeof abLogicalVolLUNAddr);
}

// Restores the volume number and both LUN addresses, the same three fields the constructor reads.
// The two sides must be changed together.
void CLogicalDisk::DeviceIdentityIs(IM_DEVICEPATH* path) {
  if (path == nullptr) return;
  path->dwLogicalVolumeNumber = dwLogicalVolumeNumber;
  std::memcpy(path->abControllerLUNAddr, abControllerLUNAddr, sizeof abControllerLUNAddr);
  std::memcpy(path->abLogicalVolLUNAddr, abLogicalVolLUNAddr, sizeof abLogicalVolLUNAddr);
}

CFCLogicalDisk::CFCLogicalDisk(CInfoMgr* parent, IM_DEVICEPATH* path) : Bound(0x8003, path) {
  // The 0x8003 here must agree with the type given to the base and with the logical disk case in
  // ObjectsEqual.
  AddToList(this, 0x8003);
  DetectionPath(parent, 1);
}
INFOMGR_STATUS CFCLogicalDisk::IMBX_GetObjectInfo(CInfoMgrHandle* h, IM_LONG info, IM_LONG reserved,
                                                  IM_PVOID buffer, IM_PDWORD size) {
  return DiskQuery(this, CurrentClass(1), {3, 4}, h, info, reserved, buffer, size, IM_CMD_GET_LOGICAL_DRIVE_VERSION,
                   IM_CMD_GET_LOGICAL_DRIVE_ADDRESS);
}
INFOMGR_STATUS CFCLogicalDisk::IMBX_ControlObject(CInfoMgrHandle* h, IM_LONG code, IM_DWORD flag, IM_PVOID record,
                                                  IM_PDWORD size, IM_PVOID, IM_DWORD) {
  return DiskPassThrough(this, CurrentClass(1), IM_CMD_LOGICAL_DRIVE_SCSI_PASSTHRU, h, code, flag, record, size);
}

CArrayLogicalDisk::CArrayLogicalDisk(CInfoMgr* parent, IM_DEVICEPATH* path) : Bound(0x8003, path) {
  AddToList(this, 0x8003);
  DetectionPath(parent, 2);
}
INFOMGR_STATUS CArrayLogicalDisk::IMBX_GetObjectInfo(CInfoMgrHandle* h, IM_LONG info, IM_LONG reserved,
                                                     IM_PVOID buffer, IM_PDWORD size) {
  // The one disk class that serves type 7, which DiskQuery answers with the drive details record.
  return DiskQuery(this, CurrentClass(2), {3, 4, 7}, h, info, reserved, buffer, size,
                   IM_CMD_GET_LOGICAL_DRIVE_VERSION, IM_CMD_GET_LOGICAL_DRIVE_ADDRESS);
}
INFOMGR_STATUS CArrayLogicalDisk::IMBX_ControlObject(CInfoMgrHandle* h, IM_LONG code, IM_DWORD flag,
                                                     IM_PVOID record, IM_PDWORD size, IM_PVOID, IM_DWORD) {
  // Uses the same logical drive request as the class 1 disk; what separates the two is the class
  // table it is looked up in.
  return DiskPassThrough(this, CurrentClass(2), IM_CMD_LOGICAL_DRIVE_SCSI_PASSTHRU, h, code, flag, record, size);
}

}  // namespace imgr
