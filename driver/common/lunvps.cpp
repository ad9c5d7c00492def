// The intelligent (Lunvexador) power supplies on the IIC bus: their family
// handlers (ROM types 2 and 5), the reading of their configuration memory,
// the poll of every supply (firmware, presence, loss and return of input
// power, status bytes, output voltages and currents, temperatures, the input
// line), the evaluation of the status codes into events, the load-based
// redundancy, the settings written to the supplies (current levels,
// interrupt masks, power-off delay, fan speed) and the power-switch policy
// with real operations. The bus-free parts (configuration walk, conversions,
// status decoding, load rule, switch policy) are in lunv.cpp.
//
// Whichever supply's entry is dispatched, the reading, processing and
// settings work on every intelligent supply of the table; a supply whose IIC
// address byte is 0 is skipped.
#include <cstring>
#include <initializer_list>

#include "driver/common/features.h"
#include "driver/common/iic.h"
#include "driver/common/lunv.h"
#include "driver/common/osc.h"
#include "driver/common/osiml.h"
#include "driver/common/psrec.h"
#include "driver/common/shaft.h"
#include "driver/include/vqxlunv_regs.h"
#include "platform/override.h"

namespace vqxasm {

namespace {
namespace lv = vqxlunv;

using namespace psrec;
constexpr std::uint8_t kTypeLunv = 2, kTypeLunvPlain = 5;
constexpr std::uint16_t kDevSupply = 65, kDevInput = 68, kDevOwn = 69, kDevThermal = 50;
constexpr std::uint16_t kActInserted = 1, kActRemoved = 2, kActRedundancy = 3, kActFailed = 4, kActTemperature = 9;
constexpr int kSlotIic = 4;

// The intelligent part.
constexpr std::size_t kAnswering = 16, kLineCount = 17, kOutCount = 18, kTempCount = 19, kFanCount = 20,
                      kLineMv = 22, kCapacityMw = 26, kPowerMw = 30, kCountS3 = 76, kCountI1 = 80, kCountI0 = 84,
                      kIdent = 88, kPartText = 120, kKind14 = 152, kFirmware = 155, kLines = 157, kOutputs = 193,
                      kTemps = 377, kFans = 389;
constexpr std::size_t kLineSize = 9, kOutSize = 46, kTempSize = 3, kFanSize = 3;
// An output's block.
constexpr std::size_t kOutNominal = 1, kOutMv = 5, kOutMa = 9, kOutMw = 13, kOutRatedMw = 17, kOutByte9 = 21,
                      kOutRatedA = 25, kOutRange = 29, kOutLow = 30, kOutHigh = 34, kOutZero = 38, kOutRatedMa = 42;
// The section header: alive intelligent supplies, the system redundant.
constexpr std::size_t kHeaderAlive = kDtPowerHeader + 2, kHeaderRedundant = kDtPowerHeader + 3;
// The power-switch entry: present, mode (32 bits), countdown (32 bits), kind.
constexpr std::size_t kSwitchPresent = kDtPowerSwitchEntry, kSwitchMode = kDtPowerSwitchEntry + 1,
                      kSwitchCountdown = kDtPowerSwitchEntry + 5, kSwitchKind = kDtPowerSwitchEntry + 9;
constexpr std::uint8_t kSpeedNormal = 1, kSpeedHigh = 2, kSpeedOff = 3;
constexpr std::uint8_t kDutyBlowout = 254, kDutyDefault = 129;

bool valid(std::uint8_t i) { return i < kDtPowerCount; }
std::size_t out_at(std::uint8_t i, unsigned j) { return rec(i) + kOutputs + j * kOutSize; }
FeatureRecord& feature(AsmData* a, std::uint8_t i) { return a->records[kClassPowerSupply][i]; }
LunvSupplyState& st(AsmData* a, std::uint8_t i) { return a->lunv[i]; }
std::uint32_t& code(AsmData* a, std::uint8_t i) { return a->supply_status[i]; }
bool intelligent_type(std::uint8_t type) { return type == kTypeLunv || type == kTypeLunvPlain; }
bool intelligent(AsmData* a, std::uint8_t i) { return in_use(a, i) && intelligent_type(a->table.u8(rec(i) + kType)); }
const AccessDescriptor& iic_slot(AsmData* a, std::uint8_t i) { return feature(a, i).item.slot[kSlotIic]; }
bool has_address(AsmData* a, std::uint8_t i) { return intelligent(a, i) && iic_slot(a, i).b[2] != 0; }
bool answering(AsmData* a, std::uint8_t i) { return a->table.u8(rec(i) + kAnswering) != 0; }
void set_answering(AsmData* a, std::uint8_t i, bool on) { a->table.set_u8(rec(i) + kAnswering, on ? 1 : 0); }
unsigned count_of(AsmData* a, std::uint8_t i, std::size_t at, unsigned limit) {
  const unsigned n = a->table.u8(rec(i) + at);
  return n < limit ? n : limit;
}
unsigned outputs(AsmData* a, std::uint8_t i) { return count_of(a, i, kOutCount, lv::kMaxOutputs); }

bool switch_present(AsmData* a) { return a->table.u8(kDtPowerSwitchHeader + 1) != 0 && a->table.u8(kSwitchPresent) != 0; }

// ---- the bus ----

IicMaster* master(AsmData* a, std::uint8_t i) {
  if (!has_address(a, i)) return nullptr;
  const std::uint8_t n = iic_slot(a, i).b[3];
  IicMaster& m = a->iic[n > 3 ? 3 : n];
  return m.registered ? &m : nullptr;
}
std::uint32_t errors(AsmData* a, std::uint8_t i) {
  const IicMaster* m = master(a, i);
  return m != nullptr ? IICGetTotalErrors(m) : 0;
}
// A command's read of n bytes: 0 on success.
std::uint8_t command_read(AsmData* a, std::uint8_t i, std::uint8_t command, std::uint8_t* out, std::size_t n,
                          bool verify = false) {
  IicMaster* m = master(a, i);
  if (m == nullptr || n == 0) return 1;
  return IICCommandReadN(m, &iic_slot(a, i).b[2], &command, 1, out, n, false, verify);
}
std::uint8_t command_write(AsmData* a, std::uint8_t i, std::uint8_t command, const std::uint8_t* data, std::size_t n) {
  IicMaster* m = master(a, i);
  if (m == nullptr || n == 0) return 1;
  return IICGenericWriteN(m, &iic_slot(a, i).b[2], command, data, n, false);
}
// Bytes of the configuration memory, each byte read on its own (up to 4
// attempts each).
std::uint8_t memory_read(AsmData* a, std::uint8_t i, std::uint8_t offset, std::uint8_t* out, std::size_t n) {
  IicMaster* m = master(a, i);
  if (m == nullptr) return 1;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t prefix[2] = {lv::kCmdConfigMemory, static_cast<std::uint8_t>(offset + k)};
    if (IICCommandReadN(m, &iic_slot(a, i).b[2], prefix, 2, &out[k], 1, false, false) != 0) return 1;
  }
  return 0;
}
// A general call through the supply's master: the command and its own number.
std::uint8_t general_call(AsmData* a, std::uint8_t i, std::uint8_t command) {
  IicMaster* m = master(a, i);
  if (m == nullptr) return 1;
  const std::uint8_t bytes[2] = {command, command};
  return IICGeneralCall(m, bytes, 2, false);
}
bool any_ff(const std::uint8_t* b, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k)
    if (b[k] == 0xFF) return true;
  return false;
}

