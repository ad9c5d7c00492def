// The 16-bit-state stream cipher of the secure session (cipher type 1).
#pragma once

#include <memory>

#include "deploy/rcbase.h"

namespace torvex::deploy {

// Declares a cipher that plugs into rcBase, so the base's binary forms run through its transmute,
// and that adds six-bit text forms beside the inherited ones. The state array belongs to the
// object through a unique_ptr, so an instance cannot be copied.
class rc16 : public rcBase {
 public:
  explicit rc16(bool crc);
  rc16(const std::uint8_t* key, unsigned length, bool crc);
  ~rc16() override = default;
  int prepareKey(const std::uint8_t* key, unsigned length) override;
  // length must be even (16); without a state 4.
  int transmute(const std::uint8_t* input, unsigned length, std::uint8_t* output = nullptr) override;
  int validatedEncryptSz(const std::uint8_t* input, unsigned length, char* text, unsigned* text_length) override;
  int validatedDecryptSz(const char* text, std::uint8_t* output, unsigned* length) override;
  int validatedEncryptSixBitSz(const std::uint8_t* input, unsigned length, char* text, unsigned* text_length);
  int validatedDecryptSixBitSz(const char* text, std::uint8_t* output, unsigned* length);
  // Same sum as encrypt_text makes for a group of 7 and 5 CRC characters: 20 bytes with a CRC need
  // 20 + 2 + 7 = 29.
  static int GetOutputBufferSize(int length, bool crc) { return length + length / 7 + (crc ? 7 : 2); }
  // Here a group is 3 bytes: 20 bytes with a CRC need 20 + 6 + 8 = 34.
  static int GetOutputBufferSizeSixBit(int length, bool crc) { return length + length / 3 + (crc ? 8 : 2); }
  int LastError() const { return m_iLastError; }

 private:
  std::uint16_t next();
  int encrypt_text(bool six_bit, const std::uint8_t* input, unsigned length, char* text, unsigned* text_length);
  int decrypt_text(bool six_bit, const char* text, std::uint8_t* output, unsigned* length);

  bool m_blStateAllocOK = false;
  std::unique_ptr<std::uint16_t[]> m_pwState;
  std::uint16_t m_wX = 0;
  std::uint16_t m_wY = 0;
  int m_iLastError = 0;
};

}  // namespace torvex::deploy
