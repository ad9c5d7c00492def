// The object base class of the device tree (CInfoMgr), the handles callers
// hold (CInfoMgrHandle), the error keeper (CError) and the library's global
// record.
#pragma once

#include <cstdio>

#include "InfoMgr/imlist.h"
#include "InfoMgr/implugin.h"

namespace imgr {

class CHWClass;
class CDeviceManager;
class CInfoMgr;

// The library's one global record.
struct GlobalData {
  List<CDeviceManager*>* deviceManagers = nullptr;  // one per opened class, in order of first opening
  INFOMGR_STATUS initStatus = kInfoMgrStatusNotInitialised;
  CHWClass* classes[4] = {nullptr, nullptr, nullptr, nullptr};  // classes 1 to 4
};
extern GlobalData stGlobalData2;
extern GlobalData* pstGlobalData;

// The current plug-in table of a class (1 to 4), or null.
CHWClass* CurrentClass(IM_DWORD classNumber);

// One log line of the library on standard error.
void ImLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The record behind INFOMGR_HANDLE.
class CInfoMgrHandle {
 public:
  CInfoMgrHandle(CInfoMgrHandle* parent, CInfoMgr* object);
  CInfoMgrHandle(const CInfoMgrHandle&) = delete;
  CInfoMgrHandle& operator=(const CInfoMgrHandle&) = delete;

  CInfoMgrHandle* GetParentHandle() const { return parent_; }
  CInfoMgr* GetDeviceObject() const { return object_; }
  IM_DWORD ReferenceCount() const { return refCount_; }
  void IncrementRefCount() { ++refCount_; }
  void DecrementRefCount() {
    if (refCount_ > 0) --refCount_;
  }
  bool ToBeDeleted() const { return closed_ != 0; }

  // Makes a handle and enters it in the set of live handles.
  static CInfoMgrHandle* Create(CInfoMgrHandle* parent, CInfoMgr* object);
  // The handle when it is live (made and not yet freed), else null.
  static CInfoMgrHandle* Live(INFOMGR_HANDLE handle);
  // Closes the handle: its parent's count drops (a closed parent without
  // children left goes), and the handle itself is freed once no child
  // handle names it. Closing again changes nothing.
  static void Close(CInfoMgrHandle* handle);
  // Number of live handles (for tests).
  static std::size_t LiveCount();

 private:
  ~CInfoMgrHandle() = default;
  static void Release(CInfoMgrHandle* handle);

  CInfoMgrHandle* parent_;
  CInfoMgr* object_;
  IM_DWORD refCount_ = 0;
  IM_DWORD closed_ = 0;
};

// Keeps the most important status of a series of plug-in attempts.
class CError {
 public:
  void SetError(INFOMGR_STATUS status);
  INFOMGR_STATUS GetError() const { return error_; }
  static IM_BYTE GetStatusPriority(INFOMGR_STATUS status);
  // 0 for a status the keeper takes, 0x80000005 for anything else.
  static INFOMGR_STATUS IsValidStatusValue(INFOMGR_STATUS status);

 private:
  INFOMGR_STATUS error_ = 0;
  IM_BYTE priority_ = 14;
};

// Build identification word of the version record.
IM_DWORD getDetails();
// Release text the build identification is made of ("major.minor").
inline constexpr const char* kInfoMgrRelease = "1.3";
inline constexpr const char* kInfoMgrBuildDate = "07/19/02";
// getDetails() from a release text and a build date "mm/dd/yy".
IM_DWORD DetailsOf(const char* release, const char* date);

class CInfoMgr {
 public:
  CInfoMgr();
  CInfoMgr(IM_DWORD type, const IM_SHAREDLIBRARYINDEX* index);
  virtual ~CInfoMgr();
  CInfoMgr(const CInfoMgr&) = delete;
  CInfoMgr& operator=(const CInfoMgr&) = delete;