// ---- events ----

// Logs an event of the supply; the supply keeps the severity of its own
// events (redundancy events are the system's).
void report(AsmData* a, std::uint8_t i, std::uint16_t device, std::uint16_t action, bool repair,
            std::uint32_t extra, std::uint8_t flags = 0) {
  HealthEventAction ev;
  ev.device_type = device;
  ev.action_low = action;
  ev.flags = flags;
  if (repair) ev.flags |= HealthEventAction::kRepair;
  OsimlLogEvent(a, ev, i, extra);
  if (action == kActRedundancy || device == kDevThermal) return;
  st(a, i).severity = repair ? 6 : action == kActInserted || action == kActRemoved ? 3 : 9;
}
void clear_failure_bits(AsmData* a, std::uint8_t i) {
  FeatureRecord& f = feature(a, i);
  f.logged = static_cast<std::uint8_t>(f.logged & ~kEvtFailure);
  f.repaired = static_cast<std::uint8_t>(f.repaired & ~kEvtFailure);
}

void set_fan_states(AsmData* a, std::uint8_t i, std::uint8_t duty) {
  const std::uint8_t state = duty <= 16 ? kSpeedOff : duty <= 224 ? kSpeedNormal : kSpeedHigh;
  for (unsigned j = 0; j < count_of(a, i, kFanCount, lv::kMaxFans); ++j)
    a->table.set_u8(rec(i) + kFans + j * kFanSize + 2, state);
}

// The first intelligent record: the redundancy events of the supply system
// are logged under it.
std::uint8_t first_intelligent(AsmData* a) {
  for (std::uint8_t i = 0; i < kDtPowerCount; ++i)
    if (intelligent(a, i)) return i;
  return 0;
}
}  // namespace

// ---- quieting and the interrupt mask ----

std::uint8_t LunvGetEnabledState(AsmData*) { return 1; }

std::uint8_t LunvQuietSupplies(AsmData* a) {
  if (!intelligent(a, 0)) return 0;
  const std::uint8_t r = general_call(a, 0, lv::kCmdQuiet);
  if (r == 0) OSC_OutErr(kMsgTrace, " Power Supplies in SLAVE Mode\n");
  return r;
}

namespace {
std::uint8_t write_mask(AsmData* a, std::uint8_t i, std::uint16_t mask) {
  LunvQuietSupplies(a);
  std::uint8_t irq[2];
  command_read(a, i, lv::kCmdIrqStatus, irq, 2);
  const std::uint8_t want[2] = {static_cast<std::uint8_t>(mask), static_cast<std::uint8_t>(mask >> 8)};
  std::uint8_t r = 1;
  for (int attempt = 0; attempt < 3 && r != 0; ++attempt) {
    std::uint8_t back[2] = {};
    if (command_write(a, i, lv::kCmdSetMask, want, 2) != 0 || command_read(a, i, lv::kCmdMask, back, 2) != 0) continue;
    OSC_OutErr(kMsgTrace, "and interrupt mask %xh %xh", back[0], back[1]);
    if (back[0] == want[0] && back[1] == want[1]) r = 0;
  }
  return r;
}
}  // namespace

std::uint8_t LunvEnableAllInterruptSources(AsmData* a, std::uint8_t i) { return write_mask(a, i, 0x07FF); }
std::uint8_t LunvDisableAllInterruptSources(AsmData* a, std::uint8_t i) { return write_mask(a, i, 0x0088); }

// ---- configuration ----

