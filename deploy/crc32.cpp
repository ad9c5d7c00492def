/*
 * Computes CRC-32 in two ways that agree: Crypto++ handles a buffer from the usual start value,
 * and a 256-entry table handles a continued register.
 */
#include "deploy/crc32.h"

#include <cryptopp/crc.h>

#include <array>

namespace torvex::deploy {
namespace {

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // Eight shifts, one per bit of the index; entry 1 ends as 0x77073096.
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

}  // namespace

const std::array<std::uint32_t, 256> crc32::crc_32_tab = make_table();

std::uint32_t plain_crc32(const void* bytes, std::size_t length) {
  CryptoPP::CRC32 crc;
  crc.Update(static_cast<const CryptoPP::byte*>(bytes), length);
  CryptoPP::byte d[4];
  crc.Final(d);
  // The digest holds the CRC least significant byte first.
  return static_cast<std::uint32_t>(d[0]) | static_cast<std::uint32_t>(d[1]) << 8 |
         static_cast<std::uint32_t>(d[2]) << 16 | static_cast<std::uint32_t>(d[3]) << 24;
}

std::uint32_t crc32::crc32Buf(const void* bytes, std::size_t length, std::uint32_t start) {
  if (start == 0xFFFFFFFFu) return plain_crc32(bytes, length);
  std::uint32_t c = start;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  // The register's low byte, mixed with the input byte, picks the entry. With length 0 the result
  // is simply ~start.
  for (std::size_t i = 0; i < length; ++i) c = (c >> 8) ^ crc_32_tab[(c ^ p[i]) & 0xFF];
  return ~c;
}

}  // namespace torvex::deploy
