// Device managers: the root of each class's object tree and the register of
// every object in it. Opening a class runs discovery, a depth-first walk of
// plug-in requests that builds the tree.
#pragma once

#include "InfoMgr/devices.h"

namespace imgr {

// Discovery asks at most this many instances of one level under one parent;
// a plug-in that never answers "no more" ends there.
inline constexpr IM_DWORD kMaxInstancesPerLevel = 4096;

class CDeviceManager : public CInfoMgr {
 public:
  explicit CDeviceManager(IM_DWORD classCode);

  void DeviceIdentityIs(IM_DEVICEPATH*) override {}
  // Runs discovery from a zeroed path.
  INFOMGR_STATUS IMBX_OpenObject(CInfoMgrHandle* parent, IM_DWORD type, CInfoMgrHandle** out, IM_PVOID reserved1,
                                 IM_PDWORD reserved2) override;
  // The version record (info type 3) only, with the detail words 0.
  INFOMGR_STATUS IMBX_GetObjectInfo(CInfoMgrHandle* handle, IM_LONG infoType, IM_LONG reserved, IM_PVOID buffer,
                                    IM_PDWORD size) override;
  // The discovery walk from `parent` (of type parentType), asking first for
  // children of type childType.
  INFOMGR_STATUS DetectChild(IM_DEVICEPATH* path, CInfoMgr* parent, IM_DWORD parentType, IM_DWORD childType);

  // Deletes every object the tree holds (not the manager): used when a new
  // manager's first discovery failed.
  void DestroyTree();

 protected:
  // The plug-in table the class sends through.
  virtual CHWClass* Table() const = 0;
  // The detection request and reply size for a child type; false when the
  // class has none for it.
  virtual bool ChildRequest(IM_DWORD childType, IM_DWORD* code, IM_DWORD* replySize) const = 0;
  // Copies a reply's identity fields into the path.
  virtual void CopyReply(IM_DWORD childType, const IM_BYTE* reply, IM_DEVICEPATH* path) const = 0;
  virtual CInfoMgr* MakeChild(IM_DWORD childType, CInfoMgr* parent, IM_DEVICEPATH* path) const = 0;
};

class CFCDeviceManager : public Bound<1, 1, CDeviceManager> {
 public:
  CFCDeviceManager();

 protected:
  CHWClass* Table() const override;
  bool ChildRequest(IM_DWORD childType, IM_DWORD* code, IM_DWORD* replySize) const override;
  void CopyReply(IM_DWORD childType, const IM_BYTE* reply, IM_DEVICEPATH* path) const override;
  CInfoMgr* MakeChild(IM_DWORD childType, CInfoMgr* parent, IM_DEVICEPATH* path) const override;
};

class CArrayDeviceManager : public Bound<2, 2, CDeviceManager> {
 public:
  CArrayDeviceManager();

 protected:
  CHWClass* Table() const override;
  bool ChildRequest(IM_DWORD childType, IM_DWORD* code, IM_DWORD* replySize) const override;
  void CopyReply(IM_DWORD childType, const IM_BYTE* reply, IM_DEVICEPATH* path) const override;
  CInfoMgr* MakeChild(IM_DWORD childType, CInfoMgr* parent, IM_DEVICEPATH* path) const override;
};

class CSCSIDeviceManager : public Bound<3, 3, CDeviceManager> {
 public:
  CSCSIDeviceManager();

 protected:
  CHWClass* Table() const override;
  bool ChildRequest(IM_DWORD childType, IM_DWORD* code, IM_DWORD* replySize) const override;
  void CopyReply(IM_DWORD childType, const IM_BYTE* reply, IM_DEVICEPATH* path) const override;
  CInfoMgr* MakeChild(IM_DWORD childType, CInfoMgr* parent, IM_DEVICEPATH* path) const override;
};

}  // namespace imgr
