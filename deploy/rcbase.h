// The stream ciphers of the deployment protocol's secure session: this base
// with the binary forms and the CRC switch, the 8-bit-state cipher rc4
// (rc4.h) and the 16-bit-state cipher rc16 (rc16.h). Both encipher raw bytes and write text forms
// (binTrans.h) whose characters are never 0, optionally followed by the
// enciphered CRC-32 of the plaintext. Result codes are the secure session's:
// 0, 1 memory, 2 room (the needed size written back where stated), 3 output
// overlaps the input, 4 no state (rc16), 16 odd length (rc16), 18 check
// failed (CRC mismatch, input shorter than its CRC part, empty key).
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvex::deploy {

enum SsResult {
  kSsOk = 0,
  kSsNoMemory = 1,
  kSsTooSmall = 2,
  kSsOverlap = 3,
  kSsNoState = 4,
  kSsUnknownType = 15,
  kSsOddLength = 16,
  kSsWrongState = 17,
  kSsCheckFailed = 18,
};

class rcBase {
 public:
  explicit rcBase(bool crc) : m_blDoCRC(crc) {}
  virtual ~rcBase() = default;
  virtual int prepareKey(const std::uint8_t* key, unsigned length) = 0;
  // Enciphers or deciphers length bytes (in place when output is null).
  virtual int transmute(const std::uint8_t* input, unsigned length, std::uint8_t* output) = 0;
  virtual int validatedDecryptSz(const char* text, std::uint8_t* output, unsigned* length) = 0;
  virtual int validatedEncryptSz(const std::uint8_t* input, unsigned length, char* text, unsigned* text_length) = 0;

  int validatedEncryptBinary(const std::uint8_t* input, unsigned n, std::uint8_t* output, unsigned* length);
  int validatedDecryptBinary(const std::uint8_t* input, unsigned n, std::uint8_t* output, unsigned* length);
  void SetCRCFlag(bool on) { m_blDoCRC = on; }
  bool GetCRCFlag() const { return m_blDoCRC; }

 protected:
  bool m_blDoCRC;
};

// True when [a, a + an) and [b, b + bn) share a byte.
bool overlaps(const void* a, std::size_t an, const void* b, std::size_t bn);

struct TextForm;
// The text forms of both ciphers: enciphers the bytes while writing them in
// the form, then the enciphered CRC (crc_chars characters) with a group of
// its own and a NUL; and back, the output getting the data and a terminator
// of term bytes (words: the data is 16-bit words). The room is checked before
// the keystream moves.
int encrypt_text(rcBase& cipher, const TextForm& form, unsigned crc_chars, const std::uint8_t* input, unsigned n,
                 char* text, unsigned* text_length);
int decrypt_text(rcBase& cipher, const TextForm& form, unsigned crc_chars, unsigned term, bool words,
                 const char* text, std::uint8_t* output, unsigned* length);

}  // namespace torvex::deploy
