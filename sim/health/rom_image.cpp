/*
 * Serialises profile sections into the byte tables of a simulated server ROM and into a 128-byte
 * configuration memory image. The functions ending in _from_profile check sections and collect
 * them into records, using section_data to assemble the raw bytes, and the table writers then lay
 * such records out with multi-byte numbers low byte first. smbios_entry_point needs the finished
 * output of smbios_table for the same structure list, since it measures the table but counts the
 * structures from the list. No state is shared between calls.
 */
#include "sim/health/rom_image.h"

#include <cstring>
#include <sstream>

namespace torvex::sim::health {

namespace {
// The sum wraps modulo 256, so its negation works as a checksum byte: bytes that sum to 0xF0 are
// balanced by storing 0x10, which brings the total to 0.
std::uint8_t sum8(const std::uint8_t* p, std::size_t n) {
  std::uint8_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s = static_cast<std::uint8_t>(s + p[i]);
  return s;
}

void put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t x) {
  v[at] = static_cast<std::uint8_t>(x);
  v[at + 1] = static_cast<std::uint8_t>(x >> 8);
}

void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(x >> (8 * i));
}

// Both smbios_table and smbios_entry_point ask this, so the table's contents and the advertised
// count agree on whether an end structure was added.
bool has_end(const std::vector<SmbiosStructure>& structures) {
  for (auto& s : structures)
    if (s.type == 127) return true;
  return false;
}

}  // namespace

std::vector<std::uint8_t> section_data(const Section& s) {
  std::vector<std::uint8_t> data;
  for (auto& [k, v] : s.entries) {
    if (k == "data") {
      auto b = hex_bytes(s, k, v);
      data.insert(data.end(), b.begin(), b.end());
    } else if (k == "at") {
      const auto colon = v.find(':');
      if (colon == std::string::npos) s.fail(k, "expected OFFSET: hex bytes");
      auto off = parse_uint(v.substr(0, colon), 0xFFFF);
      if (!off) s.fail(k, "bad offset \"" + v.substr(0, colon) + "\"");
      auto b = hex_bytes(s, k, v.substr(colon + 1));
      // The buffer grows only when a patch reaches past its end, and the gap is zeroed: a one-byte
      // patch at offset 4 of a two-byte buffer gives five bytes, with bytes 2 and 3 zero. A later
      // data entry is appended after the new end.
      if (data.size() < *off + b.size()) data.resize(*off + b.size(), 0);
      std::memcpy(data.data() + *off, b.data(), b.size());
    }
  }
  return data;
}


std::vector<std::uint8_t> smbios_table(const std::vector<SmbiosStructure>& structures) {
  std::vector<std::uint8_t> t;
  auto add = [&t](const SmbiosStructure& s) {
    t.push_back(s.type);
    // The length counts the header and formatted area but not the strings. It is one byte, so data
    // may hold at most 251 bytes, a limit smbios_from_profile checks before a structure gets here.
    t.push_back(static_cast<std::uint8_t>(4 + s.data.size()));
    t.push_back(static_cast<std::uint8_t>(s.handle));
    t.push_back(static_cast<std::uint8_t>(s.handle >> 8));
    t.insert(t.end(), s.data.begin(), s.data.end());
    for (auto& str : s.strings) {
      t.insert(t.end(), str.begin(), str.end());
      t.push_back(0);
    }
    // A structure ends in two zero bytes. With strings, the last string's terminator is the first
    // of them; without strings, both must be written here.
    if (s.strings.empty()) t.push_back(0);
    t.push_back(0);
  };
  for (auto& s : structures) add(s);
  if (!has_end(structures)) {
    SmbiosStructure end;
    end.type = 127;
    // The next position serves as the handle: after three structures with the default handles 0, 1
    // and 2, the end structure gets 3.
    end.handle = static_cast<std::uint16_t>(structures.size());
    add(end);
  }
  return t;
}

