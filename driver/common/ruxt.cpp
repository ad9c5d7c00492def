// The Ruxt fan controller: a microcontroller on the IIC bus driving up to four
// hot-pluggable fans. Its fan data block is read on every pass; changes become
// fan events (device type 33), the redundancy of its fans' group is kept, a
// fan failing without a working buddy asks for a shutdown (once, until an
// insertion withdraws it), and the blowout drives the fans at full speed.
//
// The block is bounded twice: the read never exceeds the fixed copy, and a
// record is looked at only when its three bytes lie inside the bytes read.
#include <cstring>

#include "driver/common/fanrec.h"
#include "driver/common/features.h"
#include "driver/common/iic.h"
#include "driver/common/osc.h"
#include "driver/common/osiml.h"
#include "driver/common/shaft.h"
#include "driver/include/vqxfanctl_regs.h"

namespace vqxasm {

using namespace fanrec;

namespace {
namespace rx = vqxfanctl;

// These bits build on one another: FanControllerEnable needs the first two set before it touches
// the hardware, and FanControllerDisable compares with 7, all three, to decide whether there is
// anything to switch off.
constexpr std::uint8_t kConfigured = 1, kInitialised = 2, kEnabled = 4;
constexpr std::uint16_t kActInserted = 1, kActRemoved = 2, kActRedundancy = 3, kActFailed = 4, kActRedundantFailed = 6;
constexpr std::uint8_t kSpeedNormal = 1, kSpeedHigh = 2, kSpeedOff = 3;
constexpr std::uint8_t kKindSlot = 0x25;

// Slot tables hold plain fan numbers, so each walk over the slots tests the number with this
// before using it to index fan state or a table record.
bool valid_fan(std::uint8_t i) { return i < kDtFanCount; }
bool valid_controller(std::uint8_t c) { return c < 5; }
FanControllerState& ctl(AsmData* a, std::uint8_t c) { return a->controllers[c]; }
FeatureRecord& ctl_feature(AsmData* a, std::uint8_t c) { return a->records[kClassFanController][c]; }
FeatureRecord& fan_feature(AsmData* a, std::uint8_t i) { return a->records[kClassFan][i]; }

HealthEventAction event(std::uint16_t action, bool repair = false, bool modifier = false) {
  return controller_fan_event(action, repair, modifier);
}
void report(AsmData* a, std::uint8_t i, const HealthEventAction& ev) { OsimlLogEvent(a, ev, i, 0); }

// The controller's IIC device (HealthItem slot 4: byte 2 address, byte 3 master).
IicMaster* master_of(AsmData* a, std::uint8_t c) {
  // A zero address byte means the controller has no IIC device. A master number above 3 is clamped
  // to 3, so a byte of 7 selects master 3 instead of indexing past it. A master that is not
  // registered gives null as well.
  const AccessDescriptor& d = ctl_feature(a, c).item.slot[4];
  if (d.b[2] == 0) return nullptr;
  IicMaster& m = a->iic[d.b[3] > 3 ? 3 : d.b[3]];
  return m.registered ? &m : nullptr;
}
// The pointer leads into the feature record itself, so it stays good only as long as that record
// does. It is meant for use after master_of has accepted the same slot.
const std::uint8_t* address_of(AsmData* a, std::uint8_t c) { return &ctl_feature(a, c).item.slot[4].b[2]; }
bool read_regs(AsmData* a, std::uint8_t c, std::uint8_t reg, std::uint8_t* out, std::size_t n) {
  // A missing master and a failed transfer both come back as false; the IIC call itself signals
  // success with 0.
  IicMaster* m = master_of(a, c);
  return m != nullptr && IICGenericReadN(m, address_of(a, c), reg, out, n, false, false) == 0;
}
bool command(AsmData* a, std::uint8_t c, std::uint8_t reg) {
  IicMaster* m = master_of(a, c);
  return m != nullptr && IICSimpleWrite(m, address_of(a, c), reg, false) == 0;
}
bool firmware(AsmData* a, std::uint8_t c) {
  FanControllerState& s = ctl(a, c);
  return read_regs(a, c, rx::kRuxtFirmware, s.firmware, 2);
}

// The bytes of the copy that a read filled.
std::size_t valid_bytes(const FanControllerState& s) {
  // data_length comes from sizes the controller reported, so it may exceed the copy. Taking the
  // smaller of the two gives the bound that the block read and the record lookups share.
  return s.data_length < sizeof s.block ? s.data_length : sizeof s.block;
}
// A record at `at`, when its three bytes lie inside the bytes read.
const rx::RuxtRecord* record_at(const FanControllerState& s, std::size_t at) {
  // The test covers the whole record, not just its start. With 17 valid bytes a record at 14 is
  // accepted, since 14 + 3 = 17, while one at 15 gives null.
  if (at + sizeof(rx::RuxtRecord) > valid_bytes(s)) return nullptr;
  return reinterpret_cast<const rx::RuxtRecord*>(s.block + at);
}
rx::RuxtHeader header_of(const FanControllerState& s) {
  rx::RuxtHeader h{};
  // With fewer bytes than a full header the result stays all zero. Its record count is then 0, so
  // a walk over the records ends before it begins.
  if (valid_bytes(s) >= sizeof h) std::memcpy(&h, s.block, sizeof h);
  return h;
}

// Walks the fan records of the block: fn(slot, offset of the record, index of
// the record among all records).
template <typename Fn>
void for_each_fan_record(const FanControllerState& s, Fn fn) {
  // Two counters run here: k numbers every record and fixes the offset, while slot advances only
  // on fan records. If records 0 and 2 are fans and record 1 is not, the callback sees slot 0 with
  // k 0, then slot 1 with k 2. Four fans at most are visited, the size of the slot tables.
  const rx::RuxtHeader h = header_of(s);
  unsigned slot = 0;
  for (unsigned k = 0; k < h.records && slot < 4; ++k) {
    const std::size_t at = h.header_size + static_cast<std::size_t>(k) * h.record_size;
    const rx::RuxtRecord* r = record_at(s, at);
    // Offsets do not decrease as k grows, so once one record lies outside the bytes read the later
    // ones cannot lie inside and the walk ends.
    if (r == nullptr) break;
    // A low nibble of zero marks a fan record. Others are stepped over without using up a slot,
    // which keeps the slot numbers in line with slot_fan.
    if ((r->kind & 0x0F) != 0) continue;
    fn(static_cast<std::uint8_t>(slot), at, k);
    ++slot;
  }
}

// Changes the speed state shown in the table only; nothing is sent to the controller.
// FanBlowoutPerDevice calls it once the speed write has succeeded.
void set_fan_speed_state(AsmData* a, std::uint8_t c, std::uint8_t state) {
  FanControllerState& s = ctl(a, c);
  for (int slot = 0; slot < 4; ++slot)
    if (s.slot_used[slot] && valid_fan(s.slot_fan[slot])) a->table.set_u8(fan_rec(s.slot_fan[slot]) + kSpeedState, state);
}
}  // namespace

// ---- per fan ----

std::uint8_t FanGetRedundantPartner(AsmData* a, std::uint8_t i) {
  if (!valid_fan(i)) return 0;
  // Group 0 means the fan belongs to no group. Otherwise the partner is the first other fan in use
  // with the same group and a different id, so two records carrying one id are not taken as
  // partners of each other.
  const std::uint8_t g = fan_group(a, i);
  if (g == 0) return 0;
  for (std::uint8_t p = 0; p < kDtFanCount; ++p)
    if (p != i && fan_in_use(a, p) && fan_group(a, p) == g && fan_id(a, p) != fan_id(a, i)) return p;
  return 0;
}

// Tells whether the neighbouring record of a pair reports a good fan. The kind byte says which
// neighbour: the next record when its buddy bit is set, else the previous one. A buddy outside the
// bytes read counts as not good.
bool FanCheckBuddy(const FanControllerState& s, std::size_t at) {
  const rx::RuxtRecord* r = record_at(s, at);
  if (r == nullptr) return false;
  const rx::RuxtHeader h = header_of(s);
  std::size_t buddy;
  // With an 8-byte header and 3-byte records, record 0 is at 8 and record 1 at 11. Record 0 with
  // the bit set looks at 11, and record 1 without it looks back at 8. Record 0 without it is
  // turned away, because 8 is less than 8 + 3 and stepping back would land in the header.
  if (r->kind & rx::kRuxtBuddyNext) {
    buddy = at + h.record_size;
  } else {
    // Record 0 looking backwards has no buddy inside the block: absent.
    if (at < static_cast<std::size_t>(h.header_size) + h.record_size || h.record_size == 0) return false;
    buddy = at - h.record_size;
  }
  const rx::RuxtRecord* b = record_at(s, buddy);
  return b != nullptr && rx::ruxt_good(b->status);
}

// Asks the system to shut down for a fan, if its reaction word allows it. FanUpdateRedundancy
// swaps that word between the base and the redundant reaction, so the answer depends on the
// group's state at the time of the call.
void FanSafeFanShutdown(AsmData* a, std::uint8_t i) {
  if (!valid_fan(i)) return;
  // Bit 1 takes precedence over bit 0. When it is set, GetEAAS must return 1, and an absent hook
  // counts as consent; when it is clear, bit 0 alone decides.
  const std::uint16_t word = a->table.u16(fan_rec(i) + kReaction);
  bool allowed;
  if (word & 0x02)
    allowed = OSPtrs.GetEAAS == nullptr || OSPtrs.GetEAAS() == 1;
  else
    allowed = (word & 0x01) != 0;
  const std::uint8_t p = FanGetRedundantPartner(a, i);
  // The latch is looked at for the fan and its partner, so a pair makes one request between them
  // even when both fans fail. Only WithdrawFanShutdowns clears it in this code, which also lets
  // FanRecheckForShutdown call here on each pass without repeating the request.
  if (!allowed || a->fans[i].shutdown_latch || a->fans[p].shutdown_latch) return;
  a->fans[i].shutdown_latch = 1;
  if (OSPtrs.ScheduleOSShutdown != nullptr) OSPtrs.ScheduleOSShutdown(fan_id(a, i), kShutdownFan);
}

// Recounts the fan's group and, when the outcome differs from the mark on this fan, moves the
// whole group to the new state. The first pass calls it with with_reports false, so the starting
// state is recorded without events.
void FanUpdateRedundancy(AsmData* a, std::uint8_t i, bool with_reports) {
  if (!valid_fan(i) || !fan_takes_part(a, i)) return;
  const std::uint8_t g = fan_group(a, i);
  unsigned count = 0;
  for (std::uint8_t p = 0; p < kDtFanCount; ++p)
    if (fan_in_use(a, p) && fan_group(a, p) == g && fan_working(a, p) && fan_takes_part(a, p)) ++count;
  // A group that needs 2 fans is redundant while at least 2 working members take part; when one
  // drops out the count is 1 and the mark goes. A need of 0 never counts as redundant, although
  // any count would satisfy it.
  const bool redundant = fan_needed(a, i) >= 1 && count >= fan_needed(a, i);
  const bool marked = fan_bit(a, i, kRedundantBit);
  // Events are raised on a change only. Without this exit each call would report the same state
  // again.
  if (redundant == marked) return;
  std::uint8_t outstanding = 0;
  for (std::uint8_t p = 0; p < kDtFanCount; ++p) {
    if (!fan_in_use(a, p) || fan_group(a, p) != g || !fan_takes_part(a, p)) continue;
    // The mark, the in-effect byte and the reaction word change together for each member taking
    // part. A single fan left behind would follow the wrong reaction when it fails next.
    set_fan_bit(a, p, kRedundantBit, redundant);
    a->table.set_u8(fan_rec(p) + kInEffect, redundant ? 1 : 0);
    const FeatureRecord& f = fan_feature(a, p);
    a->table.set_u16(fan_rec(p) + kReaction, redundant ? f.redundant_reaction : f.base_reaction);
    // Looks for a member whose loss of redundancy was logged and not yet repaired, so that the
    // repair event goes to the fan that carries the open entry. If several do, the last one found
    // is used.
    if ((f.logged & kEvtRedundancy) != 0 && (f.repaired & kEvtRedundancy) == 0) outstanding = p;
  }
  if (!with_reports) return;
  if (redundant)
    report(a, outstanding, event(kActRedundancy, true, true));
  else
    report(a, i, event(kActRedundancy, false, true));
}

namespace {
// The pending shutdown requests of the fan and of its partner (the fan first)
// are withdrawn.
void WithdrawFanShutdowns(AsmData* a, std::uint8_t i) {
  // The partner is included because the latch of either fan holds back requests from both.
  const std::uint8_t p = FanGetRedundantPartner(a, i);
  for (std::uint8_t f : {i, p})
    if (a->fans[f].shutdown_latch) {
      if (OSPtrs.ScheduleOSShutdown != nullptr) OSPtrs.ScheduleOSShutdown(fan_id(a, f), kShutdownNormal2);
      // The latch is cleared even when the system offers no shutdown hook, so a later failure can
      // make a new request.
      a->fans[f].shutdown_latch = 0;
    }
}
}  // namespace

// Handles a record that shows a fan present. The event, the repair and the withdrawal happen only
// when the fan was marked absent and its status is good; on other passes just the presence bit is
// set.
std::uint8_t FanProcessInsert(AsmData* a, std::uint8_t i, const FanControllerState&, const rx::RuxtRecord& r) {
  const bool was = fan_bit(a, i, kPresentBit);
  set_fan_bit(a, i, kPresentBit, true);
  if (was || !rx::ruxt_good(r.status)) return 1;
  report(a, i, event(kActInserted));
  // A fan that had failed before it was pulled still carries the failed bit. The replacement
  // closes that failure with a repair event, and the bit is cleared before the group is recounted.
  if (fan_bit(a, i, kFailedBit)) {
    set_fan_bit(a, i, kFailedBit, false);
    report(a, i, event(kActFailed, true));
  }
  FanUpdateRedundancy(a, i, true);
  WithdrawFanShutdowns(a, i);
  return 1;
}

// Turns the fault bits of a present fan into one failure event when the fault appears and one
// repair event when it goes. Returns 1 while the fan is faulty and 0 otherwise.
std::uint8_t FanProcessFailure(AsmData* a, std::uint8_t i, const FanControllerState&, const rx::RuxtRecord& r) {
  if (!rx::ruxt_faulty(r.status)) {
    // A fan whose fault went away is working again: its repair is reported,
    // its group looked at again and its shutdown request withdrawn (else the
    // group would stay short of a fan that turns, and the system would go
    // down for a fan that was repaired).
    if (fan_bit(a, i, kFailedBit) && (r.status & rx::kRuxtPresent) != 0) {
      set_fan_bit(a, i, kFailedBit, false);
      report(a, i, event(kActFailed, true));
      FanUpdateRedundancy(a, i, true);
      WithdrawFanShutdowns(a, i);
    }
    set_fan_bit(a, i, kFailedBit, false);
    return 0;
  }
  // The failed bit doubles as the memory of what was reported, so a fault that lasts over many
  // passes is reported once.
  if (fan_bit(a, i, kFailedBit)) return 1;
  set_fan_bit(a, i, kFailedBit, true);
  // The redundant mark has to be read before the recount, which may clear it. A fan that had
  // redundancy gets the redundant-failure event and no shutdown request here; any other fan gets
  // the plain failure and may ask for a shutdown.
  if (fan_bit(a, i, kRedundantBit)) {
    FanUpdateRedundancy(a, i, true);
    report(a, i, event(kActRedundantFailed, false, true));
  } else {
    report(a, i, event(kActFailed));
    FanSafeFanShutdown(a, i);
  }
  OSC_OutErr(kMsgTrace, "Fan %d failed.\n", fan_id(a, i));
  return 1;
}

// Reports a removal once, on the change from present to absent. A fan in a redundant group only
// causes a recount, while any other asks for a shutdown unless its buddy record is good.
std::uint8_t FanProcessRemove(AsmData* a, std::uint8_t i, const FanControllerState& s, std::size_t at) {
  const bool was = fan_bit(a, i, kPresentBit);
  set_fan_bit(a, i, kPresentBit, false);
  if (!was) return 0;
  report(a, i, event(kActRemoved));
  OSC_OutErr(kMsgTrace, "Fan %d Removed.\n", fan_id(a, i));
  if (fan_bit(a, i, kRedundantBit))
    FanUpdateRedundancy(a, i, true);
  else if (!FanCheckBuddy(s, at))
    FanSafeFanShutdown(a, i);
  return 1;
}

void FanProcessSpeed(AsmData* a, std::uint8_t i, const rx::RuxtRecord& r) {
  const std::uint8_t d = r.duty;
  // Duty runs from 0 to 255: 225 and above is high, 15 and below is off, and 16 to 224 is normal.
  a->table.set_u8(fan_rec(i) + kSpeedState, d > 224 ? kSpeedHigh : d <= 15 ? kSpeedOff : kSpeedNormal);
  // Keeps the first duty above zero as the fan's normal level. FanBlowoutPerDevice goes back to it
  // afterwards, so it must not be replaced by the full speed seen during a blowout.
  if (a->fans[i].speed_level == 0) a->fans[i].speed_level = d;
  OSC_OutErr(kMsgTrace, "Fan %d has duty cycle 0x%X of 0xFF.\n", fan_id(a, i), d);
}

// Does two different jobs. On the first pass it records presence and pairs the fan with a partner
// in the table; on later passes it only traces whether the pair in the block still looks
// redundant.
void FanProcessData(AsmData* a, std::uint8_t i, const FanControllerState& s, std::size_t at, unsigned k) {
  const rx::RuxtRecord* r = record_at(s, at);
  if (r == nullptr) return;
  DataTable& t = a->table;
  if (!s.first_pass_done) {
    if ((r->status & rx::kRuxtPresent) == 0) return;
    set_fan_bit(a, i, kPresentBit, true);
    FanUpdateRedundancy(a, i, false);
    const std::uint8_t g = fan_group(a, i);
    if (g == 0) return;
    for (std::uint8_t p = 0; p < kDtFanCount; ++p)
      if (p != i && fan_in_use(a, p) && fan_group(a, p) == g && fan_id(a, p) != fan_id(a, i)) {
        // Both records are written, so the pairing shows from either side whichever fan is met
        // first. The search stops at one partner.
        t.set_u8(fan_rec(i) + kPartnerFound, 1);
        t.set_u8(fan_rec(i) + kPartnerId, fan_id(a, p));
        t.set_u8(fan_rec(p) + kPartnerFound, 1);
        t.set_u8(fan_rec(p) + kPartnerId, fan_id(a, i));
        break;
      }
    return;
  }
  const rx::RuxtHeader h = header_of(s);
  // Only a fan whose buddy is the next record goes on, so a pair is traced once and not from both
  // ends. The k + 1 test keeps the last record from looking past the count in the header.
  if (i > 8 || k + 1 >= h.records || (r->kind & rx::kRuxtBuddyNext) == 0) return;
  const rx::RuxtRecord* n = record_at(s, at + h.record_size);
  if (n == nullptr || (n->kind & 0x0F) != 0) return;
  const std::uint8_t partner = t.u8(fan_rec(i) + kPartnerId);
  if (rx::ruxt_good(r->status) && rx::ruxt_good(n->status))
    OSC_OutErr(kMsgTrace, "Fan %d and %d Redundant.\n", fan_id(a, i), partner);
  else if (t.u8(fan_rec(i) + kInEffect) && ((r->status & rx::kRuxtPresent) == 0 || (n->status & rx::kRuxtPresent) == 0))
    OSC_OutErr(kMsgTrace, "Fan %d and %d No Longer Redundant.\n", fan_id(a, i), partner);
}

// Runs after the whole block has been processed, when the state of every fan is up to date. It
// asks for a shutdown when the buddy is not good and this fan is absent or has a fault bit set.
void FanRecheckForShutdown(AsmData* a, std::uint8_t i, const FanControllerState& s, std::size_t at) {
  const rx::RuxtRecord* r = record_at(s, at);
  if (r == nullptr) return;
  if (FanCheckBuddy(s, at)) return;
  if ((r->status & rx::kRuxtPresent) != 0 && (r->status & rx::kRuxtFaults) == 0) return;
  FanSafeFanShutdown(a, i);
}

// ---- per controller ----

std::uint8_t FanReadDataPerDevice(AsmData* a, std::uint8_t c) {
  if (!valid_controller(c)) return 0;
  FanControllerState& s = ctl(a, c);
  // Reading the firmware version also shows whether the controller answers; if it does not,
  // neither the commands nor the block read are tried.
  if (ctl_feature(a, c).item.slot[4].b[2] == 0 || !firmware(a, c)) return 0;
  OSC_OutErr(kMsgTrace, "Fan Controller %d has firmware %X.%02Xh\n", s.id, s.firmware[0], s.firmware[1]);
  command(a, c, rx::kRuxtBeforeRead);
  // The read is bounded by the copy, whatever length the controller gave.
  const std::size_t n = valid_bytes(s);
  // The bytes arrive in a local buffer and are copied over only after a complete read. A transfer
  // that fails halfway leaves the previous block whole, and data_valid keeps its value, so
  // processing goes on with the last good data.
  std::uint8_t fresh[kFanBlockCopy];
  const bool ok = n > 0 && read_regs(a, c, s.data_offset, fresh, n);
  if (ok) {
    std::memcpy(s.block, fresh, n);
    s.data_valid = 1;
    OSC_OutErr(kMsgTrace, "Only Fan data\n");
    for (std::size_t k = 0; k < n; ++k) OSC_OutErr(kMsgTrace, "%x ", s.block[k]);
  } else {
    OSC_OutErr(kMsgTrace, "Fan Controller %d is not responding.\n", s.id);
  }
  // Sent whether or not the read succeeded, so that the command sent before the read is always
  // followed by its counterpart.
  command(a, c, rx::kRuxtAfterRead);
  return ok ? 1 : 0;
}
std::uint8_t FanGetRuntimeDataPerDevice(AsmData* a, std::uint8_t c) { return FanReadDataPerDevice(a, c); }

void FanProcessAllDataPerDevice(AsmData* a, std::uint8_t c) {
  if (!valid_controller(c)) return;
  FanControllerState& s = ctl(a, c);
  if (s.data_valid) {
    // The record is copied before the handlers run. Insertion comes before failure, so a fan that
    // appears with a good status has its old failure closed first, and speed and pairing follow
    // with presence up to date.
    for_each_fan_record(s, [&](std::uint8_t slot, std::size_t at, unsigned k) {
      if (!s.slot_used[slot] || !valid_fan(s.slot_fan[slot])) return;
      const std::uint8_t f = s.slot_fan[slot];
      const rx::RuxtRecord r = *record_at(s, at);
      if (s.first_pass_done) {
        if (r.status & rx::kRuxtPresent) {
          FanProcessInsert(a, f, s, r);
          FanProcessFailure(a, f, s, r);
        } else {
          FanProcessRemove(a, f, s, at);
        }
        // (The first pass reads presence only.)
        OsimlPartEvaluated(a, kDevControllerFan, f);
      }
      FanProcessSpeed(a, f, r);
      FanProcessData(a, f, s, at, k);
    });
  }
  // Set after the walk, so every fan of the first pass takes the quiet path that records presence
  // without events.
  s.first_pass_done = 1;
  if (!s.data_valid) return;
  // A second walk is needed because a buddy may come later in the block: during the first walk its
  // own change had not been handled yet.
  for_each_fan_record(s, [&](std::uint8_t slot, std::size_t at, unsigned) {
    if (s.slot_used[slot] && valid_fan(s.slot_fan[slot])) FanRecheckForShutdown(a, s.slot_fan[slot], s, at);
  });
}

// Writes the two speed bytes, one for slot 0 and one for slot 2, in a single transfer. Returns 1
// only when the controller took them, which the caller uses to decide whether the table may
// change.
std::uint8_t FanSetFanSpeed(AsmData* a, std::uint8_t c, std::uint8_t slot0, std::uint8_t slot2) {
  if (!valid_controller(c)) return 0;
  IicMaster* m = master_of(a, c);
  const std::uint8_t bytes[2] = {slot0, slot2};
  if (m == nullptr || IICGenericWriteN(m, address_of(a, c), rx::kRuxtSpeed, bytes, 2, false) != 0) return 0;
  OSC_OutErr(kMsgTrace, "System fan speed on controller %d set to %xh %xh\n", ctl(a, c).id, slot0, slot2);
  return 1;
}

void FanBlowoutPerDevice(AsmData* a, std::uint8_t c, bool active) {
  if (!valid_controller(c)) return;
  FanControllerState& s = ctl(a, c);
  // The level to go back to is the duty remembered by FanProcessSpeed. An empty slot, or a fan
  // whose duty was never above zero, gets the default speed instead of a zero that would stop it.
  auto normal = [&](int slot) -> std::uint8_t {
    if (!s.slot_used[slot] || !valid_fan(s.slot_fan[slot])) return rx::kRuxtDefaultSpeed;
    const std::uint8_t level = a->fans[s.slot_fan[slot]].speed_level;
    return level != 0 ? level : rx::kRuxtDefaultSpeed;
  };
  if (active) {
    if (FanSetFanSpeed(a, c, rx::kRuxtFullSpeed, rx::kRuxtFullSpeed)) set_fan_speed_state(a, c, kSpeedHigh);
  } else {
    if (FanSetFanSpeed(a, c, normal(0), normal(2))) set_fan_speed_state(a, c, kSpeedNormal);
  }
}

// Places the fans in the controller's slots, learns the layout of the data block, then makes the
// first read and pass. The slots must be filled first, because FanProcessAllDataPerDevice skips
// any slot without a fan.
void FanInitIICPerDevice(AsmData* a, std::uint8_t c) {
  if (!valid_controller(c)) return;
  FanControllerState& s = ctl(a, c);
  for (std::uint8_t f = 0; f < kDtFanCount; ++f) {
    if (!fan_in_use(a, f)) continue;
    const AccessDescriptor& d = fan_feature(a, f).item.slot[4];
    // Byte 2 holds the controller id in its high nibble and the slot in the low one: 0x12 is slot
    // 2 of controller 1. The type must match too, as controllers of different types may share an
    // id.
    if (d.kind() != kKindSlot || d.subtype() != 1 || (d.b[2] >> 4) != s.id || a->table.u8(fan_rec(f) + kType) != s.type)
      continue;
    const std::uint8_t slot = d.b[2] & 0x0F;
    if (slot > 3) {
      OSC_OutErr(kMsgWarning, "Fan %d names slot %d of fan controller %d, which has four: not placed.\n",
                 fan_id(a, f), slot, s.id);
      continue;
    }
    s.slot_used[slot] = 1;
    s.slot_fan[slot] = f;
  }
  if (ctl_feature(a, c).item.slot[4].b[2] != 0 && firmware(a, c)) {
    a->table.set_u8(kDtFanHeader + 1, 1);
    // Sizes that cannot be read stay 0. If all three fail the length is 0, and
    // FanReadDataPerDevice then treats the block as unreadable.
    std::uint8_t v[3] = {};
    read_regs(a, c, rx::kRuxtDataOffset, &s.data_offset, 1);
    OSC_OutErr(kMsgTrace, "Fan Header ptr %xh\n", s.data_offset);
    read_regs(a, c, rx::kRuxtHeaderSize, &v[0], 1);
    read_regs(a, c, rx::kRuxtDeviceCount, &v[1], 1);
    read_regs(a, c, rx::kRuxtRecordSize, &v[2], 1);
    OSC_OutErr(kMsgTrace, "Fan Header size %xh\n", v[0]);
    OSC_OutErr(kMsgTrace, "Number of Fan Devices %xh\n", v[1]);
    OSC_OutErr(kMsgTrace, "Fan Record size %xh\n", v[2]);
    // The block is the header followed by the records: 4 records of 3 bytes after an 8-byte header
    // make 4 * 3 + 8 = 20 bytes.
    s.data_length = static_cast<std::uint8_t>(v[1] * v[2] + v[0]);
  }
  FanReadDataPerDevice(a, c);
  FanProcessAllDataPerDevice(a, c);
  for (int slot = 0; slot < 4; ++slot)
    if (s.slot_used[slot] && valid_fan(s.slot_fan[slot])) set_fan_handling(a, s.slot_fan[slot], kInitialised, true);
}

// ---- handlers ----

void HandlerSetupRuxtController(FtrDispatchRecord* r) {
  const std::uint8_t c = r->entry->index;
  if (!valid_controller(c)) return;
  OSC_OutErr(kMsgTrace, "\n********* RUXT SETUP ************");
  SetupScanOutput(r->data, ctl_feature(r->data, c).item.slot[5]);
}

std::uint8_t HandlerInitRuxtController(AsmData* a, std::uint8_t c) {
  if (!valid_controller(c)) return 0;
  OSC_OutErr(kMsgTrace, "\n** HandlerInitRuxtController index %d **\n", c);
  FanControllerState& s = ctl(a, c);
  // Needs StartFanController to have marked the controller configured. The initialised bit is set
  // only after the common initialisation succeeds, and HandlerPostInitRuxtController does nothing
  // without it.
  if ((s.handling & kConfigured) == 0) return 0;
  RunStepOnce(a, c, HandlerSetupRuxtController);
  if (OsHndHandlerInitialize(a, &ctl_feature(a, c).item, c) == 0) return 0;
  s.handling |= kInitialised;
  s.status |= 1;
  return 1;
}

void HandlerPostInitRuxtController(AsmData* a, std::uint8_t c) {
  if (!valid_controller(c)) return;
  OSC_OutErr(kMsgTrace, "\n** HandlerPostInitRuxtController index %d **\n", c);
  if ((ctl(a, c).handling & kInitialised) == 0) return;
  RunStepOnce(a, c, HandlerSetupRuxtController);
  FanInitIICPerDevice(a, c);
}

namespace {
void enable_slot_fans(AsmData* a, std::uint8_t c, bool on) {
  FanControllerState& s = ctl(a, c);
  for (int slot = 0; slot < 4; ++slot)
    if (s.slot_used[slot] && valid_fan(s.slot_fan[slot])) set_fan_handling(a, s.slot_fan[slot], kEnabled, on);
}
}  // namespace

// Switches the controller off and, if that worked, its channels through the function passed in.
// When the hardware step fails the enabled bit stays set and the fans are left alone, so the state
// still matches the device.
std::uint8_t FanControllerDisable(AsmData* a, std::uint8_t c, std::uint8_t x, std::uint8_t y, std::uint8_t act,
                                  ControllerChannelsFn channels) {
  if (!valid_controller(c)) return 0;
  FanControllerState& s = ctl(a, c);
  std::uint8_t ok = 1;
  if ((s.handling & 7) == 7) {
    ok = OsHndHandlerEnable(a, &ctl_feature(a, c).item, x, y, act, 0);
    if (ok)
      s.handling &= static_cast<std::uint8_t>(~kEnabled);
  } else {
    s.handling &= static_cast<std::uint8_t>(~kEnabled);
  }
  if (ok) channels(a, c, false);
  return ok;
}

std::uint8_t FanControllerEnable(AsmData* a, std::uint8_t c, std::uint8_t x, std::uint8_t y, std::uint8_t act,
                                 ControllerChannelsFn channels) {
  if (!valid_controller(c)) return 0;
  FanControllerState& s = ctl(a, c);
  std::uint8_t ok = 0;
  if ((s.handling & (kConfigured | kInitialised)) == (kConfigured | kInitialised)) {
    if (s.handling & kEnabled) {
      ok = 1;
    } else {
      ok = OsHndHandlerEnable(a, &ctl_feature(a, c).item, x, y, act, 1);
      if (!ok) {
        // The bit is set for a moment on purpose: FanControllerDisable calls the hardware step
        // only when all three bits are set, and that call undoes whatever the failed enable left
        // half done. The assignment further down then clears the bit.
        s.handling |= kEnabled;
        FanControllerDisable(a, c, x, y, act, channels);
      }
    }
  }
  s.handling = static_cast<std::uint8_t>(ok ? (s.handling | kEnabled) : (s.handling & ~kEnabled));
  if (ok) channels(a, c, true);
  return ok;
}

std::uint8_t HandlerDisableRuxtController(AsmData* a, std::uint8_t c, std::uint8_t x, std::uint8_t y,
                                          std::uint8_t act) {
  OSC_OutErr(kMsgTrace, "\n** HandlerDisableRuxtController index %d **\n", c);
  return FanControllerDisable(a, c, x, y, act, enable_slot_fans);
}

std::uint8_t HandlerEnableRuxtController(AsmData* a, std::uint8_t c, std::uint8_t x, std::uint8_t y,
                                         std::uint8_t act) {
  OSC_OutErr(kMsgTrace, "\n** HandlerEnableRuxtController index %d **\n", c);
  return FanControllerEnable(a, c, x, y, act, enable_slot_fans);
}

void HandlerReadStatusRuxtController(FtrDispatchRecord* r) {
  const std::uint8_t c = r->entry->index;
  if (!valid_controller(c)) return;
  FanReadDataPerDevice(r->data, c);
}

void HandlerProcessRuxtController(FtrDispatchRecord* r) {
  // Marked as handled before the index is checked, so an entry with a bad index is reported as
  // handled too.
  r->handled = 1;
  const std::uint8_t c = r->entry->index;
  if (valid_controller(c)) FanProcessAllDataPerDevice(r->data, c);
}

// Fills the Set slot of the entry and has no work to do; in this file speeds are written by the
// blowout handler.
void HandlerSetRuxtController(FtrDispatchRecord*) {}

void HandlerBlowoutRuxtController(FtrDispatchRecord* r) {
  const std::uint8_t c = r->entry->index;
  if (!valid_controller(c)) return;
  OSC_OutErr(kMsgTrace, "\n** HandlerBlowoutRuxtController index %d **\n", c);
  FanBlowoutPerDevice(r->data, c, r->data->blowout.active != 0);
}

// ---- insertion ----

namespace {
void ruxt_interrupt(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->Init = HandlerInitRuxtController;
  e->PostInit = HandlerPostInitRuxtController;
  e->Enable = HandlerEnableRuxtController;
  e->Disable = HandlerDisableRuxtController;
  e->Setup = HandlerSetupRuxtController;
  e->FillDT = FillDTNothing;
  e->ReadStatus = HandlerReadStatusRuxtController;
  e->Process = HandlerProcessRuxtController;
  e->Set = HandlerSetRuxtController;
}
void ruxt_polling(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->Setup = HandlerSetupRuxtController;
  e->FillDT = FillDTNothing;
  e->ReadStatus = HandlerReadStatusRuxtController;
  e->Process = HandlerProcessRuxtController;
  e->Set = HandlerSetRuxtController;
}
void ruxt_blowout(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->Setup = HandlerSetupRuxtController;
  e->Blowout = HandlerBlowoutRuxtController;
}
}  // namespace

// Starts from a default state, which forgets the old slots and data. Id and type come from the
// chassis bytes of the feature record, and FanInitIICPerDevice matches fans against them. The
// caller must have checked the index.
void StartFanController(AsmData* a, std::uint8_t c) {
  FanControllerState& s = ctl(a, c);
  s = FanControllerState();
  const FeatureRecord& f = ctl_feature(a, c);
  s.in_use = 1;
  s.handling = kConfigured;
  s.id = f.chassis[0];
  s.type = f.chassis[1];
}

std::uint8_t HandlerInsrtRuxtController(AsmData* a, std::uint8_t c, FtrEntry* e) {
  if (!valid_controller(c)) return 1;
  StartFanController(a, c);
  // A polled controller: its Init, PostInit and Enable come with the polling
  // set when no interrupt list took it.
  static const FtrInsertOps kOps{ruxt_interrupt, ruxt_polling, ruxt_interrupt, ruxt_blowout};
  return OsHndHandlerInsrt(a, &ctl_feature(a, c).item, c, e, &kOps);
}

void RegisterFanControllerFamilies() {
  RegisterFamilyHandler(0xB0, 2, HandlerInsrtRuxtController);
  RegisterFamilyHandler(0xB0, 4, HandlerInsrtRuxtController);
  RegisterFamilyHandler(0xB0, 6, HandlerInsrtADM1029Controller);
}

}  // namespace vqxasm
