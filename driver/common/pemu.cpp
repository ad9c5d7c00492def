// The Pemu temperature and fan-speed chip: a temperature sensor (type 7)
// whose limits are kept as a narrow window around the current temperature, so
// that every move of a few degrees raises the chip's interrupt and a new speed
// decision; the speed byte of a fan whose blowout descriptor names the chip;
// and the simple blowout that switches a scan-chain output when a sensor runs
// hot.
#include "driver/common/fanrec.h"
#include "driver/common/features.h"
#include "driver/common/iic.h"
#include "driver/common/osc.h"
#include "driver/common/osiml.h"
#include "driver/common/shaft.h"
#include "driver/include/vqxfanctl_regs.h"

namespace vqxasm {

namespace {
namespace px = vqxfanctl;

// Bits of a sensor record's state byte. Init needs kConfigured, PemuInitIICPerDevice adds
// kInitialised once the sensor proves present, and kEnabled gates the read, process and window
// code, which is why the blowout inits below set it for a moment.
constexpr std::uint8_t kConfigured = 1, kInitialised = 2, kEnabled = 4;
constexpr std::uint8_t kTypePemu = 7;
constexpr std::uint16_t kKindTempLimit = 49, kActionTemp = 9;
// Byte offsets within one temperature record of the data table. kPresent is used for its bit 0,
// kFlags is a 16-bit field, and kCurrent and kThreshold hold degrees that the trip test reads as
// signed bytes.
constexpr std::size_t kPresent = 1, kState = 3, kNumber = 5, kType = 6, kLocation = 7, kReaction = 11, kRead = 13,
                      kFlags = 14, kTripped = 16, kShown = 17, kCurrentValid = 18, kCurrent = 19, kThresholdValid = 20,
                      kThreshold = 21;
constexpr std::size_t kFanInUse = 0, kFanId = 5, kFanLocation = 7, kFanCapability = 14, kFanSpeedState = 19,
                      kFanDutyValid = 20, kFanDuty = 21;

// Offset of a record in the table, with no range check: an index from outside has to pass
// valid_index, or kDtFanCount for a fan, first.
std::size_t rec(std::uint8_t i) { return kDtTempRecords + static_cast<std::size_t>(i) * kDtTempRecordSize; }
std::size_t fan_rec(std::uint8_t i) { return kDtFanRecords + static_cast<std::size_t>(i) * kDtFanRecordSize; }
bool valid_index(std::uint8_t i) { return i < kDtTempCount; }
FeatureRecord& feature(AsmData* a, std::uint8_t i) { return a->records[kClassSensor][i]; }
SensorState& state(AsmData* a, std::uint8_t i) { return a->sensors[i]; }
std::uint8_t handling(AsmData* a, std::uint8_t i) { return a->table.u8(rec(i) + kState); }
void set_handling(AsmData* a, std::uint8_t i, std::uint8_t b, bool on) {
  const std::uint8_t s = handling(a, i);
  a->table.set_u8(rec(i) + kState, static_cast<std::uint8_t>(on ? (s | b) : (s & ~b)));
}
// The low five bits of the location byte are the zone. Sensors and fans are matched by comparing
// these values, so both helpers must mask alike.
std::uint8_t zone_of_sensor(AsmData* a, std::uint8_t i) { return a->table.u8(rec(i) + kLocation) & 0x1F; }
std::uint8_t zone_of_fan(AsmData* a, std::uint8_t f) { return a->table.u8(fan_rec(f) + kFanLocation) & 0x1F; }
bool is_pemu(AsmData* a, std::uint8_t i) { return a->table.u8(rec(i) + kType) == kTypePemu; }
std::uint8_t number(AsmData* a, std::uint8_t i) { return a->table.u8(rec(i) + kNumber); }
std::uint16_t flags(AsmData* a, std::uint8_t i) { return a->table.u16(rec(i) + kFlags); }
// Flag bit 2 keeps the chip's limits out of the driver's hands: PemuReadThreshold and
// PemuWriteThreshold then succeed without touching the bus.
bool fixed_threshold(AsmData* a, std::uint8_t i) { return (flags(a, i) & 0x04) != 0; }

// The reading of the sensor: local, remote 1 or remote 2 by its flags.
const px::PemuChannel& channel(AsmData* a, std::uint8_t i) {
  // Bit 0 chooses remote over local, and bit 3 counts only when bit 0 is set: flags 0x01 give
  // channel 1, 0x09 channel 2, and 0x08 still channel 0.
  const std::uint16_t f = flags(a, i);
  if ((f & 1) == 0) return px::kPemuChannels[0];
  return (f & 8) != 0 ? px::kPemuChannels[2] : px::kPemuChannels[1];
}

// The chip of a sensor (slot 4) or of a fan (its blowout descriptor): bytes 2
// and 3 are the address and the master.
IicMaster* master_of(AsmData* a, const AccessDescriptor& d) {
  // Address 0 means that no chip is described. Master numbers above 3 are taken as 3, which keeps
  // the index within the four masters used here, and an unregistered master gives null, which
  // read_reg and write_reg turn into a failed access.
  if (d.b[2] == 0) return nullptr;
  IicMaster& m = a->iic[d.b[3] > 3 ? 3 : d.b[3]];
  return m.registered ? &m : nullptr;
}
const AccessDescriptor& chip_of(AsmData* a, std::uint8_t i) { return feature(a, i).item.slot[4]; }
bool has_address(AsmData* a, std::uint8_t i) { return chip_of(a, i).b[2] != 0; }
bool read_reg(AsmData* a, const AccessDescriptor& d, std::uint8_t reg, std::uint8_t* out) {
  IicMaster* m = master_of(a, d);
  // The bus routine gets a pointer to byte 2 of the descriptor, so address and master travel
  // together. It returns 0 on success, which is turned into true here.
  return m != nullptr && IICGenericRead(m, &d.b[2], reg, out, false, false) == 0;
}
bool write_reg(AsmData* a, const AccessDescriptor& d, std::uint8_t reg, std::uint8_t v) {
  IicMaster* m = master_of(a, d);
  return m != nullptr && IICGenericWrite(m, &d.b[2], reg, v, false) == 0;
}

// Stores a good reading together with the bytes that declare it valid. Callers come here only
// after a successful read, so a failed one leaves the previous temperature in the record.
void store_reading(AsmData* a, std::uint8_t i, std::uint8_t v) {
  DataTable& t = a->table;
  t.set_u8(rec(i) + kCurrent, v);
  t.set_u8(rec(i) + kShown, 1);
  t.set_u8(rec(i) + kCurrentValid, 1);
  t.set_u8(rec(i) + kRead, 1);
  state(a, i).last = v;
}

void trace_temperature(AsmData* a, std::uint8_t i) {
  OSC_OutErr(kMsgTrace, "Pemu temp sensor %2d is %3d Celcius with a threshold of %3d\n", number(a, i),
             static_cast<std::int8_t>(a->table.u8(rec(i) + kCurrent)),
             static_cast<std::int8_t>(a->table.u8(rec(i) + kThreshold)));
}

// Trip and repair share device type 49 and action 9 and differ in the repair flag alone, so that
// the log can match a repair to the failure it ends.
HealthEventAction temp_event(bool repair) {
  HealthEventAction ev;
  ev.device_type = kKindTempLimit;
  ev.action_low = kActionTemp;
  if (repair) ev.flags |= HealthEventAction::kRepair;
  return ev;
}
}  // namespace

// ---- chip access ----

std::uint8_t PemuReadTemperature(AsmData* a, std::uint8_t i, std::uint8_t* out) {
  // The sensor register helpers return 0 for success and 1 for failure, the reverse of read_reg
  // and write_reg and also of PemuGetFanSpeed.
  return read_reg(a, chip_of(a, i), channel(a, i).temperature, out) ? 0 : 1;
}
std::uint8_t PemuReadSensorStatus(AsmData* a, std::uint8_t i, std::uint8_t* out) {
  return read_reg(a, chip_of(a, i), px::kPemuStatus, out) ? 0 : 1;
}
std::uint8_t PemuReadSensorConfig(AsmData* a, std::uint8_t i, std::uint8_t* out) {
  return read_reg(a, chip_of(a, i), px::kPemuConfig, out) ? 0 : 1;
}
std::uint8_t PemuWriteSensorConfig(AsmData* a, std::uint8_t i, std::uint8_t v) {
  return write_reg(a, chip_of(a, i), px::kPemuConfig, v) ? 0 : 1;
}
std::uint8_t PemuReadInterruptMask(AsmData* a, std::uint8_t i, std::uint8_t* out) {
  return read_reg(a, chip_of(a, i), px::kPemuMask, out) ? 0 : 1;
}
std::uint8_t PemuWriteInterruptMask(AsmData* a, std::uint8_t i, std::uint8_t v) {
  return write_reg(a, chip_of(a, i), px::kPemuMask, v) ? 0 : 1;
}
// Selector 0 the high limit, 1 the low limit. A threshold fixed by the ROM
// reads as the record's threshold and is never written.
std::uint8_t PemuReadThreshold(AsmData* a, std::uint8_t i, std::uint8_t selector, std::uint8_t* out) {
  // Both selectors give the same value here, so for such a sensor the low limit reads back equal
  // to the high one.
  if (fixed_threshold(a, i)) {
    *out = a->table.u8(rec(i) + kThreshold);
    return 0;
  }
  const px::PemuChannel& c = channel(a, i);
  return read_reg(a, chip_of(a, i), selector == 0 ? c.high : c.low, out) ? 0 : 1;
}
std::uint8_t PemuWriteThreshold(AsmData* a, std::uint8_t i, std::uint8_t selector, std::uint8_t v) {
  // Reported as success, so callers that set a window carry on as if it had been written.
  if (fixed_threshold(a, i)) return 0;
  const px::PemuChannel& c = channel(a, i);
  return write_reg(a, chip_of(a, i), selector == 0 ? c.high : c.low, v) ? 0 : 1;
}

// ---- sensor ----

void PemuParseStatusByte(AsmData* a, std::uint8_t i) {
  // Works on the mask and status last stored in the sensor's state, so both must be refreshed
  // first. A set mask bit means ignore: status 0x40 with mask 0x40 adds nothing, with mask 0 it
  // raises the blowout count by one. The count goes up once per call, however many bits are set,
  // and the blowout handlers take it down again.
  const SensorState& s = state(a, i);
  if ((s.status & ~s.mask) != 0) ++a->blowout.count;
  OSC_OutErr(kMsgTrace, "with status %xh ( ", s.status);
  if (s.status & px::kPemuLocalInt) OSC_OutErr(kMsgTrace, "local sensor temp interrupt;");
  if (s.status & px::kPemuRemote2Int) OSC_OutErr(kMsgTrace, "remote 2 sensor temp interrupt;");
  if (s.status & px::kPemuRemote2Open) OSC_OutErr(kMsgTrace, "remote 2 diode not connected;");
  if (s.status & px::kPemuRemote1Int) OSC_OutErr(kMsgTrace, "remote 1 sensor temp interrupt;");
  if (s.status & px::kPemuTherm) OSC_OutErr(kMsgTrace, "THERM tripped;");
  if (s.status & px::kPemuRemote1Open) OSC_OutErr(kMsgTrace, "remote 1 diode not connected;");
  OSC_OutErr(kMsgTrace, ")\n");
}

// Takes a sensor whose diode is missing out of use. Clearing the present bit matters as much as
// clearing kEnabled, because the blowout inits enable present sensors for a moment to set their
// windows.
void PemuMapOutThisSensor(AsmData* a, std::uint8_t i) {
  DataTable& t = a->table;
  t.set_u8(rec(i) + kCurrentValid, 0);
  t.set_u8(rec(i) + kRead, 0);
  t.set_u8(rec(i) + kThresholdValid, 0);
  set_handling(a, i, kEnabled | kInitialised, false);
  t.set_u8(rec(i) + kPresent, t.u8(rec(i) + kPresent) & 0xFE);
  OSC_OutErr(kMsgTrace, "Disabling Pemu temp sensor %d\n", number(a, i));
  // 127 is the highest value of a signed byte, so the high limit is moved as far out of reach as
  // it goes.
  PemuWriteThreshold(a, i, 0, 127);
}

// Whether the sensor's reading is there; edits the mask copy. A set status bit
// 7 is taken as remote diode 1 missing, as bit 2 is for remote diode 2.
std::uint8_t PemuIsSensorValid(AsmData* a, std::uint8_t i) {
  // Relies on the status byte already being in the state, so PemuGetAllDataPerDevice has to run
  // first. The result reaches the chip when the caller writes the mask afterwards.
  SensorState& s = state(a, i);
  const std::uint16_t f = flags(a, i);
  // The local sensor has no diode that could be missing: it counts as present and its interrupt is
  // unmasked.
  if ((f & 1) == 0) {
    s.mask &= static_cast<std::uint8_t>(~px::kPemuLocalInt);
    return 1;
  }
  std::uint8_t t = 0;
  const bool read = PemuReadTemperature(a, i, &t) == 0;
  const bool second = (f & 8) != 0;
  const std::uint8_t open = second ? px::kPemuRemote2Open : px::kPemuRemote1Open;
  const std::uint8_t own = second ? px::kPemuRemote2Int : px::kPemuRemote1Int;
  // A reading of 0x80 (-128) also counts as a missing diode. A failed temperature read does not by
  // itself: the status bit then decides alone.
  const bool valid = (s.status & open) == 0 && !(read && t == 0x80);
  // A present sensor gets its interrupt bit cleared, a missing one gets it set, so that an absent
  // diode cannot keep raising interrupts.
  s.mask = static_cast<std::uint8_t>(valid ? (s.mask & ~own) : (s.mask | own));
  return valid ? 1 : 0;
}

// First full read of a sensor: number, temperature, mask and status. It leaves in the state what
// PemuInitIICPerDevice then edits, so the two run in this order.
void PemuGetAllDataPerDevice(AsmData* a, std::uint8_t i) {
  if ((handling(a, i) & kConfigured) == 0 || !has_address(a, i)) return;
  DataTable& t = a->table;
  SensorState& s = state(a, i);
  // A number of 0 means none was given, and the index plus one takes its place: sensor 0 becomes
  // number 1.
  if (t.u8(rec(i) + kNumber) == 0) t.set_u8(rec(i) + kNumber, static_cast<std::uint8_t>(i + 1));
  if (s.number == 0) s.number = static_cast<std::uint8_t>(i + 1);
  std::uint8_t v = 0;
  if (PemuReadTemperature(a, i, &v) == 0) {
    store_reading(a, i, v);
    s.last_action = v;
    t.set_u8(rec(i) + kPresent, t.u8(rec(i) + kPresent) | 1);
    OSC_OutErr(kMsgTrace, "(Clean data) ");
  } else {
    OSC_OutErr(kMsgTrace, "(Refresh failed!) ");
  }
  trace_temperature(a, i);
  // Mask before status, since PemuParseStatusByte judges the one by the other. Starting from the
  // chip's own mask also lets the later write keep the bits of channels this sensor does not own.
  if (PemuReadInterruptMask(a, i, &s.mask) != 0)
    OSC_OutErr(kMsgTrace, "Failed to read interrupt mask from Pemu temp sensor %2d\n", number(a, i));
  if (PemuReadSensorStatus(a, i, &s.status) != 0)
    OSC_OutErr(kMsgTrace, "Failed to read status from Pemu temp sensor %2d\n", number(a, i));
  PemuParseStatusByte(a, i);
}

// Programs the chip with its interrupts off: low limit, presence test, high limit, mask, and last
// the interrupts on again. Bus failures are traced and the sequence goes on, so one failed write
// does not leave the remaining steps undone.
void PemuInitIICPerDevice(AsmData* a, std::uint8_t i) {
  SensorState& s = state(a, i);
  // The open-diode bits are masked, so a missing diode is found by PemuIsSensorValid and not
  // counted as a blowout request. The bits are added to the mask read earlier, not put in its
  // place.
  s.mask |= static_cast<std::uint8_t>(px::kPemuRemote2Open | 0x10 | px::kPemuRemote1Open);
  if ((handling(a, i) & kConfigured) == 0 || !has_address(a, i)) return;
  const std::uint8_t n = number(a, i);
  if (PemuReadSensorConfig(a, i, &s.config) != 0) OSC_OutErr(kMsgTrace, "Failed to read config from Pemu temp sensor %2d\n", n);
  // Interrupts stay off while limits and mask change, or a half-set window could raise one. The
  // bit is set again in the same config copy at the end.
  s.config &= static_cast<std::uint8_t>(~px::kPemuInterruptsOn);
  if (PemuWriteSensorConfig(a, i, s.config) != 0)
    OSC_OutErr(kMsgTrace, "Failed to disable Pemu Interrupts for temp sensor %2d\n", n);
  std::uint8_t low = 0;
  // With the low limit at 0 and the high limit at the threshold, the window starts wide.
  // PemuAdjustTempWindow later narrows it around the reading.
  if (PemuWriteThreshold(a, i, 1, 0) != 0) OSC_OutErr(kMsgTrace, "Failed to set low threshold for Pemu temp sensor %d\n", n);
  if (PemuReadThreshold(a, i, 1, &low) == 0)
    OSC_OutErr(kMsgTrace, "Pemu temp sensor %d has low temp threshold set at %d Celcius.\n", n, low);
  else
    OSC_OutErr(kMsgTrace, "Failed to read low threshold for Pemu temp sensor %d\n", n);
  // Must come before the mask is written, because the test edits the mask's bit for this sensor.
  if (PemuIsSensorValid(a, i)) {
    set_handling(a, i, kInitialised, true);
    const std::uint8_t T = a->table.u8(rec(i) + kThreshold);
    if (PemuWriteThreshold(a, i, 0, T) == 0)
      OSC_OutErr(kMsgTrace, "Wrote threshold of %d to Pemu temp sensor %d.\n", T, n);
    else
      OSC_OutErr(kMsgTrace, "Failed to set threshold for Pemu temp sensor %d\n", n);
    std::uint8_t high = 0;
    if (PemuReadThreshold(a, i, 0, &high) == 0)
      OSC_OutErr(kMsgTrace, "Pemu temp sensor %d has threshold set at %d Celcius.\n", n, high);
  } else {
    PemuMapOutThisSensor(a, i);
  }
  // Written for a mapped-out sensor too: its own interrupt bit has just been set and has to reach
  // the chip.
  if (PemuWriteInterruptMask(a, i, s.mask) != 0)
    OSC_OutErr(kMsgTrace, "Failed to write interrupt mask from Pemu temp sensor %d\n", n);
  else
    OSC_OutErr(kMsgTrace, "Pemu temp sensor %d has Intr.Mask set at 0x%x .\n", n, s.mask);
  s.config |= px::kPemuInterruptsOn;
  if (PemuWriteSensorConfig(a, i, s.config) != 0)
    OSC_OutErr(kMsgTrace, "Failed to enable Pemu Interrupts for temp sensor %2d\n", n);
  else
    OSC_OutErr(kMsgTrace, "Wrote config to Pemu temp sensor %d\n", n);
}

// The save of a sensor's start: the sensor's index names the fan (see the
// report: the reset that would use it is never called).
void SavePemuInfo(AsmData* a, std::uint8_t i) {
  // Sensor indexes are used as fan indexes here, so those beyond the fan table have nothing to
  // save.
  if (i >= kDtFanCount) return;
  AsmData::PemuSave& save = a->pemu_save;
  const AccessDescriptor& d = a->records[kClassFan][i].item.slot[kSlotBlowout];
  // The speed is read only from a fan controller of subtype 1. For other descriptors the test
  // stops early, and neither a read nor a failure trace follows.
  if (d.kind() == kKindFanController && d.subtype() == 1 && !read_reg(a, d, px::kPemuFanSpeed, &save.speed[i]))
    OSC_OutErr(kMsgTrace, "Failed to read fan speed from Pemu device\n");
  save.state = a->blowout.state;
  const std::uint8_t zone = zone_of_fan(a, i);
  // Keeps both limits of the present Pemu sensors in the fan's zone, stored by sensor index, which
  // is how HandlerResetPemuCntlr looks them up.
  for (std::uint8_t s = 0; s < kDtTempCount; ++s) {
    if ((a->table.u8(rec(s) + kPresent) & 1) == 0 || !is_pemu(a, s) || zone_of_sensor(a, s) != zone) continue;
    PemuReadThreshold(a, s, 1, &save.low[s]);
    PemuReadThreshold(a, s, 0, &save.high[s]);
  }
}

// The order matters: SavePemuInfo copies limits before this sensor's are rewritten,
// PemuGetAllDataPerDevice fetches the status and mask, and PemuInitIICPerDevice tests and edits
// them. Returns 0 for a bad index, another chip type or an unconfigured sensor, and 1 otherwise,
// even when bus accesses failed.
std::uint8_t HandlerInitPemuTemp(AsmData* a, std::uint8_t i) {
  if (!valid_index(i) || !is_pemu(a, i) || (handling(a, i) & kConfigured) == 0) return 0;
  OSC_MicroDelay(10000);
  HandlerInitBasicTemp(a, i);
  SavePemuInfo(a, i);
  PemuGetAllDataPerDevice(a, i);
  PemuInitIICPerDevice(a, i);
  return 1;
}

// Refreshes what HandlerProcessPemuTemp and the blowout handlers work from. Mask and status are
// read first because parsing them may raise the blowout count. If the temperature read fails, the
// record keeps its last reading and the process step judges that one.
void HandlerReadStatusPemuTemp(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  AsmData* a = r->data;
  if (!valid_index(i) || (handling(a, i) & kEnabled) == 0 || !has_address(a, i)) return;
  SensorState& s = state(a, i);
  PemuReadInterruptMask(a, i, &s.mask);
  PemuReadSensorStatus(a, i, &s.status);
  PemuParseStatusByte(a, i);
  std::uint8_t v = 0;
  if (PemuReadTemperature(a, i, &v) == 0)
    store_reading(a, i, v);
  else
    OSC_OutErr(kMsgTrace, "(Refresh failed!) ");
  trace_temperature(a, i);
}

// Turns the record's reaction bits into event flags and side effects, for trips and repairs alike.
// For example, reaction 0x05 on a trip sets the shutdown flag, asks for a blowout, logs the event
// and then schedules the shutdown.
void PemuTempReaction(AsmData* a, std::uint8_t i, HealthEventAction ev) {
  const std::uint8_t r = a->table.u8(rec(i) + kReaction);
  if (r & 0x01) ev.flags |= HealthEventAction::kShutdown;
  // Bit 1 is the conditional form of bit 0: it asks for a shutdown only when the system hook
  // exists and returns 1.
  if ((r & 0x02) && OSPtrs.GetEAAS != nullptr && OSPtrs.GetEAAS() == 1) ev.flags |= HealthEventAction::kShutdown;
  if (r & 0x04) {
    // The flag marks the sensor's blowout as on, and the raised count is the request that a
    // blowout handler later takes down.
    state(a, i).blowout = 1;
    ++a->blowout.count;
  }
  if (r & 0x08) ev.flags |= HealthEventAction::kModifier;
  // Logged before the shutdown is scheduled, so the entry is requested first. A repair goes
  // through the same hook with a different reason code.
  OsimlLogEvent(a, ev, i, 0);
  if ((ev.flags & HealthEventAction::kShutdown) && OSPtrs.ScheduleOSShutdown != nullptr)
    OSPtrs.ScheduleOSShutdown(number(a, i), ev.repair() ? kShutdownNormal1 : kShutdownOverheat);
}

// Compares the stored reading with the threshold and reports changes only. With a threshold of 70,
// readings of 68, 72, 73 and 69 give tripped bytes 0, 1, 1 and 0, one failure event at 72 and one
// repair at 69.
void HandlerProcessPemuTemp(FtrDispatchRecord* r) {
  r->handled = 1;
  const std::uint8_t i = r->entry->index;
  AsmData* a = r->data;
  if (!valid_index(i)) return;
  SensorState& s = state(a, i);
  // Cleared before the early return below, so a sensor that is not enabled does not keep an unmask
  // pending.
  s.unmask_pending = 0;
  if ((handling(a, i) & kEnabled) == 0 || !has_address(a, i)) return;
  // Signed, so that a reading below zero such as 0xF6 (-10) stays below the threshold and does not
  // look like 246 degrees.
  const auto t = static_cast<std::int8_t>(a->table.u8(rec(i) + kCurrent));
  const auto T = static_cast<std::int8_t>(a->table.u8(rec(i) + kThreshold));
  // -1 (0xFF) is no reading: it never trips.
  if (t >= T && t != -1) {
    a->table.set_u8(rec(i) + kTripped, 1);
    // This latch, not the tripped byte, prevents repeated events: the byte is rewritten on each
    // pass, while the reaction runs when the latch changes.
    if (!s.reported) {
      s.reported = 1;
      OSC_OutErr(kMsgTrace, "Pemu %d with temp %d and threshold %d Celcius has tripped its high temp alarm.\n",
                 number(a, i), t, T);
      PemuTempReaction(a, i, temp_event(false));
    }
  } else {
    a->table.set_u8(rec(i) + kTripped, 0);
    if (s.reported) {
      s.reported = 0;
      PemuTempReaction(a, i, temp_event(true));
      OSC_OutErr(kMsgTrace, "Pemu %d is below its high temp threshold.\n", number(a, i));
    }
  }
  // Comes after the tripped byte is settled, and for tripped and untripped sensors alike.
  TempSensorProcessed(a, i, true);
}

// Sets the chip's limits to w degrees either side of the stored reading, so that the next move
// that far raises an interrupt. Returns 1 when the high limit was written. A failed low limit is
// traced and does not change the result, and a sensor that is not enabled, has no address or is of
// another type gives 0.
std::uint8_t PemuAdjustTempWindow(AsmData* a, std::uint8_t i, std::uint8_t w) {
  if (!valid_index(i) || (handling(a, i) & kEnabled) == 0 || !has_address(a, i) || !is_pemu(a, i)) return 0;
  const std::uint8_t t = a->table.u8(rec(i) + kCurrent), T = a->table.u8(rec(i) + kThreshold);
  const std::uint8_t n = number(a, i);
  // Kept to 8 bits: a reading of 3 with a width of 4 gives 0xFF, which is -1 as a signed byte.
  const auto low = static_cast<std::uint8_t>(t - w);
  auto high = static_cast<std::uint8_t>(t + w);
  // A threshold inside the upper half of the window becomes the high limit, so that reaching it
  // interrupts at once. Reading 66, width 8 and threshold 70 give 58 to 70 instead of 58 to 74.
  // Once the reading is at the threshold, the plain width applies again.
  if (t < T && T < t + w) high = T;
  std::uint8_t back = 0;
  if (PemuWriteThreshold(a, i, 1, low) == 0) {
    OSC_OutErr(kMsgTrace, "Wrote low threshold of %d to Pemu temp sensor %d.\n", low, n);
    if (PemuReadThreshold(a, i, 1, &back) == 0)
      OSC_OutErr(kMsgTrace, "Pemu temp sensor %d has low temp threshold set at %d Celcius.\n", n, back);
    else
      OSC_OutErr(kMsgTrace, "Failed to read low threshold for Pemu temp sensor %d\n", n);
  } else {
    OSC_OutErr(kMsgTrace, "Failed to set low threshold for Pemu temp sensor %d\n", n);
  }
  if (PemuWriteThreshold(a, i, 0, high) != 0) {
    OSC_OutErr(kMsgTrace, "Failed to set threshold for Pemu temp sensor %d\n", n);
    return 0;
  }
  OSC_OutErr(kMsgTrace, "Wrote high threshold of %d to Pemu temp sensor %d.\n", high, n);
  if (PemuReadThreshold(a, i, 0, &back) == 0)
    OSC_OutErr(kMsgTrace, "Pemu temp sensor %d has high temp threshold set at %d Celcius.\n", n, back);
  else
    OSC_OutErr(kMsgTrace, "Failed to read high threshold for Pemu temp sensor %d\n", n);
  return 1;
}

namespace {
std::uint8_t adjust(AsmData* a, std::uint8_t i, std::uint8_t w) {
  const std::uint8_t ok = PemuAdjustTempWindow(a, i, w);
  if (!ok) OSC_OutErr(kMsgTrace, "Failed to adjust PEMU interrupts for sensor %d.\n", i);
  return ok;
}
}  // namespace

// Puts back what SavePemuInfo stored under this fan index: speed byte, blowout state, and the
// limits of the enabled Pemu sensors in the zone. Fixed thresholds stay untouched, since
// PemuWriteThreshold skips them.
void HandlerResetPemuCntlr(AsmData* a, std::uint8_t i) {
  if (i >= kDtFanCount) return;
  const AccessDescriptor& d = a->records[kClassFan][i].item.slot[kSlotBlowout];
  if (d.b[2] == 0) return;
  const AsmData::PemuSave& save = a->pemu_save;
  write_reg(a, d, px::kPemuFanSpeed, save.speed[i]);
  a->blowout.state = save.state;
  const std::uint8_t zone = zone_of_fan(a, i);
  for (std::uint8_t s = 0; s < kDtTempCount; ++s) {
    if ((a->table.u8(rec(s) + kPresent) & 1) == 0 || (handling(a, s) & kEnabled) == 0 || !is_pemu(a, s) ||
        zone_of_sensor(a, s) != zone)
      continue;
    PemuWriteThreshold(a, s, 0, save.high[s]);
    PemuWriteThreshold(a, s, 1, save.low[s]);
  }
}

// Does nothing, but fills the Set slot in the sensor handler layouts below.
void HandlerSetPemuTemp(FtrDispatchRecord*) {}

// ---- the fan ----

namespace {
// Besides address and master, the fan code uses byte 8 as the speed step in percent and the lowest
// duty shown, byte 9 as the usual window width, byte 10 as the margin below a threshold, and byte
// 11 as the key shared by fans that show one speed.
const AccessDescriptor& fan_chip(AsmData* a, std::uint8_t f) { return a->records[kClassFan][f].item.slot[kSlotBlowout]; }
// The fan's minimum speed byte: the third byte of its ROM record's own fields.
std::uint8_t minimum_speed(AsmData* a, std::uint8_t f) { return a->records[kClassFan][f].family[2]; }
bool fan_in_use(AsmData* a, std::uint8_t f) { return a->table.u8(fan_rec(f) + kFanInUse) == 1; }
}  // namespace

// Returns 1 on success, unlike the sensor helpers above, and 0 for an index beyond the fan table.
std::uint8_t PemuGetFanSpeed(AsmData* a, std::uint8_t f, std::uint8_t* out) {
  return f < kDtFanCount && read_reg(a, fan_chip(a, f), px::kPemuFanSpeed, out) ? 1 : 0;
}

// Copies duty and speed state to the in-use fans whose fan-controller descriptor carries the same
// key, so that one speed write shows on all of them and not just on the fan it was made through.
void PemuSetWQMFanSpeedInfo(AsmData* a, std::uint8_t key, std::uint8_t duty, std::uint8_t speed_state) {
  for (std::uint8_t f = 0; f < kDtFanCount; ++f) {
    const AccessDescriptor& d = fan_chip(a, f);
    if (!fan_in_use(a, f) || d.kind() != kKindFanController || d.b[11] != key) continue;
    a->table.set_u8(fan_rec(f) + kFanDutyValid, 1);
    a->table.set_u8(fan_rec(f) + kFanDuty, duty);
    a->table.set_u8(fan_rec(f) + kFanSpeedState, speed_state);
  }
}

void PemuSetFanSpeed(AsmData* a, std::uint8_t f, std::uint8_t speed) {
  if (f >= kDtFanCount) return;
  const AccessDescriptor& d = fan_chip(a, f);
  const std::uint8_t floor = minimum_speed(a, f);
  // The floor is applied here, so callers may ask for 0 and get the fan's minimum.
  const std::uint8_t byte = speed < floor ? floor : speed;
  if (!write_reg(a, d, px::kPemuFanSpeed, byte)) {
    OSC_OutErr(kMsgTrace, "Failed to write fan speed to Pemu device\n");
    // The table is left alone when the write fails and goes on showing the last speed that was
    // accepted.
    return;
  }
  OSC_OutErr(kMsgTrace, "Fan %d Speed Set to %d.\n", a->table.u8(fan_rec(f) + kFanId), byte);
  // Scales 0-255 to percent, rounding down: 128 gives 50 and 255 gives 100. The duty shown is then
  // raised to descriptor byte 8 if it falls below it.
  std::uint8_t duty = static_cast<std::uint8_t>(byte * 100 / 255);
  if (duty < d.b[8] || byte == 0) duty = d.b[8];
  PemuSetWQMFanSpeedInfo(a, d.b[11], duty, speed == 255 ? 2 : 1);
}

// Used when no speed change is due: moves the windows of the zone's sensors that have interrupted,
// since their readings have left the old ones. Returns 0 if any of them could not be adjusted, and
// 1 when there was nothing to do.
std::uint8_t PemuCheckTempWindow(AsmData* a, std::uint8_t f, std::uint8_t w) {
  const AccessDescriptor& d = fan_chip(a, f);
  const std::uint8_t zone = zone_of_fan(a, f);
  std::uint8_t ok = 1;
  for (std::uint8_t i = 0; i < kDtTempCount; ++i) {
    if (!is_pemu(a, i) || (handling(a, i) & kEnabled) == 0 || zone_of_sensor(a, i) != zone) continue;
    const SensorState& s = state(a, i);
    // Looks only at the unmasked interrupt bit of this sensor's own channel, so an interrupt from
    // another channel of the chip does not move its window.
    if ((s.status & ~s.mask & channel(a, i).interrupt) == 0) continue;
    const std::uint8_t limit = static_cast<std::uint8_t>(a->table.u8(rec(i) + kThreshold) - d.b[10]);
    // Near the threshold the width shrinks to one degree. With threshold 70 and a margin of 5, a
    // reading of 66 gets a window of 65 to 67, while 65 still gets the normal width.
    if (limit < a->table.u8(rec(i) + kCurrent)) w = 1;
    if (!adjust(a, i, w)) ok = 0;
  }
  return ok;
}

// The step of a percentage: 256ths, in 8 bits (100 % gives 0).
std::uint8_t PemuConvertDeltaToIncrement(std::uint8_t percent) {
  // Rounds down: 10 % gives 25 and 50 % gives 128.
  return static_cast<std::uint8_t>(static_cast<unsigned>(percent) * 256 / 100);
}

// One round of fan control: the action chosen for the fan either leaves the speed alone and
// refreshes the windows, or changes the speed and sets a new window. Returns 0 for a fan not in
// use or a speed that cannot be read, since a step needs the present speed to start from.
std::uint8_t PemuFanSpeedAdjustPerDevice(AsmData* a, std::uint8_t f) {
  if (f >= kDtFanCount || !fan_in_use(a, f)) return 0;
  const AccessDescriptor& d = fan_chip(a, f);
  const std::uint8_t action = FanCtlDetermineActionForController(d.b[9], d.b[10], d.b[11], f, 0, a);
  if (action == 0) return PemuCheckTempWindow(a, f, d.b[9]);
  const std::uint8_t step = PemuConvertDeltaToIncrement(d.b[8]);
  std::uint8_t speed = 0;
  if (!PemuGetFanSpeed(a, f, &speed)) return 0;
  std::uint8_t w = d.b[9];
  switch (action) {
    case 4:
    case 5:
      // The sum is an int, so it can be tested before it is narrowed: 240 plus 25 is 265 and
      // becomes 255 instead of wrapping to 9.
      speed = static_cast<std::uint8_t>(speed + step > 255 ? 255 : speed + step);
      // A width of one degree after speeding up makes a further small rise bring the next decision
      // quickly. Slowing down uses two.
      w = 1;
      break;
    case 6:
      speed = 255;
      break;
    case 2:
    case 3:
      // Stops at 0 instead of wrapping below it, and PemuSetFanSpeed then raises the result to the
      // fan's minimum.
      speed = static_cast<std::uint8_t>(speed < step ? 0 : speed - step);
      w = 2;
      break;
    case 1:
      speed = 0;
      break;
    default:
      break;
  }
  PemuSetFanSpeed(a, f, speed);
  // Other in-use fans with capability bit 0x20 follow this one. They get the speed from before
  // this fan's floor, and each applies its own minimum.
  for (std::uint8_t o = 0; o < kDtFanCount; ++o)
    if (o != f && fan_in_use(a, o) && (a->table.u16(fan_rec(o) + kFanCapability) & 0x20) != 0)
      PemuSetFanSpeed(a, o, speed);
  // Centres the window on the sensor recorded for this zone's action. Without this, the old limits
  // would stay in place after the speed change.
  adjust(a, a->blowout.actions[zone_of_fan(a, f)].sensor, w);
  return 1;
}

// Starts the fan at its minimum speed and gives the zone's present Pemu sensors their first
// window. A fan whose chip takes the write is recorded as having answered.
std::uint8_t HandlerInitPemuFan(AsmData* a, std::uint8_t f) {
  OSC_OutErr(kMsgTrace, "\n** HandlerInitPemuFan %d **\n", f);
  if (f >= kDtFanCount) return 0;
  const AccessDescriptor& d = fan_chip(a, f);
  if (write_reg(a, d, px::kPemuFanSpeed, minimum_speed(a, f))) fanrec::speed_fan_answered(a, f);
  a->blowout.state = 4;
  const std::uint8_t zone = zone_of_fan(a, f);
  bool others = false;
  for (std::uint8_t i = 0; i < kDtTempCount; ++i) {
    // Records whose first byte is not 1 are passed over before the type test, so an unused record
    // of another type does not count towards the state chosen below.
    if (a->table.u8(rec(i)) != 1) continue;
    if (!is_pemu(a, i)) {
      others = true;
      continue;
    }
    if ((a->table.u8(rec(i) + kPresent) & 1) == 0 || zone_of_sensor(a, i) != zone) continue;
    // PemuAdjustTempWindow refuses a sensor that is not enabled, so the bit is set around the
    // call. It is cleared afterwards, which leaves these sensors not enabled.
    set_handling(a, i, kEnabled, true);
    adjust(a, i, d.b[9]);
    set_handling(a, i, kEnabled, false);
  }
  // State 4 stands when the sensors in use are all of the Pemu type. A single one of another type,
  // in whichever zone, makes it 3.
  if (others) a->blowout.state = 3;
  return 1;
}

void HandlerBlowoutPemu(FtrDispatchRecord* r) {
  AsmData* a = r->data;
  // Takes down one request raised by PemuParseStatusByte or PemuTempReaction. The test keeps an
  // empty count from wrapping below 0.
  if (a->blowout.count != 0) --a->blowout.count;
  OSC_OutErr(kMsgTrace, "\n** HandlerBlowoutPemu %d **\n", r->entry->index);
  PemuFanSpeedAdjustPerDevice(a, r->entry->index);
}

// ---- the simple blowout of a sensor ----

std::uint8_t HandlerInitPemuSimpleBlowout(AsmData* a, std::uint8_t i) {
  // The index here is a sensor's, not a fan's. A sensor that is not present gets no window, yet
  // the call still returns 1.
  if (!valid_index(i)) return 0;
  a->blowout.state = 4;
  if ((a->table.u8(rec(i) + kPresent) & 1) != 0) {
    const bool was = (handling(a, i) & kEnabled) != 0;
    set_handling(a, i, kEnabled, true);
    adjust(a, i, 4);
    // Restores the enabled bit to its earlier value, unlike HandlerInitPemuFan, which clears it.
    set_handling(a, i, kEnabled, was);
    // Starting as on lets the first pass that finds the sensor well below its threshold switch the
    // output off.
    state(a, i).blowout = 1;
  }
  return 1;
}

// Switches the output with a gap between on and off, so that it does not flutter around one
// temperature. With threshold 70 it goes off below 38 and on from 43, and readings of 38 to 42
// leave it as it is.
void HandlerPemuSimpleBlowout(FtrDispatchRecord* r) {
  AsmData* a = r->data;
  const std::uint8_t i = r->entry->index;
  if (a->blowout.count != 0) --a->blowout.count;
  if (!valid_index(i) || (handling(a, i) & kEnabled) == 0) return;
  SensorState& s = state(a, i);
  const std::uint8_t t = a->table.u8(rec(i) + kCurrent), T = a->table.u8(rec(i) + kThreshold);
  int action = 0;  // 1 on, 2 off
  if (static_cast<int>(t) < static_cast<int>(T) - 32 && s.blowout) {
    action = 2;
    s.blowout = 0;
  } else if (t >= static_cast<std::uint8_t>(T - 27) && !s.blowout) {
    action = 1;
    s.blowout = 1;
  }
  if (action != 0 && a->asic.pOSadvsm != nullptr) {
    const AccessDescriptor& d = feature(a, i).item.slot[kSlotBlowout];
    // The descriptor supplies the register in byte 16, the AND mask in byte 17 and the OR mask in
    // byte 18. Byte 15 says in bits 0 and 1 which masks apply. Switching off uses the AND mask
    // alone, and switching on may add the OR mask.
    HwAccessRequest req;
    req.type = 3;
    req.reg_index = d.b[16];
    req.and_mask = d.b[17];
    req.or_mask = action == 1 ? d.b[18] : 0;
    req.apply_and = d.b[15] & 1;
    req.apply_or = action == 1 ? (d.b[15] >> 1) & 1 : 0;
    req.asic = &a->asic;
    req.data_block = a;
    a->asic.pOSadvsm(&req);
    a->simple_blowout = action == 1 ? 1 : 0;
  }
  // Done whether or not the output changed, since the reading may have left the old window and the
  // next interrupt depends on a fresh one.
  adjust(a, i, 4);
}

// ---- insertion ----

namespace {
// The slots are cleared first, so that those a layout does not name hold nothing from an earlier
// use. This is the only sensor layout with a controller reset and a threshold check.
void pemu_interrupt(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->Init = HandlerInitPemuTemp;
  e->Enable = HandlerEnableBasicTemp;
  e->Disable = HandlerDisableBasicTemp;
  e->FillDT = FillDTNothing;
  e->ReadStatus = HandlerReadStatusPemuTemp;
  e->Process = HandlerProcessPemuTemp;
  e->Set = HandlerSetPemuTemp;
  e->ResetController = HandlerResetPemuCntlr;
  e->ThresholdCheck = HandlerBasicTempThresholdCheck;
}
// Has no init, enable or disable of its own: an entry with this layout just reads and processes,
// and does not program the chip again.
void pemu_poll_with_interrupt(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->FillDT = FillDTNothing;
  e->ReadStatus = HandlerReadStatusPemuTemp;
  e->Process = HandlerProcessPemuTemp;
  e->Set = HandlerSetPemuTemp;
}
// Must call the shared layout first, because that clears the slots. The three handlers added here
// let the polling entry start and stop the sensor itself.
void pemu_poll_only(FtrEntry* e) {
  pemu_poll_with_interrupt(e);
  e->Init = HandlerInitPemuTemp;
  e->Enable = HandlerEnableBasicTemp;
  e->Disable = HandlerDisableBasicTemp;
}
}  // namespace

// An entry filled here carries a sensor index, while one filled by InsrtPemuBlowoutFuncs carries a
// fan index, so the two are not interchangeable.
void InsrtPemuSimpleBlowoutFuncs(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->Init = HandlerInitPemuSimpleBlowout;
  e->Blowout = HandlerPemuSimpleBlowout;
}
void InsrtPemuBlowoutFuncs(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->Init = HandlerInitPemuFan;
  e->Blowout = HandlerBlowoutPemu;
}

std::uint8_t HandlerInsrtPemuTemp(AsmData* a, std::uint8_t i, FtrEntry* e) {
  // A bad index returns 1 and leaves the entry unfilled.
  if (!valid_index(i)) return 1;
  // The order of the layouts is part of the contract with OsHndHandlerInsrt, which gets them by
  // position. The fourth place is empty for this family.
  static const FtrInsertOps kOps{pemu_interrupt, pemu_poll_with_interrupt, pemu_poll_only, nullptr};
  return OsHndHandlerInsrt(a, &feature(a, i).item, i, e, &kOps);
}

// Registers under the same type number that is_pemu tests, so the handlers installed for a sensor
// also accept its record.
void RegisterPemuFamily() { RegisterFamilyHandler(0x30, kTypePemu, HandlerInsrtPemuTemp); }

}  // namespace vqxasm
