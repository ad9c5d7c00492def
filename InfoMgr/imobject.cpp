/*
 * Keeps the library's object graph: the handles callers hold, the objects behind them, and the
 * typed lists that relate objects to one another. Enumeration turns an entry of an object's list
 * into a new handle, which holds a count on its parent handle, so a closed parent stays allocated
 * until its last child is closed. Which relations count as ancestry depends on the class number
 * read from an object's topology entry; without that entry, class 0 is passed to the ancestry
 * check. The relation lists hold bare pointers and free only their own elements. Status ranking
 * and version packing sit beside this.
 */
#include "InfoMgr/imobject.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>

#include "InfoMgr/devmgr.h"
#include "InfoMgr/hwclass.h"
#include "InfoMgr/parentchild.h"

namespace imgr {

GlobalData stGlobalData2;
GlobalData* pstGlobalData = &stGlobalData2;

// Class numbers run from 1 to 4 and map to slots 0 to 3, so class 4 reads classes[3]; a number
// outside that range gives null.
CHWClass* CurrentClass(IM_DWORD classNumber) {
  if (classNumber < 1 || classNumber > 4) return nullptr;
  return pstGlobalData->classes[classNumber - 1];
}

void ImLog(const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  // Text beyond 511 characters is cut off by vsnprintf, which still ends the line with a null
  // character.
  char line[512];
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "vqximgr: %s\n", line);
}

// ---------------------------------------------------------------------------- handles

namespace {
// Live handles; never freed, so what it holds stays reachable to the end.
std::set<CInfoMgrHandle*>& LiveHandles() {
  static auto* live = new std::set<CInfoMgrHandle*>;
  return *live;
}
}  // namespace

CInfoMgrHandle::CInfoMgrHandle(CInfoMgrHandle* parent, CInfoMgr* object) : parent_(parent), object_(object) {
  if (parent_ != nullptr) parent_->IncrementRefCount();
}

// Returns a handle that is already in the live set. The constructor has taken a count on the
// parent by then, which Close gives back.
CInfoMgrHandle* CInfoMgrHandle::Create(CInfoMgrHandle* parent, CInfoMgr* object) {
  auto& live = LiveHandles();
  auto* h = new CInfoMgrHandle(parent, object);
  try {
    live.insert(h);
  } catch (...) {
    // The constructor's count has to be undone when the insert throws, or the parent could never
    // reach zero and be released.
    if (parent != nullptr) parent->DecrementRefCount();
    delete h;
    throw;
  }
  return h;
}

// Looks the pointer up by value and does not dereference it, so a stale or foreign pointer yields
// null instead of a read of freed memory.
CInfoMgrHandle* CInfoMgrHandle::Live(INFOMGR_HANDLE handle) {
  if (handle == nullptr) return nullptr;
  auto& live = LiveHandles();
  auto it = live.find(static_cast<CInfoMgrHandle*>(handle));
  return it != live.end() ? *it : nullptr;
}

std::size_t CInfoMgrHandle::LiveCount() { return LiveHandles().size(); }

// Leaves the live set before the memory goes, so Live no longer finds the address. Call it only
// when no child still counts on the handle.
void CInfoMgrHandle::Release(CInfoMgrHandle* handle) {
  LiveHandles().erase(handle);
  delete handle;
}

// Closing is split in two: the handle lets go of its parent once, and its memory goes only when
// its own count is zero. With parent P and child C, closing P first only marks it, as its count is
// 1; closing C then drops that count to 0 and releases both. A repeated close of a marked handle
// skips the first part, so the parent is not decremented twice.
void CInfoMgrHandle::Close(CInfoMgrHandle* handle) {
  if (!handle->ToBeDeleted()) {
    CInfoMgrHandle* parent = handle->parent_;
    if (parent != nullptr) {
      parent->DecrementRefCount();
      // One level is enough: a parent that is already closed let go of its own parent when it was
      // closed.
      if (parent->ReferenceCount() == 0 && parent->ToBeDeleted()) Release(parent);
      handle->parent_ = nullptr;
    }
    handle->closed_ = 1;
  }
  if (handle->ReferenceCount() == 0) Release(handle);
}

