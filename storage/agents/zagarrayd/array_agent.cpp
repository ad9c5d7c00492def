/*
 * Polls the array controllers, publishes their state as objects made of items, and raises traps
 * when a watched value changes. do_qdx is one pass: for each open device it identifies the
 * controller into cur_, then runs the walkers for drives, logical drives, spares and the rest,
 * with the counters in stages_ deciding whether they reset, create or refresh. cur_ holds the
 * replies of the controller in hand, while slot() holds the history that later passes compare
 * against. Traps are queued first and leave from write, once their object has been handled. Order
 * matters: identification fills the maps the walkers read, and logical drives come before the
 * spares that use their figures.
 */
#include "storage/agents/zagarrayd/array_agent.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "framework/lib.h"
#include "platform/array/bmic.h"
#include "storage/agents/zagarrayd/array_items.h"

namespace zagarrayd {

namespace {

using bmic::get16;
using bmic::get32;
using namespace items;

constexpr unsigned char S = ITEM_SIGNED, U = ITEM_UNSIGNED, T = ITEM_STRING, R = ITEM_RAW, G = ITEM_GAUGE;
constexpr unsigned char RO = ACCESS_RD, RW = ACCESS_RDWR;

// ------------------------------------------------------------ item tables

using Def = ItemDef;

// The order here must match the enum below: create numbers the items by their place in the table,
// and the refresh code addresses them by enum value. The blink time is the one writable item, and
// refresh_controller attaches its action when it makes the object.
constexpr Def ctlr_items[] = {
    {"vqxDaCntlrIndex", 4, S, RO},        {"vqxDaCntlrModel", 4, S, RO},
    {"vqxDaCntlrFWRev", 256, T, RO},      {"vqxDaCntlrStndIntr", 4, S, RO},
    {"vqxDaCntlrSlot", 4, S, RO},         {"vqxDaCntlrCondition", 4, S, RO},
    {"vqxDaCntlrProductRev", 256, T, RO}, {"vqxDaCntlrPartnerSlot", 4, S, RO},
    {"vqxDaCntlrCurrentRole", 4, S, RO},  {"vqxDaCntlrBoardStatus", 4, S, RO},
    {"vqxDaCntlrPartnerBoardStatus", 4, S, RO}, {"vqxDaCntlrBoardCondition", 4, S, RO},
    {"vqxDaCntlrPartnerBoardCondition", 4, S, RO}, {"vqxDaCntlrDriveOwnership", 4, S, RO},
    {"vqxDaCntlrSerialNumber", 256, T, RO}, {"vqxDaCntlrRedundancyType", 4, S, RO},
    {"vqxDaCntlrRedundancyError", 4, S, RO}, {"vqxDaCntlrAccessModuleStatus", 4, S, RO},
    {"vqxDaCntlrDaughterBoardType", 4, S, RO}, {"vqxDaCntlrHwLocation", 256, T, RO},
    {"vqxDaCntlrNumberOfBuses", 4, S, RO}, {"vqxDaCntlrBlinkTime", 4, U, RW},
};
enum {
  kCtIndex, kCtModel, kCtFwRev, kCtStndIntr, kCtSlot, kCtCondition, kCtProductRev, kCtPartnerSlot, kCtRole,
  kCtBoardStatus, kCtPartnerStatus, kCtBoardCond, kCtPartnerCond, kCtOwnership, kCtSerial, kCtRedType,
  kCtRedError, kCtAccessModule, kCtDaughter, kCtHwLocation, kCtBuses, kCtBlink
};

// This table has no enum; refresh_controller_perf sets the items by position 0 to 6, so inserting
// a row shifts every number after it.
constexpr Def ctlrpf_items[] = {
    {"vqxDaCntlrPerfCntlrIndex", 4, S, RO},  {"vqxDaCntlrPerfInstance", 4, S, RO},
    {"vqxDaCntlrPerfSampleInterval", 4, S, RO}, {"vqxDaCntlrPerfVersion", 4, S, RO},
    {"vqxDaCntlrPerfCpuPercentBusy", 4, S, RO}, {"vqxDaCntlrPerfCommandCount", 4, S, RO},
    {"vqxDaCntlrPerfAvgLatency", 4, S, RO},
};

constexpr Def accel_items[] = {
    {"vqxDaAccelCntlrIndex", 4, S, RO}, {"vqxDaAccelStatus", 4, S, RO},   {"vqxDaAccelMemory", 4, S, RO},
    {"vqxDaAccelBadData", 4, S, RO},    {"vqxDaAccelErrCode", 4, S, RO},  {"vqxDaAccelBattery", 4, S, RO},
    {"vqxDaAccelReadErrs", 4, U, RO},   {"vqxDaAccelWriteErrs", 4, U, RO}, {"vqxDaAccelCondition", 4, S, RO},
    {"vqxDaAccelReadMemory", 4, S, RO}, {"vqxDaAccelSerialNumber", 256, T, RO},
    {"vqxDaAccelTotalMemory", 4, S, RO},
};
enum {
  kAcIndex, kAcStatus, kAcMemory, kAcBadData, kAcErrCode, kAcBattery, kAcReadErrs, kAcWriteErrs, kAcCondition,
  kAcReadMemory, kAcSerial, kAcTotalMemory
};

// The raw items carry byte lists, such as one drive number per byte, and not text. As with the
// controller, the order is tied to the enum that follows.
constexpr Def log_items[] = {
    {"vqxDaLogDrvCntlrIndex", 4, S, RO},   {"vqxDaLogDrvIndex", 4, S, RO},
    {"vqxDaLogDrvFaultTol", 4, S, RO},     {"vqxDaLogDrvStatus", 4, S, RO},
    {"vqxDaLogDrvAutoRel", 4, S, RO},      {"vqxDaLogDrvRebuildBlks", 4, U, RO},
    {"vqxDaLogDrvHasAccel", 4, S, RO},     {"vqxDaLogDrvAvailSpares", 256, R, RO},
    {"vqxDaLogDrvSize", 4, S, RO},         {"vqxDaLogDrvPhyDrvIDs", 256, R, RO},
    {"vqxDaLogDrvCondition", 4, S, RO},    {"vqxDaLogDrvPercentRebuild", 4, G, RO},
    {"vqxDaLogDrvStripeSize", 4, S, RO},   {"vqxDaLogDrvOsName", 256, T, RO},
    {"vqxDaLogDrvBlinkTime", 4, U, RW},    {"vqxDaLogDrvSpareReplaceMap", 256, R, RO},
    {"vqxDaLogDrvRebuildingPhyDrv", 4, S, RO},
};
enum {
  kLdCtl, kLdIndex, kLdFaultTol, kLdStatus, kLdAutoRel, kLdRebuildBlks, kLdHasAccel, kLdAvailSpares, kLdSize,
  kLdPhyDrvIds, kLdCondition, kLdPercent, kLdStripe, kLdOsName, kLdBlink, kLdSpareReplace, kLdRebuildingDrv
};

// Addressed by position 0 to 12 in refresh_logical_drive_perf, so a new row belongs at the end.
constexpr Def logpf_items[] = {
    {"vqxDaLogDrvPerfCntlrIndex", 4, S, RO},   {"vqxDaLogDrvPerfIndex", 4, S, RO},
    {"vqxDaLogDrvPerfInstance", 4, S, RO},     {"vqxDaLogDrvPerfSampleInterval", 4, S, RO},
    {"vqxDaLogDrvPerfAvgQueueDepth", 4, S, RO}, {"vqxDaLogDrvPerfReads", 4, S, RO},
    {"vqxDaLogDrvPerfWrites", 4, S, RO},       {"vqxDaLogDrvPerfTotalIO", 4, S, RO},
    {"vqxDaLogDrvPerfCacheHits", 4, S, RO},    {"vqxDaLogDrvPerfCacheMisses", 4, S, RO},
    {"vqxDaLogDrvPerfReadAheadSectors", 4, S, RO}, {"vqxDaLogDrvPerfSectorsRead", 4, S, RO},
    {"vqxDaLogDrvPerfSectorsWritten", 4, S, RO},
};

constexpr Def spare_items[] = {
    {"vqxDaSpareCntlrIndex", 4, S, RO},  {"vqxDaSparePhyDrvIndex", 4, S, RO},
    {"vqxDaSpareStatus", 4, S, RO},      {"vqxDaSpareReplacedDrv", 4, S, RO},
    {"vqxDaSpareRebuildBlks", 4, U, RO}, {"vqxDaSpareCondition", 4, S, RO},
    {"vqxDaSpareBusNumber", 4, S, RO},   {"vqxDaSpareBay", 4, S, RO},
    {"vqxDaSpareReplacedDrvBusNumber", 4, S, RO}, {"vqxDaSpareReplacedDrvBay", 4, S, RO},
    {"vqxDaSparePercentRebuild", 4, G, RO},
};
enum {
  kSpCtl, kSpDrive, kSpStatus, kSpReplaced, kSpRebuildBlks, kSpCondition, kSpBus, kSpBay, kSpReplacedBus,
  kSpReplacedBay, kSpPercent
};

// These sizes are the sum of the item sizes plus 4: the spare table has 11 items of 4 bytes, 44 +
// 4 = 48. A changed or added item stops the build here until its figure is updated.
static_assert(item_data_size(ctlr_items) == 1100);
static_assert(item_data_size(ctlrpf_items) == 32);
static_assert(item_data_size(accel_items) == 304);
static_assert(item_data_size(log_items) == 1080);
static_assert(item_data_size(logpf_items) == 56);
static_assert(item_data_size(spare_items) == 48);

}  // namespace

// ============================================================ life cycle

ArrayAgent* ArrayAgent::current_ = nullptr;

ArrayAgent::ArrayAgent(Io& io, Q_NODE** objects, TrapSender trap)
    : io_(io), objects_(objects), trap_(std::move(trap)) {
  // History must hold its starting values before the first pass compares anything with it.
  reset_tables();
  current_ = this;
}

ArrayAgent::~ArrayAgent() {
  // If another agent was built in the meantime, current_ points to that one and must be left
  // alone.
  if (current_ == this) current_ = nullptr;
}

// Puts the remembered values back to their starting points. A first reading equal to them, such as
// logical drive status 2 or spare status 4, then raises no trap, while a different one does.
// Objects already made are not touched.
void ArrayAgent::reset_tables() {
  for (auto& s : slots_) {
    s.ctlr_serial.clear();
    s.accel_serial.clear();
    s.perf_read_failed = false;
    for (auto& d : s.drive) {
      d.prev_thresh = 0;
      d.prev_status = 0;
      d.seen = false;
    }
    s.ss_fan.fill(2);
    s.tape_layout_set = false;
    s.ss_temp.fill(2);
    s.ss_panel.fill(2);
    s.ss_power.fill(2);
    // 0xFF is neither 3 nor 4, so a bus whose box has not been read does not affect the
    // controller's condition.
    s.ss_cond.fill(0xFF);
    s.prev_ld_status.fill(2);
    // -1 stands for an unknown percentage; refresh_spare takes the maximum over units, so a real
    // figure wins over it.
    s.pct.fill(-1);
    s.prev_spare_status.fill(4);
  }
  pairs_.clear();
}

// ============================================================ access

int ArrayAgent::bmic(std::uint8_t command, void* buffer, int length, int unit, std::uint32_t block) {
  // Goes to the controller in cur_, which do_qdx must have set. Replies land in the buffers of
  // that same controller.
  return bmic_command(io_, cur_->ctl, command, buffer, length, unit, block);
}

void ArrayAgent::discover() {
  // One loaded driver is enough to go on; nodes of the other generation then simply fail to open.
  if (!io_.driver_loaded("vqxarray") && !io_.driver_loaded("kdxis")) return;
  for (Gen gen : {Gen::kQdx, Gen::kKdxis}) {
    // Older nodes are tried first and the list stops at 64 devices. The position in devices_ also
    // indexes state_, so entries must keep their places.
    for (int n = 0; n < 32 && devices_.size() < 64; ++n) {
      char name[40];
      std::snprintf(name, sizeof name, gen == Gen::kQdx ? kQdxNodeFormat : kKdxisNodeFormat, n);
      const int fd = io_.open_node(name);
      // Numbering is taken to have no gaps: if node 2 does not open, node 3 of that generation is
      // not tried.
      if (fd < 0) break;
      Device d;
      d.name = name;
      d.fd = fd;
      d.gen = gen;
      d.in_use = true;
      devices_.push_back(d);
    }
  }
}

bool ArrayAgent::bit_in(const std::array<std::uint16_t, kMaxBuses>& map, int d) const {
  // A negative drive index would otherwise reach the shift below.
  if (d < 0) return false;
  if (cur_->large) {
    // With the large map there is one word per bus. At 16 drives per bus, drive 18 is bit 2 of
    // word 1.
    const int b = d / cur_->dpb;
    return b < kMaxBuses && (map[b] >> (d % cur_->dpb)) & 1;
  }
  return d < 16 && (map[0] >> d) & 1;
}

bool ArrayAgent::present(int d) const {
  if (cur_->large) {
    const int b = d / cur_->dpb;
    return b < kMaxBuses && (get16(cur_->ident.data(), bmic::idc::kLargePresent + 2 * b) >> (d % cur_->dpb)) & 1;
  }
  // The small map is one 32-bit word; the index check keeps the shift within its width.
  return d < 32 && (get32(cur_->ident.data(), bmic::idc::kDrivePresent) >> d) & 1;
}

bool ArrayAgent::spare_somewhere(int d) const {
  // Reads the configurations that scan_logical_drives stores. While that scan runs, units it has
  // not reached yet still hold what the previous pass left there.
  const int b = d / cur_->dpb;
  if (b >= kMaxBuses) return false;
  for (const auto& c : cur_->config)
    if ((get16(c.data(), bmic::cfg::kLargeSpareMap + 2 * b) >> (d % cur_->dpb)) & 1) return true;
  return false;
}

int ArrayAgent::bus_of(int d) const {
  if (cur_->large) return d / cur_->dpb;
  // Without the large map a known model has drives 0 to 6 on bus 0 and those from 7 up on bus 1;
  // other models count as a single bus.
  return cur_->known && d > 6 ? 1 : 0;
}

bool ArrayAgent::has_drives() const {
  if (!cur_->large) return get32(cur_->ident.data(), bmic::idc::kDrivePresent) != 0;
  for (int b = 0; b < kMaxBuses; ++b)
    if (get16(cur_->ident.data(), bmic::idc::kLargePresent + 2 * b) != 0) return true;
  return false;
}

// ============================================================ the pass

int ArrayAgent::do_qdx() {
  blink_check_ = true;
  // Collects the objects whose blink time is counted down in this pass. end_blinks_not_refreshed
  // ends the blinks of those missing from it.
  counted_.clear();
  // The first pass finds the devices and identifies each one, which settles slots and redundant
  // pairs, but it publishes nothing.
  if (stages_.pass == 1) {
    if (!io_.driver_loaded("vqxarray") && !io_.driver_loaded("kdxis")) {
      std::fprintf(stderr, "both KORAL2 ARRAY and KDXIS drivers are not loaded\n");
      return kNoDriver;
    }
    discover();
    reset_tables();
  }
  // Restarted on each pass, so controllers without PCI information get the same numbers 1, 2 and
  // so on again, as long as they are met in the same order.
  fallback_slot_ = 0;
  pairs_.reset_count();
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    Device& dev = devices_[i];
    if (!dev.in_use || dev.fd < 0) continue;
    if (state_.size() <= i) state_.resize(devices_.size());
    // The reply buffers belong to the device and outlive the pass, so a walker can still see data
    // from an earlier one.
    if (!state_[i]) state_[i] = std::make_unique<Current>();
    cur_ = state_[i].get();
    cur_->dev = i;
    cur_->ctl = Controller{dev.name, dev.fd, dev.gen};
    // Slot and tape flag found by earlier passes are carried in the device entry; identification
    // starts from them and may replace the slot.
    cur_->slot = dev.slot;
    cur_->tape = dev.tape;
    const int r = identify_controller();
    if (r == 1) {
      std::fprintf(stderr, "\nController initialization failed, device: %s, slot: %d\n", dev.name.c_str(),
                   cur_->slot);
      // One controller that cannot be identified ends the pass for all of them. stages_.end_pass
      // is not reached, so the stages do not move on.
      return kPassFailed;
    }
    if (r == 2) continue;  // refused (its slot has no place in the tables)
    dev.tape = cur_->tape;
    if (stages_.pass == 1) continue;
    const char* name = dev.name.c_str();
    const int sl = cur_->slot;
    SlotState& st = slot();
    // Serial numbers are read and the performance monitor is restarted in the second pass only;
    // later passes rely on what is kept in the slot.
    if (stages_.pass == 2 && cur_->monitor) {
      if (has_subsystem_info(cur_->board)) {
        std::array<std::uint8_t, 512> ssi{};
        if (bmic(bmic::kSenseSubsystemInfo, ssi.data(), 512) != 0) {
          std::fprintf(stderr, "\nCan't get qdx sense subsys info, device: %s, slot: %d\n", name, sl);
        } else {
          auto text = [&](std::size_t off, std::size_t n) {
            std::string t = field(ssi.data() + off, n);
            if (!t.empty()) t.pop_back();
            return t;
          };
          // The controller serial runs up to where the accelerator serial starts, and that one
          // runs to the end of the 512-byte reply.
          st.ctlr_serial = text(bmic::ssi::kControllerSerial, bmic::ssi::kAccelSerial - bmic::ssi::kControllerSerial);
          st.accel_serial = text(bmic::ssi::kAccelSerial, 512 - bmic::ssi::kAccelSerial);
        }
      }
      // Stopped before it is started, so a monitor left running earlier begins again. A failed
      // stop is reported but does not prevent the start.
      if (bmic(bmic::kStopPerfMonitor, cur_->perf.data(), 8792) != 0)
        std::fprintf(stderr, "\nCan't stop controller performance monitoring, device: %s, slot: %d\n", name, sl);
      if (bmic(bmic::kStartPerfMonitor, cur_->perf.data(), 8792) != 0)
        std::fprintf(stderr, "\nCan't start controller performance monitoring, device: %s, slot: %d\n", name, sl);
      else
        st.perf_started = true;
    }
    if (st.perf_started && cur_->monitor) {
      // Read once per pass for the controller and all its units: the performance objects below
      // take their figures from this one reply. The message is printed for the first failure only.
      if (bmic(bmic::kReadPerf, cur_->perf.data(), 8792, 0, bmic::kReadPerfBlock) != 0 && !st.perf_read_failed) {
        std::fprintf(stderr, "\nCan't read controller performance, device: %s, slot: %d\n", name, sl);
        st.perf_read_failed = true;
      }
    }
    // A standby controller skips the walks over drives, units, spares, boxes and tapes, but its
    // own controller object is still refreshed.
    if (!standby()) {
      if (walk_physical_drives(stages_.phys) != 0)
        std::fprintf(stderr, "\nPhysical drive initialization failed, device: %s, slot: %d\n", name, sl);
      if (!st.no_monitor && walk_thresholds(stages_.threshold) != 0)
        std::fprintf(stderr, "\nCan't get physical drive threshold info., device: %s, slot: %d\n", name, sl);
      // Must run before walk_spares, which uses the spare lists, percentages and rebuilding map
      // that it leaves in the slot. It reads the spare states of the pass before.
      if (walk_logical_drives(stages_.logical) != 0)
        std::fprintf(stderr, "\nCan't get logical drive info., device: %s, slot: %d\n", name, sl);
      if ((low() == 0x10 || cur_->known) && walk_spares(stages_.spare) != 0)
        std::fprintf(stderr, "\nCan't get spare drive info., device: %s, slot: %d\n", name, sl);
      if (cur_->known)
        for (int b = 0; b < cur_->buses; ++b)
          if (cur_->bus[b][bmic::bus::kBoxPresent] == 1 && refresh_storage_box(stages_.storage, b + 1) != 0)
            std::fprintf(stderr, "Can't get storage subsystem info., device: %s, slot: %d, bus number: %d\n", name,
                         sl, b + 1);
      if (cur_->tape == 1) walk_tapes(stages_.tape);
    }
    // Comes after the drive, unit, spare and box walks because the controller's condition is drawn
    // from theirs. The accelerator is refreshed later, so its condition enters from the previous
    // pass.
    if (refresh_controller(stages_.controller) != 0)
      std::fprintf(stderr, "\nCan't get controller info., device: %s, slot: %d\n", name, sl);
    if ((low() == 2 || cur_->known) && !st.accel_unusable && refresh_accelerator(stages_.accel) != 0)
      std::fprintf(stderr, "\nCan't get accel status, device: %s, slot: %d\n", name, sl);
    if (cur_->monitor && refresh_controller_perf(stages_.controller) != 0)
      std::fprintf(stderr, "\nCan't get controller performance info., device: %s, slot: %d\n", name, sl);
  }
  // From the fourth pass on every family is refreshed (the third makes the
  // logical drives).
  if (stages_.logical >= 3) end_blinks_not_refreshed();
  step_drive_blink();
  // Reached only when no controller failed identification; it moves the stages on for the next
  // pass.
  stages_.end_pass();
  return kPassDone;
}

