/*
 * Turns a logged event into one line of text. decode_event_entry cuts the class, code and free
 * data out of a raw entry, and decode_event hands them to select, which passes the larger classes
 * on to a function of their own. Those functions pick a format by code and fill its %s places from
 * fixed offsets in the free data. An empty string means "not recognised" all the way up, and
 * decode_event alone turns it into the "Unknown Event" text. Formats and value lists are matched
 * by position only, so a change to one needs the same change to the other.
 */
#include "server/agents/zaghealthd/health_event_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

namespace zaghealthd {
namespace {

using Strings = std::vector<std::string>;

// The free data: bytes beyond its end read as 0, names end at its end.
struct Free {
  // Borrowed, not owned: the caller's bytes must stay in place while the event is decoded. It may
  // be null when n is 0, since the readers below test n before they touch it.
  const std::uint8_t* p;
  std::size_t n;
  // Short data thus reads as zeros instead of running past the end. An event cut short still gets
  // a text, with 0 in place of the bytes it lacks.
  unsigned b(std::size_t k) const { return k < n ? p[k] : 0; }
  // Low byte first: bytes 78 56 34 12 (hex) give 0x12345678.
  std::uint32_t d0() const { return b(0) | b(1) << 8 | b(2) << 16 | static_cast<std::uint32_t>(b(3)) << 24; }
  unsigned w4() const { return b(4) | b(5) << 8; }
  // The length is bounded by the bytes left, so a name without a closing zero stops at the end of
  // the data. The test on k comes first because n - k would wrap round for an offset past the end.
  std::string name(std::size_t k) const {
    if (k >= n) return {};
    const auto* s = reinterpret_cast<const char*>(p + k);
    return std::string(s, strnlen(s, n - k));
  }
};

// Replaces each "%s" of format, in order, with the next value.
std::string fill(const char* format, const Strings& values) {
  std::string out;
  std::size_t next = 0;
  for (const char* c = format; *c; ++c) {
    if (c[0] == '%' && c[1] == 's') {
      if (next < values.size()) out += values[next];
      // Counts the place even when no value was left for it, and the next line steps over the 's'
      // of the pair.
      ++next;
      ++c;
    } else {
      out += *c;
    }
  }
  return out;
}

// 255 in a byte, or all ones in 32 bits, marks a value the event does not know; these helpers turn
// it into "Unknown" instead of a number.
std::string num(unsigned b) { return b == 255 ? "Unknown" : std::to_string(b); }
std::string num32(std::uint32_t v) { return v == 0xFFFFFFFFu ? "Unknown" : std::to_string(v); }
std::string temp(unsigned b) { return b == 255 ? "Unknown" : std::to_string(b) + "C"; }
// The byte is itself the character code of the bank: 66 gives "B".
std::string letter(unsigned b) { return b == 255 ? "Unknown" : std::string(1, static_cast<char>(b)); }
// The name in the free data wins over the number; the number is used when the name is empty or its
// offset lies past the end of the data.
std::string chassis(const Free& f, unsigned number, std::size_t k) {
  const std::string n = f.name(k);
  return n.empty() ? num(number) : n;
}
// Made for the "%sSlot %s" formats: the name R1 gives "Chassis R1, Slot 3", and no name gives just
// "Slot 3". The comma belongs to the prefix, so the format needs no second variant.
std::string chassis_prefix(const Free& f, std::size_t k) {
  const std::string n = f.name(k);
  return n.empty() ? "" : "Chassis " + n + ", ";
}
// A name counts as a serial number only if its first character is a letter or digit, and at most
// 16 characters are shown. Otherwise the address comes from bytes 1 and 2, high byte first: 01 and
// 2C (hex) give "Enclosure Address 012C". The cast to unsigned char is needed because isalnum is
// undefined for negative values.
std::string enclosure(const Free& f, std::size_t k) {
  const std::string n = f.name(k);
  if (!n.empty() && std::isalnum(static_cast<unsigned char>(n[0]))) return "Enclosure Serial Number " + n.substr(0, 16);
  char b[32];
  std::snprintf(b, sizeof b, "Enclosure Address %04X", f.b(1) * 256 + f.b(2));
  return b;
}
// Turns each run of white space into one space and drops it at both ends. A space is only noted
// when seen and is written before the next visible character, so trailing ones vanish; the test
// for empty output does the same for leading ones. "  A   B " becomes "A B".
std::string squeeze(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out += c;
    }
  }
  return out;
}
// The position in the list is the value in the event byte, so entries must not be reordered, and a
// new one can only go at the end.
std::string table(unsigned i, std::initializer_list<const char*> names, const char* beyond) {
  return i < names.size() ? names.begin()[i] : beyond;
}

// Values 0 to 14 name a place; anything above, 255 included, gives "Unknown".
std::string location(unsigned b) {
  return table(b,
               {"System", "System Board", "I/O Board", "CPU", "Memory", "Storage", "Removable Media", "Power Supply",
                "Ambient", "Chassis", "Bridge Board", "Management Board", "Backplane", "Network Slot", "Blade Slot"},
               "Unknown");
}
std::string side(unsigned b) { return table(b, {"Unknown Location", "Left Side", "Right Side"}, "Unknown Location"); }
// The codes have gaps (3, 4, 10 and 11, for example), hence a switch and not a list. 255 means no
// error here, unlike in num, where it means unknown.
std::string supply_error(unsigned b) {
  switch (b) {
    case 0: return "General Failure";
    case 1: return "BIST Failure";
    case 2: return "Fan Failure";
    case 5: return "EPROM Failure";
    case 6: return "VREF Failure";
    case 7: return "DAC Failure";
    case 8: return "RAM Test Failed";
    case 9: return "Voltage Channel Failure";
    case 12: return "Give Up On Startup";
    case 13: return "NVRAM Invalid";
    case 14: return "Calibration Table Invalid";
    case 255: return "No Error";
    default: return "Unknown Failure";
  }
}

