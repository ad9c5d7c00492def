/*
 * Turns controller, drive, storage box, tape and switch records into objects with a fixed byte
 * layout and writes out those whose bytes changed. The item tables fix each layout; a Move
 * function packs one record through Src in table order, and do_update_fca finds or creates the
 * object, compares, copies and logs it. do_update_fca_all and do_update_fca_Ss_all walk the
 * hardware and mark what they meet, so cleanup_obj_queue, which deletes unmarked objects, has to
 * run after both. SETs take another path: set_action_* goes through blink_action to the
 * controller, using the head stored by FcaSetActionHead.
 */
#include "storage/agents/zagfcad/fca_objects.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "framework/lib.h"

namespace {

constexpr uint8_t U = ITEM_UNSIGNED, S = ITEM_SIGNED, T = ITEM_STRING, R = ITEM_RAW, G = ITEM_GAUGE;
// RW does more than label an item: do_fca_init attaches a SET action to items with this access,
// and to no others.
constexpr uint8_t RD = ACCESS_RD, RW = ACCESS_RDWR;

// In this and the following tables the row order is the data layout. An item starts where the
// sizes of the rows before it end, its row number is its item index, and the matching Move
// function has to supply values in the same order. Inserting or moving a row therefore shifts
// offsets and any item index written as a number further down.
constexpr FcaItem misc_items[] = {
    {"vqxFcaMibRevMajor", 4, S, RD}, {"vqxFcaMibRevMinor", 4, S, RD}, {"vqxFcaMibCondition", 4, S, RD}};

// Rows 6 and 8 are the two lists whose used length varies; MoveHostCntlrData names them by these
// numbers. Their sizes hold 36 and 31 two-byte entries (72 and 62 bytes).
constexpr FcaItem host_items[] = {
    {"vqxFcaHostCntlrIndex", 4, S, RD},          {"vqxFcaHostCntlrSlot", 4, S, RD},
    {"vqxFcaHostCntlrModel", 4, S, RD},          {"vqxFcaHostCntlrStatus", 4, S, RD},
    {"vqxFcaHostCntlrCondition", 4, S, RD},      {"vqxFcaHostCntlrWorldWideName", 256, T, RD},
    {"vqxFcaHostCntlrStorBoxList", 72, R, RD},   {"vqxFcaHostCntlrOverallCondition", 4, S, RD},
    {"vqxFcaHostCntlrTapeCntlrList", 62, R, RD}, {"vqxFcaHostCntlrSerialNumber", 256, T, RD},
    {"vqxFcaHostCntlrWorldWidePortName", 256, T, RD}};

// The writable row is number 12, the index that set_action_array and blink_action test for.
constexpr FcaItem array_items[] = {
    {"vqxFcaCntlrBoxIndex", 4, S, RD},          {"vqxFcaCntlrBoxIoSlot", 4, S, RD},
    {"vqxFcaCntlrModel", 4, S, RD},             {"vqxFcaCntlrFWRev", 256, T, RD},
    {"vqxFcaCntlrStatus", 4, S, RD},            {"vqxFcaCntlrCondition", 4, S, RD},
    {"vqxFcaCntlrProductRev", 256, T, RD},      {"vqxFcaCntlrWorldWideName", 256, T, RD},
    {"vqxFcaCntlrSerialNumber", 256, T, RD},    {"vqxFcaCntlrCurrentRole", 4, S, RD},
    {"vqxFcaCntlrRedundancyType", 4, S, RD},    {"vqxFcaCntlrRedundancyError", 4, S, RD},
    {"vqxFcaCntlrBlinkTime", 4, U, RW},         {"vqxFcaCntlrWorldWideNodeName", 256, T, RD}};

constexpr FcaItem accel_items[] = {
    {"vqxFcaAccelBoxIndex", 4, S, RD},       {"vqxFcaAccelBoxIoSlot", 4, S, RD},
    {"vqxFcaAccelStatus", 4, S, RD},         {"vqxFcaAccelBadData", 4, S, RD},
    {"vqxFcaAccelErrCode", 4, S, RD},        {"vqxFcaAccelBatteryStatus", 4, S, RD},
    {"vqxFcaAccelReadErrs", 4, U, RD},       {"vqxFcaAccelWriteErrs", 4, U, RD},
    {"vqxFcaAccelCondition", 4, S, RD},      {"vqxFcaAccelWriteCache", 4, S, RD},
    {"vqxFcaAccelReadCache", 4, S, RD},      {"vqxFcaAccelSerialNumber", 256, T, RD},
    {"vqxFcaAccelTotalMemory", 4, S, RD}};

// Rows 7, 9 and 14 carry lists of varying length and are named by number in MoveLogicalData. Row
// 13 is the writable one, named by number in set_action_log and blink_action.
constexpr FcaItem log_items[] = {
    {"vqxFcaLogDrvBoxIndex", 4, S, RD},       {"vqxFcaLogDrvIndex", 4, S, RD},
    {"vqxFcaLogDrvFaultTol", 4, S, RD},       {"vqxFcaLogDrvStatus", 4, S, RD},
    {"vqxFcaLogDrvAutoRel", 4, S, RD},        {"vqxFcaLogDrvPercentRebuild", 4, G, RD},
    {"vqxFcaLogDrvHasAccel", 4, S, RD},       {"vqxFcaLogDrvAvailSpares", 256, R, RD},
    {"vqxFcaLogDrvSize", 4, S, RD},           {"vqxFcaLogDrvPhyDrvIDs", 256, R, RD},
    {"vqxFcaLogDrvCondition", 4, S, RD},      {"vqxFcaLogDrvStripeSize", 4, S, RD},
    {"vqxFcaLogDrvOsName", 256, T, RD},       {"vqxFcaLogDrvBlinkTime", 4, U, RW},
    {"vqxFcaLogDrvSpareReplaceMap", 256, R, RD}, {"vqxFcaLogDrvRebuildingPhyDrv", 4, S, RD}};

// This table has the most code tied to its row numbers: MovePhysicalData restores twelve rows by
// number and overwrites row 7, and row 47 is the writable item that set_action_phy accepts. Add
// new rows at the end, or adjust all of those numbers together.
constexpr FcaItem phy_items[] = {
    {"vqxFcaPhyDrvBoxIndex", 4, S, RD},       {"vqxFcaPhyDrvIndex", 4, S, RD},
    {"vqxFcaPhyDrvModel", 256, T, RD},        {"vqxFcaPhyDrvFWRev", 256, T, RD},
    {"vqxFcaPhyDrvBay", 4, S, RD},            {"vqxFcaPhyDrvStatus", 4, S, RD},
    {"vqxFcaPhyDrvUsedReallocs", 4, U, RD},   {"vqxFcaPhyDrvRefHours", 4, U, RD},
    {"vqxFcaPhyDrvHReads", 4, U, RD},         {"vqxFcaPhyDrvReads", 4, U, RD},
    {"vqxFcaPhyDrvHWrites", 4, U, RD},        {"vqxFcaPhyDrvWrites", 4, U, RD},
    {"vqxFcaPhyDrvHSeeks", 4, U, RD},         {"vqxFcaPhyDrvSeeks", 4, U, RD},
    {"vqxFcaPhyDrvHardReadErrs", 4, U, RD},   {"vqxFcaPhyDrvRecvReadErrs", 4, U, RD},
    {"vqxFcaPhyDrvHardWriteErrs", 4, U, RD},  {"vqxFcaPhyDrvRecvWriteErrs", 4, U, RD},
    {"vqxFcaPhyDrvHSeekErrs", 4, U, RD},      {"vqxFcaPhyDrvSeekErrs", 4, U, RD},
    {"vqxFcaPhyDrvSpinupTime", 4, S, RD},     {"vqxFcaPhyDrvFunctTest1", 4, G, RD},
    {"vqxFcaPhyDrvFunctTest2", 4, G, RD},     {"vqxFcaPhyDrvFunctTest3", 4, G, RD},
    {"vqxFcaPhyDrvOtherTimeouts", 4, U, RD},  {"vqxFcaPhyDrvBadRecvReads", 4, U, RD},
    {"vqxFcaPhyDrvBadRecvWrites", 4, U, RD},  {"vqxFcaPhyDrvFormatErrs", 4, U, RD},
    {"vqxFcaPhyDrvNotReadyErrs", 4, U, RD},   {"vqxFcaPhyDrvHasMonInfo", 4, S, RD},
    {"vqxFcaPhyDrvCondition", 4, S, RD},      {"vqxFcaPhyDrvHotPlugs", 4, U, RD},
    {"vqxFcaPhyDrvMediaErrs", 4, U, RD},      {"vqxFcaPhyDrvHardwareErrs", 4, U, RD},
    {"vqxFcaPhyDrvAbortedCmds", 4, U, RD},    {"vqxFcaPhyDrvSpinUpErrs", 4, U, RD},
    {"vqxFcaPhyDrvBadTargetErrs", 4, U, RD},  {"vqxFcaPhyDrvSize", 4, S, RD},
    {"vqxFcaPhyDrvBusFaults", 4, U, RD},      {"vqxFcaPhyDrvHotPlug", 4, S, RD},
    {"vqxFcaPhyDrvPlacement", 4, S, RD},      {"vqxFcaPhyDrvBusNumber", 4, S, RD},
    {"vqxFcaPhyDrvSerialNum", 256, T, RD},    {"vqxFcaPhyDrvPreFailMonitoring", 4, S, RD},
    {"vqxFcaPhyDrvCurrentWidth", 4, S, RD},   {"vqxFcaPhyDrvCurrentSpeed", 4, S, RD},
    {"vqxFcaPhyDrvFailureCode", 4, S, RD},    {"vqxFcaPhyDrvBlinkTime", 4, U, RW},
    {"vqxFcaPhyDrvSmartStatus", 4, S, RD}};

// The first seven rows are filled from the threshold record and the last five, the ThrVi ones,
// from the physical drive record, so MoveThresholdData needs both.
constexpr FcaItem threshold_items[] = {
    {"vqxFcaPhyDrvThrBoxIndex", 4, S, RD},       {"vqxFcaPhyDrvThrIndex", 4, S, RD},
    {"vqxFcaPhyDrvThrUsedReallocs", 4, S, RD},   {"vqxFcaPhyDrvThrSpinupTime", 4, S, RD},
    {"vqxFcaPhyDrvThrFunctTest1", 4, S, RD},     {"vqxFcaPhyDrvThrFunctTest2", 4, S, RD},
    {"vqxFcaPhyDrvThrFunctTest3", 4, S, RD},     {"vqxFcaPhyDrvThrViUsedReallocs", 4, S, RD},
    {"vqxFcaPhyDrvThrViSpinupTime", 4, S, RD},   {"vqxFcaPhyDrvThrViFunctTest1", 4, S, RD},
    {"vqxFcaPhyDrvThrViFunctTest2", 4, S, RD},   {"vqxFcaPhyDrvThrViFunctTest3", 4, S, RD}};

constexpr FcaItem spare_items[] = {
    {"vqxFcaSpareBoxIndex", 4, S, RD},      {"vqxFcaSparePhyDrvIndex", 4, S, RD},
    {"vqxFcaSpareStatus", 4, S, RD},        {"vqxFcaSpareReplacedDrvBay", 4, S, RD},
    {"vqxFcaSparePercentRebuild", 4, G, RD}, {"vqxFcaSpareCondition", 4, S, RD},
    {"vqxFcaSpareBusNumber", 4, S, RD},     {"vqxFcaSpareBay", 4, S, RD},
    {"vqxFcaSpareReplacedDrvBusNumber", 4, S, RD}};

constexpr FcaItem chassis_items[] = {
    {"vqxSsChassisIndex", 4, S, RD},                 {"vqxSsChassisConnectionType", 4, S, RD},
    {"vqxSsChassisSerialNumber", 256, T, RD},        {"vqxSsChassisName", 256, T, RD},
    {"vqxSsChassisSystemBoardSerNum", 256, T, RD},   {"vqxSsChassisSystemBoardRev", 256, T, RD},
    {"vqxSsChassisPowerBoardSerNum", 256, T, RD},    {"vqxSsChassisPowerBoardRev", 256, T, RD},
    {"vqxSsChassisScsiBoardSerNum", 256, T, RD},     {"vqxSsChassisScsiBoardRev", 256, T, RD},
    {"vqxSsChassisOverallCondition", 4, S, RD},      {"vqxSsChassisPowerSupplyCondition", 4, S, RD},
    {"vqxSsChassisFanCondition", 4, S, RD},          {"vqxSsChassisTemperatureCondition", 4, S, RD},
    {"vqxSsChassisFcaCntlrCondition", 4, S, RD},     {"vqxSsChassisFcaLogicalDriveCondition", 4, S, RD},
    {"vqxSsChassisFcaPhysDrvCondition", 4, S, RD},   {"vqxSsChassisTime", 4, S, RD},
    {"vqxSsChassisModel", 4, S, RD},                 {"vqxSsChassisBackplaneCondition", 4, S, RD},
    {"vqxSsChassisFcaTapeDrvCondition", 4, S, RD},   {"vqxSsChassisRsoStatus", 4, S, RD},
    {"vqxSsChassisRsoCondition", 4, S, RD}};

constexpr FcaItem ioslot_items[] = {
    {"vqxSsIoSlotChassisIndex", 4, S, RD}, {"vqxSsIoSlotIndex", 4, S, RD}, {"vqxSsIoSlotControllerType", 4, S, RD}};

constexpr FcaItem pwrbay_items[] = {
    {"vqxSsPowerSupplyChassisIndex", 4, S, RD},    {"vqxSsPowerSupplyIndex", 4, S, RD},
    {"vqxSsPowerSupplyBay", 4, S, RD},             {"vqxSsPowerSupplyStatus", 4, S, RD},
    {"vqxSsPowerSupplyUpsStatus", 4, S, RD},       {"vqxSsPowerSupplyCondition", 4, S, RD},
    {"vqxSsPowerSupplySerialNumber", 256, T, RD},  {"vqxSsPowerSupplyBoardRevision", 256, T, RD},
    {"vqxSsPowerSupplyFirmwareRevision", 256, T, RD}};

// The two text items here are 24 and 8 bytes, not 256 as in the other tables. Src keeps one byte
// for the terminator, which leaves 23 and 7 characters of text.
constexpr FcaItem fan_items[] = {
    {"vqxSsFanModuleChassisIndex", 4, S, RD}, {"vqxSsFanModuleIndex", 4, S, RD},
    {"vqxSsFanModuleStatus", 4, S, RD},       {"vqxSsFanModuleCondition", 4, S, RD},
    {"vqxSsFanModuleLocation", 4, S, RD},     {"vqxSsFanModuleSerialNumber", 24, T, RD},
    {"vqxSsFanModuleBoardRevision", 8, T, RD}};

constexpr FcaItem temp_items[] = {
    {"vqxSsTempSensorChassisIndex", 4, S, RD}, {"vqxSsTempSensorIndex", 4, S, RD},
    {"vqxSsTempSensorStatus", 4, S, RD},       {"vqxSsTempSensorCondition", 4, S, RD},
    {"vqxSsTempSensorLocation", 4, S, RD},     {"vqxSsTempSensorCurrentValue", 4, S, RD},
    {"vqxSsTempSensorLimitValue", 4, S, RD},   {"vqxSsTempSensorHysteresisValue", 4, S, RD}};

constexpr FcaItem backplane_items[] = {
    {"vqxSsBackplaneChassisIndex", 4, S, RD},   {"vqxSsBackplaneIndex", 4, S, RD},
    {"vqxSsBackplaneFWRev", 256, T, RD},        {"vqxSsBackplaneDriveBays", 4, S, RD},
    {"vqxSsBackplaneDuplexOption", 4, S, RD},   {"vqxSsBackplaneCondition", 4, S, RD},
    {"vqxSsBackplaneVersion", 4, S, RD},        {"vqxSsBackplaneVendor", 256, T, RD},
    {"vqxSsBackplaneModel", 256, T, RD},        {"vqxSsBackplaneFanStatus", 4, S, RD},
    {"vqxSsBackplaneTempStatus", 4, S, RD},     {"vqxSsBackplaneFtpsStatus", 4, S, RD},
    {"vqxSsBackplaneSerialNumber", 256, T, RD}, {"vqxSsBackplanePlacement", 4, S, RD},
    {"vqxSsBackplaneBoardRevision", 4, S, RD}};

constexpr FcaItem fibre_items[] = {
    {"vqxSsFibreAttachmentIndex", 4, U, RD},          {"vqxSsFibreAttachmentHostControllerIndex", 4, U, RD},
    {"vqxSsFibreAttachmentHostControllerPort", 4, U, RD}, {"vqxSsFibreAttachmentDeviceType", 4, U, RD},
    {"vqxSsFibreAttachmentDeviceIndex", 4, U, RD},    {"vqxSsFibreAttachmentDevicePort", 4, U, RD}};

constexpr FcaItem scsi_items[] = {
    {"vqxSsScsiAttachmentIndex", 4, U, RD},            {"vqxSsScsiAttachmentControllerIndex", 4, U, RD},
    {"vqxSsScsiAttachmentControllerPort", 4, U, RD},   {"vqxSsScsiAttachmentControllerTarget", 4, U, RD},
    {"vqxSsScsiAttachmentControllerLun", 4, U, RD},    {"vqxSsScsiAttachmentChassisIndex", 4, U, RD},
    {"vqxSsScsiAttachmentChassisIoSlot", 4, U, RD}};

constexpr FcaItem tapedrv_items[] = {
    {"vqxFcTapeDriveCntlrIndex", 4, S, RD},     {"vqxFcTapeDriveScsiBus", 4, S, RD},
    {"vqxFcTapeDriveScsiTarget", 4, S, RD},     {"vqxFcTapeDriveScsiLun", 4, S, RD},
    {"vqxFcTapeDriveSerialNumber", 256, T, RD}, {"vqxFcTapeDriveModel", 256, T, RD},
    {"vqxFcTapeDriveFWRev", 256, T, RD},        {"vqxFcTapeDriveType", 4, S, RD},
    {"vqxFcTapeDriveFWSubtype", 4, S, RD},      {"vqxFcTapeDriveStatus", 4, S, RD},
    {"vqxFcTapeDriveCleanReq", 4, S, RD},       {"vqxFcTapeDriveCleanTapeRepl", 4, S, RD},
    {"vqxFcTapeDriveCondition", 4, S, RD},      {"vqxFcTapeDriveCleanTapeCount", 4, S, RD},
    {"vqxFcTapeDriveLibraryDrive", 4, S, RD},   {"vqxFcTapeDriveLocation", 256, T, RD},
    {"vqxFcTapeDriveHotPlug", 4, S, RD},        {"vqxFcTapeDriveBay", 4, S, RD},
    {"vqxFcTapeDriveCurrentWidth", 4, S, RD},   {"vqxFcTapeDriveCurrentSpeed", 4, S, RD}};

constexpr FcaItem tapecounters_items[] = {
    {"vqxFcTapeCountersCntlrIndex", 4, S, RD},        {"vqxFcTapeCountersScsiBus", 4, S, RD},
    {"vqxFcTapeCountersScsiTarget", 4, S, RD},        {"vqxFcTapeCountersScsiLun", 4, S, RD},
    {"vqxFcTapeCountersReWrites", 4, U, RD},          {"vqxFcTapeCountersReReads", 4, U, RD},
    {"vqxFcTapeCountersTotalErrors", 4, U, RD},       {"vqxFcTapeCountersTotalUncorrectable", 4, U, RD},
    {"vqxFcTapeCountersTotalBytes", 4, U, RD}};

constexpr FcaItem switch_items[] = {
    {"vqxFcSwitchIndex", 4, S, RD},           {"vqxFcSwitchLocation", 4, S, RD},
    {"vqxFcSwitchChassisIndex", 4, S, RD},    {"vqxFcSwitchChassisSlot", 4, S, RD},
    {"vqxFcSwitchWorldWideNodeName", 256, T, RD}, {"vqxFcSwitchWorldWidePortName", 256, T, RD},
    {"vqxFcSwitchIpAddress", 256, T, RD},     {"vqxFcSwitchIpGateway", 256, T, RD},
    {"vqxFcSwitchIpSubnet", 256, T, RD},      {"vqxFcSwitchName", 256, T, RD},
    {"vqxFcSwitchNetworkLinkStatus", 4, S, RD}, {"vqxFcSwitchFibreConnectStatus", 4, S, RD}};

// Takes the table by array reference so that its length is deduced and the sum is available at
// compile time for the checks below.
template <std::size_t N>
constexpr int items_size(const FcaItem (&t)[N]) {
  int s = 0;
  for (const auto& i : t) s += i.size;
  return s;
}
// Data sizes: the items, extra words (misc: the poll interval; host: two
// bytes) and the keep mark.
static_assert(items_size(misc_items) + 4 + 4 == 20);
// The host items add up to 926 bytes: six of 4, three of 256, then 72 and 62. The two extra bytes
// bring that to 928, a multiple of four, so the keep mark that follows lies at an offset divisible
// by four as keep_word needs.
static_assert(items_size(host_items) + 2 + 4 == 932);
// Nine items of 4 and five of 256 give 1316, plus 4 for the keep mark. These totals are written
// again by hand in the kFca constants below, and the checks here do not look at those, so a
// changed table needs both places updated.
static_assert(items_size(array_items) + 4 == 1320);
static_assert(items_size(accel_items) + 4 == 308);
static_assert(items_size(log_items) + 4 == 1076);
static_assert(items_size(phy_items) + 4 == 956);
static_assert(items_size(threshold_items) + 4 == 52);
static_assert(items_size(spare_items) + 4 == 40);
static_assert(items_size(chassis_items) + 4 == 2112);
static_assert(items_size(ioslot_items) + 4 == 16);
static_assert(items_size(pwrbay_items) + 4 == 796);
static_assert(items_size(fan_items) + 4 == 56);
static_assert(items_size(temp_items) + 4 == 36);
static_assert(items_size(backplane_items) + 4 == 1072);
static_assert(items_size(fibre_items) + 4 == 28);
static_assert(items_size(scsi_items) + 4 == 32);
static_assert(items_size(tapedrv_items) + 4 == 1092);
static_assert(items_size(tapecounters_items) + 4 == 40);
static_assert(items_size(switch_items) + 4 == 1564);

// The item count comes from the array type and cannot drift from the table, while data_size and
// index_count are taken as given. The result stores a pointer to the table, so the table must have
// static storage, as the ones above do.
template <std::size_t N>
constexpr FcaKind kind(const char* word, const FcaItem (&t)[N], int data_size, int index_count) {
  return FcaKind{word, t, static_cast<int>(N), data_size, index_count};
}

// Fills a source record item by item in descriptor order.
class Src {
 public:
  // The buffer leaves out the last four bytes of the object's data, which hold the keep mark. It
  // starts zeroed, and s() and raw() rely on that for terminators and for the unused tail of an
  // item.
  explicit Src(const FcaKind& k) : k_(k), b_(static_cast<std::size_t>(k.data_size - 4), 0) {}
  // The wide parameter accepts signed and unsigned 32-bit fields alike, and the low 32 bits are
  // stored. So -1 becomes 0xFFFFFFFF, and whether that reads as -1 or as a large count depends on
  // the item's type in the table.
  Src& i(int64_t v) {
    const auto w = static_cast<uint32_t>(v);
    std::memcpy(next(4), &w, 4);
    return *this;
  }
  // 255 (u8) or 0xFFFF (u16) published as -1.
  Src& u8m(uint8_t v) { return i(v == 255 ? -1 : v); }
  Src& u16m(uint16_t v) { return i(v == 0xFFFF ? -1 : v); }
  // Here max bounds the read from the source field, which may lack a terminator, and size - 1
  // bounds the write so that a zero byte always ends the text. With max 41 and a 256-byte item, at
  // most 41 bytes are read; with max 24 and a 24-byte item, at most 23.
  Src& s(const char* text, std::size_t max) {
    const uint16_t size = k_.items[n_].size;
    uint8_t* at = next(size);
    std::memcpy(at, text, strnlen(text, std::min<std::size_t>(max, size - 1u)));
    return *this;
  }
  // Takes binary data, so zero bytes inside it are copied too. Input longer than the item is cut,
  // and shorter input leaves zeros behind it.
  Src& raw(const uint8_t* bytes, std::size_t n) {
    const uint16_t size = k_.items[n_].size;
    uint8_t* at = next(size);
    std::memcpy(at, bytes, std::min<std::size_t>(n, size));
    return *this;
  }
  // A word after the items that no item covers.
  Src& extra(uint32_t v) {
    // Does not advance the item count, so it has to come after the last item; used earlier it
    // would shift the offsets of the items that follow.
    std::memcpy(b_.data() + off_, &v, 4);
    off_ += 4;
    return *this;
  }
  FcaSource done() {
    // A forgotten field shows up here as an exception and not as a short record. The buffer is
    // moved out, so a Src cannot be used again after done().
    if (n_ != k_.item_count) throw std::logic_error("source record of fca/" + std::string(k_.word) + " incomplete");
    return std::move(b_);
  }