std::vector<std::uint8_t> smbios_entry_point(const std::vector<SmbiosStructure>& structures,
                                             const std::vector<std::uint8_t>& table, std::uint32_t table_address,
                                             std::uint8_t major, std::uint8_t minor) {
  std::vector<std::uint8_t> e(31, 0);
  std::memcpy(e.data(), "_SM_", 4);
  e[5] = 0x1F;
  e[6] = major;
  e[7] = minor;
  std::size_t largest = 0;
  {
    // The largest structure, strings included.
    std::size_t pos = 0;
    while (pos + 4 <= table.size()) {
      // The search for the double zero starts after the formatted area, which may itself contain
      // two zero bytes in a row. A structure of just a header and its two terminators measures 6
      // bytes.
      std::size_t end = pos + table[pos + 1];
      while (end + 1 < table.size() && !(table[end] == 0 && table[end + 1] == 0)) ++end;
      end += 2;
      largest = std::max(largest, end - pos);
      pos = end;
    }
  }
  put16(e, 8, static_cast<std::uint16_t>(largest));
  std::memcpy(e.data() + 0x10, "_DMI_", 5);
  put16(e, 0x16, static_cast<std::uint16_t>(table.size()));
  put32(e, 0x18, table_address);
  // Counts the end structure that smbios_table appends when the list has none.
  put16(e, 0x1C, static_cast<std::uint16_t>(structures.size() + (has_end(structures) ? 0 : 1)));
  // One nibble for each part of the version: major 2 and minor 3 give 0x23.
  e[0x1E] = static_cast<std::uint8_t>(major << 4 | (minor & 0x0F));
  // The inner checksum must come first, because its byte lies within the 31 bytes that the outer
  // checksum at offset 4 covers. Each checksum byte is still 0 when its sum is taken.
  e[0x15] = static_cast<std::uint8_t>(-sum8(e.data() + 0x10, 15));
  e[4] = static_cast<std::uint8_t>(-sum8(e.data(), 31));
  return e;
}

std::vector<std::uint8_t> sit_table(const std::vector<RomRecord>& records) {
  std::vector<std::uint8_t> t = {'!', 'S', 'I', 'T'};
  for (auto& r : records) {
    t.push_back(r.type);
    t.push_back(static_cast<std::uint8_t>(r.data.size()));
    t.insert(t.end(), r.data.begin(), r.data.end());
  }
  // Type 0 marks the end of the table, which is why rom_records_from_profile refuses it for
  // ordinary records.
  t.push_back(0);
  t.push_back(0);
  return t;
}

std::vector<std::uint8_t> ext_table(const std::vector<ExtEntry>& entries) {
  std::vector<std::uint8_t> t = {'3', '2', 'O', 'S', static_cast<std::uint8_t>(entries.size())};
  for (auto& e : entries) {
    // An offset is kept rather than a pointer, since resize may move the storage.
    const std::size_t at = t.size();
    t.resize(at + 10);
    std::memcpy(t.data() + at, e.signature, 4);
    put32(t, at + 4, e.address);
    put16(t, at + 8, e.length);
  }
  return t;
}

std::vector<SmbiosStructure> smbios_from_profile(const Profile& profile) {
  std::vector<SmbiosStructure> out;
  for (const Section* s : profile.of_type("smbios")) {
    if (s->arg.empty()) continue;  // the entry point's settings
    auto type = parse_uint(s->arg, 255);
    if (!type) throw ProfileError(s->where + ": [smbios " + s->arg + "]: the type must be a number 0-255");
    SmbiosStructure st;
    st.type = static_cast<std::uint8_t>(*type);
    // The default handle is the number of structures collected so far, so sections without a type
    // do not use one up.
    st.handle = static_cast<std::uint16_t>(s->get_uint("handle", out.size(), 0xFFFE));
    st.data = section_data(*s);
    if (st.data.size() > 251) s->fail("data", "a structure's formatted area holds at most 251 bytes");
    for (auto& str : s->all("string")) {
      if (str.empty()) s->fail("string", "SMBIOS strings are not empty");
      st.strings.push_back(str);
    }
    out.push_back(std::move(st));
  }
  return out;
}

std::vector<RomRecord> rom_records_from_profile(const Profile& profile) {
  std::vector<RomRecord> out;
  for (const Section* s : profile.of_type("romtable")) {
    if (s->arg.empty()) continue;  // the table's settings
    auto type = parse_uint(s->arg, 255);
    if (!type || *type == 0) throw ProfileError(s->where + ": [romtable " + s->arg + "]: the type must be 1-255");
    RomRecord r;
    r.type = static_cast<std::uint8_t>(*type);
    r.data = section_data(*s);
    if (r.data.size() > 255) s->fail("data", "a record holds at most 255 bytes");
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::uint8_t> cmos_from_profile(const Profile& profile) {
  const Section* s = profile.first("cmos");
  if (s == nullptr) return {};
  auto image = section_data(*s);
  // The check must precede the resize, which would otherwise silently cut longer data to 128
  // bytes.
  if (image.size() > 128) s->fail("data", "configuration memory holds 128 bytes");
  image.resize(128, 0);
  return image;
}

}  // namespace torvex::sim::health