namespace {
// Parses the configuration record the walk found into the supply's record.
void parse_config(AsmData* a, std::uint8_t i, const lunv::Config& c) {
  DataTable& t = a->table;
  LunvSupplyState& s = st(a, i);
  lunv::Image& m = s.image;
  s.config = c;
  t.set_u8(kDtPowerHeader + 1, 1);
  set_answering(a, i, true);
  set_bit(a, i, kFailedBit, false);
  s.ready = 1;
  lunv::correct_part_number(m, c);
  const auto text = lunv::part_number_text(m, c);
  t.write(rec(i) + kPartText, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const unsigned lines = m[c.lines], outs = m[c.outputs], temps = m[c.temps], fans = m[c.fans];
  t.set_u8(rec(i) + kLineCount, static_cast<std::uint8_t>(lines));
  t.set_u8(rec(i) + kOutCount, static_cast<std::uint8_t>(outs));
  t.set_u8(rec(i) + kTempCount, static_cast<std::uint8_t>(temps));
  t.set_u8(rec(i) + kFanCount, static_cast<std::uint8_t>(fans));
  for (unsigned j = 0; j < outs; ++j) {
    const lunv::Output o = lunv::output(m, c, j);
    const std::size_t e = static_cast<std::size_t>(c.outputs) + 1 + j * lv::kOutputDesc;
    t.set_u8(out_at(i, j), 1);
    t.set_u32(out_at(i, j) + kOutNominal, o.nominal_mv);
    t.set_u32(out_at(i, j) + kOutRatedMw, o.rated_a * o.nominal_mv);
    t.set_u32(out_at(i, j) + kOutByte9, m[e + 9]);
    t.set_u32(out_at(i, j) + kOutRatedA, o.rated_a);
  }
  for (unsigned j = 0; j < fans; ++j) {
    t.set_u8(rec(i) + kFans + j * kFanSize, 1);
    t.set_u8(rec(i) + kFans + j * kFanSize + 1, m[c.fans + 1]);
    t.set_u8(rec(i) + kFans + j * kFanSize + 2, kSpeedNormal);
  }
  for (unsigned j = 0; j < temps; ++j) t.set_u8(rec(i) + kTemps + j * kTempSize, 1);
  for (unsigned j = 0; j < lines; ++j) {
    const std::size_t at = rec(i) + kLines + j * kLineSize;
    t.set_u8(at, 1);
    t.set_u32(at + 1, j == 0 ? 180 : 90);
    t.set_u32(at + 5, j == 0 ? 780 : 470);
  }
}
}  // namespace

std::uint8_t LunvGetNVRAMConfigData(AsmData* a, std::uint8_t i) {
  if (!has_address(a, i)) return 0;
  LunvSupplyState& s = st(a, i);
  IicMaster* m = master(a, i);
  if (m == nullptr) return 1;
  LunvQuietSupplies(a);
  LunvQuietSupplies(a);
  std::uint8_t fw[2] = {};
  std::uint8_t r = command_read(a, i, lv::kCmdFirmware, fw, 2, true);
  if (r != 0) return r;
  if (lunv::firmware_outdated(fw[0], fw[1]))
    OSC_OutErr(kMsgWarning, "Power supply %d revision is %d.%d, %d.%d is recommended.\n", s.number, fw[0], fw[1],
               lv::kRecommendedMajor, lv::kRecommendedMinor);
  const std::uint32_t saved_retry = m->retry_before_delay;
  m->retry_before_delay = 250;
  s.astec = s.lucent = s.bad_line_calibration = 0;
  std::uint8_t id[4] = {};
  std::uint32_t identity = 0;
  bool have_identity = false;
  if (fw[0] > 6 || (fw[0] == 6 && fw[1] >= lv::kIdentityMinor)) {
    have_identity = memory_read(a, i, lv::kIdentityAt, id, 4) == 0;
    identity = (static_cast<std::uint32_t>(id[0]) | static_cast<std::uint32_t>(id[1]) << 8 |
                static_cast<std::uint32_t>(id[2]) << 16 | static_cast<std::uint32_t>(id[3]) << 24) >> 8;
  }
  const lv::Known known = have_identity ? lunv::recognise(fw[0], fw[1], identity)
                                        : lv::Known{identity, lv::Family::kUnknown, lv::Variant::kPlain};
  if (known.family != lv::Family::kUnknown) {
    OSC_OutErr(kMsgTrace, known.family == lv::Family::kTressal
                              ? "Power supply is a known Tressal, using built in NVRM tables.\n"
                              : "Power supply is a known Lunvexador, using built in NVRM tables.\n");
    s.astec = known.variant == lv::Variant::kAstec;
    s.lucent = known.variant == lv::Variant::kLucent;
    s.image = lunv::builtin(known.family);
    r = static_cast<std::uint8_t>(memory_read(a, i, lv::kSerialAt, &s.image[lv::kSerialAt], 4) |
                                  memory_read(a, i, 0, s.image.data(), lv::kIdOverlay));
    s.image[lv::kFirmwareAt] = fw[0];
    s.image[lv::kFirmwareAt + 1] = fw[1];
    for (int k = 0; k < 4; ++k) s.image[lv::kIdentityAt + k] = id[k];
  } else {
    if (have_identity) OSC_OutErr(kMsgTrace, "Power supply is not known and needs to have its NVRM table added!\n");
    lunv::Image scratch{};
    r = memory_read(a, i, 0, scratch.data(), scratch.size());
    if (r == 0) s.image = scratch;
  }
  m->retry_before_delay = saved_retry;
  if (r != 0) return r;
  DataTable& t = a->table;
  lunv::Walk w = lunv::walk(s.image);
  if (w.ident >= 0) {
    t.write(rec(i) + kIdent, &s.image[static_cast<std::size_t>(w.ident)], lv::kIdentSize);
    if (s.astec && s.image[static_cast<std::size_t>(w.ident) + 7] == '9' &&
        s.image[static_cast<std::size_t>(w.ident) + 8] == '5')
      s.bad_line_calibration = 1;
  }
  if (w.kind14 >= 0) t.write(rec(i) + kKind14, &s.image[static_cast<std::size_t>(w.kind14)], 3);
  if (w.status != 0 || !w.config.complete()) {
    s.config = lunv::Config{};
    code(a, i) = lunv::kStatusConfigUnreadable;
    return 0;
  }
  parse_config(a, i, w.config);
  return 0;
}

std::uint8_t LunvGetInitData(AsmData* a, std::uint8_t i) {
  if (!has_address(a, i)) return 0;
  LunvSupplyState& s = st(a, i);
  s.last_present = s.present;
  std::uint8_t r = LunvGetNVRAMConfigData(a, i);
  LunvQuietSupplies(a);
  std::uint8_t irq[2];
  r |= command_read(a, i, lv::kCmdIrqStatus, irq, 2);
  r |= general_call(a, i, lv::kCmdConfigured);
  return r;
}

std::uint8_t LunvGetAllData(AsmData* a) {
  std::uint8_t r = 0;
  for (std::uint8_t i = 0; i < kDtPowerCount; ++i)
    if (has_address(a, i)) r |= LunvGetInitData(a, i);
  return r;
}

// ---- the poll ----

namespace {
void set_present(AsmData* a, std::uint8_t i, bool present) {
  set_bit(a, i, 1, present);
  a->table.set_u8(rec(i) + kPresentCopy, present ? 1 : 0);
}

void clear_readings(AsmData* a, std::uint8_t i) {
  DataTable& t = a->table;
  t.set_u32(rec(i) + kLineMv, 0);
  t.set_u32(rec(i) + kPowerMw, 0);
  t.set_u32(rec(i) + kCapacityMw, 0);
  for (unsigned j = 0; j < lv::kMaxOutputs; ++j) {
    t.set_u8(out_at(i, j), 0);
    t.set_u32(out_at(i, j) + kOutMv, 0);
    t.set_u32(out_at(i, j) + kOutMa, 0);
    t.set_u32(out_at(i, j) + kOutMw, 0);
  }
  for (unsigned j = 0; j < lv::kMaxFans; ++j) t.set_u8(rec(i) + kFans + j * kFanSize, 0);
  for (unsigned j = 0; j < lv::kMaxTemps; ++j) t.set_u8(rec(i) + kTemps + j * kTempSize, 0);
  LunvSupplyState& s = st(a, i);
  std::memset(s.s, 0, sizeof s.s);
  std::memset(s.irq, 0, sizeof s.irq);
}
}  // namespace

void LunvDetermineInsertRemoves(AsmData* a, std::uint8_t i) {
  LunvSupplyState& s = st(a, i);
  DataTable& t = a->table;
  if (!s.last_present && s.present) {
    s.severity = 0;
    clear_failure_bits(a, i);
    code(a, i) = 0;
    s.status_before = 0;
    s.saved_duty = 0;
    set_bit(a, i, kFailedBit, false);
    t.set_u8(rec(i) + kIdent, 0);
    t.set_u8(rec(i) + kPartText, 0);
    t.set_u32(rec(i) + kLineMv, 0);
    t.set_u32(rec(i) + kCapacityMw, 0);
    t.set_u32(rec(i) + kPowerMw, 0);
    for (std::size_t at : {kCountS3, kCountI1, kCountI0}) t.set_u32(rec(i) + at, 0);
    t.set_u8(rec(i) + kFirmware, 0);
    t.set_u8(rec(i) + kFirmware + 1, 0);
    for (int k = 0; k < 3; ++k) t.set_u8(rec(i) + kKind14 + static_cast<std::size_t>(k), 0);
    if (!s.insert_reported) {
      report(a, i, kDevSupply, kActInserted, false, 0);
      s.insert_reported = 1;
      s.removal_reported = 0;
      s.restore_pending = 1;
    }
  } else if (s.last_present && !s.present && !s.removal_reported) {
    report(a, i, kDevSupply, kActRemoved, false, 0);
    s.removal_reported = 1;
    s.insert_reported = 0;
  }
}

void LunvDetermineACLineFailures(AsmData* a, std::uint8_t i) {
  LunvSupplyState& s = st(a, i);
  if (s.restore_pending) return;
  const std::uint32_t before = code(a, i);
  code(a, i) = 5;
  report(a, i, kDevInput, kActFailed, false, 5);
  s.reported = 1;
  s.not_working = 0;
  s.restore_pending = 1;
  a->lunv_shared.load_not_redundant = 0;
  s.status_before = before == 5 ? 0 : before;
  set_answering(a, i, false);
  clear_readings(a, i);
}

void LunvRestorePowerSupplyData(AsmData* a, std::uint8_t i) {
  LunvSupplyState& s = st(a, i);
  if (s.restore_pending) {
    if (s.status_before == 0 && code(a, i) == 5) {
      report(a, i, kDevInput, kActFailed, true, 5);
      s.severity = 0;
      code(a, i) = 0;
      clear_failure_bits(a, i);
    }
    s.reported = 0;
    const std::uint32_t e = errors(a, i);
    if (e == a->lunv_shared.errors[0] && e == a->lunv_shared.errors[1]) s.restore_pending = 0;
  }
  // The supply's own outputs, fans and sensors are there again (those its
  // configuration names: a supply of three outputs never shows a fourth).
  DataTable& t = a->table;
  for (unsigned j = 0; j < outputs(a, i); ++j) t.set_u8(out_at(i, j), 1);
  for (unsigned j = 0; j < count_of(a, i, kFanCount, lv::kMaxFans); ++j) t.set_u8(rec(i) + kFans + j * kFanSize, 1);
  for (unsigned j = 0; j < count_of(a, i, kTempCount, lv::kMaxTemps); ++j)
    t.set_u8(rec(i) + kTemps + j * kTempSize, 1);
}

std::uint8_t LunvGetRuntimeDataStatus(AsmData* a, std::uint8_t i) {
  LunvSupplyState& s = st(a, i);
  std::uint8_t b[8];
  if (command_read(a, i, lv::kCmdStatus, b, 8, true) == 0 && !any_ff(b, 8)) {
    std::memcpy(s.s, b, 8);
    if ((b[7] & lv::kS7SwitchOff) == 0)
      s.switch_acted = 0;
    else if (switch_present(a))
      LunvProcessPowerSwitch(a, i);
  }
  std::uint8_t irq[2];
  const std::uint8_t r = command_read(a, i, lv::kCmdIrqStatus, irq, 2);
  if (r == 0 && !any_ff(irq, 2)) std::memcpy(s.irq, irq, 2);
  std::uint8_t duty = 0;
  if (command_read(a, i, lv::kCmdFanDuty, &duty, 1) == 0) {
    set_fan_states(a, i, duty);
    if (s.saved_duty == 0) s.saved_duty = duty;
  }
  std::uint8_t runtime = 0;
  if (command_read(a, i, lv::kCmdRuntime, &runtime, 1) == 0) OSC_OutErr(kMsgTrace, "runtime %d ", runtime);
  return r;
}

std::uint8_t LunvGetRuntimeDataVolt(AsmData* a, std::uint8_t i) {
  LunvSupplyState& s = st(a, i);
  if (!s.config.complete()) return 0;
  const unsigned n = outputs(a, i);
  std::uint8_t raw[4] = {};
  if (n == 0) return 0;
  const std::uint8_t r = command_read(a, i, lv::kCmdVolts, raw, n);
  if (r != 0) return r;
  DataTable& t = a->table;
  for (unsigned j = 0; j < n; ++j) {
    const lunv::Output o = lunv::output(s.image, s.config, j);
    std::uint32_t mv = lunv::output_mv(s.image, s.config, j, raw[j]);
    if (mv > 3 * o.high_mv) {
      if (t.u32(out_at(i, j) + kOutMv) != 0) continue;
      mv = o.low_mv;
    }
    t.set_u32(out_at(i, j) + kOutMv, mv);
    t.set_u32(out_at(i, j) + kOutLow, o.low_mv);
    t.set_u32(out_at(i, j) + kOutHigh, o.high_mv);
    if (mv >= o.low_mv && mv <= o.high_mv)
      t.set_u8(out_at(i, j) + kOutRange, 0);
    else
      OSC_OutErr(kMsgTrace, "BAD ");
  }
  return 0;
}

std::uint8_t LunvGetRuntimeDataCurrent(AsmData* a, std::uint8_t i) {
  LunvSupplyState& s = st(a, i);
  if (!s.config.complete()) return 0;
  const unsigned n = outputs(a, i);
  if (n == 0) return 0;
  std::uint8_t first[4] = {}, second[4] = {}, calibration[8] = {};
  std::uint8_t r = command_read(a, i, lv::kCmdCurrents, first, n);
  if (r != 0) return r;
  r = command_read(a, i, lv::kCmdCalibration, calibration, 2 * n);
  if (r != 0) return r;
  LunvQuietSupplies(a);
  lunv::CurrentFlags flags;
  flags.second_read = command_read(a, i, lv::kCmdCurrents, second, n) == 0;
  flags.bad_calibration = s.bad_line_calibration != 0;
  flags.lucent = s.lucent != 0;
  if (flags.bad_calibration) OSC_OutErr(kMsgTrace, "Adjusting currents for Astec calibration\n");
  if (flags.lucent) OSC_OutErr(kMsgTrace, "Applying Lucent curve fitting on 12V channel.\n");
  const auto c = lunv::currents(s.image, s.config, first, second, calibration, flags);
  if (!c) return 0;  // not steady: the previous currents stay
  DataTable& t = a->table;
  std::uint32_t total = 0;
  for (unsigned j = 0; j < n; ++j) {
    if (!c->measured[j]) continue;
    s.levels[j] = c->levels[j];
    const std::uint32_t ma = c->ma[j];
    const std::uint32_t mw = ma * t.u32(out_at(i, j) + kOutMv) / 1000;
    const std::uint32_t rated_ma = lunv::output(s.image, s.config, j).rated_a * 1000;
    t.set_u32(out_at(i, j) + kOutMa, ma);
    t.set_u32(out_at(i, j) + kOutMw, mw);
    t.set_u32(out_at(i, j) + kOutRatedMa, rated_ma);
    t.set_u32(out_at(i, j) + kOutZero, 0);
    if (ma > rated_ma) {
      t.set_u8(out_at(i, j) + kOutRange, 1);
      code(a, i) = 240;
    } else {
      t.set_u8(out_at(i, j) + kOutRange, 0);
    }
    total += mw;
  }
  t.set_u32(rec(i) + kPowerMw, total);
  return 0;
}

std::uint8_t LunvGetRuntimeDataTemperature(AsmData* a, std::uint8_t i) {
  LunvSupplyState& s = st(a, i);
  if (!s.config.complete()) return 0;
  const unsigned n = count_of(a, i, kTempCount, lv::kMaxTemps);
  if (n == 0) return 0;
  std::uint8_t raw[4] = {};
  const std::uint8_t r = command_read(a, i, lv::kCmdTemps, raw, n);
  if (r != 0) return r;
  DataTable& t = a->table;
  for (unsigned j = 0; j < n; ++j) {
    const std::size_t at = rec(i) + kTemps + j * kTempSize;
    const auto v = lunv::temperature(s.image, s.config, j, raw[j]);
    if (v) {
      t.set_u8(at + 1, static_cast<std::uint8_t>(*v));
      t.set_u8(at + 2, 35);
    } else if (t.u8(at + 1) == 0) {
      t.set_u8(at + 1, 0);
    }
  }
  const std::uint8_t last = t.u8(rec(i) + kTemps + (n - 1) * kTempSize + 1);
  if (last > 33 && !s.overtemp) {
    s.overtemp = 1;
    ++a->blowout.count;
    report(a, i, kDevThermal, kActTemperature, false, 0, HealthEventAction::kNoLog);
  } else if (last <= 33 && s.overtemp) {
    s.overtemp = 0;
    if (a->blowout.count > 0) --a->blowout.count;
    report(a, i, kDevThermal, kActTemperature, true, 0, HealthEventAction::kNoLog);
  }
  return 0;
}

std::uint8_t LunvGetRuntimeDataLine(AsmData* a, std::uint8_t i) {
  LunvSupplyState& s = st(a, i);
  if (!s.config.complete()) return 0;
  std::uint8_t raw[3] = {};
  const std::uint8_t r = command_read(a, i, lv::kCmdLine, raw, 3);
  if (r != 0) return r;
  const auto line = lunv::line_mv(s.image, s.config, raw, s.bad_line_calibration != 0);
  if (!line) return 0;
  if (s.bad_line_calibration && raw[2] <= 134) OSC_OutErr(kMsgTrace, "Astec Lunvexador with bad A/C calibration\n");
  const std::size_t cal = static_cast<std::size_t>(s.config.calibration);
  const std::uint32_t high = s.bad_line_calibration && raw[2] <= 134
                                 ? 240000U
                                 : (s.image[cal + 2] | static_cast<std::uint32_t>(s.image[cal + 3]) << 8) * 1000U;
  const std::uint32_t low = (s.image[cal] | static_cast<std::uint32_t>(s.image[cal + 1]) << 8) * 1000U;
  DataTable& t = a->table;
  std::uint32_t mv = *line;
  if (mv > 3 * high) {
    if (t.u32(rec(i) + kLineMv) != 0) return 1;
    mv = low;
  }
  t.set_u32(rec(i) + kLineMv, mv);
  const std::uint32_t capacity = lunv::capacity_w(s.image, s.config, mv) * 1000;
  t.set_u32(rec(i) + kCapacityMw, capacity);
  if (t.u32(rec(i) + kPowerMw) > capacity) {
    t.set_u8(out_at(i, 0) + kOutRange, 1);
    code(a, i) = 240;
    OSC_OutErr(kMsgTrace, "Supply exceeds unit capacity\n");
  }
  const std::size_t lines = static_cast<std::size_t>(s.config.lines);
  for (unsigned j = 0; j < count_of(a, i, kLineCount, lv::kMaxLines); ++j) {
    const std::size_t e = lines + 1 + j * 4 + 2;
    t.set_u32(rec(i) + kLines + j * kLineSize + 5, s.image[e] | static_cast<std::uint32_t>(s.image[e + 1]) << 8);
  }
  return 0;
}

std::uint8_t LunvGetRuntimeDataPerDevice(AsmData* a, std::uint8_t i) {
  if (!has_address(a, i)) return 0;
  LunvSupplyState& s = st(a, i);
  LunvShared& g = a->lunv_shared;
  if (master(a, i) == nullptr) return 1;
  LunvQuietSupplies(a);
  const std::uint32_t e0 = errors(a, i);
  for (std::uint8_t p = 0; p < kDtPowerCount; ++p)
    if (intelligent(a, p)) set_present(a, p, st(a, p).present != 0);
  LunvDetermineInsertRemoves(a, i);
  if (s.present != s.last_present) g.load_not_redundant = 0;
  s.last_present = s.present;
  LunvQuietSupplies(a);
  if (errors(a, i) != e0) {
    g.errors[0] = g.errors[1] = errors(a, i);
    return 1;
  }
  const bool answered_before = answering(a, i);
  std::uint8_t fw[2] = {};
  std::uint8_t r = 0;
  if (command_read(a, i, lv::kCmdFirmware, fw, 2) == 0) {
    set_answering(a, i, true);
    a->table.set_u8(rec(i) + kFirmware, fw[0]);
    a->table.set_u8(rec(i) + kFirmware + 1, fw[1]);
    LunvRestorePowerSupplyData(a, i);
    OSC_OutErr(kMsgTrace, "Power supply %d has firmware %d.%d ", s.number, fw[0], fw[1]);
    if (!s.tracked || !s.config.complete() || a->table.u32(rec(i) + kCapacityMw) == 0) {
      std::memset(s.s, 0, sizeof s.s);
      std::memset(s.irq, 0, sizeof s.irq);
      if (!answered_before) {
        s.reported = 0;
        set_bit(a, i, kFailedBit, false);
      }
      LunvGetInitData(a, i);
    }
    r |= LunvGetRuntimeDataStatus(a, i);
    r |= LunvGetRuntimeDataVolt(a, i);
    r |= LunvGetRuntimeDataCurrent(a, i);
    r |= LunvGetRuntimeDataTemperature(a, i);
    r |= LunvGetRuntimeDataLine(a, i);
  } else {
    bool recovered = false;
    if (answered_before || s.present)
      for (int k = 0; k < 2 && !recovered; ++k) {
        LunvQuietSupplies(a);
        recovered = command_read(a, i, lv::kCmdFirmware, fw, 2) == 0;
      }
    if (!recovered) {
      g.errors[1] = errors(a, i);
      if (!s.present) {
        s.ready = 0;
        set_answering(a, i, false);
      } else if (errors(a, i) == e0) {
        // Present, silent, and no bus errors: its input power is gone.
        s.ready = 0;
        LunvDetermineACLineFailures(a, i);
      } else {
        s.not_working = 0;
      }
      r = 1;
    }
  }
  g.errors[0] = e0;
  LunvQuietSupplies(a);
  return r;
}

std::uint8_t LunvGetRuntimeData(AsmData* a) {
  std::uint8_t r = 0;
  for (std::uint8_t i = 0; i < kDtPowerCount; ++i) r |= LunvGetRuntimeDataPerDevice(a, i);
  return r;
}

// ---- evaluation and redundancy ----

std::uint8_t LunvCurrentAlivePS(AsmData* a) {
  unsigned alive = 0;
  for (std::uint8_t i = 0; i < kDtPowerCount; ++i) {
    if (!intelligent(a, i)) continue;
    const LunvSupplyState& s = st(a, i);
    if (s.ready && answering(a, i) && s.severity <= 8 && a->table.u32(rec(i) + kCapacityMw) != 0 && !s.reported)
      ++alive;
  }
  a->table.set_u8(kHeaderAlive, static_cast<std::uint8_t>(alive));
  return static_cast<std::uint8_t>(alive);
}

void LunvDetermineRedundantcy(AsmData* a) {
  DataTable& t = a->table;
  LunvShared& g = a->lunv_shared;
  const std::uint8_t previous = g.previous_alive;
  const std::uint8_t alive = LunvCurrentAlivePS(a);
  g.previous_alive = alive;
  bool redundant = false, earlier = t.u8(kHeaderRedundant) != 0;
  if (alive < 2) {
    if (previous < 2) earlier = false;
  } else {
    lunv::SupplyLoad loads[kDtPowerCount];
    std::size_t n = 0;
    for (std::uint8_t i = 0; i < kDtPowerCount; ++i) {
      if (!intelligent(a, i) || !answering(a, i)) continue;
      lunv::SupplyLoad& l = loads[n++];
      l.total_mw = t.u32(rec(i) + kPowerMw);
      l.capacity_mw = t.u32(rec(i) + kCapacityMw);
      l.outputs = outputs(a, i);
      for (unsigned j = 0; j < l.outputs; ++j) {
        l.out_mw[j] = t.u32(out_at(i, j) + kOutMw);
        l.rated_mw[j] = t.u32(out_at(i, j) + kOutRatedMw);
        l.rated_a[j] = t.u32(out_at(i, j) + kOutRatedA);
        l.measured_mv[j] = t.u32(out_at(i, j) + kOutMv);
      }
    }
    redundant = lunv::load_redundant(loads, n);
    if (!redundant) g.load_not_redundant = 1;
  }
  t.set_u8(kHeaderRedundant, redundant ? 1 : 0);
  for (std::uint8_t i = 0; i < kDtPowerCount; ++i) {
    if (!intelligent(a, i)) continue;
    set_bit(a, i, kRedundantBit, redundant);
    const FeatureRecord& f = feature(a, i);
    t.set_u16(rec(i) + kReaction, redundant ? f.redundant_reaction : f.base_reaction);
  }
  const std::uint8_t under = first_intelligent(a);
  if (!redundant) {
    OSC_OutErr(kMsgTrace, "Redundant Power Supplies not detected.\n");
    if (earlier && !g.loss_reported) {
      g.loss_reported = 1;
      report(a, under, kDevSupply, kActRedundancy, false, 0, HealthEventAction::kModifier);
    }
  } else {
    OSC_OutErr(kMsgTrace, "Redundant Power Supplies detected.\n");
    // The repair of an outstanding loss is due once the load no longer holds
    // it back, whatever the flag said before: while the load held it, the
    // flag already read redundant, and a supply pulled and put back between
    // two polls never made it read otherwise, so waiting for a change of the
    // flag would leave the loss open for good.
    if (!g.load_not_redundant && g.loss_reported) {
      g.loss_reported = 0;
      report(a, under, kDevSupply, kActRedundancy, true, 0, HealthEventAction::kModifier);
    }
  }
}

namespace {
bool in(std::uint32_t c, std::initializer_list<std::uint32_t> set) {
  for (std::uint32_t v : set)
    if (v == c) return true;
  return false;
}
}  // namespace

void LunvDetermineStatusAction(AsmData* a) {
  DataTable& t = a->table;
  bool reported = false;
  // Input power first.
  for (std::uint8_t i = 0; i < kDtPowerCount; ++i) {
    LunvSupplyState& s = st(a, i);
    if (!has_address(a, i) || s.reported || !in(code(a, i), {3, 4, 245})) continue;
    s.reported = 1;
    report(a, i, kDevInput, kActFailed, false, code(a, i) == 245 ? 2 : code(a, i));
    reported = true;
  }
  if (reported) return;
  for (std::uint8_t i = 0; i < kDtPowerCount; ++i) {
    LunvSupplyState& s = st(a, i);
    if (!has_address(a, i) || s.reported || !in(code(a, i), {1, 5, 6, 7, 8, 9, 12, 13, 240, 244})) continue;
    s.reported = 1;
    if (code(a, i) == 240) {
      // The event carries the volts of the first output out of range (the
      // last output when none is flagged).
      const unsigned n = outputs(a, i);
      unsigned j = n > 0 ? n - 1 : 0;
      for (unsigned k = 0; k < n; ++k)
        if (t.u8(out_at(i, k) + kOutRange) != 0) {
          j = k;
          break;
        }
      const std::uint32_t volts = (t.u32(out_at(i, j) + kOutMv) + 250) / 1000;
      report(a, i, kDevOwn, kActFailed, false, volts);
    } else {
      set_bit(a, i, kFailedBit, true);
      report(a, i, kDevSupply, kActFailed, false, code(a, i) == 244 ? 2 : code(a, i));
    }
    reported = true;
    LunvDetermineRedundantcy(a);
    LunvDisableAllInterruptSources(a, i);
  }
  if (reported) return;
  for (std::uint8_t i = 0; i < kDtPowerCount; ++i) {
    LunvSupplyState& s = st(a, i);
    if (!has_address(a, i) || s.reported || code(a, i) < 241 || code(a, i) > 243) continue;
    code(a, i) = 0;
    s.reported = 1;
    set_bit(a, i, kFailedBit, true);
    report(a, i, kDevSupply, kActFailed, false, 0);
    LunvDetermineRedundantcy(a);
    LunvDisableAllInterruptSources(a, i);
  }
}

void LunvDetermineStatus(AsmData* a) {
  DataTable& t = a->table;
  for (std::uint8_t i = 0; i < kDtPowerCount; ++i) {
    if (!has_address(a, i) || !answering(a, i)) continue;
    const LunvSupplyState& s = st(a, i);
    lunv::StatusCounters n{t.u32(rec(i) + kCountS3), t.u32(rec(i) + kCountI1), t.u32(rec(i) + kCountI0)};
    code(a, i) = lunv::decode_status(s.s, s.irq, code(a, i), n);
    t.set_u32(rec(i) + kCountS3, n.s3);
    t.set_u32(rec(i) + kCountI1, n.i1);
    t.set_u32(rec(i) + kCountI0, n.i0_5);
  }
  LunvDetermineStatusAction(a);
}

void LunvProcessAllData(AsmData* a) {
  LunvShared& g = a->lunv_shared;
  bool any = false;
  for (std::uint8_t i = 0; i < kDtPowerCount; ++i) {
    if (!has_address(a, i)) continue;
    LunvSupplyState& s = st(a, i);
    if (answering(a, i)) {
      if (s.ready && !s.tracked) {
        s.tracked = 1;
        s.reported = 0;
        std::memset(s.s, 0, sizeof s.s);
        std::memset(s.irq, 0, sizeof s.irq);
      }
      any = true;
    } else if (s.tracked) {
      if (g.first_pass_done) LunvDetermineRedundantcy(a);
      s.tracked = 0;
      set_answering(a, i, false);
    }
  }
  // One decoding per pass, however many supplies answer: a pass reports one
  // group of codes, and the counters count each poll once.
  if (any) LunvDetermineStatus(a);
  for (std::uint8_t i = 0; i < kDtPowerCount; ++i)
    if (has_address(a, i)) st(a, i).ready = 1;
  // A loss logged before the driver's start may still be open in the log:
  // learned before the first evaluation, it is marked by the regain (at once
  // when the supplies are redundant again) and not logged again while they
  // are not.
  if (!g.first_pass_done && !g.loss_reported && OsimlLearnOpenLoss(a, kDevSupply, first_intelligent(a)))
    g.loss_reported = 1;
  LunvDetermineRedundantcy(a);
  g.first_pass_done = 1;
}

// ---- settings, fans and the power-off delay ----

std::uint8_t LunvSetFanSpeed(AsmData* a, std::uint8_t i, std::uint8_t duty) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::uint8_t back = 0;
    if (command_write(a, i, lv::kCmdSetFanDuty, &duty, 1) != 0 ||
        command_read(a, i, lv::kCmdFanDuty, &back, 1) != 0)
      continue;
    set_fan_states(a, i, back);
    if (back == duty) {
      OSC_OutErr(kMsgTrace, "Power supply %d Fan Speed Set to %d.\n", st(a, i).number, duty);
      return 0;
    }
  }
  return 1;
}

