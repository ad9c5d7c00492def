// SMBIOS reader: the structure table found through its entry point in the
// ROM area F0000h-FFFFFh, copied once into process memory, with look-ups by
// type, ordinal and handle, and the builders that turn processor, cache,
// memory-array and memory-device structures (and the maker's OEM types 197,
// 202, 192) into the agent's lists.
//
// Every field is read only inside its structure's formatted area: a field
// beyond a structure's length is absent (its default is used), and a string
// number beyond the structure's strings gives no string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zagstdeqd {

// Reads n bytes of physical memory at addr into out; false on failure.
using PhysRead = std::function<bool(std::uint32_t addr, std::size_t n, std::uint8_t* out)>;

struct SmbiosStruct {
  std::size_t offset = 0;  // in the table copy
  std::uint8_t type = 0;
  std::uint8_t length = 0;  // formatted area
  std::uint16_t handle = 0;
};

struct SmbiosProcessor {
  int index = 0, slot = 0, number = 0;
  std::string family;
  int speed_mhz = 0, external_clock_mhz = 0;
  int status = 1;       // 2 enabled, 1 other
  int step = 0;         // first byte of the processor id
  int socket = 0;       // socket position (bit of the failure masks)
  int designer = 1;     // 2 Intel, 3 AMD, 4 Cyrix, 5 TI, 1 other
};
struct SmbiosCoprocessor {
  int processor = 0, chip = 0, slot = 0;
  std::string name;
  int speed_mhz = 0, type = 2;
};
struct SmbiosCache {
  int processor = 0, level = 0, size_kb = 0, speed_ns = 0, status = 1, write_policy = 1;
};
// The six values of one memory-module row, in the object's order.
struct SmbiosModule {
  int board = 0, module = 0, size_kb = 0, type = 1, speed_ns = 0, technology = 1;
};

class Smbios {
 public:
  static constexpr std::size_t kMaxProcessors = 16, kMaxCoprocessors = 16, kMaxCaches = 24, kMaxModules = 64;

  // Finds the entry point (16-byte steps from F0000h: "_SM_", bytes summing
  // to 0, version above 2.0) and copies the table. True when found; on a
  // failed read of the ROM area `note` receives "ReadPhysMem failed\n".
  bool load(const PhysRead& read, const std::function<void(const std::string&)>& note = {});
  // Takes a table copy directly (tests, fuzzing).
  void load_table(std::vector<std::uint8_t> table);
  void free();
  bool present() const { return present_; }
  const std::vector<std::uint8_t>& table() const { return table_; }
  std::uint32_t address() const { return address_; }
  int revision() const { return revision_; }

  // The structure after `cursor` (none: the first); nullopt at the end.
  std::optional<SmbiosStruct> next(const std::optional<SmbiosStruct>& cursor) const;
  std::optional<SmbiosStruct> find(int type, int n) const;
  std::optional<SmbiosStruct> find_handle(std::uint16_t handle) const;
  // The number-th string (1 = first); nullopt for 0 or past the strings.
  std::optional<std::string> string(const SmbiosStruct& s, int number) const;
  std::uint8_t u8(const SmbiosStruct& s, std::size_t off, std::uint8_t absent = 0) const;
  std::uint16_t u16(const SmbiosStruct& s, std::size_t off, std::uint16_t absent = 0) const;
  // The string whose number is the byte at `off`.
  std::optional<std::string> string_at(const SmbiosStruct& s, std::size_t off) const;

  // Type 9 whose slot type is 06h, 0Eh or 12h and whose slot id is `id`.
  std::optional<SmbiosStruct> pci_slot(std::uint8_t id) const;
  // First type 192 whose byte 5 is `key`.
  std::optional<SmbiosStruct> oem_slot(std::uint8_t key) const;
  // Serial number and asset tag of the first type 3 (at most 255 characters
  // each); nullopt without SMBIOS or a type 3.
  std::optional<std::pair<std::string, std::string>> chassis_ids() const;

  // The processors from type 4 (reverse table order), with coprocessor and
  // L2/L3 cache entries. False when SMBIOS or type 4 is missing.
  bool processors(std::vector<SmbiosProcessor>& cpus, std::vector<SmbiosCoprocessor>& fpus,
                  std::vector<SmbiosCache>& caches) const;
  // The memory devices of every system-memory array. False when SMBIOS or
  // type 16 is missing.
  bool memory_modules(std::vector<SmbiosModule>& modules) const;

 private:
  std::vector<std::uint8_t> table_;
  bool present_ = false;
  std::uint32_t address_ = 0;
  int revision_ = 0;
};

// Form-factor code of a type-3 chassis type (bits 6-0); 1 for others.
int chassis_form_factor(int chassis_type);
// Name of a type-4 family byte; "Other" for others.
const char* processor_family_name(int family);
// The decimal number in the token after `keyword` (any case) among the first
// 255 characters of text, split at blanks and tabs.
bool number_after_keyword(std::string_view text, std::string_view keyword, int* out);
// Searches C8000h-EFFFEh, then F0000h-FFFFEh, for 24h 0Eh 11h; the 16-bit word
// after 0Eh 11h.
bool find_board_marker(const PhysRead& read, std::uint16_t* value);

}  // namespace zagstdeqd