// A chassis-type event: b0 picks one of the six forms S, X, E, I, B, P.
struct ChassisRow {
  // Offset in the free data, normally just behind the last byte the event's own values use. Too
  // small an offset would read those values as text.
  std::size_t name_at;            // N: the chassis name (X, E, I)
  // Plain pointers that the row does not own. They must outlive the row: string literals do, and
  // power_row keeps its built texts for that reason.
  const char* texts[6];           // S X E I B P
  int enclosure_at = -1;          // B and P: the enclosure of the name there, or none
};
// Builds the value list in one fixed order: lead, then the chassis (X) or the chassis prefix and
// slot (E, I), then fields, then for B and P blade_extra and the enclosure. Each text must have
// its %s places in that order. Fan failure with b0 2, b1 3, b3 1, b4 5 and no name gives "External
// Storage System Fan Failure (Slot 3, Fan 1, Location Storage)".
std::string chassis_event(const Free& f, const ChassisRow& row, const Strings& fields, const Strings& lead = {},
                          const Strings& blade_extra = {}) {
  int form;
  switch (f.b(0)) {
    // Chassis number 0 means the system itself (form S); another number makes it an external
    // chassis (form X), whose text has one more place.
    case 1: form = f.b(1) == 0 ? 0 : 1; break;
    case 2: form = 2; break;
    case 3: form = 3; break;
    case 4: form = 4; break;
    case 5: form = 5; break;
    // An unknown b0 gives no text, so the event ends up as unrecognised.
    default: return {};
  }
  Strings v = lead;
  if (form == 1) v.push_back(chassis(f, f.b(1), row.name_at));
  if (form == 2 || form == 3) {
    // Pushed even when it is empty: the format has a place for it, and leaving it out would shift
    // the slot and all later values by one.
    v.push_back(chassis_prefix(f, row.name_at));
    v.push_back(num(f.b(1)));
  }
  v.insert(v.end(), fields.begin(), fields.end());
  if (form >= 4) {
    v.insert(v.end(), blade_extra.begin(), blade_extra.end());
    // Added last because the B and P texts end in the enclosure. Rows whose texts have no place
    // for it keep enclosure_at at -1.
    if (row.enclosure_at >= 0) v.push_back(enclosure(f, static_cast<std::size_t>(row.enclosure_at)));
  }
  return fill(row.texts[form], v);
}

std::string environment(unsigned code, const Free& f) {
  // The name starts at byte 6 because byte 5 holds the temperature, which the other rows here do
  // not have. With b0 1, b1 0, b3 2, b4 3 and b5 80 the text is "System Overheating (Zone 2,
  // Location CPU, Temperature 80C)".
  static const ChassisRow k1{6,
                             {"System Overheating (Zone %s, Location %s, Temperature %s)",
                              "External Chassis Overheating (Chassis %s, Zone %s, Location %s, Temperature %s)",
                              "External Storage System Overheating (%sSlot %s, Zone %s, Location %s, Temperature %s)",
                              "Internal Storage System Overheating (%sSlot %s, Zone %s, Location %s, Temperature %s)",
                              "Server Blade Enclosure Overheating (Zone %s, Location %s, Temperature %s, %s)",
                              "Power Enclosure Overheating (Zone %s, Location %s, Temperature %s, %s)"},
                             6};
  static const ChassisRow k2{5,
                             {"Fan Failure (Fan %s, Location %s)",
                              "External Chassis Fan Failure (Chassis %s, Fan %s, Location %s)",
                              "External Storage System Fan Failure (%sSlot %s, Fan %s, Location %s)",
                              "Internal Storage System Fan Failure (%sSlot %s, Fan %s, Location %s)",
                              "Server Blade Enclosure Fan Failure (Fan %s, Location %s, %s)",
                              "Power Enclosure Fan Failure (Fan %s, Location %s, %s)"},
                             5};
  // The row has no enclosure offset, since its B and P texts have no %s at all; it is also called
  // without fields.
  static const ChassisRow k3{5,
                             {"Side panel removed or improperly installed",
                              "External Chassis side panel removed or improperly installed (Chassis %s)",
                              "External Storage System side panel removed or improperly installed (%sSlot %s)",
                              "Internal Storage System side panel removed or improperly installed (%sSlot %s)",
                              "Server Blade Enclosure side panel removed or improperly installed",
                              "Power Enclosure side panel removed or improperly installed"}};
  static const ChassisRow k4{5,
                             {"System Fan Removed (Fan %s, Location %s)",
                              "External Chassis Fan Removed (Chassis %s, Fan %s, Location %s)",
                              "External Storage System Fan Removed (%sSlot %s, Fan %s, Location %s)",
                              "Internal Storage System Fan Removed (%sSlot %s, Fan %s, Location %s)",
                              "Server Blade Enclosure Fan Removed (Fan %s, Location %s, %s)",
                              "Power Enclosure Fan Removed (Fan %s, Location %s, %s)"},
                             5};
  static const ChassisRow k5{5,
                             {"System Fan Inserted (Fan %s, Location %s)",
                              "External Chassis Fan Inserted (Chassis %s, Fan %s, Location %s)",
                              "External Storage System Fan Inserted (%sSlot %s, Fan %s, Location %s)",
                              "Internal Storage System Fan Inserted (%sSlot %s, Fan %s, Location %s)",
                              "Server Blade Enclosure Fan Inserted (Fan %s, Location %s, %s)",
                              "Power Enclosure Fan Inserted (Fan %s, Location %s, %s)"},
                             5};
  // This event has no fan number, so the location moves up to byte 3 and the name to byte 4.
  // Copying the offsets of the fan rows above would print the wrong bytes.
  static const ChassisRow k6{4,
                             {"System Fans Not Redundant (Location %s)",
                              "External Chassis Fans Not Redundant (Chassis %s, Location %s)",
                              "External Storage System Fans Not Redundant (%sSlot %s, Location %s)",
                              "Internal Storage System Fans Not Redundant (%sSlot %s, Location %s)",
                              "Server Blade Enclosure Fans Not Redundant (Location %s, %s)",
                              "Power Enclosure Fans Not Redundant (Location %s, %s)"},
                             4};
  switch (code) {
    case 1: return chassis_event(f, k1, {num(f.b(3)), location(f.b(4)), temp(f.b(5))});
    case 2: return chassis_event(f, k2, {num(f.b(3)), location(f.b(4))});
    case 3: return chassis_event(f, k3, {});
    case 4: return chassis_event(f, k4, {num(f.b(3)), location(f.b(4))});
    case 5: return chassis_event(f, k5, {num(f.b(3)), location(f.b(4))});
    case 6: return chassis_event(f, k6, {location(f.b(3))});
    // Does not look at b0, so there is one text for all chassis types, and the location is in byte
    // 4, not in byte 3 as for code 6.
    case 7: return fill("System Fans Not Redundant (Shared Location %s)", {location(f.b(4))});
    default: return {};
  }
}

