// The intelligent (Lunvexador) power supply as it speaks on the IIC bus: its
// commands, the layout of its 256-byte configuration memory, and the product
// data the driver knows about these supplies (the recognised identities with
// their variants, and the part-number correction). The health driver and the
// simulated supply both include this header, so there is one table of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vqxlunv {

// ---- commands (the first byte written; reads follow it) ----
inline constexpr std::uint8_t kGeneralCall = 0x00;  // 8-bit address every supply answers to
inline constexpr std::uint8_t kCmdConfigured = 3;   // general call, after the configuration was read
inline constexpr std::uint8_t kCmdAllOff = 4;       // general call: every supply switches off
inline constexpr std::uint8_t kCmdQuiet = 11;       // general call: supplies to slave mode
inline constexpr std::uint8_t kCmdStatus = 16;      // read 8: S0..S7
inline constexpr std::uint8_t kCmdVolts = 17;       // read 1 per output
inline constexpr std::uint8_t kCmdCurrents = 18;    // read 1 per output
inline constexpr std::uint8_t kCmdRuntime = 19;     // read 1
inline constexpr std::uint8_t kCmdTemps = 20;       // read 1 per sensor
inline constexpr std::uint8_t kCmdLine = 21;        // read 3: R0, R1 (low calibration), R2 (high)
inline constexpr std::uint8_t kCmdFanDuty = 22;     // read 1
inline constexpr std::uint8_t kCmdSetFanDuty = 23;  // write 1
inline constexpr std::uint8_t kCmdSetDelay = 24;    // write 1: power-off delay
inline constexpr std::uint8_t kCmdSetLevels = 25;   // write 1 per output: current levels
inline constexpr std::uint8_t kCmdSetMask = 26;     // write 2: interrupt mask, low byte first
inline constexpr std::uint8_t kCmdMask = 27;        // read 2
inline constexpr std::uint8_t kCmdConfigMemory = 31;  // write the offset byte, then read from it on
inline constexpr std::uint8_t kCmdIrqStatus = 34;   // read 2: I0, I1 (cleared by the read)
inline constexpr std::uint8_t kCmdFirmware = 35;    // read 2: major, minor
inline constexpr std::uint8_t kCmdCalibration = 38;  // read 2 per output: raw at half and at full rating
inline constexpr std::uint8_t kCmdBeforeLevels = 40;  // write 1 (value 40)
inline constexpr std::uint8_t kCmdDelay = 42;       // read 1

inline constexpr std::size_t kMaxOutputs = 4, kMaxTemps = 4, kMaxFans = 2, kMaxLines = 4;

// Status byte S7 bit 0: the supply's power switch was turned off.
inline constexpr std::uint8_t kS7SwitchOff = 0x01;

// ---- configuration memory ----
inline constexpr std::size_t kMemorySize = 256;
inline constexpr std::size_t kIdentityAt = 106;  // 4 bytes, little endian; identity = value >> 8
inline constexpr std::size_t kFirmwareAt = 110;  // 2 bytes: major, minor
inline constexpr std::size_t kSerialAt = 53;     // 4 bytes overlaid on a built-in image
inline constexpr std::size_t kIdOverlay = 26;    // bytes 0-25 overlaid on a built-in image

// Record tags.
inline constexpr std::uint8_t kLargeBit = 0x80;
inline constexpr std::uint8_t kKindTag = 0x8D;  // large record followed by a kind byte
inline constexpr std::uint8_t kOddStart = 0x1E;  // read as 0x8E at a record's start
inline constexpr std::uint8_t kKindConfig = 31, kKindIdent = 61;
inline constexpr std::uint8_t kSmallKind14 = 14, kSmallEnd = 15;
inline constexpr std::size_t kIdentSize = 23, kConfigHeader = 46;
inline constexpr std::size_t kOutputDesc = 14, kTempDesc = 5, kFanDesc = 2;

