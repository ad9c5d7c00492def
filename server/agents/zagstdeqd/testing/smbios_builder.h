// Test support: SMBIOS structures and tables built byte by byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace zagstdeqd::testing {

using Bytes = std::vector<std::uint8_t>;

// One structure: type, handle, the formatted bytes after the 4-byte header,
// and its strings.
inline Bytes structure(std::uint8_t type, std::uint16_t handle, Bytes body, std::vector<std::string> strings = {}) {
  Bytes s(4 + body.size());
  s[0] = type;
  s[1] = static_cast<std::uint8_t>(4 + body.size());
  s[2] = static_cast<std::uint8_t>(handle);
  s[3] = static_cast<std::uint8_t>(handle >> 8);
  std::copy(body.begin(), body.end(), s.begin() + 4);
  for (const auto& t : strings) {
    s.insert(s.end(), t.begin(), t.end());
    s.push_back(0);
  }
  if (strings.empty()) s.push_back(0);
  s.push_back(0);
  return s;
}

inline Bytes table_of(const std::vector<Bytes>& structures) {
  Bytes t;
  for (const auto& s : structures) t.insert(t.end(), s.begin(), s.end());
  return t;
}

inline void put16(Bytes& b, std::size_t off, std::uint16_t v) {
  if (b.size() < off + 2) b.resize(off + 2);
  b[off] = static_cast<std::uint8_t>(v);
  b[off + 1] = static_cast<std::uint8_t>(v >> 8);
}

// A type-4 body (offsets relative to the structure start, minus 4).
inline Bytes processor(std::uint8_t family, std::uint8_t status, std::uint16_t mhz, std::uint16_t l2, std::uint16_t l3,
                std::uint8_t socket_string = 1, std::uint8_t version_string = 2) {
  Bytes b(0x20 - 4, 0);
  b[0x04 - 4] = socket_string;
  b[0x05 - 4] = 3;  // central processor
  b[0x06 - 4] = family;
  b[0x07 - 4] = version_string;
  b[0x08 - 4] = 0x0A;  // step
  put16(b, 0x12 - 4, 133);
  put16(b, 0x16 - 4, mhz);
  b[0x18 - 4] = status;
  put16(b, 0x1C - 4, l2);
  put16(b, 0x1E - 4, l3);
  return b;
}

inline Bytes cache(std::uint16_t config, std::uint16_t installed, std::uint8_t speed) {
  Bytes b(0x10 - 4, 0);
  put16(b, 0x05 - 4, config);
  put16(b, 0x09 - 4, installed);
  b[0x0F - 4] = speed;
  return b;
}

// A type-17 body: its array's handle, size word, form factor, device
// locator string 1, type detail and speed.
inline Bytes device(std::uint16_t array, std::uint16_t size, std::uint8_t form, std::uint16_t detail, std::uint16_t mhz) {
  Bytes b(0x17 - 4, 0);
  put16(b, 0x04 - 4, array);
  put16(b, 0x0C - 4, size);
  b[0x0E - 4] = form;
  b[0x10 - 4] = 1;
  put16(b, 0x13 - 4, detail);
  put16(b, 0x15 - 4, mhz);
  return b;
}

// A 2.x entry point (31 bytes, checksum right unless good_sum is false) for a
// table of `length` bytes at `address` with `count` structures.
inline Bytes entry_point(std::uint32_t address, std::size_t length, int major = 2, int minor = 3, bool good_sum = true,
                         int count = 1) {
  Bytes e(0x1F, 0);
  std::copy_n("_SM_", 4, e.begin());
  e[5] = 0x1F;
  e[6] = static_cast<std::uint8_t>(major);
  e[7] = static_cast<std::uint8_t>(minor);
  put16(e, 0x16, static_cast<std::uint16_t>(length));
  e[0x18] = static_cast<std::uint8_t>(address);
  e[0x19] = static_cast<std::uint8_t>(address >> 8);
  e[0x1A] = static_cast<std::uint8_t>(address >> 16);
  e[0x1C] = static_cast<std::uint8_t>(count);
  e[0x1E] = 0x23;
  std::uint8_t sum = 0;
  for (auto b : e) sum = static_cast<std::uint8_t>(sum + b);
  e[4] = static_cast<std::uint8_t>(-sum + (good_sum ? 0 : 1));
  return e;
}

}  // namespace zagstdeqd::testing
