// MIB definition and pairs tables of the foundation package build of the peer manager.
// One block per registry object: its rows in item order, each row the MIB name,
// the dotted OID of the column (TABLE) or object (SCALAR), the number of index
// sub-ids naming a row, the registry path and the kind.
#include "peer/tables.h"

namespace torvex::peer {
namespace {

constexpr pair_row kRows[] = {
    // host/filesys
    {"vqxHoFileSysIndex", "1.3.6.1.4.1.232.11.2.4.1.1.1", 1, "host/filesys", TABLE},
    {"vqxHoFileSysDesc", "1.3.6.1.4.1.232.11.2.4.1.1.2", 1, "host/filesys", TABLE},
    {"vqxHoFileSysSpaceTotal", "1.3.6.1.4.1.232.11.2.4.1.1.3", 1, "host/filesys", TABLE},
    {"vqxHoFileSysSpaceUsed", "1.3.6.1.4.1.232.11.2.4.1.1.4", 1, "host/filesys", TABLE},
    {"vqxHoFileSysPercentSpaceUsed", "1.3.6.1.4.1.232.11.2.4.1.1.5", 1, "host/filesys", TABLE},
    {"vqxHoFileSysAllocUnitsTotal", "1.3.6.1.4.1.232.11.2.4.1.1.6", 1, "host/filesys", TABLE},
    {"vqxHoFileSysAllocUnitsUsed", "1.3.6.1.4.1.232.11.2.4.1.1.7", 1, "host/filesys", TABLE},
    // host/misc
    {"vqxHoMibRevMajor", "1.3.6.1.4.1.232.11.1.1", 0, "host/misc", SCALAR},
    {"vqxHoMibRevMinor", "1.3.6.1.4.1.232.11.1.2", 0, "host/misc", SCALAR},
    {"vqxHoMibCondition", "1.3.6.1.4.1.232.11.1.3", 0, "host/misc", SCALAR},
    {"vqxHoOsCommonPollFreq", "1.3.6.1.4.1.232.11.2.1.4.1", 0, "host/misc", SCALAR},
    {"vqxHoSwVerNextIndex", "1.3.6.1.4.1.232.11.2.7.1", 0, "host/misc", SCALAR},
    {"vqxHoGenericData", "1.3.6.1.4.1.232.11.2.8.1", 0, "host/misc", SCALAR},
    {"vqxHoMibStatusArray", "1.3.6.1.4.1.232.11.2.10.1", 0, "host/misc", SCALAR},
    {"vqxHoConfigChangedDate", "1.3.6.1.4.1.232.11.2.10.2", 0, "host/misc", SCALAR},
    {"vqxHoGUID", "1.3.6.1.4.1.232.11.2.10.3", 0, "host/misc", SCALAR},
    {"vqxHoCodeServer", "1.3.6.1.4.1.232.11.2.10.4", 0, "host/misc", SCALAR},
    {"vqxHoWebMgmtPort", "1.3.6.1.4.1.232.11.2.10.5", 0, "host/misc", SCALAR},
    {"vqxHoTrapFlags", "1.3.6.1.4.1.232.11.2.11.1", 0, "host/misc", SCALAR},
    {"vqxHoClientLastModified", "1.3.6.1.4.1.232.11.2.12.1", 0, "host/misc", SCALAR},
    // host/info
    {"vqxHoName", "1.3.6.1.4.1.232.11.2.2.1", 0, "host/info", SCALAR},
    {"vqxHoVersion", "1.3.6.1.4.1.232.11.2.2.2", 0, "host/info", SCALAR},
    {"vqxHoDesc", "1.3.6.1.4.1.232.11.2.2.3", 0, "host/info", SCALAR},
    {"vqxHoOsType", "1.3.6.1.4.1.232.11.2.2.4", 0, "host/info", SCALAR},
    {"vqxHoTelnet", "1.3.6.1.4.1.232.11.2.2.5", 0, "host/info", SCALAR},
    {"vqxHoSystemRole", "1.3.6.1.4.1.232.11.2.2.6", 0, "host/info", SCALAR},
    {"vqxHoSystemRoleDetail", "1.3.6.1.4.1.232.11.2.2.7", 0, "host/info", SCALAR},
    // host/cpu
    {"vqxHoCpuUtilUnitIndex", "1.3.6.1.4.1.232.11.2.3.1.1.1", 1, "host/cpu", TABLE},
    {"vqxHoCpuUtilMin", "1.3.6.1.4.1.232.11.2.3.1.1.2", 1, "host/cpu", TABLE},
    {"vqxHoCpuUtilFiveMin", "1.3.6.1.4.1.232.11.2.3.1.1.3", 1, "host/cpu", TABLE},
    {"vqxHoCpuUtilThirtyMin", "1.3.6.1.4.1.232.11.2.3.1.1.4", 1, "host/cpu", TABLE},
    {"vqxHoCpuUtilHour", "1.3.6.1.4.1.232.11.2.3.1.1.5", 1, "host/cpu", TABLE},
    {"vqxHoCpuUtilHwLocation", "1.3.6.1.4.1.232.11.2.3.1.1.6", 1, "host/cpu", TABLE},
    // host/swver
    {"vqxHoSwVerIndex", "1.3.6.1.4.1.232.11.2.7.2.1.1", 1, "host/swver", TABLE},
    {"vqxHoSwVerStatus", "1.3.6.1.4.1.232.11.2.7.2.1.2", 1, "host/swver", TABLE},
    {"vqxHoSwVerType", "1.3.6.1.4.1.232.11.2.7.2.1.3", 1, "host/swver", TABLE},
    {"vqxHoSwVerName", "1.3.6.1.4.1.232.11.2.7.2.1.4", 1, "host/swver", TABLE},
    {"vqxHoSwVerDescription", "1.3.6.1.4.1.232.11.2.7.2.1.5", 1, "host/swver", TABLE},
    {"vqxHoSwVerDate", "1.3.6.1.4.1.232.11.2.7.2.1.6", 1, "host/swver", TABLE},
    {"vqxHoSwVerLocation", "1.3.6.1.4.1.232.11.2.7.2.1.7", 1, "host/swver", TABLE},
    {"vqxHoSwVerVersion", "1.3.6.1.4.1.232.11.2.7.2.1.8", 1, "host/swver", TABLE},
    {"vqxHoSwVerVersionBinary", "1.3.6.1.4.1.232.11.2.7.2.1.9", 1, "host/swver", TABLE},
    // host/memory
    {"vqxHoPhysicalMemorySize", "1.3.6.1.4.1.232.11.2.13.1", 0, "host/memory", SCALAR},
    {"vqxHoPhysicalMemoryFree", "1.3.6.1.4.1.232.11.2.13.2", 0, "host/memory", SCALAR},
    {"vqxHoPagingMemorySize", "1.3.6.1.4.1.232.11.2.13.3", 0, "host/memory", SCALAR},
    {"vqxHoPagingMemoryFree", "1.3.6.1.4.1.232.11.2.13.4", 0, "host/memory", SCALAR},
    // threshold/misc
    {"vqxMeMibRevMajor", "1.3.6.1.4.1.232.10.1.1", 0, "threshold/misc", SCALAR},
    {"vqxMeMibRevMinor", "1.3.6.1.4.1.232.10.1.2", 0, "threshold/misc", SCALAR},
    {"vqxMeMibCondition", "1.3.6.1.4.1.232.10.1.3", 0, "threshold/misc", SCALAR},
    {"vqxMeOsCommonPollFreq", "1.3.6.1.4.1.232.10.2.1.4.1", 0, "threshold/misc", SCALAR},
    {"vqxMeAlarmNextIndex", "1.3.6.1.4.1.232.10.2.2.1", 0, "threshold/misc", SCALAR},
    // threshold/entry
    {"vqxMeAlarmIndex", "1.3.6.1.4.1.232.10.2.2.2.1.1", 1, "threshold/entry", TABLE},
    {"vqxMeAlarmInterval", "1.3.6.1.4.1.232.10.2.2.2.1.2", 1, "threshold/entry", TABLE},
    {"vqxMeAlarmVariable", "1.3.6.1.4.1.232.10.2.2.2.1.3", 1, "threshold/entry", TABLE},
    {"vqxMeAlarmSampleType", "1.3.6.1.4.1.232.10.2.2.2.1.4", 1, "threshold/entry", TABLE},
    {"vqxMeAlarmValue", "1.3.6.1.4.1.232.10.2.2.2.1.5", 1, "threshold/entry", TABLE},
    {"vqxMeAlarmStartupAlarm", "1.3.6.1.4.1.232.10.2.2.2.1.6", 1, "threshold/entry", TABLE},
    {"vqxMeAlarmRisingThreshold", "1.3.6.1.4.1.232.10.2.2.2.1.7", 1, "threshold/entry", TABLE},
    {"vqxMeAlarmFallingThreshold", "1.3.6.1.4.1.232.10.2.2.2.1.8", 1, "threshold/entry", TABLE},
    {"vqxMeAlarmPermanence", "1.3.6.1.4.1.232.10.2.2.2.1.9", 1, "threshold/entry", TABLE},
    {"vqxMeAlarmOwner", "1.3.6.1.4.1.232.10.2.2.2.1.10", 1, "threshold/entry", TABLE},
    {"vqxMeAlarmStatus", "1.3.6.1.4.1.232.10.2.2.2.1.11", 1, "threshold/entry", TABLE},
    {"vqxMeAlarmSeverity", "1.3.6.1.4.1.232.10.2.2.2.1.12", 1, "threshold/entry", TABLE},
    {"vqxMeAlarmExtendedDescription", "1.3.6.1.4.1.232.10.2.2.2.1.13", 1, "threshold/entry", TABLE},
    // host/appliance
    {"vqxApMibRevMajor", "1.3.6.1.4.1.232.21.1.1", 0, "host/appliance", SCALAR},
    {"vqxApMibRevMinor", "1.3.6.1.4.1.232.21.1.2", 0, "host/appliance", SCALAR},
    {"vqxApMibCondition", "1.3.6.1.4.1.232.21.1.3", 0, "host/appliance", SCALAR},
    {"vqxApOsCommonPollFreq", "1.3.6.1.4.1.232.21.2.1.4.1", 0, "host/appliance", SCALAR},
    {"vqxApApplianceId", "1.3.6.1.4.1.232.21.2.2.1", 0, "host/appliance", SCALAR},
    {"vqxApApplianceDescription", "1.3.6.1.4.1.232.21.2.2.2", 0, "host/appliance", SCALAR},
};

}  // namespace

// Every call returns the same function-local static, so the reference and the pointers in it stay
// valid while the program runs, and callers read kRows in place rather than a copy. Whoever adds
// or removes a row must also adjust tables_test.cpp, which expects 70 rows, nine distinct paths
// and only the branches 10, 11 and 21. The object list must follow too: zagobjgen turns these rows
// into the lines of foundation.objects, so a new row reaches that list only when the tool is run
// again. Each OID must begin with 1.3.6.1.4.1.232. because the tool cuts off a prefix of that
// length.
const package_tables& tables_foundation() {
  // The count is the size of the whole array divided by the size of one row, at present 70, so it
  // follows the table without being edited. This works only while kRows is visible here as an
  // array; through a pointer, sizeof would give the size of the pointer. The word is more than a
  // label: the test asks tables_for for this same word, and zagobjgen accepts it as an argument
  // and forms the name of the output file from it. Changing it therefore means changing those
  // places as well.
  static const package_tables t{"foundation", kRows, sizeof kRows / sizeof kRows[0]};
  return t;
}

}  // namespace torvex::peer