// One output descriptor of the configuration record.
struct OutputDesc {
  std::uint8_t nominal_mv[2];  // little endian
  std::uint8_t tol_low, tol_high;  // tenths of a percent
  std::uint8_t mult, shift, offset_mv;
  std::uint8_t scale[2];       // little endian
  std::uint8_t copied;         // byte 9
  std::uint8_t rated_a;
  std::uint8_t spare[3];
};
static_assert(sizeof(OutputDesc) == kOutputDesc);
static_assert(offsetof(OutputDesc, scale) == 7);
static_assert(offsetof(OutputDesc, rated_a) == 10);

struct TempDesc {
  std::uint8_t divisor[2];  // little endian
  std::uint8_t mult, shift, offset_c;  // offset 0 reads as 32
};
static_assert(sizeof(TempDesc) == kTempDesc);
static_assert(offsetof(TempDesc, offset_c) == 4);

// ---- product data ----
// A supply model's description, from which its configuration image is built.
struct Model {
  std::uint16_t line_volts[2], line_watts[2];  // entry 0 at or above its threshold, entry 1 below
  std::uint16_t nominal_mv[3];
  std::uint8_t tolerance[3];  // tenths of a percent, both sides
  std::uint16_t scale[3];
  std::uint8_t rated_a[3];
  std::uint8_t kind14;        // first byte of the small kind-14 record
};
inline constexpr Model kLunvexador = {{180, 90}, {720, 470}, {3300, 5100, 12250}, {20, 30, 50},
                                      {100, 133, 301}, {37, 39, 37}, 6};
inline constexpr Model kTressal = {{180, 90}, {1120, 470}, {3300, 5100, 12250}, {20, 30, 50},
                                   {100, 133, 301}, {100, 63, 60}, 1};

enum class Family { kUnknown, kLunvexador, kTressal };
enum class Variant { kPlain, kAstec, kLucent };

// The supplies the driver recognises by identity (firmware 6.22 and later)
// and for which it uses its built-in image instead of the supply's own.
struct Known {
  std::uint32_t identity;  // the 24-bit part-number identity
  Family family;
  Variant variant;
};
inline constexpr std::array<Known, 6> kKnown = {{
    {0x0A4C31, Family::kLunvexador, Variant::kPlain},
    {0x0A4C32, Family::kLunvexador, Variant::kPlain},
    {0x0A4C41, Family::kLunvexador, Variant::kAstec},
    {0x0A4C51, Family::kLunvexador, Variant::kLucent},
    {0x0B5E11, Family::kTressal, Variant::kPlain},
    {0x0B5E12, Family::kTressal, Variant::kPlain},
}};

constexpr Known recognise(std::uint32_t identity) {
  for (const Known& k : kKnown)
    if (k.identity == identity) return k;
  return {identity, Family::kUnknown, Variant::kPlain};
}

// The part-number correction: an image whose header bytes 43, 42, 41 hold the
// older part number is given its successor's.
inline constexpr std::uint8_t kOldPartNumber[3] = {0x16, 0x91, 0x24};  // bytes 43, 42, 41
inline constexpr std::uint8_t kNewPartNumber[3] = {0x16, 0x91, 0x25};

// Firmware: 6.0 to 6.20 draws the recommendation of 6.21; from 6.22 the
// supply's identity is read and a known one uses the built-in image.
inline constexpr std::uint8_t kRecommendedMajor = 6, kRecommendedMinor = 21;
inline constexpr std::uint8_t kIdentityMinor = 22;

// Where the records of a built image sit.
inline constexpr std::size_t kIdentRecordAt = 0;                 // large kind 61: 4 + 23 bytes
inline constexpr std::size_t kKind14At = 27;                     // small kind 14: 1 + 3 bytes
inline constexpr std::size_t kMakerRecordAt = 31;                // large tag 0x82 holding bytes 34-111
inline constexpr std::size_t kConfigRecordAt = 112;              // large kind 31
inline constexpr std::size_t kConfigDataAt = kConfigRecordAt + 4;
inline constexpr std::size_t kConfigLength = 117;                // header 46, tables 67, rest 4
inline constexpr std::size_t kEndAt = kConfigDataAt + kConfigLength;
static_assert(kEndAt < kMemorySize);

