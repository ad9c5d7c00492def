/*
 * Turns the 256-byte configuration memory and the raw readings of a power supply into values, and
 * decides on status, redundancy and the power switch. walk() comes first: it checks and repairs
 * the image and fills a Config of offsets, which the conversion functions then use without checks
 * of their own. So a Config serves only an image with the layout it was walked from, and only when
 * it is complete. Decoding and redundancy work on their arguments alone, and the switch policy
 * reaches the outside only through callbacks.
 */
#include "driver/common/lunv.h"

#include <cstdio>

namespace vqxasm::lunv {

namespace lv = vqxlunv;

namespace {
constexpr std::size_t kSize = lv::kMemorySize;
constexpr unsigned kCountLimit[5] = {lv::kMaxLines, lv::kMaxOutputs, lv::kMaxTemps, lv::kMaxFans, 0};

unsigned u16(const Image& m, std::size_t at) { return m[at] | static_cast<unsigned>(m[at + 1]) << 8; }

// Parses the configuration record whose data starts at `at` with `length`
// bytes; false when a table does not fit or a shift is above 31.
bool parse(Image& m, std::size_t at, std::size_t length, Config& c) {
  const std::size_t end = at + length;
  if (end > kSize) return false;
  std::size_t p = at;
  // Claims the next n bytes of the record. On failure neither the position nor the slot changes.
  auto take = [&](std::size_t n, int& slot) {
    if (p + n > end) return false;
    slot = static_cast<int>(p);
    p += n;
    return true;
  };
  // The leading count byte must lie in the record before it is read. The size uses the count as
  // stored, not the lowered one: five line entries take 1 + 4 * 5 = 21 bytes, so the next table is
  // still found behind all five.
  auto table = [&](std::size_t entry, int& slot) {
    if (p + 1 > end) return false;
    return take(1 + entry * m[p], slot);
  };
  // Offsets are gathered in a local, so a failed parse leaves c as it was and complete() cannot be
  // true for half a record.
  Config t;
  // The calls follow the order of the tables in the record, since each one starts where the last
  // ended. The final take of 0 bytes only notes a position, which may equal the end of the record.
  if (!take(lv::kConfigHeader, t.header) || !table(4, t.lines) || !table(lv::kOutputDesc, t.outputs) ||
      !table(lv::kTempDesc, t.temps) || !table(lv::kFanDesc, t.fans) || !take(1, t.unused1) || !take(1, t.unused2) ||
      !take(4, t.calibration) || !take(0, t.rest))
    return false;
  // Lower the counts in the image, then check the descriptors in use.
  const int tables[4] = {t.lines, t.outputs, t.temps, t.fans};
  for (int k = 0; k < 4; ++k)
    if (m[tables[k]] > kCountLimit[k]) m[tables[k]] = static_cast<std::uint8_t>(kCountLimit[k]);
  // output_mv() and temperature() shift a 32-bit 1 by these bytes, which is undefined for 32 and
  // more.
  for (unsigned j = 0; j < m[t.outputs]; ++j)
    if (m[t.outputs + 1 + j * lv::kOutputDesc + 5] > 31) return false;
  for (unsigned j = 0; j < m[t.temps]; ++j) {
    const std::size_t d = t.temps + 1 + j * lv::kTempDesc;
    if (m[d + 3] > 31) return false;
    if (m[d + 4] == 0) m[d + 4] = 32;
  }
  c = t;
  return true;
}
}  // namespace

Walk walk(Image& m) {
  Walk w;
  // Once set, this stays set: a later good record does not make up for a bad one, and the search
  // below is skipped too.
  bool bad = false;
  std::size_t at = 0;
  while (at < kSize) {
    // Read as a small record, 0x1E would be kind 3 with 6 data bytes, and the walk would go on 7
    // bytes later, inside the record.
    const std::uint8_t tag = m[at] == lv::kOddStart ? 0x8E : m[at];
    if ((tag & lv::kLargeBit) != 0) {
      if (at + 3 > kSize) break;
      const std::size_t len = m[at + 1];
      if (tag != lv::kKindTag) {
        at += len + 3;
        continue;
      }
      if (at + 4 > kSize) break;
      const unsigned kind = m[at + 3] & 0x3F;
      const std::size_t data = at + 4;
      // The first configuration record that parses is kept; later ones are stepped over.
      if (kind == lv::kKindConfig && !w.config.complete()) {
        if (!parse(m, data, len, w.config)) bad = true;
      } else if (kind == lv::kKindIdent) {
        if (len < lv::kIdentSize || data + lv::kIdentSize > kSize)
          bad = true;
        else
          w.ident = static_cast<int>(data);
      }
      // The length byte does not count the kind byte here, so the step is one more than for the
      // other large records. Each step is at least one byte, so the walk ends.
      at += len + 4;
    } else if ((tag >> 3 & 0x0F) == 13) {
      // Kind 13 takes one byte more than its three length bits say.
      at += (tag & 7) + 2;
    } else {
      const unsigned kind = tag >> 3 & 0x0F;
      if (kind == lv::kSmallEnd) break;
      if (kind == lv::kSmallKind14) {
        if ((tag & 7) < 3 || at + 4 > kSize)
          bad = true;
        else
          w.kind14 = static_cast<int>(at + 1);
      }
      at += (tag & 7) + 1;
    }
  }
  if (!w.config.complete() && !bad) {
    // The bound keeps p + 3 and the data start p + 4 inside the image; parse() checks the rest.
    // The first match decides, whether it parses or not.
    for (std::size_t p = 0; p < 252; ++p) {
      if (m[p] == lv::kKindTag && m[p + 3] == lv::kKindConfig) {
        if (!parse(m, p + 4, m[p + 1], w.config)) bad = true;
        break;
      }
    }
  }
  // Clearing the offsets ties the two results together: the status is 0 exactly when the
  // configuration is complete. ident and kind14 may be set even so.
  if (bad || !w.config.complete()) {
    w.status = kStatusConfigUnreadable;
    w.config = Config{};
  }
  return w;
}

bool firmware_outdated(std::uint8_t major, std::uint8_t minor) { return major == 6 && minor <= 20; }

lv::Known recognise(std::uint8_t major, std::uint8_t minor, std::uint32_t identity) {
  // Below 6.22 even a known identity gives an unknown family, so 6.21 and 6.22 with the same
  // identity differ.
  const bool reads_identity = major > 6 || (major == 6 && minor >= lv::kIdentityMinor);
  if (!reads_identity) return {identity, lv::Family::kUnknown, lv::Variant::kPlain};
  return lv::recognise(identity);
}

// Both images are built on the first call and shared afterwards. walk() changes its image, so a
// caller copies the result first. Every family but kTressal, kUnknown included, gets the
// lunvexador image.
const Image& builtin(lv::Family family) {
  static constexpr std::uint8_t kPart[4] = {0, 0, 0, 0};
  static const Image lunvexador = lv::build_image(lv::kLunvexador, 0, 0, 0, kPart, "");
  static const Image tressal = lv::build_image(lv::kTressal, 0, 0, 0, kPart, "");
  return family == lv::Family::kTressal ? tressal : lunvexador;
}

// The number is stored backwards, its first two digits in byte 43. The replacement no longer
// matches the old number, so a second call changes nothing.
void correct_part_number(Image& m, const Config& c) {
  const std::size_t h = static_cast<std::size_t>(c.header);
  if (m[h + 43] == lv::kOldPartNumber[0] && m[h + 42] == lv::kOldPartNumber[1] && m[h + 41] == lv::kOldPartNumber[2]) {
    m[h + 43] = lv::kNewPartNumber[0];
    m[h + 42] = lv::kNewPartNumber[1];
    m[h + 41] = lv::kNewPartNumber[2];
  }
}

std::array<char, 11> part_number_text(const Image& m, const Config& c) {
  const std::size_t h = static_cast<std::size_t>(c.header);
  std::array<char, 11> out{};
  char b[16];
  std::snprintf(b, sizeof b, "%02x%02x%02x-%03x", m[h + 43], m[h + 42], m[h + 41], m[h + 40]);
  for (std::size_t i = 0; i < 10; ++i) out[i] = b[i];  // 10 characters and the terminator
  return out;
}

Output output(const Image& m, const Config& c, unsigned j) {
  const std::size_t e = static_cast<std::size_t>(c.outputs) + 1 + j * lv::kOutputDesc;
  Output o;
  o.nominal_mv = u16(m, e);
  // The tolerance bytes are thousandths of the nominal value: 3300 mV with 20 gives 3300 * 20 /
  // 1000 = 66, so the limits are 3234 and 3366.
  o.low_mv = o.nominal_mv - o.nominal_mv * m[e + 2] / 1000;
  o.high_mv = o.nominal_mv + o.nominal_mv * m[e + 3] / 1000;
  o.rated_a = m[e + 10];
  return o;
}

std::uint32_t output_mv(const Image& m, const Config& c, unsigned j, std::uint8_t raw) {
  const std::size_t e = static_cast<std::size_t>(c.outputs) + 1 + j * lv::kOutputDesc;
  // Multiplying before dividing keeps the precision, and 255 * 255 * 65535 still fits in 32 bits.
  // Raw 217 with factors 48 and 301, shift 8 and offset 0 gives 3135216 / 256 = 12246 mV.
  return static_cast<std::uint32_t>(raw) * m[e + 4] * u16(m, e + 7) / (1U << m[e + 5]) + m[e + 6];
}

std::optional<std::uint32_t> temperature(const Image& m, const Config& c, unsigned j, std::uint8_t raw) {
  const std::size_t d = static_cast<std::size_t>(c.temps) + 1 + j * lv::kTempDesc;
  // Works in hundredths. With factor 1, shift 0, offset 32 and divisor 1800, raw 122 gives 12200 -
  // 3200 = 9000, then 500 tenths, so 50 degrees.
  std::uint32_t t = static_cast<std::uint32_t>(raw) * m[d + 2] * 100 / (1U << m[d + 3]);
  const std::uint32_t offset = static_cast<std::uint32_t>(m[d + 4] == 0 ? 32 : m[d + 4]) * 100;
  // The distance from the offset is taken, so the unsigned value cannot wrap; the sign is lost.
  t = t > offset ? t - offset : offset - t;
  const unsigned divisor = u16(m, d);
  if (divisor != 0) {
    t = t * 100 / divisor;
    t = t / 10 + (t % 10 >= 5 ? 1 : 0);
  }
  if (t >= 100) return std::nullopt;
  return t;
}

std::optional<std::uint32_t> line_mv(const Image& m, const Config& c, const std::uint8_t r[3], bool bad_calibration) {
  // Equal reference points would divide by zero below.
  if (r[2] == r[1]) return std::nullopt;
  const std::size_t cal = static_cast<std::size_t>(c.calibration);
  const std::uint32_t high = bad_calibration && r[2] <= 134 ? 240000U : u16(m, cal + 2) * 1000U;
  const std::uint32_t low = u16(m, cal) * 1000U;
  // A straight line through two points: r[1] reads the low voltage, r[2] the high one, r[0] the
  // input. For {153, 60, 176} between 90 and 264 V, k = 174000 / 116 = 1500, and 264000 - 1500 *
  // 23 = 229500 mV.
  const std::uint32_t k = (high - low) / static_cast<std::uint32_t>(r[2] - r[1]);
  return high - k * static_cast<std::uint32_t>(r[2] - r[0]);
}

std::uint32_t capacity_w(const Image& m, const Config& c, std::uint32_t mv) {
  const std::size_t l = static_cast<std::size_t>(c.lines) + 1;
  if (m[c.lines] == 0) return 0;
  // Entries are four bytes, volts then watts. Whole volts are compared, so with a 180 V first
  // entry 179999 mV counts as 179 and takes the second entry. A single entry serves every voltage.
  if (mv / 1000 >= u16(m, l) || m[c.lines] < 2) return u16(m, l + 2);
  return u16(m, l + 6);
}

std::optional<Currents> currents(const Image& m, const Config& c, const std::uint8_t a[4], const std::uint8_t b_in[4],
                                 const std::uint8_t calibration[8], CurrentFlags flags) {
  // This count indexes arrays of four, so the image must have been through walk(), which lowers it
  // to kMaxOutputs.
  const unsigned n = m[c.outputs];
  std::uint8_t cal[8];
  for (int i = 0; i < 8; ++i) cal[i] = calibration[i];
  if (flags.bad_calibration) {
    bool low = false;
    for (unsigned j = 0; j < n; ++j) low = low || cal[2 * j + 1] <= 149;
    // One low byte replaces the pairs of the first three outputs together; the fourth keeps its
    // own. The change is made in the copy, not in the caller's bytes.
    if (low) {
      static constexpr std::uint8_t kFixed[6] = {105, 196, 109, 197, 100, 191};
      for (int i = 0; i < 6; ++i) cal[i] = kFixed[i];
    }
  }
  std::uint8_t b[4];
  // Without a second read the first stands in for it: the steadiness check is skipped and the
  // levels come from a.
  for (int i = 0; i < 4; ++i) b[i] = flags.second_read ? b_in[i] : a[i];
  if (flags.second_read) {
    static constexpr int kSteady[3] = {20, 20, 40};
    for (unsigned j = 0; j < 3 && j < n; ++j) {
      const int d = a[j] > b[j] ? a[j] - b[j] : b[j] - a[j];
      // A difference equal to the limit passes: 180 against 160 is steady on output 0, 159 is not.
      // The fourth output is not checked.
      if (d > kSteady[j] || a[j] == 0xFF || b[j] == 0xFF) return std::nullopt;
    }
  }
  Currents out;
  for (unsigned j = 0; j < n; ++j) {
    const std::uint8_t lo = cal[2 * j], hi = cal[2 * j + 1];
    // Equal bytes would divide by zero; the output stays unmeasured, with current and level 0.
    if (lo == hi) continue;
    const std::uint32_t rated_a = output(m, c, j).rated_a;
    const std::uint32_t rated = rated_a * 1000;
    // The pair marks half and full rated current. For 37 A and 100 to 200 the slope is 18500 / 100
    // = 185 mA per step, so raw 180 gives 37000 - 185 * 20 = 33300 mA.
    const std::uint32_t slope = rated_a * 500 / static_cast<std::uint32_t>(hi - lo);
    // A very low reading can wrap to a huge number, which the tests against 3 * rated below catch.
    // With the pair 105 and 196 at 37 A, raw 0 subtracts 203 * 196 = 39788 from 37000 and ends as
    // 2000.
    std::uint32_t ma = rated - slope * static_cast<std::uint32_t>(hi - a[j]);
    const unsigned raised = b[j] < 70 ? 70 : b[j];
    const unsigned level = raised + (j < 2 ? 20 : 40);
    out.levels[j] = static_cast<std::uint8_t>(level > 0xFF ? 0xFF : level);  // a byte: never wrapped to a low level
    if (j == 0) {
      if (ma <= 4000 || ma > 3 * rated) ma = 2000;
    } else if (j == 1) {
      if (ma <= 6000 || ma > 3 * rated) ma = 3000;
    } else if (j == 2) {
      if (ma <= 8000)
        ma = 6000;
      else if (ma > 3 * rated)
        ma = 4000;
      else if (!flags.lucent)
        ma = ma > 14500 ? ma * 100 / 95 : ma > 11500 ? ma * 100 / 89 : ma * 100 / 81;
    } else if (ma > 3 * rated) {
      ma = 2000;
    }
    out.measured[j] = true;
    out.ma[j] = ma;
  }
  return out;
}

}  // namespace vqxasm::lunv

