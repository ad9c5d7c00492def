// The device objects of the tree: host controllers, remote devices and
// controllers, chassis, physical and logical disks, each in the variant of
// its class (1 fibre channel, 2 host array, 3 host SCSI).
#pragma once

#include "InfoMgr/imobject.h"
#include "InfoMgr/parentchild.h"

namespace imgr {

// Binds an object class to one class's tables with its own type T.
template <IM_DWORD Class, IM_DWORD T, class Base>
class Bound : public Base {
 public:
  using Base::Base;
  // Asks the class table for the child type that follows previous. Passing 0 asks for the first
  // one and a result of 0 ends the list; the discovery walk relies on both.
  IM_DWORD NextChild(IM_DWORD previous) const override { return CParentChild::Child(Class, T, previous); }
  // Looks the parent up by T, not by GetType(). CPath::WritePath uses the returned type to find,
  // among the devices on the route, the one whose list gives this object its index.
  IM_DWORD Parent() const override { return CParentChild::Parent(Class, T); }
  // A type can have more than one kind of parent. Outside class 1, WritePath tries Parent() for a
  // disk first and then the type that follows it here.
  IM_DWORD NextParent(IM_DWORD previous) const override { return CParentChild::NextParent(Class, T, previous); }
  INFOMGR_STATUS IsSupportedEnumeration(IM_DWORD childType) const override {
    return CParentChild::Validate(Class, T, childType);
  }
};

// --------------------------------------------------------------------- host controllers

class CHostController : public CInfoMgr {
 public:
  CHostController() = default;
  CHostController(IM_DWORD type, IM_DEVICEPATH* path);
  bool operator==(const CHostController& other) const;
  // WritePath calls this for each device on the route, after the step that sets that device's
  // index.
  void DeviceIdentityIs(IM_DEVICEPATH* path) override;
  bool State() const override { return true; }

  // These five start at 255. Discovery puts the plug-in's values into the path fields of the same
  // names (CopyHost) before it builds a controller from that path.
  IM_DWORD dwSubSystemID = 255;
  IM_WORD wSlot = 255;
  IM_WORD wFunctionNumber = 255;
  IM_WORD wNodeNumber = 255;
  IM_WORD wHostAdapterObjectId = 255;

 protected:
  // The class number and plug-in table come in as arguments, since this base is not bound to a
  // class; the variants derived from it can share the one body.
  INFOMGR_STATUS HostInfo(IM_DWORD classNumber, CHWClass* table, CInfoMgrHandle* handle, IM_LONG infoType,
                          IM_LONG reserved, IM_PVOID buffer, IM_PDWORD size);
};

class CFCHostController : public Bound<1, 0x8000, CHostController> {
 public:
  CFCHostController(CInfoMgr* parent, IM_DEVICEPATH* path);
  INFOMGR_STATUS IMBX_GetObjectInfo(CInfoMgrHandle*, IM_LONG, IM_LONG, IM_PVOID, IM_PDWORD) override;
};

// The one host controller variant here that overrides IMBX_ControlObject; the other two keep what
// CInfoMgr provides.
class CArrayHostController : public Bound<2, 0x8000, CHostController> {
 public:
  CArrayHostController(CInfoMgr* parent, IM_DEVICEPATH* path);
  INFOMGR_STATUS IMBX_GetObjectInfo(CInfoMgrHandle*, IM_LONG, IM_LONG, IM_PVOID, IM_PDWORD) override;
  INFOMGR_STATUS IMBX_ControlObject(CInfoMgrHandle*, IM_LONG, IM_DWORD, IM_PVOID, IM_PDWORD, IM_PVOID,
                                    IM_DWORD) override;
};

class CSCSIHostController : public Bound<3, 0x8000, CHostController> {
 public:
  CSCSIHostController(CInfoMgr* parent, IM_DEVICEPATH* path);
  INFOMGR_STATUS IMBX_GetObjectInfo(CInfoMgrHandle*, IM_LONG, IM_LONG, IM_PVOID, IM_PDWORD) override;
};

// ------------------------------------------------------------------ remote devices

class CRemoteDevice : public CInfoMgr {
 public:
  // The four data members have no initialisers in the class, unlike those of CHostController, so
  // their starting values depend on the constructors.
  CRemoteDevice();
  CRemoteDevice(IM_DWORD type, IM_DEVICEPATH* path);
  void DeviceIdentityIs(IM_DEVICEPATH* path) override;
  bool State() const override { return true; }
  // The equality slot of the remote devices: this object against another.
  virtual bool IsEqual(const CRemoteDevice& other) const = 0;