// ---------------------------------------------------------------------------- errors

IM_BYTE CError::GetStatusPriority(INFOMGR_STATUS status) {
  switch (static_cast<IM_DWORD>(status)) {
    case 0x80000000u: return 0;
    case 0x8000000au: return 1;
    case 0x80000008u: return 2;
    case 0x80000004u: return 3;
    case 0x80000005u: return 4;
    case 0x80000007u: return 6;
    case 0x80000006u: return 7;
    case 0x80000009u: return 8;
    case 0x80000002u: return 9;
    case 0x80000003u: return 10;
    case 3: return 11;
    case 1: return 12;
    case 2: return 13;
    default: return 14;
  }
}

INFOMGR_STATUS CError::IsValidStatusValue(INFOMGR_STATUS status) {
  const auto s = static_cast<IM_DWORD>(status);
  // Accepts 0 to 3, 0x80000000 and 0x80000002 to 0x8000000a; 0x80000001 is the gap and is refused.
  if (s <= 3 || s == 0x80000000u || (s >= 0x80000002u && s <= 0x8000000au)) return 0;
  return kInfoMgrStatusInvalidParameter;
}

void CError::SetError(INFOMGR_STATUS status) {
  if (IsValidStatusValue(status) != 0) return;
  const IM_BYTE priority = GetStatusPriority(status);
  // Keeps the most pressing status seen so far, and on a tie the earlier one. After 0x80000004
  // (priority 3), 0x80000008 (priority 2) replaces it, while 0x80000005 (priority 4) is dropped.
  if (error_ == 0 || priority < priority_) {
    error_ = status;
    priority_ = priority;
  }
}

// ---------------------------------------------------------------------------- version

IM_DWORD DetailsOf(const char* release, const char* date) {
  // Reads digits and leaves p on the first character that is not one; with no digits it gives 0,
  // so a missing field packs as zero.
  auto number = [](const char*& p) {
    IM_DWORD v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<IM_DWORD>(*p++ - '0');
    return v;
  };
  const char* p = date;
  const IM_DWORD month = number(p);
  if (*p == '/') ++p;
  const IM_DWORD day = number(p);
  if (*p == '/') ++p;
  const IM_DWORD year = number(p);
  p = release;
  const IM_DWORD major = number(p);
  if (*p == '.') ++p;
  const IM_DWORD minor = number(p);
  // Release 1.3 with month 4, day 20 and year 21 packs to 0x13041415. The masks keep an oversized
  // field out of its neighbours, so a four-digit year keeps just its low byte.
  return ((major & 0xF) << 28) | ((minor & 0xF) << 24) | ((month & 0xFF) << 16) | ((day & 0xFF) << 8) |
         (year & 0xFF);
}

IM_DWORD getDetails() { return DetailsOf(kInfoMgrRelease, kInfoMgrBuildDate); }

// ---------------------------------------------------------------------------- objects

CInfoMgr::CInfoMgr() : globals_(*pstGlobalData) {}

CInfoMgr::CInfoMgr(IM_DWORD type, const IM_SHAREDLIBRARYINDEX* index)
    : list_(new CInfoMgrList), globals_(*pstGlobalData) {
  // The object's own type is stored on its outer list, apart from the types of the relation lists
  // inside it.
  list_->SetType(type);
  if (index != nullptr) SetSOHandleAndDriverIndex(index);
}

// Frees the lists but not the objects in them. Other objects may list this one by bare pointer, so
// those entries must be gone or unused before it is deleted.
CInfoMgr::~CInfoMgr() { delete list_; }

void CInfoMgr::SetSOHandleAndDriverIndex(const IM_SHAREDLIBRARYINDEX* index) {
  soHandle_ = index->pIM_SOIndex;
  driverIndex_ = index->dwDriverIndex;
}

