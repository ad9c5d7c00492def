// Power supplies that report through plain signals: the standard supply (a
// monitor signal that tells whether it works and a detect signal that tells
// whether it is there) and the Hollixe supply, which reuses the standard
// handlers and is kept only when a Hollixe supply at its location could be
// initialised; their redundancy groups and the reaction to an insertion,
// removal, failure or repair (event entries, shutdown requests, the fan
// blowout demand).
//
// Loops over supplies visit every record in use, never "the first count
// records": a dropped Hollixe supply leaves a hole in the section.
#include "driver/common/features.h"
#include "driver/common/osc.h"
#include "driver/common/osiml.h"
#include "driver/common/psrec.h"
#include "driver/common/shaft.h"

namespace vqxasm {

namespace {
using namespace psrec;
constexpr std::uint16_t kHotPluggable = 0x01;
constexpr std::uint8_t kTypeHollixe = 3;
constexpr std::uint16_t kDevSupply = 64;
constexpr std::uint16_t kActInserted = 1, kActRemoved = 2, kActRedundancy = 3, kActFailed = 4;

bool valid_index(std::uint8_t i) { return i < kDtPowerCount; }
FeatureRecord& feature(AsmData* a, std::uint8_t i) { return a->records[kClassPowerSupply][i]; }
SupplyState& state(AsmData* a, std::uint8_t i) { return a->supplies[i]; }
// The present bit and its copy at offset 21.
void set_present(AsmData* a, std::uint8_t i, bool present) {
  set_bit(a, i, kPresentBit, present);
  a->table.set_u8(rec(i) + kPresentCopy, present ? 1 : 0);
}
bool hot_pluggable(AsmData* a, std::uint8_t i) { return (a->table.u16(rec(i) + kCapability) & kHotPluggable) != 0; }
std::uint16_t descriptor(AsmData* a, std::uint8_t i) { return a->table.u16(rec(i) + kRedundancy); }
std::uint16_t current_reaction(AsmData* a, std::uint8_t i) { return a->table.u16(rec(i) + kReaction); }

// Redundancy descriptor fields.
bool takes_part(std::uint16_t d) { return (d & 1) != 0; }
unsigned needed(std::uint16_t d) { return d >> 1 & 0x1F; }
unsigned group_of(std::uint16_t d) { return d >> 6 & 0x1F; }

HealthEventAction supply_event(std::uint16_t action, bool repair = false, bool modifier = false) {
  HealthEventAction ev;
  ev.device_type = kDevSupply;
  ev.action_low = action;
  if (repair) ev.flags |= HealthEventAction::kRepair;
  if (modifier) ev.flags |= HealthEventAction::kModifier;
  return ev;
}
}  // namespace

// ---- signals and counts ----

std::uint8_t SupplySignalWorking(const AccessDescriptor& d, std::uint32_t v) {
  if (d.kind() != kKindAsic) return 0;
  if (d.subtype() == 2) {
    const bool polarity = (d.b[3] & 0x20) != 0;
    return (v != 0) == polarity ? 1 : 0;
  }
  if (d.subtype() == 3) {
    const bool polarity = (d.b[9] & 0x04) != 0, raw = (d.b[9] & 0x02) != 0;
    if (raw) return (v == d.b[13]) == polarity ? 1 : 0;
    return (v != 0) == polarity ? 1 : 0;
  }
  return 0;
}

std::uint8_t BasicPSWorking(AsmData* a, std::uint8_t i, FtrWorkBuffer* work) {
  if (!valid_index(i) || work == nullptr) return 0;
  OSC_OutErr(kMsgTrace, "\n********* Is PS %d Working? ************", i);
  const std::uint8_t working = SupplySignalWorking(feature(a, i).item.slot[kSlotMonitor], work->first());
  if (!working) OSC_OutErr(kMsgTrace, "\nPS %d Is Not Working", i);
  return working;
}

std::uint8_t BasicPSCurrentAlive(AsmData* a) {
  DataTable& t = a->table;
  unsigned alive = 0;
  bool redundant = false;
  for (std::uint8_t i = 0; i < kDtPowerCount; ++i) {
    if (!in_use(a, i) || (status_bits(a, i) & (kPresentBit | kFailedBit)) != kPresentBit) continue;
    ++alive;
    if (bit(a, i, kRedundantBit)) redundant = true;
  }
  t.set_u8(kDtPowerHeader + 2, static_cast<std::uint8_t>(alive));
  t.set_u8(kDtPowerHeader + 3, redundant ? 1 : 0);
  return static_cast<std::uint8_t>(alive);
}

// ---- reactions ----

namespace {
// Withdraws the shutdown request this supply holds, if it holds one.
void withdraw_shutdown(AsmData* a, std::uint8_t i) {
  SupplyState& s = state(a, i);
  if (!s.shutdown_asked || OSPtrs.ScheduleOSShutdown == nullptr) return;
  s.shutdown_asked = 0;
  OSPtrs.ScheduleOSShutdown(a->table.u8(rec(i) + kNumber), kShutdownNormal1);
}
}  // namespace

void BasicPSReaction(AsmData* a, HealthEventAction ev, std::uint8_t i) {
  if (!valid_index(i)) return;
  OsimlLogEvent(a, ev, i, 0);
  if (ev.flags & HealthEventAction::kShutdown) {
    // A supply holds at most one request, and only a supply that holds one
    // withdraws one: a supply put in or pulled (or repaired after its word
    // switched with its group's redundancy) must not cancel the countdown
    // another supply, a fan or a sensor started.
    if (ev.repair())
      withdraw_shutdown(a, i);
    else if (!state(a, i).shutdown_asked && OSPtrs.ScheduleOSShutdown != nullptr) {
      state(a, i).shutdown_asked = 1;
      OSPtrs.ScheduleOSShutdown(a->table.u8(rec(i) + kNumber), kShutdownOverheat);
    }
  }
}

void DealWithSingleBasicPS(AsmData* a, std::uint8_t i, HealthEventAction ev, std::uint16_t word) {
  if (!valid_index(i)) return;
  ev.device_type = kDevSupply;
  if (bit(a, i, kFailedBit))
    ev.flags &= static_cast<std::uint8_t>(~HealthEventAction::kRepair);
  else
    ev.flags |= HealthEventAction::kRepair;
  if (word & 0x01) ev.flags |= HealthEventAction::kShutdown;
  if ((word & 0x02) && OSPtrs.GetEAAS != nullptr && OSPtrs.GetEAAS() == 1) ev.flags |= HealthEventAction::kShutdown;
  if (word & 0x04) {
    ev.flags |= HealthEventAction::kNoLog;
    // A supply raises the blowout demand once and never lowers it.
    if (!state(a, i).blowout) {
      state(a, i).blowout = 1;
      ++a->blowout.count;
    }
  }
  if (word & 0x08) ev.flags |= HealthEventAction::kModifier;
  BasicPSReaction(a, ev, i);
  // A working supply withdraws the request its failure made, also when the
  // word that now applies (its group redundant again) asks for none.
  if (ev.repair()) withdraw_shutdown(a, i);
}

void DealWithRedundantBasicPS(AsmData* a, std::uint8_t n, bool report) {
  if (!valid_index(n) || !in_use(a, n)) return;
  const std::uint16_t d = descriptor(a, n);
  if (!takes_part(d)) return;
  const unsigned need = needed(d), group = group_of(d);
  bool redundant = false;
  unsigned count = 0;
  for (std::uint8_t p = 0; p < kDtPowerCount && !redundant; ++p) {
    const std::uint16_t dp = descriptor(a, p);
    if (!in_use(a, p) || group_of(dp) != group || !takes_part(dp)) continue;
    if ((status_bits(a, p) & (kPresentBit | kFailedBit)) != kPresentBit) continue;
    ++count;
    if (OSPtrs.MicroDelay != nullptr) OSPtrs.MicroDelay(100);
    // A group that needs no working member is never redundant.
    if (need != 0 && count >= need) redundant = true;
  }
  if (redundant == bit(a, n, kRedundantBit)) return;
  for (std::uint8_t p = 0; p < kDtPowerCount; ++p) {
    const std::uint16_t dp = descriptor(a, p);
    if (!in_use(a, p) || group_of(dp) != group || !takes_part(dp)) continue;
    set_bit(a, p, kRedundantBit, redundant);
    const FeatureRecord& f = feature(a, p);
    a->table.set_u16(rec(p) + kReaction, redundant ? f.redundant_reaction : f.base_reaction);
  }
  if (report) BasicPSReaction(a, supply_event(kActRedundancy, redundant, true), n);
}

// ---- handlers ----

void HandlerReadStatusBasicPS(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  if (!valid_index(i)) return;
  const HealthItem& item = feature(r->data, i).item;
  r->work->set_first(OsHndHandlerRead(r, &item.slot[kSlotMonitor]));
  r->work->set_second(OsHndHandlerRead(r, &item.slot[kSlotDetect]));
}

namespace {
// The first reading of a supply; `hollixe`: an absent supply counts as failed.
std::uint8_t init_supply(AsmData* a, std::uint8_t i, bool hollixe) {
  if (!valid_index(i) || !in_use(a, i)) return 0;
  DataTable& t = a->table;
  if ((t.u8(rec(i) + kState) & kConfigured) == 0) return 0;
  FtrWorkBuffer work;
  if (OneShotReadAndVerify(a, i, HandlerReadStatusBasicPS, &work) != 0) {
    HealthItem& item = feature(a, i).item;
    const bool present = OsHndHandlerPresent(&item.slot[kSlotDetect], &work) != 0;
    set_present(a, i, present);
    set_bit(a, i, kFailedBit, hollixe && !present);
    if (!present) feature(a, i).logged |= static_cast<std::uint8_t>(kEvtRedundancy | (hollixe ? kEvtFailure : 0));
    DealWithRedundantBasicPS(a, i, false);
    state(a, i).latch = present ? 1 : 0;
    if ((present || hot_pluggable(a, i)) && OsHndHandlerInitialize(a, &item, i) != 0)
      t.set_u8(rec(i) + kState, t.u8(rec(i) + kState) | kInitialised);
  }
  BasicPSCurrentAlive(a);
  return 1;
}
}  // namespace

std::uint8_t HandlerInitBasicPS(AsmData* a, std::uint8_t i) { return init_supply(a, i, false); }
std::uint8_t HandlerInitHollixePS(AsmData* a, std::uint8_t i) { return init_supply(a, i, true); }

// A Hollixe supply stays when some Hollixe supply at its location (itself
// included) could be initialised; otherwise its list entries go and its
// record is freed, the count shrinking while the other records keep their
// places.
void HandlerPostInitHollixePS(AsmData* a, std::uint8_t k) {
  if (!valid_index(k) || !in_use(a, k)) return;
  DataTable& t = a->table;
  const std::uint16_t where = t.u16(rec(k) + kLocation) & 0x3FF;
  for (std::uint8_t p = 0; p < kDtPowerCount; ++p)
    if (in_use(a, p) && t.u8(rec(p) + kType) == kTypeHollixe && (t.u8(rec(p) + kState) & kInitialised) != 0 &&
        (t.u16(rec(p) + kLocation) & 0x3FF) == where)
      return;
  // Every entry of this supply: its polling entry has no PostInit slot, so
  // the entries are known by their reading handler and index.
  auto drop = [k](FtrEntry* e) {
    for (; e != nullptr; e = e->next)
      if (e->index == k && e->ReadStatus == HandlerReadStatusBasicPS) e->valid = 0;
  };
  for (FtrEntry* head : a->asic.interrupt_lists) drop(head);
  drop(a->asic.polling_list);
  t.set_u8(rec(k) + kListed, 0);
  t.set_u8(rec(k) + kInUse, 0);
  const std::uint8_t count = t.u8(kDtPowerHeader);
  if (count > 0) t.set_u8(kDtPowerHeader, static_cast<std::uint8_t>(count - 1));
  if (t.u8(kDtPowerHeader) == 0) t.set_u8(kDtPowerHeader + 1, 0);
  BasicPSCurrentAlive(a);
}

std::uint8_t HandlerEnableBasicPS(AsmData* a, std::uint8_t i, std::uint8_t x, std::uint8_t y, std::uint8_t act) {
  if (!valid_index(i)) return 0;
  OSC_OutErr(kMsgTrace, "\n********* ENABLE %d PS ************", i);
  return BasicFeatureEnable(a, rec(i), &feature(a, i).item, x, y, act);
}
std::uint8_t HandlerDisableBasicPS(AsmData* a, std::uint8_t i, std::uint8_t x, std::uint8_t y, std::uint8_t act) {
  if (!valid_index(i)) return 0;
  OSC_OutErr(kMsgTrace, "\n********* DISABLE %d PS ************", i);
  return BasicFeatureDisable(a, rec(i), &feature(a, i).item, x, y, act);
}

void HandlerProcessBasicPS(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  r->handled = 1;
  AsmData* a = r->data;
  if (!valid_index(i) || !in_use(a, i)) return;
  OSC_OutErr(kMsgTrace, "\n********* Processing PS %d ************", i);
  const HealthItem& item = feature(a, i).item;
  const bool present = OsHndHandlerPresent(&item.slot[kSlotDetect], r->work) != 0;
  const bool working = BasicPSWorking(a, i, r->work) != 0;
  const bool hot = hot_pluggable(a, i);
  const bool failed = bit(a, i, kFailedBit);
  SupplyState& s = state(a, i);
  bool handled_case = true;
  if (!s.latch && present && hot) {
    OSC_OutErr(kMsgTrace, "PS %d has been INSERTED", i);
    set_present(a, i, true);
    s.latch = 1;
    BasicPSReaction(a, supply_event(kActInserted), i);
    if (working && failed) {
      set_bit(a, i, kFailedBit, false);
      DealWithRedundantBasicPS(a, i, true);
      DealWithSingleBasicPS(a, i, supply_event(kActFailed, true), current_reaction(a, i));
    } else if (working) {
      DealWithRedundantBasicPS(a, i, true);
      DealWithSingleBasicPS(a, i, supply_event(0), current_reaction(a, i));
    } else if (!failed) {
      set_bit(a, i, kFailedBit, true);
      DealWithSingleBasicPS(a, i, supply_event(kActFailed), 0);
    }
  } else if (s.latch && !present && hot) {
    OSC_OutErr(kMsgTrace, "PS %d has been REMOVED", i);
    set_present(a, i, false);
    s.latch = 0;
    BasicPSReaction(a, supply_event(kActRemoved), i);
    if (!failed) {
      DealWithSingleBasicPS(a, i, supply_event(0), current_reaction(a, i));
      DealWithRedundantBasicPS(a, i, true);
    }
  } else if (!working && !failed && (present || !hot)) {
    OSC_OutErr(kMsgTrace, "PS %d has FAILED", i);
    set_bit(a, i, kFailedBit, true);
    DealWithSingleBasicPS(a, i, supply_event(kActFailed), current_reaction(a, i));
    DealWithRedundantBasicPS(a, i, true);
    r->handled = 0;
  } else if (working && failed && (present || !hot)) {
    OSC_OutErr(kMsgTrace, "PS %d has Healed", i);
    set_bit(a, i, kFailedBit, false);
    DealWithSingleBasicPS(a, i, supply_event(kActFailed, true), current_reaction(a, i));
    DealWithRedundantBasicPS(a, i, true);
  } else {
    handled_case = false;
  }
  if (handled_case) BasicPSCurrentAlive(a);
  OsimlPartEvaluated(a, kDevSupply, i);
}

std::uint8_t HandlerBasicPSThresholdCheck(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  AsmData* a = r->data;
  if (!valid_index(i) || !in_use(a, i)) return 0;
  if (!FeatureEventRateExceeded(feature(a, i))) return 0;
  set_bit(a, i, kFailedBit, true);
  DealWithSingleBasicPS(a, i, supply_event(kActFailed), current_reaction(a, i));
  DealWithRedundantBasicPS(a, i, true);
  BasicPSCurrentAlive(a);
  DisableEventMonitoring(r, "Monitoring of power supply #%d has been disabled.\n", a->table.u8(rec(i) + kNumber));
  return 1;
}

// ---- insertion ----

namespace {
void basic_interrupt(FtrEntry* e) {
  FillReadAndProcessSlots(e, HandlerReadStatusBasicPS, HandlerProcessBasicPS);
  e->Init = HandlerInitBasicPS;
  e->Enable = HandlerEnableBasicPS;
  e->Disable = HandlerDisableBasicPS;
  e->ThresholdCheck = HandlerBasicPSThresholdCheck;
}
void hollixe_interrupt(FtrEntry* e) {
  basic_interrupt(e);
  e->Init = HandlerInitHollixePS;
  e->PostInit = HandlerPostInitHollixePS;
}
// Beside an interrupt entry: reading and processing only.
void polling(FtrEntry* e) {
  FillReadAndProcessSlots(e, HandlerReadStatusBasicPS, HandlerProcessBasicPS);
}
// A supply that is only polled is started by its polling entry: without
// Init it would never be read at start nor enabled, and a supply that is
// not hot-pluggable would never show present.
void basic_polling_only(FtrEntry* e) {
  basic_interrupt(e);
  e->ThresholdCheck = nullptr;
}
void hollixe_polling_only(FtrEntry* e) {
  hollixe_interrupt(e);
  e->ThresholdCheck = nullptr;
}
}  // namespace

std::uint8_t HandlerInsrtBasicPS(AsmData* a, std::uint8_t i, FtrEntry* e) {
  if (!valid_index(i)) return 1;
  static const FtrInsertOps kOps{basic_interrupt, polling, basic_polling_only, nullptr};
  return OsHndHandlerInsrt(a, &feature(a, i).item, i, e, &kOps);
}
std::uint8_t HandlerInsrtHollixePS(AsmData* a, std::uint8_t i, FtrEntry* e) {
  if (!valid_index(i)) return 1;
  static const FtrInsertOps kOps{hollixe_interrupt, polling, hollixe_polling_only, nullptr};
  return OsHndHandlerInsrt(a, &feature(a, i).item, i, e, &kOps);
}

void RegisterSupplyFamilies() {
  RegisterFamilyHandler(0x40, 1, HandlerInsrtBasicPS);
  RegisterFamilyHandler(0x40, 4, HandlerInsrtBasicPS);
  RegisterFamilyHandler(0x40, kTypeHollixe, HandlerInsrtHollixePS);
  // A Hollixe fan is kept only beside an initialised Hollixe supply.
  RegisterFamilyHandler(0x20, kTypeHollixe, HandlerInsrtHollixeFan);
}

}  // namespace vqxasm