 private:
  uint8_t* next(uint16_t size) {
    // Catches a chain that has lost its place in the table, for example an i() that meets a
    // 256-byte text item. It compares sizes and nothing else: two four-byte fields given in the
    // wrong order pass, so their order has to be checked by eye against the table.
    if (n_ >= k_.item_count || k_.items[n_].size != size)
      throw std::logic_error("source record of fca/" + std::string(k_.word) + " out of step");
    uint8_t* at = b_.data() + off_;
    off_ += size;
    ++n_;
    return at;
  }
  // Held by reference, so the kind must outlive the Src; the callers pass the namespace-level kFca
  // constants.
  const FcaKind& k_;
  FcaSource b_;
  std::size_t off_ = 0;
  int n_ = 0;
};

// Gives the byte offset of an item as the sum of the sizes before it. For row 7 of phy_items that
// is 4 + 4 + 256 + 256 + 4 + 4 + 4 = 532. It holds for an object's data as well as for a source
// record, as both lay the items out from byte 0.
int item_offset(const FcaKind& k, int item) {
  int off = 0;
  for (int i = 0; i < item; ++i) off += k.items[i].size;
  return off;
}

// The mark is the last word of the data, outside every item and outside the source record, so
// copying new values into an object leaves it alone. Each data_size in this program is a multiple
// of four, which keeps the word at an aligned offset.
uint32_t& keep_word(obj_t* obj) {
  return *reinterpret_cast<uint32_t*>(obj->data() + obj->data_size - 4);
}

// Set by FcaSetActionHead and read by blink_action alone; the update walks get their head as a
// parameter. It is borrowed and not freed here, so it must stay valid for as long as SETs can
// arrive. While it is null, the apply phase of a SET fails.
FCA_LL_HEAD* g_head = nullptr;

// The kind word of an object's name ("fca/phy.1.2" -> "phy").
std::string kind_word(const obj_t* obj) {
  // The length is bounded because a name may fill its field without a terminator. A name without a
  // dot comes back whole, since substr then runs to the end.
  std::string name(obj->name, strnlen(obj->name, OBJ_NAME_LEN));
  const auto slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return name.substr(0, name.find('.'));
}

// Common body of the three SET actions. The caller states which kind and which item index it
// serves, and a request for another object kind, another item or a length other than 4 is refused
// before anything is touched. On apply the controller is asked first, and the object is changed
// and logged after it has agreed.
int blink_action(int phase, obj_t* obj, info_t* item, void* value, unsigned length, const char* word, int own) {
  if (obj == nullptr || item == nullptr || kind_word(obj) != word || item->index != own) return -1;
  if (length != 4 || value == nullptr) return -1;
  // The check phase ends here with the request validated and neither the controller nor the object
  // changed.
  if (phase == SET_PHASE_CHECK) return 0;
  if (phase != SET_PHASE_APPLY) return -1;
  int32_t v;
  // Copied bytewise because value comes with no promise of alignment. The item is unsigned but
  // read as signed: 0xFFFFFFFF reaches the setter as -1, while the same four bytes are stored in
  // the object afterwards.
  std::memcpy(&v, value, 4);
  if (obj->index_len < 2) return -1;
  // The last two index numbers address the target: for phy.1.2 the box is 1 and the drive is 2.
  // For an array object the last number is the controller's slot, counted from 1 as
  // do_update_fca_all names it.
  const int box = obj->table_index[obj->index_len - 2], last = obj->table_index[obj->index_len - 1];
  // A blink the controller refuses, or one with nothing in the lists to
  // blink, fails the SET and changes no BlinkTime: the station is not told
  // that something blinks.
  int r = -1;
  if (g_head != nullptr) {
    // These numbers are the BlinkTime rows of array_items, log_items and phy_items, and the same
    // numbers appear in the set_action functions. They have to change together; an unmatched one
    // leaves r at -1 and the SET fails.
    if (own == 12) r = SetFcaCntrlDriveBlinkTime(g_head, box, last, v);
    if (own == 13) r = SetFcaLogDriveBlinkTime(g_head, box, last, v);
    if (own == 47) r = SetFcaPhyDriveBlinkTime(g_head, box, last, v);
  }
  if (r != 0) return -1;
  // Stores the accepted value in the object at once, so the logged data shows it without waiting
  // for the next poll.
  std::memcpy(item->value(), &v, 4);
  return log_data(obj);
}

}  // namespace