INFOMGR_STATUS CInfoMgr::IMBX_OpenObject(CInfoMgrHandle*, IM_DWORD, CInfoMgrHandle**, IM_PVOID, IM_PDWORD) {
  return kInfoMgrStatusNotImplemented;
}

INFOMGR_STATUS CInfoMgr::IMBX_GetObjectInfo(CInfoMgrHandle*, IM_LONG, IM_LONG, IM_PVOID, IM_PDWORD) {
  return kInfoMgrStatusUnsupported;
}

INFOMGR_STATUS CInfoMgr::IMBX_ControlObject(CInfoMgrHandle*, IM_LONG, IM_DWORD, IM_PVOID, IM_PDWORD, IM_PVOID,
                                            IM_DWORD) {
  return kInfoMgrStatusUnsupported;
}

// After success the handle must not be used again: it is freed at once, or later when its last
// child is closed.
INFOMGR_STATUS CInfoMgr::IMBX_CloseObject(CInfoMgrHandle* handle) {
  if (handle == nullptr) return kInfoMgrStatusInvalidHandle;
  CInfoMgrHandle::Close(handle);
  return kInfoMgrStatusSuccess;
}

// Callers count index up from 0 until no more objects are reported. Each success creates a new
// handle, even for a child enumerated before, and each must be closed.
INFOMGR_STATUS CInfoMgr::IMBX_EnumObject(CInfoMgrHandle* parent, IM_DWORD childType, IM_LONG index,
                                         CInfoMgrHandle** out, IM_PVOID reserved1, IM_PDWORD reserved2) {
  if (parent == nullptr || parent->GetDeviceObject() == nullptr) return kInfoMgrStatusInvalidHandle;
  if (reserved1 != nullptr || reserved2 != nullptr || out == nullptr) return kInfoMgrStatusInvalidParameter;
  const INFOMGR_STATUS supported = IsSupportedEnumeration(childType);
  if (supported == kInfoMgrStatusNotImplemented || supported == kInfoMgrStatusUnsupported) return supported;
  // Just the two codes above are passed on to the caller; another non-zero answer is reported as
  // an internal error.
  if (supported != 0) return kInfoMgrStatusInternal;
  if (list_ == nullptr) return kInfoMgrStatusInternal;
  ObjectList* children = list_->GetList(childType);
  if (children == nullptr) return kInfoMgrStatusNoMoreObjects;
  // A negative index turns into a huge unsigned position, beyond the 256 reachable elements, so it
  // ends the enumeration just as index 256 does.
  CInfoMgr* child = children->GetElementAt(static_cast<IM_DWORD>(index));
  if (child == nullptr) return kInfoMgrStatusNoMoreObjects;
  *out = CInfoMgrHandle::Create(parent, child);
  return kInfoMgrStatusSuccess;
}

// Creates the typed list on first use. The duplicate check compares pointers, so two distinct but
// equal objects can both be added; UpdateParent and UpdateList test equality first.
INFOMGR_STATUS CInfoMgr::AddToList(CInfoMgr* object, IM_DWORD type) {
  if (list_ == nullptr) return kInfoMgrStatusInternal;
  if (object == nullptr || type == 0) return kInfoMgrStatusInvalidParameter;
  ObjectList* typed = list_->GetList(type);
  if (typed == nullptr) typed = list_->AddList(type);
  if (!typed->IsExist(object)) typed->Add(object);
  return kInfoMgrStatusSuccess;
}

// Lists the child here, then also under the ancestors the child itself knows, so they can reach it
// directly. The second step runs even if an equal object was already listed here.
INFOMGR_STATUS CInfoMgr::UpdateParent(CInfoMgr* child, IM_DWORD type) {
  if (child == nullptr || type == 0) return kInfoMgrStatusInvalidParameter;
  if (list_ == nullptr || list_->IsExist(child, type) == nullptr) {
    if (AddToList(child, type) != 0) return kInfoMgrStatusInternal;
  }
  if (child->list_ == nullptr) return kInfoMgrStatusInternal;
  const IM_DWORD classType = ClassType();
  for (ObjectList* l = child->list_->FirstList(); l != nullptr; l = child->list_->NextList(l)) {
    // Only the newest entry of each list counts as the current ancestor: if the child lists A and
    // then B under one type, B alone gets the child.
    CInfoMgr* last = l->GetLast();
    if (last != nullptr && IsParent(classType, last->GetType(), type)) last->AddToList(child, type);
  }
  return kInfoMgrStatusSuccess;
}