std::uint8_t LunvBlowoutPerDevice(AsmData* a, std::uint8_t i, bool active) {
  if (!has_address(a, i)) return 0;
  const std::uint8_t saved = st(a, i).saved_duty;
  return LunvSetFanSpeed(a, i, active ? kDutyBlowout : saved != 0 ? saved : kDutyDefault);
}

std::uint8_t LunvSetPowerDelay(AsmData* a, std::uint8_t delay) {
  if (!switch_present(a)) return 0;
  std::uint8_t r = 0;
  int failures = 0;
  for (std::uint8_t i = 0; i < kDtPowerCount; ++i) {
    if (!has_address(a, i)) continue;
    bool done = false;
    for (;;) {
      std::uint8_t back = 0;
      if (command_write(a, i, lv::kCmdSetDelay, &delay, 1) == 0 && command_read(a, i, lv::kCmdDelay, &back, 1) == 0 &&
          back == delay) {
        OSC_OutErr(kMsgTrace, "Power supply %d Delay is to %d.\n", st(a, i).number, delay);
        done = true;
        break;
      }
      if (failures >= 3) break;  // the shared budget is spent: one attempt each
      ++failures;
    }
    if (!done) r = 1;
  }
  return r;
}

std::uint8_t LunvSetRuntimeDataPerDevice(AsmData* a, std::uint8_t i) {
  if (!has_address(a, i)) return 0;
  const std::uint32_t e = errors(a, i);
  LunvQuietSupplies(a);
  if (errors(a, i) != e) return 1;
  LunvSupplyState& s = st(a, i);
  const std::uint8_t before = lv::kCmdBeforeLevels;
  std::uint8_t r = command_write(a, i, lv::kCmdBeforeLevels, &before, 1);
  if (s.config.complete() && outputs(a, i) > 0) {
    r |= command_write(a, i, lv::kCmdSetLevels, s.levels, outputs(a, i));
    OSC_OutErr(kMsgTrace, "Current levels set to Raw values %xh %xh %xh\n", s.levels[0], s.levels[1], s.levels[2]);
  }
  if (code(a, i) == 0) r |= LunvEnableAllInterruptSources(a, i);
  std::uint8_t irq[2];
  command_read(a, i, lv::kCmdIrqStatus, irq, 2);
  return r;
}