// ============================================================ identification

int ArrayAgent::identify_controller() {
  // These maps are built up with OR in scan_logical_drives, so without clearing them a repaired
  // drive would stay marked as failed.
  cur_->units_map = 0;
  cur_->configured.fill(0);
  cur_->failed.fill(0);
  if (bmic(bmic::kIdentifyController, cur_->ident.data(), 512) != 0) {
    std::fprintf(stderr, "\nCan't identify controller, device: %s, slot: %d\n", cur_->ctl.name.c_str(), cur_->slot);
    return 1;
  }
  const std::uint8_t* id = cur_->ident.data();
  cur_->board = board_id_number(get32(id, bmic::idc::kBoardId));
  cur_->large = (id[bmic::idc::kFlags] & bmic::idc::kFlagLargeMap) != 0;
  cur_->buses = id[bmic::idc::kBuses];
  if (cur_->buses > kMaxBuses) {
    agentlog_fprintf(stderr, "%s: %d buses reported, %d used\n", cur_->ctl.name.c_str(), cur_->buses, kMaxBuses);
    // The per-bus arrays have kMaxBuses entries, and the loops over cur_->buses index them
    // directly.
    cur_->buses = kMaxBuses;
  }
  bool non_disk = false;
  if (!cur_->large)
    non_disk = get32(id, bmic::idc::kNonDisk) != 0;
  else
    for (int b = 0; b < kMaxBuses; ++b) non_disk = non_disk || get16(id, bmic::idc::kLargeNonDisk + 2 * b) != 0;
  // Once set, the flag stays: a pass that reports no such device keeps the earlier value.
  cur_->tape = non_disk ? 1 : cur_->tape;

  driver_info_and_slot();
  // Must precede the first use of slot(), whose tables end at kSlots. The device is taken out of
  // use, so later passes skip it at once.
  if (cur_->slot >= kSlots) {
    agentlog_fprintf(stderr, "%s: slot %d is beyond the agent's tables (0 to %d); controller not used\n",
                     cur_->ctl.name.c_str(), cur_->slot, kSlots - 1);
    devices_[cur_->dev].in_use = false;
    return 2;
  }
  SlotState& st = slot();
  st.has_node = true;
  redundancy();
  // Stored after redundancy, which may have changed the slot, so that the next pass starts from
  // the settled number.
  devices_[cur_->dev].slot = cur_->slot;
  if (stages_.pass == 1) return 0;
  SlotState& s = slot();  // the slot may have changed to the pair's

  cur_->known = is_known_model(cur_->board);
  cur_->monitor = is_monitor_capable(cur_->board);
  s.accel_unusable = false;
  if (cur_->large) {
    int dpb = id[bmic::idc::kDrivesPerBus];
    // A count of 0 would lead to a division by zero in bit_in and bus_of, and one above the limit
    // would run past the drive tables.
    if (dpb < 1 || dpb > kMaxDrivesPerBus) {
      agentlog_fprintf(stderr, "%s: %d drives per bus reported, %d used\n", cur_->ctl.name.c_str(), dpb,
                       dpb < 1 ? 1 : kMaxDrivesPerBus);
      dpb = std::clamp(dpb, 1, kMaxDrivesPerBus);
    }
    cur_->dpb = dpb;
    // For example, 3 buses with 14 drives each give 42 drive positions, numbered bus by bus.
    cur_->drive_count = cur_->buses * dpb;
  } else {
    cur_->dpb = kSmallMapPerBus;
    cur_->drive_count = kSmallMapDrives;
  }

  bool failed = false;
  // Has to come before the drive buffers are made: spare_somewhere looks at the configurations
  // this scan reads.
  scan_logical_drives(&failed);
  if (failed) return 1;

  // On the first full identification of a slot, drive buffers left there are dropped, so old
  // replies are not taken for this controller's.
  if (s.first_ident) {
    for (auto& d : s.drive) d.buf.reset();
    s.first_ident = false;
  }
  for (int d = 0; d < cur_->drive_count; ++d)
    if ((present(d) || spare_somewhere(d)) && !s.drive[d].buf) s.drive[d].buf = std::make_unique<DriveBuffers>();

  if (!standby()) collect_drive_data();

  if (!cur_->monitor) {
    for (auto& sl : slots_)
      for (auto& d : sl.drive)
        if (d.has_record) d.prefail = 1;
  } else {
    for (int d = 0; d < cur_->drive_count; ++d) {
      if (!present(d) && !spare_somewhere(d)) continue;
      DriveState& ds = s.drive[d];
      ds.has_record = true;
      // Bit 0 of the monitoring byte picks 3 over 2. The byte comes from the identify reply that
      // collect_drive_data has just stored, so this step cannot move above it.
      ds.prefail = ds.buf && (ds.buf->id[bmic::idp::kMonitoring] & 1) ? 3 : 2;
    }
  }

  if (low() == 2 || cur_->known) {
    if (bmic(bmic::kPostedWriteStatus, cur_->pws.data(), 512) != 0) {
      std::fprintf(stderr,
                   "\nCan't return posted write status for device: %s, slot: %d\nThe Accel attributes for this "
                   "device will not be monitored.\n",
                   cur_->ctl.name.c_str(), cur_->slot);
      // Makes do_qdx leave out refresh_accelerator for this pass. The flag is cleared at each
      // identification, so the command is tried again next time.
      s.accel_unusable = true;
    }
  }
  if (cur_->known)
    for (int b = 0; b < cur_->buses; ++b)
      if (bmic(bmic::kSenseBusParameters, cur_->bus[b].data(), 536, 0, static_cast<std::uint32_t>(b)) != 0)
        std::fprintf(stderr, "\nCan't sense bus parameter for device: %s, slot: %d, bus number: %d\n",
                     cur_->ctl.name.c_str(), cur_->slot, b);

  // Cleared even when the command below is skipped, so refresh_logical_drive does not act on
  // violations of an earlier pass.
  cur_->violation.fill(0);
  if (!s.no_monitor && !standby()) {
    if (bmic(bmic::kThresholdViolation, cur_->violation.data(), 256) != 0) {
      std::fprintf(stderr,
                   "\nCan't return threshold violation status, device: %s, slot: %d\nRun TORVEX Diagnostic "
                   "Utility to stamp the drives.\n",
                   cur_->ctl.name.c_str(), cur_->slot);
      // From here on both this command and the threshold walk are skipped while the flag stands.
      s.no_monitor = true;
    }
  }
  return 0;
}

