/*
 * Decodes raw bytes and short texts, such as ROM records, dates and board ids, into plain values
 * and lists. The functions share no state and open no device, so they can be called in any order.
 * Those that take a counted table read only whole records that fit the given length. The
 * scan-chain decoders differ: they pull bytes one at a time from a callback, where the order of
 * the reads is part of the format, and append to the caller's list.
 */
#include "server/agents/zagstdeqd/stdeq_tables.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace zagstdeqd {
namespace {

bool number(std::string_view s, int* out) {
  // Nine digits are the most that surely fit an int. Signs and blanks are refused, and *out is
  // written only on success.
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Tokens split at any of the separators; empty tokens are skipped.
std::vector<std::string_view> tokens(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(separators, at);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    at = end;
  }
  return out;
}

// The decimal number of a token past its first `skip` characters (as atoi:
// leading digits); a shorter token gives 0.
int number_past(std::string_view token, std::size_t skip) {
  if (token.size() <= skip) return 0;
  const std::string rest(token.substr(skip));
  return std::atoi(rest.c_str());
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

// ------------------------------------------------------------ dates

std::optional<Date> parse_rom_date(std::string_view text) {
  const std::size_t end = text.find('\0');
  if (end != std::string_view::npos) text = text.substr(0, end);
  const auto f = tokens(text, "/");
  Date d;
  // Empty fields have been dropped by then, so the test counts three non-empty numbers. Text after
  // the first NUL plays no part.
  if (f.size() != 3 || !number(f[0], &d.month) || !number(f[1], &d.day) || !number(f[2], &d.year)) return std::nullopt;
  return d;
}

// A two-digit year is compared with the last two digits of the reference, a full one with the full
// year: 89 is before 1990 because 89 < 90. An equal date is not before.
bool date_before(const Date& d, int month, int day, int year) {
  // The reference years are of the last century (90 is 1990).
  const int ref = d.year >= 100 ? (year < 100 ? 1900 + year : year) : year % 100;
  const int y = d.year;
  if (y != ref) return y < ref;
  if (d.month != month) return d.month < month;
  return d.day < day;
}

// The split lies after 92: 92 becomes 2092 and 93 becomes 1993.
int full_year(int year) {
  if (year >= 100) return year;
  return year <= 92 ? 2000 + year : 1900 + year;
}

// The year goes high byte first: 1999 is 07CFh and gives 07h, CFh.
std::array<std::uint8_t, 7> quick_test_rom_date(int year, int month, int day) {
  return {static_cast<std::uint8_t>((year >> 8) & 0xFF), static_cast<std::uint8_t>(year & 0xFF),
          static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day), 0, 0, 0};
}

// There are three outcomes. No bytes, or FFh in bytes 1 to 3, give an empty Date; a 0 in byte 1
// gives nullopt; the rest give a date. Short input is padded with zeros, so a single byte ends as
// nullopt.
std::optional<Date> date_from_jxhcsm(const std::uint8_t* bytes, int length) {
  std::uint8_t b[4] = {};
  if (bytes != nullptr && length > 0) std::memcpy(b, bytes, static_cast<std::size_t>(std::min(length, 4)));
  if (bytes == nullptr || length <= 0 || (b[1] == 0xFF && b[2] == 0xFF && b[3] == 0xFF)) return Date{};
  if (b[1] == 0) return std::nullopt;
  return Date{static_cast<std::int8_t>(b[3]), b[1], b[2]};
}

// ------------------------------------------------------------ security features

std::optional<int> machine_support_mask(std::uint8_t machine) {
  // An unknown machine gives nullopt, which is not the same as a listed one whose mask is 0, such
  // as 31h.
  static constexpr std::uint8_t kTable[][2] = {
      {0x41, 0x0B}, {0x38, 0x0B}, {0x46, 0x0B}, {0x42, 0x0B}, {0x44, 0x0B}, {0x3B, 0x0B}, {0x31, 0x00},
      {0x51, 0x03}, {0x54, 0x0B}, {0x53, 0x0F}, {0x32, 0x00}, {0x36, 0x03}, {0x3A, 0x03}, {0x3C, 0x0F},
      {0x35, 0x00}, {0x39, 0x03}, {0x3D, 0x0F}, {0x37, 0x03}, {0x33, 0x00}, {0x52, 0x01}, {0x55, 0x01},
      {0x62, 0x1B}, {0x61, 0x1B}, {0x65, 0x1B}, {0x68, 0x1B}, {0x67, 0x1B}};
  for (const auto& row : kTable)
    if (row[0] == machine) return row[1];
  return std::nullopt;
}

std::optional<int> port_method_for(int system_id) {
  static constexpr int kTable[][2] = {{0x1201, 1}, {0x101, 1}, {0x401, 2}, {0x571, 5}, {0x579, 5}, {0x589, 5},
                                      {0x671, 5},  {0x679, 6}, {0x688, 6}, {0x689, 6}, {0x691, 6}, {0x709, 6},
                                      {0x808, 6},  {0x809, 6}, {0x687, 6}, {0x686, 6}};
  for (const auto& row : kTable)
    if (row[0] == system_id) return row[1];
  return std::nullopt;
}

// ------------------------------------------------------------ drives

int fixed_disk_capacity_mb(int cylinders, int heads, int sectors) {
  // The product is formed in 64 bits, as it can exceed an int. 2048 sectors of 512 bytes make 1
  // MB, and adding 1024 rounds to the nearest: 3071 sectors give 1, 3072 give 2.
  const long long sectors_total = static_cast<long long>(cylinders) * heads * sectors;
  return static_cast<int>((sectors_total + 1024) / 2048);
}

// ------------------------------------------------------------ micro-patches

std::vector<MicroPatch> micro_patches(const std::uint8_t* r, std::size_t length) {
  std::vector<MicroPatch> out;
  // Records are 12 bytes and a partial one at the end is dropped, so 30 bytes give two patches,
  // with indexes 1 and 2. A null pointer gives an empty list.
  for (std::size_t i = 0; r != nullptr && (i + 1) * 12 <= length; ++i) {
    const std::uint8_t* p = r + i * 12;
    MicroPatch m;
    m.index = static_cast<std::int32_t>(i + 1);
    std::memcpy(&m.id, p, 4);
    m.date = {p[4], p[5], p[7], p[6], 0, 0, 0};
    m.family = {p[8], p[9], p[10]};
    out.push_back(m);
  }
  return out;
}

// ------------------------------------------------------------ processors

const char* rom_family_name(int code) {
  // These codes belong to the ROM table and are not the SMBIOS family numbers: "Pentium" is 2 here
  // and 0Bh there.
  static constexpr const char* kNames[] = {"386",         "486",         "Pentium",
                                           "Pentium Pro", "Pentium II",  "Pentium II Xeon",
                                           "Pentium II",  "Pentium III", "Pentium III Xeon"};
  return code >= 0 && code <= 8 ? kNames[code] : "Unknown";
}

// Records without a speed are kept, because rom_table_cpus uses a record's position as its bit in
// the failure mask; dropping them here would shift the bits.
std::vector<RomCpuRecord> rom_cpu_records(const std::uint8_t* t, std::size_t length) {
  std::vector<RomCpuRecord> out;
  for (std::size_t i = 0; t != nullptr && (i + 1) * 13 <= length; ++i) {
    const std::uint8_t* p = t + i * 13;
    RomCpuRecord r;
    r.speed = le16(p);
    r.external = le16(p + 2);
    r.designer_byte = p[4];
    r.family = p[5] & 0x0F;
    r.l2_flags = p[6];
    r.l2_size = p[7];
    r.l2_speed = p[8];
    r.l3_flags = p[9];
    r.l3_size = p[10];
    r.l3_speed = p[11];
    // A byte of 21h gives slot 1 and socket 2.
    r.slot = p[12] & 0x0F;
    r.socket = p[12] >> 4;
    out.push_back(r);
  }
  return out;
}

// The values count 64 KB, so 4 is 256 KB. 0 is a known board for which cache_step builds nothing,
// and nullopt is an unknown board.
std::optional<int> board_cache_units(int id) {
  static constexpr int kTable[][2] = {{0x601, 4},  {0x609, 4},  {0x621, 4},  {0x629, 4},  {0x641, 4},  {0x611, 4},
                                      {0x631, 4},  {0x639, 4},  {0x1201, 4}, {0x1301, 4}, {0x401, 0},  {0x501, 0},
                                      {0x509, 0},  {0x519, 0},  {0x511, 0},  {0x101, 8},  {0x109, 8},  {0x1501, 4},
                                      {0x1519, 4}, {0x1539, 4}, {0x1509, 4}, {0x1529, 4}};
  for (const auto& row : kTable)
    if (row[0] == id) return row[1];
  return std::nullopt;
}

// The first field is ignored and the next three are name, speed and step. A speed field loses 4
// leading characters and a step field 5, so "abcd66" gives 66. Missing fields keep their defaults.
CpuText parse_cpu_text(std::string_view text) {
  CpuText c;
  const auto t = tokens(text.substr(0, 80), ",;");
  if (t.size() < 2) return c;
  c.name = std::string(t[1]);
  if (t.size() < 3) return c;
  c.speed = number_past(t[2], 4);
  if (t.size() < 4) return c;
  c.step = number_past(t[3], 5);
  return c;
}

// A text of up to 4 characters, or a second field other than 80387, means no coprocessor. A longer
// text with a single field still gives a result, with the defaults.
std::optional<CpuText> parse_fpu_text(std::string_view text) {
  if (text.size() <= 4) return std::nullopt;
  const auto t = tokens(text.substr(0, 80), ",;");
  CpuText c;
  if (t.size() >= 2) {
    if (t[1] != "80387") return std::nullopt;
    c.name = std::string(t[1]);
  }
  if (t.size() >= 3) c.speed = number_past(t[2], 4);
  return c;
}

// ------------------------------------------------------------ memory

int mem_size_mb(int code) { return code <= 0 || code > 15 ? 0 : 1 << (code - 1); }

// The "Mem:" form is in bytes and returns at once: 134217728 gives 131072 KB. A "MemTotal:" value
// is only remembered while the search goes on, so a later "Mem:" line wins.
std::optional<long long> meminfo_total_kb(std::string_view text) {
  std::optional<long long> total;
  bool first = true;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string line(text.substr(at, nl - at));
    at = nl + 1;
    if (first) {  // the heading line of the older form
      first = false;
      if (line.rfind("Mem:", 0) != 0 && line.rfind("MemTotal:", 0) != 0) continue;
    }
    long long v;
    if (line.rfind("Mem:", 0) == 0 && std::sscanf(line.c_str(), "Mem: %lld", &v) == 1 && v >= 0) return v / 1024;
    if (!total && line.rfind("MemTotal:", 0) == 0 && std::sscanf(line.c_str(), "MemTotal: %lld kB", &v) == 1 && v >= 0)
      total = v;
  }
  return total;
}

