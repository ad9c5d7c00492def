// Fans: the basic fan (rotation and presence read as signals), the
// power-supply fan (a basic fan whose events go out for its supply) and the
// Hollixe fan (a basic fan kept only when its supply part is there); the
// redundancy groups every fan shares, the start-up accounting of missing
// hot-pluggable fans, and the event-rate guard.
//
// Loops over fans visit every record in use, never "the first count
// records": a dropped Hollixe fan leaves a hole in the section.
#include "driver/common/features.h"
#include "driver/common/osc.h"
#include "driver/common/osiml.h"
#include "driver/common/shaft.h"

namespace vqxasm {

namespace {
// Bits of the record's handling byte at kState. HandlerInitBasicFan refuses a fan without
// kConfigured, and sets kInitialised once the handler's own initialisation has succeeded.
constexpr std::uint8_t kConfigured = 1, kInitialised = 2;
// Status word bits. A shared fan belongs to two groups: kRedundantBit holds the state of its
// primary group and kSharedRedundantBit that of its secondary group. A plain fan uses
// kRedundantBit for its one group.
constexpr std::uint16_t kPresentBit = 1, kFailedBit = 2, kRedundantBit = 4, kSharedRedundantBit = 8;
constexpr std::uint16_t kHotPluggable = 0x04, kSharedFan = 0x10;
constexpr std::uint8_t kTypeBasic = 1, kTypeHollixe = 3, kTypeSupplyFan = 7;
constexpr std::uint16_t kDevFan = 32, kDevSupply = 65;
constexpr std::uint16_t kActInserted = 1, kActRemoved = 2, kActRedundancy = 3, kActFailed = 4, kActShared = 20,
                        kActSupplyFan = 8;
// Offsets of a fan record.
constexpr std::size_t kInUse = 0, kStatus = 1, kState = 3, kId = 5, kType = 6, kLocation = 7, kPrimary = 9,
                      kReaction = 11, kListed = 13, kCapability = 14, kSecondary = 22, kHollixeKept = 24,
                      kInEffect = 25, kPartnerFound = 26, kPartnerId = 27;

// Byte offset of fan i's record in the data table. It does no range check, so an index that comes
// from outside has to pass valid_index first.
std::size_t rec(std::uint8_t i) { return kDtFanRecords + static_cast<std::size_t>(i) * kDtFanRecordSize; }
bool valid_index(std::uint8_t i) { return i < kDtFanCount; }
FeatureRecord& feature(AsmData* a, std::uint8_t i) { return a->records[kClassFan][i]; }
FanState& state(AsmData* a, std::uint8_t i) { return a->fans[i]; }
bool in_use(AsmData* a, std::uint8_t i) { return a->table.u8(rec(i) + kInUse) == 1; }
std::uint16_t status(AsmData* a, std::uint8_t i) { return a->table.u16(rec(i) + kStatus); }
bool bit(AsmData* a, std::uint8_t i, std::uint16_t b) { return (status(a, i) & b) != 0; }
void set_bit(AsmData* a, std::uint8_t i, std::uint16_t b, bool on) {
  const std::uint16_t s = status(a, i);
  a->table.set_u16(rec(i) + kStatus, static_cast<std::uint16_t>(on ? (s | b) : (s & ~b)));
}
std::uint16_t primary(AsmData* a, std::uint8_t i) { return a->table.u16(rec(i) + kPrimary); }
std::uint16_t secondary(AsmData* a, std::uint8_t i) { return a->table.u16(rec(i) + kSecondary); }
bool shared(AsmData* a, std::uint8_t i) { return (a->table.u16(rec(i) + kCapability) & kSharedFan) != 0; }
bool hot_pluggable(AsmData* a, std::uint8_t i) { return (a->table.u16(rec(i) + kCapability) & kHotPluggable) != 0; }
// Tests both bits at once. Status 5 (present, redundant) masks to 1 and counts as working; status
// 3 (present, failed) masks to 3 and does not, nor does an absent fan.
bool working(AsmData* a, std::uint8_t i) { return (status(a, i) & (kPresentBit | kFailedBit)) == kPresentBit; }

// Redundancy descriptor fields.
bool takes_part(std::uint16_t d) { return (d & 1) != 0; }
// Bit 0 is the taking-part flag, bits 1-5 the needed count, bits 6-10 the group and bits 11-15 the
// keep count. For example 0x0087 takes part, needs 3 and is in group 2.
std::uint8_t needed(std::uint16_t d) { return static_cast<std::uint8_t>(d >> 1 & 0x1F); }
std::uint8_t group_of(std::uint16_t d) { return static_cast<std::uint8_t>(d >> 6 & 0x1F); }
// An explicit keep count wins; a zero field falls back to one less than the needed count. 0x0087
// has no keep count and needs 3, so it gives 2.
std::uint8_t keep_of(std::uint16_t d) {
  const std::uint8_t w = static_cast<std::uint8_t>(d >> 11 & 0x1F);
  return w != 0 ? w : static_cast<std::uint8_t>(needed(d) - 1);
}
std::uint8_t group1(AsmData* a, std::uint8_t i) { return group_of(primary(a, i)); }
std::uint8_t group2(AsmData* a, std::uint8_t i) { return group_of(secondary(a, i)); }

// A member of group g: a fan in use whose primary group, or (shared fans)
// secondary group, is g.
bool member(AsmData* a, std::uint8_t i, std::uint8_t g) {
  // The secondary group is looked at for shared fans alone, so whatever that word holds in a plain
  // fan's record cannot make it a member.
  return in_use(a, i) && (group1(a, i) == g || (shared(a, i) && group2(a, i) == g));
}

// Working members of group g (only those taking part, when asked).
unsigned working_members(AsmData* a, std::uint8_t g, bool taking_part_only) {
  // The taking-part test reads the primary descriptor even when the fan belongs to g through its
  // secondary group.
  unsigned n = 0;
  for (std::uint8_t p = 0; p < kDtFanCount; ++p)
    if (member(a, p, g) && working(a, p) && (!taking_part_only || takes_part(primary(a, p)))) ++n;
  return n;
}
unsigned present_members(AsmData* a, std::uint8_t g) {
  unsigned n = 0;
  for (std::uint8_t p = 0; p < kDtFanCount; ++p)
    if (member(a, p, g) && bit(a, p, kPresentBit)) ++n;
  return n;
}
// A descriptor that does not take part, or needs 0 fans, is not redundant however many fans work.
// With 3 needed, three working members give true and two give false.
bool redundant_of(AsmData* a, std::uint16_t d, bool taking_part_only) {
  return takes_part(d) && needed(d) >= 1 && working_members(a, group_of(d), taking_part_only) >= needed(d);
}

// The reaction word that applies and the redundancy in effect.
void apply_redundancy(AsmData* a, std::uint8_t p, bool redundant, bool other) {
  // The redundant reaction needs both groups of a shared fan to be redundant; for a plain fan the
  // callers pass other as true. The chosen word is stored in the record, where later failures and
  // repairs read it.
  const FeatureRecord& f = feature(a, p);
  a->table.set_u16(rec(p) + kReaction, redundant && other ? f.redundant_reaction : f.base_reaction);
  a->table.set_u8(rec(p) + kInEffect, redundant && other ? 1 : 0);
}

HealthEventAction fan_event(std::uint16_t action, bool repair = false, bool modifier = false) {
  HealthEventAction ev;
  ev.device_type = kDevFan;
  ev.action_low = action;
  if (repair) ev.flags |= HealthEventAction::kRepair;
  if (modifier) ev.flags |= HealthEventAction::kModifier;
  return ev;
}

void withdraw_shutdown(AsmData* a, std::uint8_t i) {
  FanState& s = state(a, i);
  // Without a latched request there is nothing to withdraw. With no callback the latch stays set,
  // so the request is still on record for a later call.
  if (!s.shutdown_latch || OSPtrs.ScheduleOSShutdown == nullptr) return;
  s.shutdown_latch = 0;
  OSPtrs.ScheduleOSShutdown(a->table.u8(rec(i) + kId), kShutdownNormal1);
}

// Fan status bits must be up to date before this call, because both routines recount the working
// members. With report false the bits and reaction words change but no event goes out.
void evaluate_groups(AsmData* a, std::uint8_t i, bool report) {
  if (shared(a, i))
    DealWithRedundantSharedFans(a, i, report);
  else
    DealWithRedundantBasicFans(a, i, report);
}

// The required and spare counts of the fan's primary group.
void SetFanWorkingByGroups(AsmData* a, std::uint8_t i) {
  // Three members with descriptor 0x0087 give required 2 and spare 1. Post-init later lowers these
  // counts as it accounts for missing fans, so running this for a fan afterwards would overwrite
  // its lowered counts.
  const std::uint8_t g = group1(a, i);
  FanState& s = state(a, i);
  s.required = keep_of(primary(a, i));
  unsigned members = 0;
  for (std::uint8_t p = 0; p < kDtFanCount; ++p)
    if (member(a, p, g)) ++members;
  s.spare = static_cast<std::uint8_t>(members - s.required);
  for (std::uint8_t p = 0; p < kDtFanCount; ++p) {
    if (!in_use(a, p) || !shared(a, p)) continue;
    if (group1(a, p) == g) state(a, p).shared_required = s.required;
    if (group2(a, p) == g) state(a, p).shared_spare = s.spare;
  }
}
}  // namespace

// Counts present fans whether or not they have failed, unlike the working count that redundancy
// uses. An index out of range gives 0.
unsigned GetNumberPresentInGroup(AsmData* a, std::uint8_t i) {
  return valid_index(i) ? present_members(a, group1(a, i)) : 0;
}
unsigned GetNumberPresentInSharedGroup(AsmData* a, std::uint8_t i) {
  return valid_index(i) ? present_members(a, group2(a, i)) : 0;
}

// Turns the reaction word into event flags, logs the event, then requests or withdraws a shutdown.
// A word of 0 adds no flags, which is how callers report plain insertions, removals and redundancy
// changes.
void BasicFanReaction(AsmData* a, std::uint8_t i, HealthEventAction ev, std::uint16_t word) {
  if (!valid_index(i)) return;
  DataTable& t = a->table;
  if (word & 0x01) ev.flags |= HealthEventAction::kShutdown;
  // This bit asks for a shutdown when GetEAAS exists and returns 1. Otherwise it sets the modifier
  // flag, except for actions 4, 5 and 7, which go out without it unless bit 0x08 adds it.
  if (word & 0x02) {
    if (OSPtrs.GetEAAS != nullptr && OSPtrs.GetEAAS() == 1)
      ev.flags |= HealthEventAction::kShutdown;
    else if (ev.action() != 4 && ev.action() != 5 && ev.action() != 7)
      ev.flags |= HealthEventAction::kModifier;
  }
  if (word & 0x04) ev.flags |= 0x80;
  if (word & 0x08) ev.flags |= HealthEventAction::kModifier;
  std::uint8_t index = i;
  if (t.u8(rec(i) + kType) == kTypeSupplyFan) {
    // Bits 5-9 of the location hold the supply number, counted from 1. Location 0x0040 gives zone
    // 2 and so supply index 1. A zone of 0 or beyond kDtPowerCount leaves the event as the fan's
    // own.
    const std::uint8_t zone = static_cast<std::uint8_t>(t.u16(rec(i) + kLocation) >> 5 & 0x1F);
    if (zone >= 1 && zone <= kDtPowerCount) {
      index = static_cast<std::uint8_t>(zone - 1);
      a->supply_status[index] = 2;
      // The device and action are replaced but the flags stay, so a repair or shutdown flag set
      // earlier goes out with the supply's event. The shutdown request below still uses the fan's
      // own latch and ID.
      ev.device_type = kDevSupply;
      ev.action_low = kActSupplyFan;
      ev.action_mid = 0;
    }
  }
  OsimlLogEvent(a, ev, index, 0);
  if (ev.flags & HealthEventAction::kShutdown) {
    // A fan holds at most one request, and only a fan that holds one
    // withdraws one: the reaction word may have switched with its group's
    // redundancy between the failure and the repair.
    if (ev.repair())
      withdraw_shutdown(a, i);
    else if (!state(a, i).shutdown_latch && OSPtrs.ScheduleOSShutdown != nullptr) {
      state(a, i).shutdown_latch = 1;
      OSPtrs.ScheduleOSShutdown(t.u8(rec(i) + kId), kShutdownFan);
    }
  }
}

// Repair or failure is read from the failed bit, so the caller must update that bit before
// calling.
void DealWithSingleBasicFan(AsmData* a, std::uint8_t i, std::uint16_t word) {
  HealthEventAction ev = fan_event(0, !bit(a, i, kFailedBit));
  static const std::uint16_t kActionOfBit[5] = {5, 7, 9, 4, 4};
  // Scans from the highest bit down, so the highest one set names the action. Word 0x0A has bits 3
  // and 1 and gives action 4; word 0x02 gives 7; a word with none of the five bits leaves action
  // 0.
  for (int b = 4; b >= 0; --b)
    if (word & (1u << b)) {
      ev.action_low = kActionOfBit[b];
      break;
    }
  BasicFanReaction(a, i, ev, word);
  // The fan's repair withdraws the request its failure made, also when the
  // word that now applies (its group redundant again) asks for none.
  if (ev.repair() && valid_index(i)) withdraw_shutdown(a, i);
}

void DealWithRedundantBasicFans(AsmData* a, std::uint8_t i, bool report) {
  if (!valid_index(i)) return;
  const std::uint8_t g = group1(a, i);
  const bool redundant = redundant_of(a, primary(a, i), true);
  // Acts on a change alone. Fan i's stored bit stands for the group's last known state, so
  // repeated calls with nothing changed write nothing and send no event.
  if (redundant == bit(a, i, kRedundantBit)) return;
  for (std::uint8_t p = 0; p < kDtFanCount; ++p) {
    if (!member(a, p, g) || !takes_part(primary(a, p))) continue;
    // A shared member may have g as its primary or its secondary group. The new state goes into
    // the matching bit, and the other bit supplies the state of its other group, which also
    // decides its reaction word.
    bool other = true;
    if (shared(a, p) && group1(a, p) == g) {
      other = bit(a, p, kSharedRedundantBit);
      set_bit(a, p, kRedundantBit, redundant);
    } else if (shared(a, p)) {
      other = bit(a, p, kRedundantBit);
      set_bit(a, p, kSharedRedundantBit, redundant);
    } else {
      set_bit(a, p, kRedundantBit, redundant);
    }
    apply_redundancy(a, p, redundant, other);
  }
  // Sent once, for the fan that triggered the change, not for each member. Redundancy regained
  // goes out as a repair.
  if (report) BasicFanReaction(a, i, fan_event(kActRedundancy, redundant, true), 0);
}

void DealWithRedundantSharedFans(AsmData* a, std::uint8_t i, bool report) {
  if (!valid_index(i)) return;
  const std::uint8_t g1 = group1(a, i), g2 = group2(a, i);
  // Both results are worked out up front because the secondary group's pass needs the primary
  // group's new state, while the stored bits for that group are not updated until the call at the
  // end.
  const bool red2 = redundant_of(a, secondary(a, i), false);
  const bool red1 = redundant_of(a, primary(a, i), false);
  if (red2 != bit(a, i, kSharedRedundantBit)) {
    for (std::uint8_t p = 0; p < kDtFanCount; ++p) {
      if (!member(a, p, g2) || !takes_part(primary(a, p))) continue;
      bool other = true;
      if (shared(a, p) && group1(a, p) == g2) {
        // If this member's other group is g1, its stored bit may be out of date, so the fresh red1
        // is used. For any other group the stored bit is the latest known state.
        other = group2(a, p) == g1 ? red1 : bit(a, p, kSharedRedundantBit);
        set_bit(a, p, kRedundantBit, red2);
      } else if (shared(a, p)) {
        other = group1(a, p) == g1 ? red1 : bit(a, p, kRedundantBit);
        set_bit(a, p, kSharedRedundantBit, red2);
      } else {
        set_bit(a, p, kRedundantBit, red2);
      }
      apply_redundancy(a, p, red2, other);
    }
    if (report) BasicFanReaction(a, i, fan_event(kActShared, red2, true), 0);
  }
  // The primary group is handled by the basic routine, which compares and updates its bit by
  // itself; it runs whether or not the secondary group changed.
  DealWithRedundantBasicFans(a, i, report);
}

void HandlerReadStatusBasicFan(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  if (!valid_index(i)) return;
  const HealthItem& item = feature(r->data, i).item;
  // The monitor reading goes first and the detect reading second. process_basic_fan takes the
  // rotation signal from first(), so the two must not be swapped.
  const std::uint32_t m = OsHndHandlerRead(r, &item.slot[kSlotMonitor]);
  r->work->set_first(m);
  OSC_OutErr(kMsgTrace, "\nMonRet for Fan Monitor = %s", m != 0 ? "TRUE" : "FALSE");
  const std::uint32_t d = OsHndHandlerRead(r, &item.slot[kSlotDetect]);
  r->work->set_second(d);
  OSC_OutErr(kMsgTrace, "\nMonRet for Fan Detect = %s", d != 0 ? "TRUE" : "FALSE");
}

std::uint8_t HandlerInitBasicFan(AsmData* a, std::uint8_t i) {
  if (!valid_index(i) || !in_use(a, i)) return 0;
  DataTable& t = a->table;
  if ((t.u8(rec(i) + kState) & kConfigured) == 0) return 0;
  // Records the first other fan in the same group with a different ID as the partner. Group 0
  // counts as no group, and records with the same ID are passed over.
  const std::uint8_t g = group1(a, i), id = t.u8(rec(i) + kId);
  for (std::uint8_t p = 0; p < kDtFanCount; ++p)
    if (p != i && in_use(a, p) && g != 0 && group1(a, p) == g && t.u8(rec(p) + kId) != id) {
      t.set_u8(rec(i) + kPartnerFound, 1);
      t.set_u8(rec(i) + kPartnerId, t.u8(rec(p) + kId));
      break;
    }
  FtrWorkBuffer work;
  // A failed first read ends initialisation here, before any status bit or count is written for
  // the fan.
  if (OneShotReadAndVerify(a, i, HandlerReadStatusBasicFan, &work) == 0) return 0;
  HealthItem& item = feature(a, i).item;
  const bool present = OsHndHandlerPresent(&item.slot[kSlotDetect], &work) != 0;
  set_bit(a, i, kPresentBit, present);
  SetFanWorkingByGroups(a, i);
  // An absent fan starts as failed too. When it is later plugged in and turns, process_basic_fan
  // clears the bit and reports the change; if it does not turn, no second failure is reported.
  set_bit(a, i, kFailedBit, !present);
  if (!present) feature(a, i).logged |= kEvtRedundancy;
  // Silent, because the other fans may not have been initialised yet and the group's state is
  // still settling.
  evaluate_groups(a, i, false);
  state(a, i).latch = present ? 1 : 0;
  // An absent hot-pluggable fan is initialised as well, so that it can be handled when it is
  // inserted later. The function returns 1 even if this step fails; kInitialised tells the two
  // apart.
  if ((present || hot_pluggable(a, i)) && OsHndHandlerInitialize(a, &item, i) != 0)
    t.set_u8(rec(i) + kState, t.u8(rec(i) + kState) | kInitialised);
  return 1;
}

void HandlerPostInitBasicFan(AsmData* a, std::uint8_t i) {
  if (!valid_index(i) || !in_use(a, i)) return;
  FanState& s = state(a, i);
  // The code below lowers counts shared out over the group, so a second run for the same fan would
  // count its absence twice.
  if (s.post_init_done) return;
  s.post_init_done = 1;
  const bool is_shared = shared(a, i);
  const unsigned n = GetNumberPresentInGroup(a, i), m = is_shared ? GetNumberPresentInSharedGroup(a, i) : 0;
  // Goes on only for an absent hot-pluggable fan whose primary group, or secondary group if
  // shared, has fewer present fans than required.
  if (bit(a, i, kPresentBit) || !hot_pluggable(a, i) ||
      (n >= s.required && (!is_shared || m >= s.shared_required)))
    return;
  BasicFanReaction(a, i, fan_event(kActRemoved), 0);
  const std::uint8_t g1 = group1(a, i), g2 = group2(a, i);
  // Missing fans use up the spares first. With four members, required 2 and one fan present, the
  // first missing fan takes spare from 2 to 1 and returns, the second takes it to 0 and reports
  // lost redundancy, and the third goes on to the required count.
  if (s.spare != 0) {
    const std::uint8_t shared_target = is_shared ? g2 : g1;
    for (std::uint8_t p = 0; p < kDtFanCount; ++p) {
      if (!in_use(a, p)) continue;
      FanState& f = state(a, p);
      // The loop visits fan i as well, so s.spare has already dropped when it is tested again
      // after the loop.
      if (group1(a, p) == g1) --f.spare;
      if (shared(a, p) && group2(a, p) == shared_target && f.shared_spare > 0) --f.shared_spare;
      if (is_shared && group1(a, p) == g2 && f.spare > 0) --f.spare;
    }
    if (s.spare != 0 && (!is_shared || s.shared_spare != 0)) return;
    // The bit is set on purpose before the evaluation: that routine reports changes alone, and
    // start-up has left the bit clear for a group short of fans. Setting it turns the shortage
    // into a visible loss of redundancy.
    set_bit(a, i, is_shared ? kSharedRedundantBit : kRedundantBit, true);
    evaluate_groups(a, i, true);
    // The evaluation may have put the base word into the record, so the redundant word is taken
    // from the feature instead: this absence was still covered by a spare.
    BasicFanReaction(a, i, fan_event(0), feature(a, i).redundant_reaction);
    return;
  }
  if (s.required == 0 && (!is_shared || s.shared_required == 0)) return;
  // No spare is left, so the group now runs below its required count. Lowering it for each member
  // lets later missing fans be checked against what remains, and the word in force decides the
  // reaction.
  for (std::uint8_t p = 0; p < kDtFanCount; ++p)
    if (in_use(a, p) && group1(a, p) == g1) --state(a, p).required;
  BasicFanReaction(a, i, fan_event(0), a->table.u16(rec(i) + kReaction));
}

std::uint8_t HandlerEnableBasicFan(AsmData* a, std::uint8_t i, std::uint8_t x, std::uint8_t y, std::uint8_t act) {
  if (!valid_index(i)) return 0;
  OSC_OutErr(kMsgTrace, "\n********* ENABLE %d FAN ************", i);
  return BasicFeatureEnable(a, rec(i), &feature(a, i).item, x, y, act);
}
std::uint8_t HandlerDisableBasicFan(AsmData* a, std::uint8_t i, std::uint8_t x, std::uint8_t y, std::uint8_t act) {
  if (!valid_index(i)) return 0;
  OSC_OutErr(kMsgTrace, "\n********* DISABLE %d FAN ************", i);
  return BasicFeatureDisable(a, rec(i), &feature(a, i).item, x, y, act);
}

void HandlerSetupBasicFan(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  if (valid_index(i)) SetupScanOutput(r->data, feature(r->data, i).item.slot[5]);
}

namespace {
// Compares the new reading with the latch (presence last seen) and the failed bit, and handles at
// most one change per call: insertion, removal, failure or recovery. A steady state falls through
// without an event.
void process_basic_fan(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  AsmData* a = r->data;
  const HealthItem& item = feature(a, i).item;
  const bool present = OsHndHandlerPresent(&item.slot[kSlotDetect], r->work) != 0;
  // An absent fan counts as not turning, whatever its monitor signal reads.
  const bool turning = present && BasicTempWorking(item.slot[kSlotMonitor], r->work->first()) != 0;
  const bool hot = hot_pluggable(a, i);
  FanState& s = state(a, i);
  const bool failed = bit(a, i, kFailedBit);
  // Read at each use rather than once, because evaluate_groups may switch the reaction word in
  // between. The order of the two calls decides whether the old or new word applies.
  const auto current = [&] { return a->table.u16(rec(i) + kReaction); };
  if (!s.latch && present && hot) {
    s.latch = 1;
    set_bit(a, i, kPresentBit, true);
    BasicFanReaction(a, i, fan_event(kActInserted), 0);
    if (turning) {
      // The failed bit is cleared first, so the group count includes this fan and
      // DealWithSingleBasicFan reports a repair.
      set_bit(a, i, kFailedBit, false);
      evaluate_groups(a, i, true);
      DealWithSingleBasicFan(a, i, current());
    } else if (!failed) {
      // No group evaluation is needed: the fan was not counted as working while absent and still
      // is not.
      set_bit(a, i, kFailedBit, true);
      BasicFanReaction(a, i, fan_event(kActFailed), 0);
    }
    return;
  }
  if (s.latch && !present && hot) {
    r->handled = 0;
    s.latch = 0;
    set_bit(a, i, kPresentBit, false);
    BasicFanReaction(a, i, fan_event(kActRemoved), 0);
    if (!failed) {
      // Uses the word in force before the group is recounted, so a removal covered by redundancy
      // gets the redundant reaction. A fan already marked failed skips this, as its loss was dealt
      // with earlier.
      BasicFanReaction(a, i, fan_event(kActRemoved), current());
      evaluate_groups(a, i, true);
    }
    return;
  }
  // A fan that is not hot-pluggable fails when it is absent or stopped; a hot-pluggable one must
  // be present and stopped, since its absence is a removal. The failed bit keeps the failure from
  // being reported again on each pass.
  if (!turning && ((present && hot) || !hot) && !failed) {
    r->handled = 0;
    set_bit(a, i, kFailedBit, true);
    s.latch = present ? 1 : 0;
    set_bit(a, i, kPresentBit, present);
    // Here the group is evaluated first, so the failure gets the reaction word that applies
    // without this fan.
    evaluate_groups(a, i, true);
    DealWithSingleBasicFan(a, i, current());
    return;
  }
  if (turning && s.latch && present && failed) {
    OSC_OutErr(kMsgTrace, "Fan %d has Healed", i);
    set_bit(a, i, kFailedBit, false);
    set_bit(a, i, kPresentBit, true);
    // The repair goes out with the word that applied while the fan was down, and only then is the
    // group recounted, which may bring back the redundant word.
    DealWithSingleBasicFan(a, i, current());
    evaluate_groups(a, i, true);
  }
}
}  // namespace

void HandlerProcessBasicFan(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  // Starts as handled; process_basic_fan clears it when it finds a removal or a new failure.
  r->handled = 1;
  if (!valid_index(i) || !in_use(r->data, i)) return;
  process_basic_fan(r);
  OsimlPartEvaluated(r->data, kDevFan, i);
}

std::uint8_t HandlerBasicFanThresholdCheck(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  AsmData* a = r->data;
  if (!valid_index(i) || !in_use(a, i)) return 0;
  // Returns 0 and changes nothing while the event rate is within bounds. Beyond it the fan is
  // marked failed, reported and taken out of monitoring, and 1 is returned.
  if (!FeatureEventRateExceeded(feature(a, i))) return 0;
  set_bit(a, i, kFailedBit, true);
  DealWithSingleBasicFan(a, i, a->table.u16(rec(i) + kReaction));
  DealWithRedundantBasicFans(a, i, true);
  DisableEventMonitoring(r, "Monitoring of fan #%d has been disabled.\n", a->table.u8(rec(i) + kId));
  return 1;
}

// A Hollixe fan stays only when an initialised Hollixe supply sits at its
// location; otherwise its list entries are dropped and its record freed.
void HandlerPostInitHollixeFan(AsmData* a, std::uint8_t i) {
  if (!valid_index(i) || !in_use(a, i)) return;
  DataTable& t = a->table;
  // Compares the low 10 bits of the location alone. The supply must also be in use, of the Hollixe
  // type and already initialised, so supplies have to be initialised before this runs.
  const std::uint16_t where = t.u16(rec(i) + kLocation) & 0x3FF;
  for (std::uint8_t s = 0; s < kDtPowerCount; ++s) {
    const std::size_t p = kDtPowerRecords + static_cast<std::size_t>(s) * kDtPowerRecordSize;
    if (t.u8(p) == 1 && t.u8(p + 6) == kTypeHollixe && (t.u8(p + 3) & kInitialised) != 0 &&
        (t.u16(p + 7) & 0x3FF) == where) {
      HandlerPostInitBasicFan(a, i);
      return;
    }
  }
  // The index alone could match another kind of feature's entry, so the read handler is compared
  // too. Entries are marked invalid and stay linked, which keeps the lists intact.
  auto drop = [i](FtrEntry* e) {
    for (; e != nullptr; e = e->next)
      if (e->index == i && e->ReadStatus == HandlerReadStatusBasicFan) e->valid = 0;
  };
  for (FtrEntry* head : a->asic.interrupt_lists) drop(head);
  drop(a->asic.polling_list);
  t.set_u8(rec(i) + kInUse, 0);
  t.set_u8(rec(i) + kListed, 0);
  t.set_u8(rec(i) + kHollixeKept, 0);
  // The guard keeps a count of 0 from wrapping to 255. When the last fan goes, the header byte
  // after the count is cleared too.
  const std::uint8_t count = t.u8(kDtFanHeader);
  if (count > 0) t.set_u8(kDtFanHeader, static_cast<std::uint8_t>(count - 1));
  if (t.u8(kDtFanHeader) == 0) t.set_u8(kDtFanHeader + 1, 0);
}

// ---- insertion ----

namespace {

void basic_polling_only(FtrEntry* e) {
  FillReadAndProcessSlots(e, HandlerReadStatusBasicFan, HandlerProcessBasicFan);
  e->Init = HandlerInitBasicFan;
  e->PostInit = HandlerPostInitBasicFan;
  e->Enable = HandlerEnableBasicFan;
  e->Disable = HandlerDisableBasicFan;
  e->Setup = HandlerSetupBasicFan;
}
void basic_interrupt(FtrEntry* e) {
  basic_polling_only(e);
  e->ThresholdCheck = HandlerBasicFanThresholdCheck;
}
// Fills in the read, process and setup handlers, and leaves Init, PostInit, Enable and Disable as
// they were.
void basic_interrupt_polling(FtrEntry* e) {
  FillReadAndProcessSlots(e, HandlerReadStatusBasicFan, HandlerProcessBasicFan);
  e->Setup = HandlerSetupBasicFan;
}
// The overrides must follow basic_interrupt, which sets both PostInit and Setup to the basic fan's
// handlers.
void hollixe_interrupt(FtrEntry* e) {
  basic_interrupt(e);
  e->PostInit = HandlerPostInitHollixeFan;
  e->Setup = nullptr;
}
void hollixe_polling(FtrEntry* e) {
  FillReadAndProcessSlots(e, HandlerReadStatusBasicFan, HandlerProcessBasicFan);
}
}  // namespace

// An index out of range returns 1 without touching the entry. The table is static, so the pointer
// passed on stays valid after the call.
std::uint8_t HandlerInsrtBasicFan(AsmData* a, std::uint8_t i, FtrEntry* e) {
  if (!valid_index(i)) return 1;
  static const FtrInsertOps kOps{basic_interrupt, basic_interrupt_polling, basic_polling_only, nullptr};
  return OsHndHandlerInsrt(a, &feature(a, i).item, i, e, &kOps);
}
std::uint8_t HandlerInsrtHollixeFan(AsmData* a, std::uint8_t i, FtrEntry* e) {
  if (!valid_index(i)) return 1;
  static const FtrInsertOps kOps{hollixe_interrupt, hollixe_polling, hollixe_polling, nullptr};
  return OsHndHandlerInsrt(a, &feature(a, i).item, i, e, &kOps);
}

void RegisterFanFamilies() {
  // Both types use the same handlers; the supply fan's difference is made in BasicFanReaction,
  // which checks the record's type.
  RegisterFamilyHandler(0x20, kTypeBasic, HandlerInsrtBasicFan);
  RegisterFamilyHandler(0x20, kTypeSupplyFan, HandlerInsrtBasicFan);
}
// The Hollixe fan (HandlerInsrtHollixeFan) is registered with the Hollixe
// supplies (RegisterSupplyFamilies).

}  // namespace vqxasm
