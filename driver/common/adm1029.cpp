// The ADM1029 fan and thermal controller: programmed at start from the
// register list of its ROM record, it reports up to eight fans (a state
// machine each, one for hot-pluggable and one for fixed fans), keeps their
// groups' redundancy, raises and clears the high-temperature alarm of up to
// eight thermal channels, clears the chip's latched status bits and sets the
// alarm speed while the blowout is active.
//
// Channel numbers come from a descriptor byte: numbers above 7 are not
// stored. The register list is read from the controller's copy of its ROM
// block, which the parser bounded to the copy's room.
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
namespace ax = vqxfanctl;

// Bits of a controller's handling byte. kInitialised and kEnabled also serve in the state bytes of
// fan and temperature records, where enable_channels sets kEnabled only if kInitialised is already
// there.
constexpr std::uint8_t kConfigured = 1, kInitialised = 2, kEnabled = 4;
constexpr std::uint16_t kDevThermal = 49;
// Byte offsets inside one temperature record, to be added to temp_rec(i). Byte 0 of the record is
// the mark that FindADM1029ThermalSensors tests for 1.
constexpr std::size_t kTempPresent = 1, kTempState = 3, kTempNumber = 5, kTempReaction = 11, kTempRead = 13,
                      kTempTripped = 16, kTempShown = 17, kTempValid = 18, kTempCurrent = 19, kTempThreshold = 21;
// Kind of a descriptor that names a controller channel: byte 2 is the channel, byte 3 the
// controller's id, and byte 4 the use, with bit 0 for a fan and bit 1 for a temperature sensor.
constexpr std::uint8_t kKindChannel = 0x28;

// Values of FanState::ctl_state. kAbsentFailed remembers that a hot-pluggable fan was pulled out
// while failed, so that a good one put back is logged as a repair as well as an insertion. kGone
// is the dead end of a fixed fan that went missing. kStart marks a fan whose first status read
// failed, and neither state machine leaves it.
enum : std::uint8_t { kStart = 0, kWorking = 1, kAbsent = 2, kFailed = 7, kAbsentFailed = 8, kGone = 9 };

std::size_t temp_rec(std::uint8_t i) { return kDtTempRecords + static_cast<std::size_t>(i) * kDtTempRecordSize; }
bool valid_controller(std::uint8_t c) { return c < 5; }
FanControllerState& ctl(AsmData* a, std::uint8_t c) { return a->controllers[c]; }
FeatureRecord& ctl_feature(AsmData* a, std::uint8_t c) { return a->records[kClassFanController][c]; }
bool hot_pluggable(AsmData* a, std::uint8_t f) { return (fan_capability(a, f) & 0x04) != 0; }
bool has_tach(AsmData* a, std::uint8_t f) { return (fan_capability(a, f) & 0x08) != 0; }
void set_table_bit(AsmData* a, std::size_t at, std::uint8_t b, bool on) {
  const std::uint8_t v = a->table.u8(at);
  a->table.set_u8(at, static_cast<std::uint8_t>(on ? (v | b) : (v & ~b)));
}

// The chip (HealthItem slot 4: byte 2 address, byte 3 master).
const AccessDescriptor& chip(AsmData* a, std::uint8_t c) { return ctl_feature(a, c).item.slot[4]; }
// Returns false without a transfer when the address byte is 0 or the master is not registered;
// otherwise true means the transfer returned 0. A master byte above 3 is taken as 3, so a byte of
// 7 selects iic[3].
bool read_reg(AsmData* a, std::uint8_t c, std::uint8_t reg, std::uint8_t* out) {
  const AccessDescriptor& d = chip(a, c);
  if (d.b[2] == 0) return false;
  IicMaster& m = a->iic[d.b[3] > 3 ? 3 : d.b[3]];
  return m.registered && IICGenericRead(&m, &d.b[2], reg, out, false, false) == 0;
}
bool write_reg(AsmData* a, std::uint8_t c, std::uint8_t reg, std::uint8_t v) {
  const AccessDescriptor& d = chip(a, c);
  if (d.b[2] == 0) return false;
  IicMaster& m = a->iic[d.b[3] > 3 ? 3 : d.b[3]];
  return m.registered && IICGenericWrite(&m, &d.b[2], reg, v, false) == 0;
}

HealthEventAction fan_event(std::uint16_t action, bool repair = false, bool modifier = false) {
  return controller_fan_event(action, repair, modifier);
}
// Present and no longer failed.
void mark_working(AsmData* a, std::uint8_t f) {
  set_fan_bit(a, f, kPresentBit, true);
  set_fan_bit(a, f, kFailedBit, false);
}
// The state machines' closing trace: 1 when the state changed.
std::uint8_t state_changed(AsmData* a, std::uint8_t f, std::uint8_t was) {
  // The caller passes the state it found on entry. The result decides whether
  // HandlerProcessADM1029Controller goes on to recount the group and react, so an unchanged fan
  // costs no further work there.
  const int id = fan_id(a, f), now = a->fans[f].ctl_state;
  OSC_OutErr(kMsgTrace, "Fan %d state was %d now %d\n", id, was, now);
  if (now != was) OSC_OutErr(kMsgTrace, "State has changed for fan %d\n", id);
  return now != was ? 1 : 0;
}
void log_fan(AsmData* a, std::uint8_t f, const HealthEventAction& ev) { OsimlLogEvent(a, ev, f, 0); }
// A failure: action 6 with the modifier while the fan's group is redundant,
// else action 4.
void log_failure(AsmData* a, std::uint8_t f) {
  // The redundant bit must still describe the group as it was before this failure. That holds
  // because the state machines run before HandlerProcessADM1029Controller calls
  // MarkRedundancyState.
  log_fan(a, f, fan_bit(a, f, kRedundantBit) ? fan_event(6, false, true) : fan_event(4));
}
}  // namespace