void ArrayAgent::driver_info_and_slot() {
  Device& dev = devices_[cur_->dev];
  const bool kdxis = dev.gen == Gen::kKdxis;
  // A reference, so setting it below marks the right generation: each driver's version is printed
  // once, not once per controller or pass.
  bool& version_done = kdxis ? kdxis_version_done_ : qdx_version_done_;
  if (!version_done) {
    // Set before the request, so a failure is not reported again either. A version word of
    // 0x00010203 prints as 1.2.3.
    version_done = true;
    int r = 0;
    if (auto v = driver_version(io_, cur_->ctl, &r))
      std::fprintf(stderr, kdxis ? "Torvex DXIS Driver version %d.%d.%d\n" : "Torvex KORAL2 Driver  version %d.%d.%d\n",
                   static_cast<int>(*v >> 16), static_cast<int>((*v >> 8) & 0xFF), static_cast<int>(*v & 0xFF));
    else
      std::fprintf(stderr, kdxis ? "KDXIS_GETDRIVVER ioctl return code = %d\n" : "QDXDRIVERVERSION ioctl return code = %d\n",
                   r);
  }
  array_pci_info_t info;
  int r = 0;
  if (pci_info(io_, cur_->ctl, &info, &r)) {
    int slot = io_.bios_slot(info.bus, info.dev_fn);
    // 255 means the PCI BIOS table has no entry for this device; the health driver's text is the
    // second source, and without it the slot is 0.
    if (slot == 0xFF) {
      const auto text = io_.read_vqxpci();
      if (!text) {
        std::fprintf(stderr, "WARNING: Torvex health driver not installed.\n");
        slot = 0;
      } else {
        // The upper five bits of dev_fn are the device number: 0x30 gives device 6. The function
        // number in the low three bits is not compared.
        slot = slot_from_rows(parse_slot_rows(*text), info.bus, info.dev_fn >> 3);
      }
    }
    cur_->slot = static_cast<std::uint8_t>(std::clamp(slot, 0, 255));
    cur_->board = board_id_number(info.board_id);
  } else {
    if (kdxis) {
      std::printf("Status = %d\n", r);
    } else if (!qdx_pci_msg_done_) {
      qdx_pci_msg_done_ = true;
      std::printf("QDXGETPCIINFO ioctl return code = %d\n", r);
    }
    std::fflush(stdout);
    // With no PCI information a running number stands in for the slot: the first such controller
    // becomes 1, the next 2.
    cur_->slot = static_cast<std::uint8_t>(++fallback_slot_);
  }
  dev.slot = cur_->slot;
}