namespace vqxasm::lunv {

std::uint32_t decode_status(const std::uint8_t s[8], const std::uint8_t irq[2], std::uint32_t code, StatusCounters& n) {
  const auto on = [](std::uint8_t v, unsigned b) { return (v >> b & 1) != 0; };
  // The order is the priority. A match replaces the code passed in; without one that code is kept.
  if (on(s[1], 1)) code = 5;
  else if (on(s[1], 2)) code = 6;
  else if (on(s[1], 3)) code = 7;
  else if (on(s[1], 4)) code = 8;
  else if (on(s[7], 6)) code = 7;
  else if (on(s[7], 7)) code = 5;
  else if (on(s[1], 0)) code = 1;
  else if ((s[1] & 0xC0) == 0xC0) code = 14;
  else if (on(irq[0], 0)) code = 1;
  else if (on(irq[0], 1) || on(s[0], 0)) code = 244;
  else if (on(irq[1], 1)) code = 12;
  // These two need that no code is set, neither from above nor from an earlier pass.
  if (code == 0) {
    if (on(irq[0], 4) && !on(s[0], 2) && (s[2] & 0x0F) != 0)
      code = 243;
    else if (on(irq[0], 6) && (s[2] & 0xF0) != 0)
      code = 241;
  }
  // Counted on every call, whether or not a code results.
  if (on(s[3], 0)) ++n.s3;
  if (on(irq[1], 0)) ++n.i1;
  if (on(irq[0], 5)) ++n.i0_5;
  // These replace a code but do not start one. A code kept from an earlier pass counts as well: 8
  // with S3 bit 0 set becomes 4.
  if (code != 0) {
    if (on(s[3], 0)) code = 4;
    else if (on(irq[0], 5)) code = 245;
    else if (on(irq[1], 0)) code = 3;
  }
  return code;
}

bool load_redundant(const SupplyLoad* sp, std::size_t count) {
  std::uint32_t p = 0, c = 0, pj[4] = {}, rj[4] = {};
  for (std::size_t i = 0; i < count; ++i) {
    p += sp[i].total_mw;
    c += sp[i].capacity_mw;
    for (unsigned j = 0; j < sp[i].outputs && j < 4; ++j) {
      pj[j] += sp[i].out_mw[j];
      rj[j] += sp[i].rated_mw[j];
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    // The load may equal what is left. Two 470 W supplies giving 235 W each pass, 470000 against
    // 940000 - 470000; at 250 W each they fail.
    if (p > c - sp[i].capacity_mw) return false;
    for (unsigned j = 0; j < sp[i].outputs && j < 4; ++j)
      if (pj[j] > rj[j] - sp[i].rated_a[j] * sp[i].measured_mv[j]) return false;
  }
  return true;
}

}  // namespace vqxasm::lunv

namespace vqxasm::lunv {

// Longer texts are cut. The texts used here place their words at columns 14, 28 and 42 with runs
// of spaces, so those spaces matter.
std::string panel_text(const std::string& text) {
  std::string t = text.substr(0, 55);
  t.resize(55, ' ');
  return t;
}

namespace {
// The latched switch: a set bit toggles the switch-off flag (starting at 1)
// and clears the latch; while the flag is clear the OS layer is told.
void check_latch(const Switch& sw, const SwitchOps& ops, bool& off_flag) {
  if (sw.kind != 2) return;
  if (ops.latch_set && ops.latch_set()) {
    off_flag = !off_flag;
    if (ops.clear_latch) ops.clear_latch();
  }
  // Repeated at each check, not only on a toggle: a latch read as set, clear, set clears the flag,
  // leaves it clear, then sets it, so two calls are made.
  if (!off_flag && ops.switch_op) ops.switch_op(1);
}
}  // namespace

// Blocks its caller through wait_ms for the whole countdown. Only the latch callbacks and
// switch_op are tested for being empty; calling another one that is empty throws.
SwitchOutcome power_switch(const Switch& sw, const SwitchOps& ops) {
  ops.display(panel_text("Power switch  pressed."), true);
  // Drops a press latched before this point, so that check_latch() toggles only on later ones.
  if (sw.kind == 2 && ops.clear_latch) ops.clear_latch();
  if (sw.mode == 1 || sw.mode == 3) {
    const bool shutdown = sw.mode == 3;
    bool off_flag = true;
    for (unsigned step = 0; step < sw.countdown;) {
      ops.set_delay(kDelayCounting);
      ops.wait_ms(820);
      char b[64];
      std::snprintf(b, sizeof b,
                    shutdown ? "Press switch  in to abort.                Shutdown %3u"
                             : "Press switch  in to abort.                Power off %3u",
                    sw.countdown - step);
      ops.display(panel_text(b), true);
      check_latch(sw, ops, off_flag);
      std::uint8_t s7 = 0;
      // A failed read counts as still switched off, so the countdown goes on.
      if (ops.read_s7(s7) && (s7 & vqxlunv::kS7SwitchOff) == 0) {
        ops.display(panel_text(shutdown ? "Shutdown has  been aborted." : "Power off has been aborted."), true);
        ops.set_delay(kDelayCounting);
        ops.wait_ms(1820);
        // Here a failed read counts the other way and ends in an abort, so power is not cut on an
        // unconfirmed switch position.
        if (!ops.read_s7(s7) || (s7 & vqxlunv::kS7SwitchOff) == 0) return SwitchOutcome::kAborted;
        check_latch(sw, ops, off_flag);
        ops.display(panel_text("Power switch  pressed."), true);
        ops.wait_ms(820);
        step = 0;  // the countdown starts again
        continue;
      }
      ++step;
    }
    if (shutdown) {
      ops.display(panel_text("Shutdown in   Progress."), true);
      ops.display(panel_text("Toggle switch for quick off.Shutting down"), false);
      ops.shutdown(kShutdownReasonSwitch);
      return SwitchOutcome::kShutdown;
    }
    ops.display(panel_text("Power is off."), true);
    ops.power_off();
    return SwitchOutcome::kPowerOff;
  }
  if (sw.mode == 2) {
    ops.display(panel_text("Power switch  has been      disabled."), true);
    if (sw.kind == 2) {
      if (ops.switch_op) ops.switch_op(1);
      ops.display(panel_text("Power switch  disabled."), false);
      return SwitchOutcome::kDisabled;
    }
    ops.set_delay(kDelayDisabled);
    ops.display(panel_text("Power switch  disabled.     Please press  switch in."), false);
    // Up to 60 waits of 820 ms, about 49 seconds. Failed reads count as not returned.
    for (int i = 0; i < 60; ++i) {
      ops.set_delay(kDelayCounting);
      ops.wait_ms(820);
      std::uint8_t s7 = 0;
      if (ops.read_s7(s7) && (s7 & vqxlunv::kS7SwitchOff) == 0) {
        ops.display(panel_text("Power switch  has returned  to the correctposition."), true);
        return SwitchOutcome::kReturned;
      }
    }
    return SwitchOutcome::kDisabled;
  }
  if (sw.mode == 4) {
    ops.display(panel_text("Shutdown in   Progress."), true);
    ops.shutdown(kShutdownReasonSwitch);
    return SwitchOutcome::kShutdown;
  }
  // An unknown mode, 0 included, has still shown the pressed text and cleared the latch of a kind
  // 2 switch.
  return SwitchOutcome::kNothing;
}

}  // namespace vqxasm::lunv
