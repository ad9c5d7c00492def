// Little-endian fields and bounded texts of the replies the fibre-channel
// array agent reads (its own helpers).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fcabytes {

inline uint16_t le16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }
inline uint32_t le32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

// A text of at most n characters from bytes, terminated, into a field of N.
template <std::size_t N>
void text_at(char (&field)[N], const uint8_t* from, std::size_t n) {
  const std::size_t len = strnlen(reinterpret_cast<const char*>(from), std::min(n, N - 1));
  std::memcpy(field, from, len);
  field[len] = '\0';
}

}  // namespace fcabytes