void ArrayAgent::redundancy() {
  const std::uint8_t* id = cur_->ident.data();
  // With neither mode bit set there is no redundancy. Type 0 makes refresh_controller publish role
  // 2, and the error of -1 marks that none was read.
  if ((id[bmic::idc::kRedModes] & 0x3) == 0) {
    cur_->red_type = 0;
    cur_->red_err = -1;
    return;
  }
  cur_->red_type = id[bmic::idc::kRedCurrentMode];
  cur_->red_err = id[bmic::idc::kRedFailure];
  if (bmic(bmic::kSenseRedundantParams, cur_->redundant.data(), 512) != 0)
    std::fprintf(stderr, "SENSE_RED_CNTL_PARM failed \n");
  const std::uint8_t p = cur_->redundant[bmic::rcp::kSlotP], q = cur_->redundant[bmic::rcp::kSlotQ];
  const bool active = (id[bmic::idc::kRedStatus] & bmic::idc::kRedActive) != 0;
  // A copy, because pairs_.add may rewrite the number it is given. It is taken over only if the
  // pair was accepted; otherwise the controller keeps its own slot.
  std::uint8_t own = cur_->slot;
  if (!pairs_.add(&own, active, p, q))
    agentlog_fprintf(stderr, "%s: redundant pair slots %d and %d not kept (at most %d pairs, slots below %d)\n",
                     cur_->ctl.name.c_str(), p, q, kMaxPairs, kSlots);
  else
    cur_->slot = own;
}

// Walks the units, recording which are configured and gathering the drive, spare and failed maps
// for the whole controller. Size and stripe figures are stored per unit for refresh_logical_drive.
// A failed status or configuration command sets failed, and identify_controller then gives up on
// the controller.
void ArrayAgent::scan_logical_drives(bool* failed) {
  SlotState& s = slot();
  const char* name = cur_->ctl.name.c_str();
  int configured = 0;
  for (int u = 0; u < kUnits; ++u) {
    auto& cfg = cur_->config[u];
    if (bmic(bmic::kSenseLogicalDriveStatus, cur_->status.data(), 1024, u) != 0) {
      std::fprintf(stderr, "\nCan't identify logical drive status, device: %s, slot: %d\n", name, cur_->slot);
      *failed = true;
      return;
    }
    if (bmic(bmic::kSenseConfiguration, cfg.data(), 512, u) != 0) {
      std::fprintf(stderr, "\nSense configuration cmd failed, device: %s, slot: %d\n", name, cur_->slot);
      *failed = true;
      return;
    }
    if (cur_->status[bmic::lds::kStatus] != bmic::lds::kUnconfigured) {
      // One bit per configured unit. The walkers go by this map, so gaps in the unit numbers do no
      // harm.
      cur_->units_map |= 1u << u;
      if (++configured > logical_drives()) break;
    }
    // On models outside this test the spares are kept out of the configured map, though they are
    // still remembered as spares.
    const bool spares = low() == 0x10 || cur_->known;
    for (int d = 0; d < cur_->drive_count; ++d) {
      if (!present(d) && !spare_somewhere(d)) continue;
      if (!cur_->large) {
        // Only the low 16 bits of the small map are used.
        const auto drives = static_cast<std::uint16_t>(get32(cfg.data(), bmic::cfg::kDriveMap));
        const auto spare = static_cast<std::uint16_t>(get32(cfg.data(), bmic::cfg::kSpareMap));
        cur_->configured[0] |= drives | (spares ? spare : 0);
        cur_->failed[0] |= static_cast<std::uint16_t>(get32(cur_->status.data(), bmic::lds::kFailedMap));
        s.spare_map[0] |= spare;
        s.unit_spare[u][0] = spare;
      } else {
        // Each drive touches only the word of its own bus, so words of buses without a drive or
        // spare are left out.
        const int b = d / cur_->dpb;
        const std::uint16_t drives = get16(cfg.data(), bmic::cfg::kLargeDriveMap + 2 * b);
        const std::uint16_t spare = get16(cfg.data(), bmic::cfg::kLargeSpareMap + 2 * b);
        cur_->configured[b] |= drives | (spares ? spare : 0);
        cur_->failed[b] |= get16(cur_->status.data(), bmic::lds::kLargeFailedMap + 2 * b);
        // The unit's spare word is kept apart from the controller-wide one: refresh_spare later
        // compares it with a single drive's bit to find the unit being rebuilt.
        if ((spare >> (d % cur_->dpb)) & 1) {
          s.spare_map[b] |= spare;
          s.unit_spare[u][b] |= spare;
        }
      }
    }
    std::array<std::uint8_t, 512> idl{};
    const int r = bmic(bmic::kIdentifyLogicalDrive, idl.data(), 512, u);
    // 99 marks a reply without a block size: the unit has no geometry to store, and no message is
    // due.
    if (r == 99) continue;
    if (r != 0) {
      std::fprintf(stderr, "\n Identify Logical Drive firmware cmd failed, device:");
      std::fprintf(stderr, "%s, slot num: %d", name, cur_->slot);
      std::fprintf(stderr, " log drive %d \n", u);
      continue;
    }
    // Bytes divided by 1024: a distribution of 32 with 512-byte blocks gives 16.
    s.stripe[u] = static_cast<int>(static_cast<std::uint32_t>(get16(cfg.data(), bmic::cfg::kDistribution)) *
                                   get16(idl.data(), bmic::idl::kBlockSize) / 1024u);
    s.unit_blocks[u] = get32(idl.data(), bmic::idl::kBlocks);
    s.per_drive[u] = get32(cfg.data(), bmic::cfg::kBlocksPerDrive);
  }
}

void ArrayAgent::collect_drive_data() {
  SlotState& s = slot();
  for (int d = 0; d < cur_->drive_count; ++d) {
    if (!present(d) && !spare_somewhere(d)) continue;
    DriveState& ds = s.drive[d];
    if (!ds.buf) ds.buf = std::make_unique<DriveBuffers>();
    ds.seen = true;
    ds.id_failed = false;
    // The drive number travels in the top byte of the block word, so drive 5 becomes 0x05000000. A
    // large-map controller needs its flag in the same byte.
    const std::uint32_t drive = static_cast<std::uint32_t>(d | (cur_->large ? bmic::kLargeMapDrive : 0)) << 24;
    if (cur_->monitor) {
      if (bmic(bmic::kIdentifyPhysicalDrive, ds.buf->id.data(), 128, 0, drive) != 0) {
        // Remembered for this pass only; it is cleared above at each round, so a drive that
        // answers again recovers by itself.
        ds.id_failed = true;
        std::fprintf(stderr, "ID_PDRIVE passthru failed: slot %d, drive %d\n", cur_->slot, d);
      }
      // Called between the commands so that drive blinks can advance during this long loop and not
      // only once per pass.
      blink_countdown();
    }
    // Drive and page share the block word: the drive in the top byte, the page bits joined in with
    // OR.
    bmic(bmic::kDriveMonitorData, ds.buf->page.data(), 256, 0, drive | bmic::kMonitorPage);
    bmic(bmic::kDriveMonitorData, ds.buf->page_alt.data(), 256, 0, drive | bmic::kMonitorPageAlt);
    bmic(bmic::kDriveThresholds, ds.buf->thresholds.data(), 160, 0, drive);
    bmic(bmic::kMonitoredFlags, ds.buf->flags.data(), 128, 0, drive);
  }
}

// ============================================================ objects

obj_t* ArrayAgent::create(const std::string& p, int index_count, unsigned size, const ItemDef* items, unsigned n) {
  // Returns null when the object cannot be made; the callers report that and give up on this
  // object.
  obj_t* o = create_obj(objects_, get_id(), p.c_str(), index_count, size, n);
  if (o == nullptr) return nullptr;
  char* value = o->data();
  // Lays the item values end to end in table order, each starting where the previous one stops.
  // With sizes 4, 4 and 256 the values begin at offsets 0, 4 and 8.
  for (unsigned i = 0; i < n; ++i) {
    init_info(static_cast<unsigned short>(i), &o->info()[i], items[i].name, items[i].size, items[i].type,
              items[i].access, STATE_ENABLED, value, nullptr);
    value += items[i].size;
  }
  return o;
}

obj_t* ArrayAgent::find(const std::string& p) { return find_obj(objects_, 0, p.c_str()); }

