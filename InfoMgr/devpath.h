// Device paths: the routes from a device up to its device manager. A query
// about a device is sent along the first route and, while it fails, along the
// next (the path-retry query).
#pragma once

#include <functional>

#include "InfoMgr/imobject.h"

namespace imgr {

enum LIST_STATE : IM_DWORD {
  LIST_FIXED = 0,    // found in the caller's handle chain; never changes
  LIST_STEPPED = 1,  // set by a step
  LIST_FIRST = 2,    // not in the handle chain; starts at the first candidate
};

class DeviceAttribute {
 public:
  DeviceAttribute() = default;
  DeviceAttribute(CInfoMgr* object, LIST_STATE state)
      : object_(object), state_(state), type_(object != nullptr ? object->GetType() : 0) {}
  LIST_STATE GetState() const { return state_; }
  CInfoMgr* GetDeviceObject() const { return object_; }
  IM_DWORD GetDeviceType() const { return type_; }

 private:
  CInfoMgr* object_ = nullptr;
  LIST_STATE state_ = LIST_FIRST;
  IM_DWORD type_ = 0;
};

inline constexpr INFOMGR_STATUS kNoMorePaths = 51;

class CPath {
 public:
  // Builds the levels for the handle's device and writes the first route into
  // `path` (which the caller zeroed).
  CPath(CInfoMgrHandle* handle, IM_DEVICEPATH* path);
  ~CPath();
  CPath(const CPath&) = delete;
  CPath& operator=(const CPath&) = delete;

  // 0 after writing the next route, 51 when none is left, 0x80000005 for a
  // null record.
  INFOMGR_STATUS NextPath(IM_DEVICEPATH* path);
  INFOMGR_STATUS m_GetNextPath();
  CInfoMgr* GetDevice(IM_DWORD type) const;
  bool State() const { return levels_ != nullptr && device_ != nullptr; }
  void DisplayDevicePath(IM_DEVICEPATH*) const {}

 private:
  using Level = List<DeviceAttribute*>;
  static void SetAttribute(Level* level, DeviceAttribute* attribute);
  void WritePath(IM_DEVICEPATH* path) const;
  void WriteLibraryIndex(IM_DEVICEPATH* path) const;

  List<Level*>* levels_ = nullptr;
  CInfoMgr* device_ = nullptr;
  IM_DWORD type_ = 0;
  IM_DWORD class_ = 0;
};

// One try of a query on the current route: fills the N-byte work record and
// returns the request's status.
using QueryAttempt = std::function<INFOMGR_STATUS(IM_DEVICEPATH* path, IM_BYTE* record)>;

// The path-retry query. For a control, `in` is the caller's record, whose
// first min(size, N) bytes start the work record (and `in` == `out`). On a
// status 0, 1 or 2 min(size, N) bytes of the work record go to `out` and the
// result is 2 / 1 when the caller's size is larger / smaller than N, else the
// status; 0x80000005 ends at once; any other status is kept (CError) and the
// next route tried. With no route left, the kept status is returned.
INFOMGR_STATUS PathRetryQuery(CInfoMgrHandle* handle, IM_DWORD recordSize, const void* in, void* out,
                              IM_DWORD callerSize, const QueryAttempt& attempt);

// A version record attempt: sends `code` with an 8-byte IM_VER_INFO through
// the table and builds the 20-byte record from it, whatever the status.
INFOMGR_STATUS VersionAttempt(CHWClass* table, IM_DWORD code, IM_DEVICEPATH* path, IM_BYTE* record);

// A plain request attempt: the work record is the reply.
INFOMGR_STATUS RequestAttempt(CHWClass* table, IM_DWORD code, IM_DWORD readWriteFlag, IM_DEVICEPATH* path,
                              IM_BYTE* record, IM_DWORD recordSize);

// A control record of `size` bytes that ends inside one of its pointer
// fields cannot be padded into a usable record: 0x80000005. Else 0.
INFOMGR_STATUS CheckControlSize(IM_LONG code, IM_DWORD size);
// Size of the control record of a code (0 for unknown codes).
IM_DWORD ControlRecordSize(IM_LONG code);

}  // namespace imgr