// The size is the total asserted above for the same table, and the last argument is how many index
// numbers the object's name carries: 1 for a host, 2 for box and position, 4 for a tape drive.
// do_fca_init hands both to create_obj, so the index count has to match the list given to
// FcaObjectName.
const FcaKind kFcaMisc = kind("misc", misc_items, 20, 1);
const FcaKind kFcaHost = kind("host", host_items, 932, 1);
const FcaKind kFcaArray = kind("array", array_items, 1320, 2);
const FcaKind kFcaAccel = kind("accel", accel_items, 308, 2);
const FcaKind kFcaLog = kind("log", log_items, 1076, 2);
const FcaKind kFcaPhy = kind("phy", phy_items, 956, 2);
const FcaKind kFcaThreshold = kind("threshold", threshold_items, 52, 2);
const FcaKind kFcaSpare = kind("spare", spare_items, 40, 2);
const FcaKind kFcaChassis = kind("chassis", chassis_items, 2112, 1);
const FcaKind kFcaIoSlot = kind("ioslot", ioslot_items, 16, 2);
const FcaKind kFcaPwrBay = kind("pwrbay", pwrbay_items, 796, 2);
const FcaKind kFcaFan = kind("fan", fan_items, 56, 2);
const FcaKind kFcaTemp = kind("temp", temp_items, 36, 2);
const FcaKind kFcaBackplane = kind("backplane", backplane_items, 1072, 2);
const FcaKind kFcaFibreAttach = kind("fibreattach", fibre_items, 28, 1);
const FcaKind kFcaScsiAttach = kind("scsattach", scsi_items, 32, 1);
const FcaKind kFcaTapeDrv = kind("tapedrv", tapedrv_items, 1092, 4);
const FcaKind kFcaTapeCounters = kind("tapecounters", tapecounters_items, 40, 4);
const FcaKind kFcaSwitch = kind("switch", switch_items, 1564, 1);