  // Discovery fills two of these four per class: a fibre channel reply carries the world wide name
  // and the object id, an array reply the serial number and the LUN address. What can identify a
  // remote device therefore differs by class, and IsEqual is left to the variants.
  IM_BYTE abWorldWideName[8];
  IM_WORD wRemoteAdapterObjectId;
  IM_BYTE abControllerSerialNumber[32];
  IM_BYTE abControllerLUNAddr[8];
};

// CFCDeviceManager::MakeChild builds this class for type 0x8001 as well as 0x8007. The table
// lookups of Bound use 0x8007 in both cases.
class CFCRemoteController : public Bound<1, 0x8007, CRemoteDevice> {
 public:
  CFCRemoteController(CInfoMgr* parent, IM_DEVICEPATH* path);
  bool IsEqual(const CRemoteDevice& other) const override;
  INFOMGR_STATUS IMBX_GetObjectInfo(CInfoMgrHandle*, IM_LONG, IM_LONG, IM_PVOID, IM_PDWORD) override;
  INFOMGR_STATUS IMBX_ControlObject(CInfoMgrHandle*, IM_LONG, IM_DWORD, IM_PVOID, IM_PDWORD, IM_PVOID,
                                    IM_DWORD) override;
};

class CArrayRemoteDevice : public Bound<2, 0x8007, CRemoteDevice> {
 public:
  CArrayRemoteDevice(CInfoMgr* parent, IM_DEVICEPATH* path);
  bool IsEqual(const CRemoteDevice& other) const override;
  INFOMGR_STATUS IMBX_GetObjectInfo(CInfoMgrHandle*, IM_LONG, IM_LONG, IM_PVOID, IM_PDWORD) override;
  INFOMGR_STATUS IMBX_ControlObject(CInfoMgrHandle*, IM_LONG, IM_DWORD, IM_PVOID, IM_PDWORD, IM_PVOID,
                                    IM_DWORD) override;
};

// ------------------------------------------------------------------------ chassis

class CChassis : public CInfoMgr {
 public:
  CChassis();
  CChassis(IM_DWORD type, IM_DEVICEPATH* path);
  bool operator==(const CChassis& other) const;
  void DeviceIdentityIs(IM_DEVICEPATH* path) override;
  bool State() const override { return true; }

  // The only field that discovery takes from a chassis reply.
  IM_BYTE abChassisSerialNumber[32];
};

// Chassis are found in class 1 only: the array and SCSI managers have no detection request for
// type 0x8002.
class CFCChassis : public Bound<1, 0x8002, CChassis> {
 public:
  CFCChassis(CInfoMgr* parent, IM_DEVICEPATH* path);
  INFOMGR_STATUS IMBX_GetObjectInfo(CInfoMgrHandle*, IM_LONG, IM_LONG, IM_PVOID, IM_PDWORD) override;
  INFOMGR_STATUS IMBX_ControlObject(CInfoMgrHandle*, IM_LONG, IM_DWORD, IM_PVOID, IM_PDWORD, IM_PVOID,
                                    IM_DWORD) override {
    // Refuses every control code before any argument is looked at.
    return kInfoMgrStatusUnsupported;
  }
};

// -------------------------------------------------------------------------- disks

class CPhysicalDisk : public CInfoMgr {
 public:
  CPhysicalDisk();
  CPhysicalDisk(IM_DWORD type, IM_DEVICEPATH* path);
  bool operator==(const CPhysicalDisk& other) const;
  void DeviceIdentityIs(IM_DEVICEPATH* path) override;
  bool State() const override { return true; }