// ---- redundancy ----

unsigned CountWorkingFansInGroup(AsmData* a, std::uint8_t f) {
  // Counts fan f itself, then the other records of its group that are in use, working and carry a
  // different fan id; a second record with f's own id is not counted. An unused fan gives 0, and a
  // fan that takes no part in a group gives 0 or 1. With ids 1, 2 and 3 in one group and 3 failed,
  // the answer for fan 1 is 2.
  if (!fan_in_use(a, f)) return 0;
  unsigned n = fan_working(a, f) ? 1 : 0;
  if (!fan_takes_part(a, f)) return n;
  for (std::uint8_t p = 0; p < kDtFanCount; ++p)
    if (p != f && fan_in_use(a, p) && fan_id(a, p) != fan_id(a, f) && fan_group(a, p) == fan_group(a, f) && fan_working(a, p))
      ++n;
  return n;
}

// Writes the same verdict to f and to its group partners, so the group's records agree whichever
// fan prompted the call. Besides the redundant bit it switches the reaction word between the two
// held in the feature record, so a caller that needs the old word must read it first.
void MarkRedundancyState(AsmData* a, std::uint8_t f, bool redundant) {
  auto mark = [&](std::uint8_t p) {
    set_fan_bit(a, p, kRedundantBit, redundant);
    a->table.set_u8(fan_rec(p) + kInEffect, redundant ? 1 : 0);
    const FeatureRecord& fr = a->records[kClassFan][p];
    a->table.set_u16(fan_rec(p) + kReaction, redundant ? fr.redundant_reaction : fr.base_reaction);
  };
  mark(f);
  if (!fan_takes_part(a, f)) return;
  for (std::uint8_t p = 0; p < kDtFanCount; ++p)
    if (p != f && fan_in_use(a, p) && fan_id(a, p) != fan_id(a, f) && fan_group(a, p) == fan_group(a, f)) mark(p);
}

// Turns a reaction word into at most one shutdown request for fan f. With word 0x01, a first loss
// sets the latch and schedules a shutdown, a second loss finds the latch set and does nothing, and
// a repair clears it and schedules kShutdownNormal1.
void FanReaction(AsmData* a, std::uint8_t f, HealthEventAction ev, std::uint16_t word) {
  if (word & 0x01) ev.flags |= HealthEventAction::kShutdown;
  // Bit 1 leaves the choice to GetEAAS: an answer of 1 asks for a shutdown, while another answer
  // or an absent hook sets the modifier instead.
  if (word & 0x02) {
    if (OSPtrs.GetEAAS != nullptr && OSPtrs.GetEAAS() == 1)
      ev.flags |= HealthEventAction::kShutdown;
    else
      ev.flags |= HealthEventAction::kModifier;
  }
  if (word & 0x04) ev.flags |= 0x80;
  if (word & 0x08) ev.flags |= HealthEventAction::kModifier;
  if (OSPtrs.ScheduleOSShutdown == nullptr) return;
  // A fan holds at most one request, and only its own repair withdraws it:
  // the word in force may have switched with its group's redundancy since
  // the failure, and a fan coming into the group never asked for anything.
  std::uint8_t& latch = a->fans[f].shutdown_latch;
  if (ev.repair()) {
    if (!latch) return;
    latch = 0;
    OSPtrs.ScheduleOSShutdown(fan_id(a, f), kShutdownNormal1);
  } else if ((ev.flags & HealthEventAction::kShutdown) && !latch) {
    latch = 1;
    OSPtrs.ScheduleOSShutdown(fan_id(a, f), kShutdownFan);
  }
}

// Carries out the reaction byte of sensor s for an alarm or, when ev is a repair, for its end.
// HandlerProcessADM1029Controller calls it once per crossing of the threshold, not once per pass,
// which is why the shutdown request needs no latch as in FanReaction.
void ThermalReaction(AsmData* a, HealthEventAction ev, std::uint8_t s) {
  const std::uint8_t r = a->table.u8(temp_rec(s) + kTempReaction);
  SensorState& st = a->sensors[s];
  if (r & 0x01) ev.flags |= HealthEventAction::kShutdown;
  // Unlike the same bit in FanReaction, this one sets no modifier when GetEAAS is absent or
  // answers something other than 1.
  if ((r & 0x02) && OSPtrs.GetEAAS != nullptr && OSPtrs.GetEAAS() == 1) ev.flags |= HealthEventAction::kShutdown;
  if (r & 0x04) {
    ev.flags |= 0x80;
    // st.blowout records whether this sensor already holds a share of the common blowout count. It
    // can therefore add one and give back one, and a repair without an earlier alarm leaves the
    // other sensors' shares alone.
    if (ev.repair() && st.blowout) {
      st.blowout = 0;
      if (a->blowout.count > 0) --a->blowout.count;
    } else if (!ev.repair() && !st.blowout) {
      st.blowout = 1;
      ++a->blowout.count;
    }
  }
  if (r & 0x08) ev.flags |= HealthEventAction::kModifier;
  if ((r & 0x80) && (a->cru_support & 0x1)) {
    // A record still numbered 0 gets its index plus one before the state is passed on, so sensor 2
    // becomes number 3. The shutdown request further down then uses that number as well.
    if (a->table.u8(temp_rec(s) + kTempNumber) == 0) a->table.set_u8(temp_rec(s) + kTempNumber, static_cast<std::uint8_t>(s + 1));
    CruSetTemperatureState(a, ev, 2, 2);
  }
  OsimlLogEvent(a, ev, s, 0);
  // Both directions pass here: the flag is derived from the reaction byte again on a repair, so
  // the request made for the alarm is followed by kShutdownNormal1 if the byte and the GetEAAS
  // answer still ask for a shutdown.
  if ((ev.flags & HealthEventAction::kShutdown) && OSPtrs.ScheduleOSShutdown != nullptr)
    OSPtrs.ScheduleOSShutdown(a->table.u8(temp_rec(s) + kTempNumber), ev.repair() ? kShutdownNormal1 : kShutdownOverheat);
}

