// Fan speed that follows the zone temperatures: the speed decision every
// speed-controlled fan asks on its blowout pass (the fan-controller action
// table of the blowout state, one entry per zone kind), and the speed-level
// fan controller, which sets one of seven levels through three scan-chain
// output bits of the management ASIC.
#include "driver/common/fanrec.h"
#include "driver/common/features.h"
#include "driver/common/osc.h"

namespace vqxasm {

namespace {
constexpr std::uint8_t kEnabled = 4;
constexpr std::size_t kTempState = 3, kTempLocation = 7, kTempCurrent = 19, kTempThreshold = 21;
constexpr std::size_t kFanInUse = 0, kFanLocation = 7, kSpeedState = 19, kDutyValid = 20, kDuty = 21;

// The state, location and reading offsets above count from the start of one record, so they are
// added to what this or fan_rec returns.
std::size_t temp_rec(std::uint8_t i) { return kDtTempRecords + static_cast<std::size_t>(i) * kDtTempRecordSize; }
std::size_t fan_rec(std::uint8_t i) { return kDtFanRecords + static_cast<std::size_t>(i) * kDtFanRecordSize; }
// Does no range check of its own; callers compare `fan` with kDtFanCount first.
const AccessDescriptor& speed_descriptor(AsmData* a, std::uint8_t fan) {
  return a->records[kClassFan][fan].item.slot[kSlotBlowout];
}
// The output lines are reached through the hardware-access hook of the ASIC
// the descriptor names; one ASIC: the record's hook serves ASIC 0, the only
// one byte 6 can name here.
bool outputs_reachable(AsmData* a, const AccessDescriptor& d) {
  return (d.b[6] & 7) == 0 && a->asic.pOSadvsm != nullptr;
}
}  // namespace

// Indexed by level, as is the percentage table: level 2 has code 6 and reports 40 percent.
const std::uint8_t ucDhfFanSpeeds[7] = {4, 3, 6, 2, 1, 5, 0};
const std::uint8_t ucDhfFanPcts[7] = {20, 30, 40, 50, 60, 80, 100};

// `last` is the remembered temperature and `demand` the sensor's blowout flag. With limit 60,
// hysteresis 5, last 58 and demand set, 60 gives 4, 56 gives 0, 55 gives 3 and 54 gives 1.
std::uint8_t FanCtlCheckState(std::uint8_t t, std::uint8_t last, std::uint8_t hysteresis, std::uint8_t limit,
                              std::uint8_t demand) {
  if (t >= limit) return t > last ? 4 : 0;
  if (!demand) return 0;
  // Compared as int, so a hysteresis larger than the limit goes negative instead of wrapping.
  if (static_cast<int>(t) < static_cast<int>(limit) - hysteresis) return 1;
  if (static_cast<int>(t) < static_cast<int>(last) - 2) return 3;
  return 0;
}

// The first caller for a zone computes the action and leaves its key; callers with another key get
// the same stored action. When the first key comes round again, the action drops to 0, so one
// decision is not applied twice.
std::uint8_t FanCtlDetermineActionForController(std::uint8_t hysteresis, std::uint8_t offset, std::uint8_t key,
                                                std::uint8_t fan, std::uint8_t, AsmData* a) {
  if (fan >= kDtFanCount) return 0;
  const std::uint8_t zone = a->table.u8(fan_rec(fan) + kFanLocation) & 0x1F;
  BlowoutState::FanCtlAction& entry = a->blowout.actions[zone];
  if (!entry.computed) {
    std::uint8_t largest = 0, sensor = 0;
    for (std::uint8_t s = 0; s < kDtTempCount; ++s) {
      const std::size_t r = temp_rec(s);
      // A fan in zone 0 listens to the enabled sensors of every zone.
      if (zone != 0 && (a->table.u8(r + kTempLocation) & 0x1F) != zone) continue;
      if ((a->table.u8(r + kTempState) & kEnabled) == 0) continue;
      SensorState& st = a->sensors[s];
      const std::uint8_t t = a->table.u8(r + kTempCurrent), T = a->table.u8(r + kTempThreshold);
      const std::uint8_t limit = static_cast<std::uint8_t>(T - offset);
      std::uint8_t action;
      // Within 3 of the threshold, history no longer counts: with threshold 70, a reading of 67
      // already asks for full speed.
      if (static_cast<int>(t) >= static_cast<int>(T) - 3)
        action = 6;
      else
        action = FanCtlCheckState(t, st.last_action != 0 ? st.last_action : t, hysteresis, limit, st.blowout);
      // Only a sensor that raises the maximum gets its state updated, so record order matters;
      // action 0 never passes.
      if (action <= largest) continue;
      largest = action;
      sensor = s;
      // Action 3 keeps the old reference, so later computations ask for another step down while
      // the reading stays more than 2 below it.
      if (action != 3) st.last_action = t;
      if (action == 4 || action == 6) st.blowout = 1;
      if (action == 1) st.blowout = 0;
    }
    entry.computed = 1;
    entry.key = key;
    entry.action = largest;
    entry.sensor = sensor;
  } else if (entry.key == key) {
    entry.action = 0;
  }
  return entry.action;
}

// ---- the speed-level controller ----

void DhfCalculateShifts(std::uint8_t mask, std::uint8_t shifts[3]) {
  const std::uint8_t inverted = static_cast<std::uint8_t>(~mask);
  int found = 0;
  shifts[0] = shifts[1] = shifts[2] = 8;  // 8: that bit of the code has no place
  for (std::uint8_t b = 0; b < 8 && found < 3; ++b)
    if (inverted & (1u << b)) shifts[found++] = b;
}

// Level 2 has code 6, binary 110, so shifts 3, 4 and 5 give 0x30. A level above 6 has no code and
// gives 255.
std::uint8_t DhfMorphSpeed(std::uint8_t level, const std::uint8_t shifts[3]) {
  if (level > 6) return 255;
  const std::uint8_t code = ucDhfFanSpeeds[level];
  std::uint8_t out = 0;
  for (int k = 0; k < 3; ++k)
    if ((code >> k & 1) != 0 && shifts[k] < 8) out = static_cast<std::uint8_t>(out | 1u << shifts[k]);
  return out;
}

// `bits` goes to the hardware, but the table and the result come from the fan's speed_level, which
// must therefore be set before the call. The table is updated even when the outputs cannot be
// reached.
std::uint8_t DhfSetFanSpeed(AsmData* a, std::uint8_t fan, std::uint8_t bits) {
  if (fan >= kDtFanCount) return 0;
  const AccessDescriptor& d = speed_descriptor(a, fan);
  if (outputs_reachable(a, d)) {
    HwAccessRequest r;
    r.type = 3;
    r.reg_index = d.b[3];
    r.and_mask = d.b[4];
    r.or_mask = bits;
    r.apply_and = d.b[2] & 1;
    r.apply_or = 1;
    r.asic = &a->asic;
    r.data_block = a;
    a->asic.pOSadvsm(&r);
  }
  const std::uint8_t level = a->fans[fan].speed_level;
  const std::uint8_t pct = level <= 6 ? ucDhfFanPcts[level] : 100;
  DataTable& t = a->table;
  // State 2 marks the top speed, either level 6 or the descriptor's own maximum in byte 7.
  t.set_u8(fan_rec(fan) + kSpeedState, level == 6 || level == d.b[7] ? 2 : 1);
  t.set_u8(fan_rec(fan) + kDutyValid, 1);
  t.set_u8(fan_rec(fan) + kDuty, pct);
  return pct;
}

namespace {
std::uint8_t write_level(AsmData* a, std::uint8_t fan) {
  std::uint8_t shifts[3];
  DhfCalculateShifts(speed_descriptor(a, fan).b[4], shifts);
  return DhfSetFanSpeed(a, fan, DhfMorphSpeed(a->fans[fan].speed_level, shifts));
}
}  // namespace

std::uint8_t DhfFanSpeedAdjustPerDevice(AsmData* a, std::uint8_t fan) {
  if (fan >= kDtFanCount || a->table.u8(fan_rec(fan) + kFanInUse) != 1) return 0;
  const AccessDescriptor& d = speed_descriptor(a, fan);
  const std::uint8_t action = FanCtlDetermineActionForController(d.b[9], d.b[10], d.b[11], fan, d.b[6] & 7, a);
  if (action == 0) return 0;
  // A reference, so write_level below sees the changed level.
  std::uint8_t& level = a->fans[fan].speed_level;
  const std::uint8_t max = d.b[7];
  switch (action) {
    case 2:
    case 3: {
      const std::uint8_t step = action == 2 ? 2 : 1;
      // Stops at 0, as the unsigned level would otherwise wrap.
      level = level > step ? static_cast<std::uint8_t>(level - step) : 0;
      break;
    }
    case 4:
    case 5:
      if (level <= 6) {
        const int up = level + (action == 5 ? 2 : 1);
        // Going up stops at max, but a level already above it is kept: with max 5, level 4 plus 2
        // gives 5, while level 6 stays 6.
        level = static_cast<std::uint8_t>(up > max ? (level > max ? level : max) : up);
      }
      break;
    case 6:
      level = max;
      break;
    default:
      break;
  }
  write_level(a, fan);
  return 1;
}

// Starts the fan at the lowest level; it is recorded as having answered only when its outputs can
// be reached.
std::uint8_t HandlerInitDhf(AsmData* a, std::uint8_t fan) {
  OSC_OutErr(kMsgTrace, "\n** HandlerInitDhf %d **\n", fan);
  if (fan >= kDtFanCount) return 0;
  a->fans[fan].speed_level = 0;
  write_level(a, fan);
  if (outputs_reachable(a, speed_descriptor(a, fan))) fanrec::speed_fan_answered(a, fan);
  a->blowout.state = 3;
  return 1;
}

void HandlerBlowoutDhf(FtrDispatchRecord* r) {
  const std::uint8_t fan = r->entry->index;
  OSC_OutErr(kMsgTrace, "\n** HandlerBlowoutDhf %d **\n", fan);
  DhfFanSpeedAdjustPerDevice(r->data, fan);
}

void InsrtDhfBlowoutFuncs(FtrEntry* e) {
  // Must come first, since it would wipe the two handlers set below.
  ClearHandlerSlots(e);
  e->Init = HandlerInitDhf;
  e->Blowout = HandlerBlowoutDhf;
}

}  // namespace vqxasm
