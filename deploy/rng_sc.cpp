/*
 * Produces a repeatable number sequence from a seed by adding a multiplicative and a
 * multiply-with-carry generator, both modulo 2^32.
 */
#include "deploy/rng_sc.h"

namespace torvex::deploy {

scRng::scRng(unsigned long seed) {
  const auto s = static_cast<std::uint32_t>(seed);
  m_dwCombo_x = s * 8u + 3u;
  m_dwCombo_y = s * 2u + 1u;
  m_dwCombo_z = s | 1u;
}

std::uint32_t scRng::GenLong() {
  // Seed 1 starts with 11, 3 and 1: the product is 33, m_dwCombo_z becomes 30903, and 30936 is
  // returned.
  m_dwCombo_v = m_dwCombo_x * m_dwCombo_y;
  m_dwCombo_x = m_dwCombo_y;
  m_dwCombo_y = m_dwCombo_v;
  m_dwCombo_z = 30903u * (m_dwCombo_z & 0xFFFFu) + (m_dwCombo_z >> 16);
  return m_dwCombo_y + m_dwCombo_z;
}

CryptoPP::byte scRng::GetByte() {
  const std::uint32_t v = GenLong();
  return static_cast<CryptoPP::byte>(v ^ (v >> 8) ^ (v >> 16) ^ (v >> 24));
}

void scRng::GetBlock(CryptoPP::byte* output, std::size_t count) {
  while (count > 0) {
    std::uint32_t v = GenLong();
    for (int i = 0; i < 4 && count > 0; ++i, --count) {
      *output++ = static_cast<CryptoPP::byte>(v);
      v >>= 8;
    }
  }
}

}  // namespace torvex::deploy