// ---- the state machines ----

std::uint8_t UpdateHotPlugFanState(AsmData* a, std::uint8_t f, std::uint8_t present_read, std::uint8_t good_read) {
  FanState& fs = a->fans[f];
  const std::uint8_t was = fs.ctl_state;
  const int id = fan_id(a, f);
  const bool P = present_read != 0, G = good_read != 0;
  switch (was) {
    case kWorking:
      if (!P) {
        fs.ctl_state = kAbsent;
        OSC_OutErr(kMsgTrace, "LOG: Fan %d was removed\n", id);
        set_fan_bit(a, f, kPresentBit, false);
        log_fan(a, f, fan_event(2));
      } else if (!G) {
        // The bits are set before log_failure, which still reads the redundancy in force before
        // the fan failed.
        fs.ctl_state = kFailed;
        OSC_OutErr(kMsgTrace, "LOG: Fan %d has failed\n", id);
        set_fan_bit(a, f, kPresentBit | kFailedBit, true);
        log_failure(a, f);
      } else {
        set_fan_bit(a, f, kPresentBit, true);
      }
      break;
    case kAbsent:
      if (!P) {
        set_fan_bit(a, f, kPresentBit, false);
      } else if (!G) {
        fs.ctl_state = kFailed;
        OSC_OutErr(kMsgTrace, "LOG: Fan %d was inserted\n", id);
        OSC_OutErr(kMsgTrace, "LOG: Fan %d has failed\n", id);
        set_fan_bit(a, f, kPresentBit | kFailedBit, true);
        // A fan that arrives already failed produces two events, insertion first and failure
        // second, but a single change of state.
        log_fan(a, f, fan_event(1));
        log_failure(a, f);
      } else {
        fs.ctl_state = kWorking;
        OSC_OutErr(kMsgTrace, "LOG: Fan %d was inserted\n", id);
        mark_working(a, f);
        log_fan(a, f, fan_event(1));
      }
      break;
    // A good reading does not end this state. The failure of a hot-pluggable fan is cleared by
    // taking it out, which leads to kAbsentFailed, and putting a good one in.
    case kFailed:
      if (!P) {
        fs.ctl_state = kAbsentFailed;
        OSC_OutErr(kMsgTrace, "LOG: Fan %d was removed\n", id);
        set_fan_bit(a, f, kPresentBit, false);
        log_fan(a, f, fan_event(2));
      } else {
        set_fan_bit(a, f, kPresentBit, true);
      }
      break;
    case kAbsentFailed:
      if (!P) {
        set_fan_bit(a, f, kPresentBit, false);
      } else if (!G) {
        // Insertion alone is logged here: the failure was reported before the fan was pulled out,
        // and its failed bit has stayed set since.
        fs.ctl_state = kFailed;
        OSC_OutErr(kMsgTrace, "LOG: Fan %d was inserted\n", id);
        set_fan_bit(a, f, kPresentBit | kFailedBit, true);
        log_fan(a, f, fan_event(1));
      } else {
        fs.ctl_state = kWorking;
        OSC_OutErr(kMsgTrace, "LOG: Fan %d was inserted\n", id);
        OSC_OutErr(kMsgTrace, "LOG: Fan %d failure repaired\n", id);
        mark_working(a, f);
        // Two events again: the insertion, then the repair that closes the earlier failure.
        log_fan(a, f, fan_event(1));
        log_fan(a, f, fan_event(4, true));
      }
      break;
    case kGone:
      OSC_OutErr(kMsgTrace, "Fan %d shouldn't be on permanent vacation\n", id);
      break;
    default:
      OSC_OutErr(kMsgTrace, "Initial read of fan %d failed, still in start state\n", id);
      break;
  }
  return state_changed(a, f, was);
}

// The counterpart for fans that cannot be swapped while running. A fixed fan that disappears
// counts as failed rather than removed, and one that was failed recovers in place as soon as it
// reads good, without a removal in between.
std::uint8_t UpdateNonHotPlugFanState(AsmData* a, std::uint8_t f, std::uint8_t present_read, std::uint8_t good_read) {
  FanState& fs = a->fans[f];
  const std::uint8_t was = fs.ctl_state;
  const int id = fan_id(a, f);
  const bool P = present_read != 0, G = good_read != 0;
  switch (was) {
    case kWorking:
      if (!P || !G) {
        // P picks the state, but both cases set the failed bit and log a failure, since a fixed
        // fan that is not seen is as much a loss as one that does not turn.
        fs.ctl_state = P ? kFailed : kAbsent;
        OSC_OutErr(kMsgTrace, "LOG: Fan %d has failed\n", id);
        set_fan_bit(a, f, kPresentBit, P);
        set_fan_bit(a, f, kFailedBit, true);
        log_failure(a, f);
      } else {
        set_fan_bit(a, f, kPresentBit, true);
      }
      break;
    case kAbsent:
      // The loss was logged on the pass before, so this step is silent and does not look at the
      // readings. From kGone there is no way back, even if the channel later reads present and
      // good.
      fs.ctl_state = kGone;
      break;
    case kFailed:
      if (!P) {
        // No event is logged for this removal; the failure already reported stands.
        fs.ctl_state = kGone;
        OSC_OutErr(kMsgTrace, "LOG: Fan %d was removed\n", id);
        set_fan_bit(a, f, kPresentBit, false);
      } else if (!G) {
        set_fan_bit(a, f, kPresentBit, true);
      } else {
        fs.ctl_state = kWorking;
        OSC_OutErr(kMsgTrace, "LOG: Fan %d was spun\n", id);
        OSC_OutErr(kMsgTrace, "LOG: Fan %d failure repaired\n", id);
        mark_working(a, f);
        log_fan(a, f, fan_event(4, true));
      }
      break;
    case kGone:
      OSC_OutErr(kMsgTrace, "Fan %d is on permanent vacation\n", id);
      break;
    default:
      OSC_OutErr(kMsgTrace, "Initial read of fan %d failed, still in start state\n", id);
      break;
  }
  return state_changed(a, f, was);
}

