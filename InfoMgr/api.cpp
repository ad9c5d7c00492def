// The eleven exported functions. Each sets the global record, runs the
// one-time initialisation, and returns a status; nothing thrown inside the
// library leaves it.
#include <unistd.h>

#include <new>

#include "InfoMgr/devmgr.h"
#include "InfoMgr/hwclass.h"
#include "InfoMgr/infomgr.h"

#define IM_EXPORT extern "C" __attribute__((visibility("default")))

namespace imgr {
namespace {

// Init calls this while the stored status is still "not initialised". The order gives the answer:
// a caller whose uid is not 0 is turned away before the configuration is read, and an unreadable
// configuration ends it before any class table is built.
INFOMGR_STATUS g_InitStatus() {
  if (getuid() != 0) return kInfoMgrStatusInsufficientRights;
  {
    std::string text;
    if (!ReadConfigFile(text)) return kInfoMgrStatusInternal;
  }
  GlobalData& g = *pstGlobalData;
  try {
    // Clearing the slots first gives a known state if an allocation throws part of the way: when
    // the third table cannot be built, slots 0 and 1 hold tables, slot 2 is still null and so is
    // the manager list.
    for (auto& c : g.classes) c = nullptr;
    g.deviceManagers = nullptr;
    // Class numbers start at 1 and slots at 0, so class 2 lives in classes[1]. Code that indexes
    // the array directly must subtract one.
    for (IM_DWORD c = 1; c <= 4; ++c) g.classes[c - 1] = new CHWClass(c);
    g.deviceManagers = new List<CDeviceManager*>;
  } catch (const std::bad_alloc&) {
    return kInfoMgrStatusResourceAlloc;
  }
  return kInfoMgrStatusSuccess;
}

INFOMGR_STATUS Init() {
  pstGlobalData = &stGlobalData2;
  // The outcome is stored whether good or bad, so a caller refused for insufficient rights gets
  // the same answer on later calls. If g_InitStatus throws instead of returning, nothing is stored
  // and the next call tries again.
  if (pstGlobalData->initStatus == kInfoMgrStatusNotInitialised) pstGlobalData->initStatus = g_InitStatus();
  return pstGlobalData->initStatus;
}

// Runs f, turning anything thrown into a status.
template <typename F>
INFOMGR_STATUS Guarded(F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return kInfoMgrStatusResourceAlloc;
  } catch (...) {
    return kInfoMgrStatusInternal;
  }
}

// The device object of a live handle, or null.
CInfoMgr* ObjectOf(INFOMGR_HANDLE handle, CInfoMgrHandle** live) {
  *live = CInfoMgrHandle::Live(handle);
  // A handle that is not live and a live one without an object both give null, and callers report
  // both as an invalid handle.
  return *live != nullptr ? (*live)->GetDeviceObject() : nullptr;
}

INFOMGR_STATUS Open(INFOMGR_HANDLE parent, INFOMGR_OBJECT_TYPE type, PINFOMGR_HANDLE out, IM_PVOID reserved1,
                    IM_PDWORD reserved2) {
  if (type == kInfoMgrObjectRemoteController) type = kInfoMgrObjectRemoteDevice;
  // These types are answered before Init, so the reply is the same whatever the initialisation
  // status is.
  if (type == kInfoMgrObjectHostSCSI || type == kInfoMgrObjectSystem || type == 0x4003) {
    return kInfoMgrStatusNotImplemented;
  }
  if (const INFOMGR_STATUS st = Init(); st != 0) return st;
  // Zero means no class matched. The plain and the re-discovery form of a type map to the same
  // class; only bit 0x4000 tells them apart further down.
  IM_DWORD cls = 0;
  if (type == kInfoMgrObjectFibreChannel || type == kInfoMgrRediscoverFibreChannel) cls = 1;
  if (type == kInfoMgrObjectHostArray || type == kInfoMgrRediscoverHostArray) cls = 2;
  if (cls == 0) return kInfoMgrStatusUnsupported;
  if (parent != nullptr || reserved1 != nullptr || reserved2 != nullptr || out == nullptr) {
    return kInfoMgrStatusInvalidParameter;
  }
  *out = nullptr;
  GlobalData& g = *pstGlobalData;
  CDeviceManager* manager = nullptr;
  // The null test keeps the first manager of the class, because ForEach has no early exit here.
  g.deviceManagers->ForEach([&](CDeviceManager* m) {
    if (manager == nullptr && m->GetType() == cls) manager = m;
  });
  const bool rediscover = (type & 0x4000) != 0;
  // The parent lists are purged before the class table is replaced. The slot is set to null
  // between delete and new so that a throwing constructor leaves null there, not a pointer to the
  // deleted table.
  if (manager != nullptr && rediscover) {
    manager->PurgeAllPLists();
    delete g.classes[cls - 1];
    g.classes[cls - 1] = nullptr;
    g.classes[cls - 1] = new CHWClass(cls);
  }
  const bool isNew = manager == nullptr;
  if (isNew) {
    if (cls == 1) {
      manager = new CFCDeviceManager;
    } else {
      manager = new CArrayDeviceManager;
    }
  }
  // A plain open of a class that already has a manager skips discovery and only receives a fresh
  // handle to that manager.
  if (isNew || rediscover) {
    INFOMGR_STATUS st;
    try {
      st = manager->IMBX_OpenObject(nullptr, cls, nullptr, nullptr, nullptr);
    } catch (...) {
      // A new manager is not in the global list yet, so this function still owns it and must take
      // down its tree before deleting it. One found in the list belongs to the list and stays. The
      // rethrow lets Guarded choose the status.
      if (isNew) {
        manager->DestroyTree();
        delete manager;
      }
      throw;
    }
    if (st != 0) {
      if (isNew) {
        manager->DestroyTree();
        delete manager;
      }
      return st;
    }
  }
  // Adding comes after discovery has succeeded, so a manager whose first discovery failed is never
  // found by a later open.
  if (isNew) g.deviceManagers->Add(manager);
  *out = CInfoMgrHandle::Create(nullptr, manager);
  return kInfoMgrStatusSuccess;
}

INFOMGR_STATUS Enum(INFOMGR_HANDLE parent, INFOMGR_OBJECT_TYPE childType, IM_LONG index, PINFOMGR_HANDLE out,
                    IM_PVOID reserved1, IM_PDWORD reserved2) {
  if (reserved1 != nullptr || reserved2 != nullptr) return kInfoMgrStatusInvalidParameter;
  // Cleared ahead of the other checks, so a failure from here on leaves the caller with a null
  // handle. A null out is tolerated until the parent handle has been checked, which makes a bad
  // handle win over a bad out pointer.
  if (out != nullptr) *out = nullptr;
  if (const INFOMGR_STATUS st = Init(); st != 0) return st;
  CInfoMgrHandle* h;
  CInfoMgr* object = ObjectOf(parent, &h);
  if (object == nullptr) return kInfoMgrStatusInvalidHandle;
  if (out == nullptr) return kInfoMgrStatusInvalidParameter;
  // The object is asked about the type as the caller gave it; the remote controller type is folded
  // into the remote device type only afterwards. Swapping the two steps would change what
  // IsSupportedEnumeration sees.
  if (const INFOMGR_STATUS st = object->IsSupportedEnumeration(childType); st != 0) return st;
  if (childType == kInfoMgrObjectRemoteController) childType = kInfoMgrObjectRemoteDevice;
  CInfoMgrHandle* child = nullptr;
  const INFOMGR_STATUS st = object->IMBX_EnumObject(h, childType, index, &child, nullptr, nullptr);
  if (st == 0) *out = child;
  return st;
}

// Initialises, then hands a live handle's object to f.
template <typename F>
INFOMGR_STATUS Forward(INFOMGR_HANDLE handle, F&& f) {
  // Initialisation comes before the handle lookup, so its failure is reported even when the handle
  // is bad too.
  if (const INFOMGR_STATUS st = Init(); st != 0) return st;
  CInfoMgrHandle* h;
  CInfoMgr* object = ObjectOf(handle, &h);
  if (object == nullptr) return kInfoMgrStatusInvalidHandle;
  return f(object, h);
}

}  // namespace
}  // namespace imgr

