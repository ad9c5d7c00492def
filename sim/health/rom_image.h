// Writers of the tables a server ROM keeps in its memory image: the SMBIOS
// entry point and structure table, the system information table "!SIT", the
// 32-bit extension table "32OS". One writer for every profile that has them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/profile.h"

namespace torvex::sim::health {

struct SmbiosStructure {
  std::uint8_t type = 0;
  std::uint16_t handle = 0;
  std::vector<std::uint8_t> data;  // formatted area after the 4-byte header
  std::vector<std::string> strings;
};

// The structure table (an end-of-table structure, type 127, is added when the
// list has none).
std::vector<std::uint8_t> smbios_table(const std::vector<SmbiosStructure>& structures);
// The 31-byte "_SM_" entry point for a table at table_address; both checksums
// are right.
std::vector<std::uint8_t> smbios_entry_point(const std::vector<SmbiosStructure>& structures,
                                             const std::vector<std::uint8_t>& table, std::uint32_t table_address,
                                             std::uint8_t major, std::uint8_t minor);

struct RomRecord {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> data;  // at most 255 bytes
};
// "!SIT", the records {type, length, data}, a type-0 end record.
std::vector<std::uint8_t> sit_table(const std::vector<RomRecord>& records);

struct ExtEntry {
  char signature[4];
  std::uint32_t address;
  std::uint16_t length;
};
// "32OS", the entry count, the 10-byte entries.
std::vector<std::uint8_t> ext_table(const std::vector<ExtEntry>& entries);

// data = .. (from byte 0) and at = OFFSET: .. of a section, in order.
std::vector<std::uint8_t> section_data(const Section& s);
// Profile sections "[smbios TYPE]" in order: handle (default: the position),
// data = hex bytes, at = OFFSET: hex bytes (patches of the data), string = text.
std::vector<SmbiosStructure> smbios_from_profile(const Profile& profile);
// Profile sections "[romtable TYPE]" in order: data = hex bytes, at = OFFSET: hex.
std::vector<RomRecord> rom_records_from_profile(const Profile& profile);
// Profile section "[cmos]": the 128 bytes of configuration memory behind ports
// 70h/71h (data = hex bytes from byte 0, at = OFFSET: hex bytes; the rest 0);
// empty when the profile has no such section.
std::vector<std::uint8_t> cmos_from_profile(const Profile& profile);

}  // namespace torvex::sim::health