std::uint8_t LunvSetRuntimeData(AsmData* a) {
  std::uint8_t r = 0;
  for (std::uint8_t i = 0; i < kDtPowerCount; ++i)
    if (has_address(a, i) && answering(a, i)) r |= LunvSetRuntimeDataPerDevice(a, i);
  if (switch_present(a)) {
    const std::uint32_t mode = a->table.u32(kSwitchMode);
    const std::uint8_t delay = mode == 2   ? lunv::kDelayDisabled
                               : mode == 3 ? lunv::kDelayCounting
                                           : static_cast<std::uint8_t>(2 * a->table.u32(kSwitchCountdown));
    r |= LunvSetPowerDelay(a, delay);
    for (std::uint8_t i = 0; i < kDtPowerCount; ++i)
      if (has_address(a, i)) st(a, i).delay_set = 1;
  }
  for (std::uint8_t i = 0; i < kDtPowerCount; ++i)
    if (has_address(a, i) && answering(a, i)) r |= LunvBlowoutPerDevice(a, i, a->blowout.active != 0);
  return r;
}

// ---- the power switch ----

namespace {
// The latched switch's port, bit and clear value: from the power-switch
// record's own fields (port low and high byte, bit mask, clear value).
struct Latch {
  std::uint16_t port;
  std::uint8_t mask, clear;
};
Latch latch_of(AsmData* a) {
  const FeatureRecord& f = a->records[kClassPowerSwitch][0];
  return {static_cast<std::uint16_t>(f.family[0] | f.family[1] << 8), f.family[2], f.family[3]};
}
}  // namespace