// The four memory-module forms of class 3 (each with its serial-number
// variant): texts[0..7] as module unknown, system memory, system memory with
// the module, slot with the module. unit renders b1 (number or bank letter).
std::string memory_form(const char* const texts[8], unsigned slot, unsigned module, const std::string& serial,
                        std::string (*unit)(unsigned)) {
  // The eight texts lie in pairs, without and with a serial number; adding s to an even index
  // picks the second of the pair.
  const int s = serial.empty() ? 0 : 1;
  if (slot == 255 && module == 255) return fill(texts[0 + s], {serial});
  // Must stay ahead of the next test, which would also match slot 0 and would print "Memory Module
  // Unknown".
  if (slot == 0 && module == 255) return fill(texts[2 + s], {serial});
  if (slot == 0) return fill(texts[4 + s], {unit(module), serial});
  // Also takes the half-known cases: slot 3 with module 255 reads "Slot 3, Memory Module Unknown",
  // and slot 255 with module 2 reads "Slot Unknown, Memory Module 2".
  return fill(texts[6 + s], {num(slot), unit(module), serial});
}

std::string memory(unsigned code, const Free& f) {
  static const char* const kCorrected[8] = {
      "Corrected Memory Error threshold exceeded (Memory Module Unknown)",
      "Corrected Memory Error threshold exceeded (Memory Module Unknown, Serial Number %s)",
      "Corrected Memory Error threshold exceeded (System Memory)",
      "Corrected Memory Error threshold exceeded (System Memory, Serial Number %s)",
      "Corrected Memory Error threshold exceeded (System Memory, Memory Module %s)",
      "Corrected Memory Error threshold exceeded (System Memory, Memory Module %s, Serial Number %s)",
      "Corrected Memory Error threshold exceeded (Slot %s, Memory Module %s)",
      "Corrected Memory Error threshold exceeded (Slot %s, Memory Module %s, Serial Number %s)"};
  static const char* const kUncorrectable[8] = {
      "Uncorrectable Memory Error (Module Unknown)",
      "Uncorrectable Memory Error (Module Unknown, Serial Number %s)",
      "Uncorrectable Memory Error (System Memory)",
      "Uncorrectable Memory Error (System Memory, Serial Number %s)",
      "Uncorrectable Memory Error (System Memory, Memory Module %s)",
      "Uncorrectable Memory Error (System Memory, Memory Module %s, Serial Number %s)",
      "Uncorrectable Memory Error (Slot %s, Memory Module %s)",
      "Uncorrectable Memory Error (Slot %s, Memory Module %s, Serial Number %s)"};
  // Continuations that code 3 appends to its first text, hence the leading " or ". The order of
  // the eight must match the other tables, because memory_form indexes them all alike.
  static const char* const kOr[8] = {" or (Module Unknown)",
                                     " or (Module Unknown, Serial Number %s)",
                                     " or (System Memory)",
                                     " or (System Memory, Serial Number %s)",
                                     " or (System Memory, Memory Module %s)",
                                     " or (System Memory, Memory Module %s, Serial Number %s)",
                                     " or (Slot %s, Memory Module %s)",
                                     " or (Slot %s, Memory Module %s, Serial Number %s)"};
  static const char* const kBanks[8] = {
      "Corrected Memory Error threshold exceeded (Bank Unknown)",
      "Corrected Memory Error threshold exceeded (Bank Unknown, Serial Number %s)",
      "Corrected Memory Error threshold exceeded (System Memory)",
      "Corrected Memory Error threshold exceeded (System Memory, Serial Number %s)",
      "Corrected Memory Error threshold exceeded (System Memory, Bank %s)",
      "Corrected Memory Error threshold exceeded (System Memory, Bank %s, Serial Number %s)",
      "Corrected Memory Error threshold exceeded (Slot %s, Bank %s)",
      "Corrected Memory Error threshold exceeded (Slot %s, Bank %s, Serial Number %s)"};
  const unsigned b0 = f.b(0), b1 = f.b(1), b2 = f.b(2);
  // Used by codes 1, 2 and 10 alone, whose serial number starts at byte 2. Other codes keep a
  // kind, a size or a candidate's slot in that byte and do not use this string.
  const std::string serial = b2 != 0 ? f.name(2) : "";
  switch (code) {
    case 1: return memory_form(kCorrected, b0, b1, serial, num);
    case 2: return memory_form(kUncorrectable, b0, b1, serial, num);
    case 10: return memory_form(kBanks, b0, b1, serial, letter);
    case 3: {
      // Up to four candidates; piece k of the comma-separated serial list is
      // candidate k's.
      Strings pieces;
      // The list follows the four pairs of module and slot, which take up bytes 1 to 8.
      const std::string list = f.name(9);
      std::size_t start = 0;
      // Stops at four pieces or at the last comma. Empty pieces keep their place, so in "A,,C" the
      // third candidate still gets C. An empty list gives one empty piece.
      while (pieces.size() < 4) {
        const std::size_t comma = list.find(',', start);
        pieces.push_back(squeeze(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start))
                             .substr(0, 79));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      // A candidate without a piece gets an empty serial number, which makes memory_form choose
      // the text without one.
      auto piece = [&](unsigned k) { return k < pieces.size() ? pieces[k] : std::string(); };
      std::string text = memory_form(kUncorrectable, f.b(2), f.b(1), piece(0), num);
      // Candidate k has its module in byte 1 + 2k and its slot in byte 2 + 2k. The first one is
      // written whatever b0 says; b0 only adds more, up to four. With b0 2, bytes 1 to 4 as 1, 0,
      // 2, 0 and the list "S1", the text is "Uncorrectable Memory Error (System Memory, Memory
      // Module 1, Serial Number S1) or (System Memory, Memory Module 2)".
      for (unsigned k = 1; k < b0 && k < 4; ++k) text += memory_form(kOr, f.b(2 + 2 * k), f.b(1 + 2 * k), piece(k), num);
      return text;
    }
    case 4: {
      // Keeps the index b1 * 2 + b2 below within the four texts. b2 is not tested for b1 2 and 3,
      // because unlocked and locked do not depend on it.
      if (b1 >= 4 || (b1 < 2 && b2 > 1)) return {};
      static const char* const kTexts[] = {"Memory Board Removed (Slot %s)", "Memory Cartridge Removed (Slot %s)",
                                           "Memory Board Inserted (Slot %s)", "Memory Cartridge Inserted (Slot %s)"};
      if (b1 == 2) return fill("Memory Cartridge Unlocked (Slot %s)", {num(b0)});
      if (b1 == 3) return fill("Memory Cartridge Locked (Slot %s)", {num(b0)});
      // b1 picks removed or inserted and b2 board or cartridge: b1 1 with b2 0 is index 2, "Memory
      // Board Inserted".
      return fill(kTexts[b1 * 2 + b2], {num(b0)});
    }
    case 5: {
      static const char* const kTexts[] = {"Memory Cartridge Bus Fault (Slot %s)", "Memory Cartridge Power Fault (Slot %s)",
                                           "Memory Cartridge Not Redundant (Slot %s)", "Memory Cartridge Online (Slot %s)"};
      return b1 < 4 ? fill(kTexts[b1], {num(b0)}) : std::string();
    }
    case 6:
      if (b2 == 1) return fill("Memory Cartridge Configuration Error (Slot %s, Memory Module %s)", {num(b0), num(b1)});
      if (b2 == 0) return fill("Memory Board Configuration Error (Slot %s, Memory Module %s)", {num(b0), num(b1)});
      return {};
    case 7: {
      // Four bytes, low byte first, at an offset that need not be aligned: 00 04 00 00 (hex) gives
      // 1024 MB.
      const std::uint32_t size = f.b(2) | f.b(3) << 8 | f.b(4) << 16 | static_cast<std::uint32_t>(f.b(5)) << 24;
      if (b1 > 1) return {};
      return fill(b1 == 0 ? "Memory Added (Size %s MB)" : "Memory Removed (Size %s MB)", {num32(size)});
    }
    case 8:
    case 9:
    case 11:
    case 12: {
      // Four codes share this branch: 8 and 11 are the spare, 9 and 12 the mirror; 11 and 12 name
      // a bank by letter, 8 and 9 a module by number. Code 11 with b0 2 and b1 66 ends in "(Slot
      // 2, Bank B)".
      const bool spare = code == 8 || code == 11, bank = code >= 11;
      const std::string unit = bank ? letter(b1) : num(b1);
      const std::string head = spare ? "Online Spare Memory Engaged for Faulty Module (" : "Mirrored Memory Engaged for Faulty Module (";
      const std::string what = bank ? "Bank " : "Memory Module ";
      return b0 == 0 ? head + "System Memory, " + what + unit + ")" : head + "Slot " + num(b0) + ", " + what + unit + ")";
    }
    case 13: return "Memory Subsystem Not Mirrored";
    default: return {};
  }
}

