// The SMBIOS reader: finds the 32-bit "_SM_" entry point in the BIOS area
// (0xF0000-0xFFFFF) of /dev/mem (under the system root), reads the structure
// table it names, indexes the structures by type once, and answers lookups.
// Everything stays inside what was read: a candidate must lie inside the
// area, the table inside /dev/mem, the walk inside the table (it stops at
// the table's length, at a structure running past it, and after `count`).
// Firmware that offers only the 64-bit entry point shows no SMBIOS.
#pragma once

#include <cstdint>

namespace torvex::deploy {

struct SmbiosEntry {
  char anchor[4];
  std::uint8_t cksum;
  std::uint8_t length;
  std::uint8_t major;
  std::uint8_t minor;
  std::uint16_t maxsize;
  std::uint8_t rev;
  std::uint8_t farea[5];
  char dmistr[5];
  std::uint8_t icksum;
  std::uint16_t tablen;
  std::uint32_t tabaddr;
  std::uint16_t count;
  std::uint8_t bcdrev;
} __attribute__((packed));
static_assert(sizeof(SmbiosEntry) == 31);

// Number of structures of a type; 0 when SMBIOS is not available.
int smbios_get_count(int type);
// The n-th structure of a type (from 0), or null.
const std::uint8_t* smbios_get_struct(int type, int n);
// Length of a structure's formatted area (its byte 1); the string-set
// starts there.
inline unsigned smbios_struct_len(const std::uint8_t* s) { return s[1]; }
// The string numbered (from 1) in the string-set starting at set, or null.
// The set must lie in the table this reader holds.
const char* smbios_get_string(const std::uint8_t* set, int number);
// The entry point, or null.
const SmbiosEntry* get_smbios_base();
// 8-bit sum of the entry point's `length` bytes (0 for a valid one).
std::uint8_t smbios_verify(const std::uint8_t* entry, unsigned length);
// Forgets everything read (tests).
void smbios_reset();

}  // namespace torvex::deploy