std::vector<SmbiosModule> modules_type129(const std::vector<std::vector<std::uint8_t>>& records, int processor_slot,
                                          int fixed_mb) {
  std::vector<SmbiosModule> out;
  int count = 0;
  for (const auto& r : records) {
    if (r.empty()) continue;
    // The count byte is not taken at its word: a 20-byte record that claims 5 entries has room for
    // (20 - 1) / 9 = 2.
    const std::size_t entries = std::min<std::size_t>(r[0], (r.size() - 1) / 9);
    for (std::size_t e = 0; e < entries; ++e) {
      const std::uint8_t* p = r.data() + 1 + e * 9;
      SmbiosModule m;
      m.module = p[0];
      m.board = p[1];
      m.size_kb = le16(p + 2) * 1024;
      m.speed_ns = p[4];
      m.type = (p[5] & 0x0F) + 5;
      m.technology = (p[6] & 0x0F) + 2;
      // Follows the run of module numbers on the processor's board: after 0 and 1, count is 2 and
      // the fixed memory below becomes module 2.
      if (m.board == processor_slot && m.module == count) ++count;
      out.push_back(m);
    }
  }
  if (fixed_mb != 0) out.push_back({processor_slot, count, fixed_mb * 1024, 2, 0, 1});
  return out;
}