using imgr::CInfoMgr;
using imgr::CInfoMgrHandle;

IM_EXPORT INFOMGR_STATUS InfoMgrOpenObject(INFOMGR_HANDLE parent, INFOMGR_OBJECT_TYPE type, PINFOMGR_HANDLE out,
                                           IM_PVOID reserved1, IM_PDWORD reserved2) {
  return imgr::Guarded([&] { return imgr::Open(parent, type, out, reserved1, reserved2); });
}

IM_EXPORT INFOMGR_STATUS InfoMgrCloseObject(INFOMGR_HANDLE handle) {
  return imgr::Guarded([&] {
    return imgr::Forward(handle, [](CInfoMgr* o, CInfoMgrHandle* h) { return o->IMBX_CloseObject(h); });
  });
}

IM_EXPORT INFOMGR_STATUS InfoMgrEnumObject(INFOMGR_HANDLE parent, INFOMGR_OBJECT_TYPE childType, IM_LONG index,
                                           PINFOMGR_HANDLE out, IM_PVOID reserved1, IM_PDWORD reserved2) {
  return imgr::Guarded([&] { return imgr::Enum(parent, childType, index, out, reserved1, reserved2); });
}

IM_EXPORT INFOMGR_STATUS InfoMgrGetObjectInfo(INFOMGR_HANDLE handle, IM_LONG infoType, IM_LONG reserved,
                                              IM_PVOID buffer, IM_PDWORD size) {
  return imgr::Guarded([&] {
    return imgr::Forward(handle, [&](CInfoMgr* o, CInfoMgrHandle* h) {
      return o->IMBX_GetObjectInfo(h, infoType, reserved, buffer, size);
    });
  });
}