void LunvClearOrvikSwitch(AsmData* a) {
  const Latch l = latch_of(a);
  if (l.port != 0 && OSPtrs.OutByte != nullptr) OSPtrs.OutByte(l.port, l.clear);
}

bool LunvCheckOrvikSwitch(AsmData* a) {
  const Latch l = latch_of(a);
  return l.port != 0 && OSPtrs.InByte != nullptr && (OSPtrs.InByte(l.port) & l.mask) != 0;
}

std::uint8_t LunvSetPowerOffNow(AsmData* a, std::uint8_t i) {
  if (!switch_present(a)) return 0;
  LunvSetPowerDelay(a, 2);
  std::uint8_t r = 0;
  if (a->table.u8(kSwitchKind) == 1) r = general_call(a, i, lv::kCmdAllOff);
  AsrKeepAlive(a);
  OSC_MicroDelay(5000000);
  return r;
}

std::uint8_t LunvProcessPowerSwitch(AsmData* a, std::uint8_t i) {
  LunvShared& g = a->lunv_shared;
  // Once the policy requested the shutdown or switched the supplies off, a
  // switch that stays off does not start it again (each new request would
  // restart the shutdown's delay, and the system would never go down).
  if (g.in_switch_policy || st(a, i).switch_acted || !switch_present(a)) return 0;
  g.in_switch_policy = 1;
  OSC_OutErr(kMsgTrace, "Power switch pressed.\n");
  lunv::Switch sw;
  sw.kind = a->table.u8(kSwitchKind);
  sw.mode = static_cast<std::uint8_t>(a->table.u32(kSwitchMode));
  const std::uint32_t countdown = a->table.u32(kSwitchCountdown);
  sw.countdown = static_cast<std::uint8_t>(countdown > 255 ? 255 : countdown);
  lunv::SwitchOps ops;
  ops.set_delay = [a](std::uint8_t d) { LunvSetPowerDelay(a, d); };
  // The policy holds the event loop for its whole countdown: each of its
  // waits keeps the recovery timer alive as a poll would.
  ops.wait_ms = [a](unsigned ms) {
    AsrKeepAlive(a);
    OSC_MicroDelay(ms * 1000);
  };
  ops.read_s7 = [a, i](std::uint8_t& s7) {
    std::uint8_t b[8];
    if (command_read(a, i, lv::kCmdStatus, b, 8, true) != 0 || any_ff(b, 8)) return false;
    s7 = b[7];
    return true;
  };
  ops.display = [](const std::string& text, bool now) {
    if (OSPtrs.DisplayText != nullptr)
      OSPtrs.DisplayText(text.c_str(), static_cast<std::uint32_t>(text.size()), now ? 1 : 0);
  };
  ops.clear_latch = [a] { LunvClearOrvikSwitch(a); };
  ops.latch_set = [a] { return LunvCheckOrvikSwitch(a); };
  ops.shutdown = [a, i](std::uint16_t reason) {
    if (OSPtrs.ScheduleOSShutdown != nullptr) OSPtrs.ScheduleOSShutdown(st(a, i).number, reason);
  };
  ops.power_off = [a, i] { LunvSetPowerOffNow(a, i); };
  const lunv::SwitchOutcome outcome = lunv::power_switch(sw, ops);
  g.in_switch_policy = 0;
  static const char* const kOutcome[] = {"nothing done", "countdown aborted", "shutdown requested",
                                         "supplies switched off", "switch disabled", "switch returned"};
  const int k = static_cast<int>(outcome);
  OSC_OutErr(kMsgTrace, "Power switch: %s.\n", kOutcome[k >= 0 && k < 6 ? k : 0]);
  if (outcome == lunv::SwitchOutcome::kShutdown || outcome == lunv::SwitchOutcome::kPowerOff)
    st(a, i).switch_acted = 1;
  return 0;
}

