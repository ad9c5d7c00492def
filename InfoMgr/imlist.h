// The library's one list: a doubly linked list of pointers that never owns
// what it points to, and CInfoMgrList, an object's relation lists (one typed
// list per object type).
#pragma once

#include "InfoMgr/infomgr.h"

namespace imgr {

class CInfoMgr;

template <typename T>
struct ListElement {
  ListElement* previous = nullptr;
  ListElement* next = nullptr;
  T data{};
  explicit ListElement(T d) : data(d) {}
  virtual ~ListElement() = default;
};

template <typename T>
class List {
 public:
  List() = default;
  ~List() { Empty(); }
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  void SetType(IM_DWORD type) { type_ = type; }
  IM_DWORD GetType() const { return type_; }

  void Add(T data) {
    auto* e = new ListElement<T>(data);
    e->previous = last_;
    if (last_ != nullptr) {
      last_->next = e;
    } else {
      first_ = e;
    }
    last_ = e;
  }
  T GetFirst() const { return first_ != nullptr ? first_->data : T{}; }
  T GetLast() const { return last_ != nullptr ? last_->data : T{}; }
  // The data after the first element holding `data`; none when `data` is not
  // in the list or is the last.
  T GetNext(T data) const {
    for (auto* e = first_; e != nullptr; e = e->next) {
      if (e->data == data) return e->next != nullptr ? e->next->data : T{};
    }
    return T{};
  }
  // Positions count in 8 bits: only the first 256 elements are reachable.
  T GetElementAt(IM_DWORD position) const {
    if (position > 0xFF) return T{};
    IM_BYTE at = 0;
    for (auto* e = first_; e != nullptr; e = e->next, ++at) {
      if (at == position) return e->data;
      if (at == 0xFF) break;
    }
    return T{};
  }
  bool IsExist(T data) const {
    for (auto* e = first_; e != nullptr; e = e->next) {
      if (e->data == data) return true;
    }
    return false;
  }
  // Releases every element; the data are not touched.
  void Empty() {
    while (first_ != nullptr) {
      auto* e = first_;
      first_ = e->next;
      delete e;
    }
    last_ = nullptr;
  }
  // Walks the data front to back.
  template <typename F>
  void ForEach(F&& f) const {
    for (auto* e = first_; e != nullptr; e = e->next) f(e->data);
  }

 private:
  ListElement<T>* first_ = nullptr;
  ListElement<T>* last_ = nullptr;
  IM_DWORD type_ = 0;
};

using ObjectList = List<CInfoMgr*>;

// An object's relation lists: at most one typed list per object type.
class CInfoMgrList {
 public:
  CInfoMgrList() : lists_(new List<ObjectList*>) {}
  ~CInfoMgrList();
  CInfoMgrList(const CInfoMgrList&) = delete;
  CInfoMgrList& operator=(const CInfoMgrList&) = delete;

  void SetType(IM_DWORD type) { lists_->SetType(type); }
  IM_DWORD GetType() const { return lists_ != nullptr ? lists_->GetType() : 0; }
  List<ObjectList*>* GetList() const { return lists_; }

  ObjectList* FirstList() const { return lists_->GetFirst(); }
  ObjectList* NextList(ObjectList* list) const { return lists_->GetNext(list); }
  ObjectList* GetList(IM_DWORD type) const;
  // Appends a new empty typed list.
  ObjectList* AddList(IM_DWORD type);

  CInfoMgr* GetNext(CInfoMgr* object, IM_DWORD type) const;
  // The first object of the typed list that equals `object` by its type's
  // equality (none for types without one).
  CInfoMgr* IsExist(const CInfoMgr* object, IM_DWORD type) const;
  // Its position (16 bits), 65535 when none is equal.
  IM_WORD GetPosition(const CInfoMgr* object, IM_DWORD type) const;

 private:
  List<ObjectList*>* lists_;
};

// Equality of two objects as the relation lists of `type` compare them.
bool ObjectsEqual(IM_DWORD type, const CInfoMgr& listed, const CInfoMgr& object);

}  // namespace imgr