std::vector<SmbiosModule> modules_type8(const std::uint8_t* t, std::size_t length, int processor_slot, int fixed_mb) {
  std::vector<SmbiosModule> out;
  if (t == nullptr || length == 0) return out;
  const std::size_t entries = std::min<std::size_t>(t[0], (length - 1) / 4);
  int count = 0;
  for (std::size_t e = 0; e < entries; ++e) {
    const std::uint8_t* p = t + 1 + e * 4;
    const int board = p[0] >> 4, low = p[0] & 0x0F;
    // A first byte of 23h is board 2, module 4. A last byte of 42h gives type 2 + 5 = 7 and
    // technology 2 + 2 = 4.
    SmbiosModule m{board, low + 1, p[1] * 1024, (p[3] & 0x0F) + 5, p[2], (p[3] >> 5) + 2};
    if (board == processor_slot && low == count) ++count;
    out.push_back(m);
  }
  if (fixed_mb != 0) out.push_back({processor_slot, count, fixed_mb * 1024, 2, 0, 1});
  return out;
}

// ---- EISA system boards' memory maps

BoardMemory board_memory_decoder(int id) {
  switch (id) {
    case 0x0101: case 0x0109: return BoardMemory::vantrel;
    case 0x0401: return BoardMemory::ostrak_l;
    case 0x1201: case 0x1301: return BoardMemory::board9_scan;
    case 0x0501: case 0x0509: case 0x0511: case 0x0519: return BoardMemory::slot9_board;
    case 0x0601: case 0x0609: case 0x0621: case 0x0629: case 0x0639: case 0x0641: return BoardMemory::ebda_pairs;
    case 0x0611: case 0x0631: return BoardMemory::ebda_uniform;
    case 0x1001: case 0x1009: case 0x1401: case 0x1409: return BoardMemory::ebda_banks;
    case 0x1501: return BoardMemory::expansion_slot9;
    case 0x1509: case 0x1519: case 0x1529: return BoardMemory::expansion_slot13;
    default: return BoardMemory::none;
  }
}

