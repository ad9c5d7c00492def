// The 8-bit-state stream cipher of the secure session. Its exchanges are
// three exclusive-ors (an element exchanged with itself becomes 0): part of
// the wire format, so it departs from the published cipher on purpose.
#pragma once

#include "deploy/rcbase.h"

namespace torvex::deploy {

class rc4 : public rcBase {
 public:
  explicit rc4(bool crc) : rcBase(crc) {}
  rc4(const std::uint8_t* key, unsigned length, bool crc) : rcBase(crc) { prepareKey(key, length); }
  // An empty key is refused (18).
  int prepareKey(const std::uint8_t* key, unsigned length) override;
  int prepareKey(const std::uint8_t* key, int length) { return prepareKey(key, static_cast<unsigned>(length < 0 ? 0 : length)); }
  int transmute(const std::uint8_t* input, unsigned length, std::uint8_t* output = nullptr) override;
  int validatedEncryptSz(const std::uint8_t* input, unsigned length, char* text, unsigned* text_length) override;
  int validatedDecryptSz(const char* text, std::uint8_t* output, unsigned* length) override;
  int LastError() const { return m_iLastError; }

 private:
  std::uint8_t next();

  int m_iLastError = 0;
  std::uint8_t m_pbState[256] = {};
  std::uint16_t m_wX = 0;
  std::uint16_t m_wY = 0;
};

}  // namespace torvex::deploy