// Appends each index after a dot, so phy with {1, 2} ends in "phy.1.2". kind_word and the lookups
// in do_update_fca depend on this form, and two records with the same kind and indexes share one
// object.
std::string FcaObjectName(const FcaKind& k, std::initializer_list<long> index) {
  std::string p = std::string(kFcaDir) + "/" + k.word;
  for (long i : index) p += "." + std::to_string(i);
  return p;
}

// ------------------------------------------------------------- copies

FcaSource MoveTapeData(const VQX_FC_TAPE_DRIVE& r) {
  // The firmware revision is read for at most 4 bytes, while the other texts use the full size of
  // their source field.
  return Src(kFcaTapeDrv)
      .i(r.driveCntlrIndex).i(r.driveScsiBus).i(r.driveScsiTarget).i(r.driveScsiLun)
      .s(r.driveSerialNumber, sizeof r.driveSerialNumber).s(r.driveModel, sizeof r.driveModel)
      .s(r.driveFWRev, 4).i(r.driveType).i(r.driveFWSubtype).i(r.driveStatus).i(r.driveCleanReq)
      .i(r.driveCleanTapeRepl).i(r.driveCondition).i(r.driveCleanTapeCount).i(r.driveLibraryDrive)
      .s(r.driveLocation, sizeof r.driveLocation).i(r.driveHotPlug).i(r.driveBay).i(r.driveCurrentWidth)
      .i(r.driveCurrentSpeed)
      .done();
}