namespace {
// What a fan channel's copies read: present, good.
bool reads_present(const FanControllerState& s, int h) { return (s.fan_status[h] & ax::kAdmFanAbsent) == 0; }
// Judges channel h from the copies that HandlerReadStatusADM1029Controller left. A fixed fan with
// a tachometer is judged by count alone, where a higher count means slower: with a limit of 0x80,
// 0x80 is good and 0x81 is not. A fixed fan without one relies on the fault bit. A hot-pluggable
// fan needs the fault bit clear and, if it has a tachometer, the slow bit clear too.
bool reads_good(AsmData* a, const FanControllerState& s, int h, std::uint8_t f) {
  const std::uint8_t st = s.fan_status[h];
  if (!hot_pluggable(a, f)) return has_tach(a, f) ? s.tach[h] <= s.tach_limit[h] : (st & ax::kAdmFanFault) == 0;
  return (st & ax::kAdmFanFault) == 0 && (!has_tach(a, f) || (st & ax::kAdmFanSlow) == 0);
}

// Calls fn with the chip's channel number and the index of the fan record placed on it. The two
// differ in general: h addresses registers and the controller's copies, the index addresses the
// data table. Channels without a fan are skipped, as is an index outside the table.
template <typename Fn>
void each_fan(FanControllerState& s, Fn fn) {
  for (int h = 0; h < 8; ++h)
    if (s.fan_used[h] && s.fan_index[h] < kDtFanCount) fn(h, s.fan_index[h]);
}
// The same walk for thermal channels, giving fn the channel and the index of the temperature
// record.
template <typename Fn>
void each_thermal(FanControllerState& s, Fn fn) {
  for (int h = 0; h < 8; ++h)
    if (s.therm_used[h] && s.therm_sensor[h] < kDtTempCount) fn(h, s.therm_sensor[h]);
}

// Copies one reading into the table and the sensor state. The raw byte is stored unchanged and
// read as signed where it is compared, so 0xF6 stands for -10. A failed read returns early and
// leaves the last stored temperature in force for the next threshold test.
void read_temperature(AsmData* a, std::uint8_t c, int h, std::uint8_t s) {
  std::uint8_t t = 0;
  if (!read_reg(a, c, static_cast<std::uint8_t>(ax::kAdmTemperature + h), &t)) {
    OSC_OutErr(kMsgTrace, "Failed to read temperature from thermal sensor %d!\n", h);
    return;
  }
  DataTable& tab = a->table;
  tab.set_u8(temp_rec(s) + kTempCurrent, t);
  tab.set_u8(temp_rec(s) + kTempValid, 1);
  tab.set_u8(temp_rec(s) + kTempShown, 1);
  tab.set_u8(temp_rec(s) + kTempRead, 1);
  a->sensors[s].last = t;
  OSC_OutErr(kMsgTrace, "Controller: Thermal sensor %d temperature is %d Celcius\n", h, static_cast<std::int8_t>(t));
}
}  // namespace

// ---- channels ----

void FindADM1029Fans(AsmData* a, std::uint8_t c) {
  FanControllerState& s = ctl(a, c);
  for (std::uint8_t f = 0; f < kDtFanCount; ++f) {
    if (!fan_in_use(a, f)) continue;
    const AccessDescriptor& d = a->records[kClassFan][f].item.slot[4];
    if (d.kind() != kKindChannel || d.subtype() != 1 || d.b[3] != s.id || (d.b[4] & 1) == 0) continue;
    if (d.b[2] > 7) {
      OSC_OutErr(kMsgWarning, "Fan %d names channel %d of fan controller %d, which has eight: not placed.\n",
                 fan_id(a, f), d.b[2], s.id);
      continue;
    }
    s.fan_used[d.b[2]] = 1;
    s.fan_index[d.b[2]] = f;
  }
}

// Does the same for temperature records, with bit 1 of descriptor byte 4 in place of bit 0. One
// channel number may thus serve both a fan and a sensor.
void FindADM1029ThermalSensors(AsmData* a, std::uint8_t c) {
  FanControllerState& s = ctl(a, c);
  for (std::uint8_t t = 0; t < kDtTempCount; ++t) {
    if (a->table.u8(temp_rec(t)) != 1) continue;
    const AccessDescriptor& d = a->records[kClassSensor][t].item.slot[4];
    if (d.kind() != kKindChannel || d.subtype() != 1 || d.b[3] != s.id || (d.b[4] & 2) == 0) continue;
    if (d.b[2] > 7) {
      OSC_OutErr(kMsgWarning, "Temperature sensor %d names channel %d of fan controller %d, which has eight: not placed.\n",
                 a->table.u8(temp_rec(t) + kTempNumber), d.b[2], s.id);
      continue;
    }
    s.therm_used[d.b[2]] = 1;
    s.therm_sensor[d.b[2]] = t;
  }
}

