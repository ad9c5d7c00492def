/*
 * Keeps one power supply's state as the raw bytes its bus commands return, so a master must do its
 * own conversion to volts, amperes and degrees. make_lunv fills that state from a model's ratings;
 * after that LunvState::take stores what a master writes and LunvState::answer hands back one
 * reply byte at a time. lunv_change alters the same LunvState from control words, turning physical
 * values into raw counts, and lunv_text prints it. The configuration memory and the separate reply
 * fields are distinct copies, so a change that concerns both has to write both.
 */
#include "sim/health/intelligent_supply.h"

#include <cstdio>
#include <cstdlib>

#include "driver/include/vqxlunv_regs.h"

namespace torvex::sim::health {

namespace lv = vqxlunv;

namespace {
// The supply's raw line reading at its two calibration voltages (90 V, 264 V).
constexpr unsigned kLineLowRaw = 60, kLineHighRaw = 176;
constexpr unsigned kLineLowMv = 90000, kLineHighMv = 264000;
// Raw current at half and at full rating.
constexpr unsigned kCurrentLow = 100, kCurrentHigh = 200;

// The data byte of the kind 14 record in the configuration memory decides the model, and a value
// other than Tressal's counts as Lunvexador. Overwriting it with the image command therefore
// changes which ratings the next load command uses.
const lv::Model& model_of(const IicDevice& d) {
  return d.lunv.memory[lv::kKind14At + 1] == lv::kTressal.kind14 ? lv::kTressal : lv::kLunvexador;
}

// Takes the whole word or refuses it, leaving out untouched on failure. Base 0 reads 0x20 as 32
// and 010 as 8; stoul throws on an empty word, which the catch turns into a refusal.
bool number_of(const std::string& w, unsigned long limit, unsigned long& out) {
  try {
    std::size_t used = 0;
    const unsigned long v = std::stoul(w, &used, 0);
    // stoul accepts 12abc by stopping early and -5 by wrapping it to a huge value, hence the
    // checks on length and sign.
    if (used != w.size() || v > limit || w[0] == '-') return false;
    out = v;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void set_line(LunvState& s, unsigned volts) {
  // One raw count is (264000 - 90000) / (176 - 60) = 1500 mV. For 230 V the distance below the
  // high point is (34000 + 750) / 1500 = 23 counts, the 750 rounding to nearest, so raw is 153.
  const unsigned step = (kLineHighMv - kLineLowMv) / (kLineHighRaw - kLineLowRaw);
  const long below = (static_cast<long>(kLineHighMv) - static_cast<long>(volts) * 1000 + step / 2) / step;
  long raw = static_cast<long>(kLineHighRaw) - below;
  s.line[0] = static_cast<std::uint8_t>(raw < 0 ? 0 : raw > 255 ? 255 : raw);
  s.line[1] = kLineLowRaw;
  s.line[2] = kLineHighRaw;
}

// The raw currents that carry `watts` shared by the outputs in proportion to
// their rated power.
void set_load(LunvState& s, const lv::Model& m, unsigned watts) {
  unsigned long total = 0;
  for (unsigned j = 0; j < 3; ++j) total += static_cast<unsigned long>(m.rated_a[j]) * m.nominal_mv[j];
  for (unsigned j = 0; j < 3; ++j) {
    const unsigned long share_mw =
        static_cast<unsigned long>(watts) * 1000 * m.rated_a[j] * m.nominal_mv[j] / total;
    const unsigned long ma = share_mw * 1000 / m.nominal_mv[j];
    const unsigned long rated = static_cast<unsigned long>(m.rated_a[j]) * 1000;
    const unsigned long slope = m.rated_a[j] * 500UL / (kCurrentHigh - kCurrentLow);
    // Counts down from the full-rating point, each count being 5 mA per rated ampere. A 10 A
    // output has a slope of 50 mA: 5000 mA gives 200 - 5000 / 50 = 100, and no load gives 0.
    long raw = static_cast<long>(kCurrentHigh) - (static_cast<long>(rated) - static_cast<long>(ma)) / static_cast<long>(slope);
    s.currents[j] = static_cast<std::uint8_t>(raw < 0 ? 0 : raw > 254 ? 254 : raw);
  }
}

// Degrees from a raw temperature as the supply's descriptor (divisor 480,
// x48 / 256, offset 35) converts it.
unsigned celsius(unsigned raw) {
  // t carries two extra decimal digits and v one, so rounding waits until the end. Raw 109 gives t
  // = 2043, v = 303 and 30 degrees; raw 108 gives v = 307 and 31.
  const long t = static_cast<long>(raw) * 48 * 100 / 256;
  long v = std::labs(t - 3500) * 100 / 480;
  return static_cast<unsigned>(v / 10 + (v % 10 >= 5 ? 1 : 0));
}

// Inverts celsius by search. The reading falls from 73 at raw 0 by about 0.4 degrees a count, so
// the first raw not above c hits any whole degree up to 73 exactly; higher requests stop at raw 0.
void set_temp(LunvState& s, unsigned c) {
  for (unsigned raw = 0; raw < 187; ++raw)  // raw 186 reads 0 degrees; above it the reading climbs again
    if (celsius(raw) <= c) {
      s.temps[0] = static_cast<std::uint8_t>(raw);
      return;
    }
}

// kCmdFirmware is answered from the firmware field, while reads of the configuration memory see
// the two copies there, so all three are written together.
void set_firmware(IicDevice& d, unsigned major, unsigned minor) {
  LunvState& s = d.lunv;
  s.firmware[0] = s.memory[lv::kFirmwareAt] = s.memory[lv::kConfigDataAt + 44] = static_cast<std::uint8_t>(major);
  s.firmware[1] = s.memory[lv::kFirmwareAt + 1] = s.memory[lv::kConfigDataAt + 45] = static_cast<std::uint8_t>(minor);
}
}  // namespace

// Gives byte i of a command's reply. Indexes past a field's end and unknown commands yield 0xFF;
// runtime, duty and delay repeat their single byte for every i.
std::uint8_t LunvState::answer(std::uint8_t command, unsigned i) {
  auto pick = [i](const std::uint8_t* v, unsigned n) -> std::uint8_t { return i < n ? v[i] : 0xFF; };
  switch (command) {
    case lv::kCmdStatus: return pick(status, 8);
    case lv::kCmdVolts: return pick(volts, 4);
    case lv::kCmdCurrents: return pick(currents, 4);
    case lv::kCmdRuntime: return runtime;
    case lv::kCmdTemps: return pick(temps, 4);
    case lv::kCmdLine: return pick(line, 3);
    case lv::kCmdFanDuty: return duty;
    case lv::kCmdMask: return pick(mask, 2);
    // Starts at the offset stored by take and wraps inside the memory: offset 254 with i = 2 reads
    // byte 0.
    case lv::kCmdConfigMemory: return memory[(offset + i) & 0xFF];
    case lv::kCmdIrqStatus: {
      const std::uint8_t v = pick(irq, 2);
      // Clears just the byte returned, so a one-byte read leaves irq[1] pending.
      if (i < 2) irq[i] = 0;  // read and cleared
      return v;
    }
    case lv::kCmdFirmware: return pick(firmware, 2);
    case lv::kCmdCalibration: return pick(calibration, 8);
    case lv::kCmdDelay: return delay;
    default: return 0xFF;
  }
}

void LunvState::take(std::uint8_t command, unsigned i, std::uint8_t v) {
  switch (command) {
    case lv::kCmdSetFanDuty: if (i == 0) duty = v; return;
    case lv::kCmdSetDelay: if (i == 0) delay = v; return;
    case lv::kCmdSetLevels: if (i < 4) levels[i] = v; return;
    case lv::kCmdSetMask: if (i < 2) mask[i] = v; return;
    // A bus write only moves the point where reads begin; it does not alter the memory.
    case lv::kCmdConfigMemory: if (i == 0) offset = v; return;
    default: return;  // commands 3, 11, 40 and the like carry their own number
  }
}

IicDevice make_lunv(bool tressal, std::uint32_t identity, std::uint8_t major, std::uint8_t minor) {
  IicDevice d;
  d.chip = IicChip::kLunvPs;
  const lv::Model& m = tressal ? lv::kTressal : lv::kLunvexador;
  static constexpr std::uint8_t kPart[4] = {0x01, 0x24, 0x91, 0x16};
  const auto image = lv::build_image(m, identity, major, minor, kPart, tressal ? "TR1120-Q2B0047" : "LX720-P5A01124");
  LunvState& s = d.lunv;
  for (std::size_t i = 0; i < image.size(); ++i) s.memory[i] = image[i];
  s.firmware[0] = major;
  s.firmware[1] = minor;
  for (unsigned j = 0; j < 3; ++j) {
    // Raw voltage at the nominal: millivolts = raw x 48 x scale / 256.
    s.volts[j] = static_cast<std::uint8_t>(m.nominal_mv[j] * 256U / (48U * m.scale[j]));
    s.calibration[2 * j] = kCurrentLow;
    s.calibration[2 * j + 1] = kCurrentHigh;
  }
  set_load(s, m, 0);
  set_line(s, 230);
  set_temp(s, 30);
  s.duty = 0x80;
  return d;
}

std::string lunv_change(IicDevice& d, const std::vector<std::string>& w) {
  const char* usage =
      "usage: health supply ADDR insert|remove|fail|repair|ac lose|ac restore|line VOLTS|load WATTS|temp C|"
      "firmware MAJOR.MINOR|switch on|off|raw status|irq|volts|currents|temps BYTE...|image OFFSET BYTE...";
  if (w.empty()) return usage;
  LunvState& s = d.lunv;
  const std::string& what = w[0];
  unsigned long v = 0;
  // The range checks sit in the conditions, so a refused number falls through to the final usage
  // text with nothing changed.
  if (what == "insert" && w.size() == 1) {
    d.present = !s.input_lost;
    s.off = false;
    s.off_delay = 0;
  } else if (what == "remove" && w.size() == 1) {
    d.present = false;
  } else if (what == "fail" && w.size() == 1) {
    s.status[1] |= 0x10;
  } else if (what == "repair" && w.size() == 1) {
    // Clears the whole byte, not just the bit set by fail, and the top two bits of status[7]; the
    // switch-off bit there survives.
    s.status[1] = 0;
    s.status[7] &= 0x3F;
  } else if (what == "ac" && w.size() == 2 && (w[1] == "lose" || w[1] == "restore")) {
    s.input_lost = w[1] == "lose";
    d.present = !s.input_lost;
  } else if (what == "line" && w.size() == 2 && number_of(w[1], 400, v)) {
    set_line(s, static_cast<unsigned>(v));
  } else if (what == "load" && w.size() == 2 && number_of(w[1], 5000, v)) {
    set_load(s, model_of(d), static_cast<unsigned>(v));
  } else if (what == "temp" && w.size() == 2 && number_of(w[1], 99, v)) {
    set_temp(s, static_cast<unsigned>(v));
  } else if (what == "firmware" && w.size() == 2) {
    const auto dot = w[1].find('.');
    unsigned long major = 0, minor = 0;
    if (dot == std::string::npos || !number_of(w[1].substr(0, dot), 255, major) ||
        !number_of(w[1].substr(dot + 1), 255, minor))
      return "usage: health supply ADDR firmware MAJOR.MINOR (each 0-255)";
    set_firmware(d, static_cast<unsigned>(major), static_cast<unsigned>(minor));
  } else if (what == "switch" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    s.status[7] = static_cast<std::uint8_t>(w[1] == "off" ? s.status[7] | lv::kS7SwitchOff : s.status[7] & ~lv::kS7SwitchOff);
  } else if (what == "image" && w.size() >= 3) {
    // Bytes written into the configuration memory from OFFSET: all of them
    // inside its 256 bytes, or nothing changes.
    unsigned long at = 0;
    // The last offset plus the byte count may equal 256 but not pass it: 254 with two bytes fits,
    // 255 with two does not.
    if (!number_of(w[1], lv::kMemorySize - 1, at) || at + (w.size() - 2) > lv::kMemorySize)
      return "usage: health supply ADDR image OFFSET BYTE... (inside the " + std::to_string(lv::kMemorySize) +
             "-byte configuration memory)";
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 2; i < w.size(); ++i) {
      if (!number_of(w[i], 0xFF, v)) return "expected bytes 0-255, got " + w[i];
      bytes.push_back(static_cast<std::uint8_t>(v));
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) s.memory[at + i] = bytes[i];
  } else if (what == "raw" && w.size() >= 3) {
    struct Target { const char* name; std::uint8_t* bytes; std::size_t size; };
    const Target targets[] = {{"status", s.status, 8}, {"irq", s.irq, 2}, {"volts", s.volts, 4},
                              {"currents", s.currents, 4}, {"temps", s.temps, 4}};
    for (const Target& t : targets) {
      if (w[1] != t.name) continue;
      if (w.size() - 2 > t.size) return std::string("usage: health supply ADDR raw ") + t.name + " with at most " +
                                        std::to_string(t.size) + " bytes";
      std::uint8_t bytes[8] = {};
      for (std::size_t i = 2; i < w.size(); ++i) {
        if (!number_of(w[i], 0xFF, v)) return "expected bytes 0-255, got " + w[i];
        bytes[i - 2] = static_cast<std::uint8_t>(v);
      }
      // Copies only after every word has parsed. Bytes that were not given keep their old values.
      for (std::size_t i = 2; i < w.size(); ++i) t.bytes[i - 2] = bytes[i - 2];
      return "";
    }
    return usage;
  } else {
    return usage;
  }
  return "";
}

std::string lunv_text(const IicDevice& d) {
  const LunvState& s = d.lunv;
  // The identity is stored low byte first under a leading byte that the shift drops: 00 31 4C 0A
  // becomes 0x0A4C31.
  const std::uint32_t identity = (static_cast<std::uint32_t>(s.memory[lv::kIdentityAt]) |
                                  static_cast<std::uint32_t>(s.memory[lv::kIdentityAt + 1]) << 8 |
                                  static_cast<std::uint32_t>(s.memory[lv::kIdentityAt + 2]) << 16 |
                                  static_cast<std::uint32_t>(s.memory[lv::kIdentityAt + 3]) << 24) >> 8;
  // Switched off: the power-off delay the supply had been given by then.
  const std::string off = s.off ? " off after delay " + std::to_string(s.off_delay) : "";
  char b[256];
  std::snprintf(b, sizeof b,
                " supply %u.%u identity 0x%06x%s%s status %02x %02x %02x %02x %02x %02x %02x %02x irq %02x %02x "
                "line raw %u currents raw %u %u %u temp raw %u duty 0x%02x delay %u general",
                s.firmware[0], s.firmware[1], identity, s.input_lost ? " input-lost" : "", off.c_str(),
                s.status[0], s.status[1], s.status[2], s.status[3], s.status[4], s.status[5], s.status[6], s.status[7],
                s.irq[0], s.irq[1], s.line[0], s.currents[0], s.currents[1], s.currents[2], s.temps[0], s.duty, s.delay);
  std::string out = b;
  for (std::uint8_t g : s.general) out += " " + std::to_string(g);
  return out;
}

}  // namespace torvex::sim::health
