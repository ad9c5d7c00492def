// The session-key generator of the protocol: a small seeded generator behind
// Crypto++'s random-number-generator interface. Kept for its known sequence;
// the agent draws nothing that goes on the wire from it (session keys,
// padding and exponents come from the operating system's random source).
#pragma once

#include <cryptopp/cryptlib.h>

#include <cstdint>

namespace torvex::deploy {

class scRng : public CryptoPP::RandomNumberGenerator {
 public:
  explicit scRng(unsigned long seed);
  std::uint32_t GenLong();
  CryptoPP::byte GetByte();
  void GetBlock(CryptoPP::byte* output, std::size_t count);

  // The interface's own operations, through the two above.
  CryptoPP::byte GenerateByte() override { return GetByte(); }
  void GenerateBlock(CryptoPP::byte* output, std::size_t size) override { GetBlock(output, size); }
  std::string AlgorithmName() const override { return "scRng"; }

 private:
  std::uint32_t m_dwCombo_x;
  std::uint32_t m_dwCombo_y;
  std::uint32_t m_dwCombo_z;
  std::uint32_t m_dwCombo_v = 0;
};

}  // namespace torvex::deploy
