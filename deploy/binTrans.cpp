/*
 * Turns bytes into text without NULs and back by moving each byte's high bits into a group
 * character shared by its run. One encoder and one decoder serve both forms, with a TextForm
 * supplying marker, masks and group size. The binTrans calls pass a form down to encode or decode,
 * which drive TextEncoder and TextDecoder byte by byte. After the last put() an encoder needs
 * flush(), or a partial group loses its high bits.
 */
#include "deploy/binTrans.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace torvex::deploy {

// Counts the data characters run by run and leaves out the group character ending each run. In the
// 8-bit form 10 characters make runs of 7 and 1, so 8 bytes; 0 or 1 characters give 0.
unsigned TextForm::decoded_size(unsigned text_len) const {
  unsigned total = 0;
  for (unsigned pos = 0; text_len > 0 && pos < text_len - 1;) {
    const unsigned end = pos + group < text_len - 1 ? pos + group : text_len - 1;
    total += end - pos;
    pos = end + 1;
  }
  return total;
}

void TextEncoder::put(std::uint8_t byte) {
  out_[n_++] = static_cast<std::uint8_t>(f_.marker | (byte & f_.low_mask()));
  ++k_;
  // k_ is raised first so that the bits land below the marker: in the 7-bit form the three bytes
  // of a group shift by 2, 4 and 6, filling 0x30, 0x0C and 0x03.
  bits_ = static_cast<std::uint8_t>(bits_ | ((byte & f_.top_mask()) >> (k_ * f_.high_bits)));
  if (k_ == f_.group) flush();
}

void TextEncoder::flush() {
  if (k_ == 0) return;
  out_[n_++] = static_cast<std::uint8_t>(f_.marker | bits_);
  k_ = 0;
  bits_ = 0;
}

void TextDecoder::start_run() {
  k_ = 0;
  if (len_ == 0 || pos_ >= len_ - 1) {
    end_ = pos_;
    return;
  }
  end_ = pos_ + f_.group < len_ - 1 ? pos_ + f_.group : len_ - 1;
  group_ = t_[end_];
}

bool TextDecoder::next(std::uint8_t& byte) {
  while (len_ > 0 && pos_ < len_ - 1) {
    if (pos_ < end_) {
      const std::uint8_t c = t_[pos_++];
      ++k_;
      // Undoes the encoder's shift with the same k_; the top mask drops the marker and the other
      // bytes' bits.
      byte = static_cast<std::uint8_t>((c & f_.low_mask()) |
                                       ((static_cast<unsigned>(group_) << (k_ * f_.high_bits)) & f_.top_mask()));
      return true;
    }
    pos_ = end_ + 1;
    start_run();
  }
  return false;
}

namespace {

int encode(const TextForm& f, const void* bytes, unsigned n, char* text, unsigned* length) {
  if (length == nullptr || (text == nullptr && *length > 0)) return 2;
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  const auto* t = reinterpret_cast<const std::uint8_t*>(text);
  if (n > 0 && t >= in && t < in + n) return 3;
  // Room for data, group characters and NUL: 8 bytes in the 8-bit form need 8 + 1 + 2 = 11,
  // exactly 10 characters and the NUL. A null text with room 0 also ends here.
  if (*length < f.needed(n)) return 2;
  TextEncoder enc(f, text);
  for (unsigned i = 0; i < n; ++i) enc.put(in[i]);
  enc.flush();
  text[enc.written()] = '\0';
  *length = enc.written();
  return 0;
}

// Stops one byte short of room to keep a place for the NUL, and still returns 0 when bytes were
// left out. Decoding in place works because no byte is written beyond the character it was read
// from.
int decode(const TextForm& f, const char* text, unsigned text_len, void* out, unsigned room, unsigned* out_len) {
  auto* o = static_cast<std::uint8_t*>(out);
  unsigned n = 0;
  TextDecoder dec(f, text, text_len);
  std::uint8_t b;
  while (n + 1 < room && dec.next(b)) o[n++] = b;
  if (room > 0) o[n] = 0;
  if (out_len != nullptr) *out_len = n;
  return 0;
}

int decode_int(const TextForm& f, char* text, unsigned length) {
  unsigned n = 0;
  decode(f, text, length, text, length + 1, &n);
  return std::atoi(text);
}

}  // namespace

binTrans::binTrans(const void* bytes, unsigned length) : m_blInitialized(true) {
  if (length == 0) return;
  m_pbBinBufPtr = new (std::nothrow) std::uint8_t[length];
  if (m_pbBinBufPtr == nullptr) return;
  std::memcpy(m_pbBinBufPtr, bytes, length);
  // Set last, so a nonzero length means the buffer exists; after a failed allocation the getters
  // answer 1.
  m_iBinBufLen = length;
}

binTrans::binTrans(int value) : m_blInitialized(true) {
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, "%d", value);
  m_pbBinBufPtr = new (std::nothrow) std::uint8_t[static_cast<unsigned>(n)];
  if (m_pbBinBufPtr == nullptr) return;
  std::memcpy(m_pbBinBufPtr, digits, static_cast<unsigned>(n));
  m_iBinBufLen = static_cast<unsigned>(n);
}

binTrans::~binTrans() { delete[] m_pbBinBufPtr; }

int binTrans::get8BitSz(char* text, unsigned* length) const {
  if (!m_blInitialized) return 4;
  if (m_iBinBufLen == 0) return 1;
  return encodeBufTo8BitSz(m_pbBinBufPtr, m_iBinBufLen, text, length);
}

int binTrans::get7BitSz(char* text, unsigned* length) const {
  if (!m_blInitialized) return 4;
  if (m_iBinBufLen == 0) return 1;
  return encodeBufTo7BitSz(m_pbBinBufPtr, m_iBinBufLen, text, length);
}

int binTrans::encodeBufTo8BitSz(const void* bytes, unsigned n, char* text, unsigned* length) {
  return encode(k8BitForm, bytes, n, text, length);
}
int binTrans::encodeBufTo7BitSz(const void* bytes, unsigned n, char* text, unsigned* length) {
  return encode(k7BitForm, bytes, n, text, length);
}
int binTrans::decodeBufFrom8BitSz(const char* text, unsigned text_len, void* out, unsigned room, unsigned* out_len) {
  return decode(k8BitForm, text, text_len, out, room, out_len);
}
int binTrans::decodeBufFrom7BitSz(const char* text, unsigned text_len, void* out, unsigned room, unsigned* out_len) {
  return decode(k7BitForm, text, text_len, out, room, out_len);
}
int binTrans::decodeIntFrom8BitSz(char* text, unsigned length) { return decode_int(k8BitForm, text, length); }
int binTrans::decodeIntFrom7BitSz(char* text, unsigned length) { return decode_int(k7BitForm, text, length); }
unsigned binTrans::decodedSize8Bit(unsigned text_len) { return k8BitForm.decoded_size(text_len); }
unsigned binTrans::decodedSize7Bit(unsigned text_len) { return k7BitForm.decoded_size(text_len); }

}  // namespace torvex::deploy
