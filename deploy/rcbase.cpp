/*
 * Wraps a stream cipher's transmute in text and binary messages with an optional CRC-32 of the
 * plaintext. Data goes through the cipher first and the CRC second, on one continuing keystream,
 * so deciphering must follow the same order. Arguments, overlap and room are checked before the
 * first transmute, so those refusals leave the cipher's position unchanged.
 */
#include "deploy/rcbase.h"

#include <cstring>
#include <new>

#include "deploy/binTrans.h"
#include "deploy/crc32.h"

namespace torvex::deploy {

bool overlaps(const void* a, std::size_t an, const void* b, std::size_t bn) {
  if (an == 0 || bn == 0) return false;
  const auto x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
  // Half-open ranges: 10 bytes at 100 and a block at 110 only touch, which gives false.
  return x < y + bn && y < x + an;
}

namespace {

void put_le32(std::uint8_t* p, std::uint32_t v) {
  // Lowest byte first whatever the host's order: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

int encrypt_text(rcBase& cipher, const TextForm& form, unsigned crc_chars, const std::uint8_t* input, unsigned n,
                 char* text, unsigned* text_length) {
  if (text_length == nullptr || text == nullptr) return kSsTooSmall;
  // With n 20, a group of 7 and 5 CRC characters this is 20 + 2 + 5 + 2 = 29, the NUL included.
  const unsigned needed = n + n / form.group + (cipher.GetCRCFlag() ? crc_chars : 0) + 2;
  if (overlaps(text, *text_length > needed ? *text_length : needed, input, n)) return kSsOverlap;
  if (*text_length < needed) {
    *text_length = needed;
    return kSsTooSmall;
  }
  TextEncoder enc(form, text);
  std::uint8_t chunk[256];
  for (unsigned done = 0; done < n;) {
    // 600 bytes go as 256, 256 and 88. The chunk size is even, so an even n never yields an odd
    // piece, which rc16 would refuse.
    const unsigned k = n - done < sizeof chunk ? n - done : static_cast<unsigned>(sizeof chunk);
    const int r = cipher.transmute(input + done, k, chunk);
    if (r != kSsOk) return r;
    for (unsigned i = 0; i < k; ++i) enc.put(chunk[i]);
    done += k;
  }
  // Ending the data's group here lets the CRC start a fresh one, so decrypt_text can split it off
  // by counting crc_chars from the end.
  enc.flush();
  if (cipher.GetCRCFlag()) {
    std::uint8_t crc[4];
    put_le32(crc, plain_crc32(input, n));
    const int r = cipher.transmute(crc, 4, nullptr);
    if (r != kSsOk) return r;
    for (std::uint8_t b : crc) enc.put(b);
    enc.flush();
  }
  text[enc.written()] = '\0';
  *text_length = enc.written();
  return kSsOk;
}

int decrypt_text(rcBase& cipher, const TextForm& form, unsigned crc_chars, unsigned term, bool words,
                 const char* text, std::uint8_t* output, unsigned* length) {
  if (text == nullptr || output == nullptr || length == nullptr) return kSsTooSmall;
  const std::size_t total = std::strlen(text);
  // Keeps the narrowing of total to unsigned below lossless.
  if (total > 0xFFFFFFF0u) return kSsTooSmall;
  const bool crc = cipher.GetCRCFlag();
  if (crc && total < crc_chars) return kSsCheckFailed;
  const unsigned data_chars = static_cast<unsigned>(total) - (crc ? crc_chars : 0);
  const unsigned n = form.decoded_size(data_chars);
  if (words && n % 2 != 0) return kSsOddLength;
  // Widened to size_t so that adding term cannot wrap.
  if (static_cast<std::size_t>(n) + term > *length) return kSsTooSmall;
  if (overlaps(output, n + term, text, total)) return kSsOverlap;
  TextDecoder dec(form, text, data_chars);
  for (unsigned i = 0; i < n; ++i) dec.next(output[i]);
  int r = cipher.transmute(output, n, nullptr);
  if (r != kSsOk) return r;
  std::memset(output + n, 0, term);
  if (!crc) return kSsOk;
  *length = n;
  // Larger than the 4 bytes expected, so a CRC part that decodes to too many bytes is noticed by
  // the count below.
  std::uint8_t part[8];
  unsigned got = 0;
  TextDecoder cdec(form, text + data_chars, crc_chars);
  while (got < sizeof part && cdec.next(part[got])) ++got;
  if (got != 4) return kSsCheckFailed;
  r = cipher.transmute(part, 4, nullptr);
  if (r != kSsOk) return r;
  return get_le32(part) == plain_crc32(output, n) ? kSsOk : kSsCheckFailed;
}

// ---- binary forms ----

int rcBase::validatedEncryptBinary(const std::uint8_t* input, unsigned n, std::uint8_t* output, unsigned* length) {
  if (length == nullptr) return kSsTooSmall;
  const unsigned needed = n + (m_blDoCRC ? 4 : 0);
  if (m_blDoCRC && overlaps(output, needed, input, n)) return kSsOverlap;
  // A null output with bytes due is answered with the needed size, so a caller can ask first and
  // then allocate.
  if (*length < needed || (output == nullptr && needed > 0)) {
    *length = needed;
    return kSsTooSmall;
  }
  std::uint32_t crc = 0;
  // Taken before transmute, while input is certain to be plaintext.
  if (m_blDoCRC) crc = plain_crc32(input, n);
  int r = transmute(input, n, output);
  if (r == kSsOk && m_blDoCRC) {
    put_le32(output + n, crc);
    r = transmute(output + n, 4, nullptr);
  }
  *length = needed;
  return r;
}

int rcBase::validatedDecryptBinary(const std::uint8_t* input, unsigned n, std::uint8_t* output, unsigned* length) {
  if (length == nullptr) return kSsTooSmall;
  if (m_blDoCRC && n < 4) return kSsCheckFailed;
  const unsigned data = n - (m_blDoCRC ? 4 : 0);
  // Checked only with a CRC; without one, output may be the input buffer itself.
  if (m_blDoCRC && overlaps(output, data, input, n)) return kSsOverlap;
  if (*length < data || (output == nullptr && data > 0)) {
    *length = data;
    return kSsTooSmall;
  }
  int r = transmute(input, data, output);
  if (r != kSsOk) return r;
  if (m_blDoCRC) {
    std::uint8_t crc[4];
    // Deciphered in a copy because transmute works in place here and input is const.
    std::memcpy(crc, input + data, 4);
    r = transmute(crc, 4, nullptr);
    if (r != kSsOk) return r;
    // On a mismatch output already holds the deciphered bytes, but *length keeps the caller's
    // value.
    if (get_le32(crc) != plain_crc32(output, data)) return kSsCheckFailed;
  }
  *length = data;
  return kSsOk;
}

}  // namespace torvex::deploy