// ---- handlers ----

void HandlerSetupADM1029Controller(FtrDispatchRecord* r) {
  const std::uint8_t c = r->entry->index;
  if (!valid_controller(c)) return;
  AsmData* a = r->data;
  OSC_OutErr(kMsgTrace, "\n********* ADM1029 SETUP ************");
  // Slot 5 describes the output to set up before the chip is used: subtype 4 of the ASIC kind goes
  // through the scan output, anything else through the IIC output.
  const AccessDescriptor& d = ctl_feature(a, c).item.slot[5];
  if (d.kind() == kKindAsic && d.subtype() == 4)
    SetupScanOutput(a, d);
  else
    SetupIicOutput(a, d);
}

namespace {
// The register list of the ROM block: its first byte says whether it is to
// be applied (1), then (register, value) pairs, within the bytes copied.
void apply_configuration(AsmData* a, std::uint8_t c) {
  const FeatureRecord& fr = ctl_feature(a, c);
  // The length is stored low byte first, so bytes 07 00 mean 7: the flag byte and three pairs.
  std::size_t length = static_cast<std::size_t>(fr.family[8] | fr.family[9] << 8);
  if (length > sizeof a->controller_area[0]) length = sizeof a->controller_area[0];
  const std::uint8_t* block = a->controller_area[c];
  if (length < 1 || block[0] != 1) return;
  // The test on at + 1 keeps a pair whole: with a length of 6, pairs start at 1 and 3 and the odd
  // byte at 5 is ignored.
  for (std::size_t at = 1; at + 1 < length; at += 2) {
    const std::uint8_t reg = block[at], value = block[at + 1];
    std::uint8_t old = 0;
    // This read serves the trace alone. The write below is tried whether or not it succeeds, and a
    // failed write does not stop the rest of the list.
    if (read_reg(a, c, reg, &old))
      OSC_OutErr(kMsgTrace, "Read register value 0x%02X from register 0x%02X\n", old, reg);
    else
      OSC_OutErr(kMsgTrace, "Failed read from register 0x%02X during configuration!\n", reg);
    if (write_reg(a, c, reg, value))
      OSC_OutErr(kMsgTrace, "Wrote register value 0x%02X to register 0x%02X\n", value, reg);
    else
      OSC_OutErr(kMsgTrace, "Failed write to register 0x%02X during configuration!\n", reg);
  }
}
}  // namespace

// Brings the controller up and fills in the starting state of its channels. It returns 0 for an
// index above 4, a controller not marked configured or a failed OsHndHandlerInitialize. After that
// point it returns 1 even if the chip does not answer, and the channels concerned keep an unread
// state. The channel maps must be built before the each_fan and each_thermal walks.
std::uint8_t HandlerInitADM1029Controller(AsmData* a, std::uint8_t c) {
  if (!valid_controller(c)) return 0;
  FanControllerState& s = ctl(a, c);
  if ((s.handling & kConfigured) == 0) return 0;
  RunStepOnce(a, c, HandlerSetupADM1029Controller);
  if (OsHndHandlerInitialize(a, &ctl_feature(a, c).item, c) == 0) return 0;
  s.handling |= kInitialised;
  s.status |= 1;
  FindADM1029Fans(a, c);
  FindADM1029ThermalSensors(a, c);
  apply_configuration(a, c);
  std::uint8_t control = 0;
  if (read_reg(a, c, ax::kAdmControl, &control)) {
    OSC_OutErr(kMsgTrace, "Controller index %d has control register value of 0x%02X\n", c, control);
    // The control register is read after the list has been applied, so the start bit is added to
    // whatever the list left there.
    control |= ax::kAdmControlStart;
    if (write_reg(a, c, ax::kAdmControl, control))
      OSC_OutErr(kMsgTrace, "Wrote control register value of 0x%02X\n", control);
  }
  if (read_reg(a, c, ax::kAdmRevision, &s.revision))
    OSC_OutErr(kMsgTrace, "Controller revision is %X.%X\n", s.revision >> 4, s.revision & 0xF);
  each_fan(s, [&](int h, std::uint8_t f) {
    FanState& fs = a->fans[f];
    if (!read_reg(a, c, static_cast<std::uint8_t>(ax::kAdmFanStatus + h), &s.fan_status[h])) {
      // Without a first status there is nothing to compare later readings with, so the fan is
      // parked and is neither marked initialised nor given a tachometer limit here.
      fs.ctl_state = kStart;
      return;
    }
    if (s.fan_status[h] & ax::kAdmFanAbsent) {
      OSC_OutErr(kMsgTrace, "Fan %d is not present\n", fan_id(a, f));
      set_fan_bit(a, f, kPresentBit, false);
      // An empty slot of a hot-pluggable fan may be filled later, while a fixed fan missing at
      // start is written off at once.
      fs.ctl_state = hot_pluggable(a, f) ? kAbsent : kGone;
    } else {
      OSC_OutErr(kMsgTrace, "Fan %d is present\n", fan_id(a, f));
      set_fan_bit(a, f, kPresentBit, true);
      // Presence alone decides here. A fan that is present but faulty starts as working, so that
      // the first processing pass sees the change and logs the failure.
      fs.ctl_state = kWorking;
    }
    // An absent fixed fan does not get the bit, and enable_channels will then not enable it.
    if (hot_pluggable(a, f) || fan_bit(a, f, kPresentBit)) set_table_bit(a, fan_rec(f) + kState, kInitialised, true);
    // The limit is fetched once, after the register list, so that it reflects any limit the list
    // has programmed.
    if (has_tach(a, f)) read_reg(a, c, static_cast<std::uint8_t>(ax::kAdmTachLimit + h), &s.tach_limit[h]);
  });
  std::uint8_t installed = 0;
  // The result is still 1: the fans are usable, and the sensors are simply not marked present by
  // this call.
  if (!read_reg(a, c, ax::kAdmInstalledThermal, &installed)) return 1;
  OSC_OutErr(kMsgTrace, "Installed thermal sensors: 0x%02X\n", installed);
  each_thermal(s, [&](int h, std::uint8_t t) {
    // The shift binds before the mask, so a value of 0x05 keeps channels 0 and 2.
    if ((installed >> h & 1) == 0) return;
    set_table_bit(a, temp_rec(t) + kTempPresent, 1, true);
    set_table_bit(a, temp_rec(t) + kTempState, kInitialised, true);
    read_temperature(a, c, h, t);
  });
  return 1;
}

