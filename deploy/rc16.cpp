/*
 * A stream cipher built like RC4 but on 16-bit words, with a permutation of 65536 entries as its
 * state. prepareKey shuffles the table, next draws one keystream word, and transmute XORs those
 * words into the data, so the same call encrypts and decrypts. Each word drawn advances the state,
 * so both sides must start from the same key setup and process the data in the same order. The
 * text methods hand this object to the shared helpers, which use the chosen text form.
 */
#include "deploy/rc16.h"

#include <new>

#include "deploy/binTrans.h"

namespace torvex::deploy {

rc16::rc16(bool crc) : rcBase(crc) {
  // The table takes 128 KiB. With nothrow a failed allocation leaves a null pointer, which the
  // flag records, and the public methods then answer kSsNoState.
  m_pwState.reset(new (std::nothrow) std::uint16_t[65536]);
  m_blStateAllocOK = m_pwState != nullptr;
  if (!m_blStateAllocOK) m_iLastError = kSsNoMemory;
}

rc16::rc16(const std::uint8_t* key, unsigned length, bool crc) : rc16(crc) { prepareKey(key, length); }

int rc16::prepareKey(const std::uint8_t* key, unsigned length) {
  if (!m_blStateAllocOK) return kSsNoState;
  if (key == nullptr || length == 0) return kSsCheckFailed;
  // Rounds up, so an odd last byte still counts, with zero as its high byte: key bytes 01 02 03
  // give the words 0x0201 and 0x0003.
  const unsigned words = (length + 1) / 2;
  auto word = [&](unsigned w) -> std::uint16_t {
    const std::uint16_t lo = key[2 * w];
    const std::uint16_t hi = 2 * w + 1 < length ? key[2 * w + 1] : 0;
    return static_cast<std::uint16_t>(lo | hi << 8);
  };
  std::uint16_t* s = m_pwState.get();
  for (unsigned i = 0; i < 65536; ++i) s[i] = static_cast<std::uint16_t>(i);
  // Resetting both indices along with the table makes the keystream restart from its beginning for
  // every key setup.
  m_wX = m_wY = 0;
  std::uint16_t j = 0;
  unsigned k = 0;
  for (unsigned i = 0; i < 65536; ++i) {
    // The cast wraps the sum modulo 65536, which keeps j inside the table without a bounds check.
    j = static_cast<std::uint16_t>(j + s[i] + word(k));
    const std::uint16_t t = s[i];
    s[i] = s[j];
    s[j] = t;
    k = (k + 1) % words;
  }
  return kSsOk;
}

// Does not test for a missing table, so callers must check m_blStateAllocOK first.
std::uint16_t rc16::next() {
  std::uint16_t* s = m_pwState.get();
  m_wX = static_cast<std::uint16_t>(m_wX + 1);
  m_wY = static_cast<std::uint16_t>(m_wY + s[m_wX]);
  const std::uint16_t t = s[m_wX];
  s[m_wX] = s[m_wY];
  s[m_wY] = t;
  return s[static_cast<std::uint16_t>(s[m_wX] + s[m_wY])];
}

int rc16::transmute(const std::uint8_t* input, unsigned length, std::uint8_t* output) {
  if (!m_blStateAllocOK) return kSsNoState;
  if (length % 2 != 0) return kSsOddLength;
  // A null output means in place: the input buffer is overwritten and must therefore be writable.
  std::uint8_t* out = output != nullptr ? output : const_cast<std::uint8_t*>(input);
  for (unsigned i = 0; i < length; i += 2) {
    // Words are assembled low byte first whatever the host's byte order, so bytes 34 12 give
    // 0x1234.
    const std::uint16_t w = static_cast<std::uint16_t>(input[i] | input[i + 1] << 8);
    const std::uint16_t o = static_cast<std::uint16_t>(w ^ next());
    out[i] = static_cast<std::uint8_t>(o);
    out[i + 1] = static_cast<std::uint8_t>(o >> 8);
  }
  return kSsOk;
}

int rc16::encrypt_text(bool six_bit, const std::uint8_t* input, unsigned length, char* text, unsigned* text_length) {
  if (!m_blStateAllocOK) return m_iLastError = kSsNoState;
  if (length % 2 != 0) return m_iLastError = kSsOddLength;
  // The deploy:: qualifier is needed because the member of the same name hides the free function.
  m_iLastError = deploy::encrypt_text(*this, six_bit ? k7BitForm : k8BitForm, six_bit ? 6 : 5, input, length, text,
                                      text_length);
  return m_iLastError;
}

int rc16::decrypt_text(bool six_bit, const char* text, std::uint8_t* output, unsigned* length) {
  if (!m_blStateAllocOK) return m_iLastError = kSsNoState;
  m_iLastError = deploy::decrypt_text(*this, six_bit ? k7BitForm : k8BitForm, six_bit ? 6 : 5, 2, true, text, output,
                                      length);
  return m_iLastError;
}

// Text made here must be read back with validatedDecryptSz, as the SixBit pair uses a different
// form.
int rc16::validatedEncryptSz(const std::uint8_t* input, unsigned length, char* text, unsigned* text_length) {
  return encrypt_text(false, input, length, text, text_length);
}
int rc16::validatedDecryptSz(const char* text, std::uint8_t* output, unsigned* length) {
  return decrypt_text(false, text, output, length);
}
int rc16::validatedEncryptSixBitSz(const std::uint8_t* input, unsigned length, char* text, unsigned* text_length) {
  return encrypt_text(true, input, length, text, text_length);
}
int rc16::validatedDecryptSixBitSz(const char* text, std::uint8_t* output, unsigned* length) {
  return decrypt_text(true, text, output, length);
}

}  // namespace torvex::deploy
