// Pure decoders of the EISA configuration the ROM keeps: the system board's
// slot map, the configuration utility's revision, a function record's entry
// lists (memory, interrupts, DMA, port ranges, port initialisations, free-form
// data) and the board revision tables. Every list stays inside its area of
// the 320-byte function record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zagstdeqd {

inline constexpr std::size_t kEisaRecordSize = 320;

// The value of a keyword in a function's type text ("SYS,ISA=MAP"): after
// its first occurrence, one ',', '=' or ';' skipped, up to the next ',' or
// ';', at most 14 characters.
std::string eisa_keyword_value(std::string_view type_text, std::string_view keyword);
// A board name from the system's own name list: the text after "->" in the
// first 79 characters of a type text; nullopt without one.
std::optional<std::string> eisa_listed_name(std::string_view type_text);

// Slot table rows {physical slot, type code}; type 255: absent. Row 0 is the
// system board {0, 6}; rows 1-15 come from the slot map's 15 bytes (none:
// absent).
struct EisaSlotRow {
  int physical = 0, type = 255;
};
std::array<EisaSlotRow, 16> eisa_slot_table(const std::uint8_t* map, std::size_t length);

// The configuration utility's revision for BX; nullopt when BX is outside
// the forms (the last text stands then).
std::optional<std::string> eisa_revision_text(int bx);

struct EisaMemory {
  std::uint32_t start_kb = 0, size_kb = 0;
  int share = 0, type = 0, cache = 0, access = 0, decode = 0, data_size = 0;
};
struct EisaIrq {
  int number = 0, share = 0, trigger = 0;
};
struct EisaDma {
  int channel = 0, share = 0, timing = 0, transfer = 0, transfer_count = 0;
};
struct EisaPortRange {
  int address = 0, share = 0, size = 0;
};
struct EisaPortInit {
  int use_mask = 0, access = 0, address = 0;
  std::uint32_t value = 0, mask = 0;
};
struct EisaFunction {
  int info = 0;
  std::string type_text;
  std::vector<std::uint8_t> free_form;  // at most 206 bytes: the length byte and its data
  std::vector<EisaMemory> memory;
  std::vector<EisaIrq> irqs;
  std::vector<EisaDma> dmas;
  std::vector<EisaPortRange> ports;
  std::vector<EisaPortInit> inits;
};
// A 320-byte function record's lists, as its information byte selects them
// (free-form data excludes the others).
EisaFunction decode_eisa_function(const std::uint8_t* record);

// Board revision tables.
struct BoardRevision {
  int slot = 0;
  std::string name, current;
};
std::vector<BoardRevision> board_revision_entries(const std::uint8_t* table, std::size_t length);
// "mm/dd/yy" from the packed date at bytes 9-11; a year of 100 or more is
// written modulo 100.
std::string board_revision_date(const std::uint8_t* table, std::size_t length);

}  // namespace zagstdeqd