// One byte covers two slots, the even one in the low nibble. Code 2 is a module over two slots
// whose size comes from bits 4-5: 12h at slot 0 gives 32 MB at 100 ns and moves on to slot 2. When
// the chain ends early the result is -1, but the modules found so far stay in out.
int decode_scan_chain(int board, int slots, const ChainByte& next, BoardModules& out) {
  std::uint8_t byte = 0;
  for (int i = 0; i < slots;) {
    if (i % 2 == 0) {
      const auto b = next();
      if (!b) return -1;
      byte = *b;
    }
    const int nibble = i % 2 == 0 ? byte & 0x0F : byte >> 4;
    static constexpr int kSingleMb[4] = {2, 8, 0, 0}, kDoubleMb[4] = {8, 32, 128, 0};
    const int code = nibble & 3, speed = (nibble >> 2) & 3;
    const bool dual = code == 2;
    const int mb = dual ? kDoubleMb[(byte >> 4) & 3] : kSingleMb[code];
    out.modules.push_back({board, i, mb * 1024, dual ? 4 : 3, speed == 0 ? 100 : speed == 1 ? 80 : 0, 1});
    out.total_mb += mb;
    i += dual ? 2 : 1;
  }
  return 0;
}

// The first byte says what follows, and the reads must keep this order because each one uses up a
// byte. For 94h they are a processor id, then the boards 8, 11 and 15. A failed board sets the
// result to -1, yet the later ones are still tried.
int GetVantrelMemoryModules(const ChainByte& next, BoardModules& out, std::string& message) {
  const auto t = next();
  if (!t) {
    message = "GetVantrelMemoryModules: Can't get slot types\n";
    return -1;
  }
  if (((*t >> 6) & 3) == 2 && !next()) {
    message = "GetVantrelMemoryModules: Can't get processor id\n";
    return -1;
  }
  int r = 0;
  if ((*t & 3) == 0 && decode_scan_chain(8, 4, next, out) != 0) r = -1;
  if (((*t >> 2) & 3) == 1 && decode_scan_chain(11, 6, next, out) != 0) r = -1;
  if (((*t >> 4) & 3) == 1 && decode_scan_chain(15, 6, next, out) != 0) r = -1;
  if (((*t >> 4) & 3) == 2 && !next()) {
    message = "GetVantrelMemoryModules: Can't get sec proc id\n";
    return -1;
  }
  return r;
}