FcaSource MoveTapeCountersData(const VQX_FC_TAPE_COUNTERS& r) {
  return Src(kFcaTapeCounters)
      .i(r.tapeCountersCntlrIndex).i(r.tapeCountersScsiBus).i(r.tapeCountersScsiTarget).i(r.tapeCountersScsiLun)
      .i(r.tapeCountersReWrites).i(r.tapeCountersReReads).i(r.tapeCountersTotalErrors)
      .i(r.tapeCountersTotalUncorrectable).i(r.tapeCountersTotalBytes)
      .done();
}

FcaSource MoveSwitchData(const VQX_FC_SWITCH& r) {
  return Src(kFcaSwitch)
      .i(r.switchIndex).i(r.switchLocation).i(r.switchChassisIndex).i(r.switchChassisSlot)
      .s(r.switchWorldWideNodeName, sizeof r.switchWorldWideNodeName)
      .s(r.switchWorldWidePortName, sizeof r.switchWorldWidePortName)
      .s(r.switchIpAddress, sizeof r.switchIpAddress).s(r.switchIpGateway, sizeof r.switchIpGateway)
      .s(r.switchIpSubnet, sizeof r.switchIpSubnet).s(r.switchName, sizeof r.switchName)
      .i(r.switchNetworkLinkStatus).i(r.switchFibreConnectStatus)
      .done();
}

FcaSource MoveMiscData(uint8_t condition, unsigned poll_seconds) {
  // Three items take 12 bytes and the poll interval goes behind them as an extra word, 16 in all,
  // which is data_size 20 less the keep mark. Because the interval is part of the record, a change
  // to it alone makes the record differ from the stored one.
  return Src(kFcaMisc).i(1).i(13).i(condition).extra(poll_seconds).done();
}

FcaSource MoveHostCntlrData(const VQX_FCA_HOST_CNTLR& r, FcaItemLengths* lengths) {
  // An empty record tells do_update_fca to leave the contents alone: the object is still created
  // if needed and marked, but not written. lengths stays unset on this path, which is harmless
  // because it is not read for an empty record.
  if (r.hostCntlrIsHidden) return {};
  // Element 0 of each list is its count and the entries follow. The limits are the item sizes
  // divided by two, so neither the copy nor the published length can exceed 72 or 62 bytes
  // whatever count the record holds.
  const int boxes = std::min<int>(r.hostCntlrBoxList[0], 36), tapes = std::min<int>(r.hostCntlrTapeCntlrList[0], 31);
  uint8_t box_list[72] = {}, tape_list[62] = {};
  std::memcpy(box_list, r.hostCntlrBoxList + 1, 2u * boxes);
  std::memcpy(tape_list, r.hostCntlrTapeCntlrList + 1, 2u * tapes);
  // Passes the bytes in use for items 6 and 8. Three boxes give 6, so the remaining 66 bytes of
  // the item are padding and not entries.
  if (lengths != nullptr) *lengths = FcaItemLengths{2, {6, 8}, {2 * boxes, 2 * tapes}};
  return Src(kFcaHost)
      .i(r.hostCntlrIndex).i(r.hostCntlrSlot).i(r.hostCntlrModel).i(r.hostCntlrStatus).i(r.hostCntlrCondition)
      .s(r.hostCntlrWorldWideName, sizeof r.hostCntlrWorldWideName).raw(box_list, sizeof box_list)
      .i(r.hostCntlrOverallCondition).raw(tape_list, sizeof tape_list)
      .s(r.hostCntlrSerialNumber, sizeof r.hostCntlrSerialNumber)
      .s(r.hostCntlrWorldWidePortName, sizeof r.hostCntlrWorldWidePortName)
      .done();
}

FcaSource MoveArrayData(const VQX_FCA_CNTLR& r) {
  return Src(kFcaArray)
      .i(r.cntlrBoxIndex).i(r.cntlrBoxIoSlot).i(r.cntlrModel).s(r.cntlrFWRev, 5).i(r.cntlrStatus)
      .i(r.cntlrCondition).s(r.cntlrProductRev, 2).s(r.cntlrWorldWideName, 17).s(r.cntlrSerialNumber, 32)
      .i(r.cntlrCurrentRole).i(r.cntlrRedundancyType).i(r.cntlrRedundancyError).i(r.cntlrBlinkTime)
      .s(r.cntlrWorldWideNodeName, 17)
      .done();
}

FcaSource MoveAccelData(const VQX_FCA_ACCEL& r) {
  return Src(kFcaAccel)
      .i(r.accelBoxIndex).i(r.accelBoxIoSlot).i(r.accelStatus).i(r.accelBadData).i(r.accelErrCode)
      .i(r.accelBatteryStatus).i(r.accelReadErrs).i(r.accelWriteErrs).i(r.accelCondition).i(r.accelWriteCache)
      .i(r.accelReadCache).s(r.accelSerialNumber, 32).i(r.accelTotalMemory)
      .done();
}

FcaSource MoveLogicalData(const VQX_FCA_LOGICAL& r, FcaItemLengths* lengths) {
  // Kept as (spare, replaced), published as (replaced, spare).
  const int pairs = std::min<int>(r.logDrvSpareReplaceCount, kMaxSparePairs);
  uint8_t map[2 * kMaxSparePairs] = {};
  for (int i = 0; i < pairs; ++i) {
    // Swaps each pair: a kept (9, 4), meaning spare 9 stands in for drive 4, is published as 4, 9.
    map[2 * i] = r.logDrvSpareReplaceMap[2 * i + 1];
    map[2 * i + 1] = r.logDrvSpareReplaceMap[2 * i];
  }
  // Byte 0 of each list is its count, with one byte for each entry after it. Both counts are
  // capped at 128, within the 256-byte items.
  const int spares = std::min<int>(r.logDrvAvailSpares[0], 128), drives = std::min<int>(r.logDrvPhyDrvIDs[0], 128);
  // Items 7, 9 and 14 are the spare list, the drive list and the replacement map. A pair takes two
  // bytes, so three pairs report 6.
  if (lengths != nullptr) *lengths = FcaItemLengths{3, {7, 9, 14}, {spares, drives, 2 * pairs}};
  return Src(kFcaLog)
      .i(r.logDrvBoxIndex).i(r.logDrvIndex).i(r.logDrvFaultTol).i(r.logDrvStatus).i(r.logDrvAutoRel)
      .u8m(r.logDrvPercentRebuild).i(r.logDrvHasAccel).raw(r.logDrvAvailSpares + 1, spares).i(r.logDrvSize)
      .raw(r.logDrvPhyDrvIDs + 1, drives).i(r.logDrvCondition).i(r.logDrvStripeSize).s("", 1)
      .i(r.logDrvBlinkTime).raw(map, 2u * pairs).i(r.logDrvRebuildingPhyDrv)
      .done();
}