int ArrayAgent::write(obj_t* obj, bool always) {
  const char* begin = reinterpret_cast<const char*>(obj);
  // Bytes of the last successful write, kept per object. Indexing creates an empty entry for a new
  // object, whose size differs from nbytes, so the first write goes through.
  std::vector<char>& last = written_[obj];
  int r = 0;
  if (always || last.size() != obj->nbytes || std::memcmp(last.data(), begin, obj->nbytes) != 0) {
    r = log_data(obj);
    // Updated only on success. After a failed write the old bytes remain, and the next call tries
    // again.
    if (r == 0) last.assign(begin, begin + obj->nbytes);
  }
  // The object's traps are moved out of the queue before any is sent, so a sender that queues
  // another one does not disturb this loop. They go out even when the object was unchanged and not
  // written.
  std::vector<PendingTrap> ready;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->obj == obj) {
      ready.push_back(std::move(*it));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& t : ready)
    if (trap_)
      trap_(t.obj, t.msg.items.data(), static_cast<int>(t.msg.items.size()), t.msg.text.c_str(), t.msg.id);
  return r;
}

void ArrayAgent::forget_written(obj_t* obj) { written_.erase(obj); }

void ArrayAgent::queue_trap(obj_t* obj, TrapKind kind, const TrapArgs& args) {
  // Only stored here: the trap leaves when write is next called for the same object, so its
  // receiver finds the new values already in place.
  pending_.push_back({obj, build_trap(kind, args)});
}

TrapArgs ArrayAgent::trap_args() const {
  TrapArgs a;
  a.device = cur_->ctl.name;
  a.slot = cur_->slot;
  a.known_model = cur_->known;
  return a;
}

void ArrayAgent::blink_over(const obj_t* obj) {
  // strnlen is needed because a name that fills the field has no terminating zero. The refresh
  // period is recalculated only if the object really was blinking.
  if (blinking_.erase(std::string(obj->name, strnlen(obj->name, OBJ_NAME_LEN))) != 0) update_refresh_period();
}

void ArrayAgent::countdown_blink(obj_t* obj, int item, bool* changed) {
  const std::string name(obj->name, strnlen(obj->name, OBJ_NAME_LEN));
  if (blinking_.count(name) == 0) return;
  // Recorded even if the time reaches 0 below, which tells end_blinks_not_refreshed that this
  // object was dealt with.
  counted_.insert(name);
  auto v = static_cast<std::uint32_t>(get_int(obj, item));
  // A time that is not a multiple of the step (151, 1) reaches 0 all the same.
  v = v > 150 ? v - 150 : 0;
  set_int(obj, item, v);
  if (v == 0) blink_over(obj);
  *changed = true;
}

// Ends blinks whose object was not refreshed in this pass, for example because its unit has gone.
// Without this they would stay in blinking_ with no one counting them down, and the refresh period
// would not return to normal.
void ArrayAgent::end_blinks_not_refreshed() {
  bool ended = false;
  for (auto it = blinking_.begin(); it != blinking_.end();) {
    if (counted_.count(it->first) != 0) {
      ++it;
      continue;
    }
    if (obj_t* o = find(it->first)) {
      // it->second is the number of the object's blink item, which differs between kinds of
      // object.
      set_int(o, it->second, 0);
      write(o);
    }
    // erase returns the next entry, so the loop goes on without using a removed one. The period is
    // adjusted once, after the loop.
    it = blinking_.erase(it);
    ended = true;
  }
  if (ended) update_refresh_period();
}

// ============================================================ controller objects

int ArrayAgent::refresh_controller(std::uint8_t stage) {
  SlotState& s = slot();
  const std::string name = path(kAgentDir, "ctlr", {cur_->slot});
  obj_t* o;
  bool created = false;
  // Unlike the other families, a nonzero stage creates the object and then fills it in the same
  // call. An object that already exists is taken over.
  if (stage != 0) {
    o = find(name);
    if (o == nullptr) {
      o = create(name, 1, item_data_size(ctlr_items), ctlr_items, std::size(ctlr_items));
      if (o != nullptr) set_item_action(&o->info()[kCtBlink], blink_controller);
    }
    if (o == nullptr) {
      std::fprintf(stderr, "\nController initialization failed, device: %s, inst: %d\n", cur_->ctl.name.c_str(),
                   cur_->slot);
      return 1;
    }
    // History starts at 2, so a controller found with board status 4 raises its trap on this very
    // call.
    s.prev_board_status = 2;
    created = true;
  } else {
    o = find(name);
    if (o == nullptr) {
      std::fprintf(stderr, "\nCan't find controller obj: %s for device: %s\n", name.c_str(), cur_->ctl.name.c_str());
      return 1;
    }
  }
  const std::uint8_t* id = cur_->ident.data();
  const int sl = cur_->slot;
  set_int(o, kCtIndex, sl);
  set_int(o, kCtSlot, sl);
  Pair* pair = pairs_.find(cur_->slot);
  int partner = -1;
  // The partner is whichever slot of the pair is not this one; without a pair -1 is published.
  if (pair != nullptr) partner = pair->slot_a == cur_->slot ? pair->slot_b : pair->slot_a;
  set_int(o, kCtPartnerSlot, partner);
  const bool is_standby = standby();
  // 2 without redundancy; otherwise 4 for the standby controller and 3 for the active one.
  const int role = cur_->red_type == 0 ? 2 : (is_standby ? 4 : 3);
  set_int(o, kCtRole, role);
  const int type_value = redundancy_type_value(cur_->red_type);
  set_int(o, kCtRedType, type_value);
  set_int(o, kCtRedError, redundancy_error_value(cur_->red_err, type_value));
  int board_status = 2, partner_status = 2, board_cond = 2, partner_cond = 2;
  if (cur_->red_err == 3) board_status = board_cond = 4;
  // 2 when the drives are published under this controller's own slot, 3 when they are published
  // under another.
  set_int(o, kCtOwnership, canonical() == cur_->slot ? 2 : 3);
  if (pair != nullptr) {
    // The two controllers are refreshed one after the other and pass their status through the
    // pair: the standby writes side b and reads side a, the active one does the reverse. A stored
    // 0 means the partner has not reported yet, and 2 is published for it.
    if (is_standby) {
      pair->b_status = static_cast<std::uint8_t>(board_status);
      if (pair->a_status != 0) partner_status = pair->a_status;
    } else {
      pair->a_status = static_cast<std::uint8_t>(board_status);
      if (pair->b_status != 0) partner_status = pair->b_status;
    }
  }
  if (has_controller_serial(cur_->board))
    set_text(o, kCtSerial, s.ctlr_serial.empty() ? std::string(" ") : s.ctlr_serial, 31);
  set_int(o, kCtStndIntr, standard_interface(cur_->board, get16(cur_->config[0].data(), bmic::cfg::kCompatPort)));
  // Reads the product revision published earlier, so it must stay above the set_text that replaces
  // it.
  const char product_first = o->info()[kCtProductRev].value()[0];
  const int model = controller_model(cur_->board, static_cast<char>(id[bmic::idc::kMarketingRev]), product_first);
  set_int(o, kCtModel, model);
  if (model == 17) {
    set_int(o, kCtAccessModule, access_module_status(id[bmic::idc::kAccessModule], id[bmic::idc::kAccessModule2]));
    set_int(o, kCtDaughter, daughter_board_type(id[bmic::idc::kDaughterBoard]));
  } else {
    set_int(o, kCtAccessModule, 2);
    set_int(o, kCtDaughter, 2);
  }
  set_text(o, kCtHwLocation, "");
  set_int(o, kCtBuses, id[bmic::idc::kBuses]);
  set_text(o, kCtFwRev, field(id + bmic::idc::kFirmware, 4));
  const char marketing = static_cast<char>(id[bmic::idc::kMarketingRev]);
  // A marketing revision that is not a letter is published as an empty text, and so is that of a
  // model without monitoring.
  set_text(o, kCtProductRev,
           cur_->monitor && std::isalpha(static_cast<unsigned char>(marketing)) ? std::string(1, marketing) : "");

  // Condition.
  int cond = 2;
  // The search stops at the first box with 3 or 4. If bus 1 has 3 and bus 2 has 4, it gives 3
  // here, and the check against all boxes further down raises it to 4.
  if (cur_->known)
    for (int b = 0; b < cur_->buses; ++b) {
      if (cur_->bus[b][bmic::bus::kBoxPresent] != 1) continue;
      if (s.ss_cond[b] == 4) {
        cond = 4;
        break;
      }
      if (s.ss_cond[b] == 3) {
        cond = 3;
        break;
      }
    }
  if (cond != 4) {
    // Stops once the reported number of units has been seen, so it need not go through all kUnits
    // bits. A unit with 4 settles the matter, while one with 3 lets the search go on.
    int handled = 0;
    for (int u = 0; u < kUnits && handled < logical_drives(); ++u) {
      if (!((cur_->units_map >> u) & 1)) continue;
      ++handled;
      if (s.ld_cond[u] == 4) {
        cond = 4;
        break;
      }
      if (s.ld_cond[u] == 3) cond = 3;
    }
    if (cond != 4) {
      // An accelerator or spare in trouble brings the controller to 3 and no further, even when
      // its own condition is 4.
      if ((low() == 2 || cur_->known) && (s.accel_cond == 3 || s.accel_cond == 4)) cond = board_cond = 3;
      if (cond == 2 && (low() == 0x10 || cur_->known) && (s.spare_cond == 3 || s.spare_cond == 4))
        cond = board_cond = 3;
      if (cond != 4)
        for (const auto& d : s.drive)
          if (d.has_record && d.condition == 3) {
            cond = 3;
            break;
          }
    }
  }
  if (cond == 3 || cond == 4) {
    // A degraded part together with a bad board counts as 4: redundancy error 3 sets board status
    // 4, which lifts a condition of 3.
    if (cond == 3 && (board_status == 3 || board_status == 4 || board_status == 5)) cond = 4;
  } else if (board_status == 1) {
    cond = 1;
  } else if (s.accel_cond == 3 || s.accel_cond == 4) {
    cond = board_cond = 3;
  }
  const bool ss3 = std::find(s.ss_cond.begin(), s.ss_cond.end(), 3) != s.ss_cond.end();
  const bool ss4 = std::find(s.ss_cond.begin(), s.ss_cond.end(), 4) != s.ss_cond.end();
  // Boxes raise the result by one step at most: 2 becomes 3 if some box has 3, and 3 becomes 4 if
  // some box has 4.
  if (cond == 2) {
    if (ss3) cond = 3;
  } else if (cond == 3 && ss4) {
    cond = 4;
  }
  s.ctlr_cond = cond;
  set_int(o, kCtCondition, cond);
  // Handed over like the board status above, but only now, because board_cond may have changed
  // while the condition was worked out.
  if (pair != nullptr) {
    if (is_standby) {
      pair->b_condition = static_cast<std::uint8_t>(board_cond);
      if (pair->a_condition != 0) partner_cond = pair->a_condition;
    } else {
      pair->a_condition = static_cast<std::uint8_t>(board_cond);
      if (pair->b_condition != 0) partner_cond = pair->b_condition;
    }
  }
  set_int(o, kCtBoardStatus, board_status);
  set_int(o, kCtPartnerStatus, partner_status);
  set_int(o, kCtBoardCond, board_cond);
  set_int(o, kCtPartnerCond, partner_cond);

  // Compared with the previous pass, so a lasting fault is reported once. A return to 2 is a
  // change too and also sends a trap.
  if (board_status != s.prev_board_status) {
    TrapArgs a = trap_args();
    a.a = board_status;
    queue_trap(o, TrapKind::kBoardStatus, a);
  }
  // On creation the role is only noted. Afterwards a trap is sent when the controller becomes the
  // active one (3), not when it turns standby.
  if (created)
    s.prev_role = role;
  else if (role != s.prev_role && role == 3)
    queue_trap(o, TrapKind::kRole, trap_args());
  s.prev_board_status = board_status;
  s.prev_role = role;

  // Set by countdown_blink, so a changed blink time is written without relying on the comparison
  // in write.
  bool force = false;
  if (!has_drives()) {
    set_int(o, kCtBlink, -1);  // nothing to blink: no countdown either
    blink_over(o);
  } else {
    countdown_blink(o, kCtBlink, &force);
  }
  return write(o, force) == 0 ? 0 : 1;
}