std::string slots(unsigned code, const Free& f) {
  static const char* const kNames[] = {"Slot Release Lever Opened", "Slot Release Lever Closed", "Slot Power On",
                                       "Slot Power Off", "Slot Power Fault", "Slot Power Up Fault",
                                       "Unexpected Slot Power Loss", "Adapter Initialization Failure", "Adapter Failure"};
  // Codes count from 1 and the names from 0, so this check also protects the index code - 1.
  if (code < 1 || code > 9) return {};
  const std::string head = kNames[code - 1];
  // Chassis 0 is the system itself and is not printed. These events show the chassis by number
  // only and look for no name.
  if (f.b(1) == 0) return head + " (Slot " + num(f.b(3)) + ")";
  return head + " (Chassis " + num(f.b(1)) + ", Slot " + num(f.b(3)) + ")";
}

// Class 11 rows with the power supply or module of b3 and the plain forms.
ChassisRow power_row(const char* what_s, const char* what_x, const char* what_ei, const char* what_b, const char* unit,
                     std::size_t name_at, bool enclosure) {
  // The B and P forms read the enclosure at the same offset at which the other forms read the
  // chassis name.
  ChassisRow r{name_at, {}, enclosure ? static_cast<int>(name_at) : -1};
  // A deque does not move its elements when one is added at the end, so pointers from c_str stay
  // valid; a vector could move short strings and leave them dangling. The callers hold their rows
  // in static variables, so six texts are added once per row and not once per event.
  static std::deque<std::string> keep;  // the texts live (and stay put) for the program's run
  auto add = [&](const std::string& s) {
    keep.push_back(s);
    return keep.back().c_str();
  };
  const std::string u = std::string(unit) + " %s";
  // Opens a last place for the enclosure exactly when enclosure_at is set above. The two must
  // change together, or the text loses the enclosure or shows an empty value.
  const std::string tail = enclosure ? ", %s)" : ")";
  r.texts[0] = add(std::string(what_s) + " (" + u + ")");
  r.texts[1] = add(std::string("External Chassis ") + what_x + " (Chassis %s, " + u + ")");
  r.texts[2] = add(std::string("External Storage System ") + what_ei + " (%sSlot %s, " + u + ")");
  r.texts[3] = add(std::string("Internal Storage System ") + what_ei + " (%sSlot %s, " + u + ")");
  r.texts[4] = add(std::string("Server Blade Enclosure ") + what_b + " (" + u + tail);
  r.texts[5] = add(std::string("Power Enclosure ") + what_b + " (" + u + tail);
  return r;
}