int GetOstrakLMemoryModules(const ChainByte& next, BoardModules& out, std::string& message) {
  // The id's value is not used, but it has to be read, or the slot bytes would be taken one too
  // early.
  if (!next()) {
    message = "GetOstrakLMemoryModules: Can't get processor id\n";
    return -1;
  }
  return decode_scan_chain(9, 6, next, out);
}

int modules_board9_scan(const ChainByte& next, BoardModules& out) { return decode_scan_chain(9, 6, next, out); }

namespace {
SmbiosModule ebda_module(int board, int module, int mb) { return {board, module, mb * 1024, 5, 0, 1}; }
}  // namespace

// Each byte is one module made of two size codes: 43h gives 8 + 4 = 12 MB. Modules of 0 MB are
// listed too.
std::vector<SmbiosModule> modules_ebda_pairs(std::uint32_t d) {
  std::vector<SmbiosModule> out;
  for (int m = 1; m <= 4; ++m, d >>= 8) out.push_back(ebda_module(0, m, mem_size_mb(d >> 4 & 0xF) + mem_size_mb(d & 0xF)));
  return out;
}

std::vector<SmbiosModule> modules_ebda_uniform(int board, std::uint32_t d) {
  std::vector<SmbiosModule> out;
  // A code of Fh gives no modules at all; otherwise the one code holds for all four.
  if ((d & 0xF) == 0xF) return out;
  for (int m = 0; m < 4; ++m) out.push_back(ebda_module(board, m, mem_size_mb(d & 0xF)));
  return out;
}

// Each module adds two 2-bit fields, where the values 0 to 3 mean 0, 1, 4 and 2 MB. With n = 4,
// 06h gives module 0 4 + 1 = 5 MB; reversed, the same 5 MB belong to module 3. The clamp keeps the
// shift at 30 or less.
std::vector<SmbiosModule> modules_ebda_banks(int board, int n, bool reverse, std::uint32_t d) {
  static constexpr int kFieldMb[4] = {0, 1, 4, 2};
  std::vector<SmbiosModule> out;
  n = std::clamp(n, 0, 8);  // 2n fields of a 32-bit word
  auto field = [&](int k) {
    const int f = reverse ? 2 * n - 1 - k : k;
    return kFieldMb[(d >> (2 * f)) & 3];
  };
  for (int k = 0; k < n; ++k) out.push_back(ebda_module(board, k, field(2 * k) + field(2 * k + 1)));
  return out;
}

std::vector<SmbiosModule> modules_ebda_expansion(int slot, bool four_banks, std::uint32_t d, std::uint8_t second,
                                                 std::uint8_t sixth) {
  // Opens a gap of one nibble: bits 4-11 move up to 8-15 and bits 4-7 become 0, so 0321h turns
  // into 3201h and each byte again holds one bank.
  if ((second & 0x02) == 0) d = (d & ~0xFFF0u) | (((d >> 4) & 0xFF) << 4 << 4);
  // The same for the upper half: 03210000h becomes 32010000h.
  if ((slot == 9 && (sixth & 0x02) == 0) || (sixth & 0x05) == 0) d = (d & 0xFFFFF) | (((d >> 20) & 0xFF) << 4 << 20);
  std::vector<SmbiosModule> out;
  for (int k = 0; k < (four_banks ? 4 : 2); ++k, d >>= 8) {
    // A byte gives the size of a bank of four equal modules: 55h is 16 + 16 = 32 MB, or 8 MB each.
    // Banks 0 and 1 go to board 0, banks 2 and 3 to the slot, both numbered 0 to 7.
    const int mb = (mem_size_mb(d >> 4 & 0xF) + mem_size_mb(d & 0xF)) / 4;
    for (int m = 0; m < 4; ++m) out.push_back(ebda_module(k < 2 ? 0 : slot, 4 * (k % 2) + m, mb));
  }
  return out;
}

// Takes the four characters after the first three as hexadecimal: "ABC1201" gives 1201h. A shorter
// id or another character there gives nullopt.
std::optional<int> eisa_id_product(std::string_view id) {
  if (id.size() < 7) return std::nullopt;
  int v = 0;
  for (char ch : id.substr(3, 4)) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    v = v * 16 + (std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::toupper(ch) - 'A' + 10);
  }
  return v;
}

}  // namespace zagstdeqd