IM_EXPORT INFOMGR_STATUS InfoMgrControlObject(INFOMGR_HANDLE handle, IM_LONG code, IM_DWORD readWriteFlag,
                                              IM_PVOID record, IM_PDWORD size, IM_PVOID out, IM_DWORD outSize) {
  return imgr::Guarded([&] {
    return imgr::Forward(handle, [&](CInfoMgr* o, CInfoMgrHandle* h) {
      return o->IMBX_ControlObject(h, code, readWriteFlag, record, size, out, outSize);
    });
  });
}

// The size is an IM_PWORD here, as in the lock and unlock calls, while InfoMgrGetObjectInfo takes
// an IM_PDWORD.
IM_EXPORT INFOMGR_STATUS InfoMgrSetObjectInfo(INFOMGR_HANDLE handle, IM_LONG infoType, IM_LONG reserved,
                                              IM_PVOID buffer, IM_PWORD size) {
  return imgr::Guarded([&] {
    return imgr::Forward(handle, [&](CInfoMgr* o, CInfoMgrHandle* h) {
      return o->IMBX_SetObjectInfo(h, infoType, reserved, buffer, size);
    });
  });
}

IM_EXPORT INFOMGR_STATUS InfoMgrLockObject(INFOMGR_HANDLE handle, IM_PVOID buffer, IM_PWORD size) {
  return imgr::Guarded([&] {
    return imgr::Forward(handle,
                         [&](CInfoMgr* o, CInfoMgrHandle* h) { return o->IMBX_LockObject(h, buffer, size); });
  });
}

IM_EXPORT INFOMGR_STATUS InfoMgrUnlockObject(INFOMGR_HANDLE handle, IM_PVOID buffer, IM_PWORD size) {
  return imgr::Guarded([&] {
    return imgr::Forward(handle,
                         [&](CInfoMgr* o, CInfoMgrHandle* h) { return o->IMBX_UnLockObject(h, buffer, size); });
  });
}

IM_EXPORT INFOMGR_STATUS InfoMgrRegisterObject(INFOMGR_HANDLE handle, IM_LONG type, IM_PVOID buffer,
                                               IM_PDWORD size) {
  return imgr::Guarded([&] {
    return imgr::Forward(handle, [&](CInfoMgr* o, CInfoMgrHandle* h) {
      return o->IMBX_RegisterObject(h, type, buffer, size);
    });
  });
}

IM_EXPORT INFOMGR_STATUS InfoMgrUnregisterObject(INFOMGR_HANDLE handle) {
  return imgr::Guarded([&] {
    return imgr::Forward(handle, [](CInfoMgr* o, CInfoMgrHandle* h) { return o->IMBX_UnRegisterObject(h); });
  });
}

// Needs no handle. It runs the initialisation if that has not happened yet, so it can serve as the
// first call into the library.
IM_EXPORT INFOMGR_STATUS InfoMgrInitStatus(void) {
  return imgr::Guarded([] { return imgr::Init(); });
}
