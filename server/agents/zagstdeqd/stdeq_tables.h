// Pure decoders of the inventory walk: ROM dates, security-feature tables,
// fixed-disk parameters, micro-patch records, the ROM's processor and memory
// records, /proc/meminfo and the board cache table. No device is touched.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/agents/zagstdeqd/stdeq_smbios.h"

namespace zagstdeqd {

// ------------------------------------------------------------ dates

struct Date {
  int year = 0, month = 0, day = 0;  // year as written: two or four digits
};
// "mm/dd/yy" or "mm/dd/yyyy"; nullopt when the fields are not numbers.
std::optional<Date> parse_rom_date(std::string_view text);
// Year, then month, then day; a four-digit year against the reference as
// written, a two-digit one against its two digits.
bool date_before(const Date& d, int month, int day, int year);
// Two-digit years up to 92 are 2000 plus, above 92 1900 plus; four-digit
// years stay.
int full_year(int year);
// The 7 bytes of vqxSiQuickTestRomDate: year high, year low, month, day, 0, 0, 0.
std::array<std::uint8_t, 7> quick_test_rom_date(int full_year, int month, int day);
// The ROM date from JXHCSM bytes 1-3 (read: the bytes returned); nullopt
// when the variable gives no date of its own (byte 1 is 0): the ROM's text
// decides then. A failed read, an empty one or bytes 1-3 all FFh give year 0.
std::optional<Date> date_from_jxhcsm(const std::uint8_t* bytes, int length);

// ------------------------------------------------------------ security features

// Support mask for configuration-memory byte 24h from the machine table;
// nullopt when the byte has no row (bit 7 set never has one).
std::optional<int> machine_support_mask(std::uint8_t machine_byte);
// Port method for a system board id; nullopt when the id has no row.
std::optional<int> port_method_for(int system_id);
// State item: 1 not reported, 3 set, 2 clear.
inline int feature_state(bool supported, bool set) { return !supported ? 1 : set ? 3 : 2; }

// ------------------------------------------------------------ drives

// Types of the four fixed disks (controller 1 disks 1 and 2, controller 2
// disks 1 and 2) from configuration memory; cmos(i) is byte i.
template <class Cmos>
std::optional<std::array<int, 4>> fixed_disk_types(Cmos cmos) {
  std::uint8_t b12, b19, b1a, b1b, b1c;
  if (!cmos(0x12, &b12) || !cmos(0x19, &b19) || !cmos(0x1A, &b1a) || !cmos(0x1B, &b1b) || !cmos(0x1C, &b1c))
    return std::nullopt;
  int d1 = b12 >> 4, d2 = b12 & 0x0F;
  if (d1 == 15) d1 = b19;
  if (d2 == 15) d2 = b1a;
  return std::array<int, 4>{d1, d2, b1b, b1c};
}
// Capacity in MB of a disk with these parameters (rounded down).
int fixed_disk_capacity_mb(int cylinders, int heads, int sectors);

// ------------------------------------------------------------ micro-patches

struct MicroPatch {
  std::int32_t index = 0;
  std::int32_t id = 0;
  std::array<std::uint8_t, 7> date{};
  std::array<std::uint8_t, 3> family{};
};
// 12-byte records; a partial last record is not taken.
std::vector<MicroPatch> micro_patches(const std::uint8_t* records, std::size_t length);

// ------------------------------------------------------------ processors

// Family names by the ROM's family code 0-8; "Unknown" for others.
const char* rom_family_name(int code);
// One 13-byte record of the ROM's processor table.
struct RomCpuRecord {
  int speed = 0, external = 0, designer_byte = 0, family = 0;
  int l2_flags = 0, l2_size = 0, l2_speed = 0, l3_flags = 0, l3_size = 0, l3_speed = 0;
  int slot = 0, socket = 0;  // socket as in the record (0: unit + 1)
};
std::vector<RomCpuRecord> rom_cpu_records(const std::uint8_t* table, std::size_t length);
// The level-2 size of a board's cache in 64 KB units; nullopt when the
// board is not in the table.
std::optional<int> board_cache_units(int system_id);
// Fields of an EISA processor or coprocessor type text ("CPU,80486DX,SPD=50,STEP=3").
struct CpuText {
  std::string name;
  int speed = 0, step = 0;
};
CpuText parse_cpu_text(std::string_view text);
// A coprocessor text: nullopt when it builds nothing.
std::optional<CpuText> parse_fpu_text(std::string_view text);

// ------------------------------------------------------------ memory

// Megabytes of a 4-bit size code: 0, then 1, 2, 4 ... 16384.
int mem_size_mb(int code);
// Total memory in KB from /proc/meminfo: the "Mem:" line (bytes) after the
// first line, else the "MemTotal: N kB" line; nullopt when neither is there.
std::optional<long long> meminfo_total_kb(std::string_view text);
// Modules of the ROM's memory records. processor_slot is cpu.0's slot;
// fixed_mb the type-6 record's fixed-memory word.
std::vector<SmbiosModule> modules_type129(const std::vector<std::vector<std::uint8_t>>& records,
                                          int processor_slot, int fixed_mb);
std::vector<SmbiosModule> modules_type8(const std::uint8_t* table, std::size_t length, int processor_slot,
                                        int fixed_mb);
// ---- EISA system boards' memory maps

// The decoder a system board's id (its product number, e.g. 0101h) calls
// for; none for boards without one.
enum class BoardMemory {
  none, vantrel, ostrak_l, board9_scan, slot9_board, ebda_pairs, ebda_uniform, ebda_banks,
  expansion_slot9, expansion_slot13
};
BoardMemory board_memory_decoder(int system_id);

// Modules decoded so far and the running total (MB).
struct BoardModules {
  std::vector<SmbiosModule> modules;
  int total_mb = 0;
};
// The next byte of the system board's scan chain; nullopt when it cannot be read.
using ChainByte = std::function<std::optional<std::uint8_t>()>;
// `slots` module positions of a board from the scan chain, a nibble each
// (the low nibble of a fresh byte at even positions, the high one at odd
// positions); a double module takes two. -1 when a byte cannot be read (the
// modules so far stay).
int decode_scan_chain(int board, int slots, const ChainByte& next, BoardModules& out);
// The chain after its restart, for the three chain-only boards; -1 with
// `message` set when an id byte cannot be read.
int GetVantrelMemoryModules(const ChainByte& next, BoardModules& out, std::string& message);
int GetOstrakLMemoryModules(const ChainByte& next, BoardModules& out, std::string& message);
int modules_board9_scan(const ChainByte& next, BoardModules& out);
// The extended BIOS data area's memory map dword d.
std::vector<SmbiosModule> modules_ebda_pairs(std::uint32_t d);
std::vector<SmbiosModule> modules_ebda_uniform(int board, std::uint32_t d);
std::vector<SmbiosModule> modules_ebda_banks(int board, int n, bool reverse, std::uint32_t d);
// The expansion board's banks: d from the data area, `second` and `sixth`
// the chain's second and sixth bytes after its restart; four banks when the
// slot's board is an FA1D, else two.
std::vector<SmbiosModule> modules_ebda_expansion(int slot, bool four_banks, std::uint32_t d, std::uint8_t second,
                                                 std::uint8_t sixth);
// The four hexadecimal digits after an EISA id's company code ("VQX0509"
// gives 0509h); nullopt when they are not there.
std::optional<int> eisa_id_product(std::string_view id);
// A module's technology as stored: 1 to 5, any other value 1.
inline int stored_technology(int t) { return t >= 1 && t <= 5 ? t : 1; }

}  // namespace zagstdeqd