int ArrayAgent::refresh_controller_perf(std::uint8_t stage) {
  const std::string name = path(kAgentDir, "ctlrpf", {cur_->slot, 1});
  obj_t* o = find(name);
  // Created on a nonzero stage if it is missing, then filled in the same call; on stage 0 a
  // missing object is an error.
  if (stage != 0 && o == nullptr) {
    o = create(name, 2, item_data_size(ctlrpf_items), ctlrpf_items,
               std::size(ctlrpf_items));
    if (o == nullptr) {
      std::fprintf(stderr, "\nController Performance initialization failed, device: %s, inst: %d\n",
                   cur_->ctl.name.c_str(), cur_->slot);
      return 1;
    }
  } else if (o == nullptr) {
    std::fprintf(stderr, "\nCan't find controller performance obj: %s for device: %s\n", name.c_str(),
                 cur_->ctl.name.c_str());
    return 1;
  }
  const std::uint8_t* p = cur_->perf.data();
  set_int(o, 0, cur_->slot);
  set_int(o, 1, 1);
  set_int(o, 2, poll_time_);
  // Without a started monitor the buffer holds no measurements, so items 3 to 6 are published as
  // -1 and not as zeros.
  if (slot().perf_started) {
    set_int(o, 3, get32(p, bmic::perf::kVersion));
    set_int(o, 4, get32(p, bmic::perf::kBusy));
    // The command count is set against the tick count of the same reply, so the figure does not
    // depend on how long the pass took.
    set_int(o, 5, per_ten_ticks(get32(p, bmic::perf::kCommands), get32(p, bmic::perf::kTicks)));
    set_int(o, 6, get32(p, bmic::perf::kLatency));
  } else {
    for (int i = 3; i <= 6; ++i) set_int(o, i, -1);
  }
  return write(o) == 0 ? 0 : 1;
}

int ArrayAgent::refresh_accelerator(std::uint8_t stage) {
  // Stage 1 only resets history and stage 2 only creates the object; values are filled in from
  // stage 3 on.
  if (stage == 1) {
    for (auto& s : slots_) {
      s.prev_accel_status = 3;
      s.prev_bad = 2;
      s.prev_battery = 2;
      s.accel_cond = 0;
      s.prev_board_status = 2;
    }
    return 0;
  }
  if (logical_drives() == 0) return 0;
  const std::string name = path(kAgentDir, "accel", {cur_->slot});
  obj_t* o = find(name);
  // A standby controller has no accelerator object. Its file is removed and the remembered bytes
  // are dropped, so a later write is not skipped as unchanged.
  if (standby()) {
    ::unlink(name.c_str());
    if (o != nullptr) forget_written(o);
    return 0;
  }
  if (stage == 2) {
    if (o == nullptr)
      o = create(name, 1, item_data_size(accel_items), accel_items,
                 std::size(accel_items));
    if (o == nullptr) {
      std::fprintf(stderr, "\nAccel initialization failed, device: %s, inst: %d\n", cur_->ctl.name.c_str(),
                   cur_->slot);
      return 1;
    }
    return 0;
  }
  if (o == nullptr) {
    // A controller that was standby when the objects were made gets its
    // accelerator object once it is active.
    o = create(name, 1, item_data_size(accel_items), accel_items, std::size(accel_items));
    if (o == nullptr) {
      std::fprintf(stderr, "\nCan't find posted write obj: %s for device: %s\n", name.c_str(), cur_->ctl.name.c_str());
      return 1;
    }
  }
  SlotState& s = slot();
  const std::uint8_t* w = cur_->pws.data();
  const std::uint32_t flags = get32(w, bmic::pws::kFlags);
  const Coded status = accel_status(flags, w[bmic::pws::kDisabled]);
  set_int(o, kAcStatus, status.value);
  // The starting value is 3, so an accelerator with another status raises a trap at the first
  // refresh.
  if (status.value != s.prev_accel_status) {
    TrapArgs a = trap_args();
    a.text = status.text;
    queue_trap(o, TrapKind::kAccelStatus, a);
  }
  s.prev_accel_status = status.value;
  // One unit byte applies to all three memory sizes.
  const std::uint8_t unit = w[bmic::pws::kMemoryUnit];
  set_int(o, kAcMemory, accel_memory(get16(w, bmic::pws::kMemory), unit));
  set_int(o, kAcReadMemory, accel_memory(get16(w, bmic::pws::kReadMemory), unit));
  set_int(o, kAcTotalMemory, accel_memory(get16(w, bmic::pws::kTotalMemory), unit));
  if (has_accel_serial(cur_->board)) set_text(o, kAcSerial, s.accel_serial, 33);
  const int bad = (flags & 0x8) ? 3 : 2;
  set_int(o, kAcBadData, bad);
  if (bad != s.prev_bad) queue_trap(o, TrapKind::kAccelBadData, trap_args());
  s.prev_bad = bad;
  set_int(o, kAcErrCode, accel_error_code(flags, get16(w, bmic::pws::kErrorCode)));
  const Coded battery =
      accel_battery(get16(w, bmic::pws::kBatteries), get16(w, bmic::pws::kBatteryFail), get16(w, bmic::pws::kRecharging));
  set_int(o, kAcBattery, battery.value);
  // Battery value 6 raises no trap but is still remembered. Going from 2 to 6 is therefore silent,
  // while going back to 2 sends one.
  if (battery.value != 6 && battery.value != s.prev_battery) {
    TrapArgs a = trap_args();
    a.text = battery.text;
    queue_trap(o, TrapKind::kAccelBattery, a);
  }
  s.prev_battery = battery.value;
  // Kept in the slot for refresh_controller, which reads it in the next pass.
  s.accel_cond = accel_condition(status.value, battery.value, bad);
  set_int(o, kAcCondition, s.accel_cond);
  set_int(o, kAcReadErrs, get16(w, bmic::pws::kReadErrors));
  set_int(o, kAcWriteErrs, get16(w, bmic::pws::kWriteErrors));
  set_int(o, kAcIndex, cur_->slot);
  // Always written, even when no item has changed.
  return write(o, true) == 0 ? 0 : 1;
}

// ============================================================ logical drives

int ArrayAgent::walk_logical_drives(std::uint8_t stage) {
  if (logical_drives() == 0) return 0;
  int handled = 0;
  // Goes by the map from identification and stops after the reported number of units, so bits
  // beyond that number are not followed.
  for (int u = 0; u < kUnits && handled < logical_drives(); ++u) {
    if (!((cur_->units_map >> u) & 1)) continue;
    ++handled;
    // The reply goes into a buffer shared by all units, and refresh_logical_drive reads it from
    // there. Sense and refresh must therefore stay together for each unit.
    if (bmic(bmic::kSenseLogicalDriveStatus, cur_->status.data(), 1024, u) != 0) {
      std::fprintf(stderr, "\nCan't identify logical drive status, device: %s, slot: %d\n", cur_->ctl.name.c_str(),
                   cur_->slot);
      return 1;
    }
    // A unit that cannot be refreshed is reported and the walk goes on, whereas a failed status
    // command above ends it.
    if (refresh_logical_drive(stage, u) != 0)
      std::fprintf(stderr, "\nCan't get logical drive info., device: %s, slot: %d\n", cur_->ctl.name.c_str(),
                   cur_->slot);
    if (cur_->monitor && refresh_logical_drive_perf(stage, u) != 0)
      std::fprintf(stderr, "\nCan't get logical drive performance monitoring info., device: %s, slot: %d\n",
                   cur_->ctl.name.c_str(), cur_->slot);
  }
  return 0;
}