INFOMGR_STATUS CInfoMgr::UpdateList(const CInfoMgr& other) {
  if (other.list_ == nullptr) return kInfoMgrStatusInvalidParameter;
  if (list_ == nullptr) return kInfoMgrStatusInternal;
  for (ObjectList* l = other.list_->FirstList(); l != nullptr; l = other.list_->NextList(l)) {
    const IM_DWORD type = l->GetType();
    l->ForEach([&](CInfoMgr* o) {
      // For types without an equality this test finds nothing, and the pointer check in AddToList
      // is what keeps out repeats.
      if (list_->IsExist(o, type) == nullptr) AddToList(o, type);
    });
  }
  return kInfoMgrStatusSuccess;
}

// Copies to this object the newest entry of each of the other's lists whose type is an ancestor of
// this object's type. Unlike UpdateParent, it does not add this object to those ancestors.
INFOMGR_STATUS CInfoMgr::DetectionPath(CInfoMgr* other, IM_DWORD classType) {
  if (other == nullptr || other->list_ == nullptr) return kInfoMgrStatusInvalidParameter;
  const IM_DWORD own = GetType();
  const IM_DWORD otherType = other->GetType();
  for (ObjectList* l = other->list_->FirstList(); l != nullptr; l = other->list_->NextList(l)) {
    const IM_DWORD t = l->GetType();
    if (!IsParent(classType, t, own)) continue;
    // In class 2 a host controller and a remote device do not pass each other on as ancestors,
    // whichever of the two is the source.
    if (classType == 2 && ((t == kInfoMgrObjectHostController && otherType == kInfoMgrObjectRemoteDevice) ||
                           (t == kInfoMgrObjectRemoteDevice && otherType == kInfoMgrObjectHostController))) {
      continue;
    }
    if (CInfoMgr* last = l->GetLast()) AddToList(last, t);
  }
  return kInfoMgrStatusSuccess;
}

void CInfoMgr::DeleteParentLists() {
  if (list_ == nullptr) return;
  const IM_DWORD classType = ClassType();
  const IM_DWORD own = GetType();
  for (ObjectList* l = list_->FirstList(); l != nullptr; l = list_->NextList(l)) {
    const IM_DWORD t = l->GetType();
    // Types 1 to 4 are the topology lists. Topology and ClassType read them, so emptying them
    // would lose the class needed for later ancestry checks.
    if (t >= 1 && t <= 4) continue;
    // The list is emptied but stays in place, which lets NextList find it and carry on the walk.
    if (IsParent(classType, t, own)) l->Empty();
  }
}

// Clears the ancestor lists of the objects listed here, one level deep.
void CInfoMgr::PurgeAllPLists() {
  if (list_ == nullptr) return;
  for (ObjectList* l = list_->FirstList(); l != nullptr; l = list_->NextList(l)) {
    l->ForEach([](CInfoMgr* o) { o->DeleteParentLists(); });
  }
}

bool CInfoMgr::IsParent(IM_DWORD classType, IM_DWORD ancestorType, IM_DWORD descendantType) const {
  return CParentChild::IsParent(classType, ancestorType, descendantType);
}

CInfoMgr* CInfoMgr::Topology() const {
  if (list_ == nullptr) return nullptr;
  for (ObjectList* l = list_->FirstList(); l != nullptr; l = list_->NextList(l)) {
    // The first topology list decides: if it is empty the result is null, and later lists are not
    // tried.
    if (l->GetType() >= 1 && l->GetType() <= 4) return l->GetFirst();
  }
  return nullptr;
}

IM_DWORD CInfoMgr::ClassType() const {
  const CInfoMgr* top = Topology();
  return top != nullptr ? top->GetType() : 0;
}