FcaSource MovePhysicalData(const VQX_FCA_PHYSICAL& r, const obj_t* existing) {
  // Fields that go through u8m or u16m have an all-ones value that is published as -1, where a
  // plain i() would show 255 or 65535. Check which form a field needs before changing a call; both
  // fill four bytes, so a mix-up raises no error.
  FcaSource src = Src(kFcaPhy)
      .i(r.phyDrvBoxIndex).i(r.phyDrvIndex).s(r.phyDrvModel, 41).s(r.phyDrvFWRev, 9).i(r.phyDrvBay)
      .i(r.phyDrvStatus).i(r.phyDrvUsedReallocs).i(r.phyDrvRefTime).i(r.phyDrvHReads).i(r.phyDrvReads)
      .i(r.phyDrvHWrites).i(r.phyDrvWrites).i(r.phyDrvHSeeks).i(r.phyDrvSeeks).i(r.phyDrvHardReadErrs)
      .i(r.phyDrvRecvReadErrs).i(r.phyDrvHardWriteErrs).i(r.phyDrvRecvWriteErrs).i(r.phyDrvHSeekErrs)
      .i(r.phyDrvSeekErrs).u16m(r.phyDrvSpinupTime).u8m(r.phyDrvFunctTest1).u8m(r.phyDrvFunctTest2)
      .u8m(r.phyDrvFunctTest3).u16m(r.phyDrvOtherTimeouts).u16m(r.phyDrvBadRecvReads)
      .u16m(r.phyDrvBadRecvWrites).u16m(r.phyDrvFormatErrs).i(r.phyDrvNotReadyErrs).i(r.phyDrvHasMonInfo)
      .i(r.phyDrvCondition).i(r.phyDrvHotPlugCount).u16m(r.phyDrvMediaFailures).i(r.phyDrvHWFailures)
      .u16m(r.phyDrvAbortCmdFails).u16m(r.phyDrvSpinUpFailures).u16m(r.phyDrvBadTargetCount).i(r.phyDrvSize)
      .i(r.phyDrvBusFaults).i(r.phyDrvHotPlug).i(r.phyDrvPlacement).i(r.phyDrvBusNumber)
      .s(r.phyDrvSerialNum, 41).i(r.phyDrvPreFailMonitoring).i(r.phyDrvCurrentWidth).i(r.phyDrvCurrentSpeed)
      .i(r.phyDrvFailureCode).i(r.phyDrvBlinkTime).i(r.phyDrvSmartStatus)
      .done();
  // Status 6 is the failed state. The old object must have the expected size before its bytes are
  // read at phy offsets. A drive with no earlier object is published as its record stands,
  // reference hours included.
  if (r.phyDrvStatus == 6 && existing != nullptr && static_cast<int>(existing->data_size) == kFcaPhy.data_size) {
    // A failed drive keeps what its last object said of it.
    for (int item : {2, 3, 42, 37, 4, 44, 45, 46, 47, 41, 40, 48}) {
      // The rows restored are model, firmware, serial number, size, bay, width, speed, failure
      // code, blink time, bus number, placement and SMART status. The offsets are the same on both
      // sides, as the record mirrors the start of the object's data. Status, condition and the
      // error counters still come from the new record.
      const int off = item_offset(kFcaPhy, item);
      std::memcpy(src.data() + off, existing->data() + off, kFcaPhy.items[item].size);
    }
    // Overwrites row 7, the reference hours, with all ones after the restore, so a failed drive
    // shows neither the old nor the newly read figure.
    const uint32_t unknown = 0xFFFFFFFFu;
    std::memcpy(src.data() + item_offset(kFcaPhy, 7), &unknown, 4);
  }
  return src;
}

FcaSource MoveThresholdData(const VQX_FCA_THRESHOLD& t, const VQX_FCA_PHYSICAL& p) {
  // Seven values come from the threshold record and five from the drive record. The caller must
  // pass both for the same drive, because the indexes are taken from the first one alone.
  return Src(kFcaThreshold)
      .i(t.phyThreshBoxIndex).i(t.phyThreshDrvIndex).i(t.phyThreshMaxReallocatedSectors)
      .u16m(t.phyThreshMaxSpinUpTime).u8m(t.phyThreshFunctTest1).u8m(t.phyThreshFunctTest2)
      .u8m(t.phyThreshFunctTest3).i(p.phyDrvViUsedReallocs).i(p.phyDrvViSpinupTime).i(p.phyDrvViFunctTest1)
      .i(p.phyDrvViFunctTest2).i(p.phyDrvViFunctTest3)
      .done();
}

FcaSource MoveSpareData(const VQX_FCA_SPARE& r) {
  // The replaced drive's bay and bus number and the rebuild percentage use 255 for no value, which
  // becomes -1; the other fields are published as they are.
  return Src(kFcaSpare)
      .i(r.spareBoxIndex).i(r.spareDrvIndex).i(r.spareStatus).u8m(r.spareReplacedDrvBay).u8m(r.sparePercentRebuild)
      .i(r.spareCondition).i(r.spareBusNumber).i(r.spareBay).u8m(r.spareReplacedDrvBusNumber)
      .done();
}

FcaSource MoveChassisData(const VQX_SS2_CHASSIS& r) {
  // A box with neither serial number is reported on stderr and yields an empty record, so its
  // chassis object keeps its previous contents. One of the two numbers is enough to publish it.
  if (r.chassisSerialNumber[0] == 0 && r.chassisScsiBrdSerialNumber[0] == 0) {
    std::fprintf(stderr, "illegal storage box\n");
    return {};
  }
  return Src(kFcaChassis)
      .i(r.chassisIndex).i(r.chassisConnectionType).s(r.chassisSerialNumber, 32).s(r.chassisName, 32)
      .s(r.chassisSysBrdSerialNumber, 24).s(r.chassisSysBrdRev, 8).s(r.chassisPowerBrdSerialNumber, 24)
      .s(r.chassisPowerBrdRev, 8).s(r.chassisScsiBrdSerialNumber, 24).s(r.chassisScsiBrdRev, 8)
      .i(r.chassisOverallCondition).i(r.chassisPowerSupplyCondition).i(r.chassisFanCondition)
      .i(r.chassisTemperatureCondition).i(r.chassisFcaCntlrCondition).i(r.chassisFcaLogDrvCondition)
      .i(r.chassisFcaPhysDrvCondition).i(r.chassisTime).i(r.chassisModel).i(r.chassisBackplaneCondition)
      .i(r.chassisFcaTapeDrvCondition).i(r.chassisRsoStatus).i(r.chassisRsoCondition)
      .done();
}

FcaSource MoveIoslotData(const VQX_SS2_IO_SLOT& r) {
  return Src(kFcaIoSlot).i(r.ioSlotChassisIndex).i(r.ioSlotIndex).i(r.ioSlotControllerType).done();
}

FcaSource MovePwrbayData(const VQX_SS2_PWR& r) {
  return Src(kFcaPwrBay)
      .i(r.powerSupplyChassisIndex).i(r.powerSupplyIndex).i(r.powerSupplyBay).i(r.powerSupplyStatus)
      .i(r.powerSupplyUpsStatus).i(r.powerSupplyCondition).s(r.powerSupplySerialNumber, 24)
      .s(r.powerSupplyBrdRev, 8).s(r.powerSupplyFirmwareRev, 8)
      .done();
}

FcaSource MoveFanData(const VQX_SS2_FAN& r) {
  return Src(kFcaFan)
      .i(r.fanModuleChassisIndex).i(r.fanModuleIndex).i(r.fanModuleStatus).i(r.fanModuleCondition)
      .i(r.fanModuleLocation).s(r.fanModuleSerialNumber, 24).s(r.fanModuleBrdRev, 8)
      .done();
}

