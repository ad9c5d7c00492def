/*
 * Answers, from fixed tables, which object types sit above or below each other in the device tree
 * of classes 1, 2 and 3. Child, Parent and Validate pick a class by its number and call that
 * class's own method, which hands its table and row count to a shared linear scan. IsParent works
 * without the tables: its ancestor lists are written out by hand and must be kept in step with
 * them. Type 0 means "no such type", and any other class, 4 included, gets 0, false or the
 * unsupported status.
 */
#include "InfoMgr/parentchild.h"

#include <initializer_list>

namespace imgr {

namespace {

constexpr IM_DWORD HC = 0x8000, RC = 0x8007, CH = 0x8002, LD = 0x8003, X4 = 0x8004, PD = 0x8005, X8 = 0x8008;

// The first row naming the child wins, so row order decides which parent is reported when a type
// has several. A class number is never a child, so a walk upwards ends with 0 there.
IM_DWORD ParentOf(const ChildRow* rows, int n, IM_DWORD child) {
  for (int i = 0; i < n; ++i) {
    if (rows[i].child == child) return rows[i].parent;
  }
  return 0;
}

// Resumes a walk from the previous child instead of keeping a cursor. In the class 2 table, parent
// 0x8000 yields 0x8007, then 0x8005, then 0x8003, then 0.
IM_DWORD ChildOf(const ChildRow* rows, int n, IM_DWORD parent, IM_DWORD previous) {
  int i = 0;
  if (previous != 0) {
    while (i < n && !(rows[i].parent == parent && rows[i].child == previous)) ++i;
    // A previous type that is not a child of this parent ends the walk rather than restarting it.
    if (i == n) return 0;
    ++i;
  }
  for (; i < n; ++i) {
    if (rows[i].parent == parent) return rows[i].child;
  }
  return 0;
}

// Three outcomes: a row marked 1 gives success, a row marked 0 gives not implemented, and an
// unlisted pair gives unsupported. The first match decides, so {2, RC, 1} must stay ahead of {2,
// RC, 0}.
INFOMGR_STATUS ValidateIn(const ValidityRow* rows, int n, IM_DWORD parent, IM_DWORD child) {
  for (int i = 0; i < n; ++i) {
    if (rows[i].parent == parent && rows[i].child == child) {
      return rows[i].supported != 0 ? kInfoMgrStatusSuccess : kInfoMgrStatusNotImplemented;
    }
  }
  return kInfoMgrStatusUnsupported;
}

bool In(IM_DWORD v, std::initializer_list<IM_DWORD> set) {
  for (IM_DWORD x : set) {
    if (x == v) return true;
  }
  return false;
}

}  // namespace

// Row order is the walking order, both down and up. The RC rows for PD and LD precede the HC rows,
// so RC is their first parent and HC the next. A child of 0 marks a leaf.
const ChildRow CParentChild::ArrayImmediateChildTable[] = {
    {2, HC}, {HC, RC}, {RC, PD}, {RC, LD}, {HC, PD}, {HC, LD}, {PD, 0}, {LD, 0},
};
const ChildRow CParentChild::FCImmediateChildTable[] = {
    {1, HC}, {HC, RC}, {RC, CH}, {CH, PD}, {CH, LD}, {PD, 0}, {LD, 0},
};
const ChildRow CParentChild::SCSIImmediateChildTable[] = {
    {3, HC},
    {HC, PD},
    {PD, 0},
};

// Unlike the child tables, these also accept pairs that skip levels, such as {2, PD}.
const ValidityRow CParentChild::ArrayValidParentChildTable[] = {
    {2, HC, 1},  {2, RC, 1},  {2, CH, 0},  {2, LD, 1},  {2, PD, 1},  {2, RC, 0},  {2, X4, 0},
    {HC, RC, 1}, {HC, CH, 0}, {HC, LD, 1}, {HC, PD, 1}, {HC, RC, 0}, {RC, CH, 0}, {RC, LD, 1},
    {RC, PD, 1}, {RC, RC, 0}, {CH, LD, 0}, {CH, PD, 0}, {LD, CH, 0},
};
const ValidityRow CParentChild::FCValidParentChildTable[] = {
    {1, HC, 1},  {1, RC, 1},  {1, CH, 1},  {1, LD, 1},  {1, PD, 1},  {1, RC, 0},  {1, X4, 0},
    {HC, RC, 1}, {HC, CH, 1}, {HC, RC, 0}, {HC, X4, 0}, {RC, CH, 0}, {RC, LD, 1}, {RC, PD, 1},
    {RC, RC, 0}, {CH, RC, 1}, {CH, LD, 1}, {CH, PD, 1}, {LD, CH, 0},
};
const ValidityRow CParentChild::SCSIValidParentChildTable[] = {
    {3, HC, 1}, {3, CH, 0},  {3, PD, 1},  {3, RC, 0},  {3, X8, 0},  {3, X4, 0},
    {HC, CH, 0}, {HC, PD, 1}, {HC, RC, 0}, {HC, X8, 0}, {CH, PD, 0},
};

// These counts bound the scans. The assertions below compare the tables with literals, not with
// these constants, so a new row needs both changed.
const IM_BYTE CParentChild::bArrayChildTableSize = 8;
const IM_BYTE CParentChild::bFCChildTableSize = 7;
const IM_BYTE CParentChild::bSCSIChildTableSize = 3;
const IM_BYTE CParentChild::bArrayValidityTableSize = 19;
const IM_BYTE CParentChild::bFCValidityTableSize = 19;
const IM_BYTE CParentChild::bSCSIValidityTableSize = 11;

static_assert(sizeof(CParentChild::ArrayImmediateChildTable) / sizeof(ChildRow) == 8);
static_assert(sizeof(CParentChild::FCImmediateChildTable) / sizeof(ChildRow) == 7);
static_assert(sizeof(CParentChild::SCSIImmediateChildTable) / sizeof(ChildRow) == 3);
static_assert(sizeof(CParentChild::ArrayValidParentChildTable) / sizeof(ValidityRow) == 19);
static_assert(sizeof(CParentChild::FCValidParentChildTable) / sizeof(ValidityRow) == 19);
static_assert(sizeof(CParentChild::SCSIValidParentChildTable) / sizeof(ValidityRow) == 11);

IM_DWORD CParentChild::ArrayParent(IM_DWORD child) {
  return ParentOf(ArrayImmediateChildTable, bArrayChildTableSize, child);
}

// Finds the row pairing previous with child, then the next row with the same child. For 0x8005,
// previous 0 gives 0x8007, 0x8007 gives 0x8000, and 0x8000 gives 0.
IM_DWORD CParentChild::ArrayParent(IM_DWORD child, IM_DWORD previous) {
  if (previous == 0) return ArrayParent(child);
  int i = 0;
  while (i < bArrayChildTableSize &&
         !(ArrayImmediateChildTable[i].parent == previous && ArrayImmediateChildTable[i].child == child)) {
    ++i;
  }
  // Steps past the matched row; if none matched, the index is already at the end and the result is
  // 0.
  for (++i; i < bArrayChildTableSize; ++i) {
    if (ArrayImmediateChildTable[i].child == child) return ArrayImmediateChildTable[i].parent;
  }
  return 0;
}

IM_DWORD CParentChild::FCParent(IM_DWORD child) { return ParentOf(FCImmediateChildTable, bFCChildTableSize, child); }
IM_DWORD CParentChild::SCSIParent(IM_DWORD child) {
  return ParentOf(SCSIImmediateChildTable, bSCSIChildTableSize, child);
}

IM_DWORD CParentChild::ArrayChild(IM_DWORD parent, IM_DWORD previous) {
  return ChildOf(ArrayImmediateChildTable, bArrayChildTableSize, parent, previous);
}
IM_DWORD CParentChild::FCChild(IM_DWORD parent, IM_DWORD previous) {
  return ChildOf(FCImmediateChildTable, bFCChildTableSize, parent, previous);
}
IM_DWORD CParentChild::SCSIChild(IM_DWORD parent, IM_DWORD previous) {
  return ChildOf(SCSIImmediateChildTable, bSCSIChildTableSize, parent, previous);
}

INFOMGR_STATUS CParentChild::ArrayValidate(IM_DWORD parent, IM_DWORD child) {
  return ValidateIn(ArrayValidParentChildTable, bArrayValidityTableSize, parent, child);
}
INFOMGR_STATUS CParentChild::FCValidate(IM_DWORD parent, IM_DWORD child) {
  // The table lists only 0x8007, so without this 0x8001 would come back as unsupported. The parent
  // is not translated.
  if (child == kInfoMgrObjectRemoteController) child = RC;
  return ValidateIn(FCValidParentChildTable, bFCValidityTableSize, parent, child);
}
INFOMGR_STATUS CParentChild::SCSIValidate(IM_DWORD parent, IM_DWORD child) {
  return ValidateIn(SCSIValidParentChildTable, bSCSIValidityTableSize, parent, child);
}

// Tests ancestry at any depth, not just the immediate parent, and counts the class number itself
// as an ancestor. A type is not its own ancestor.
bool CParentChild::IsParent(IM_DWORD classType, IM_DWORD ancestor, IM_DWORD descendant) {
  switch (classType) {
    case 1:
      if (descendant == HC) return ancestor == 1;
      if (descendant == RC) return In(ancestor, {1, HC});
      if (descendant == CH) return In(ancestor, {1, HC, RC});
      if (descendant == PD || descendant == LD) return In(ancestor, {1, HC, RC, CH});
      return false;
    case 2:
      if (descendant == HC) return ancestor == 2;
      if (descendant == RC) return In(ancestor, {2, HC});
      if (descendant == PD || descendant == LD) return In(ancestor, {2, HC, RC});
      return false;
    case 3:
      if (descendant == HC) return ancestor == 3;
      if (descendant == PD) return In(ancestor, {3, HC});
      return false;
    default:
      return false;
  }
}

IM_DWORD CParentChild::Child(IM_DWORD classType, IM_DWORD parent, IM_DWORD previous) {
  switch (classType) {
    case 1: return FCChild(parent, previous);
    case 2: return ArrayChild(parent, previous);
    case 3: return SCSIChild(parent, previous);
    default: return 0;
  }
}

IM_DWORD CParentChild::Parent(IM_DWORD classType, IM_DWORD child) {
  switch (classType) {
    case 1: return FCParent(child);
    case 2: return ArrayParent(child);
    case 3: return SCSIParent(child);
    default: return 0;
  }
}

// Only in the class 2 table do types have more than one parent, so the other classes have no next
// one.
IM_DWORD CParentChild::NextParent(IM_DWORD classType, IM_DWORD child, IM_DWORD previous) {
  return classType == 2 ? ArrayParent(child, previous) : 0;
}

INFOMGR_STATUS CParentChild::Validate(IM_DWORD classType, IM_DWORD parent, IM_DWORD child) {
  switch (classType) {
    case 1: return FCValidate(parent, child);
    case 2: return ArrayValidate(parent, child);
    case 3: return SCSIValidate(parent, child);
    default: return kInfoMgrStatusUnsupported;
  }
}

}  // namespace imgr