// Settles the redundancy of the groups once the first states are known, which is why it requires
// kInitialised. It completes the minimum fan count, decides which missing fans are to be reported,
// marks the redundancy and notes one partner for each fan in a redundant group.
void HandlerPostInitADM1029Controller(AsmData* a, std::uint8_t c) {
  if (!valid_controller(c) || (ctl(a, c).handling & kInitialised) == 0) return;
  RunStepOnce(a, c, HandlerSetupADM1029Controller);
  FanControllerState& s = ctl(a, c);
  each_fan(s, [&](int, std::uint8_t f) {
    std::uint16_t d = fan_primary(a, f);
    // The primary word holds the redundancy bit in bit 0, the count needed for redundancy in bits
    // 1 to 5 and the minimum count in bits 11 to 15.
    const unsigned n = d >> 1 & 0x1F;
    const unsigned w = CountWorkingFansInGroup(a, f);
    unsigned m = 1;
    if (d & 1) {
      m = d >> 11 & 0x1F;
      if (m == 0) {
        // With no minimum given, one fewer than the redundant count is used and written back. A
        // word of 0x0007 has n = 3, so m becomes 2 and the word 0x1007.
        m = n > 0 ? n - 1 : 0;
        d = static_cast<std::uint16_t>((d & 0x07FF) | (m & 0x1F) << 11);
        a->table.set_u16(fan_rec(f) + kPrimary, d);
      }
    }
    // A missing fan that leaves its group below the minimum is entered as working on purpose. If
    // the channel still reads absent, the first processing pass then sees it vanish and logs it;
    // left in kAbsent or kGone it would pass unreported.
    if (w < m && !fan_bit(a, f, kPresentBit)) {
      OSC_OutErr(kMsgTrace, "Marking missing fan %d as present for mincount\n", fan_id(a, f));
      a->fans[f].ctl_state = kWorking;
      set_fan_bit(a, f, kPresentBit, true);
    }
    // Uses the count taken before the fan was marked present, so a fan that is not there does not
    // help its own group to look redundant.
    MarkRedundancyState(a, f, w >= n && (d & 1) != 0);
    if ((d & 1) == 0 || fan_group(a, f) == 0) return;
    for (std::uint8_t p = 0; p < kDtFanCount; ++p)
      if (p != f && fan_in_use(a, p) && fan_group(a, p) == fan_group(a, f) && fan_id(a, p) != fan_id(a, f)) {
        // The first partner in record order is noted and the search ends.
        a->table.set_u8(fan_rec(f) + kPartnerFound, 1);
        a->table.set_u8(fan_rec(f) + kPartnerId, fan_id(a, p));
        break;
      }
  });
}

// First part of a polling pass: refreshes the controller's copies of the chip's registers. The
// process handler judges from these copies and the set handler clears latches from them, so this
// one has to run before both.
void HandlerReadStatusADM1029Controller(FtrDispatchRecord* r) {
  const std::uint8_t c = r->entry->index;
  if (!valid_controller(c)) return;
  AsmData* a = r->data;
  FanControllerState& s = ctl(a, c);
  const bool main = read_reg(a, c, ax::kAdmMainStatus, &s.main_status);
  if (main) OSC_OutErr(kMsgTrace, "Controller: MSR is 0x%02X\n", s.main_status);
  each_fan(s, [&](int h, std::uint8_t f) {
    if (read_reg(a, c, static_cast<std::uint8_t>(ax::kAdmFanStatus + h), &s.fan_status[h]))
      OSC_OutErr(kMsgTrace, "Controller: Fan %d status is 0x%02X\n", h, s.fan_status[h]);
    else
      OSC_OutErr(kMsgTrace, "Failed to read status from fan %d!\n", h);
    // Skipped when the main status could not be read, which leaves the former speed state in the
    // table.
    if (main) a->table.set_u8(fan_rec(f) + kSpeedState, (s.main_status & ax::kAdmMainHighSpeed) ? 2 : 1);
    if (has_tach(a, f)) {
      if (read_reg(a, c, static_cast<std::uint8_t>(ax::kAdmTach + h), &s.tach[h]))
        OSC_OutErr(kMsgTrace, "Controller: Fan %d tachometer is 0x%02X\n", h, s.tach[h]);
      else
        OSC_OutErr(kMsgTrace, "Failed to read tachometer from fan %d!\n", h);
    }
  });
  each_thermal(s, [&](int h, std::uint8_t t) {
    // Sensors the chip did not report as installed during initialisation are not read.
    if ((a->table.u8(temp_rec(t) + kTempPresent) & 1) == 0) return;
    if (read_reg(a, c, static_cast<std::uint8_t>(ax::kAdmThermalStatus + h), &s.therm_status[h]))
      OSC_OutErr(kMsgTrace, "Controller: Thermal sensor %d status is 0x%02X\n", h, s.therm_status[h]);
    else
      OSC_OutErr(kMsgTrace, "Failed to read status from thermal sensor %d!\n", h);
    read_temperature(a, c, h, t);
  });
}

