// Temperature sensors: the basic family (a thermal signal that trips: basic
// sensors, TC610, TC620 and a power supply's own sensor), the LM75 and the
// MAX1617 read over IIC and compared with a threshold; the reaction to a trip
// or its end (event, shutdown request, fan blowout demand, health indicator).
#include <cstring>

#include "driver/common/features.h"
#include "driver/common/iic.h"
#include "driver/common/osc.h"
#include "driver/common/osiml.h"
#include "driver/common/shaft.h"

namespace vqxasm {

namespace {
constexpr std::uint8_t kConfigured = 1, kInitialised = 2, kEnabled = 4;
constexpr std::uint8_t kTypeLm75 = 4, kTypeMax1617 = 5, kTypeSupplySensor = 12;
// Device kinds: 48 a basic sensor, and an LM75 that trips; 49 an LM75 back
// below its threshold and a MAX1617 either way; 50 a power supply's sensor.
constexpr std::uint16_t kKindTemp = 48, kKindTempLimit = 49, kKindSupply = 50;
constexpr std::uint16_t kActionTemp = 9, kActionSupply = 8;
// Offsets of a sensor record.
constexpr std::size_t kPresent = 1, kState = 3, kNumber = 5, kType = 6, kLocation = 7, kReaction = 11, kRead = 13,
                      kFlags = 14, kTripped = 16, kShown = 17, kCurrentValid = 18, kCurrent = 19,
                      kThresholdValid = 20, kThreshold = 21;
// The first temperature entry of a power-supply record (the supply's own sensor).
constexpr std::size_t kSupplyTemperature = 378;

// Byte offset of a sensor's record in the data table. The field constants above are added to it,
// so sensor 2 has its type at kDtTempRecords + 2 * kDtTempRecordSize + 6.
std::size_t rec(std::uint8_t i) { return kDtTempRecords + static_cast<std::size_t>(i) * kDtTempRecordSize; }
FeatureRecord& feature(AsmData* a, std::uint8_t i) { return a->records[kClassSensor][i]; }
SensorState& state(AsmData* a, std::uint8_t i) { return a->sensors[i]; }
bool valid_index(std::uint8_t i) { return i < kDtTempCount; }
std::uint8_t type_of(AsmData* a, std::uint8_t i) { return a->table.u8(rec(i) + kType); }
// When this flag is set the threshold in the table is final: the LM75 and MAX1617 code then
// neither reads a limit from the chip nor writes one.
bool threshold_fixed(AsmData* a, std::uint8_t i) { return (a->table.u16(rec(i) + kFlags) & 0x04) != 0; }
// Chooses between the two channels of a MAX1617, the remote diode and the chip's own sensor. The
// register helpers further down depend on it.
bool remote(AsmData* a, std::uint8_t i) { return (a->table.u16(rec(i) + kFlags) & 0x01) != 0; }
// A reading with bit 7 set (below zero or no reading) counts as 1 degree.
std::uint8_t degrees(std::uint8_t v) { return (v & 0x80) != 0 ? 1 : v; }

// The IIC device of slot 4: its master, or null when the slot names none.
IicMaster* iic_of(AsmData* a, std::uint8_t i) {
  // The slot must be of the IIC kind and have a nonzero address. Master numbers above 3 are
  // clamped to 3, and an unregistered master gives null, which the register helpers below turn
  // into a plain failure.
  const AccessDescriptor& d = feature(a, i).item.slot[4];
  if (d.kind() != kKindIic || d.b[2] == 0) return nullptr;
  IicMaster& m = a->iic[d.b[3] > 3 ? 3 : d.b[3]];
  return m.registered ? &m : nullptr;
}
const std::uint8_t* address_of(AsmData* a, std::uint8_t i) { return &feature(a, i).item.slot[4].b[2]; }

bool read_reg(AsmData* a, std::uint8_t i, std::uint8_t reg, std::uint8_t* out) {
  IicMaster* m = iic_of(a, i);
  return m != nullptr && IICGenericRead(m, address_of(a, i), reg, out, false, true) == 0;
}
bool write_reg(AsmData* a, std::uint8_t i, std::uint8_t reg, std::uint8_t value) {
  IicMaster* m = iic_of(a, i);
  return m != nullptr && IICGenericWrite(m, address_of(a, i), reg, value, false) == 0;
}
// An LM75 temperature register: whole degrees, then 0.
bool write_degrees(AsmData* a, std::uint8_t i, std::uint8_t reg, std::uint8_t value) {
  IicMaster* m = iic_of(a, i);
  const std::uint8_t data[2] = {value, 0};
  return m != nullptr && IICGenericWriteN(m, address_of(a, i), reg, data, 2, false) == 0;
}

// Gives the sensor its index plus one as number, in the table and in the driver state, but only
// where the number is still 0. A number that is already there is kept.
void give_number(AsmData* a, std::uint8_t i) {
  DataTable& t = a->table;
  if (t.u8(rec(i) + kNumber) == 0) t.set_u8(rec(i) + kNumber, static_cast<std::uint8_t>(i + 1));
  if (state(a, i).number == 0) state(a, i).number = static_cast<std::uint8_t>(i + 1);
}

// The value is stored together with its valid and shown flags, so the flags never announce a
// temperature that was not read. Callers skip this on a failed read, which leaves the last good
// value in place.
void store_temperature(AsmData* a, std::uint8_t i, std::uint8_t v) {
  DataTable& t = a->table;
  t.set_u8(rec(i) + kCurrent, v);
  t.set_u8(rec(i) + kShown, 1);
  t.set_u8(rec(i) + kCurrentValid, 1);
  t.set_u8(rec(i) + kRead, 1);
  state(a, i).last = v;
}

void store_threshold(AsmData* a, std::uint8_t i, std::uint8_t v) {
  DataTable& t = a->table;
  t.set_u8(rec(i) + kThreshold, v);
  t.set_u8(rec(i) + kShown, 1);
  t.set_u8(rec(i) + kThresholdValid, 1);
}

// The reaction to a trip (repair flag clear) or its end; `supply` for the
// basic family (a power supply's own sensor reports for its supply).
void reaction(AsmData* a, std::uint8_t i, HealthEventAction ev, bool supply) {
  // The reaction byte of the record decides what follows a trip, bit by bit. The same bits are
  // read again when the trip ends, so the end reverses what the trip began: the blowout demand is
  // dropped and the shutdown call is made with the repair code.
  DataTable& t = a->table;
  const std::uint8_t r = t.u8(rec(i) + kReaction);
  const bool repair = ev.repair();
  SensorState& s = state(a, i);
  if (r & 0x01) ev.flags |= HealthEventAction::kShutdown;
  // Bit 1 needs the system's consent: the hook must exist and return 1. Bit 0 asks for the
  // shutdown without that question.
  if ((r & 0x02) && OSPtrs.GetEAAS != nullptr && OSPtrs.GetEAAS() == 1) ev.flags |= HealthEventAction::kShutdown;
  if (r & 0x04) {
    ev.flags |= HealthEventAction::kNoLog;
    // The flag per sensor makes each one count at most once. Two tripped sensors give a count of
    // 2; when one recovers it is 1 and the demand stands until the other recovers too. Without the
    // flag a repeated trip would raise the count for good.
    if (!repair && !s.blowout) {
      s.blowout = 1;
      ++a->blowout.count;
    } else if (repair && s.blowout) {
      s.blowout = 0;
      if (a->blowout.count > 0) --a->blowout.count;
    }
  }
  if (r & 0x08) ev.flags |= HealthEventAction::kModifier;
  if (r & 0x80) {
    // The number is assigned before the event is logged and before it is passed to the shutdown
    // call below, so neither sees a 0 on this path.
    give_number(a, i);
    if (a->cru_support & 0x2) {
      CruSetTemperatureState(a, ev, 4, 0);
    }
  }
  std::uint8_t index = i;
  if (supply && type_of(a, i) == kTypeSupplySensor) {
    // Bits 5 to 9 of the location hold the supply's number, counted from 1. A location of 0x0042
    // shifted right by 5 gives 2, which is supply index 1. Zero or a number beyond the table
    // leaves the event with the sensor itself.
    const std::uint8_t zone = static_cast<std::uint8_t>(t.u16(rec(i) + kLocation) >> 5 & 0x1F);
    if (zone >= 1 && zone <= kDtPowerCount) {
      index = static_cast<std::uint8_t>(zone - 1);
      t.set_u8(kDtPowerRecords + index * kDtPowerRecordSize + kSupplyTemperature, t.u8(rec(i) + kThreshold));
      ev.device_type = kKindSupply;
      ev.action_low = kActionSupply;
    }
  }
  // Logged before the shutdown is scheduled, so the cause is handed over first. By now kind,
  // action and index may have been changed to those of a power supply.
  OsimlLogEvent(a, ev, index, 0);
  if ((ev.flags & HealthEventAction::kShutdown) && OSPtrs.ScheduleOSShutdown != nullptr)
    OSPtrs.ScheduleOSShutdown(t.u8(rec(i) + kNumber), repair ? 129 : kShutdownOverheat);
}

// Builds an event for a trip, or for its end when repair is true. The kind is left to the caller
// because the sensor families use different ones; reaction adds the remaining flags.
HealthEventAction temp_event(std::uint16_t kind, bool repair) {
  HealthEventAction ev;
  ev.device_type = kind;
  ev.action_low = kActionTemp;
  if (repair) ev.flags |= HealthEventAction::kRepair;
  return ev;
}

}  // namespace

void TempSensorProcessed(AsmData* a, std::uint8_t i, bool chip) {
  // A chip sensor counts as evaluated only once it holds a valid temperature, so one that was
  // never read, or was mapped out, is not reported. Basic sensors have no reading to wait for.
  if (valid_index(i) && (!chip || a->table.u8(rec(i) + kCurrentValid) != 0)) OsimlPartEvaluated(a, kKindTemp, i);
}

// ---- the basic family ----

std::uint8_t BasicTempWorking(const AccessDescriptor& monitor, std::uint32_t reading) {
  // Returns 1 for a sensor that has not tripped. For an ASIC signal, bit 0x20 gives the level that
  // means normal: with the bit set a reading of 1 is normal and 0 is a trip, and with it clear the
  // other way round.
  if (monitor.kind() == kKindEventGroup) return monitor.subtype() == 1 ? 1 : 0;
  if (monitor.kind() != kKindAsic || monitor.subtype() != 2) return 0;
  const bool polarity = (monitor.b[3] & 0x20) != 0;
  return (reading != 0) == polarity ? 1 : 0;
}

void HandlerReadStatusBasicTemp(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  if (!valid_index(i)) return;
  const HealthItem& item = feature(r->data, i).item;
  // The order is fixed: HandlerProcessBasicTemp takes the first value as the thermal signal, and
  // the second belongs to presence detection.
  r->work->set_first(OsHndHandlerRead(r, &item.slot[kSlotMonitor]));
  r->work->set_second(OsHndHandlerRead(r, &item.slot[kSlotDetect]));
}

// Finds out whether the sensor is there and prepares it. The other two families call it as well,
// for the presence and initialisation steps they share. An absent sensor still returns 1 but does
// not get the initialised bit.
std::uint8_t HandlerInitBasicTemp(AsmData* a, std::uint8_t i) {
  if (!valid_index(i)) return 0;
  DataTable& t = a->table;
  if ((t.u8(rec(i) + kState) & kConfigured) == 0) return 0;
  FtrWorkBuffer work;
  if (OneShotReadAndVerify(a, i, HandlerReadStatusBasicTemp, &work) == 0) return 0;
  const HealthItem& item = feature(a, i).item;
  // A sensor without a detect slot cannot be looked for, so it counts as present.
  const std::uint8_t present = item.slot[kSlotDetect].kind() == 0 ? 1 : OsHndHandlerPresent(&item.slot[kSlotDetect], &work);
  // Only bit 0 of the byte is replaced; the other bits keep their values.
  t.set_u8(rec(i) + kPresent, static_cast<std::uint8_t>((t.u8(rec(i) + kPresent) & ~1) | present));
  if (!present) return 1;
  // Starting from not tripped means that a sensor already too hot at start differs from the stored
  // state on its first pass, and so is reported.
  t.set_u8(rec(i) + kTripped, 0);
  if (OsHndHandlerInitialize(a, &feature(a, i).item, i) != 0) t.set_u8(rec(i) + kState, t.u8(rec(i) + kState) | kInitialised);
  return 1;
}

// Enabling works on the state byte of the record and not on the chip's registers, so the LM75 and
// MAX1617 entries use this pair of functions too.
std::uint8_t HandlerEnableBasicTemp(AsmData* a, std::uint8_t i, std::uint8_t x, std::uint8_t y, std::uint8_t act) {
  return valid_index(i) ? BasicFeatureEnable(a, rec(i), &feature(a, i).item, x, y, act) : 0;
}
std::uint8_t HandlerDisableBasicTemp(AsmData* a, std::uint8_t i, std::uint8_t x, std::uint8_t y, std::uint8_t act) {
  return valid_index(i) ? BasicFeatureDisable(a, rec(i), &feature(a, i).item, x, y, act) : 0;
}

void DealWithBasicTemp(AsmData* a, std::uint8_t i, bool tripped) {
  reaction(a, i, temp_event(kKindTemp, !tripped), true);
}

// Compares the signal with the state stored on the previous pass and reacts only to a change,
// while the sensor is present. The old state has to be read before the new one is written over it.
void HandlerProcessBasicTemp(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  r->handled = 1;
  if (!valid_index(i)) return;
  AsmData* a = r->data;
  DataTable& t = a->table;
  const HealthItem& item = feature(a, i).item;
  const std::uint8_t present =
      item.slot[kSlotDetect].kind() == 0 ? 1 : OsHndHandlerPresent(&item.slot[kSlotDetect], r->work);
  const bool tripped = BasicTempWorking(item.slot[kSlotMonitor], r->work->first()) == 0;
  const bool was = t.u8(rec(i) + kTripped) != 0;
  t.set_u8(rec(i) + kPresent, static_cast<std::uint8_t>((t.u8(rec(i) + kPresent) & ~1) | present));
  t.set_u8(rec(i) + kTripped, tripped ? 1 : 0);
  if (present && tripped != was) {
    DealWithBasicTemp(a, i, tripped);
    // A fresh trip leaves handled at 0; a steady state or a recovery leaves it at 1.
    if (tripped) r->handled = 0;
  }
  TempSensorProcessed(a, i, false);
}

std::uint8_t HandlerBasicTempThresholdCheck(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  if (!valid_index(i)) return 0;
  AsmData* a = r->data;
  // Below the permitted event rate nothing is changed. Above it the sensor is recorded as tripped
  // and the full reaction runs, before monitoring is turned off and no further event could bring
  // the trip to light.
  if (!FeatureEventRateExceeded(feature(a, i))) return 0;
  a->table.set_u8(rec(i) + kTripped, 1);
  DealWithBasicTemp(a, i, true);
  DisableEventMonitoring(r, "Temperature sensor #%d has been disabled.\n", a->table.u8(rec(i) + kNumber));
  return 1;
}

// ---- LM75 ----

std::uint8_t LM75SetTempThreshold(AsmData* a, std::uint8_t i, std::uint8_t t) {
  // A fixed threshold counts as success although nothing is written, so the caller need not treat
  // that case separately.
  if (threshold_fixed(a, i)) return 1;
  // Register 3 is the LM75's trip point and register 2 its hysteresis, the temperature at which
  // the output lets go. A threshold of 70 writes 70 and 65, so the output does not flicker around
  // a single value.
  if (!write_degrees(a, i, 3, t) || !write_degrees(a, i, 2, static_cast<std::uint8_t>(t - 5))) return 0;
  std::uint8_t v = 0;
  // This read serves the trace alone: if it fails the message is left out, and the result is still
  // 1.
  if (read_reg(a, i, 0, &v)) OSC_OutErr(kMsgTrace, "LM75 %d should force Fans high at %d Celsius.\n", i + 1, t);
  return 1;
}

void LM75GetAllDataPerDevice(AsmData* a, std::uint8_t i) {
  DataTable& t = a->table;
  // Fills the table record from the chip. Header, presence and number are set even when there is
  // no IIC access, so the sensor still shows up in the table.
  t.set_u8(kDtTempHeader + 1, 1);
  t.set_u8(rec(i) + kPresent, t.u8(rec(i) + kPresent) | 1);
  give_number(a, i);
  if (iic_of(a, i) == nullptr) return;
  std::uint8_t v = 0;
  if (read_reg(a, i, 0, &v)) store_temperature(a, i, degrees(v));
  // The chip's limit is taken only when the table has none. A threshold already in the record wins
  // and is later written to the chip by HandlerInitLM75Temp.
  if (t.u8(rec(i) + kThreshold) == 0 && !threshold_fixed(a, i) && read_reg(a, i, 3, &v)) {
    store_threshold(a, i, v);
    t.set_u8(rec(i) + kRead, 1);
  }
  OSC_OutErr(kMsgTrace, "Temperature LM75 %d is %d Celsius with threshold of %d Celsius.\n", i + 1,
             t.u8(rec(i) + kCurrent), t.u8(rec(i) + kThreshold));
}

void HandlerSetupLM75Temp(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  if (valid_index(i)) SetupScanOutput(r->data, feature(r->data, i).item.slot[5]);
}

std::uint8_t HandlerInitLM75Temp(AsmData* a, std::uint8_t i) {
  // All sensor families share one index range, so the type is checked to keep this code away from
  // a record of another family.
  if (!valid_index(i) || type_of(a, i) != kTypeLm75 || (a->table.u8(rec(i) + kState) & kConfigured) == 0) return 0;
  SetupScanOutput(a, feature(a, i).item.slot[5]);
  HandlerInitBasicTemp(a, i);
  LM75GetAllDataPerDevice(a, i);
  // Must follow LM75GetAllDataPerDevice, which may just have filled in the threshold. The other
  // way round, a record without one would write 0 to the chip as its trip point.
  if (iic_of(a, i) != nullptr) LM75SetTempThreshold(a, i, a->table.u8(rec(i) + kThreshold));
  return 1;
}

void HandlerReadStatusLM75Temp(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  AsmData* a = r->data;
  if (!valid_index(i) || type_of(a, i) != kTypeLm75 || iic_of(a, i) == nullptr) return;
  std::uint8_t v = 0;
  // After a failed read the stored temperature stays as it was, and HandlerProcessLM75Temp
  // compares that older value.
  if (!read_reg(a, i, 0, &v)) {
    OSC_OutErr(kMsgTrace, "(REFRESH FAILED!) ");
    return;
  }
  OSC_OutErr(kMsgTrace, "(Clean data) ");
  store_temperature(a, i, degrees(v));
}

void HandlerProcessLM75Temp(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  r->handled = 1;
  AsmData* a = r->data;
  if (!valid_index(i) || type_of(a, i) != kTypeLm75) return;
  DataTable& t = a->table;
  SensorState& s = state(a, i);
  const std::uint8_t v = t.u8(rec(i) + kCurrent), limit = t.u8(rec(i) + kThreshold);
  // The comparison is strict: with a limit of 70, a reading of 70 is normal and 71 trips. A value
  // of 0xFF is never taken as a trip.
  if (v > limit && v != 0xFF) {
    t.set_u8(rec(i) + kTripped, 1);
    OSC_OutErr(kMsgTrace, "Temp LM75 %d at %d Celsius has tripped.\n", i + 1, v);
    // The reported flag limits this to one event per trip, however many passes the sensor stays
    // hot, and makes sure an end is reported only after a trip was.
    if (!s.reported) {
      s.reported = 1;
      reaction(a, i, temp_event(kKindTemp, false), false);
    }
  } else {
    t.set_u8(rec(i) + kTripped, 0);
    if (s.reported) {
      s.reported = 0;
      reaction(a, i, temp_event(kKindTempLimit, true), false);
    }
  }
  TempSensorProcessed(a, i, true);
}

// ---- MAX1617 ----

namespace {
// The MAX1617 has separate registers for its two channels, and different addresses for reading and
// writing the same limit. The remote high limit, for instance, is read at 7 and written at 13.
// These helpers keep the pairs together.
std::uint8_t temp_reg(AsmData* a, std::uint8_t i) { return remote(a, i) ? 1 : 0; }
std::uint8_t high_read(AsmData* a, std::uint8_t i) { return remote(a, i) ? 7 : 5; }
std::uint8_t high_write(AsmData* a, std::uint8_t i) { return remote(a, i) ? 13 : 11; }
std::uint8_t low_read(AsmData* a, std::uint8_t i) { return remote(a, i) ? 8 : 6; }
std::uint8_t low_write(AsmData* a, std::uint8_t i) { return remote(a, i) ? 14 : 12; }
// Tests the index first, since the type and the IIC slot are looked up with it.
bool is_max(AsmData* a, std::uint8_t i) {
  return valid_index(i) && type_of(a, i) == kTypeMax1617 && iic_of(a, i) != nullptr;
}
// A limit register read; the ROM's fixed threshold stands in for it.
bool read_limit(AsmData* a, std::uint8_t i, std::uint8_t reg, std::uint8_t* out) {
  if (threshold_fixed(a, i)) {
    *out = a->table.u8(rec(i) + kThreshold);
    return true;
  }
  return read_reg(a, i, reg, out);
}
// A fixed threshold counts as written without touching the chip, so callers see success and carry
// on.
bool write_limit(AsmData* a, std::uint8_t i, std::uint8_t reg, std::uint8_t v) {
  return threshold_fixed(a, i) || write_reg(a, i, reg, v);
}

void read_max_temperature(AsmData* a, std::uint8_t i) {
  std::uint8_t v = 0;
  if (!read_reg(a, i, temp_reg(a, i), &v)) {
    OSC_OutErr(kMsgTrace, "(Refresh failed!) ");
    return;
  }
  OSC_OutErr(kMsgTrace, "(Clean data) ");
  // An answer from the chip proves the sensor is there, so presence is set even if the reading
  // itself is rejected next.
  a->table.set_u8(rec(i) + kPresent, a->table.u8(rec(i) + kPresent) | 1);
  // A reading of 127, the top of the signed range, is not stored. The previous temperature stays,
  // so it cannot set off a trip.
  if (v == 127) {
    OSC_OutErr(kMsgTrace, "Rejecting 127 degree reading ");
    return;
  }
  store_temperature(a, i, degrees(v));
}
}  // namespace

std::uint8_t MAX1617IsSensorValid(AsmData* a, std::uint8_t i) {
  // The chip's own sensor is always accepted. A remote one is refused when the status shows an
  // open diode or the stored temperature is 0, which is also what a record without a reading
  // holds. Temperature and status must therefore have been fetched by MAX1617GetAllDataPerDevice
  // before this is asked.
  if (!remote(a, i)) return 1;
  const auto t = static_cast<std::int8_t>(a->table.u8(rec(i) + kCurrent));
  return (state(a, i).status & 0x04) == 0 && t != 0 && t >= -54 ? 1 : 0;
}

// Takes a sensor without a usable diode out of service. Clearing the enabled bit makes the read
// and process handlers pass it by, and clearing the valid flags keeps its old values from being
// shown.
void MAX1617MapOutThisSensor(AsmData* a, std::uint8_t i) {
  DataTable& t = a->table;
  t.set_u8(rec(i) + kShown, 0);
  t.set_u8(rec(i) + kCurrentValid, 0);
  t.set_u8(rec(i) + kThresholdValid, 0);
  t.set_u8(rec(i) + kState, static_cast<std::uint8_t>(t.u8(rec(i) + kState) & ~(kEnabled | kInitialised)));
  t.set_u8(rec(i) + kPresent, static_cast<std::uint8_t>(t.u8(rec(i) + kPresent) & ~1));
  OSC_OutErr(kMsgTrace, "Disabling Maxim temp sensor %d\n", i + 1);
  // 127 is the highest limit a signed byte can hold, which moves the alarm as far out of the way
  // as the register allows. With a fixed threshold nothing is written.
  write_limit(a, i, high_write(a, i), 127);
}

void MAX1617GetAllDataPerDevice(AsmData* a, std::uint8_t i) {
  if ((a->table.u8(rec(i) + kState) & kConfigured) == 0) return;
  read_max_temperature(a, i);
  DataTable& t = a->table;
  // Only an empty threshold is filled from the chip, so a value already in the record survives and
  // is written back during initialisation.
  if (t.u8(rec(i) + kThreshold) == 0) {
    std::uint8_t v = 0;
    if (read_limit(a, i, high_read(a, i), &v)) {
      store_threshold(a, i, v);
      OSC_OutErr(kMsgTrace, "(Clean threshold read) ");
    } else {
      OSC_OutErr(kMsgTrace, "(Threshold read failed!) ");
    }
  }
  OSC_OutErr(kMsgTrace, "Maxim temp sensor %2d is %3d Celcius with a threshold of %3d\n", i + 1,
             t.u8(rec(i) + kCurrent), t.u8(rec(i) + kThreshold));
  std::uint8_t status = 0;
  if (!read_reg(a, i, 2, &status)) {
    OSC_OutErr(kMsgTrace, "Failed to read status from Maxim temp sensor %2d\n", i + 1);
    return;
  }
  // Kept for MAX1617IsSensorValid, which looks at the open-diode bit. If the status read fails,
  // the earlier value remains.
  state(a, i).status = status;
  OSC_OutErr(kMsgTrace, "with status %2xh ( ", status);
  static const char* const kBits[8] = {nullptr, nullptr, "remote diode open ", "remote low ", "remote high ",
                                       "local low ", "local high ", "converting "};
  // The loop starts at bit 2 because the two lowest bits have no text. A status of 0x44 has bits 2
  // and 6 set and prints the open remote diode and the high local temperature.
  for (int b = 2; b < 8; ++b)
    if (status & (1u << b)) OSC_OutErr(kMsgTrace, "%s", kBits[b]);
  // 0x78 covers bits 3 to 6, the four limit alarms. An open diode or a running conversion is not a
  // thermal alarm, so this text may appear next to either.
  if ((status & 0x78) == 0) OSC_OutErr(kMsgTrace, "no thermal alarms ");
  OSC_OutErr(kMsgTrace, ") ");
}

void MAX1617InitIICPerDevice(AsmData* a, std::uint8_t i) {
  DataTable& t = a->table;
  if ((t.u8(rec(i) + kState) & kConfigured) == 0) return;
  // Written as a byte, 128 is 0x80, which the chip reads as -128: the lowest possible limit, so
  // low temperatures raise no alarm.
  if (write_limit(a, i, low_write(a, i), 128))
    OSC_OutErr(kMsgTrace, "Wrote threshold of %d to Maxim temp sensor %d.\n", 128, i + 1);
  else
    OSC_OutErr(kMsgTrace, "Failed to set low threshold for Maxim temp sensor %d\n", i + 1);
  std::uint8_t back = 0;
  if (read_limit(a, i, low_read(a, i), &back)) OSC_OutErr(kMsgTrace, "Low threshold reads %d.\n", back);
  // Decided before the initialised bit and the high limit are set. A sensor that is mapped out
  // leaves here with its limit at 127, which the write below would otherwise replace.
  if (!MAX1617IsSensorValid(a, i)) {
    MAX1617MapOutThisSensor(a, i);
    return;
  }
  t.set_u8(rec(i) + kState, t.u8(rec(i) + kState) | kInitialised);
  const std::uint8_t limit = t.u8(rec(i) + kThreshold);
  if (write_limit(a, i, high_write(a, i), limit))
    OSC_OutErr(kMsgTrace, "Maxim temp sensor %d has threshold set at %d Celcius.\n", i + 1, limit);
  else
    OSC_OutErr(kMsgTrace, "Failed to set threshold for Maxim temp sensor %d\n", i + 1);
}

void HandlerSetupMaxim1617Temp(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  AsmData* a = r->data;
  if (!valid_index(i)) return;
  const AccessDescriptor& d = feature(a, i).item.slot[5];
  // The output may hang on the scan chain or on an IIC device; only an ASIC descriptor of subtype
  // 4 goes to the scan chain.
  if (d.kind() == kKindAsic && d.subtype() == 4)
    SetupScanOutput(a, d);
  else
    SetupIicOutput(a, d);
}

std::uint8_t HandlerInitMaxim1617Temp(AsmData* a, std::uint8_t i) {
  if (!valid_index(i) || type_of(a, i) != kTypeMax1617 || (a->table.u8(rec(i) + kState) & kConfigured) == 0) return 0;
  RunStepOnce(a, i, HandlerSetupMaxim1617Temp);
  // Runs before the IIC steps because it settles presence and may set the initialised bit;
  // MAX1617InitIICPerDevice afterwards confirms or withdraws that bit.
  HandlerInitBasicTemp(a, i);
  if (iic_of(a, i) == nullptr) return 1;
  MAX1617GetAllDataPerDevice(a, i);
  MAX1617InitIICPerDevice(a, i);
  return 1;
}

void HandlerReadStatusMaxim1617Temp(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  AsmData* a = r->data;
  // Unlike the LM75 handler this one needs the enabled bit, which keeps mapped-out sensors from
  // being read again and marked present.
  if (!is_max(a, i) || (a->table.u8(rec(i) + kState) & kEnabled) == 0) return;
  read_max_temperature(a, i);
}

void HandlerProcessMaxim1617Temp(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  r->handled = 1;
  AsmData* a = r->data;
  if (!is_max(a, i) || (a->table.u8(rec(i) + kState) & kEnabled) == 0) return;
  DataTable& t = a->table;
  SensorState& s = state(a, i);
  const std::uint8_t v = t.u8(rec(i) + kCurrent), limit = t.u8(rec(i) + kThreshold);
  // Both values are compared as signed degrees, and reaching the limit already counts: with a
  // limit of 85, 84 is normal and 85 trips, whereas the LM75 trips one degree later. 0xFF is
  // treated as below the limit.
  if (static_cast<std::int8_t>(v) < static_cast<std::int8_t>(limit) || v == 0xFF) {
    t.set_u8(rec(i) + kTripped, 0);
    if (s.reported) {
      s.reported = 0;
      reaction(a, i, temp_event(kKindTempLimit, true), false);
      OSC_OutErr(kMsgTrace, "Maxim 1617 %d is below its high temp threshold.\n", i + 1);
    }
  } else {
    t.set_u8(rec(i) + kTripped, 1);
    if (!s.reported) {
      OSC_OutErr(kMsgTrace, "Maxim 1617 %d with temp %d and threshold %d Celcius has tripped its high temp alarm.\n",
                 i + 1, v, limit);
      // Set before the reaction runs and cleared only on the way back below the limit, so a hot
      // sensor gives one event and one blowout demand.
      s.reported = 1;
      reaction(a, i, temp_event(kKindTempLimit, false), false);
    }
  }
  TempSensorProcessed(a, i, true);
}

// ---- insertion ----

namespace {
void nothing_step(FtrDispatchRecord*) {}

// The full set for a sensor on an interrupt. The polling companion below has only the read and
// process steps, as Init, Enable and Disable are already in this one.
void basic_interrupt(FtrEntry* e) {
  FillReadAndProcessSlots(e, HandlerReadStatusBasicTemp, HandlerProcessBasicTemp);
  e->Init = HandlerInitBasicTemp;
  e->Enable = HandlerEnableBasicTemp;
  e->Disable = HandlerDisableBasicTemp;
  e->ThresholdCheck = HandlerBasicTempThresholdCheck;
}
void basic_interrupt_polling(FtrEntry* e) {
  FillReadAndProcessSlots(e, HandlerReadStatusBasicTemp, HandlerProcessBasicTemp);
}
// Takes over the whole interrupt set and then drops the event-rate check, so a step added to
// basic_interrupt reaches polled sensors as well.
void basic_polling_only(FtrEntry* e) {
  basic_interrupt(e);
  e->ThresholdCheck = nullptr;
}

// Clears the entry first, so no handler from earlier use stays behind; lm75_interrupt adds its own
// steps on top and must call this before doing so.
void lm75_common(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->Setup = HandlerSetupLM75Temp;
  e->FillDT = FillDTNothing;
  e->ReadStatus = HandlerReadStatusLM75Temp;
  e->Process = HandlerProcessLM75Temp;
  e->Set = nothing_step;
}
void lm75_interrupt(FtrEntry* e) {
  lm75_common(e);
  e->Init = HandlerInitLM75Temp;
  e->Enable = HandlerEnableBasicTemp;
  e->Disable = HandlerDisableBasicTemp;
  e->ThresholdCheck = HandlerBasicTempThresholdCheck;
}
void lm75_polling_only(FtrEntry* e) {
  lm75_interrupt(e);
  e->ThresholdCheck = nullptr;
}

void max_common(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->Setup = HandlerSetupMaxim1617Temp;
  e->ReadStatus = HandlerReadStatusMaxim1617Temp;
  e->Process = HandlerProcessMaxim1617Temp;
}
// Used both for interrupt and for polling-only entries. It has no event-rate check, so nothing
// needs to be removed for the polled case.
void max_full(FtrEntry* e) {
  max_common(e);
  e->Init = HandlerInitMaxim1617Temp;
  e->Enable = HandlerEnableBasicTemp;
  e->Disable = HandlerDisableBasicTemp;
}
}  // namespace

std::uint8_t HandlerInsrtBasicTemp(AsmData* a, std::uint8_t i, FtrEntry* e) {
  // The table is static because its address is handed on, so it stays valid after this function
  // returns. The last place is null, as sensors have no blowout step: they only raise the demand.
  // The index must be a valid sensor number.
  static const FtrInsertOps kOps{basic_interrupt, basic_interrupt_polling, basic_polling_only, nullptr};
  return OsHndHandlerInsrt(a, &feature(a, i).item, i, e, &kOps);
}
std::uint8_t HandlerInsrtLM75Temp(AsmData* a, std::uint8_t i, FtrEntry* e) {
  static const FtrInsertOps kOps{lm75_interrupt, lm75_common, lm75_polling_only, nullptr};
  return OsHndHandlerInsrt(a, &feature(a, i).item, i, e, &kOps);
}
std::uint8_t HandlerInsrtMaxim1617Temp(AsmData* a, std::uint8_t i, FtrEntry* e) {
  static const FtrInsertOps kOps{max_full, max_common, max_full, nullptr};
  return OsHndHandlerInsrt(a, &feature(a, i).item, i, e, &kOps);
}

void RegisterSensorFamilies() {
  // Type 12, a power supply's own sensor, runs through the basic handlers like the others; only
  // reaction treats it differently, by reporting for the supply.
  for (std::uint8_t t : {1, 2, 3, 12}) RegisterFamilyHandler(0x30, t, HandlerInsrtBasicTemp);
  RegisterFamilyHandler(0x30, kTypeLm75, HandlerInsrtLM75Temp);
  RegisterFamilyHandler(0x30, kTypeMax1617, HandlerInsrtMaxim1617Temp);
}

}  // namespace vqxasm