  virtual IM_DWORD NextChild(IM_DWORD previous) const = 0;
  virtual IM_DWORD Parent() const = 0;
  virtual IM_DWORD NextParent(IM_DWORD previous) const = 0;
  virtual INFOMGR_STATUS IsSupportedEnumeration(IM_DWORD childType) const = 0;
  virtual void DeviceIdentityIs(IM_DEVICEPATH* path) = 0;
  virtual bool State() const { return list_ != nullptr; }
  virtual INFOMGR_STATUS IMBX_OpenObject(CInfoMgrHandle* parent, IM_DWORD type, CInfoMgrHandle** out,
                                         IM_PVOID reserved1, IM_PDWORD reserved2);
  virtual INFOMGR_STATUS IMBX_GetObjectInfo(CInfoMgrHandle* handle, IM_LONG infoType, IM_LONG reserved,
                                            IM_PVOID buffer, IM_PDWORD size);
  virtual INFOMGR_STATUS IMBX_ControlObject(CInfoMgrHandle* handle, IM_LONG code, IM_DWORD readWriteFlag,
                                            IM_PVOID record, IM_PDWORD size, IM_PVOID out, IM_DWORD outSize);

  INFOMGR_STATUS IMBX_InitStatus() { return 0; }
  INFOMGR_STATUS IMBX_CloseObject(CInfoMgrHandle* handle);
  INFOMGR_STATUS IMBX_EnumObject(CInfoMgrHandle* parent, IM_DWORD childType, IM_LONG index, CInfoMgrHandle** out,
                                 IM_PVOID reserved1, IM_PDWORD reserved2);
  INFOMGR_STATUS IMBX_SetObjectInfo(CInfoMgrHandle*, IM_LONG, IM_LONG, IM_PVOID, IM_PWORD) {
    return kInfoMgrStatusNotImplemented;
  }
  INFOMGR_STATUS IMBX_LockObject(CInfoMgrHandle*, IM_PVOID, IM_PWORD) { return kInfoMgrStatusNotImplemented; }
  INFOMGR_STATUS IMBX_UnLockObject(CInfoMgrHandle*, IM_PVOID, IM_PWORD) { return kInfoMgrStatusNotImplemented; }
  INFOMGR_STATUS IMBX_RegisterObject(CInfoMgrHandle*, IM_LONG, IM_PVOID, IM_PDWORD) {
    return kInfoMgrStatusNotImplemented;
  }
  INFOMGR_STATUS IMBX_UnRegisterObject(CInfoMgrHandle*) { return kInfoMgrStatusNotImplemented; }

  CInfoMgrList* GetList() const { return list_; }
  IM_PVOID GetSOHandle() const { return soHandle_; }
  IM_DWORD GetDriverIndex() const { return driverIndex_; }
  void SetSOHandleAndDriverIndex(const IM_SHAREDLIBRARYINDEX* index);
  IM_DWORD GetType() const { return list_ != nullptr ? list_->GetType() : 0; }
  // The global record as it was when the object was built.
  const GlobalData& Globals() const { return globals_; }

  INFOMGR_STATUS AddToList(CInfoMgr* object, IM_DWORD type);
  INFOMGR_STATUS UpdateParent(CInfoMgr* child, IM_DWORD type);
  INFOMGR_STATUS UpdateList(const CInfoMgr& other);
  INFOMGR_STATUS DetectionPath(CInfoMgr* other, IM_DWORD classType);
  void PurgeAllPLists();
  void DeleteParentLists();
  bool IsParent(IM_DWORD classType, IM_DWORD ancestorType, IM_DWORD descendantType) const;
  // The device manager at the top of the object's tree, and its class code.
  CInfoMgr* Topology() const;
  IM_DWORD ClassType() const;
  CInfoMgr* IsDeviceExistInTopology(const CInfoMgr* object) const;
  // The relation list of the parent type (or of the next parent type).
  ObjectList* GetPList() const;
  static INFOMGR_STATUS UpdateVersion(INFOMGR_VERSION_INFO* buffer, IM_DWORD size);

 private:
  CInfoMgrList* list_ = nullptr;
  IM_PVOID soHandle_ = nullptr;
  IM_DWORD driverIndex_ = 0;
  GlobalData globals_;
};

}  // namespace imgr
