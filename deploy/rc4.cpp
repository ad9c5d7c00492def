/*
 * Enciphers and deciphers by exclusive-or with a keystream drawn from a 256-byte table. prepareKey
 * fills the table, and transmute then takes one next() per byte, also when the shared text
 * routines call it. The position carries over between calls, so both ends must process the same
 * byte counts in the same order.
 */
#include "deploy/rc4.h"

#include "deploy/binTrans.h"

namespace torvex::deploy {

namespace {
// The protocol's exchange: three exclusive-ors, so an element exchanged with
// itself becomes 0.
template <typename T>
void xor_exchange(T& a, T& b) {
  a ^= b;
  b ^= a;
  a ^= b;
}
}  // namespace

int rc4::prepareKey(const std::uint8_t* key, unsigned length) {
  if (key == nullptr || length == 0) return kSsCheckFailed;
  for (unsigned i = 0; i < 256; ++i) m_pbState[i] = static_cast<std::uint8_t>(i);
  m_wX = m_wY = 0;
  unsigned j = 0, k = 0;
  for (unsigned i = 0; i < 256; ++i) {
    j = (j + m_pbState[i] + key[k]) & 0xFF;
    // When j equals i the entry turns 0, so std::swap here would give a different keystream.
    xor_exchange(m_pbState[i], m_pbState[j]);
    k = (k + 1) % length;
  }
  return kSsOk;
}

std::uint8_t rc4::next() {
  m_wX = static_cast<std::uint16_t>((m_wX + 1) & 0xFF);
  m_wY = static_cast<std::uint16_t>((m_wY + m_pbState[m_wX]) & 0xFF);
  xor_exchange(m_pbState[m_wX], m_pbState[m_wY]);
  // Read after the exchange; if both indices are equal, both terms are 0 and m_pbState[0] is
  // returned.
  return m_pbState[(m_pbState[m_wX] + m_pbState[m_wY]) & 0xFF];
}

int rc4::transmute(const std::uint8_t* input, unsigned length, std::uint8_t* output) {
  std::uint8_t* out = output != nullptr ? output : const_cast<std::uint8_t*>(input);
  for (unsigned i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(input[i] ^ next());
  return kSsOk;
}

int rc4::validatedEncryptSz(const std::uint8_t* input, unsigned length, char* text, unsigned* text_length) {
  m_iLastError = encrypt_text(*this, k8BitForm, 5, input, length, text, text_length);
  return m_iLastError;
}

int rc4::validatedDecryptSz(const char* text, std::uint8_t* output, unsigned* length) {
  m_iLastError = decrypt_text(*this, k8BitForm, 5, 1, false, text, output, length);
  return m_iLastError;
}

}  // namespace torvex::deploy
