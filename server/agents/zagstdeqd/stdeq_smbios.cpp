/*
 * Turns a private copy of the SMBIOS table into lists of processors, coprocessors, caches and
 * memory modules. load scans the ROM area for the entry point and fills the copy; look-ups by type
 * and handle then walk that copy from its start through next, so a malformed structure ends every
 * walk at the same place. Structures refer to each other by handle, and a matching OEM structure
 * takes precedence over numbers parsed from location text. The free functions at the end need no
 * loaded table.
 */
#include "server/agents/zagstdeqd/stdeq_smbios.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace zagstdeqd {
namespace {

constexpr std::uint32_t kRomArea = 0xF0000;
constexpr std::size_t kRomAreaSize = 0x10000;
constexpr std::size_t kStringMax = 255;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The order of the tests matters, because the short "TI" also occurs inside other names:
// "AuthenticAMD" contains it, but the AMD test comes first and gives 3.
int designer_code(const std::string& version) {
  const std::string v = upper(version);
  if (v.find("INTEL") != std::string::npos) return 2;
  if (v.find("AMD") != std::string::npos) return 3;
  if (v.find("CYRIX") != std::string::npos) return 4;
  if (v.find("TI") != std::string::npos) return 5;
  return 1;
}

const char* coprocessor_name(int family) {
  switch (family) {
    case 0x09: case 0x0A: return "80387";
    case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x0F: case 0x10: case 0x11:
    case 0x82: case 0xB0: case 0xB1: case 0xB2: case 0xB3: return "FPU";
    default: return "Unknown";
  }
}

}  // namespace

// The old copy is dropped first, so a failed load leaves no table present. An entry point whose
// table cannot be read ends the search with false.
bool Smbios::load(const PhysRead& read, const std::function<void(const std::string&)>& note) {
  free();
  std::vector<std::uint8_t> rom(kRomAreaSize);
  if (!read(kRomArea, rom.size(), rom.data())) {
    if (note) note("ReadPhysMem failed\n");
    return false;
  }
  // The bound keeps byte 1Eh, the last one read from the entry point, inside the buffer.
  for (std::size_t at = 0; at + 0x1F <= rom.size(); at += 16) {
    const std::uint8_t* e = rom.data() + at;
    if (std::memcmp(e, "_SM_", 4) != 0) continue;
    const std::size_t len = e[5];
    if (len < 0x1F || at + len > rom.size()) continue;
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < len; ++i) sum = static_cast<std::uint8_t>(sum + e[i]);
    // Major and minor version are compared as one number: 2.1 is 0201h and passes, 2.0 is 0200h
    // and does not. The byte sum is taken modulo 256.
    if (sum != 0 || e[6] * 256 + e[7] <= 0x0200) continue;
    const std::uint16_t table_len = le16(e + 0x16);
    const std::uint32_t table_at = le32(e + 0x18);
    std::vector<std::uint8_t> table(table_len);
    if (table_len > 0 && !read(table_at, table.size(), table.data())) return false;
    load_table(std::move(table));
    address_ = table_at;
    revision_ = e[0x1E];
    return true;
  }
  return false;
}

void Smbios::load_table(std::vector<std::uint8_t> table) {
  table_ = std::move(table);
  present_ = true;
}

void Smbios::free() {
  table_.clear();
  table_.shrink_to_fit();
  present_ = false;
  address_ = 0;
  revision_ = 0;
}

// A structure is its formatted area followed by strings. With offset 0, length 8 and the one
// string "A", the two NULs are at 9 and 10, so the next structure starts at 11; with no strings
// they are at 8 and 9 and it starts at 10.
std::optional<SmbiosStruct> Smbios::next(const std::optional<SmbiosStruct>& cursor) const {
  if (!present_) return std::nullopt;
  std::size_t at = 0;
  if (cursor) {
    // Past the formatted area and the string set (ended by two NULs).
    std::size_t p = cursor->offset + cursor->length;
    while (p + 1 < table_.size() && !(table_[p] == 0 && table_[p + 1] == 0)) ++p;
    if (p + 1 >= table_.size()) return std::nullopt;
    at = p + 2;
  }
  if (at + 4 > table_.size()) return std::nullopt;
  SmbiosStruct s{at, table_[at], table_[at + 1], le16(table_.data() + at + 2)};
  // A length below 4 would not even cover the header, and one past the end would let field reads
  // leave the table. Both end the walk, so a returned structure lies wholly inside the copy.
  if (s.length < 4 || at + s.length > table_.size()) return std::nullopt;
  return s;
}

