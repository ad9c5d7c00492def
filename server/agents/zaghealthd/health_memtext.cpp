/*
 * Turns the 8-byte entries of the two memory logs into text. Both descriptions unpack the time
 * from bytes 1 to 3 and find the memory module through memory_location, whose reading of the
 * address and syndrome words depends on the memory type m. The code keeps no state of its own:
 * what must last from one entry to the next, the replacement request and the shutdown cause
 * already found, passes through the caller's flags. These flags are only ever set here, so the
 * caller has to clear them.
 */
#include "server/agents/zaghealthd/health_memtext.h"

#include <cstdio>
#include <cstring>

namespace zaghealthd::memtext {
namespace {

const std::uint8_t kDataBits[64] = {
    0x16, 0x26, 0x46, 0x86, 0xc1, 0xc2, 0xc4, 0xc8, 0x1f, 0x2f, 0x4f, 0x8f, 0xf1, 0xf2, 0xf4, 0xf8,
    0x15, 0x25, 0x45, 0x85, 0x1a, 0x2a, 0x4a, 0x8a, 0x19, 0x29, 0x49, 0x89, 0x51, 0x52, 0x54, 0x58,
    0x0e, 0x0b, 0xe0, 0xb0, 0x91, 0x92, 0x94, 0x98, 0xa1, 0xa2, 0xa4, 0xa8, 0x31, 0x32, 0x34, 0x38,
    0x13, 0x23, 0x43, 0x83, 0x1c, 0x2c, 0x4c, 0x8c, 0x61, 0x62, 0x64, 0x68, 0x07, 0x0d, 0x70, 0xd0};
const std::uint8_t kCheckBits[8] = {0x40, 0x80, 0x04, 0x08, 0x10, 0x20, 0x01, 0x02};

// Text beyond 319 characters is cut off. The arguments pass through a C variable argument list, so
// a std::string must be given as c_str().
template <typename... A>
std::string format(const char* f, A... args) {
  char b[320];
  std::snprintf(b, sizeof b, f, args...);
  return b;
}

// Byte 4 is the lowest, so bit 16 of the result is bit 0 of byte 6 and bit 24 is bit 0 of byte 7.
// The last byte is made unsigned before the shift, as a value of 80h or more would reach the sign
// bit of an int.
std::uint32_t info_word(const std::uint8_t e[8]) {
  return e[4] | e[5] << 8 | e[6] << 16 | static_cast<std::uint32_t>(e[7]) << 24;
}

}  // namespace

// Groups share modules in twos: 0 and 1 use modules 1 and 2, groups 2 and 3 use 3 and 4, and so
// on. The place of the syndrome's low byte in the tables picks the first or second: 0Eh stands at
// position 32, so in group 2 it gives 3 + 1 = 4. A group outside 0 to 7 or a byte in neither table
// gives -1.
int syndrome_module(std::uint16_t syndrome, int group) {
  if (group < 0 || group > 7) return -1;
  static const int kBase[8] = {1, 1, 3, 3, 5, 5, 7, 7};
  const std::uint8_t s = syndrome & 0xFF;
  for (int i = 0; i < 64; ++i)
    if (kDataBits[i] == s) return kBase[group] + (i >= 32 ? 1 : 0);
  for (int i = 0; i < 8; ++i)
    if (kCheckBits[i] == s) return kBase[group] + (i >= 4 ? 1 : 0);
  return -1;
}

// Three outcomes matter to callers: has_code unset for a memory type not handled here, has_code
// without ok when the place cannot be told, and ok with a board. In an ok result, board 255 stands
// for the system board and module 255 for a module that could not be worked out.
Location memory_location(int m, std::uint16_t ddr, std::uint16_t syndrome) {
  Location l;
  if (m != 2 && m != 3 && m != 4 && m != 6 && m != 7) return l;
  l.has_code = true;
  l.code = ddr & 0xFF;
  const int f = l.code;
  auto module_of = [](int v) { return v < 0 ? 255 : v; };
  if (m == 2) {
    if (f == 0) {
      l.board = 255;
    } else if (f >= 2 && f <= 7) {
      l.board = 2;
      // Codes 2 to 7 are moved down to groups 0 to 5 here, while types 3 and 6 use codes 0 to 7 as
      // they are.
      l.module = module_of(syndrome_module(syndrome, f - 2));
    } else {
      return l;
    }
  } else if (m == 3 || m == 6) {
    if (f > 7) return l;
    l.board = 2;
    l.module = module_of(syndrome_module(syndrome, f));
  } else {
    // For types 4 and 7 the syndrome word holds the place itself: 0203h is module 2 in slot 3 of a
    // memory board. Module 0 is tested first, so it means the system board whatever the slot says.
    l.module = syndrome >> 8;
    l.slot = syndrome & 0xFF;
    if (l.module == 0) {
      l.board = 255;
    } else if (l.slot == 0) {
      l.board = 0;
    } else if (l.slot == 255) {
      return l;
    } else {
      l.board = 3;
    }
  }
  l.ok = true;
  return l;
}

const char* board_name(int board) {
  switch (board) {
    case 0: return "System";
    case 1: return "Expansion";
    case 2: return "Processor";
    case 3: return "Memory";
    default: return "";
  }
}

// The fields run across byte borders, lowest bits first: 6Eh, CDh, 18h give hour 14, day 3 + 8 =
// 11, month 3 and year 3 + 96 = 99, so 1999. Raw years up to 79 count from 2000. A raw 105 becomes
// 2005 with or without year_mod.
PackedTime unpack_time(const std::uint8_t t[3], bool year_mod) {
  PackedTime p;
  p.hour = t[0] & 0x1F;
  p.day = (t[0] >> 5) | ((t[1] & 0x03) << 3);
  p.month = (t[1] >> 2) & 0x0F;
  int year = (t[1] >> 6) | ((t[2] & 0x1F) << 2);
  if (year_mod) year %= 100;
  p.year = year > 79 ? year + 1900 : year + 2000;
  return p;
}

std::string hour_text(int hour) {
  if (hour < 12) return format("%2dam", hour);
  if (hour == 12) return "12pm";
  return format("%2dpm", hour - 12);
}

// The count chooses the wording. With a threshold of 10, a count of 0 reads as replaced, 4 as a
// corrected event and 10 as a request to replace, which also sets *replace. System board entries
// and those without a known place return earlier and never set it, whatever their count.
std::string corr_description(const std::uint8_t e[8], int m, int threshold, bool* replace) {
  const int count = e[0];
  const std::uint16_t syndrome = static_cast<std::uint16_t>(e[4] | e[5] << 8);
  const std::uint16_t ddr = static_cast<std::uint16_t>(e[6] | e[7] << 8);
  const PackedTime t = unpack_time(e + 1);
  const std::string time = hour_text(t.hour);
  const Location l = memory_location(m, ddr, syndrome);
  if (!l.ok) return {};
  // This has to come before the module test, because a system board entry need not have a usable
  // module number.
  if (l.board == 255)
    return format(" \t%02.2d/%02.2d/%04.4d  %s\tSystem board (Count = %03d)", t.month, t.day, t.year, time.c_str(),
                  count);
  if (l.module == 255 || (l.board == 3 && l.slot == 255)) return {};
  if (count > 0 && count < threshold)
    return format(" \t%02.2d/%02.2d/%04.4d %s\tCorrected Memory Event", t.month, t.day, t.year, time.c_str());
  // [asks for a replacement][on a memory board's slot][modules in pairs]
  static const char* const kTexts[2][2][2] = {
      {{" \t%02.2d/%02.2d/%04.4d %s\t%.9s board, Memory Module %d Replaced",
        "\t%02.2d/%02.2d/%04.4d %s\t%.9s board, Memory Module in Pair %d Replaced"},
       {" \t%02.2d/%02.2d/%04.4d %s\t%.9s board slot %d, Memory Module %d Replaced",
        "\t%02.2d/%02.2d/%04.4d %s\t%.9s board slot %d, Memory Module in Pair %d Replaced"}},
      {{"!\t%02.2d/%02.2d/%04.4d %s\t%.9s board, Replace Memory Module %d",
        "!\t%02.2d/%02.2d/%04.4d %s\t%.9s board, Replace Memory Module in Pair %d"},
       {"!\t%02.2d/%02.2d/%04.4d %s\t%.9s board slot %d, Replace Memory Module %d",
        "!\t%02.2d/%02.2d/%04.4d %s\t%.9s board slot %d, Replace Memory Module in Pair %d"}}};
  const bool asks = count >= threshold, slot = l.board == 3, pair = m == 7;
  if (asks && replace) *replace = true;
  // The three bools serve as indexes 0 or 1. The slot texts take one number more than the others,
  // hence the two separate calls below.
  const char* f = kTexts[asks][slot][pair];
  const char* board = board_name(l.board);
  if (slot) return format(f, t.month, t.day, t.year, time.c_str(), board, l.slot, l.module);
  return format(f, t.month, t.day, t.year, time.c_str(), board, l.module);
}

// The flag bit depends on the type: bit 0 of byte 5 for type 12, and bit 0 of byte 7 for types 25
// and 27.
bool crit_shutdown_cause(const std::uint8_t e[8]) {
  const int type = e[0] & 0x7F;
  const std::uint32_t i = info_word(e);
  return (type == 12 && (i & (1u << 8))) || ((type == 25 || type == 27) && (i & (1u << 24)));
}

// The repaired bit is dropped, so a repaired entry keeps the same text. Bytes 4 to 7 mean
// something different for each type, and most processor numbers are stored from 0 and printed from
// 1.
std::string crit_error_text(const std::uint8_t e[8], int m) {
  const int type = e[0] & 0x7F;
  const std::uint32_t i = info_word(e);
  const int i0 = e[4], i1 = e[5], i2 = e[6], i3 = e[7];
  switch (type) {
    case 1: {
      const std::uint16_t syndrome = static_cast<std::uint16_t>(e[4] | e[5] << 8);
      const std::uint16_t ddr = static_cast<std::uint16_t>(e[6] | e[7] << 8);
      const Location l = memory_location(m, ddr, syndrome);
      // The texts fall back step by step as less of the place is known, from the raw words to the
      // bank and then to the board. Codes count from 0 and banks from 1, so code 2 prints as Bank
      // 3.
      if (!l.has_code) return format("NMI - Uncorrectable memory error (DDR %x, Syndrome %x)", ddr, syndrome);
      if (!l.ok) return format("NMI - Uncorrectable memory error (Bank %d)", l.code + 1);
      if (l.board == 255) return "NMI - Uncorrectable memory error (System Memory";
      const char* board = board_name(l.board);
      if (l.module == 255)
        return format("NMI - Uncorrectable memory error (%.9s, Bank %d)", board, l.code + 1);
      if (l.board == 3 && m == 7)
        return format("NMI - Uncorrectable memory error (%.9s, Slot %d, Memory Module pair %d) ", board, l.slot, l.module);
      if (l.board == 3)
        return format("NMI - Uncorrectable memory error (%.9s, Slot %d, Memory Module %d) ", board, l.slot, l.module);
      if (m == 7) return format("NMI - Uncorrectable memory error (%.9s, Memory Module Pair %d)", board, l.module);
      return format("NMI - Uncorrectable memory error (%.9s, SIMM %d)", board, l.module);
    }
    case 2: return "NMI - Expansion bus master timeout";
    case 3: return "NMI - Expansion bus slave timeout";
    case 4: return "NMI - Expansion board error";
    case 5: return "NMI - Expansion bus arbitration error";
    case 6: return format("NMI - Processor cache parity error (CPU %d)", i3 + 1);
    case 7: return format("NMI - Processor parity error (CPU %d)", i3 + 1);
    case 8: return "NMI - System concurrency error";
    case 9:
      switch (i3) {
        case 0: return "Processor failure - CPU 1 failed";
        case 1: return "Processor failure - CPU 2 failed";
        case 0x20: return "Processor failure on CPU 1 - cache failure";
        case 0x21: return "Processor failure on CPU 2 - cache failure";
        case 0x90: return "Processor failure on CPU 1 - built in self test failed";
        case 0x91: return "Processor failure on CPU 2 - built in self test failed";
        case 0xC0: return "Processor failure on CPU 1 secondary cache controller - built in self test failed";
        case 0xC1: return "Processor failure on CPU 2 secondary cache controller - built in self test failed";
        default: return "Processor failure - unknown type";
      }
    case 10:
      return format((i & (1u << 16)) ? "Caution temperature exceeded (Sensor %d, Auto Shutdown initiated)"
                                     : "Caution temperature exceeded (Sensor %d)",
                    i3);
    case 11: return format("Error detected at boot up (Error %X) ", i3);
    case 12: return format("Processor exception (CPU %d, Exception %X)", i2 + 1, i3);
    case 13: return format("Ardvane failure (Error %X)", i3);
    case 14: return format("NMI - Processor internal error (CPU %d)", i3 + 1);
    case 15: return format("NMI - Processor address error 1 (CPU %d)", i3 + 1);
    case 16: return format("NMI - Processor internal error 2 (CPU %d)", i3 + 1);
    case 17: return format("NMI - Processor address error 2 (CPU %d)", i3 + 1);
    case 18: return format("NMI - Processor local error (CPU %d)", i3 + 1);
    case 19: return "NMI - Failsafe timer expiration";
    case 20: return "NMI - Software generated interrupt";
    case 21: return "Automatic Server Recovery base memory parity error";
    case 22: return "Automatic Server Recovery extended memory parity error";
    case 23: return "Automatic Server Recovery reset limit reached";
    case 24: return "Automatic Server Recovery parity error";
    case 25: return "Abnormal Program Termination";
    case 26: return "Automatic Server Recovery Test Event";
    case 27: return "NMI - Automatic Server Recovery timer expiration";
    case 28: return (i & (1u << 16)) ? "Fan failure, Auto Shutdown initiated" : "Fan failure";
    case 29:
      switch (i3) {
        case 1: return "UPS - Battery depletion detected during A/C line failure with auto shutdown disabled";
        case 0: return "UPS - O/S shutdown initiated after A/C line failure";
        case 2: return "UPS - User initiated shutdown after A/C line failure";
        default: return "UPS - O/S shutdown initiated or battery almost depleted after \nA/C line failure";
      }
    case 30: return "ASR detected by ROM";
    case 31: return "Fault Tolerant Power Supply Failure.";
    case 32:
      // Byte 6 holds both numbers, the device in its upper five bits and the function in the lower
      // three: 52h is device 10, function 2.
      return format("PCI bus parity error detected (bus %d) (device %d) (function %d)", i3, (i >> 19) & 0x1F,
                    (i >> 16) & 0x7);
    // The error code is 20 bits wide: bytes 4 and 5 and the low half of byte 6.
    case 33: return format("An Advanced Diagnostic Error occurred and was logged. (error code %d)", i & 0xFFFFF);
    case 34:
      return "slow system battery warning. Replace battery within 7 days to prevent loss of nonvolatile configuration "
             "memory.";
    case 35:
      return (i & 1) ? "A non-recoverable data parity error has occurred externally on the processor bus"
                     : "A non-recoverable address parity error has occurred externally on the processor bus";
    case 36:
      if (i1 == 1) return format("A CPU power module has failed  (slot %d, converter socket %d)", i2, i3);
      if (i1 == 2) return format("A PCI power module has failed (converter socket %d)", i3);
      return format("An I/O power module has failed (converter socket %d)", i3);
    case 37:
      return format(i2 == 2 ? "A CPU has passed an internal corrected error threshold - Excessive interal ECC cache "
                              "errors (slot %d, cpu %d)."
                            : "A CPU has passed an internal corrected error threshold (slot %d, cpu %d).",
                    i0, i1);
    default: return format("Unknown error (Type %d)", type);
  }
}

// *cause_found must be false before the first entry and is then carried through the walk. It is
// read without a null test, unlike the optional replace flag of corr_description.
std::string crit_description(const std::uint8_t e[8], int m, bool* cause_found) {
  std::string d = (e[0] & 0x80) ? "  " : "! ";
  // Once a cause has been found, later entries leave out this two-character column; the fixed
  // width set below makes up for the shift.
  if (!*cause_found) {
    const bool cause = crit_shutdown_cause(e);
    d += cause ? "* " : "  ";
    if (cause) *cause_found = true;
  }
  const PackedTime t = unpack_time(e + 1, true);
  if (t.hour == 0)
    d += format("%02.2d/%02.2d/%04.4d 12am    ", t.month, t.day, t.year);
  else if (t.hour < 12)
    d += format("%02.2d/%02.2d/%04.4d %2dam    ", t.month, t.day, t.year, t.hour);
  else if (t.hour == 12)
    d += format("%02.2d/%02.2d/%04.4d 12pm    ", t.month, t.day, t.year);
  else
    d += format("%02.2d/%02.2d/%04.4d %2dpm    ", t.month, t.day, t.year, t.hour - 12);
  // The error text stands from character 20 on.
  if (d.size() < 20) d.resize(20, ' ');
  // The prefix is 23 characters long with the cause column and 21 without it. Cutting it to 20
  // removes only trailing blanks, as the hour ends at character 19 at the latest.
  d.resize(20);
  return d + crit_error_text(e, m);
}

}  // namespace zaghealthd::memtext