// Second part of the pass: turns the copied registers into fan states, events, reactions,
// redundancy and temperature alarms. The record is marked handled before the index is checked, so
// an index out of range counts as handled too.
void HandlerProcessADM1029Controller(FtrDispatchRecord* r) {
  r->handled = 1;
  const std::uint8_t c = r->entry->index;
  if (!valid_controller(c)) return;
  AsmData* a = r->data;
  FanControllerState& s = ctl(a, c);
  each_fan(s, [&](int h, std::uint8_t f) {
    // Taken before the state machine runs; only the difference from the count after it tells
    // whether the group lost or gained a working fan. A change such as kAbsentFailed to kFailed
    // may leave the count as it was and then causes no reaction.
    const unsigned w0 = CountWorkingFansInGroup(a, f);
    const bool P = reads_present(s, h), G = reads_good(a, s, h, f);
    const std::uint8_t changed =
        hot_pluggable(a, f) ? UpdateHotPlugFanState(a, f, P, G) : UpdateNonHotPlugFanState(a, f, P, G);
    if (fan_bit(a, f, kPresentBit))
      OSC_OutErr(kMsgTrace, "Fan %d is present and is %s", fan_id(a, f), fan_bit(a, f, kFailedBit) ? "failed\n" : "working\n");
    else
      OSC_OutErr(kMsgTrace, "Fan %d is not present\n", fan_id(a, f));
    if (!changed) return;
    const unsigned w1 = CountWorkingFansInGroup(a, f);
    // Read before MarkRedundancyState can switch it, so the failure that costs a group its
    // redundancy is still answered with the word for the redundant state.
    const std::uint16_t word = a->table.u16(fan_rec(f) + kReaction);
    if (w1 < w0) FanReaction(a, f, fan_event(0), word);
    if (w1 > w0) FanReaction(a, f, fan_event(0, true), word);
    const std::uint16_t d = fan_primary(a, f);
    if ((d & 1) == 0) return;
    const unsigned n = d >> 1 & 0x1F;
    OSC_OutErr(kMsgTrace, "Working fan count %d num for red %d\n", w1, n);
    // With n = 3, losing one of three fans gives w1 = 2, so the group stops being redundant. The
    // event is logged on the change alone, because a verdict equal to the stored bit returns
    // first.
    const bool redundant = w1 >= n;
    OSC_OutErr(kMsgTrace, redundant ? "Fan red group %d is redundant\n" : "Fan red group %d is NOT redundant\n",
               fan_group(a, f));
    if (redundant == fan_bit(a, f, kRedundantBit)) return;
    MarkRedundancyState(a, f, redundant);
    OSC_OutErr(kMsgTrace, redundant ? "LOG: Fan red group %d has become redundant\n" : "LOG: Fan red group %d has lost redundancy\n",
               fan_group(a, f));
    log_fan(a, f, fan_event(3, redundant, true));
  });
  // Every fan read (and its group looked at): what was repaired while the
  // driver was away.
  each_fan(s, [&](int, std::uint8_t f) {
    // Fans whose first read failed have not been judged and are left out.
    if (a->fans[f].ctl_state != kStart) OsimlPartEvaluated(a, kDevControllerFan, f);
  });
  each_thermal(s, [&](int, std::uint8_t t) {
    const auto temp = static_cast<std::int8_t>(a->table.u8(temp_rec(t) + kTempCurrent));
    const auto limit = static_cast<std::int8_t>(a->table.u8(temp_rec(t) + kTempThreshold));
    SensorState& st = a->sensors[t];
    // The comparison is signed and strict, with no margin: at a limit of 70, a reading of 71
    // raises the alarm and 70 ends it. The tripped byte is rewritten on each pass, while
    // st.reported limits the event and reaction to the moment of crossing.
    if (temp > limit) {
      a->table.set_u8(temp_rec(t) + kTempTripped, 1);
      if (!st.reported) {
        st.reported = 1;
        OSC_OutErr(kMsgTrace, "Thermal sensor %d has exceeded its threshold\n", t);
        HealthEventAction ev;
        ev.device_type = kDevThermal;
        ev.action_low = 9;
        ThermalReaction(a, ev, t);
      }
    } else {
      a->table.set_u8(temp_rec(t) + kTempTripped, 0);
      if (st.reported) {
        st.reported = 0;
        OSC_OutErr(kMsgTrace, "Thermal sensor %d has dropped below its threshold\n", t);
        HealthEventAction ev;
        ev.device_type = kDevThermal;
        ev.action_low = 9;
        ev.flags = HealthEventAction::kRepair;
        ThermalReaction(a, ev, t);
      }
    }
    TempSensorProcessed(a, t, true);
  });
}