FcaSource MoveTempData(const VQX_SS2_TEMP& r) {
  return Src(kFcaTemp)
      .i(r.tempSensorChassisIndex).i(r.tempSensorIndex).i(r.tempSensorStatus).i(r.tempSensorCondition)
      .i(r.tempSensorLocation).i(r.tempSensorCurrentValue).i(r.tempSensorLimitValue).i(r.tempSensorHysteresisValue)
      .done();
}

FcaSource MoveBackplaneData(const VQX_SS2_BACKPLANE& r) {
  return Src(kFcaBackplane)
      .i(r.backplaneChassisIndex).i(r.backplaneIndex).s(r.backplaneFwRev, 8).i(r.backplaneDriveBays)
      .i(r.backplaneDuplexOption).i(r.backplaneCondition).i(r.backplaneVersion).s(r.backplaneVendor, 9)
      .s(r.backplaneModel, 17).i(r.backplaneFanStatus).i(r.backplaneTempStatus).i(r.backplaneFtpsStatus)
      .s(r.backplaneSerialNumber, 25).i(r.backplanePlacement).i(r.backplaneBoardRevision)
      .done();
}

FcaSource MoveFibreAttachData(const VQX_SS2_FIBRE_ATTACHMENT& r) {
  return Src(kFcaFibreAttach)
      .i(r.fibreAttachmentIndex).i(r.fibreAttachmentHostControllerIndex).i(r.fibreAttachmentHostControllerPort)
      .i(r.fibreAttachmentDeviceType).i(r.fibreAttachmentDeviceIndex).i(r.fibreAttachmentDevicePort)
      .done();
}

FcaSource MoveScsiAttachData(const VQX_SS2_SCSI_ATTACHMENT& r) {
  // The controller port is published counting from 1, so port 0 in the record appears as 1. The
  // other fields go out unchanged.
  return Src(kFcaScsiAttach)
      .i(r.scsiAttachmentIndex).i(r.scsiAttachmentControllerIndex).i(r.scsiAttachmentControllerPort + 1)
      .i(r.scsiAttachmentControllerTarget).i(r.scsiAttachmentControllerLun).i(r.scsiAttachmentChassisIndex)
      .i(r.scsiAttachmentChassisIoSlot)
      .done();
}

// ------------------------------------------------------------- objects

void set_obj_flag(obj_t* obj) { keep_word(obj) |= 1u; }
void reset_obj_flag(obj_t* obj) { keep_word(obj) &= ~1u; }
// Returns 0 for a marked object and -1 for an unmarked one, so it must be compared with 0 and not
// used as a truth value. The cast is there because keep_word takes a non-const object; nothing is
// written.
int keep_object(const obj_t* obj) { return (keep_word(const_cast<obj_t*>(obj)) & 1u) ? 0 : -1; }

// Creates an object with its item descriptors but does not log it; do_update_fca fills the data
// and does that. Returns null when create_obj fails.
obj_t* do_fca_init(Q_NODE** queue, const std::string& path, const FcaKind& k) {
  obj_t* o = create_obj(queue, get_id(), path.c_str(), k.index_count, static_cast<unsigned>(k.data_size),
                        static_cast<unsigned>(k.item_count));
  if (o == nullptr) return nullptr;
  // Walks the data in step with the table, so each descriptor points at its own bytes. The host's
  // two filler bytes, the misc poll interval and the keep mark get no descriptor.
  char* value = o->data();
  for (int i = 0; i < k.item_count; ++i) {
    item_action_t action = nullptr;
    // The actions exist for three kinds. A writable item added to another kind would get a null
    // action, and a second writable item in one of these would be refused by blink_action, which
    // accepts a single index for each kind.
    if (k.items[i].access == ACCESS_RDWR) {
      if (std::strcmp(k.word, "phy") == 0) action = set_action_phy;
      if (std::strcmp(k.word, "log") == 0) action = set_action_log;
      if (std::strcmp(k.word, "array") == 0) action = set_action_array;
    }
    init_info(static_cast<unsigned short>(i), &o->info()[i], k.items[i].name, k.items[i].size, k.items[i].type,
              k.items[i].access, STATE_ENABLED, value, action);
    value += k.items[i].size;
  }
  // A new object starts unmarked; do_update_fca marks it when keep is set.
  keep_word(o) = 0;
  return o;
}

// Brings one object in line with its record. The steps are find or create, mark, compare, copy,
// set lengths, log. It returns -1 when the object cannot be created; a failed log_data still
// returns 0, so one bad write does not stop the walk over the other hardware.
int do_update_fca(FcaObjects* store, const std::string& path, const FcaSource& source, const FcaKind& k,
                  const FcaItemLengths* lengths, bool keep) {
  obj_t* o = find_obj(store->queue, 0, path.c_str());
  if (o == nullptr) {
    o = do_fca_init(store->queue, path, k);
    if (o == nullptr) {
      std::fprintf(stderr, "do_fca_init can't create_obj \n  path=%s\n", path.c_str());
      std::fprintf(stderr, "\nCannot create object with path = %s\n", path.c_str());
      return -1;
    }
  }
  // Marking comes before the early returns. Otherwise an object with unchanged data or an empty
  // record would stay unmarked and be deleted by cleanup_obj_queue.
  if (keep) set_obj_flag(o);
  if (source.empty()) return 0;
  // Leaves out the last word, so the mark just set neither counts as a difference nor gets
  // overwritten.
  const std::size_t n = std::min<std::size_t>(source.size(), o->data_size - 4u);
  // A path is in due when its last write failed. By then the object already holds the new bytes,
  // so the comparison would find no change and the write would not be retried without this test.
  const bool due = store->due.count(path) != 0;
  if (!store->write_all && !due && std::memcmp(o->data(), source.data(), n) == 0) return 0;
  std::memcpy(o->data(), source.data(), n);
  // Sets the used length of the variable lists before logging. Entries with an index outside the
  // object are passed over, and at most ten are read.
  if (lengths != nullptr)
    for (int i = 0; i < lengths->count && i < 10; ++i)
      if (lengths->item[i] >= 0 && lengths->item[i] < static_cast<int>(o->item_count))
        o->info()[lengths->item[i]].bytes_inuse = static_cast<uint16_t>(lengths->bytes[i]);
  if (log_data(o) != 0) {
    // The file stays stale: written again at the next poll.
    if (!due) agentlog_fprintf(stderr, "zagfcad: %s not written, retried at the next poll\n", path.c_str());
    store->due.insert(path);
  } else {
    // A successful write clears the retry mark and is the one case that counts in writes.
    store->due.erase(path);
    ++store->writes;
  }
  return 0;
}

// Second half of a mark-and-sweep: marked objects lose their mark and stay, the others are
// deleted. Every object left in the queue is then unmarked, so the next round has to mark it again
// or it goes. That includes kinds the two walks do not update, such as misc.
void cleanup_obj_queue(Q_NODE** queue) {
  // The queue is copied first because delete_obj changes it, which could leave the cursor on a
  // removed node.
  std::vector<obj_t*> all;
  Q_NODE* cursor = *queue;
  while (void* key = peek_Q(queue, &cursor, PEEK_NEXT)) all.push_back(static_cast<obj_t*>(key));
  for (obj_t* o : all) {
    if (keep_object(o) == 0)
      reset_obj_flag(o);
    else
      delete_obj(queue, o, 0);
  }
}

namespace {

// Uses store and keep from the enclosing function and returns -1 from that function on failure.
// Objects after that point are then not marked, so running cleanup_obj_queue after a failed walk
// would delete them. The do/while form lets it stand as the body of an if or for without braces,
// and index lists in braces work as arguments because they sit inside the parentheses of a call.
#define FCA_UPDATE(path, source, kind, lengths)                                        \
  do {                                                                                 \
    const std::string p_ = (path);                                                     \
    if (do_update_fca(store, p_, (source), (kind), (lengths), keep) != 0) {            \
      std::fprintf(stderr, "\nCannot update table, path = %s\n", p_.c_str());          \
      return -1;                                                                       \
    }                                                                                  \
  } while (0)

}  // namespace