// The result is the topology's own entry, which may be a different instance from the equal object
// passed in.
CInfoMgr* CInfoMgr::IsDeviceExistInTopology(const CInfoMgr* object) const {
  if (object == nullptr) return nullptr;
  const CInfoMgr* top = Topology();
  if (top == nullptr || top->list_ == nullptr) return nullptr;
  return top->list_->IsExist(object, object->GetType());
}

ObjectList* CInfoMgr::GetPList() const {
  if (list_ == nullptr) return nullptr;
  const IM_DWORD parent = Parent();
  ObjectList* l = list_->GetList(parent);
  // The fallback applies only when the parent type has no list at all; an existing but empty list
  // is returned as it is.
  if (l == nullptr) l = list_->GetList(NextParent(parent));
  return l;
}

INFOMGR_STATUS CInfoMgr::UpdateVersion(INFOMGR_VERSION_INFO* buffer, IM_DWORD size) {
  if (buffer == nullptr) return kInfoMgrStatusInvalidParameter;
  INFOMGR_VERSION_INFO v{};
  v.dwInfoMgrVersion = 0x01034201;
  v.bVersionQualifier = 5;
  // A short buffer still gets the leading bytes that fit, and in a larger one the bytes past the
  // structure stay untouched; the status tells the two cases apart.
  std::memcpy(buffer, &v, size < sizeof v ? size : sizeof v);
  return size < sizeof v ? kInfoMgrStatusBufferTooSmall : size > sizeof v ? kInfoMgrStatusBufferTooBig : 0;
}

// ---------------------------------------------------------------------------- lists

CInfoMgrList::~CInfoMgrList() {
  // The outer list does not own its data, so the typed lists must be deleted while it can still be
  // walked.
  lists_->ForEach([](ObjectList* l) { delete l; });
  delete lists_;
}

ObjectList* CInfoMgrList::GetList(IM_DWORD type) const {
  // GetNext searches for the current pointer from the front, so the walk relies on each typed list
  // being present once; a repeated pointer would send it back and loop.
  for (ObjectList* l = lists_->GetFirst(); l != nullptr; l = lists_->GetNext(l)) {
    if (l->GetType() == type) return l;
  }
  return nullptr;
}

// Does not look for an existing list of this type. Callers check GetList first, as a second list
// would stay hidden behind the first.
ObjectList* CInfoMgrList::AddList(IM_DWORD type) {
  auto* l = new ObjectList;
  l->SetType(type);
  try {
    lists_->Add(l);
  } catch (...) {
    // Until Add succeeds nothing else refers to the new list, so it is freed here.
    delete l;
    throw;
  }
  return l;
}

CInfoMgr* CInfoMgrList::GetNext(CInfoMgr* object, IM_DWORD type) const {
  ObjectList* l = GetList(type);
  return l != nullptr ? l->GetNext(object) : nullptr;
}

CInfoMgr* CInfoMgrList::IsExist(const CInfoMgr* object, IM_DWORD type) const {
  ObjectList* l = GetList(type);
  if (l == nullptr || object == nullptr) return nullptr;
  CInfoMgr* found = nullptr;
  l->ForEach([&](CInfoMgr* o) {
    // ForEach cannot stop early, so the null test on found is what keeps the first match.
    if (found == nullptr && o != nullptr && ObjectsEqual(type, *o, *object)) found = o;
  });
  return found;
}

IM_WORD CInfoMgrList::GetPosition(const CInfoMgr* object, IM_DWORD type) const {
  ObjectList* l = GetList(type);
  if (l == nullptr || object == nullptr) return 0xFFFF;
  IM_WORD at = 0;
  IM_WORD found = 0xFFFF;
  l->ForEach([&](CInfoMgr* o) {
    if (found == 0xFFFF && o != nullptr && ObjectsEqual(type, *o, *object)) found = at;
    // Null entries never match but still take up a position, which keeps the count in step with
    // GetElementAt.
    ++at;
  });
  return found;
}

}  // namespace imgr