std::string power(unsigned code, const Free& f) {
  const std::string supply = num(f.b(3));
  switch (code) {
    case 1: {
      // The error text stands in front of the chassis, so it is passed as lead and not among the
      // fields. With b0 1, b1 0, b3 2 and b4 2 the result is "System Power Supply: Fan Failure
      // (Power Supply 2)".
      static const ChassisRow row{5,
                                  {"System Power Supply: %s (Power Supply %s)",
                                   "External Chassis Power Supply: %s (Chassis %s, Power Supply %s)",
                                   "External Storage System Power Supply: %s (%sSlot %s, Power Supply %s)",
                                   "Internal Storage System Power Supply: %s (%sSlot %s, Power Supply %s)",
                                   "Server Blade Enclosure Power Supply: %s (Power Supply %s, %s)",
                                   "Power Enclosure Power Supply: %s (Power Supply %s, %s)"},
                                  5};
      return chassis_event(f, row, {supply}, {supply_error(f.b(4))});
    }
    case 2:
      return f.b(1) == 0 ? "Real-Time Clock Battery Failing"
                         : fill("Real-Time Clock Battery Failing (Chassis %s)", {num(f.b(1))});
    case 3: {
      static const char* const kPhrases[] = {"A Power Module has Failed", "A CPU Power Module has Failed",
                                             "A PCI Power Module has Failed", "An I/O Power Module has Failed"};
      // Values of byte 5 above 3 fall back to the general phrase, which keeps the index within the
      // four entries.
      const std::string phrase = kPhrases[f.b(5) <= 3 ? f.b(5) : 0];
      if (f.b(0) == 1 && f.b(1) == 0) return fill("%s (System Board, Socket %s)", {phrase, num(f.b(4))});
      // Reached with b0 1 only when the chassis number is not 0. The storage forms share this
      // text, and blade or power enclosures have none.
      if (f.b(0) == 1 || f.b(0) == 2 || f.b(0) == 3)
        return fill("%s (Chassis %s, Slot %s, Socket %s)", {phrase, num(f.b(1)), num(f.b(3)), num(f.b(4))});
      return {};
    }
    case 4: {
      static const ChassisRow row = power_row("System Power Supply Removed", "Power Supply Removed", "Power Supply Removed",
                                              "Power Supply Removed", "Power Supply", 4, true);
      return chassis_event(f, row, {supply});
    }
    case 5: {
      static const ChassisRow row = power_row("System Power Supply Inserted", "Power Supply Inserted", "Power Supply Inserted",
                                              "Power Supply Inserted", "Power Supply", 4, true);
      return chassis_event(f, row, {supply});
    }
    case 6: {
      static const ChassisRow row{3,
                                  {"System Power Supplies Not Redundant",
                                   "External Chassis Power Supplies Not Redundant (Chassis %s)",
                                   "External Storage System Power Supplies Not Redundant (%sSlot %s)",
                                   "Internal Storage System Power Supplies Not Redundant (%sSlot %s)",
                                   "Server Blade Enclosure Power Supplies Not Redundant (in %s, %s)",
                                   "Power Enclosure Power Supplies Not Redundant (in %s, %s)"},
                                  4};
      const std::string scope =
          table(f.b(3), {"", "Enclosure", "Power Module", "Bus Bar", "Breaker", "Power Subsystem"}, "Unknown");
      return chassis_event(f, row, {}, {}, {scope});
    }
    case 7:
    case 15: {
      // Both codes have the same texts and differ only in where the name starts.
      const std::size_t n = code == 7 ? 6 : 3;
      // Not static, unlike the other rows: n depends on the code, and a static row would keep the
      // offset of whichever code came first.
      const ChassisRow row{n,
                           {"System Power Modules Not Redundant",
                            "External Chassis Power Modules Not Redundant (Chassis %s)",
                            "External Storage System Power Modules Not Redundant (%sSlot %s)",
                            "Internal Storage System Power Modules Not Redundant (%sSlot %s)",
                            "Server Blade Enclosure Power Modules Not Redundant",
                            "Power Enclosure Power Modules Not Redundant"}};
      return chassis_event(f, row, {});
    }
    case 8: {
      static const ChassisRow row{5,
                                  {"System AC Power Problem (Power Supply %s)",
                                   "External Chassis AC Power Problem (Chassis %s, Power Supply %s)",
                                   "External Storage System AC Power Problem (%sSlot %s, Power Supply %s)",
                                   "Internal Storage System AC Power Problem (%sSlot %s, Power Supply %s)",
                                   "Server Blade Enclosure AC Power Problem (Power Supply %s, Reason: %s, %s)",
                                   "Power Enclosure AC Power Problem (Power Supply %s, Reason: %s, %s)"},
                                  5};
      // Passed as blade_extra, so only the B and P texts show it, between the supply and the
      // enclosure. A cause above 5 reads "Unknown".
      const std::string reason = table(
          f.b(4), {"", "Line Over Voltage", "Line Under Voltage", "Line Hit", "Brown Out", "AC Power Loss"}, "Unknown");
      return chassis_event(f, row, {supply}, {}, {reason});
    }
    case 9: {
      static const ChassisRow row{5,
                                  {"System AC Power Overload (Power Supply %s)",
                                   "External Chassis AC Power Overload (Chassis %s, Power Supply %s)",
                                   "External Storage System AC Power Overload (%sSlot %s, Power Supply %s)",
                                   "Internal Storage System AC Power Overload (%sSlot %s, Power Supply %s)",
                                   "Server Blade Enclosure AC Power Overload (Power Supply %s, Voltage: %s, %s)",
                                   "Power Enclosure AC Power Overload (Power Supply %s, Voltage: %s, %s)"},
                                  5};
      return chassis_event(f, row, {supply}, {}, {num(f.b(4))});
    }
    case 10: {
      // Without the enclosure flag the B and P texts end after the supply number, and no enclosure
      // is looked up.
      static const ChassisRow row = power_row("System Power Supply Powered Up", "System Power Supply Powered Up",
                                              "Power Supply Powered Up", "System Power Supply Powered Up", "Power Supply", 4, false);
      return chassis_event(f, row, {supply});
    }
    case 11: {
      static const ChassisRow row = power_row("System Power Supply Powered Down", "System Power Supply Powered Down",
                                              "Power Supply Powered Down", "System Power Supply Powered Down", "Power Supply", 4, false);
      return chassis_event(f, row, {supply});
    }
    case 12: {
      // The name starts at byte 5 here and for code 16, but at byte 4 for codes 13 and 14; the
      // rows look alike apart from this number.
      static const ChassisRow row = power_row("System Power Module Failure", "Power Module Failure", "Power Module Failure",
                                              "Power Module Failure", "Power Module", 5, false);
      return chassis_event(f, row, {supply});
    }
    case 13: {
      static const ChassisRow row = power_row("System Power Module Removed", "Power Module Removed", "Power Module Removed",
                                              "Power Module Removed", "Power Module", 4, false);
      return chassis_event(f, row, {supply});
    }
    case 14: {
      static const ChassisRow row = power_row("System Power Module Inserted", "Power Module Inserted", "Power Module Inserted",
                                              "Power Module Inserted", "Power Module", 4, false);
      return chassis_event(f, row, {supply});
    }
    case 16: {
      static const ChassisRow row = power_row("System Power Module Overload", "Power Module Overload", "Power Module Overload",
                                              "Power Module Overload", "Power Module", 5, false);
      return chassis_event(f, row, {supply});
    }
    default: return {};
  }
}