// Last part of the pass: writes back the status registers that had latches set. It works from the
// copies already judged, so latches must not be cleared before the process handler has used them.
void HandlerSetADM1029Controller(FtrDispatchRecord* r) {
  const std::uint8_t c = r->entry->index;
  if (!valid_controller(c)) return;
  AsmData* a = r->data;
  FanControllerState& s = ctl(a, c);
  each_fan(s, [&](int h, std::uint8_t f) {
    if ((s.fan_status[h] & ax::kAdmFanLatches) == 0) {
      OSC_OutErr(kMsgTrace, "Controller: No latches set, skipping latch clear write to status register for fan %d\n", h);
      return;
    }
    std::uint8_t v = static_cast<std::uint8_t>(s.fan_status[h] & ~ax::kAdmFanLatches);
    // A fan that is still too slow gets its slow bit written back as set, so clearing the latches
    // does not hide a condition that persists.
    if (has_tach(a, f) && s.tach[h] > s.tach_limit[h]) v |= ax::kAdmFanSlow;
    if (write_reg(a, c, static_cast<std::uint8_t>(ax::kAdmFanStatus + h), v))
      OSC_OutErr(kMsgTrace, "Controller: Fan %d status set to 0x%02X\n", h, v);
  });
  each_thermal(s, [&](int h, std::uint8_t) {
    if ((s.therm_status[h] & ax::kAdmThermalLatch) == 0) {
      OSC_OutErr(kMsgTrace,
                 "Controller: No latches set, skipping latch clear write to control register for thermal sensor %d\n", h);
      return;
    }
    // The copy is cleared along with the register, and the same byte supplies the value written.
    s.therm_status[h] &= static_cast<std::uint8_t>(~ax::kAdmThermalLatch);
    if (write_reg(a, c, static_cast<std::uint8_t>(ax::kAdmThermalStatus + h), s.therm_status[h]))
      OSC_OutErr(kMsgTrace, "Controller: Thermal sensor %d control set to 0x%02X\n", h, s.therm_status[h]);
  });
}

// Sets the chip's alarm speed to full while the blowout is active and to zero otherwise. If the
// write fails, the table's speed state stays as it was; otherwise it takes the same values as in
// the status read, 2 for high and 1 for normal.
void HandlerBlowoutADM1029Controller(FtrDispatchRecord* r) {
  const std::uint8_t c = r->entry->index;
  if (!valid_controller(c)) return;
  AsmData* a = r->data;
  const bool active = a->blowout.active != 0;
  const std::uint8_t v = active ? 0xFF : 0x00;
  if (!write_reg(a, c, ax::kAdmAlarmSpeed, v)) return;
  OSC_OutErr(kMsgTrace, "Controller index %d - set alarm speed register to 0x%02X\n", c, v);
  each_fan(ctl(a, c), [&](int, std::uint8_t f) { a->table.set_u8(fan_rec(f) + kSpeedState, active ? 2 : 1); });
}

namespace {
// Switches the enabled bit of the mapped channels; the shared enable and disable routines receive
// it as a callback. Disabling applies to all of them, but enabling needs the initialised bit, so a
// channel that never came up stays off.
void enable_channels(AsmData* a, std::uint8_t c, bool on) {
  FanControllerState& s = ctl(a, c);
  each_fan(s, [&](int, std::uint8_t f) {
    if (!on || (a->table.u8(fan_rec(f) + kState) & kInitialised) != 0) set_table_bit(a, fan_rec(f) + kState, kEnabled, on);
  });
  each_thermal(s, [&](int, std::uint8_t t) {
    if (!on || (a->table.u8(temp_rec(t) + kTempState) & kInitialised) != 0)
      set_table_bit(a, temp_rec(t) + kTempState, kEnabled, on);
  });
}
}  // namespace

std::uint8_t HandlerDisableADM1029Controller(AsmData* a, std::uint8_t c, std::uint8_t x, std::uint8_t y,
                                             std::uint8_t act) {
  return FanControllerDisable(a, c, x, y, act, enable_channels);
}

std::uint8_t HandlerEnableADM1029Controller(AsmData* a, std::uint8_t c, std::uint8_t x, std::uint8_t y,
                                            std::uint8_t act) {
  return FanControllerEnable(a, c, x, y, act, enable_channels);
}

// ---- insertion ----

namespace {
// Slots of the entry that runs the whole life of the controller, from initialisation to polling.
// Clearing first matters, since the fillers set different slots and an entry must not keep one
// from another role.
void adm_full(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->Init = HandlerInitADM1029Controller;
  e->PostInit = HandlerPostInitADM1029Controller;
  e->Enable = HandlerEnableADM1029Controller;
  e->Disable = HandlerDisableADM1029Controller;
  e->Setup = HandlerSetupADM1029Controller;
  e->FillDT = FillDTNothing;
  e->ReadStatus = HandlerReadStatusADM1029Controller;
  e->Process = HandlerProcessADM1029Controller;
  e->Set = HandlerSetADM1029Controller;
}
// Polling slots without Init, PostInit, Enable or Disable, which belong to the full entry.
void adm_poll_with_interrupt(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->Setup = HandlerSetupADM1029Controller;
  e->FillDT = FillDTNothing;
  e->ReadStatus = HandlerReadStatusADM1029Controller;
  e->Process = HandlerProcessADM1029Controller;
  e->Set = HandlerSetADM1029Controller;
}
// Slots of the entry that follows the blowout: setup to reach the chip, then the alarm speed.
void adm_blowout(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->Setup = HandlerSetupADM1029Controller;
  e->Blowout = HandlerBlowoutADM1029Controller;
}
}  // namespace

// Returns 1 for an index above 4 or a nonzero answer from OsHndHandlerInsrt, else 0. The
// controller's state is started before the entry is inserted.
std::uint8_t HandlerInsrtADM1029Controller(AsmData* a, std::uint8_t c, FtrEntry* e) {
  if (!valid_controller(c)) return 1;
  StartFanController(a, c);
  // Static, so the table outlives this call. The full set of slots fills two of its four places.
  static const FtrInsertOps kOps{adm_full, adm_poll_with_interrupt, adm_full, adm_blowout};
  return OsHndHandlerInsrt(a, &ctl_feature(a, c).item, c, e, &kOps) != 0 ? 1 : 0;
}

}  // namespace vqxasm
