// The intelligent power supplies' reading side that needs no bus: the walk of
// the 256-byte configuration memory with the parse of its configuration
// record, the choice of a built-in image, the part-number text, and the
// conversion of the raw readings (output voltages, currents, temperatures,
// input line). The layout and product data are in driver/include/vqxlunv_regs.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "driver/include/vqxlunv_regs.h"

namespace vqxasm::lunv {

using Image = std::array<std::uint8_t, vqxlunv::kMemorySize>;

inline constexpr std::uint32_t kStatusConfigUnreadable = 13;

// The nine tables of the configuration record, as offsets into the image
// (-1: not found). Every table lies inside the image and the record.
struct Config {
  int header = -1, lines = -1, outputs = -1, temps = -1, fans = -1, unused1 = -1, unused2 = -1, calibration = -1,
      rest = -1;
  bool complete() const {
    return header >= 0 && lines >= 0 && outputs >= 0 && temps >= 0 && fans >= 0 && unused1 >= 0 && unused2 >= 0 &&
           calibration >= 0 && rest >= 0;
  }
};

struct Walk {
  Config config;
  int ident = -1;   // data of the kind-61 record (23 bytes)
  int kind14 = -1;  // data of the small kind-14 record (3 bytes)
  std::uint32_t status = 0;  // 13: no complete configuration record, or a bad one
};

// Walks the records from offset 0 and parses the configuration record (or,
// when the walk found none, the first 0x8D record of kind 31 found by a
// search). The image is changed as the driver keeps it: counts above their
// limit lowered, a temperature offset of 0 written as 32. A record used by the
// driver that does not fit in the image or its own length, a table that does
// not fit in the record, or a shift above 31 makes the status 13.
Walk walk(Image& image);

// The image the driver uses for a supply with firmware major.minor and the
// identity at offset 106 (only read from 6.22 on).
vqxlunv::Known recognise(std::uint8_t major, std::uint8_t minor, std::uint32_t identity);
// Whether firmware major.minor draws the recommendation message (6.0-6.20).
bool firmware_outdated(std::uint8_t major, std::uint8_t minor);
// The built-in image of a family (its identity and firmware bytes zero).
const Image& builtin(vqxlunv::Family family);

// "%02x%02x%02x-%03x" of header bytes 43, 42, 41 and 40, after the
// part-number correction has been applied to the header.
void correct_part_number(Image& image, const Config& c);
std::array<char, 11> part_number_text(const Image& image, const Config& c);

// ---- conversions (unsigned arithmetic in the supply's order) ----
struct Output {
  std::uint32_t nominal_mv, low_mv, high_mv;
  std::uint32_t rated_a;
};
Output output(const Image& image, const Config& c, unsigned j);
std::uint32_t output_mv(const Image& image, const Config& c, unsigned j, std::uint8_t raw);
// Whole degrees, or nothing when the value is 100 or more.
std::optional<std::uint32_t> temperature(const Image& image, const Config& c, unsigned j, std::uint8_t raw);
// Millivolts of the input line; nothing when R2 equals R1.
std::optional<std::uint32_t> line_mv(const Image& image, const Config& c, const std::uint8_t r[3], bool bad_calibration);
// The capacity in watts for a line of `mv`.
std::uint32_t capacity_w(const Image& image, const Config& c, std::uint32_t mv);

struct Currents {
  bool measured[4] = {};  // the output's calibration pair differs
  std::uint32_t ma[4] = {};
  std::uint8_t levels[4] = {};
};
struct CurrentFlags {
  bool second_read = true;      // B was read
  bool bad_calibration = false;  // Astec variant with a bad line calibration
  bool lucent = false;
};
// The currents from the two raw reads and the calibration pairs; nothing when
// the first three outputs are not steady.
std::optional<Currents> currents(const Image& image, const Config& c, const std::uint8_t a[4], const std::uint8_t b[4],
                                 const std::uint8_t calibration[8], CurrentFlags flags);

}  // namespace vqxasm::lunv

namespace vqxasm::lunv {

// ---- evaluation ----
struct StatusCounters {
  std::uint32_t s3 = 0, i1 = 0, i0_5 = 0;  // polls with S3 bit 0, I1 bit 0, I0 bit 5
};
// The status code after one decoding of the status bytes S0-S7 and the
// interrupt status I0, I1, starting from `code`; the counters counted.
std::uint32_t decode_status(const std::uint8_t s[8], const std::uint8_t irq[2], std::uint32_t code, StatusCounters& n);

// One answering supply's load: total output power and capacity, and per
// output its power, its rated power, its rated amperes and measured volts.
struct SupplyLoad {
  std::uint32_t total_mw = 0, capacity_mw = 0;
  unsigned outputs = 0;
  std::uint32_t out_mw[4] = {}, rated_mw[4] = {}, rated_a[4] = {}, measured_mv[4] = {};
};
// Whether the load stays carried when any one supply is gone: the sums
// against each supply's share, in the supply's unsigned arithmetic.
bool load_redundant(const SupplyLoad* supplies, std::size_t count);

}  // namespace vqxasm::lunv

#include <functional>
#include <string>

namespace vqxasm::lunv {

// ---- the power-switch policy ----
inline constexpr std::uint16_t kShutdownReasonSwitch = 133;
inline constexpr std::uint8_t kDelayCounting = 180, kDelayDisabled = 254;

struct Switch {
  std::uint8_t kind = 1;  // 1: the supplies' own switch; 2: a latched switch on an I/O port
  std::uint8_t mode = 0;  // 1 power off, 2 disabled, 3 shutdown, 4 shutdown at once
  std::uint8_t countdown = 0;
};
// What the policy does with the world, all on the event thread.
struct SwitchOps {
  std::function<void(std::uint8_t)> set_delay;                 // every supply's power-off delay
  std::function<void(unsigned)> wait_ms;
  std::function<bool(std::uint8_t&)> read_s7;                  // the status read: S7, false when it failed
  std::function<void(const std::string&, bool)> display;       // 55-character text, true: now, false: queued
  std::function<void()> clear_latch;                           // the latched switch's clear value written
  std::function<bool()> latch_set;                             // the latched switch's port bit
  std::function<void(int)> switch_op;                          // the OS layer's switch operation, may be empty
  std::function<void(std::uint16_t)> shutdown;                 // an orderly shutdown with a reason
  std::function<void()> power_off;                             // general call 4 to every supply
};
enum class SwitchOutcome { kNothing, kAborted, kShutdown, kPowerOff, kDisabled, kReturned };
// The policy run when a supply reports its switch turned off (S7 bit 0).
SwitchOutcome power_switch(const Switch& sw, const SwitchOps& ops);
// A front-panel text padded to its 55 characters.
std::string panel_text(const std::string& text);

}  // namespace vqxasm::lunv
