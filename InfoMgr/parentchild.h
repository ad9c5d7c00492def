// The shape of each class's device tree: which type sits directly below which
// (immediate-child tables), which child types may be enumerated from which
// type (validity tables) and which type is an ancestor of which.
#pragma once

#include "InfoMgr/infomgr.h"

namespace imgr {

struct ChildRow {
  IM_DWORD parent;
  IM_DWORD child;  // 0: the parent has no children
};
struct ValidityRow {
  IM_DWORD parent;
  IM_DWORD child;
  IM_BYTE supported;
};

class CParentChild {
 public:
  static const ChildRow ArrayImmediateChildTable[];
  static const ChildRow FCImmediateChildTable[];
  static const ChildRow SCSIImmediateChildTable[];
  static const ValidityRow ArrayValidParentChildTable[];
  static const ValidityRow FCValidParentChildTable[];
  static const ValidityRow SCSIValidParentChildTable[];
  static const IM_BYTE bArrayChildTableSize;
  static const IM_BYTE bFCChildTableSize;
  static const IM_BYTE bSCSIChildTableSize;
  static const IM_BYTE bArrayValidityTableSize;
  static const IM_BYTE bFCValidityTableSize;
  static const IM_BYTE bSCSIValidityTableSize;

  static IM_DWORD ArrayParent(IM_DWORD child);
  static IM_DWORD ArrayParent(IM_DWORD child, IM_DWORD previous);
  static IM_DWORD FCParent(IM_DWORD child);
  static IM_DWORD SCSIParent(IM_DWORD child);
  static IM_DWORD ArrayChild(IM_DWORD parent, IM_DWORD previous);
  static IM_DWORD FCChild(IM_DWORD parent, IM_DWORD previous);
  static IM_DWORD SCSIChild(IM_DWORD parent, IM_DWORD previous);
  // 0 supported, 0x80000000 listed as not supported, 0x80000004 not listed.
  static INFOMGR_STATUS ArrayValidate(IM_DWORD parent, IM_DWORD child);
  static INFOMGR_STATUS FCValidate(IM_DWORD parent, IM_DWORD child);
  static INFOMGR_STATUS SCSIValidate(IM_DWORD parent, IM_DWORD child);
  static bool IsParent(IM_DWORD classType, IM_DWORD ancestorType, IM_DWORD descendantType);

  // The same by class code (1 fibre channel, 2 host array, 3 host SCSI); 0 or
  // 0x80000004 for any other class.
  static IM_DWORD Child(IM_DWORD classType, IM_DWORD parent, IM_DWORD previous);
  static IM_DWORD Parent(IM_DWORD classType, IM_DWORD child);
  static IM_DWORD NextParent(IM_DWORD classType, IM_DWORD child, IM_DWORD previous);
  static INFOMGR_STATUS Validate(IM_DWORD classType, IM_DWORD parent, IM_DWORD child);
};

}  // namespace imgr