// ---- handlers ----

void HandlerSetupLunvPS(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  if (!valid(i)) return;
  SetupScanOutput(r->data, feature(r->data, i).item.slot[5]);
  LunvQuietSupplies(r->data);  // the supply's master is set up: quiet the supplies
}

std::uint8_t HandlerInitLunvPS(AsmData* a, std::uint8_t i) {
  if (!in_use(a, i)) return 0;
  DataTable& t = a->table;
  if ((t.u8(rec(i) + kState) & kConfigured) == 0) return 0;
  const FeatureRecord& f = feature(a, i);
  t.set_u16(rec(i) + kReaction, f.base_reaction);
  RunStepOnce(a, i, HandlerSetupLunvPS);
  FtrWorkBuffer work;
  if (OneShotReadAndVerify(a, i, HandlerReadStatusBasicPS, &work) != 0) {
    LunvSupplyState& s = st(a, i);
    HealthItem& item = feature(a, i).item;
    s.present = OsHndHandlerPresent(&item.slot[kSlotDetect], &work) != 0;
    s.not_working = s.present && BasicPSWorking(a, i, &work) == 0;
    set_present(a, i, s.present);
    if (OsHndHandlerInitialize(a, &item, i) != 0) t.set_u8(rec(i) + kState, t.u8(rec(i) + kState) | kInitialised);
  }
  return 1;
}