std::string shutdowns(unsigned code, const Free& f) {
  switch (code) {
    case 1: return "ASR Detected by System ROM";
    case 2: return fill("ASR Lockup Detected: %s", {f.name(0)});
    case 3: return "ASR Reset Limit Detected by System ROM";
    default: return {};
  }
}

std::string terminations(unsigned code, const Free& f) {
  switch (code) {
    case 1: return fill("Abnormal Program Termination (%s)", {f.name(0)});
    case 2:
      // Only the values listed have a text; the others give an empty string and so an unrecognised
      // event.
      switch (f.b(0)) {
        case 1: return "Automatic Operating System Shutdown Initiated Due to Fan Failure";
        case 2: return "Automatic Operating System Shutdown Initiated Due to Overheat Condition";
        case 3: return "Automatic Operating System Shutdown Initiated Due to VRM Failure";
        case 129: return "Automatic Operating System Shutdown Aborted";
        case 130: return "Automatic Operating System Shutdown Due to Fan Failure Aborted";
        case 131: return "Automatic Operating System Shutdown Due to Overheat Aborted";
        case 133: return "Automatic Operating System Shutdown Initiated by a Soft Power Down";
        case 134: return "Automatic Operating System Shutdown Initiated by a software";
        default: return {};
      }
    // The exception number is a single byte, so the text of the cause starts right after it.
    case 3: return fill("Fatal Exception (Number %s, Cause %s)", {num(f.b(0)), f.name(1)});
    case 4: return "User Initiated Abnormal Program Termination";
    case 5:
      // Byte 4 tells the kind of component, 13 for network and 14 for a blade, the same values
      // that enclosures tests in its codes 3, 19 and 20.
      if (f.b(4) == 13)
        return fill("Server Blade Enclosure Network Component Shutdown Via Power Management Software (Slot %s)",
                    {num(f.b(3))});
      if (f.b(4) == 14)
        return fill("Server Blade Enclosure Blade Shutdown Via Power Management Software (Slot %s)", {num(f.b(3))});
      return {};
    case 6: return "Remotely Initiated Abnormal Program Termination";
    default: return {};
  }
}

// Classes 17, 18 and 19: b1 = 0 the plain text, else with the chassis.
std::string devices(unsigned event_class, unsigned code, const Free& f) {
  // The chassis number, except in code 2 of classes 18 and 19, where it is the slot.
  const unsigned b1 = f.b(1);
  const std::string slot = num(f.b(3));
  if (event_class == 17) {
    static const char* const kNames[] = {"Network Adapter Fault", "Network Adapter Link Down",
                                         "Network Adapter Transmit Timeout", "Network Adapters No Longer Redundant",
                                         "Network Adapters Redundancy Reduced"};
    if (code < 1 || code > 5) return {};
    const std::string head = kNames[code - 1];
    if (b1 == 0) return head + " (Slot " + slot + ", Port " + num(f.b(2)) + ")";
    return head + " (Chassis " + chassis(f, b1, 4) + ", Slot " + slot + ", Port " + num(f.b(2)) + ")";
  }
  // select sends only classes 17, 18 and 19 here, so what is not SCSI is a drive array.
  const bool scsi = event_class == 18;
  const std::string kind = scsi ? "SCSI" : "Drive Array";
  switch (code) {
    case 1:
      if (b1 == 0) return kind + " Controller Failure (Slot " + slot + ")";
      return kind + " Controller Failure (Chassis " + chassis(f, b1, 4) + ", Slot " + slot + ")";
    case 2:
      // The shared slot value, byte 3, is printed as the bay here, while b1 gives the slot. With
      // b1 2, b2 1, b3 4 and no name, class 18 gives "SCSI Device Failure (Slot 2, Bus 1, Bay 4)".
      // The temporary format lives until the call returns, and fill copies from it.
      return fill((kind + " Device Failure (%sSlot %s, Bus %s, Bay %s)").c_str(),
                  {chassis_prefix(f, 4), num(b1), num(f.b(2)), slot});
    case 3:
      if (scsi) {
        if (b1 == 0) return "SCSI Controllers No Longer Redundant";
        // The name starts at byte 3 because this event carries no slot; the controller and battery
        // texts find it at byte 4.
        return "SCSI Controllers No Longer Redundant (Chassis " + chassis(f, b1, 3) + ")";
      }
      if (b1 == 0) return fill("Drive Array Accelerator Battery Failure (Bus %s, Slot %s)", {num(f.b(2)), slot});
      return fill("Drive Array Accelerator Battery Failure (Chassis %s, Bus %s, Slot %s)",
                  {chassis(f, b1, 4), num(f.b(2)), slot});
    case 4:
      if (scsi) return {};
      if (b1 == 0) return "Drive Array Controllers No Longer Redundant";
      return "Drive Array Controllers No Longer Redundant (Chassis " + chassis(f, b1, 3) + ")";
    default: return {};
  }
}