// n counts from 0 within the type. Each call walks from the start again, so a loop over n rereads
// the table every time.
std::optional<SmbiosStruct> Smbios::find(int type, int n) const {
  int seen = 0;
  for (auto s = next(std::nullopt); s; s = next(s))
    if (s->type == type && seen++ == n) return s;
  return std::nullopt;
}

std::optional<SmbiosStruct> Smbios::find_handle(std::uint16_t handle) const {
  for (auto s = next(std::nullopt); s; s = next(s))
    if (s->handle == handle) return s;
  return std::nullopt;
}

// Only the structure's own length is checked here; that the bytes exist in table_ rests on next()
// having returned s. A structure kept from before a load or free must not be used.
std::uint8_t Smbios::u8(const SmbiosStruct& s, std::size_t off, std::uint8_t absent) const {
  return off < s.length ? table_[s.offset + off] : absent;
}

std::uint16_t Smbios::u16(const SmbiosStruct& s, std::size_t off, std::uint16_t absent) const {
  return off + 2 <= s.length ? le16(table_.data() + s.offset + off) : absent;
}

// An empty string marks the end of the set, so a number beyond the last string stops there instead
// of running into the next structure.
std::optional<std::string> Smbios::string(const SmbiosStruct& s, int number) const {
  if (number <= 0) return std::nullopt;
  std::size_t p = s.offset + s.length;
  for (int i = 1; p < table_.size(); ++i) {
    std::size_t end = p;
    while (end < table_.size() && table_[end] != 0) ++end;
    if (end >= table_.size() || end == p) return std::nullopt;  // past the end, or the set's end
    if (i == number) return std::string(reinterpret_cast<const char*>(table_.data() + p), end - p);
    p = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> Smbios::string_at(const SmbiosStruct& s, std::size_t off) const {
  return string(s, u8(s, off));
}

std::optional<SmbiosStruct> Smbios::pci_slot(std::uint8_t id) const {
  for (int n = 0;; ++n) {
    auto s = find(9, n);
    if (!s) return std::nullopt;
    const std::uint8_t type = u8(*s, 5);
    // The length test is needed because an absent byte reads as 0 and would otherwise match an id
    // of 0.
    if ((type == 0x06 || type == 0x0E || type == 0x12) && s->length > 9 && u8(*s, 9) == id) return s;
  }
}

std::optional<SmbiosStruct> Smbios::oem_slot(std::uint8_t key) const {
  for (int n = 0;; ++n) {
    auto s = find(192, n);
    if (!s) return std::nullopt;
    if (s->length > 5 && u8(*s, 5) == key) return s;
  }
}

std::optional<std::pair<std::string, std::string>> Smbios::chassis_ids() const {
  if (!present_) return std::nullopt;
  auto s = find(3, 0);
  if (!s) return std::nullopt;
  auto cut = [](std::optional<std::string> t) { return t ? t->substr(0, kStringMax) : std::string(); };
  return std::make_pair(cut(string_at(*s, 7)), cut(string_at(*s, 8)));
}

bool Smbios::processors(std::vector<SmbiosProcessor>& cpus, std::vector<SmbiosCoprocessor>& fpus,
                        std::vector<SmbiosCache>& caches) const {
  if (!present_) return false;
  int n = 0;
  while (find(4, n)) ++n;
  if (n == 0) return false;
  int i = 0, position = 0;
  // Counting first makes the dereference below valid: ord stays under n and the table does not
  // change in between.
  for (int ord = n - 1; ord >= 0; --ord) {
    const SmbiosStruct s = *find(4, ord);
    if (u8(s, 5) != 3) continue;  // not a central processor
    // The position is taken before the empty-socket test, so empty sockets use up a number. If the
    // first of three is empty, the others get sockets 1 and 2 but indexes 0 and 1.
    const int socket = position++;
    if ((u8(s, 0x18) & 0x40) == 0) continue;  // empty socket
    if (cpus.size() >= kMaxProcessors) continue;

    SmbiosProcessor cpu;
    cpu.index = i;
    cpu.slot = 0;
    cpu.number = i + 1;
    bool oem = false;
    // The OEM structure is matched by the processor's handle. FFh, also the result for an absent
    // byte, keeps the default slot 0 or number i + 1.
    for (int k = 0; auto o = find(197, k); ++k) {
      if (u16(*o, 4, 0xFFFF) != s.handle || o->length < 6) continue;
      oem = true;
      if (u8(*o, 8, 0xFF) != 0xFF) cpu.slot = u8(*o, 8);
      if (u8(*o, 9, 0xFF) != 0xFF) cpu.number = u8(*o, 9);
      break;
    }
    if (!oem) {
      if (auto where = string_at(s, 4)) {
        number_after_keyword(*where, "SLOT", &cpu.slot);
        number_after_keyword(*where, "Proc", &cpu.number);
      }
    }
    const int family = u8(s, 6);
    cpu.family = processor_family_name(family);
    cpu.speed_mhz = u16(s, 0x16);
    cpu.external_clock_mhz = u16(s, 0x12);
    cpu.status = (u8(s, 0x18) & 7) == 1 ? 2 : 1;
    cpu.step = u8(s, 8);
    cpu.socket = socket;
    cpu.designer = designer_code(string_at(s, 7).value_or(""));
    cpus.push_back(cpu);

    if (fpus.size() < kMaxCoprocessors)
      fpus.push_back({i, 0, 0, coprocessor_name(family), cpu.speed_mhz, 2});

    for (std::size_t off : {std::size_t{0x1C}, std::size_t{0x1E}}) {
      // FFFFh means no cache and is also the default when the structure is too short to hold the
      // handle.
      const std::uint16_t h = u16(s, off, 0xFFFF);
      if (h == 0xFFFF || caches.size() >= kMaxCaches) continue;
      auto c = find_handle(h);
      if (!c) continue;
      const std::uint16_t config = u16(*c, 5);
      const std::uint16_t installed = u16(*c, 9);
      SmbiosCache cache;
      cache.processor = i;
      cache.level = (config & 7) + 1;
      // Bit 15 selects units of 64 KB instead of 1 KB: 8008h and 0200h both give 512 KB. The level
      // above is stored from 0, so 1 means level 2.
      cache.size_kb = (installed & 0x7FFF) * ((installed & 0x8000) ? 64 : 1);
      cache.speed_ns = u8(*c, 0x0F);
      cache.status = 1;
      const int policy = (config >> 8) & 3;
      cache.write_policy = policy == 0 ? 3 : policy == 1 ? 2 : 1;
      caches.push_back(cache);
    }
    ++i;
  }
  return true;
}

// Pairs each system-memory array with the devices that carry its handle. j counts the devices of
// all arrays, so default module numbers do not restart with each array.
bool Smbios::memory_modules(std::vector<SmbiosModule>& modules) const {
  if (!present_ || !find(16, 0)) return false;
  for (int a = 0; auto array = find(16, a); ++a) {
    if (u8(*array, 5) != 3) continue;  // not system memory
    for (int j = 0; auto d = find(17, j); ++j) {
      if (u16(*d, 4, 0xFFFF) != array->handle || modules.size() >= kMaxModules) continue;
      SmbiosModule m;
      m.board = a;
      m.module = j + 1;
      bool oem = false;
      for (int k = 0; auto o = find(202, k); ++k) {
        if (o->length < 8 || u16(*o, 4, 0xFFFF) != d->handle) continue;
        m.board = u8(*o, 6);
        m.module = u8(*o, 7);
        oem = true;
        break;
      }
      if (!oem) {
        if (auto where = string_at(*d, 0x10)) {
          number_after_keyword(*where, "SLOT", &m.board);
          number_after_keyword(*where, "DIMM", &m.module);
        }
      }
      const std::uint16_t size = u16(*d, 0x0C);
      // Bit 15 set means KB, clear means MB: 8200h is 512 KB, 0200h is 524288 KB.
      m.size_kb = (size & 0x8000) ? (size & 0x7FFF) : (size & 0x7FFF) * 1024;
      const std::uint16_t mhz = u16(*d, 0x15);
      m.speed_ns = mhz ? 1000 / mhz : 0;
      switch (u8(*d, 0x0E)) {
        case 0x03: m.type = 5; break;
        case 0x08: m.type = 7; break;
        case 0x09: m.type = 8; break;
        case 0x0C: m.type = 10; break;
        case 0x0D: m.type = 9; break;
        case 0x0E: m.type = 11; break;
        default: m.type = 1;
      }
      const std::uint16_t detail = u16(*d, 0x13);
      // Several bits may be set and the first test wins: bits 3 and 7 together give 2.
      m.technology = (detail & (1 << 3)) ? 2 : (detail & (1 << 7)) ? 5 : (detail & (1 << 9)) ? 3 : 1;
      modules.push_back(m);
    }
  }
  return true;
}

int chassis_form_factor(int chassis_type) {
  static const int codes[25] = {1, 1, 1, 4, 4, 4, 6, 5, 2, 3, 3, 3, 1, 4, 3, 4, 4, 1, 1, 1, 1, 1, 1, 7, 1};
  const int t = chassis_type & 0x7F;
  // 97h loses bit 7 and becomes 23, which gives code 7.
  return t >= 1 && t <= 24 ? codes[t] : 1;
}

const char* processor_family_name(int family) {
  switch (family) {
    case 0x01: return "Other";
    case 0x02: return "Unknown";
    case 0x03: return "8086";
    case 0x04: return "80286";
    case 0x05: return "80386";
    case 0x06: return "80486";
    case 0x07: return "8087";
    case 0x08: return "80287";
    case 0x09: return "80387";
    case 0x0A: return "80487";
    case 0x0B: return "Pentium";
    case 0x0C: return "Pentium Pro";
    case 0x0D: return "Pentium II";
    case 0x0E: return "Pentium MMX";
    case 0x0F: return "Celeron";
    case 0x10: return "Pentium II Xeon";
    case 0x11: return "Pentium III";
    case 0x12: return "M1";
    case 0x19: return "K5";
    case 0x30: return "Alpha";
    case 0x82: return "Itanium";
    case 0xB0: return "Pentium III Xeon";
    case 0xB1: return "Pentium III SpeedStep";
    case 0xB2: return "Pentium 4";
    case 0xB3: return "Intel Xeon";
    default: return "Other";
  }
}

// The keyword must be a whole token: "SLOT" finds 2 in "CPU Slot 2" but nothing in "SLOT2".
// Letters before the digits are passed over, so "Proc J12" gives 12. The first match decides; if
// its next token has no digit the result is false and *out keeps its value, which callers use as
// the default.
bool number_after_keyword(std::string_view text, std::string_view keyword, int* out) {
  text = text.substr(0, 255);
  auto sep = [](char c) { return c == ' ' || c == '\t'; };
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && sep(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !sep(text[j])) ++j;
    if (j > i) tokens.push_back(text.substr(i, j - i));
    i = j;
  }
  for (std::size_t k = 0; k + 1 < tokens.size(); ++k) {
    if (tokens[k].size() != keyword.size() || strncasecmp(tokens[k].data(), keyword.data(), keyword.size()) != 0)
      continue;
    std::string_view t = tokens[k + 1];
    std::size_t d = 0;
    while (d < t.size() && !std::isdigit(static_cast<unsigned char>(t[d]))) ++d;
    if (d == t.size()) return false;
    long v = 0;
    // The limit on v stops after nine digits, so the value fits an int.
    for (; d < t.size() && std::isdigit(static_cast<unsigned char>(t[d])) && v < 100000000; ++d) v = v * 10 + (t[d] - '0');
    *out = static_cast<int>(v);
    return true;
  }
  return false;
}

bool find_board_marker(const PhysRead& read, std::uint16_t* value) {
  const std::pair<std::uint32_t, std::size_t> areas[] = {{0xC8000, 0x27FFF}, {0xF0000, 0xFFFF}};
  for (auto [base, size] : areas) {
    std::vector<std::uint8_t> area(size);
    if (!read(base, size, area.data())) continue;
    // The bound leaves room for the word after the marker: 24h 0Eh 11h 34h 12h gives 1234h. An
    // area that cannot be read is skipped, not treated as a failure.
    for (std::size_t i = 0; i + 5 <= size; ++i) {
      if (area[i] == 0x24 && area[i + 1] == 0x0E && area[i + 2] == 0x11) {
        *value = le16(area.data() + i + 3);
        return true;
      }
    }
  }
  return false;
}

}  // namespace zagstdeqd