void HandlerPostInitLunvPS(AsmData* a, std::uint8_t i) {
  if (!in_use(a, i) || (a->table.u8(rec(i) + kState) & kInitialised) == 0) return;
  RunStepOnce(a, i, HandlerSetupLunvPS);
  if (a->lunv_shared.config_read) return;
  a->lunv_shared.config_read = 1;
  LunvGetAllData(a);
}

void HandlerReadStatusLunvPS(FtrDispatchRecord* r) {
  AsmData* a = r->data;
  const std::uint8_t saved = r->entry->index;
  for (std::uint8_t i = 0; i < kDtPowerCount; ++i) {
    if (!intelligent(a, i)) continue;
    r->entry->index = i;
    HandlerReadStatusBasicPS(r);
    LunvSupplyState& s = st(a, i);
    s.present = OsHndHandlerPresent(&feature(a, i).item.slot[kSlotDetect], r->work) != 0;
    s.not_working = BasicPSWorking(a, i, r->work) == 0;
  }
  r->entry->index = saved;
  LunvGetRuntimeData(a);
}

void HandlerProcessLunvPS(FtrDispatchRecord* r) {
  r->handled = 1;
  LunvProcessAllData(r->data);
}

void HandlerSetLunvPS(FtrDispatchRecord* r) { LunvSetRuntimeData(r->data); }

void HandlerBlowoutLunvPS(FtrDispatchRecord* r) {
  LunvBlowoutPerDevice(r->data, r->entry->index, r->data->blowout.active != 0);
}

namespace {
void lunv_interrupt(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->Init = HandlerInitLunvPS;
  e->PostInit = HandlerPostInitLunvPS;
  e->Enable = HandlerEnableBasicPS;
  e->Disable = HandlerDisableBasicPS;
  e->Setup = HandlerSetupLunvPS;
  e->ReadStatus = HandlerReadStatusLunvPS;
  e->Process = HandlerProcessLunvPS;
  e->Set = HandlerSetLunvPS;
}
void lunv_polling(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->Setup = HandlerSetupLunvPS;
  e->ReadStatus = HandlerReadStatusLunvPS;
  e->Process = HandlerProcessLunvPS;
  e->Set = HandlerSetLunvPS;
}
void lunv_blowout(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->Setup = HandlerSetupLunvPS;
  e->Blowout = HandlerBlowoutLunvPS;
}
}  // namespace

std::uint8_t HandlerInsrtLunvPS(AsmData* a, std::uint8_t i, FtrEntry* e) {
  if (!valid(i)) return 1;
  st(a, i) = LunvSupplyState();
  code(a, i) = 0;
  const std::uint8_t id = a->table.u8(rec(i) + kNumber);
  st(a, i).number = id != 0 ? id : static_cast<std::uint8_t>(i + 1);
  if (a->table.u8(rec(i) + kType) == kTypeLunv && a->table.u8(kSwitchPresent) != 0) {
    // The supplies' own switch as the table records it (mode 1, countdown
    // 0), unless a test sets its policy.
    const unsigned long mode = torvex::env_override("TORVEX_HEALTH_SWITCH_MODE", 1, 4);
    a->table.set_u32(kSwitchMode, static_cast<std::uint32_t>(mode == 0 ? 1 : mode));
    a->table.set_u32(kSwitchCountdown,
                     static_cast<std::uint32_t>(torvex::env_override("TORVEX_HEALTH_SWITCH_COUNTDOWN", 0, 255)));
  }
  // A supply that is only polled is started by its polling entry (Init,
  // PostInit and Enable come with it), else it would never be read.
  static const FtrInsertOps kOps{lunv_interrupt, lunv_polling, lunv_interrupt, lunv_blowout};
  return OsHndHandlerInsrt(a, &feature(a, i).item, i, e, &kOps);
}

void RegisterLunvSupplyFamily() {
  RegisterFamilyHandler(0x40, kTypeLunv, HandlerInsrtLunvPS);
  RegisterFamilyHandler(0x40, kTypeLunvPlain, HandlerInsrtLunvPS);
}

}  // namespace vqxasm