// The 256-byte configuration image of a supply of `model` whose header names
// part number `part` (bytes 40-43) and whose identity and firmware are those
// given. The identification record holds `ident` (23 characters, padded).
constexpr std::array<std::uint8_t, kMemorySize> build_image(const Model& model, std::uint32_t identity,
                                                            std::uint8_t major, std::uint8_t minor,
                                                            const std::uint8_t (&part)[4], const char* ident) {
  std::array<std::uint8_t, kMemorySize> m{};
  auto put16 = [&m](std::size_t at, unsigned v) {
    m[at] = static_cast<std::uint8_t>(v & 0xFF);
    m[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  // Identification record.
  m[kIdentRecordAt] = kKindTag;
  m[kIdentRecordAt + 1] = static_cast<std::uint8_t>(kIdentSize);
  m[kIdentRecordAt + 3] = kKindIdent;
  bool ended = false;
  for (std::size_t i = 0; i < kIdentSize; ++i) {
    if (!ended && ident[i] == '\0') ended = true;
    m[kIdentRecordAt + 4 + i] = static_cast<std::uint8_t>(ended ? ' ' : ident[i]);
  }
  // Small kind-14 record.
  m[kKind14At] = static_cast<std::uint8_t>((kSmallKind14 << 3) | 3);
  m[kKind14At + 1] = model.kind14;
  // The maker's record the driver skips: serial, identity and firmware inside.
  m[kMakerRecordAt] = 0x82;
  m[kMakerRecordAt + 1] = static_cast<std::uint8_t>(kConfigRecordAt - kMakerRecordAt - 3);
  for (std::size_t i = 0; i < 4; ++i) m[kSerialAt + i] = static_cast<std::uint8_t>(0x30 + i);
  const std::uint32_t id = identity << 8;
  for (std::size_t i = 0; i < 4; ++i) m[kIdentityAt + i] = static_cast<std::uint8_t>(id >> (8 * i));
  m[kFirmwareAt] = major;
  m[kFirmwareAt + 1] = minor;
  // Configuration record.
  m[kConfigRecordAt] = kKindTag;
  m[kConfigRecordAt + 1] = static_cast<std::uint8_t>(kConfigLength);
  m[kConfigRecordAt + 3] = kKindConfig;
  std::size_t at = kConfigDataAt;
  for (std::size_t i = 0; i < 4; ++i) m[at + 40 + i] = part[i];
  m[at + 44] = major;
  m[at + 45] = minor;
  at += kConfigHeader;
  m[at++] = 2;  // line table
  for (std::size_t j = 0; j < 2; ++j) {
    put16(at, model.line_volts[j]);
    put16(at + 2, model.line_watts[j]);
    at += 4;
  }
  m[at++] = 3;  // outputs
  for (std::size_t j = 0; j < 3; ++j) {
    put16(at, model.nominal_mv[j]);
    m[at + 2] = m[at + 3] = model.tolerance[j];
    m[at + 4] = 48;
    m[at + 5] = 8;
    m[at + 6] = 0;
    put16(at + 7, model.scale[j]);
    m[at + 9] = model.rated_a[j];
    m[at + 10] = model.rated_a[j];
    m[at + 11] = 48;
    m[at + 12] = 8;
    m[at + 13] = 0;
    at += kOutputDesc;
  }
  m[at++] = 1;  // temperature sensors
  put16(at, 480);
  m[at + 2] = 48;
  m[at + 3] = 8;
  m[at + 4] = 35;
  at += kTempDesc;
  m[at++] = 1;  // fans
  m[at] = 2;
  m[at + 1] = 0;
  at += kFanDesc;
  at += 2;      // two bytes the driver does not use
  put16(at, 90);
  put16(at + 2, 264);
  m[kEndAt] = static_cast<std::uint8_t>(kSmallEnd << 3);
  return m;
}

}  // namespace vqxlunv
