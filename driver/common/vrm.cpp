// Processor power modules (the converters that feed the processors): each
// one a monitor signal (working) and a detect signal (present) read by the
// framework; insertion, removal, failure and repair, the redundancy of
// module groups, and the reaction: an event record and, where the module's
// reaction word asks for it, an immediate operating-system shutdown.
//
// A record number above 31 lies outside the module section: every handler
// ignores it.
#include "driver/common/features.h"
#include "driver/common/osc.h"
#include "driver/common/osiml.h"
#include "driver/common/shaft.h"

namespace vqxasm {

namespace {
constexpr std::uint8_t kConfigured = 1, kInitialised = 2;
constexpr std::uint16_t kPresentBit = 1, kFailedBit = 2, kRedundantBit = 4;
constexpr std::uint8_t kTypeBasic = 1, kTypeBasic3 = 3;
constexpr std::uint16_t kDevVrm = 67;
constexpr std::uint16_t kActInserted = 1, kActRemoved = 2, kActRedundancy = 3, kActFailure = 4;
// Offsets of a module record.
constexpr std::size_t kInUse = 0, kStatus = 1, kState = 3, kId = 5, kRedundancy = 9, kReaction = 11;

std::size_t rec(std::uint8_t i) { return kDtVrmRecords + static_cast<std::size_t>(i) * kDtVrmRecordSize; }
bool valid_index(std::uint8_t i) { return i < kDtVrmCount; }
FeatureRecord& feature(AsmData* a, std::uint8_t i) { return a->records[kClassVrm][i]; }
bool in_use(AsmData* a, std::uint8_t i) { return a->table.u8(rec(i) + kInUse) == 1; }
std::uint16_t status(AsmData* a, std::uint8_t i) { return a->table.u16(rec(i) + kStatus); }
bool bit(AsmData* a, std::uint8_t i, std::uint16_t b) { return (status(a, i) & b) != 0; }
void set_bit(AsmData* a, std::uint8_t i, std::uint16_t b, bool on) {
  const std::uint16_t s = status(a, i);
  a->table.set_u16(rec(i) + kStatus, static_cast<std::uint16_t>(on ? (s | b) : (s & ~b)));
}
std::uint16_t descriptor(AsmData* a, std::uint8_t i) { return a->table.u16(rec(i) + kRedundancy); }
std::uint16_t current_reaction(AsmData* a, std::uint8_t i) { return a->table.u16(rec(i) + kReaction); }

// Redundancy descriptor fields.
bool takes_part(std::uint16_t d) { return (d & 1) != 0; }
unsigned needed(std::uint16_t d) { return d >> 1 & 0x1F; }
unsigned group_of(std::uint16_t d) { return d >> 6 & 0x1F; }

HealthEventAction vrm_event(std::uint16_t action) {
  HealthEventAction ev;
  ev.device_type = kDevVrm;
  ev.action_low = action;
  return ev;
}
}  // namespace

std::uint8_t BasicVrmWorking(AsmData* a, std::uint8_t i, const FtrWorkBuffer* work) {
  if (!valid_index(i) || work == nullptr) return 0;
  OSC_OutErr(kMsgTrace, "\n********* Is VRM %d Working? ************", a->table.u8(rec(i) + kId));
  const AccessDescriptor& m = feature(a, i).item.slot[kSlotMonitor];
  const std::uint32_t v = work->first();
  if (m.kind() != kKindAsic) return 0;
  if (m.subtype() == 2) return ((m.b[3] & 0x20) != 0) == (v != 0) ? 1 : 0;
  if (m.subtype() == 3) {
    const bool polarity = (m.b[9] & 0x04) != 0;
    if ((m.b[9] & 0x02) != 0) return polarity == (v == m.b[13]) ? 1 : 0;
    return polarity == (v != 0) ? 1 : 0;
  }
  return 0;
}

void BasicVrmReaction(AsmData* a, HealthEventAction ev, std::uint8_t i) {
  if (!valid_index(i)) return;
  OsimlLogEvent(a, ev, i, 0);
  if ((ev.flags & HealthEventAction::kShutdown) == 0 || OSPtrs.ScheduleOSShutdown == nullptr) return;
  // Only a module that asked withdraws: the word in force may have switched
  // with its group's redundancy since the failure, and a withdrawal it never
  // earned would cancel another device's pending request. (A failure always
  // asks, the shutdown it asks for being immediate.)
  std::uint8_t& held = a->vrm_shutdown[i];
  if (ev.repair() && !held) return;
  held = ev.repair() ? 0 : 1;
  OSPtrs.ScheduleOSShutdown(a->table.u8(rec(i) + kId), ev.repair() ? kShutdownNormal1 : kShutdownVrm);
}

void DealWithSingleBasicVrm(AsmData* a, std::uint8_t i, HealthEventAction ev, std::uint16_t word) {
  if (!valid_index(i)) return;
  ev.device_type = kDevVrm;
  ev.flags = static_cast<std::uint8_t>(ev.flags & ~HealthEventAction::kRepair);
  if (!bit(a, i, kFailedBit)) ev.flags |= HealthEventAction::kRepair;
  if ((word & 0x01) != 0) ev.flags |= HealthEventAction::kShutdown;
  if ((word & 0x02) != 0 && OSPtrs.GetEAAS != nullptr && OSPtrs.GetEAAS() == 1) ev.flags |= HealthEventAction::kShutdown;
  // Flag bit 7 goes with the event; unlike a supply, a module never raises
  // the fan blowout demand.
  if ((word & 0x04) != 0) ev.flags |= HealthEventAction::kNoLog;
  if ((word & 0x08) != 0) ev.flags |= HealthEventAction::kModifier;
  BasicVrmReaction(a, ev, i);
}

void DealWithRedundantBasicVrm(AsmData* a, std::uint8_t n, bool report) {
  if (!valid_index(n)) return;
  const std::uint16_t d = descriptor(a, n);
  if (!takes_part(d)) return;
  const unsigned group = group_of(d), need = needed(d);
  auto member = [&](std::uint8_t p) {
    return in_use(a, p) && takes_part(descriptor(a, p)) && group_of(descriptor(a, p)) == group;
  };
  // Working members in record order until the group's need is met; a need
  // of 0 is never met.
  bool redundant = false;
  unsigned count = 0;
  for (std::uint8_t p = 0; p < kDtVrmCount && !redundant; ++p)
    if (member(p) && (status(a, p) & (kPresentBit | kFailedBit)) == kPresentBit) redundant = ++count == need;
  if (redundant == bit(a, n, kRedundantBit)) return;
  for (std::uint8_t p = 0; p < kDtVrmCount; ++p) {
    if (!member(p)) continue;
    set_bit(a, p, kRedundantBit, redundant);
    const FeatureRecord& f = feature(a, p);
    a->table.set_u16(rec(p) + kReaction, redundant ? f.redundant_reaction : f.base_reaction);
  }
  if (!report) return;
  HealthEventAction ev = vrm_event(kActRedundancy);
  ev.flags |= HealthEventAction::kModifier;
  if (redundant) ev.flags |= HealthEventAction::kRepair;
  BasicVrmReaction(a, ev, n);
}

void HandlerReadStatusBasicVrm(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  if (!valid_index(i)) return;
  const HealthItem& item = feature(r->data, i).item;
  r->work->set_first(OsHndHandlerRead(r, &item.slot[kSlotMonitor]));
  r->work->set_second(OsHndHandlerRead(r, &item.slot[kSlotDetect]));
}

std::uint8_t HandlerInitBasicVrm(AsmData* a, std::uint8_t i) {
  if (!valid_index(i) || !in_use(a, i)) return 0;
  DataTable& t = a->table;
  if ((t.u8(rec(i) + kState) & kConfigured) == 0) return 0;
  FtrWorkBuffer work;
  if (OneShotReadAndVerify(a, i, HandlerReadStatusBasicVrm, &work) == 0) return 0;
  HealthItem& item = feature(a, i).item;
  const bool present = OsHndHandlerPresent(&item.slot[kSlotDetect], &work) != 0;
  set_bit(a, i, kPresentBit, present);
  // An absent module keeps its failed bit as it was.
  if (present) set_bit(a, i, kFailedBit, false);
  DealWithRedundantBasicVrm(a, i, false);
  a->vrm_latch[i] = present ? 1 : 0;
  // No hot-plug rule: an absent module is not initialised.
  if (present && OsHndHandlerInitialize(a, &item, i) != 0) t.set_u8(rec(i) + kState, t.u8(rec(i) + kState) | kInitialised);
  return 1;
}

std::uint8_t HandlerEnableBasicVrm(AsmData* a, std::uint8_t i, std::uint8_t x, std::uint8_t y, std::uint8_t act) {
  if (!valid_index(i)) return 0;
  OSC_OutErr(kMsgTrace, "\n********* ENABLE %d VRM ************", i);
  return BasicFeatureEnable(a, rec(i), &feature(a, i).item, x, y, act);
}
std::uint8_t HandlerDisableBasicVrm(AsmData* a, std::uint8_t i, std::uint8_t x, std::uint8_t y, std::uint8_t act) {
  if (!valid_index(i)) return 0;
  OSC_OutErr(kMsgTrace, "\n********* DISABLE %d VRM ************", i);
  return BasicFeatureDisable(a, rec(i), &feature(a, i).item, x, y, act);
}

// One change per call: removal, insertion, failure or repair. A module put
// back reports its insertion only and takes its failed bit from its working
// signal (no failure or repair event for it).
void HandlerProcessBasicVrm(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  AsmData* a = r->data;
  r->handled = 0;
  if (!valid_index(i) || !in_use(a, i)) return;
  OSC_OutErr(kMsgTrace, "\n********* Processing VRM %d ************", i);
  const HealthItem& item = feature(a, i).item;
  const bool present = OsHndHandlerPresent(&item.slot[kSlotDetect], r->work) != 0;
  // An absent module works for no one, whatever its monitor line says.
  const bool working = present && BasicVrmWorking(a, i, r->work) != 0;
  const bool seen = a->vrm_latch[i] != 0, failed = bit(a, i, kFailedBit);
  std::uint16_t action = 0, word = 0;
  r->handled = 1;
  if (seen && !present) {
    OSC_OutErr(kMsgTrace, "VRM %d has been REMOVED", i);
    action = kActRemoved;
  } else if (!seen && present) {
    OSC_OutErr(kMsgTrace, "VRM %d has been INSERTED", i);
    action = kActInserted;
  } else if (present && !working && !failed) {
    OSC_OutErr(kMsgTrace, "VRM %d has FAILED", i);
    action = kActFailure;
    word = current_reaction(a, i);
    r->handled = 0;
  } else if (present && working && failed) {
    OSC_OutErr(kMsgTrace, "VRM %d has Healed", i);
    action = kActFailure;
    word = current_reaction(a, i);
  }
  // The status first: every event's repair flag follows the new failed bit.
  set_bit(a, i, kPresentBit, present);
  set_bit(a, i, kFailedBit, !working);
  a->vrm_latch[i] = present ? 1 : 0;
  if (action != 0) {
    DealWithSingleBasicVrm(a, i, vrm_event(action), word);
    DealWithRedundantBasicVrm(a, i, true);
  }
  OsimlPartEvaluated(a, kDevVrm, i);
}

std::uint8_t HandlerBasicVrmThresholdCheck(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  AsmData* a = r->data;
  if (!valid_index(i) || !in_use(a, i)) return 0;
  OSC_OutErr(kMsgTrace, "\n*** Check VRM Threshold %d ***", i);
  if (!FeatureEventRateExceeded(feature(a, i))) return 0;
  set_bit(a, i, kFailedBit, true);
  DealWithSingleBasicVrm(a, i, vrm_event(kActFailure), current_reaction(a, i));
  DealWithRedundantBasicVrm(a, i, true);
  DisableEventMonitoring(r, "Monitoring of VRM #%d has been disabled.\n", a->table.u8(rec(i) + kId));
  return 1;
}

// ---- insertion ----

namespace {
void InsrtBasicVrmFuncs(FtrEntry* e) {
  FillReadAndProcessSlots(e, HandlerReadStatusBasicVrm, HandlerProcessBasicVrm);
  e->Init = HandlerInitBasicVrm;
  e->Enable = HandlerEnableBasicVrm;
  e->Disable = HandlerDisableBasicVrm;
  e->ThresholdCheck = HandlerBasicVrmThresholdCheck;
}
void InsrtBasicVrmPollingFuncs(FtrEntry* e) {
  FillReadAndProcessSlots(e, HandlerReadStatusBasicVrm, HandlerProcessBasicVrm);
}
}  // namespace

std::uint8_t HandlerInsrtBasicVrm(AsmData* a, std::uint8_t i, FtrEntry* e) {
  if (!valid_index(i)) return 1;
  static const FtrInsertOps kOps{InsrtBasicVrmFuncs, InsrtBasicVrmPollingFuncs, InsrtBasicVrmPollingFuncs, nullptr};
  return OsHndHandlerInsrt(a, &feature(a, i).item, i, e, &kOps);
}

void RegisterVrmFamilies() {
  RegisterFamilyHandler(0x42, kTypeBasic, HandlerInsrtBasicVrm);
  RegisterFamilyHandler(0x42, kTypeBasic3, HandlerInsrtBasicVrm);
}

}  // namespace vqxasm
