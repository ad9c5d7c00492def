// The ROM's memory error logs in words: where a failing memory location is
// (memory configuration type, syndrome and DDR words), the entries' packed
// times and the descriptions of correctable and critical log entries. Pure.
#pragma once

#include <cstdint>
#include <string>

namespace zaghealthd::memtext {

// The module of a syndrome's low byte within a group (0-7); -1 when neither
// list holds it or the group is above 7.
int syndrome_module(std::uint16_t syndrome, int group);

// Board codes: 0 System, 1 Expansion, 2 Processor, 3 Memory, 255 the system
// board. A module or slot of 255 is unknown.
struct Location {
  bool has_code = false;  // a location code F was taken from the DDR word
  bool ok = false;        // the decoding succeeded
  int code = 0;           // F
  int board = 0, module = 255, slot = 255;
};
Location memory_location(int memory_type, std::uint16_t ddr, std::uint16_t syndrome);
const char* board_name(int board);

// Packed time of a log entry (bytes 1-3).
struct PackedTime {
  int hour, day, month, year;  // year as shown (1900 or 2000 added)
};
// year_mod: the critical log takes the year modulo 100 first.
PackedTime unpack_time(const std::uint8_t t[3], bool year_mod = false);
// "%2dam" for 0-11, "12pm", "%2dpm" with hour - 12 above 12.
std::string hour_text(int hour);

// A correctable entry's description; replace: set when it asks for a module
// to be replaced (its first character is then "!").
std::string corr_description(const std::uint8_t entry[8], int memory_type, int threshold, bool* replace);

// A critical entry's error text (from the type and the information word).
std::string crit_error_text(const std::uint8_t entry[8], int memory_type);
bool crit_shutdown_cause(const std::uint8_t entry[8]);
// The whole description; cause_found: whether an earlier entry of this walk
// was a shutdown cause (set when this one is).
std::string crit_description(const std::uint8_t entry[8], int memory_type, bool* cause_found);

}  // namespace zaghealthd::memtext