std::string enclosures(unsigned code, const Free& f) {
  const unsigned b0 = f.b(0), b3 = f.b(3), b4 = f.b(4);
  const bool sbe = b0 == 4, pe = b0 == 5;
  const std::string head = sbe ? "Server Blade Enclosure " : "Power Enclosure ";
  // For events that both enclosure kinds share: puts the right head in front of the text, and
  // gives an empty string for any other b0. That check matters because head says "Power Enclosure"
  // for everything that is not a blade enclosure.
  auto either = [&](const std::string& what, const Strings& v) {
    return sbe || pe ? fill((head + what).c_str(), v) : std::string();
  };
  switch (code) {
    case 1: {
      const std::string denial = table(b4,
                                       {"", "Lost Redundant Power", "Not Enough Power",
                                        "Denied By Server Enclosure Management Board",
                                        "Denied By Power Enclosure Management Board"},
                                       "Unknown");
      return either("Inadequate Power To Power On: %s (%s, Slot %s)", {denial, enclosure(f, 5), num(b3)});
    }
    case 2:
      return sbe ? fill("Server Blade Enclosure Blade Manual Power On (%s, Slot %s)", {enclosure(f, 4), num(b3)})
                 : std::string();
    case 3: {
      // Byte 3 packs two values: the low four bits are the slot or side and bit 4 is the fuse.
      // 0x12 means fuse B at position 2, which is "Right Side" for a network component and slot 2
      // for a blade.
      const std::string fuse = (b3 & 16) ? "B" : "A";
      if (b4 == 13)
        return fill("Server Blade Enclosure Network Component Fuse or Breaker Tripped (%s, %s, Fuse %s)",
                    {enclosure(f, 5), side(b3 & 15), fuse});
      if (b4 == 14)
        return fill("Server Blade Enclosure Blade Fuse or Breaker Tripped (%s, Slot %s, Fuse %s)",
                    {enclosure(f, 5), num(b3 & 15), fuse});
      return {};
    }
    case 4:
      return sbe ? fill("Server Blade Enclosure Blade I2C Bus Fault (%s, Bus %s)", {enclosure(f, 4), num(b3)})
                 : std::string();
    case 5:
      if (!sbe) return {};
      return fill(b4 != 0 ? "Server Blade Enclosure Blade Inserted (%s, Slot %s)"
                          : "Server Blade Enclosure Blade Removed (%s, Slot %s)",
                  {enclosure(f, 5), num(b3)});
    case 6: return either("Power Not Balanced (%s, %s)", {enclosure(f, 6), b3 == 1 ? "Power Bus A" : "Power Bus B"});
    case 7:
      // Bytes 4 and 5 hold the millivolts, low byte first (E0 2E hex is 12000), which is why the
      // name starts at byte 6. The number goes through std::to_string and not num, since 255 is an
      // ordinary voltage here.
      return either("DC Power Out Of Tolerance (%s, %s, %s mV)",
                    {enclosure(f, 6), b3 == 0 ? "Power Bus A" : "Power Bus B", std::to_string(f.w4())});
    case 8: return either("AC Facility Input Power Exceeded (%s)", {enclosure(f, 3)});
    case 9: return either("Loss Of Chassis Connectivity (%s)", {enclosure(f, 5)});
    case 10: return either("New Chassis Connected (%s)", {enclosure(f, 5)});
    case 11: {
      static const char* const kWhat[] = {"Rack Name Changed (%s)", "Name Changed (%s)", "Service Change (%s)",
                                          "Rack Name Conflict (%s)"};
      // The kinds count from 1, so the range check comes before the index b3 - 1.
      return b3 >= 1 && b3 <= 4 ? either(kWhat[b3 - 1], {enclosure(f, 4)}) : std::string();
    }
    case 12: return either("Unknown Power Consumption (%s)", {enclosure(f, 3)});
    case 13: {
      const std::string what = table(b3,
                                     {"", "Load Balancing Wire Missing", "Too Many Power Enclosures",
                                      "Improperly Populated Power Bank", "DC-to-DC Configuration Invalid"},
                                     "Unknown");
      // Side 0 means no side applies, so it is left out instead of being printed as "Unknown
      // Location".
      if (b4 == 0) return either("Power Subsystem Misconfigured: %s (%s)", {what, enclosure(f, 7)});
      return either("Power Subsystem Misconfigured: %s (%s, %s)", {what, side(b4), enclosure(f, 7)});
    }
    case 14:
      return fill(b0 == 5 ? "Power Enclosure Status Change (%s)" : "Server Blade Enclosure Status Change (%s)",
                  {enclosure(f, 3)});
    case 15: return either("Blower Fault (%s, Blower %s, %s)", {num(b3), side(b4), enclosure(f, 5)});
    case 16: return either("Blower Removed (%s, Blower %s, %s)", {num(b3), side(b4), enclosure(f, 5)});
    case 17: {
      const std::string error = table(b3,
                                      {"Unknown", "Powering up", "Micro-controller fault", "Power fault",
                                       "Over-current fault", "Fan 1 failed or removed", "Temperature at caution level",
                                       "Temperature at critical level", "RJ45 module missing", "Fan 2 failed or removed"},
                                      "Unknown");
      return either("Ethernet Switch Error - %s (%s, %s)", {error, side(b4), enclosure(f, 5)});
    }
    case 18: {
      const std::string bus = table(b3, {"Unknown Location", "Power Bus A", "Power Bus B"}, "Unknown");
      return either("Power Feed Missing (%s, %s)", {bus, enclosure(f, 4)});
    }
    case 19:
    case 20: {
      const std::string verb = code == 19 ? "Inserted" : "Removed";
      // What byte 3 means depends on byte 4: a slot number for a blade (14), a side for a network
      // component (13).
      if (b4 == 14) return either("Server Blade " + verb + " (Slot %s, %s)", {num(b3), enclosure(f, 5)});
      if (b4 == 13) return either("Network Component " + verb + " (%s, %s)", {side(b3), enclosure(f, 5)});
      return {};
    }
    case 21: return b3 == 1 || b3 == 2 ? either("Invalid Topology - Check Cabling", {}) : std::string();
    default: return {};
  }
}

