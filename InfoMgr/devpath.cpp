/*
 * Turns a handle into the route that a plug-in request takes and, when a request fails, steps to
 * another route to the same device. CPath keeps one level for each object type between the manager
 * and the device, and each level holds one chosen object. WritePath translates these choices into
 * the indexes and identity fields of an IM_DEVICEPATH. PathRetryQuery ties it together: it builds
 * the path, runs the caller's attempt and calls NextPath until an attempt gives an answer or no
 * route is left. The functions after it are request bodies and size checks for control records.
 */
#include "InfoMgr/devpath.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "InfoMgr/hwclass.h"
#include "InfoMgr/parentchild.h"

namespace imgr {

namespace {

// Levels stand in this order, from the device manager towards the disks.
constexpr IM_DWORD kLevelOrder[] = {1, 2, 3, 0x8000, 0x8001, 0x8007, 0x8002, 0x8005, 0x8003};

IM_WORD PositionIn(const CInfoMgr* parent, const CInfoMgr* object, IM_DWORD type) {
  // An index counts within the parent's own list, so one disk may have different positions under
  // two parents. 0xFFFF marks a missing parent or list.
  if (parent == nullptr || parent->GetList() == nullptr) return 0xFFFF;
  return parent->GetList()->GetPosition(object, type);
}

}  // namespace

CPath::CPath(CInfoMgrHandle* handle, IM_DEVICEPATH* path) : levels_(new List<Level*>) {
  // Without a device or its lists, the route stays empty and the path is left as it came in;
  // NextPath then finds no further route.
  if (handle == nullptr || handle->GetDeviceObject() == nullptr) return;
  device_ = handle->GetDeviceObject();
  type_ = device_->GetType();
  class_ = device_->ClassType();
  CInfoMgrList* lists = device_->GetList();
  if (lists == nullptr) return;
  for (IM_DWORD t : kLevelOrder) {
    if (lists->GetList(t) == nullptr) continue;
    // Keeps the manager, the device's own type and the types that can be its parents. Types that
    // lie only below the device are dropped even if it has a list for them.
    if (!(t <= 3 || t == type_ || CParentChild::IsParent(class_, t, type_))) continue;
    auto* level = new Level;
    level->SetType(t);
    levels_->Add(level);
  }
  for (ObjectList* l = lists->FirstList(); l != nullptr; l = lists->NextList(l)) {
    const IM_DWORD t = l->GetType();
    Level* level = nullptr;
    levels_->ForEach([&](Level* lv) {
      if (level == nullptr && lv->GetType() == t) level = lv;
    });
    if (level == nullptr) continue;
    CInfoMgr* chosen = nullptr;
    // Climbs from the handle through its parents; the nearest object of this type wins. What the
    // caller opened explicitly is fixed, and any other level starts at the first object in the
    // device's list and may be stepped. A disk opened straight from a host controller handle has
    // both ends fixed and the remote level open.
    for (CInfoMgrHandle* h = handle; h != nullptr && chosen == nullptr; h = h->GetParentHandle()) {
      CInfoMgr* o = h->GetDeviceObject();
      if (o != nullptr && o->GetType() == t) chosen = o;
    }
    SetAttribute(level, chosen != nullptr ? new DeviceAttribute(chosen, LIST_FIXED)
                                          : new DeviceAttribute(l->GetFirst(), LIST_FIRST));
  }
  if (path != nullptr) {
    WritePath(path);
    WriteLibraryIndex(path);
    DisplayDevicePath(path);
  }
}

CPath::~CPath() {
  // The levels and their attributes belong to the path. The device objects they point to belong to
  // the tree and are left alone.
  levels_->ForEach([](Level* level) {
    level->ForEach([](DeviceAttribute* a) { delete a; });
    delete level;
  });
  delete levels_;
}

void CPath::SetAttribute(Level* level, DeviceAttribute* attribute) {
  // A level holds at most one attribute, so the old one goes first. This function owns the new
  // attribute from the call on and deletes it if Add throws.
  level->ForEach([](DeviceAttribute* a) { delete a; });
  level->Empty();
  try {
    level->Add(attribute);
  } catch (...) {
    delete attribute;
    throw;
  }
}

CInfoMgr* CPath::GetDevice(IM_DWORD type) const {
  CInfoMgr* found = nullptr;
  levels_->ForEach([&](Level* level) {
    DeviceAttribute* a = level->GetFirst();
    if (found == nullptr && a != nullptr && a->GetDeviceType() == type) found = a->GetDeviceObject();
  });
  return found;
}

void CPath::WriteLibraryIndex(IM_DEVICEPATH* path) const {
  if (device_ == nullptr) return;
  // Both values come from the target device, not from the objects chosen on the other levels.
  path->stSharedLibraryIndex.pIM_SOIndex = device_->GetSOHandle();
  path->stSharedLibraryIndex.dwDriverIndex = device_->GetDriverIndex();
}

void CPath::WritePath(IM_DEVICEPATH* path) const {
  // Starts as the device's class and is replaced when the manager's level comes by. The manager
  // types lead kLevelOrder, so cls is settled before the disk cases read it.
  IM_DWORD cls = class_;
  levels_->ForEach([&](Level* level) {
    DeviceAttribute* a = level->GetFirst();
    CInfoMgr* d = a != nullptr ? a->GetDeviceObject() : nullptr;
    if (d == nullptr) return;
    const IM_DWORD t = d->GetType();
    switch (t) {
      case 1:
      case 2:
      case 3: cls = t; break;
      case 0x8000:
        // If the parent type is not on the route, the index keeps its earlier value.
        if (CInfoMgr* p = GetDevice(d->Parent())) path->wHostCtlrIndex = PositionIn(p, d, t);
        break;
      case 0x8001:
        if (CInfoMgr* p = GetDevice(d->Parent())) path->dwRemoteCtlrIndex = PositionIn(p, d, t);
        break;
      case 0x8007:
        if (CInfoMgr* p = GetDevice(d->Parent())) {
          // One position goes to both fields, because class 1 addresses this type by the remote
          // controller index and class 2 by the remote device index.
          path->dwRemoteDeviceIndex = path->dwRemoteCtlrIndex = PositionIn(p, d, t);
        }
        break;
      case 0x8002:
        if (CInfoMgr* p = GetDevice(d->Parent())) path->dwChassisIndex = PositionIn(p, d, t);
        break;
      case 0x8005:
      case 0x8003: {
        CInfoMgr* ref = nullptr;
        if (cls == 1) {
          // In class 1 a disk's index counts within the remote controller. In the other classes it
          // counts within the first possible parent type that is on the route, with one
          // alternative tried.
          ref = GetDevice(0x8007);
        } else {
          ref = GetDevice(d->Parent());
          if (ref == nullptr) ref = GetDevice(d->NextParent(d->Parent()));
        }
        if (ref != nullptr) {
          const IM_DWORD pos = PositionIn(ref, d, t);
          (t == 0x8005 ? path->dwPhyDrvIndex : path->dwLogDrvIndex) = pos;
        }
        break;
      }
      default: break;
    }
    d->DeviceIdentityIs(path);
  });
}

INFOMGR_STATUS CPath::m_GetNextPath() {
  if (device_ == nullptr || device_->GetList() == nullptr) return kNoMorePaths;
  CInfoMgrList* lists = device_->GetList();
  INFOMGR_STATUS result = kNoMorePaths;
  bool done = false;
  // Steps the open levels like an odometer. The first level with a next object moves and ends the
  // call; a level at its end wraps to its first object and the next level gets its turn. Open
  // levels of 2 and 3 objects give 6 routes: the starting one and five steps, after which the
  // sixth call wraps both and reports no more.
  levels_->ForEach([&](Level* level) {
    // ForEach runs through all levels regardless, so this flag keeps the later ones from moving
    // too.
    if (done) return;
    DeviceAttribute* a = level->GetFirst();
    if (a == nullptr || a->GetState() == LIST_FIXED) return;
    const IM_DWORD t = level->GetType();
    CInfoMgr* current = a->GetDeviceObject();
    CInfoMgr* next = current != nullptr ? lists->GetNext(current, t) : nullptr;
    if (next != nullptr) {
      SetAttribute(level, new DeviceAttribute(next, LIST_STEPPED));
      result = 0;
      done = true;
      return;
    }
    ObjectList* candidates = lists->GetList(t);
    SetAttribute(level, new DeviceAttribute(candidates != nullptr ? candidates->GetFirst() : nullptr,
                                            LIST_STEPPED));  // wraps; carry on
  });
  return result;
}

INFOMGR_STATUS CPath::NextPath(IM_DEVICEPATH* path) {
  if (path == nullptr) return kInfoMgrStatusInvalidParameter;
  WriteLibraryIndex(path);
  const INFOMGR_STATUS r = m_GetNextPath();
  // The indexes of the last route stay in the path when no other is left.
  if (r != 0) {
    DisplayDevicePath(path);
    return r;
  }
  WritePath(path);
  DisplayDevicePath(path);
  return 0;
}

// ---------------------------------------------------------------------------- queries

INFOMGR_STATUS PathRetryQuery(CInfoMgrHandle* handle, IM_DWORD recordSize, const void* in, void* out,
                              IM_DWORD callerSize, const QueryAttempt& attempt) {
  IM_DEVICEPATH path{};
  CPath cpath(handle, &path);
  CError error;
  // The attempt works on a full-size, zero-filled record, however small the caller's buffer is.
  std::vector<IM_BYTE> work(recordSize);
  // With a record of 32 bytes and a caller size of 20, 20 bytes go in, 20 come out and the result
  // is kInfoMgrStatusBufferTooSmall.
  const IM_DWORD n = std::min(callerSize, recordSize);
  if (in != nullptr && n != 0) std::memcpy(work.data(), in, n);
  for (;;) {
    const INFOMGR_STATUS st = attempt(&path, work.data());
    // Statuses 0, 1 and 2 all count as an answer and stop the search. A size mismatch is reported
    // in place of any of them.
    if (st == 0 || st == 1 || st == 2) {
      if (n != 0) std::memcpy(out, work.data(), n);
      if (callerSize > recordSize) return kInfoMgrStatusBufferTooBig;
      if (callerSize < recordSize) return kInfoMgrStatusBufferTooSmall;
      return st;
    }
    // A bad parameter ends the query at once; other routes are not tried.
    if (st == kInfoMgrStatusInvalidParameter) return st;
    error.SetError(st);
    const INFOMGR_STATUS next = cpath.NextPath(&path);
    if (next != 0) {
      // No route left (or no way to make the next one). A plug-in that only
      // answered values that are no status must not read as success.
      if (error.GetError() != 0) return error.GetError();
      // kNoMorePaths serves only between CPath and this loop, so it is turned into a real status
      // before it leaves.
      return next == kNoMorePaths ? kInfoMgrStatusInternal : next;
    }
  }
}

INFOMGR_STATUS VersionAttempt(CHWClass* table, IM_DWORD code, IM_DEVICEPATH* path, IM_BYTE* record) {
  IM_VER_INFO reply{};
  IM_DWORD size = sizeof reply;
  const INFOMGR_STATUS st =
      table != nullptr ? table->ServiceReq(code, path, 0, &reply, &size) : kInfoMgrStatusInternal;
  INFOMGR_VERSION_INFO v{};
  CInfoMgr::UpdateVersion(&v, sizeof v);
  v.dwVersionDetails1 = getDetails();
  v.dwVersionDetails2 = reply.dwSOVersion;
  v.dwVersionDetails3 = reply.dwDrvInterfaceVersion;
  // The record is filled even when the request fails, with zeros where the plug-in wrote nothing.
  // The returned status decides whether PathRetryQuery copies it out.
  std::memcpy(record, &v, sizeof v);
  return st;
}

INFOMGR_STATUS RequestAttempt(CHWClass* table, IM_DWORD code, IM_DWORD readWriteFlag, IM_DEVICEPATH* path,
                              IM_BYTE* record, IM_DWORD recordSize) {
  // The plug-in gets a local copy of the size; a changed value is not passed back.
  IM_DWORD size = recordSize;
  return table != nullptr ? table->ServiceReq(code, path, readWriteFlag, record, &size) : kInfoMgrStatusInternal;
}

IM_DWORD ControlRecordSize(IM_LONG code) {
  if (code == kInfoMgrControlBmicPassthrough) return sizeof(INFOMGR_BMIC_PASSTHRU);
  if (code == kInfoMgrControlScsiPassthrough) return sizeof(INFOMGR_SCSI_PASSTHRU);
  // 0 means that the code has no control record.
  return 0;
}

INFOMGR_STATUS CheckControlSize(IM_LONG code, IM_DWORD size) {
  std::vector<std::size_t> pointers;
  if (code == kInfoMgrControlBmicPassthrough) {
    pointers = {offsetof(INFOMGR_BMIC_PASSTHRU, pBuffer), offsetof(INFOMGR_BMIC_PASSTHRU, pSenseBuffer)};
  } else if (code == kInfoMgrControlScsiPassthrough) {
    pointers = {offsetof(INFOMGR_SCSI_PASSTHRU, pCdb), offsetof(INFOMGR_SCSI_PASSTHRU, pBuffer),
                offsetof(INFOMGR_SCSI_PASSTHRU, pSenseBuffer)};
  }
  for (std::size_t off : pointers) {
    // Refuses a size that ends inside a pointer field, since the copy into the zeroed record would
    // join half an address with zeros. For an 8-byte pointer at offset 16, sizes 17 to 23 are
    // refused; 16 leaves the pointer null and 24 brings it whole.
    if (size > off && size < off + sizeof(IM_PVOID)) return kInfoMgrStatusInvalidParameter;
  }
  return 0;
}

}  // namespace imgr
