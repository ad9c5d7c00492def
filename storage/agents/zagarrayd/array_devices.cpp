// The drive-array agent's device families: physical drives and their
// thresholds, storage-system boxes, tape drives and their counters, the group
// objects, and the BlinkTime SETs with their countdowns.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "framework/lib.h"
#include "platform/array/bmic.h"
#include "storage/agents/zagarrayd/array_agent.h"
#include "storage/agents/zagarrayd/array_items.h"

namespace zagarrayd {

namespace {

using bmic::get16;
using bmic::get32;
using namespace items;

constexpr unsigned char S = ITEM_SIGNED, U = ITEM_UNSIGNED, T = ITEM_STRING, G = ITEM_GAUGE;
// The drive BlinkTime is the one item in these tables declared writable, and it is the one that
// gets an action function when its object is created.
constexpr unsigned char RO = ACCESS_RD, RW = ACCESS_RDWR;

// An item's position in this table is its number. The enum below, the counter table, the blink
// action and the item lists of the traps all use these numbers, so a row can only be added at the
// end without renumbering them.
constexpr ItemDef phys_items[] = {
    {"vqxDaPhyDrvCntlrIndex", 4, S, RO},     {"vqxDaPhyDrvIndex", 4, S, RO},
    {"vqxDaPhyDrvModel", 256, T, RO},        {"vqxDaPhyDrvFWRev", 256, T, RO},
    {"vqxDaPhyDrvBay", 4, S, RO},            {"vqxDaPhyDrvStatus", 4, S, RO},
    {"vqxDaPhyDrvFactReallocs", 4, S, RO},   {"vqxDaPhyDrvUsedReallocs", 4, U, RO},
    {"vqxDaPhyDrvRefHours", 4, U, RO},       {"vqxDaPhyDrvHReads", 4, U, RO},
    {"vqxDaPhyDrvReads", 4, U, RO},          {"vqxDaPhyDrvHWrites", 4, U, RO},
    {"vqxDaPhyDrvWrites", 4, U, RO},         {"vqxDaPhyDrvHSeeks", 4, U, RO},
    {"vqxDaPhyDrvSeeks", 4, U, RO},          {"vqxDaPhyDrvHardReadErrs", 4, U, RO},
    {"vqxDaPhyDrvRecvReadErrs", 4, U, RO},   {"vqxDaPhyDrvHardWriteErrs", 4, U, RO},
    {"vqxDaPhyDrvRecvWriteErrs", 4, U, RO},  {"vqxDaPhyDrvHSeekErrs", 4, U, RO},
    {"vqxDaPhyDrvSeekErrs", 4, U, RO},       {"vqxDaPhyDrvSpinupTime", 4, S, RO},
    {"vqxDaPhyDrvFunctTest1", 4, G, RO},     {"vqxDaPhyDrvFunctTest2", 4, G, RO},
    {"vqxDaPhyDrvFunctTest3", 4, G, RO},     {"vqxDaPhyDrvDrqTimeouts", 4, U, RO},
    {"vqxDaPhyDrvOtherTimeouts", 4, U, RO},  {"vqxDaPhyDrvSpinupRetries", 4, U, RO},
    {"vqxDaPhyDrvBadRecvReads", 4, U, RO},   {"vqxDaPhyDrvBadRecvWrites", 4, U, RO},
    {"vqxDaPhyDrvFormatErrs", 4, U, RO},     {"vqxDaPhyDrvPostErrs", 4, U, RO},
    {"vqxDaPhyDrvNotReadyErrs", 4, U, RO},   {"vqxDaPhyDrvReallocAborts", 4, U, RO},
    {"vqxDaPhyDrvThreshPassed", 4, S, RO},   {"vqxDaPhyDrvHasMonInfo", 4, S, RO},
    {"vqxDaPhyDrvCondition", 4, S, RO},      {"vqxDaPhyDrvHotPlugs", 4, U, RO},
    {"vqxDaPhyDrvMediaErrs", 4, U, RO},      {"vqxDaPhyDrvHardwareErrs", 4, U, RO},
    {"vqxDaPhyDrvAbortedCmds", 4, U, RO},    {"vqxDaPhyDrvSpinUpErrs", 4, U, RO},
    {"vqxDaPhyDrvBadTargetErrs", 4, U, RO},  {"vqxDaPhyDrvLocation", 4, S, RO},
    {"vqxDaPhyDrvSize", 4, S, RO},           {"vqxDaPhyDrvBusFaults", 4, U, RO},
    {"vqxDaPhyDrvIrqDeglitches", 4, U, RO},  {"vqxDaPhyDrvHotPlug", 4, S, RO},
    {"vqxDaPhyDrvPlacement", 4, S, RO},      {"vqxDaPhyDrvBusNumber", 4, S, RO},
    {"vqxDaPhyDrvSerialNum", 41, T, RO},     {"vqxDaPhyDrvPreFailMonitoring", 4, S, RO},
    {"vqxDaPhyDrvCurrentWidth", 4, S, RO},   {"vqxDaPhyDrvCurrentSpeed", 4, S, RO},
    {"vqxDaPhyDrvFailureCode", 4, S, RO},    {"vqxDaPhyDrvBlinkTime", 4, U, RW},
    {"vqxDaPhyDrvSmartStatus", 4, S, RO},    {"vqxDaPhyDrvConfigurationStatus", 4, S, RO},
};
// Only the items set by name are listed. kPdFunct1 is the first of three in a row, reached as
// kPdFunct1 + i, and the monitor counters in between carry their numbers in the table below.
enum {
  kPdCtl = 0, kPdIndex = 1, kPdModel = 2, kPdFwRev = 3, kPdBay = 4, kPdStatus = 5, kPdFunct1 = 22,
  kPdThreshPassed = 34, kPdHasMonInfo = 35, kPdCondition = 36, kPdLocation = 43, kPdSize = 44, kPdHotPlug = 47,
  kPdPlacement = 48, kPdBus = 49, kPdSerial = 50, kPdPrefail = 51, kPdWidth = 52, kPdSpeed = 53,
  kPdFailureCode = 54, kPdBlink = 55, kPdSmart = 56, kPdConfig = 57
};

// Monitor counters: item, page (0 = 0x200, 1 = 0x10200), offset, width (2: 0xFFFF is -1), divisor.
struct Counter {
  // The page picks the current monitor page (0) or the second one (1); item 21 is the one counter
  // read from the second.
  int item, page;
  std::size_t offset;
  // A divisor above 1 changes the unit: the reference minutes are divided by 60, so 150 is
  // published as 2 hours.
  int width, divisor;
};
constexpr Counter counters[] = {
    {6, 0, bmic::mon::kFactReallocs, 4, 1},   {7, 0, bmic::mon::kUsedReallocs, 4, 1},
    {8, 0, bmic::mon::kRefMinutes, 4, 60},    {9, 0, bmic::mon::kHReads, 4, 1},
    {10, 0, bmic::mon::kReads, 4, 1},         {11, 0, bmic::mon::kHWrites, 4, 1},
    {12, 0, bmic::mon::kWrites, 4, 1},        {13, 0, bmic::mon::kHSeeks, 4, 1},
    {14, 0, bmic::mon::kSeeks, 4, 1},         {15, 0, bmic::mon::kHardReadErrs, 4, 1},
    {16, 0, bmic::mon::kRecvReadErrs, 4, 1},  {17, 0, bmic::mon::kHardWriteErrs, 4, 1},
    {18, 0, bmic::mon::kRecvWriteErrs, 4, 1}, {19, 0, bmic::mon::kHSeekErrs, 4, 1},
    {20, 0, bmic::mon::kSeekErrs, 4, 1},      {21, 1, bmic::mon::kSpinupTime, 2, 1},
    {25, 0, bmic::mon::kDrqTimeouts, 2, 1},   {26, 0, bmic::mon::kOtherTimeouts, 2, 1},
    {27, 0, bmic::mon::kSpinupRetries, 2, 1}, {28, 0, bmic::mon::kBadRecvReads, 2, 1},
    {29, 0, bmic::mon::kBadRecvWrites, 2, 1}, {30, 0, bmic::mon::kFormatErrs, 2, 1},
    {31, 0, bmic::mon::kPostErrs, 2, 1},      {32, 0, bmic::mon::kNotReadyErrs, 4, 1},
    {33, 0, bmic::mon::kReallocAborts, 4, 1}, {37, 0, bmic::mon::kHotPlugs, 4, 1},
    {38, 0, bmic::mon::kMediaErrs, 2, 1},     {39, 0, bmic::mon::kHardwareErrs, 2, 1},
    {40, 0, bmic::mon::kAbortedCmds, 2, 1},   {41, 0, bmic::mon::kSpinUpErrs, 2, 1},
    {42, 0, bmic::mon::kBadTargetErrs, 2, 1}, {45, 0, bmic::mon::kBusFaults, 4, 1},
    {46, 0, bmic::mon::kIrqDeglitches, 4, 1},
};

// The position is again the item number. Items 29 to 33 say whether a limit was exceeded and are
// filled from the violations table, the rest from the thresholds table.
constexpr ItemDef threshold_items[] = {
    {"vqxDaPhyDrvThrCntlrIndex", 4, S, RO},       {"vqxDaPhyDrvThrIndex", 4, S, RO},
    {"vqxDaPhyDrvThrUsedReallocs", 4, S, RO},     {"vqxDaPhyDrvThrRefHours", 4, S, RO},
    {"vqxDaPhyDrvThrHardReadErrs", 4, S, RO},     {"vqxDaPhyDrvThrRecvReadErrs", 4, S, RO},
    {"vqxDaPhyDrvThrHardWriteErrs", 4, S, RO},    {"vqxDaPhyDrvThrRecvWriteErrs", 4, S, RO},
    {"vqxDaPhyDrvThrHSeekErrs", 4, S, RO},        {"vqxDaPhyDrvThrSeekErrs", 4, S, RO},
    {"vqxDaPhyDrvThrSpinupTime", 4, S, RO},       {"vqxDaPhyDrvThrFunctTest1", 4, S, RO},
    {"vqxDaPhyDrvThrFunctTest2", 4, S, RO},       {"vqxDaPhyDrvThrFunctTest3", 4, S, RO},
    {"vqxDaPhyDrvThrDrqTimeouts", 4, S, RO},      {"vqxDaPhyDrvThrOtherTimeouts", 4, S, RO},
    {"vqxDaPhyDrvThrSpinupRetries", 4, S, RO},    {"vqxDaPhyDrvThrBadRecvReads", 4, S, RO},
    {"vqxDaPhyDrvThrBadRecvWrites", 4, S, RO},    {"vqxDaPhyDrvThrFormatErrs", 4, S, RO},
    {"vqxDaPhyDrvThrPostErrs", 4, S, RO},         {"vqxDaPhyDrvThrNotReadyErrs", 4, S, RO},
    {"vqxDaPhyDrvThrReallocAborts", 4, S, RO},    {"vqxDaPhyDrvThrHotPlugs", 4, S, RO},
    {"vqxDaPhyDrvThrMediaErrs", 4, S, RO},        {"vqxDaPhyDrvThrHardwareErrs", 4, S, RO},
    {"vqxDaPhyDrvThrAbortedCmds", 4, S, RO},      {"vqxDaPhyDrvThrSpinUpErrs", 4, S, RO},
    {"vqxDaPhyDrvThrBadTargetErrs", 4, S, RO},    {"vqxDaPhyDrvThrViUsedReallocs", 4, S, RO},
    {"vqxDaPhyDrvThrViSpinupTime", 4, S, RO},     {"vqxDaPhyDrvThrViFunctTest1", 4, S, RO},
    {"vqxDaPhyDrvThrViFunctTest2", 4, S, RO},     {"vqxDaPhyDrvThrViFunctTest3", 4, S, RO},
    {"vqxDaPhyDrvThrBusFaults", 4, S, RO},        {"vqxDaPhyDrvThrIrqDeglitches", 4, S, RO},
};
// Threshold values: item, flag word offset, value offset (-1: violation only), width, divisor.
struct Threshold {
  int item;
  // The flag offset points into the drive's flag page and the value offset into its threshold
  // page, two separate buffers, so equal numbers in the two columns are unrelated.
  std::size_t flag;
  // The offset is signed so that -1 can mark an item without a readable limit. Such an item is set
  // to -1 while it is not monitored and is otherwise left as the object holds it.
  int offset, width, divisor;
};
constexpr Threshold thresholds[] = {
    {2, 0x28, -1, 0, 1},    {3, 0x06, 0x02, 4, 60}, {4, 0x0A, 0x06, 4, 1},  {5, 0x0C, 0x0A, 4, 1},
    {6, 0x12, 0x16, 4, 1},  {7, 0x14, 0x1A, 4, 1},  {8, 0x18, 0x22, 4, 1},  {9, 0x18, 0x1E, 4, 1},
    {10, 0x1C, -1, 0, 1},   {11, 0x20, -1, 0, 1},   {12, 0x22, -1, 0, 1},   {13, 0x24, -1, 0, 1},
    {14, 0x2A, 0x38, 2, 1}, {15, 0x2C, 0x3A, 2, 1}, {16, 0x30, 0x3E, 2, 1}, {17, 0x32, 0x40, 2, 1},
    {18, 0x34, 0x42, 2, 1}, {19, 0x36, 0x44, 2, 1}, {20, 0x38, 0x46, 2, 1}, {21, 0x3A, 0x48, 4, 1},
    {22, 0x3C, 0x4C, 4, 1}, {23, 0x42, 0x58, 4, 1}, {24, 0x4A, 0x60, 2, 1}, {25, 0x4C, 0x62, 2, 1},
    {26, 0x4E, 0x64, 2, 1}, {27, 0x50, 0x66, 2, 1}, {28, 0x52, 0x68, 2, 1}, {34, 0x40, 0x54, 4, 1},
    {35, 0x3E, 0x50, 4, 1},
};
// The five violation items and their flag words.
constexpr std::pair<int, std::size_t> violations[] = {{29, 0x28}, {30, 0x1C}, {31, 0x20}, {32, 0x22}, {33, 0x24}};

constexpr ItemDef ss_items[] = {
    {"vqxSsBoxCntlrIndex", 4, S, RO},        {"vqxSsBoxBusIndex", 4, U, RO},
    {"vqxSsBoxFanStatus", 4, S, RO},         {"vqxSsBoxCondition", 4, S, RO},
    {"vqxSsBoxTempStatus", 4, S, RO},        {"vqxSsBoxSidePanelStatus", 4, S, RO},
    {"vqxSsBoxFltTolPwrSupplyStatus", 4, S, RO}, {"vqxSsBoxBackPlaneVersion", 4, S, RO},
    {"vqxSsBoxTotalBays", 4, S, RO},         {"vqxSsBoxPlacement", 4, S, RO},
    {"vqxSsBoxDuplexOption", 4, S, RO},      {"vqxSsBoxBoardRevision", 4, S, RO},
    {"vqxSsBoxModel", 18, T, RO},            {"vqxSsBoxFWRev", 9, T, RO},
    {"vqxSsBoxVendor", 10, T, RO},           {"vqxSsBoxSerialNumber", 25, T, RO},
};
// These have no explicit values, so their order must follow ss_items row by row; a row added to
// one in the middle belongs in the other at the same place.
enum {
  kSsCtl, kSsBus, kSsFan, kSsCondition, kSsTemp, kSsPanel, kSsPower, kSsBackplane, kSsBays, kSsPlacement,
  kSsDuplex, kSsBoardRev, kSsModel, kSsFwRev, kSsVendor, kSsSerial
};

constexpr ItemDef tapedrv_items[] = {
    {"vqxDaTapeDrvCntlrIndex", 4, S, RO},   {"vqxDaTapeDrvBusIndex", 4, S, RO},
    {"vqxDaTapeDrvScsiIdIndex", 4, S, RO},  {"vqxDaTapeDrvLunIndex", 4, S, RO},
    {"vqxDaTapeDrvName", 129, T, RO},       {"vqxDaTapeDrvSerialNumber", 65, T, RO},
    {"vqxDaTapeDrvFwRev", 9, T, RO},        {"vqxDaTapeDrvStatus", 4, S, RO},
    {"vqxDaTapeDrvCondition", 4, S, RO},    {"vqxDaTapeDrvFwSubtype", 4, S, RO},
    {"vqxDaTapeDrvType", 4, S, RO},         {"vqxDaTapeDrvCleanReq", 4, S, RO},
    {"vqxDaTapeDrvCleanTapeRepl", 4, S, RO}, {"vqxDaTapeDrvCleanTapeCount", 4, S, RO},
    {"vqxDaTapeDrvLibraryDrive", 4, S, RO}, {"vqxDaTapeDrvMagSize", 4, S, RO},
    {"vqxDaTapeDrvHotPlug", 4, S, RO},      {"vqxDaTapeDrvPlacement", 4, S, RO},
};
// Numbered by order as well and tied to tapedrv_items in the same way. The tape traps name items
// 0, 1, 2, 3 and 7 by number.
enum {
  kTdCtl, kTdBus, kTdId, kTdLun, kTdName, kTdSerial, kTdFwRev, kTdStatus, kTdCondition, kTdSubtype, kTdType,
  kTdCleanReq, kTdCleanRepl, kTdCleanCount, kTdLibrary, kTdMagSize, kTdHotPlug, kTdPlacement
};

// Item 7 keeps the peer's name (the peer's OID layout).
constexpr ItemDef tapecnt_items[] = {
    {"vqxDaTapeCountersCntlrIndex", 4, S, RO},  {"vqxDaTapeCountersBusIndex", 4, S, RO},
    {"vqxDaTapeCountersScsiIdIndex", 4, S, RO}, {"vqxDaTapeCountersLunIndex", 4, S, RO},
    {"vqxDaTapeCountersReWrites", 4, U, RO},    {"vqxDaTapeCountersReReads", 4, U, RO},
    {"vqxDaTapeCountersTotalErrors", 4, U, RO}, {"vqxDaTapeCountersTotalUncorrectable", 4, U, RO},
    {"vqxDaTapeCountersTotalBytes", 4, U, RO},
};

// do_misc lays these three descriptors out by hand instead of through create, because its object
// has room for a fourth value that no descriptor mentions.
constexpr ItemDef misc_items[] = {
    {"vqxDaMibRevMajor", 4, S, RO}, {"vqxDaMibRevMinor", 4, S, RO}, {"vqxDaMibCondition", 4, S, RO}};
constexpr ItemDef mib_items[] = {{"vqxSsMibRevMajor", 4, S, RO}, {"vqxSsMibRevMinor", 4, S, RO}};

// The object size is the sum of the item widths plus 4: here 55 numbers of 4 bytes, two texts of
// 256 and one of 41 make 773, and 777 with the addition. An edited width or a lost row stops the
// build here.
static_assert(item_data_size(phys_items) == 777);
static_assert(item_data_size(threshold_items) == 148);
static_assert(item_data_size(ss_items) == 114);
static_assert(item_data_size(tapedrv_items) == 267);
static_assert(item_data_size(tapecnt_items) == 40);
static_assert(item_data_size(mib_items) == 12);

// Width 2 reads a 16-bit word in which 0xFFFF means no value; it is widened to 0xFFFFFFFF so that
// a signed 32-bit item shows -1 and not 65535. Other widths read 32 bits unchanged.
std::uint32_t reply_value(const std::uint8_t* b, std::size_t off, int width) {
  if (width == 2) {
    const std::uint16_t v = get16(b, off);
    return v == 0xFFFF ? 0xFFFFFFFFu : v;
  }
  return get32(b, off);
}

}  // namespace

// ============================================================ physical drives

void ArrayAgent::add_drive_node(int n) {
  // A number is kept once, because refresh_physical_drive adds it both when it creates the object
  // and again at stage 2. A controller blink takes its drives from this list.
  auto& nodes = slot().node_drives;
  if (std::find(nodes.begin(), nodes.end(), n) == nodes.end()) nodes.push_back(n);
}

// Visits every drive position and settles which of three ways it goes: present or spare drives are
// refreshed, drives seen earlier but gone are marked failed, and drives only named in a logical
// drive's map are refreshed from there. The first failed refresh ends the walk with 1.
int ArrayAgent::walk_physical_drives(std::uint8_t stage) {
  // A large controller with no configured drive at all has nothing to publish; its drives that are
  // merely present are skipped too.
  if (cur_->large && std::all_of(cur_->configured.begin(), cur_->configured.end(), [](auto w) { return w == 0; }))
    return 0;
  SlotState& s = slot();
  bool missing = false;
  // One present or spare drive without a monitor buffer is enough to set no_monitor for the slot,
  // and refresh_threshold then leaves the limits of all its drives alone.
  for (int d = 0; d < cur_->drive_count; ++d)
    if ((present(d) || spare_somewhere(d)) && !s.drive[d].buf) missing = true;
  s.no_monitor = missing;
  for (int b = 0; b < cur_->buses; ++b)
    for (int p = 0; p < cur_->dpb; ++p) {
      const int d = b * cur_->dpb + p;
      // Buses times drives per bus can exceed the drive count, so the last bus may end early.
      if (d >= cur_->drive_count) break;
      // The two numbers are not interchangeable: d is the position, which indexes the bitmaps and
      // the kept state, while n is the number used in the object's name and can start from 1.
      const int n = drive_number(d);
      if (present(d) || spare_somewhere(d)) {
        if (refresh_physical_drive(stage, d, n) != 0) {
          std::fprintf(stderr, "\nCan't get physical drive Monitor & Performance info., device: %s, slot: %d\n",
                       cur_->ctl.name.c_str(), cur_->slot);
          return 1;
        }
      } else if (s.drive[d].seen) {
        // The result is dropped on purpose of the walk: a drive whose object cannot be found is
        // logged there and does not stop the drives after it.
        mark_drive_failed(stage, d);
      } else {
        for (int u = 0; u < kUnits; ++u) {
          // The map has one 16-bit word per bus and one bit per position, so position 3 on bus 1
          // is bit 3 of the word 2 bytes in. A drive named by two logical drives is refreshed
          // twice.
          if (!((get16(cur_->config[u].data(), bmic::cfg::kLargeDriveMap + 2 * b) >> p) & 1)) continue;
          std::fprintf(stderr, "log_drv = %d drive = %d phys_inst = %d\n", u, d, n);
          if (refresh_physical_drive(stage, d, n) != 0) {
            std::fprintf(stderr, "\nCan't get physical drive Monitor & Performance info., device: %s, slot: %d\n",
                         cur_->ctl.name.c_str(), cur_->slot);
            return 1;
          }
        }
      }
    }
  return 0;
}

// Works by stage: 1 does nothing, 2 creates the object and primes the remembered state, and later
// stages fill in and write all items. It returns 1 when the object cannot be created or written,
// and the walk stops on that.
int ArrayAgent::refresh_physical_drive(std::uint8_t stage, int d, int n) {
  if (stage == 1) return 0;
  const std::string name = path(kAgentDir, "phys", {canonical(), n});
  // The name uses the canonical slot, so the two controllers of a pair share one object, and the
  // second of them finds the one already made.
  obj_t* o = find(name);
  if (o == nullptr) {
    o = create(name, 2, item_data_size(phys_items), phys_items, std::size(phys_items));
    if (o == nullptr) {
      std::fprintf(stderr, "\nPhysical drive initialization failed, device: %s, slot: %d, phys_inst: %d\n",
                   cur_->ctl.name.c_str(), cur_->slot, n);
      return 1;
    }
    // The action belongs to the object just created, so it has to be set again for each one.
    // Without it a SET of BlinkTime would not reach the controller.
    set_item_action(&o->info()[kPdBlink], blink_physical_drive);
    add_drive_node(n);
  }
  SlotState& s = slot();
  DriveState& ds = s.drive[d];
  if (stage == 2) {
    const Pair* pair = pairs_.find(cur_->slot);
    // The partner is the other slot of the pair entry, or 0 when this slot is in no pair.
    const int partner = pair == nullptr ? 0 : pair->slot_a == cur_->slot ? pair->slot_b : pair->slot_a;
    for (int sl : {static_cast<int>(cur_->slot), partner}) {
      if (sl < 0 || sl >= kSlots) continue;
      DriveState& x = slots_[sl].drive[d];
      // The starting values mean "threshold not passed" and "OK", so a drive that is already
      // failed at its first update raises a trap and a good one does not. The has_prev test keeps
      // a 3 recorded earlier by publish_failed_drive from being overwritten, which would report
      // that drive twice.
      if (!x.has_prev) x.prev_thresh = 1, x.prev_status = 2, x.has_prev = true;
      if (!x.has_record) x.has_record = true, x.condition = 0;
    }
    add_drive_node(n);
    return 0;
  }
  const std::uint8_t* id = ds.buf ? ds.buf->id.data() : nullptr;
  const bool failed = bit_in(cur_->failed, d);
  // The status starts as OK and is only lowered from here. The smart value starts from what the
  // object holds, since some paths below do not set it.
  int status = 2, config = 2, smart = get_int(o, kPdSmart);
  if (failed) {
    status = 3;
  } else if (!bit_in(cur_->configured, d)) {
    // A drive in no logical drive is told by its configuration value 3; its status stays 2.
    smart = 1;
    config = 3;
  }
  // The violations are those refresh_threshold last stored for this drive. Any of the five at 2
  // makes a drive that has not failed a predicted failure.
  if (status != 3 && std::any_of(std::begin(ds.violation), std::end(ds.violation), [](auto v) { return v == 2; }))
    status = 4;
  set_int(o, kPdConfig, config);

  // The external map is a single 32-bit word and is read only for controllers that are not large.
  // The test for 32 comes first because a shift by 32 or more is undefined.
  const bool external = !cur_->large && d < 32 && (get32(cur_->ident.data(), bmic::idc::kExternalDrives) >> d) & 1;
  const int b = bus_of(d);
  // The fourth character of the box text tells inside from outside. The text is kept by
  // refresh_storage_box, and the length test covers a slot whose box has not been read yet.
  const char box_place = s.box_id.size() > 3 ? s.box_id[3] : '\0';
  const bool box_on_bus = b < kMaxBuses && cur_->bus[b][bmic::bus::kBoxPresent] == 1;
  const Placement pl = drive_placement(low(), cur_->known, external, box_place, box_on_bus);
  set_int(o, kPdLocation, pl.location);
  set_int(o, kPdPlacement, pl.placement);
  set_int(o, kPdHotPlug, pl.hot_plug);
  // The index item holds the position d, not the number in the object's name. blink_ended_mark
  // reads it back to find the drive's state, so the two must stay in step.
  set_int(o, kPdIndex, d);
  set_int(o, kPdCtl, canonical());
  set_int(o, kPdBay, d % cur_->dpb);
  // A size is published only for a drive that has not failed and whose identify data is at hand;
  // otherwise it is -1, which tells "not known" from a size of 0.
  if (status != 3 && (low() == 0x10 || cur_->known) && id != nullptr)
    set_int(o, kPdSize, drive_size_mb(get16(id, bmic::idp::kBlockSize), get32(id, bmic::idp::kBlocks)));
  else
    set_int(o, kPdSize, -1);
  set_int(o, kPdBus, cur_->known ? b + 1 : -1);

  const bool spare = spare_somewhere(d);
  // A drive that failed or gave no identify data loses its texts, so no stale serial number stays
  // behind. A spare without identify data takes neither branch and keeps what the object held.
  if ((status == 3 || ds.id_failed || id == nullptr) && !spare) {
    set_text(o, kPdModel, "");
    set_text(o, kPdFwRev, "");
    set_text(o, kPdSerial, "");
    set_int(o, kPdWidth, 1);
    set_int(o, kPdSpeed, 1);
    set_int(o, kPdPrefail, 1);
    smart = 1;
  } else if (id != nullptr) {
    set_text(o, kPdModel, field(id + bmic::idp::kModel, 40));
    set_text(o, kPdFwRev, field(id + bmic::idp::kFirmware, 8));
    set_text(o, kPdSerial, field(id + bmic::idp::kSerial, 40));
    // Width and speed are taken from a drive that is present; a spare that is not keeps its
    // earlier values.
    if (present(d)) {
      set_int(o, kPdWidth, current_width(id[bmic::idp::kTransfer]));
      set_int(o, kPdSpeed, current_speed(id[bmic::idp::kTransfer], id[bmic::idp::kTransfer2]));
    }
    const int prefail = prefail_monitoring(id[bmic::idp::kMonitoring]);
    set_int(o, kPdPrefail, prefail);
    // The drive's own failure warning is trusted only when it reports a capacity, has not failed
    // and supports the monitoring (3).
    if (get32(id, bmic::idp::kBlocks) != 0 && get16(id, bmic::idp::kBlockSize) != 0 && status != 3 && status != 1 &&
        prefail == 3) {
      // Monitoring byte 0x07 has this bit and turns the drive to predicted failure with smart 3.
      // With 0x05 it is clear and smart becomes 2, unless a threshold violation has already set
      // the status to 4.
      if (id[bmic::idp::kMonitoring] & 0x02) {
        status = 4;
        smart = 3;
      } else if (status != 4) {
        status = 2;
        smart = 2;
      }
    } else if (status == 3 && prefail == 3) {
      // A failed drive gets here only as a spare, since the blanking branch above takes the
      // others.
      smart = 3;
    }
  }
  set_int(o, kPdSmart, smart);
  // Status and smart are stored only now, after every rule that can still change them.
  set_int(o, kPdStatus, status);

  if (ds.buf) {
    // The order matches the page numbers in the counter table: index 0 is the current page, index
    // 1 the second one.
    const std::uint8_t* pages[2] = {ds.buf->page.data(), ds.buf->page_alt.data()};
    for (const Counter& c : counters) {
      const std::uint32_t v = reply_value(pages[c.page], c.offset, c.width);
      set_int(o, c.item, c.divisor > 1 ? v / static_cast<std::uint32_t>(c.divisor) : v);
    }
    for (int i = 0; i < 3; ++i) {
      const std::size_t off = bmic::mon::kFunctTest1 + 2 * static_cast<std::size_t>(i);
      // The three tests have consecutive 16-bit words in the flag page and in both monitor pages.
      // The word from the current page is the b of functional_test and the word from the second
      // page its a.
      ds.funct[i] = functional_test(get16(ds.buf->flags.data(), 0x20 + 2 * static_cast<std::size_t>(i)),
                                    get16(pages[0], off), get16(pages[1], off));
      set_int(o, kPdFunct1 + i, ds.funct[i]);
    }
  }
  // Bit 0 of the drive's violation byte means passed (2). Positions from 256 on have no byte and
  // count as not passed.
  const int thresh = d < 256 && (cur_->violation[static_cast<std::size_t>(d)] & 1) ? 2 : 1;
  set_int(o, kPdThreshPassed, thresh);
  // A trap is sent on a change in either direction. A remembered value that is neither 1 nor 2 has
  // never been primed, so the new one is only taken over.
  if (thresh != ds.prev_thresh && (ds.prev_thresh == 1 || ds.prev_thresh == 2)) {
    TrapArgs a = trap_args();
    a.a = d <= 6 ? 1 : 2;
    a.b = n % 7;
    a.c = d;
    queue_trap(o, thresh == 2 ? TrapKind::kThresholdPassed : TrapKind::kThresholdReset, a);
  }
  // Stored after the comparison; earlier, it would equal the new value and no threshold trap would
  // ever be sent.
  ds.prev_thresh = static_cast<std::uint8_t>(thresh);
  set_int(o, kPdHasMonInfo, 2);
  set_int(o, kPdFailureCode, 0);
  const int cond = phys_condition(status, thresh);
  set_int(o, kPdCondition, cond);
  ds.condition = static_cast<std::uint8_t>(cond);
  ds.has_record = true;
  // One trap per change: the status is remembered below, so a drive that stays failed is reported
  // once.
  if (status != ds.prev_status) {
    TrapArgs a = trap_args();
    a.a = b + 1;
    a.b = d % cur_->dpb;
    a.c = n;
    a.text = phys_status_text(status);
    queue_trap(o, TrapKind::kPhysStatus, a);
  }
  ds.prev_status = static_cast<std::uint8_t>(status);
  // A blink another one ended shows 0 now (the ended mark is kept by the
  // object's slot, the pair's canonical one).
  std::uint8_t& ended = slots_[canonical()].drive[d].blink_ended;
  // The mark is 1 when end_drive_blink has ended the blink and 2 once that has been shown. Moving
  // on to 2 makes the zero a single event, so a BlinkTime set later is not wiped by the next
  // refresh.
  if (ended == 1) {
    set_int(o, kPdBlink, 0);
    ended = 2;
  }
  return write(o) == 0 ? 0 : 1;
}

// Handles a drive that was seen before and is now neither present nor a spare. Only the items that
// follow from the failure and its place are set; the texts and counters keep their last values.
// Before stage 3 it does nothing, because the object may not exist yet.
int ArrayAgent::mark_drive_failed(std::uint8_t stage, int d) {
  if (stage < 3) return 0;
  const std::string name = path(kAgentDir, "phys", {canonical(), drive_number(d)});
  obj_t* o = find(name);
  if (o == nullptr) {
    std::fprintf(stderr, "\nCan't find physical drive obj: %s for device: %s\n", name.c_str(), cur_->ctl.name.c_str());
    return 1;
  }
  DriveState& ds = slot().drive[d];
  set_int(o, kPdStatus, 3);
  // The trap goes out on the first pass that misses the drive. The status remembered afterwards
  // keeps later passes quiet.
  if (ds.prev_status != 3) {
    TrapArgs a = trap_args();
    a.a = bus_of(d) + 1;
    a.b = d % cur_->dpb;
    a.c = d;
    a.text = phys_status_text(3);
    queue_trap(o, TrapKind::kPhysStatus, a);
  }
  ds.prev_status = 3;
  // Condition 4 is what phys_condition gives for a failed drive whatever its threshold, so it is
  // written directly.
  set_int(o, kPdCondition, 4);
  ds.condition = 4;
  ds.has_record = true;
  set_int(o, kPdIndex, d);
  set_int(o, kPdCtl, canonical());
  set_int(o, kPdBay, d % cur_->dpb);
  set_int(o, kPdSize, ds.buf ? -1 : 0);
  set_int(o, kPdBus, cur_->known ? bus_of(d) + 1 : -1);
  return write(o) == 0 ? 0 : 1;
}

// Makes the object for a drive that is already failed when the agent finds it. An existing object
// ends the call at once, so the identify command and the trap happen at most once per object. A
// position out of range is ignored with 0.
int ArrayAgent::publish_failed_drive(std::uint8_t stage, int d) {
  if (d < 0 || d >= kMaxDrives) return 0;
  const std::string name = path(kAgentDir, "phys", {canonical(), drive_number(d)});
  if (find(name) != nullptr) return 0;
  obj_t* o = create(name, 2, item_data_size(phys_items), phys_items, std::size(phys_items));
  if (o == nullptr) return 1;
  set_item_action(&o->info()[kPdBlink], blink_physical_drive);
  add_drive_node(drive_number(d));
  set_int(o, kPdStatus, 3);
  set_int(o, kPdCondition, 4);
  set_int(o, kPdIndex, d);
  set_int(o, kPdCtl, canonical());
  set_int(o, kPdBay, d % cur_->dpb);
  set_int(o, kPdBus, d / cur_->dpb + 1);
  set_int(o, kPdHotPlug, 1);
  set_int(o, kPdPlacement, 1);
  set_int(o, kPdWidth, 1);
  set_int(o, kPdSpeed, 1);
  // The result of the identify command is not looked at. The buffer starts as zeros, so if nothing
  // is filled in, the three texts come out empty.
  std::array<std::uint8_t, 128> id{};
  // The drive goes into the top byte of the block argument, with an extra flag on large
  // controllers: without the flag, position 5 becomes 0x05000000.
  const std::uint32_t drive = static_cast<std::uint32_t>(d | (cur_->large ? bmic::kLargeMapDrive : 0)) << 24;
  bmic(bmic::kIdentifyPhysicalDrive, id.data(), 128, 0, drive);
  set_text(o, kPdSerial, field(id.data() + bmic::idp::kSerial, 40));
  set_text(o, kPdFwRev, field(id.data() + bmic::idp::kFirmware, 8));
  set_text(o, kPdModel, field(id.data() + bmic::idp::kModel, 40));
  set_int(o, kPdPrefail, prefail_monitoring(id[bmic::idp::kMonitoring]));
  DriveState& ds = slot().drive[d];
  // Remembering the failure here, with has_prev set, stops stage 2 from resetting it to OK and the
  // first update from sending a second trap.
  ds.prev_status = 3;
  ds.has_prev = true;
  // Only a failure found on the discovery pass sends this trap.
  if (stage == 1) {
    TrapArgs a = trap_args();
    a.a = d / cur_->dpb + 1;
    a.b = d % cur_->dpb;
    a.c = d;
    queue_trap(o, TrapKind::kPhysFailed, a);
  }
  return write(o) == 0 ? 0 : 1;
}

// ============================================================ thresholds

int ArrayAgent::walk_thresholds(std::uint8_t stage) {
  // The same exit as in walk_physical_drives, so a large controller without configured drives gets
  // neither kind of object.
  if (cur_->large && std::all_of(cur_->configured.begin(), cur_->configured.end(), [](auto w) { return w == 0; }))
    return 0;
  for (int d = 0; d < cur_->drive_count; ++d) {
    // A drive that has gone is passed over, so its threshold object stays as it was last written.
    if (!present(d) && !spare_somewhere(d)) continue;
    if (refresh_threshold(stage, d, drive_number(d)) != 0) {
      std::fprintf(stderr, "\nCan't get physical drive threshold, device: %s, slot: %d\n", cur_->ctl.name.c_str(),
                   cur_->slot);
      return 1;
    }
  }
  return 0;
}

// Creates the object at stage 2 and fills it from stage 3 on. Besides publishing the limits it
// leaves the five violation marks in the drive's state, where refresh_physical_drive reads them.
int ArrayAgent::refresh_threshold(std::uint8_t stage, int d, int n) {
  if (stage == 1) return 0;
  const std::string name = path(kAgentDir, "threshold", {canonical(), n});
  obj_t* o = find(name);
  if (o == nullptr) {
    o = create(name, 2, item_data_size(threshold_items), threshold_items, std::size(threshold_items));
    if (o == nullptr) {
      std::fprintf(stderr, "\nThreshold initialization failed, device: %s, slot: %d, inst: %d\n",
                   cur_->ctl.name.c_str(), cur_->slot, n);
      return 1;
    }
  }
  if (stage == 2) return 0;
  SlotState& s = slot();
  set_int(o, 0, cur_->slot);
  set_int(o, 1, n);
  // The flag comes from walk_physical_drives. While it is set, only the two index items are
  // refreshed and the limits and violation marks stay as they were.
  if (!s.no_monitor) {
    DriveState& ds = s.drive[d];
    if (!ds.buf) {
      std::fprintf(stderr, "null, slot_num: 0x%x drive_id: 0x%x\n", cur_->slot, d);
      // Returning 0 lets the walk go on with the next drive; nothing is written for this one.
      return 0;
    }
    const std::uint8_t* flags = ds.buf->flags.data();
    const std::uint8_t* thr = ds.buf->thresholds.data();
    for (const Threshold& t : thresholds) {
      // The monitored bit is checked per item, because a drive may watch some counters and not
      // others; one that is not watched is published as -1.
      const bool monitored = get16(flags, t.flag) & bmic::mon::kFlagMonitored;
      if (!monitored)
        set_int(o, t.item, -1);
      else if (t.offset >= 0)
        set_int(o, t.item, reply_value(thr, static_cast<std::size_t>(t.offset), t.width) /
                               static_cast<std::uint32_t>(t.divisor));
    }
    for (std::size_t i = 0; i < std::size(violations); ++i) {
      // 2 means exceeded and 1 not, the same scale as the threshold-passed item of the drive.
      const int v = (get16(flags, violations[i].second) & bmic::mon::kFlagExceeded) ? 2 : 1;
      set_int(o, violations[i].first, v);
      // A single 2 stored here turns the drive's status to predicted failure when
      // refresh_physical_drive next works it out.
      ds.violation[i] = static_cast<std::uint8_t>(v);
    }
  }
  return write(o) == 0 ? 0 : 1;
}

// ============================================================ storage boxes

int ArrayAgent::refresh_storage_box(std::uint8_t stage, int bus) {
  // Stages as for the drives: nothing at 1, creation at 2, values from 3 on.
  if (stage == 1) return 0;
  const std::string name = path(kStorageDir, "ss", {canonical(), bus});
  obj_t* o = find(name);
  if (o == nullptr) {
    o = create(name, 2, item_data_size(ss_items), ss_items, std::size(ss_items));
    if (o == nullptr) return 1;
  }
  if (stage == 2) return 0;
  // Buses count from 1 in names, items and traps, but from 0 in the arrays, so a bus number of 0
  // must never reach this point.
  const std::uint8_t* r = cur_->bus[static_cast<std::size_t>(bus - 1)].data();
  SlotState& s = slot();
  const std::size_t bi = static_cast<std::size_t>(bus - 1);
  set_int(o, kSsCtl, cur_->slot);
  set_int(o, kSsBus, bus);
  set_text(o, kSsSerial, field(r + bmic::bus::kSerial, 24));
  set_text(o, kSsModel, field(r + bmic::bus::kModel, 16));
  set_text(o, kSsFwRev, field(r + bmic::bus::kFirmware, 4));
  set_text(o, kSsVendor, field(r + bmic::bus::kVendor, 8));
  // The byte is taken as signed, so 0xFF is published as -1 and not as 255.
  set_int(o, kSsBoardRev, static_cast<std::int8_t>(r[bmic::bus::kBoardRevision]));
  // All seven bytes are copied, zeros included, and kept for the slot because
  // refresh_physical_drive needs the fourth one to place its drives.
  s.box_id = std::string(reinterpret_cast<const char*>(r + bmic::bus::kBoxId), 7);
  const BoxId id = box_id(s.box_id);
  set_int(o, kSsBackplane, id.backplane);
  set_int(o, kSsBays, id.bays);
  set_int(o, kSsPlacement, id.placement);
  set_int(o, kSsDuplex, id.duplex);
  const BoxState b = box_state(r[bmic::bus::kStatus], r[bmic::bus::kTemperature], r[bmic::bus::kPresence],
                               r[bmic::bus::kFanDegraded]);
  TrapArgs a = trap_args();
  a.a = bus;
  set_int(o, kSsFan, b.fan);
  // The first update, stage 3, only records the fan state. From then on every change is reported,
  // a return to OK included, with the state's text.
  if (stage > 3 && b.fan != s.ss_fan[bi]) {
    TrapArgs f = a;
    f.text = b.fan_text;
    queue_trap(o, TrapKind::kBoxFan, f);
  }
  s.ss_fan[bi] = b.fan;
  set_int(o, kSsTemp, b.temperature);
  // A reading of 5 means there is no temperature to tell. It neither sends a trap nor replaces the
  // remembered value, so going from 2 to 5 and back to 2 stays silent.
  if (b.temperature != 5 && b.temperature != s.ss_temp[bi]) {
    if (b.temperature == 4) queue_trap(o, TrapKind::kBoxTempFailed, a);
    if (b.temperature == 3) queue_trap(o, TrapKind::kBoxTempDegraded, a);
    if (b.temperature == 2) queue_trap(o, TrapKind::kBoxTempOk, a);
  }
  if (b.temperature != 5) s.ss_temp[bi] = b.temperature;
  set_int(o, kSsPanel, b.panel);
  // The panel follows the same pattern with 4 as its absent value: 3 is reported as removed and 2
  // as back in place.
  if (b.panel != 4 && b.panel != s.ss_panel[bi]) {
    if (b.panel == 3) queue_trap(o, TrapKind::kBoxPanelOut, a);
    if (b.panel == 2) queue_trap(o, TrapKind::kBoxPanelIn, a);
  }
  if (b.panel != 4) s.ss_panel[bi] = b.panel;
  set_int(o, kSsPower, b.power);
  // The power supply is reported only when it turns to degraded (3); its recovery updates the item
  // without a trap.
  if (stage > 3 && b.power != 5 && b.power != s.ss_power[bi] && b.power == 3)
    queue_trap(o, TrapKind::kBoxPowerDegraded, a);
  // At stage 3 any value is taken as the starting point, 5 included. Later a 5 leaves the
  // remembered value alone, so a supply that was degraded before is not reported again when it
  // reappears degraded.
  if (stage <= 3 || b.power != 5) s.ss_power[bi] = b.power;
  const int cond = box_condition(b);
  set_int(o, kSsCondition, cond);
  s.ss_cond[bi] = cond;
  return write(o) == 0 ? 0 : 1;
}

// ============================================================ tapes

int ArrayAgent::walk_tapes(std::uint8_t stage) {
  // Small controllers give one map, handled as bus 1; large ones give a 16-bit word per bus. For
  // each, the tapes are refreshed first, and the counters follow only if that succeeded.
  SlotState& s = slot();
  const std::uint8_t* id = cur_->ident.data();
  if (!cur_->large) {
    const std::uint32_t map = get32(id, bmic::idc::kNonDisk);
    if (!s.tape_layout_set) {
      s.tape_layout_set = true;
      // This picks which of the two remembered maps refresh_tapes compares with, so it has to be
      // set before the first call.
      s.tape_large = false;
      // The first map counts as its own predecessor, so no tape is reported missing on the first
      // walk.
      s.prev_tape_map = map;
    }
    if (refresh_tapes(stage, 1, map) == 0) refresh_tape_counters(stage, 1, map);
    return 0;
  }
  std::array<std::uint16_t, kMaxBuses> words{};
  for (int b = 0; b < kMaxBuses; ++b) words[b] = get16(id, bmic::idc::kLargeNonDisk + 2 * static_cast<std::size_t>(b));
  if (!s.tape_layout_set) {
    s.tape_layout_set = true;
    s.tape_large = true;
    s.prev_tape_words = words;
  }
  for (int b = 0; b < kMaxBuses; ++b) {
    // A bus whose last tape went is still walked once, so its tapes are reported missing.
    if (words[b] == 0 && s.prev_tape_words[b] == 0) continue;
    if (refresh_tapes(stage, b + 1, words[b]) == 0) refresh_tape_counters(stage, b + 1, words[b]);
  }
  return 0;
}

bool ArrayAgent::read_non_disk(int t, std::vector<std::uint8_t>* reply) {
  reply->assign(802, 0);
  // One controller family takes the device number in the top byte of the block argument and the
  // others take it as it is: device 4 is 0x04000000 or 4.
  const std::uint32_t block = cur_->ctl.gen == Gen::kQdx ? static_cast<std::uint32_t>(t) << 24 : static_cast<std::uint32_t>(t);
  if (bmic(bmic::kNonDiskInfo, reply->data(), 802, 0, block) != 0) return false;
  // The low five bits of the first inquiry byte are the SCSI device type, and 1 is a tape.
  // Changers and other non-disk devices in the same map are turned away here.
  return ((*reply)[bmic::ndi::kInquiry + bmic::ndi::kType] & 0x1F) == 1;
}

// Compares the map with the last one to report tapes that went, then goes through the set bits and
// publishes each tape. It returns 1 when an object cannot be created, which also keeps the
// counters of that bus from being refreshed.
int ArrayAgent::refresh_tapes(std::uint8_t stage, int bus, std::uint32_t map) {
  SlotState& s = slot();
  if (stage >= 3) {
    std::uint32_t prev = s.tape_large ? s.prev_tape_words[static_cast<std::size_t>(bus - 1)] : s.prev_tape_map;
    // Tapes that went: their bits were set before and are clear now.
    const std::uint32_t gone = prev & ~map;
    for (int k = 0; k < 16; ++k)
      if (k != 7 && ((gone >> k) & 1)) tape_removed(k, bus);
  }
  // The map is remembered after the comparison and at every stage, so a tape that went is reported
  // once and not on each pass.
  if (s.tape_large)
    s.prev_tape_words[static_cast<std::size_t>(bus - 1)] = static_cast<std::uint16_t>(map);
  else
    s.prev_tape_map = map;
  for (int t = 0; t < 16; ++t) {
    if (!((map >> t) & 1)) continue;
    // The discovery pass needs only the map, which is already stored.
    if (stage == 1) return 0;
    std::vector<std::uint8_t> nd;
    // A device that does not answer or is no tape is skipped without ending the walk.
    if (!read_non_disk(t, &nd)) continue;
    const std::string name = path(kAgentDir, "tapedrv", {cur_->slot, bus, t, 0});
    obj_t* o = find(name);
    if (o == nullptr) {
      o = create(name, 4, item_data_size(tapedrv_items), tapedrv_items, std::size(tapedrv_items));
      if (o == nullptr) {
        if (stage == 2) {
          std::fprintf(stderr, "Tape drive initialization failed\n");
          std::fprintf(stderr, "Slot: %d, Bus: %d, SCSI ID: %d\n", cur_->slot, bus, t);
        } else {
          std::fprintf(stderr, "Can't find or create tape drive obj: %s \n", name.c_str());
        }
        return 1;
      }
    }
    const std::uint8_t* q = nd.data() + bmic::ndi::kInquiry;
    // The reply holds two inquiry blocks: the name and subtype come from the first, the firmware
    // revision and the tape type from the second.
    const std::uint8_t* q2 = nd.data() + bmic::ndi::kInquiry2;
    set_int(o, kTdCtl, cur_->slot);
    set_int(o, kTdBus, bus);
    set_int(o, kTdId, t);
    set_int(o, kTdLun, 0);
    set_text(o, kTdName, inquiry_name(q));
    set_text(o, kTdSerial, field(nd.data() + bmic::ndi::kSerial, 40));
    set_text(o, kTdFwRev, field(q2 + bmic::ndi::kRevision, 4));
    set_int(o, kTdSubtype, q[bmic::ndi::kSubtype]);
    set_int(o, kTdType, tape_type(inquiry_name(q2)));
    set_int(o, kTdLibrary, 3);
    set_int(o, kTdMagSize, -1);
    std::vector<std::uint8_t> page(1024, 0);
    int status, count = 0;
    Cleaning clean;
    // Reading log page 2 also serves as the test of whether the drive answers: if it can be read
    // the status is 2, otherwise 5, offline.
    if (tape_log_sense(io_, cur_->ctl, 2, 0, t, bus, page.data(), 1024) == 0) {
      status = 2;
      if (tape_log_sense(io_, cur_->ctl, 0x3E, 0, t, bus, page.data(), 1024) == 0) {
        int p1;
        // If the page or the parameter is missing, clean keeps the values it was constructed with.
        if (log_parameter(page.data(), page.size(), 1, &p1)) clean = tape_cleaning(p1);
        // log_parameter leaves -1 behind when it finds nothing, so the count is put back to 0.
        if (!log_parameter(page.data(), page.size(), 3, &count)) count = 0;
      }
    } else {
      status = 5;
    }
    set_int(o, kTdStatus, status);
    set_int(o, kTdCleanReq, clean.clean_req);
    set_int(o, kTdCleanRepl, clean.clean_replace);
    set_int(o, kTdCleanCount, count);
    set_int(o, kTdCondition, tape_condition(status, clean.clean_req, clean.clean_replace));
    std::array<std::uint8_t, 536> bp{};
    int hot = 1, place = 1;
    if (bmic(bmic::kSenseBusParameters, bp.data(), 536, 0, static_cast<std::uint32_t>(bus - 1)) == 0 &&
        bp[bmic::bus::kBoxPresent] != 0) {
      // There are eight hot-plug words, one per bus; a bus beyond the eighth uses the last word,
      // which keeps the read inside the table.
      const std::size_t word = bmic::bus::kHotPlug + 2 * static_cast<std::size_t>(std::min(bus - 1, 7));
      if ((get16(bp.data(), word) >> t) & 1) {
        hot = 2;
        // The placement letter is looked at only for a tape in a hot-plug position: 'E' is 3, 'I'
        // is 2 and anything else 1.
        place = bp[bmic::bus::kPlacement] == 'E' ? 3 : bp[bmic::bus::kPlacement] == 'I' ? 2 : 1;
      }
    }
    set_int(o, kTdHotPlug, hot);
    set_int(o, kTdPlacement, place);
    // A tape first seen (at creation, or by a controller that has not seen
    // it before) takes its values as remembered without a trap.
    const bool known = tapes_.count({cur_->slot, bus, t}) != 0;
    // This access inserts a missing entry, so the test for a known tape has to come before it.
    TapeState& ts = tapes_[{cur_->slot, bus, t}];
    bool status_flag = false, clean_flag = false, replace_flag = false;
    if (stage == 2 || !known) {
      ts = {status, clean.clean_req, clean.clean_replace};
    } else {
      status_flag = status != ts.status;
      clean_flag = clean.clean_req != ts.clean_req;
      replace_flag = clean.clean_replace != ts.clean_replace;
      // The new values are stored before the traps are queued; the three flags already hold what
      // changed.
      ts = {status, clean.clean_req, clean.clean_replace};
    }
    TrapArgs a = trap_args();
    // Tape traps give the bus counted from 0, while the bus item of the object counts from 1.
    a.a = bus - 1;
    a.b = t;
    if (status_flag) {
      TrapArgs st = a;
      st.text = tape_status_text(status);
      queue_trap(o, TrapKind::kTapeStatus, st);
    }
    if (clean_flag) queue_trap(o, TrapKind::kTapeCleaning, a);
    if (replace_flag) queue_trap(o, TrapKind::kTapeCleanReplace, a);
    // The result is not used, so one object that cannot be written does not hold up the tapes
    // after it.
    write(o);
  }
  return 0;
}

// Asks each device again on its own rather than sharing the reply of refresh_tapes, and returns
// nothing, so trouble with the counters does not affect the tape objects.
void ArrayAgent::refresh_tape_counters(std::uint8_t stage, int bus, std::uint32_t map) {
  for (int t = 0; t < 16; ++t) {
    if (!((map >> t) & 1)) continue;
    if (stage == 1) return;
    std::vector<std::uint8_t> nd;
    if (!read_non_disk(t, &nd)) continue;
    const std::string name = path(kAgentDir, "tapecnt", {cur_->slot, bus, t, 0});
    obj_t* o = find(name);
    if (o == nullptr) {
      o = create(name, 4, item_data_size(tapecnt_items), tapecnt_items, std::size(tapecnt_items));
      if (o == nullptr) {
        if (stage == 2) {
          std::fprintf(stderr, "Tape Counters initialization failed\n");
          std::fprintf(stderr, "Slot: %d, Bus: %d, SCSI ID: %d\n", cur_->slot, bus, t);
        } else {
          std::fprintf(stderr, "Can't find or create tape drive obj: %s\n", name.c_str());
        }
        return;
      }
    }
    set_int(o, 0, cur_->slot);
    set_int(o, 1, bus);
    set_int(o, 2, t);
    set_int(o, 3, 0);
    // Both log pages, 2 and 3, must be read before any counter is set. If either fails, the five
    // counters are shown as 0 instead of a mix of new and old values.
    std::vector<std::uint8_t> p2(1024, 0), p3(1024, 0);
    if (tape_log_sense(io_, cur_->ctl, 2, 0, t, bus, p2.data(), 1024) == 0 &&
        tape_log_sense(io_, cur_->ctl, 3, 0, t, bus, p3.data(), 1024) == 0) {
      // The value is used without checking the result, as log_parameter sets -1 for a missing
      // parameter. It is widened to 64 bits so that adding four values cannot overflow an int.
      auto param = [](const std::vector<std::uint8_t>& page, int code) {
        int v;
        log_parameter(page.data(), page.size(), code, &v);
        return static_cast<std::int64_t>(v);
      };
      set_int(o, 4, param(p2, 2));
      set_int(o, 5, param(p3, 2));
      set_int(o, 6, param(p2, 3) + param(p3, 3) + param(p2, 6) + param(p3, 6));
      set_int(o, 8, param(p2, 5) + param(p3, 5));
    } else {
      for (int i = 4; i <= 8; ++i) set_int(o, i, 0);
    }
    write(o);
  }
}

// Called for a map bit that went from set to clear. The tape's object stays, and its status tells
// that the tape is missing and how it was before.
void ArrayAgent::tape_removed(int t, int bus) {
  const std::string name = path(kAgentDir, "tapedrv", {cur_->slot, bus, t, 0});
  obj_t* o = find(name);
  if (o == nullptr) {
    std::fprintf(stderr, "The device reported to have been removed was never present\n");
    return;
  }
  int status = get_int(o, kTdStatus);
  // The two missing states remember the earlier one: OK (2) becomes 6 and offline (5) becomes 7. A
  // status that is already 6 or 7 is left alone.
  if (status == 2) status = 6;
  if (status == 5) status = 7;
  set_int(o, kTdStatus, status);
  // Keeping the new status here makes a returning tape count as a change: its 2 differs from the
  // stored 6, and a trap is sent.
  tapes_[{cur_->slot, bus, t}].status = status;
  set_int(o, kTdCondition, 4);
  TrapArgs a = trap_args();
  a.a = bus - 1;
  a.b = t;
  a.text = tape_status_text(status);
  queue_trap(o, TrapKind::kTapeStatus, a);
  write(o);
}

// ============================================================ group objects

int ArrayAgent::do_misc() {
  // The first successful call creates the two group objects and sets their fixed values. Every
  // call after that only works out the overall condition anew.
  const std::string misc = path(kAgentDir, "misc", {});
  if (!misc_created_) {
    obj_t* o = find(misc);
    if (o == nullptr) {
      // Room for four values; the fourth (the poll time) has no descriptor.
      o = create_obj(objects_, get_id(), misc.c_str(), 0, 16, 3);
      if (o == nullptr) return 1;
      char* value = o->data();
      // Each descriptor points at its own 4 bytes, so the three values sit at offsets 0, 4 and 8.
      for (unsigned i = 0; i < 3; ++i, value += 4)
        init_info(static_cast<unsigned short>(i), &o->info()[i], misc_items[i].name, 4, ITEM_SIGNED, ACCESS_RD,
                  STATE_ENABLED, value, nullptr);
    }
    set_int(o, 0, 1);
    set_int(o, 1, 23);
    set_int(o, 2, 2);
    const std::int32_t poll = static_cast<std::int32_t>(poll_time_);
    // Offset 12 is the fourth value, right after the three described ones. It has to be copied in
    // by hand, since there is no item number for set_int to use.
    std::memcpy(o->data() + 12, &poll, 4);
    write(o);
    const std::string mib = path(kStorageDir, "mib", {});
    obj_t* m = find(mib);
    if (m == nullptr) m = create(mib, 0, item_data_size(mib_items), mib_items, std::size(mib_items));
    if (m == nullptr) {
      std::fprintf(stderr, "\nstorage mib initialization failed\n");
      return 1;
    }
    set_int(m, 0, 1);
    set_int(m, 1, 15);
    if (write(m) != 0) {
      std::fprintf(stderr, "\nstorage mib initialization failed\n");
      return 1;
    }
    // Set only when everything has succeeded, so a failure above is tried again on the next call;
    // the objects already made are then found and not created twice.
    misc_created_ = true;
  }
  obj_t* o = find(misc);
  if (o == nullptr) return 1;
  // The worst controller decides. A 4 ends the search, a 3 replaces the 2, and other values, such
  // as those of slots with no controller, do not count.
  int cond = 2;
  for (const auto& s : slots_) {
    if (s.ctlr_cond == 4) {
      cond = 4;
      break;
    }
    if (s.ctlr_cond == 3 && cond == 2) cond = 3;
  }
  if (cond >= 1 && cond <= 4) {
    set_int(o, 2, cond);
    write(o, true);
  }
  return 0;
}

// ============================================================ blink

void ArrayAgent::update_refresh_period() {
  // While any blink is being followed, every alarm does a full refresh, so the remaining time is
  // brought up to date each time. The default period returns when the last one is over.
  refresh_period_ = blinking_.empty() && !drive_blink_ ? default_period_ : 1;
}

void ArrayAgent::end_drive_blink_if_over(std::uint32_t remaining) {
  if (remaining != 0) return;
  drive_blink_ = false;  // the blink has run down: nothing more to follow
  blink_fd_ = -1;
  update_refresh_period();
}

void ArrayAgent::blink_countdown() {
  // Only the controller that is blinking is asked, and blink_check_ is cleared once a step is
  // taken. The flag is shared with step_drive_blink, so one setting of it gives one step and not
  // two.
  if (!drive_blink_ || blink_fd_ < 0 || blink_fd_ != cur_->ctl.fd || !blink_check_) return;
  std::array<std::uint8_t, 512> buf{};
  // A sense the controller refuses says nothing of the blink, which runs on:
  // it counts down by the agent's own step, as on a controller not asked.
  if (bmic(bmic::kSenseBlinkStatus, buf.data(), 512) != 0) {
    step_drive_blink();
    return;
  }
  // The controller's figure is shown less one refresh period: 600 at period 1 becomes 450.
  const std::uint32_t remaining = blink_countdown_step(get32(buf.data(), bmic::blink::kDuration), refresh_period_);
  blink_check_ = false;
  // The object may be gone; the countdown still has to reach its end, so the value is worked out
  // apart from the object.
  if (obj_t* o = find(blink_object_)) {
    set_int(o, kPdBlink, remaining);
    write(o);
  }
  end_drive_blink_if_over(remaining);
}

// Counts down from the value last shown, without asking the controller. If the object is gone, the
// remaining time counts as 0, which ends the blink.
void ArrayAgent::step_drive_blink() {
  if (!drive_blink_ || !blink_check_) return;
  blink_check_ = false;
  obj_t* o = find(blink_object_);
  std::uint32_t remaining = o != nullptr ? static_cast<std::uint32_t>(get_int(o, kPdBlink)) : 0;
  // The check keeps the unsigned value from wrapping: 600 becomes 450, while 100 becomes 0.
  remaining = remaining >= 150 ? remaining - 150 : 0;
  if (o != nullptr) {
    set_int(o, kPdBlink, remaining);
    write(o);
  }
  end_drive_blink_if_over(remaining);
}

// For a pair the command goes to the controller in slot_a, whichever slot the object names. When
// no device in use has that slot, the empty controller returned makes the command fail, and with
// it the SET.
Controller ArrayAgent::blink_target(int sl) const {
  int target = sl;
  if (sl > 0 && sl < kSlots)
    if (const Pair* pair = pairs_.find(static_cast<std::uint8_t>(sl)); pair != nullptr && pair->slot_a != 0)
      target = pair->slot_a;
  for (const Device& dev : devices_)
    if (dev.in_use && dev.slot == target) return Controller{dev.name, dev.fd, dev.gen};
  return Controller{};
}

// Item actions are plain functions without an object, so this and the next two go through
// current_, the running agent, and refuse the SET with -1 when there is none.
int ArrayAgent::blink_controller(int phase, obj_t* obj, info_t* info, void* value, unsigned int) {
  return current_ ? current_->blink(BlinkKind::kController, phase, obj, info, value) : -1;
}
int ArrayAgent::blink_logical_drive(int phase, obj_t* obj, info_t* info, void* value, unsigned int) {
  return current_ ? current_->blink(BlinkKind::kLogical, phase, obj, info, value) : -1;
}
int ArrayAgent::blink_physical_drive(int phase, obj_t* obj, info_t* info, void* value, unsigned int) {
  return current_ ? current_->blink(BlinkKind::kPhysical, phase, obj, info, value) : -1;
}

std::uint8_t* ArrayAgent::blink_ended_mark(const obj_t* o) {
  // The slot comes from the object's name and the position from its index item. Both are checked
  // against the array sizes, and null tells the callers that there is no mark to set.
  const int sl = o->table_index[0], d = get_int(o, kPdIndex);
  return sl >= 0 && sl < kSlots && d >= 0 && d < kMaxDrives ? &slots_[sl].drive[d].blink_ended : nullptr;
}

void ArrayAgent::end_drive_blink() {
  if (!drive_blink_) return;
  // A BlinkTime already at 0 needs no change and gets no mark.
  if (obj_t* prev = find(blink_object_); prev != nullptr && get_int(prev, kPdBlink) != 0) {
    set_int(prev, kPdBlink, 0);
    // The mark has the next refresh_physical_drive of this drive write the 0 once more.
    if (std::uint8_t* ended = blink_ended_mark(prev)) *ended = 1;
    write(prev);
  }
  drive_blink_ = false;
  blink_fd_ = -1;
}

// Sets to 0 every controller or logical drive BlinkTime that was running on the same controller,
// except the object just set, and then does the same for the drive blink. Blinks on other
// controllers are untouched.
void ArrayAgent::end_blinks_replaced(int fd, const std::string& name) {
  for (auto it = blinking_.begin(); it != blinking_.end();) {
    const auto at = blink_fds_.find(it->first);
    if (it->first == name || at == blink_fds_.end() || at->second != fd) {
      ++it;
      continue;
    }
    if (obj_t* o = find(it->first)) {
      set_int(o, it->second, 0);
      write(o);
    }
    // The entry is removed from both maps. erase returns the next position, which is why the loop
    // header does not advance by itself.
    blink_fds_.erase(at);
    it = blinking_.erase(it);
  }
  if (blink_fd_ == fd && blink_object_ != name) end_drive_blink();
}

int ArrayAgent::blink(BlinkKind kind, int phase, obj_t* obj, info_t* info, const void* value) {
  const int item = kind == BlinkKind::kController ? 21 : kind == BlinkKind::kLogical ? 14 : kPdBlink;
  // The three kinds of object keep BlinkTime under different numbers, and a SET on another item is
  // answered with 1 and no action.
  if (info->index != item) return 1;
  // The check phase accepts the request without touching anything; the command is sent in the
  // later phase.
  if (phase == SET_PHASE_CHECK) return 0;
  // A name that fills its field has no closing zero, so the length is bounded.
  const std::string name(obj->name, strnlen(obj->name, OBJ_NAME_LEN));
  std::uint32_t v;
  std::memcpy(&v, value, 4);
  // 0 and 1 both mean stop: the controller is sent a duration of 1 and the item keeps 0. A value
  // such as 600 is sent and kept as it is.
  const std::uint32_t duration = v == 0 ? 1 : v;
  const std::uint32_t kept = v == 1 ? 0 : v;
  // With two or more numbers in the name the slot is the last but one, and a controller object has
  // it as the only one. For a drive the last number is then the drive itself.
  const int sl = obj->index_len >= 2 ? obj->table_index[obj->index_len - 2] : obj->table_index[0];
  const Controller ctl = blink_target(sl);
  std::vector<int> drives;
  if (kind == BlinkKind::kPhysical) {
    drives.push_back(obj->table_index[obj->index_len - 1]);
  } else if (kind == BlinkKind::kLogical) {
    // The bytes in use of the member and spare lists (a drive number may be 0).
    for (int it : {9, 7})
      for (std::uint8_t d : get_raw(obj, it)) drives.push_back(d);
  } else if (sl >= 0 && sl < kSlots) {
    // The drives of the controller's node; a redundant pair's are the drives
    // of whichever of its two slots walked them.
    drives = slots_[sl].node_drives;
    // The lists of the two slots can name the same drive twice. That does no harm, because
    // blink_buffer only sets that drive's byte to 1 again.
    if (const Pair* pair = pairs_.find(static_cast<std::uint8_t>(sl)))
      for (int other : {static_cast<int>(pair->slot_a), static_cast<int>(pair->slot_b)})
        if (other != sl && other > 0 && other < kSlots) {
          const auto& more = slots_[other].node_drives;
          drives.insert(drives.end(), more.begin(), more.end());
        }
  }
  auto buf = blink_buffer(duration, drives);
  // A blink the controller refuses (or a controller no longer there) fails
  // the SET: nothing blinks anew, what blinked before still does, and every
  // BlinkTime stays as it was.
  if (bmic_command(io_, ctl, bmic::kBlinkDriveLeds, buf.data(), 512, 0, 0) != 0) return -1;
  // The controller holds one blink: this one (a stop too) replaces whatever
  // else it was blinking, whose BlinkTime no longer counts down.
  end_blinks_replaced(ctl.fd, name);
  // Only one drive blink is followed: a drive blink on another controller is
  // no longer shown either (a new SET on the blinking drive restarts it).
  if (kind == BlinkKind::kPhysical && blink_object_ != name) end_drive_blink();
  // The item changes only after the controller has accepted the command and the replaced blinks
  // are cleared, so the shown value follows what really blinks.
  set_int(obj, item, kept);
  const int w = write(obj, true);
  if (kind != BlinkKind::kPhysical) {
    // Controller and logical drive blinks are kept with the item number and the file descriptor;
    // end_blinks_replaced needs both to find and clear them. A stop takes the entry out again.
    if (kept >= 2) {
      blinking_[name] = item;
      blink_fds_[name] = ctl.fd;
    } else {
      blinking_.erase(name);
    }
    update_refresh_period();
    return 1;
  }
  // A mark still waiting from an earlier blink would make the next refresh wipe the value just
  // set, so it is counted as shown.
  if (std::uint8_t* ended = blink_ended_mark(obj); ended != nullptr && *ended == 1) *ended = 2;
  // A duration of 1 is a stop, so only from 2 on is there anything to follow.
  drive_blink_ = duration >= 2;
  blink_fd_ = drive_blink_ ? ctl.fd : -1;
  if (drive_blink_) {
    // The list has exactly one entry for a physical drive, so the first one is there.
    blink_drive_ = drives.front();
    blink_object_ = name;
  }
  update_refresh_period();
  // A started blink answers 1 whatever the write returned; a stop passes the result of the write
  // on.
  return drive_blink_ ? 1 : w;
}

}  // namespace zagarrayd
