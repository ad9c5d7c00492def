/*
 * Builds the register contents of three kinds of fan controller, changes them on command and
 * prints them as text. For each chip a builder fills an IicDevice with its starting values, a
 * change function edits the registers from the command's words, and a text function only reads
 * them. The device's registers and flags are the only state, so an edit shows up in the next text.
 * A change function returns an empty string when done and otherwise a message, which health.cpp
 * turns into a command error.
 */
#include "sim/health/fan_controllers.h"

#include <cstdio>

#include "driver/include/vqxfanctl_regs.h"

namespace torvex::sim::health {

namespace rx = vqxfanctl;

namespace {
// Register where the fan data block starts; its first three bytes are the header size, the record
// count and the record size.
constexpr std::uint8_t kBlock = 0x40;

// Register of fan record k's first byte.
std::size_t record_reg(const IicDevice& d, unsigned k) {
  // Both sizes are read from the device's own registers, so make_ruxt has to fill those in before
  // it can locate a record.
  return kBlock + d.reg[rx::kRuxtHeaderSize] + static_cast<std::size_t>(k) * d.reg[rx::kRuxtRecordSize];
}

// Base 0 takes decimal, 0x hexadecimal and leading-zero octal, so 010 is 8. Trailing characters as
// in 12x, values over 255 and text that stoul throws on return false and leave out untouched.
bool byte_of(const std::string& w, unsigned& out) {
  try {
    std::size_t used = 0;
    const unsigned long v = std::stoul(w, &used, 0);
    if (used != w.size() || v > 0xFF) return false;
    out = static_cast<unsigned>(v);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
}  // namespace

IicDevice make_ruxt(unsigned fans) {
  if (fans < 1) fans = 1;
  if (fans > 4) fans = 4;
  IicDevice d;
  d.chip = IicChip::kRuxt;
  d.reg[rx::kRuxtFirmware] = 1;
  d.reg[rx::kRuxtFirmware + 1] = 0x05;
  d.reg[rx::kRuxtDataOffset] = kBlock;
  d.reg[rx::kRuxtHeaderSize] = sizeof(rx::RuxtHeader);
  d.reg[rx::kRuxtDeviceCount] = static_cast<std::uint8_t>(fans);
  d.reg[rx::kRuxtRecordSize] = sizeof(rx::RuxtRecord);
  d.reg[kBlock] = sizeof(rx::RuxtHeader);
  d.reg[kBlock + 1] = static_cast<std::uint8_t>(fans);
  d.reg[kBlock + 2] = sizeof(rx::RuxtRecord);
  for (unsigned k = 0; k < fans; ++k) {
    const std::size_t at = record_reg(d, k);
    d.reg[at] = rx::kRuxtPresent;
    d.reg[at + 1] = k % 2 == 0 ? rx::kRuxtBuddyNext : 0;
    d.reg[at + 2] = 0x80;
  }
  d.reg[rx::kRuxtSpeed] = d.reg[rx::kRuxtSpeed + 1] = rx::kRuxtDefaultSpeed;
  return d;
}

std::string ruxt_change(IicDevice& d, const std::vector<std::string>& w) {
  const char* usage = "usage: health ruxt ADDR SLOT insert|remove|fail|repair|duty VALUE|raw STATUS KIND";
  unsigned slot = 0;
  if (w.size() < 2 || !byte_of(w[0], slot) || slot >= d.reg[kBlock + 1]) return usage;
  const std::size_t at = record_reg(d, slot);
  // The slot was checked against the count register, which "health iic" can overwrite like the two
  // size registers, so the position is checked too: the record's third byte must not lie past
  // register FFh.
  if (at + 2 > 0xFF) return usage;
  std::uint8_t& status = d.reg[at];
  const std::string& what = w[1];
  unsigned v = 0, k = 0;
  // Insert and remove both clear bits 2 to 5 of the status first, so what the other bits held
  // stays; duty leaves the status alone and writes the record's third byte.
  if (what == "insert" && w.size() == 2)
    status = static_cast<std::uint8_t>((status & ~0x3C) | rx::kRuxtPresent);
  else if (what == "remove" && w.size() == 2)
    status = static_cast<std::uint8_t>(status & ~0x3C);
  else if (what == "fail" && w.size() == 2)
    status = static_cast<std::uint8_t>(status | rx::kRuxtFault3);
  else if (what == "repair" && w.size() == 2)
    status = static_cast<std::uint8_t>(status & ~rx::kRuxtFaults);
  else if (what == "duty" && w.size() == 3 && byte_of(w[2], v))
    d.reg[at + 2] = static_cast<std::uint8_t>(v);
  else if (what == "raw" && w.size() == 4 && byte_of(w[2], v) && byte_of(w[3], k)) {
    // Both words were parsed before this point, so a bad KIND leaves the old status in place.
    status = static_cast<std::uint8_t>(v);
    d.reg[at + 1] = static_cast<std::uint8_t>(k);
  } else
    return usage;
  return "";
}

std::string ruxt_text(const IicDevice& d) {
  char b[96];
  std::snprintf(b, sizeof b, " ruxt speeds 0x%02x 0x%02x", d.reg[rx::kRuxtSpeed], d.reg[rx::kRuxtSpeed + 1]);
  std::string out = b;
  // At most four slots are printed, even if the count register has been set higher.
  for (unsigned k = 0; k < d.reg[kBlock + 1] && k < 4; ++k) {
    const std::size_t at = record_reg(d, k);
    if (at + 2 > 0xFF) break;
    const std::uint8_t s = d.reg[at];
    std::snprintf(b, sizeof b, " slot %u %s%s duty 0x%02x", k, (s & rx::kRuxtPresent) ? "present" : "absent",
                  rx::ruxt_faulty(s) ? " failed" : "", d.reg[at + 2]);
    out += b;
  }
  return out;
}

std::string ruxt_speed_writes(const IicDevice& d) {
  std::string out;
  char b[32];
  for (const auto& [first, second] : d.speed_writes) {
    std::snprintf(b, sizeof b, "0x%02x 0x%02x\n", first, second);
    out += b;
  }
  return out;
}

IicDevice make_pemu(int line) {
  IicDevice d;
  d.chip = IicChip::kPemu;
  d.alert_line = line;
  for (const auto& c : rx::kPemuChannels) {
    d.reg[c.temperature] = 25;
    d.reg[c.high] = 127;
    // Temperatures are signed bytes: -55 is stored as C9h, and pemu_text casts it back before
    // printing.
    d.reg[c.low] = static_cast<std::uint8_t>(-55);
  }
  d.reg[rx::kPemuMask] = static_cast<std::uint8_t>(~rx::kPemuLocalInt);
  return d;
}

std::string pemu_change(IicDevice& d, const std::vector<std::string>& w) {
  const char* usage = "usage: health pemu ADDR local|remote1|remote2 TEMP | ADDR diode1|diode2 on|off";
  if (w.size() != 2) return usage;
  if (w[0] == "diode1" || w[0] == "diode2") {
    if (w[1] != "on" && w[1] != "off") return usage;
    (w[0] == "diode1" ? d.diode_open : d.diode2_open) = w[1] == "off";
    return "";
  }
  // The result is also the index into kPemuChannels, in the same order as kNames in pemu_text, so
  // a reordering must touch all three.
  const int which = w[0] == "local" ? 0 : w[0] == "remote1" ? 1 : w[0] == "remote2" ? 2 : -1;
  if (which < 0) return usage;
  long t = 0;
  std::size_t used = 0;
  try {
    t = std::stol(w[1], &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != w[1].size() || t < -55 || t > 127) return "a temperature from -55 to 127, not " + w[1];
  d.reg[rx::kPemuChannels[which].temperature] = static_cast<std::uint8_t>(static_cast<std::int8_t>(t));
  // The conversion runs after the store so that it works on the new reading.
  d.pemu_convert();
  return "";
}

std::string pemu_text(const IicDevice& d) {
  static const char* const kNames[3] = {"local", "remote1", "remote2"};
  const auto c = [](std::uint8_t v) { return static_cast<int>(static_cast<std::int8_t>(v)); };
  std::string out = " pemu";
  char b[96];
  for (int k = 0; k < 3; ++k) {
    const auto& ch = rx::kPemuChannels[k];
    std::snprintf(b, sizeof b, " %s %dC window %d..%d", kNames[k], c(d.reg[ch.temperature]), c(d.reg[ch.low]),
                  c(d.reg[ch.high]));
    out += b;
  }
  std::snprintf(b, sizeof b, " speed 0x%02x latched 0x%02x mask 0x%02x config 0x%02x alert %d", d.reg[rx::kPemuFanSpeed],
                d.latched, d.reg[rx::kPemuMask], d.reg[rx::kPemuConfig], d.pemu_alert() ? 1 : 0);
  return out + b;
}

IicDevice make_adm1029(unsigned fans, std::uint8_t thermal) {
  IicDevice d;
  d.chip = IicChip::kAdm1029;
  d.reg[rx::kAdmRevision] = 0x21;
  d.reg[rx::kAdmInstalledThermal] = thermal;
  for (unsigned h = 0; h < 8; ++h) {
    // Channels from fans upward are marked absent. When a profile line gives both options,
    // health.cpp rebuilds the chip for each and recovers the fan count from these status
    // registers.
    d.reg[rx::kAdmFanStatus + h] = h < fans ? 0 : rx::kAdmFanAbsent;
    d.reg[rx::kAdmTach + h] = 0x40;
    d.reg[rx::kAdmTachLimit + h] = 0x80;
    d.reg[rx::kAdmTemperature + h] = 30;
  }
  return d;
}

std::string adm1029_change(IicDevice& d, const std::vector<std::string>& w) {
  const char* usage = "usage: health adm1029 ADDR fan CH insert|remove|fail|repair|tach VALUE | ADDR temp CH TEMP";
  unsigned h = 0;
  if (w.size() < 3 || !byte_of(w[1], h) || h > 7) return usage;
  if (w[0] == "temp" && w.size() == 3) {
    long t = 0;
    std::size_t used = 0;
    try {
      t = std::stol(w[2], &used, 10);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != w[2].size() || t < -55 || t > 127) return "a temperature from -55 to 127, not " + w[2];
    d.reg[rx::kAdmTemperature + h] = static_cast<std::uint8_t>(static_cast<std::int8_t>(t));
    // Each accepted temperature sets the latch, even one equal to the old reading, and no command
    // here clears it.
    d.reg[rx::kAdmThermalStatus + h] |= rx::kAdmThermalLatch;
    return "";
  }
  if (w[0] != "fan") return usage;
  std::uint8_t& s = d.reg[rx::kAdmFanStatus + h];
  unsigned v = 0;
  if (w[2] == "insert" && w.size() == 3)
    s = static_cast<std::uint8_t>((s & ~rx::kAdmFanAbsent) | 0x02);
  else if (w[2] == "remove" && w.size() == 3)
    s = static_cast<std::uint8_t>(s | rx::kAdmFanAbsent | 0x80);
  else if (w[2] == "fail" && w.size() == 3)
    s = static_cast<std::uint8_t>(s | rx::kAdmFanFault | 0x08);
  else if (w[2] == "repair" && w.size() == 3)
    s = static_cast<std::uint8_t>(s & ~rx::kAdmFanFault);
  else if (w[2] == "tach" && w.size() == 4 && byte_of(w[3], v)) {
    d.reg[rx::kAdmTach + h] = static_cast<std::uint8_t>(v);
    // A higher count means a slower fan: against the limit of 80h, 90h sets the slow flag and 40h
    // does not. A later value within the limit leaves the flag set.
    if (v > d.reg[rx::kAdmTachLimit + h]) s |= rx::kAdmFanSlow;
  } else
    return usage;
  return "";
}

std::string adm1029_text(const IicDevice& d) {
  char b[64];
  std::snprintf(b, sizeof b, " adm1029 control 0x%02x alarm 0x%02x", d.reg[rx::kAdmControl], d.reg[rx::kAdmAlarmSpeed]);
  std::string out = b;
  for (unsigned h = 0; h < 8; ++h) {
    std::snprintf(b, sizeof b, " fan%u 0x%02x", h, d.reg[rx::kAdmFanStatus + h]);
    out += b;
  }
  for (unsigned h = 0; h < 8; ++h) {
    // The shift binds tighter than the mask, so this tests bit h: a thermal mask of 05h prints
    // temp0 and temp2 only, though all eight channels hold a reading.
    if ((d.reg[rx::kAdmInstalledThermal] >> h & 1) == 0) continue;
    std::snprintf(b, sizeof b, " temp%u %dC 0x%02x", h, static_cast<int>(static_cast<std::int8_t>(d.reg[rx::kAdmTemperature + h])),
                  d.reg[rx::kAdmThermalStatus + h]);
    out += b;
  }
  return out;
}

}  // namespace torvex::sim::health