// Walks from each host controller to its boxes and their controllers, logical drives, physical
// drives and spares, then over tape drives and switches. Stops with -1 at the first object that
// cannot be created.
int do_update_fca_all(FcaObjects* store, FCA_LL_HEAD* head, bool keep) {
  for (auto& h : head->HostCntlrList) {
    FcaItemLengths len;
    const VQX_FCA_HOST_CNTLR& hr = h->HostCntlrReg;
    // A hidden host gives an empty record here, but the loop goes on to its boxes, so their drives
    // are published all the same.
    const FcaSource host = MoveHostCntlrData(hr, &len);
    FCA_UPDATE(FcaObjectName(kFcaHost, {static_cast<long>(hr.hostCntlrIndex)}), host, kFcaHost, &len);
    for (auto& e : h->ArrayList) {
      FCA_LL_FCA_BOX* box = e->pFcaBox;
      if (box == nullptr) continue;
      // Names below the box use the chassis index and not the host's, so a box listed under two
      // hosts maps to one set of objects.
      const long bi = box->Box.ChassisReg.chassisIndex;
      // Either controller may be absent. The name uses the slot number, so a box with just the
      // second one has array object 2 and no object 1.
      for (int s = 0; s < 2; ++s)
        if (box->pArrayData[s] != nullptr)
          FCA_UPDATE(FcaObjectName(kFcaArray, {bi, s + 1}), MoveArrayData(box->pArrayData[s]->ArrayReg), kFcaArray,
                     nullptr);
      for (int s = 0; s < 2; ++s)
        if (box->pArrayData[s] != nullptr)
          FCA_UPDATE(FcaObjectName(kFcaAccel, {bi, s + 1}), MoveAccelData(box->pArrayData[s]->AccelReg), kFcaAccel,
                     nullptr);
      for (auto& l : *box->pLogDrvList) {
        FcaItemLengths ll;
        const FcaSource src = MoveLogicalData(l->LogDrvReg, &ll);
        FCA_UPDATE(FcaObjectName(kFcaLog, {bi, l->LogDrvReg.logDrvIndex}), src, kFcaLog, &ll);
      }
      for (auto& p : *box->pPhysDrvList) {
        const std::string name = FcaObjectName(kFcaPhy, {bi, p->PhysDrvReg.phyDrvIndex});
        // The old object is looked up before the update, because MovePhysicalData may need its
        // values for a failed drive and the update overwrites them. On the first poll the lookup
        // finds nothing and null is passed.
        const FcaSource src = MovePhysicalData(p->PhysDrvReg, find_obj(store->queue, 0, name.c_str()));
        FCA_UPDATE(name, src, kFcaPhy, nullptr);
        FCA_UPDATE(FcaObjectName(kFcaThreshold, {bi, p->PhysDrvReg.phyDrvIndex}),
                   MoveThresholdData(p->PhysThreshReg, p->PhysDrvReg), kFcaThreshold, nullptr);
      }
      for (auto& s : *box->pSpareDrvList)
        FCA_UPDATE(FcaObjectName(kFcaSpare, {bi, s->SpareDrvReg.spareDrvIndex}), MoveSpareData(s->SpareDrvReg),
                   kFcaSpare, nullptr);
    }
  }
  for (auto& t : head->TapeData.drives) {
    const VQX_FC_TAPE_DRIVE& d = t->TapeDriveReg;
    // The drive and its counters share this four-part index, taken from the drive record, so the
    // two objects pair up by name.
    const std::initializer_list<long> at = {d.driveCntlrIndex, d.driveScsiBus, d.driveScsiTarget, d.driveScsiLun};
    FCA_UPDATE(FcaObjectName(kFcaTapeDrv, at), MoveTapeData(d), kFcaTapeDrv, nullptr);
    FCA_UPDATE(FcaObjectName(kFcaTapeCounters, at), MoveTapeCountersData(t->TapeCountersReg), kFcaTapeCounters,
               nullptr);
  }
  for (auto& sw : head->SwitchData.switches)
    FCA_UPDATE(FcaObjectName(kFcaSwitch, {sw->SwitchReg.switchIndex}), MoveSwitchData(sw->SwitchReg), kFcaSwitch,
               nullptr);
  return 0;
}

// Publishes the storage boxes and their parts, then the attachment lists. The boxes come from
// LlGetSs2Head, not from head, which supplies the two attachment lists alone.
int do_update_fca_Ss_all(FcaObjects* store, FCA_LL_HEAD* head, bool keep) {
  for (LL_SS2_BOX* b = LlGetSs2Head(1); b != nullptr; b = b->pNextSsBox) {
    const long bi = b->ChassisReg.chassisIndex;
    // If the chassis has no serial numbers its own record is empty, yet the slots, power supplies,
    // fan, sensors and backplanes below are still published.
    FCA_UPDATE(FcaObjectName(kFcaChassis, {bi}), MoveChassisData(b->ChassisReg), kFcaChassis, nullptr);
    for (int i = 0; i < 2; ++i)
      FCA_UPDATE(FcaObjectName(kFcaIoSlot, {bi, i + 1}), MoveIoslotData(b->IoSlotReg[i]), kFcaIoSlot, nullptr);
    for (int i = 0; i < 2; ++i)
      FCA_UPDATE(FcaObjectName(kFcaPwrBay, {bi, i + 1}), MovePwrbayData(b->PwrBayReg[i]), kFcaPwrBay, nullptr);
    // The fan has a single object per box, always numbered 1 and filled from the first record.
    FCA_UPDATE(FcaObjectName(kFcaFan, {bi, 1}), MoveFanData(b->FanReg[0]), kFcaFan, nullptr);
    for (int i = 0; i < 3; ++i)
      FCA_UPDATE(FcaObjectName(kFcaTemp, {bi, i + 1}), MoveTempData(b->TempReg[i]), kFcaTemp, nullptr);
    // An absent backplane is skipped and so not marked; the next cleanup removes its object.
    // Numbers follow the position in the array, so if the second is missing the third is still 3.
    for (int i = 0; i < 4; ++i)
      if (b->BackplaneReg[i].backplaneIsNotPresent == 0)
        FCA_UPDATE(FcaObjectName(kFcaBackplane, {bi, i + 1}), MoveBackplaneData(b->BackplaneReg[i]), kFcaBackplane,
                   nullptr);
  }
  // The cast to a signed 32-bit value decides the name: an index of 0xFFFFFFFF gives the suffix
  // -1. The SCSI list below is named the same way.
  for (const auto& a : head->FibreAttachList)
    FCA_UPDATE(FcaObjectName(kFcaFibreAttach, {static_cast<long>(static_cast<int32_t>(a.fibreAttachmentIndex))}),
               MoveFibreAttachData(a), kFcaFibreAttach, nullptr);
  for (const auto& a : head->ScsiAttachList)
    FCA_UPDATE(FcaObjectName(kFcaScsiAttach, {static_cast<long>(static_cast<int32_t>(a.scsiAttachmentIndex))}),
               MoveScsiAttachData(a), kFcaScsiAttach, nullptr);
  return 0;
}

// ------------------------------------------------------------- SETs

void FcaSetActionHead(FCA_LL_HEAD* head) { g_head = head; }

// The number is the row of the BlinkTime item in the kind's table, 12 here, 13 for log and 47 for
// phy. do_fca_init installs these functions by kind word, which has to agree with the word passed
// on here.
int set_action_array(int phase, obj_t* obj, info_t* item, void* value, unsigned length) {
  return blink_action(phase, obj, item, value, length, "array", 12);
}
int set_action_log(int phase, obj_t* obj, info_t* item, void* value, unsigned length) {
  return blink_action(phase, obj, item, value, length, "log", 13);
}
int set_action_phy(int phase, obj_t* obj, info_t* item, void* value, unsigned length) {
  return blink_action(phase, obj, item, value, length, "phy", 47);
}