  // Discovery copies just the first 40 bytes from the reply for classes 1 and 2 and the whole path
  // field for class 3, so code that compares or prints this must not assume that later bytes came
  // from the drive.
  IM_BYTE abPDSerialNumber[251];
  IM_BYTE bScsiId;
  IM_BYTE bBusNumber;
  IM_BYTE bLun;
  // Among the physical disk replies, discovery takes this address only from the array one, where
  // the field is called abCtlrLunInfo.
  IM_BYTE abControllerLUNAddr[8];
};

class CFCPhysicalDisk : public Bound<1, 0x8005, CPhysicalDisk> {
 public:
  CFCPhysicalDisk(CInfoMgr* parent, IM_DEVICEPATH* path);
  INFOMGR_STATUS IMBX_GetObjectInfo(CInfoMgrHandle*, IM_LONG, IM_LONG, IM_PVOID, IM_PDWORD) override;
  INFOMGR_STATUS IMBX_ControlObject(CInfoMgrHandle*, IM_LONG, IM_DWORD, IM_PVOID, IM_PDWORD, IM_PVOID,
                                    IM_DWORD) override;
};

class CArrayPhysicalDisk : public Bound<2, 0x8005, CPhysicalDisk> {
 public:
  CArrayPhysicalDisk(CInfoMgr* parent, IM_DEVICEPATH* path);
  INFOMGR_STATUS IMBX_GetObjectInfo(CInfoMgrHandle*, IM_LONG, IM_LONG, IM_PVOID, IM_PDWORD) override;
  INFOMGR_STATUS IMBX_ControlObject(CInfoMgrHandle*, IM_LONG, IM_DWORD, IM_PVOID, IM_PDWORD, IM_PVOID,
                                    IM_DWORD) override;
};

// The class 3 manager can detect only host controllers and physical disks, so there is no remote
// or logical variant beside this one.
class CSCSIPhysicalDisk : public Bound<3, 0x8005, CPhysicalDisk> {
 public:
  CSCSIPhysicalDisk(CInfoMgr* parent, IM_DEVICEPATH* path);
  INFOMGR_STATUS IMBX_GetObjectInfo(CInfoMgrHandle*, IM_LONG, IM_LONG, IM_PVOID, IM_PDWORD) override;
  INFOMGR_STATUS IMBX_ControlObject(CInfoMgrHandle*, IM_LONG, IM_DWORD, IM_PVOID, IM_PDWORD, IM_PVOID,
                                    IM_DWORD) override;
};

class CLogicalDisk : public CInfoMgr {
 public:
  CLogicalDisk() = default;
  CLogicalDisk(IM_DWORD type, IM_DEVICEPATH* path);
  // Only the volume number counts. The LUN addresses play no part, so a difference in them alone
  // does not make a different disk.
  bool operator==(const CLogicalDisk& other) const { return dwLogicalVolumeNumber == other.dwLogicalVolumeNumber; }
  void DeviceIdentityIs(IM_DEVICEPATH* path) override;
  bool State() const override { return true; }

  // 0xFF stands until a number is set, so two default-built disks compare equal.
  IM_DWORD dwLogicalVolumeNumber = 0xFF;
  // Array discovery fills both LUN addresses in the path; fibre channel discovery takes only the
  // volume number from a logical drive reply.
  IM_BYTE abControllerLUNAddr[8] = {};
  IM_BYTE abLogicalVolLUNAddr[8] = {};
};

class CFCLogicalDisk : public Bound<1, 0x8003, CLogicalDisk> {
 public:
  CFCLogicalDisk(CInfoMgr* parent, IM_DEVICEPATH* path);
  INFOMGR_STATUS IMBX_GetObjectInfo(CInfoMgrHandle*, IM_LONG, IM_LONG, IM_PVOID, IM_PDWORD) override;
  INFOMGR_STATUS IMBX_ControlObject(CInfoMgrHandle*, IM_LONG, IM_DWORD, IM_PVOID, IM_PDWORD, IM_PVOID,
                                    IM_DWORD) override;
};

class CArrayLogicalDisk : public Bound<2, 0x8003, CLogicalDisk> {
 public:
  CArrayLogicalDisk(CInfoMgr* parent, IM_DEVICEPATH* path);
  INFOMGR_STATUS IMBX_GetObjectInfo(CInfoMgrHandle*, IM_LONG, IM_LONG, IM_PVOID, IM_PDWORD) override;
  INFOMGR_STATUS IMBX_ControlObject(CInfoMgrHandle*, IM_LONG, IM_DWORD, IM_PVOID, IM_PDWORD, IM_PVOID,
                                    IM_DWORD) override;
};

}  // namespace imgr