// Maps the class to its text. An empty result means that the class, the code or a value in the
// data is not known; there is no separate error path.
std::string select(unsigned event_class, unsigned code, const Free& f) {
  switch (event_class) {
    case 0: return "Empty";
    case 1: return "Reserved";
    case 2: return environment(code, f);
    case 3: return memory(code, f);
    case 4: return code == 1 ? fill("Accelerator Cache Memory Parity Error (Socket %s)", {num(f.b(0))}) : "";
    case 5:
      // Bytes and places are crossed: the slot comes first in the text but is byte 1, and the
      // socket is byte 0.
      if (code == 1) return fill("Processor Correctable error threshold exceeded (Slot %s, Socket %s)", {num(f.b(1)), num(f.b(0))});
      if (code == 2) return fill("Processor Uncorrectable internal error (Slot %s, Socket %s)", {num(f.b(1)), num(f.b(0))});
      return {};
    case 6:
      if (code == 1 && f.b(0) <= 1)
        return f.b(0) == 0 ? "Unrecoverable Host Bus Address Parity error" : "Unrecoverable Host Bus Data Parity error";
      // The error code fills the first four bytes, and all ones read "Unknown".
      if (code == 2) return fill("Unrecoverable Intermodule Bus error (Error code %s)", {num32(f.d0())});
      return {};
    case 7:
      switch (code) {
        case 1: return fill("EISA Expansion Bus Master Timeout (Slot %s)", {num(f.b(0))});
        case 2: return "EISA Expansion Bus Slave Timeout";
        case 3: return fill("EISA Expansion Board Error (Slot %s)", {num(f.b(0))});
        case 4: return "EISA Expansion Bus Arbitration Error";
        default: return {};
      }
    case 8:
      if (code != 1) return {};
      // Chassis 0 is the system itself, so its text leaves the chassis out; the other four values
      // come from the same bytes in both texts.
      if (f.b(1) == 0)
        return fill("PCI Bus Error (Slot %s, Bus %s, Device %s, Function %s)",
                    {num(f.b(3)), num(f.b(4)), num(f.b(5)), num(f.b(6))});
      return fill("PCI Bus Error (Chassis %s, Slot %s, Bus %s, Device %s, Function %s)",
                  {num(f.b(1)), num(f.b(3)), num(f.b(4)), num(f.b(5)), num(f.b(6))});
    case 9: return slots(code, f);
    // The message starts at byte 1. It is squeezed so that padding and line breaks in it do not
    // reach the one-line text.
    case 10: return code == 1 ? fill("POST Error: %s", {squeeze(f.name(1))}) : "";
    case 11: return power(code, f);
    case 13: return shutdowns(code, f);
    case 14: return terminations(code, f);
    case 17:
    case 18:
    case 19: return devices(event_class, code, f);
    case 20:
      if (code == 1) return "An Unrecoverable System Error (NMI) has occurred";
      if (code == 2) return "An Unrecoverable System Error (BINIT) has occurred";
      return {};
    case 33:
      if (code == 1) return fill("IML Cleared (%s)", {f.name(0)});
      // The whole text comes from the log. If it is empty, decode_event treats the event as
      // unrecognised and writes the "Unknown Event" line.
      if (code == 2) return f.name(0);
      return {};
    case 34: return enclosures(code, f);
    default: return {};
  }
}

}  // namespace

// Returns 1 for a known event and 0 otherwise; both fill text. A null or zero-sized buffer gives 0
// with nothing written, even for a known event.
int decode_event(std::uint16_t event_class, std::uint16_t code, const std::uint8_t* data, std::size_t length,
                 char* text, std::size_t size) {
  if (text == nullptr || size == 0) return 0;
  // Clearing the whole buffer supplies the closing zero, because the copy at the end leaves at
  // least the last byte alone.
  std::memset(text, 0, size);
  // Null data counts as no data whatever length says, so every byte reads as 0.
  const Free f{data, data ? length : 0};
  std::string t = select(event_class, code, f);
  int recognised = 1;
  if (t.empty()) {
    char b[64];
    std::snprintf(b, sizeof b, "Unknown Event (Class %d, Code %d)", event_class, code);
    t = b;
    recognised = 0;
  }
  // A text that is too long is cut without notice and the result is still 1: "Reserved" in a
  // buffer of 8 becomes "Reserve".
  std::memcpy(text, t.data(), std::min(t.size(), size - 1));
  return recognised;
}

// Entry layout as read here: bytes 0 and 1 the entry's own length, 8 and 9 the class, 10 and 11
// the code, free data from byte 28, with numbers low byte first.
int decode_event_entry(const std::uint8_t* entry, std::size_t length, char* text, std::size_t size) {
  // Twelve bytes are the least that hold the class and code. Anything shorter is passed on as
  // class and code 65535, which no branch knows, so the caller still gets a text and the result 0.
  if (entry == nullptr || length < 12) return decode_event(0xFFFF, 0xFFFF, nullptr, 0, text, size);
  std::size_t own = entry[0] | entry[1] << 8;
  // The entry's own length cannot be allowed to reach past the bytes handed in. If it says 40 but
  // 36 were supplied, 36 is used and 8 bytes of free data remain.
  if (own > length) own = length;
  const std::uint16_t event_class = static_cast<std::uint16_t>(entry[8] | entry[9] << 8);
  const std::uint16_t code = static_cast<std::uint16_t>(entry[10] | entry[11] << 8);
  // An entry of 28 bytes or fewer has no free data; the test also keeps own - 28 from wrapping
  // round to a huge length.
  return decode_event(event_class, code, own > 28 ? entry + 28 : nullptr, own > 28 ? own - 28 : 0, text, size);
}

}  // namespace zaghealthd