int ArrayAgent::refresh_logical_drive(std::uint8_t stage, int u) {
  // Resets the history of every slot. Nothing is refreshed at this stage, so doing it again for
  // each controller costs no values.
  if (stage == 1) {
    for (auto& s : slots_) {
      s.prev_ld_status.fill(2);
      s.ld_cond.fill(0);
      s.pct.fill(-1);
      s.rebuilding_spare_map = -1;
    }
    return 0;
  }
  // Named by canonical() and not by the controller's own slot, and units count from 1 in names and
  // items.
  const std::string name = path(kAgentDir, "log", {canonical(), u + 1});
  obj_t* o = find(name);
  if (stage == 2) {
    if (o == nullptr) {
      o = create(name, 2, item_data_size(log_items), log_items, std::size(log_items));
      if (o != nullptr) set_item_action(&o->info()[kLdBlink], blink_logical_drive);
    }
    if (o == nullptr) {
      std::fprintf(stderr, "\nLogical drive initialization failed, device: %s, slot: %d, inst: %d\n",
                   cur_->ctl.name.c_str(), cur_->slot, u + 1);
      return 1;
    }
    return 0;
  }
  if (o == nullptr) {
    std::fprintf(stderr, "\nCan't find logical drive obj: %s for device: %s\n", name.c_str(), cur_->ctl.name.c_str());
    return 1;
  }
  SlotState& s = slot();
  const std::uint8_t* cfg = cur_->config[u].data();
  const std::uint8_t* st = cur_->status.data();
  set_int(o, kLdCtl, canonical());
  set_int(o, kLdIndex, u + 1);
  const int ft = fault_tolerance_value(get16(cfg, bmic::cfg::kFaultTolerance));
  set_int(o, kLdFaultTol, ft);
  const int status = st[bmic::lds::kStatus];
  const Coded sv = logdrv_status(status);
  set_int(o, kLdStatus, sv.value);
  if (sv.value != s.prev_ld_status[u]) {
    TrapArgs a = trap_args();
    a.a = u + 1;
    a.text = sv.text;
    queue_trap(o, TrapKind::kLogDrvStatus, a);
  }
  s.prev_ld_status[u] = sv.value;
  set_int(o, kLdAutoRel, release_.rfind("3.2v4.0", 0) == 0 || release_.rfind("3.2v4.1", 0) == 0 ? -1 : 0);
  const std::uint32_t left = get32(st, bmic::lds::kBlocksLeft);
  // Blocks left mean something only in states 5 and 10. The count is widened first, so a value
  // above 2^31 is not passed on as a negative number.
  set_int(o, kLdRebuildBlks, status == 5 || status == 10 ? static_cast<std::int64_t>(left) : -1);
  const int pct = percent_rebuilt(status, left, s.per_drive[u], s.unit_blocks[u]);
  set_int(o, kLdPercent, pct);
  // Kept for refresh_spare, which publishes the percentage of the unit its drive is standing in
  // for.
  s.pct[u] = pct;
  // The unit is rebuilding (or expanding) even when its figure is unknown.
  if (rebuild_divisor(status, s.per_drive[u], s.unit_blocks[u]) != 0) {
    // Records which spares belong to the rebuilding unit, for refresh_spare to compare with its
    // own drive bit. With the large map this is the first bus word that is not zero.
    std::uint16_t map = s.unit_spare[u][0];
    if (cur_->large)
      for (auto w : s.unit_spare[u])
        if (w != 0) {
          map = w;
          break;
        }
    s.rebuilding_spare_map = map;
  }
  if (low() == 2 || cur_->known)
    set_int(o, kLdHasAccel, (get32(cur_->pws.data(), bmic::pws::kUnitMap) >> u) & 1 ? 4 : 3);
  else
    set_int(o, kLdHasAccel, 2);

  std::vector<std::uint8_t> spares, members;
  // Rebuilt on every refresh. walk_spares uses this list to decide which drives get an entry in
  // spare_table_.
  s.spare_list[u].clear();
  // Fault tolerance 1 gets an empty spare list.
  if (ft != 1) {
    if (!cur_->large) {
      for (int i = 0; i < kSmallMapDrives; ++i)
        if ((s.spare_map[0] >> i) & 1) spares.push_back(static_cast<std::uint8_t>(drive_number(i)));
    } else {
      for (int b = 0; b < kMaxBuses; ++b)
        for (int i = 0; i < 16; ++i)
          if ((s.unit_spare[u][b] & s.spare_map[b]) >> i & 1)
            spares.push_back(static_cast<std::uint8_t>(drive_number(b * 16 + i)));
    }
  }
  for (auto n : spares) s.spare_list[u].push_back(n);
  set_raw(o, kLdAvailSpares, spares);
  set_int(o, kLdSize, logdrv_size_mb(cfg[bmic::cfg::kHeads], get16(cfg, bmic::cfg::kCylinders), cfg[bmic::cfg::kSectors]));
  // Cut to 16 bits, as in scan_logical_drives, so both work with the same drives.
  const auto small_members = static_cast<std::uint16_t>(get32(cfg, bmic::cfg::kDriveMap));
  if (!cur_->large) {
    for (int i = 0; i < kSmallMapDrives; ++i)
      if ((small_members >> i) & 1) members.push_back(static_cast<std::uint8_t>(drive_number(i)));
  } else {
    for (int b = 0; b < kMaxBuses; ++b) {
      // Spares are masked out, so a drive that is both in the drive map and a spare is listed as a
      // spare only.
      const std::uint16_t w = get16(cfg, bmic::cfg::kLargeDriveMap + 2 * b) & ~s.spare_map[b];
      for (int i = 0; i < 16; ++i)
        if ((w >> i) & 1) members.push_back(static_cast<std::uint8_t>(drive_number(b * 16 + i)));
    }
  }
  set_raw(o, kLdPhyDrvIds, members);

  int cond = logdrv_condition(sv.value);
  // A unit that reports itself as fine can still have a drive in trouble. Its condition is then
  // lowered from 2 to 3, while the published status stays 2.
  if (sv.value == 2) {
    bool member_failed = false;
    if (!cur_->large) {
      // With the small map a failed member counts, and so does one whose threshold violation bit
      // is set.
      member_failed = (cur_->failed[0] & small_members) != 0;
      for (int i = 0; i < kSmallMapDrives && !member_failed; ++i)
        if ((small_members >> i) & 1 && (cur_->violation[i] & 1)) member_failed = true;
    } else {
      for (int b = 0; b < kMaxBuses && !member_failed; ++b)
        if (get16(cfg, bmic::cfg::kLargeDriveMap + 2 * b) & cur_->failed[b]) member_failed = true;
      // The list holds published drive numbers while the status history is indexed from 0, so the
      // number of drive 0 is subtracted. A spare whose last known state is 3 marks the unit.
      const int offset = drive_number(0);
      for (int n : s.spare_list[u])
        if (n - offset >= 0 && n - offset < kMaxDrives && s.prev_spare_status[n - offset] == 3) member_failed = true;
    }
    if (member_failed) cond = 3;
  }
  set_int(o, kLdCondition, cond);
  s.ld_cond[u] = cond;
  set_int(o, kLdStripe, s.stripe[u]);
  set_text(o, kLdOsName, "");
  // Two bytes: the first drive position with an entry, and the entry without its top bit. A byte
  // of 0x83 at position 5 gives 5 and 3; with no entry both stay 0.
  std::vector<std::uint8_t> replace(2, 0);
  bool found = false;
  for (int d = 0; d < kMaxDrives; ++d) {
    const std::uint8_t b = st[bmic::lds::kLargeSpareReplace + d];
    if (b == 0) continue;
    if (!found) {
      replace[0] = static_cast<std::uint8_t>(d);
      replace[1] = b & 0x7F;
    }
    found = true;
  }
  set_raw(o, kLdSpareReplace, replace);
  // The rebuilding drive is meaningful only if some replacement was found; otherwise it is -1.
  set_int(o, kLdRebuildingDrv, found ? st[bmic::lds::kRebuildingDrive] & 0x7F : -1);
  bool force = false;
  countdown_blink(o, kLdBlink, &force);
  return write(o, force) == 0 ? 0 : 1;
}

int ArrayAgent::refresh_logical_drive_perf(std::uint8_t stage, int u) {
  // There is no history to reset for this family; stage 2 creates the object and later stages fill
  // it.
  if (stage == 1) return 0;
  const std::string name = path(kAgentDir, "logpf", {canonical(), u + 1, 1});
  obj_t* o = find(name);
  if (stage == 2) {
    if (o == nullptr)
      o = create(name, 3, item_data_size(logpf_items), logpf_items,
                 std::size(logpf_items));
    if (o == nullptr) {
      std::fprintf(stderr, "\nLogical drive performance monitoring initialization failed, device: %s, slot: %d, inst: %d\n",
                   cur_->ctl.name.c_str(), cur_->slot, u + 1);
      return 1;
    }
    return 0;
  }
  if (o == nullptr) {
    std::fprintf(stderr, "\nCan't find logical drive performance monitoring obj: %s for device: %s\n", name.c_str(),
                 cur_->ctl.name.c_str());
    return 1;
  }
  const std::uint8_t* p = cur_->perf.data();
  // The reply has one block of figures per unit after the common part, so unit u starts u block
  // sizes further on.
  const std::uint8_t* b = p + bmic::perf::kUnits + bmic::perf::kUnitSize * static_cast<std::size_t>(u);
  const std::uint32_t ticks = get32(p, bmic::perf::kTicks);
  // All the rates share the tick count from the head of the reply, which keeps them comparable
  // with each other.
  const auto rate = [&](std::size_t off) { return per_ten_ticks(get32(b, off), ticks); };
  set_int(o, 0, cur_->slot);
  set_int(o, 1, u + 1);
  set_int(o, 2, 1);
  set_int(o, 3, poll_time_);
  set_int(o, 4, get32(b, bmic::perf::kQueueDepth));
  const std::int32_t reads = rate(bmic::perf::kReads), writes = rate(bmic::perf::kWrites);
  set_int(o, 5, reads);
  set_int(o, 6, writes);
  // Added in 64 bits, because two large 32-bit rates could overflow.
  set_int(o, 7, static_cast<std::int64_t>(reads) + writes);
  set_int(o, 8, rate(bmic::perf::kCacheHits));
  set_int(o, 9, rate(bmic::perf::kCacheMisses));
  set_int(o, 10, rate(bmic::perf::kReadAhead));
  set_int(o, 11, rate(bmic::perf::kSectorsRead));
  set_int(o, 12, rate(bmic::perf::kSectorsWritten));
  return write(o) == 0 ? 0 : 1;
}

