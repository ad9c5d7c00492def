// CRC-32 (reflected polynomial 0xEDB88320) as the deployment protocol uses
// it. The CRC of a whole buffer from 0xFFFFFFFF, the only one the ciphers
// compute, is Crypto++'s CRC32; the forms that start from another register
// value step over the published table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace torvex::deploy {

class crc32 {
 public:
  crc32() : m_dwCrc(0xFFFFFFFFu) {}
  explicit crc32(std::uint32_t value) : m_dwCrc(value) {}
  void reinit(std::uint32_t value) { m_dwCrc = value; }
  // One step, no complement.
  void update(std::uint8_t byte) { m_dwCrc = (m_dwCrc >> 8) ^ crc_32_tab[(m_dwCrc ^ byte) & 0xFF]; }
  // The register after the bytes, complemented.
  static std::uint32_t crc32Buf(const void* bytes, std::size_t length, std::uint32_t start);
  void updateBuf(const void* bytes, std::size_t length) { m_dwCrc = crc32Buf(bytes, length, m_dwCrc); }
  std::uint32_t getCrc() const { return m_dwCrc; }

  static const std::array<std::uint32_t, 256> crc_32_tab;

 private:
  std::uint32_t m_dwCrc;
};

// crc32Buf(bytes, length, 0xFFFFFFFF): the published CRC-32.
std::uint32_t plain_crc32(const void* bytes, std::size_t length);

}  // namespace torvex::deploy