// ============================================================ spares

int ArrayAgent::walk_spares(std::uint8_t stage) {
  if (logical_drives() == 0) return 0;
  SlotState& s = slot();
  int handled = 0;
  for (int u = 0; u < kUnits && handled < logical_drives(); ++u) {
    if (!((cur_->units_map >> u) & 1)) continue;
    ++handled;
    // Sensed again for each unit, because the buffer still holds the last unit that
    // walk_logical_drives looked at.
    if (bmic(bmic::kSenseLogicalDriveStatus, cur_->status.data(), 1024, u) != 0) {
      std::fprintf(stderr, "\nCan't identify logical drive status, device: %s, slot: %d\n", cur_->ctl.name.c_str(),
                   cur_->slot);
      return 1;
    }
    const std::uint8_t* st = cur_->status.data();
    // Failed drives are published only for a unit whose status is not 0.
    if (st[bmic::lds::kStatus] != 0) {
      if (!cur_->large) {
        const std::uint32_t map = get32(st, bmic::lds::kFailedMap);
        for (int bit = 0; bit < 8; ++bit)
          if ((map >> bit) & 1) publish_failed_drive(stage, bit);
      } else {
        for (int b = 0; b < kMaxBuses; ++b) {
          const std::uint16_t w = get16(st, bmic::lds::kLargeFailedMap + 2 * b);
          for (int bit = 0; bit < 8; ++bit)
            if ((w >> bit) & 1) publish_failed_drive(stage, b * cur_->dpb + bit);
        }
      }
    }
    // Bit 0 of the spare status must be set for the unit's spares to be handled at all.
    if (!(st[bmic::lds::kSpareStatus] & 1)) continue;
    // Updates the entry for this slot, unit and drive, or adds one while the table has fewer than
    // 128. One spare can have an entry for each unit it serves.
    auto record = [&](int d) {
      for (auto& e : spare_table_)
        if (e.slot == cur_->slot && e.unit == u && e.drive == d) {
          e.status = st[bmic::lds::kSpareStatus];
          return;
        }
      if (spare_table_.size() < 128)
        spare_table_.push_back({cur_->slot, static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(d),
                                st[bmic::lds::kSpareStatus]});
    };
    // Checks the published drive number, since spare_list holds those and not positions.
    auto listed = [&](int n) {
      return std::find(s.spare_list[u].begin(), s.spare_list[u].end(), n) != s.spare_list[u].end();
    };
    if (!cur_->large) {
      for (int i = 0; i < kSmallMapDrives; ++i) {
        if (!((s.spare_map[0] >> i) & 1)) continue;
        const int n = drive_number(i);
        if (listed(n)) record(i);
        if (refresh_spare(stage, i, n, u) != 0) return 1;
      }
    } else {
      for (int b = 0; b < kMaxBuses; ++b) {
        if (s.spare_map[b] == 0) continue;
        for (int i = 0; i < 16; ++i) {
          // While objects are being reset or created, every spare of the controller is taken. From
          // stage 3 on only the spares of this unit are, so each is refreshed with its own unit's
          // status.
          const bool take = stage < 3 ? (s.spare_map[b] >> i) & 1 : ((s.unit_spare[u][b] & s.spare_map[b]) >> i) & 1;
          if (!take) continue;
          const int d = b * 16 + i;
          const int n = drive_number(d);
          if (listed(n)) record(d);
          refresh_spare(stage, d, n, u);
        }
      }
    }
  }
  return 0;
}

int ArrayAgent::refresh_spare(std::uint8_t stage, int d, int n, int u) {
  // The starting state is 4, so a spare first seen in state 4 sends no trap.
  if (stage == 1) {
    for (auto& s : slots_) {
      s.prev_spare_status.fill(4);
      s.spare_cond = 0;
    }
    return 0;
  }
  const std::string name = path(kAgentDir, "spare", {canonical(), n});
  obj_t* o = find(name);
  if (stage == 2) {
    if (o == nullptr)
      o = create(name, 2, item_data_size(spare_items), spare_items,
                 std::size(spare_items));
    if (o == nullptr) {
      std::fprintf(stderr, "\nSpare drive initialization failed, device: %s, inst: %d\n", cur_->ctl.name.c_str(), n);
      return 1;
    }
    return 0;
  }
  if (o == nullptr) return 1;
  SlotState& s = slot();
  const std::uint8_t* st = cur_->status.data();
  set_int(o, kSpCtl, cur_->slot);
  set_int(o, kSpDrive, n);
  set_int(o, kSpBus, bus_of(d) + 1);
  set_int(o, kSpBay, d % cur_->dpb);
  bool entry = false;
  std::vector<std::uint8_t> bytes;
  // Brings the entry for this unit up to date before the states of all units are combined below.
  for (auto& e : spare_table_) {
    if (e.slot == cur_->slot && e.unit == u && e.drive == d) {
      e.status = st[bmic::lds::kSpareStatus];
      entry = true;
    }
  }
  if (!entry)
    std::fprintf(stderr, "GetSpareStatus Error: slot %d logic drive id %d spare id %d \n", cur_->slot, u, d);
  // A spare shared by several units has one status byte for each, and spare_state derives a single
  // state from all of them.
  for (const auto& e : spare_table_)
    if (e.slot == cur_->slot && e.drive == d) bytes.push_back(e.status);
  const bool failed = bit_in(cur_->failed, d);
  // A failed drive is 3, whatever the units report about it.
  const int status = failed ? 3 : spare_state(bytes);
  set_int(o, kSpStatus, status);
  set_int(o, kSpRebuildBlks, status == 5 ? static_cast<std::int64_t>(get32(st, bmic::lds::kBlocksLeft)) : -1);
  // Drives beyond kMaxDrives have no history, so they are published but send no trap.
  if (d < kMaxDrives && status != s.prev_spare_status[d]) {
    TrapArgs a = trap_args();
    a.a = bus_of(d) + 1;
    a.b = d % cur_->dpb;
    a.c = n;
    a.text = spare_status_text(status);
    queue_trap(o, TrapKind::kSpareStatus, a);
  }
  if (d < kMaxDrives) s.prev_spare_status[d] = status;

  // The drive's bit within its 16-bit word: with the large map, drive 18 gives bit 2.
  const std::int32_t bit = 1 << (cur_->large ? d % 16 : d);
  // An exact match, so it holds only if the rebuilding unit has this one spare in the word. With
  // spares 3 and 5 the map is 0x28, which equals neither 0x08 nor 0x20.
  const bool rebuilding = s.rebuilding_spare_map == bit;
  if (rebuilding && (status == 5 || status == 6)) {
    int replaced = -1, rbus = -1, rbay = -1;
    // These models name the replaced drive themselves, counted from 0; no bus or bay is given, so
    // both stay -1.
    if (low() == 1 || low() == 2) {
      if (d < 32) replaced = st[bmic::lds::kSpareReplace + d] + 1;
    } else {
      for (int v = 0; v < cur_->drive_count; ++v) {
        if (!bit_in(cur_->failed, v)) continue;
        // The replaced drive is inferred only when it is the single failed one in its map word. A
        // map of 0x08 points to drive 3, while 0x18 leaves the choice open and gives -1.
        bool only;
        if (cur_->large) {
          const std::uint16_t w = get16(st, bmic::lds::kLargeFailedMap + 2 * (v / cur_->dpb));
          only = w == (1u << (v % cur_->dpb));
        } else {
          only = get32(st, bmic::lds::kFailedMap) == (1u << v);
        }
        if (!only) continue;
        replaced = v;
        rbus = bus_of(v) + 1;
        rbay = v % cur_->dpb;
        break;
      }
    }
    set_int(o, kSpReplaced, replaced);
    set_int(o, kSpReplacedBus, rbus);
    set_int(o, kSpReplacedBay, rbay);
  } else if (status != 6) {
    // State 6 without a match does not come here, so the replaced drive published earlier stays in
    // place.
    set_int(o, kSpReplaced, -1);
    set_int(o, kSpReplacedBus, -1);
    set_int(o, kSpReplacedBay, -1);
  }
  int cond;
  if (failed || status == 3) {
    cond = 4;
  } else {
    // Otherwise the condition follows that of the drive itself: 3 and 1 are passed on, and
    // anything else becomes 2.
    const int rc = d < kMaxDrives ? s.drive[d].condition : 0;
    cond = rc == 3 ? 3 : rc == 1 ? 1 : 2;
  }
  set_int(o, kSpCondition, cond);
  s.spare_cond = cond;
  int pct = -1;
  // No percentage is given in states 3 and 4. In the others it is the highest among the units that
  // have just this spare in the word; without such a unit it stays -1.
  if (status != 3 && status != 4) {
    for (int v = 0; v < kUnits; ++v) {
      const bool match = cur_->large ? s.unit_spare[v][d / 16] == bit : s.unit_spare[v][0] == bit;
      if (match) pct = std::max(pct, s.pct[v]);
    }
  }
  set_int(o, kSpPercent, pct);
  return write(o) == 0 ? 0 : 1;
}

}  // namespace zagarrayd
