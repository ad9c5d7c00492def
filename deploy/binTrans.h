// Binary data as NUL-free text, the two layouts of the deployment protocol:
//   8-bit form: characters 0x80..0xFF, 7 data bits each, a group character
//               after every 7 bytes carrying their top bits;
//   7-bit form: characters 0x40..0x7F, 6 data bits each, a group character
//               after every 3 bytes carrying their top two bits.
// Result codes are the secure session's (0, 1 memory, 2 room, 3 overlap, 4
// nothing held).
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvex::deploy {

class binTrans {
 public:
  binTrans() = default;
  binTrans(const void* bytes, unsigned length);
  explicit binTrans(int value);
  ~binTrans();
  binTrans(const binTrans&) = delete;
  binTrans& operator=(const binTrans&) = delete;

  // The held bytes in a text form: 4 when nothing was given, 1 when the held
  // length is 0, else the encoder's answer.
  int get8BitSz(char* text, unsigned* length) const;
  int get7BitSz(char* text, unsigned* length) const;

  // Encode n bytes; *length: room in, characters written (NUL not counted) out.
  static int encodeBufTo8BitSz(const void* bytes, unsigned n, char* text, unsigned* length);
  static int encodeBufTo7BitSz(const void* bytes, unsigned n, char* text, unsigned* length);
  // Decode a text of text_len characters into out (room bytes; the bytes and
  // a NUL are written, never beyond room: what does not fit is left out).
  // *out_len: the byte count. The output may be the text itself.
  static int decodeBufFrom8BitSz(const char* text, unsigned text_len, void* out, unsigned room, unsigned* out_len);
  static int decodeBufFrom7BitSz(const char* text, unsigned text_len, void* out, unsigned room, unsigned* out_len);
  // Decodes the text in place and reads the decimal number its bytes spell.
  static int decodeIntFrom8BitSz(char* text, unsigned length);
  static int decodeIntFrom7BitSz(char* text, unsigned length);
  static unsigned sizeNeeded8Bit(unsigned n) { return n + n / 7 + 2; }
  static unsigned sizeNeeded7Bit(unsigned n) { return n + n / 3 + 2; }
  // Bytes a text of text_len characters decodes to.
  static unsigned decodedSize8Bit(unsigned text_len);
  static unsigned decodedSize7Bit(unsigned text_len);

 private:
  bool m_blInitialized = false;
  std::uint8_t* m_pbBinBufPtr = nullptr;
  unsigned m_iBinBufLen = 0;
};

// One text form: the marker bit, the high bits each byte leaves to the group
// character, and the bytes per group. Encoder and decoder in one piece, also
// used by the stream ciphers, which encipher while they encode.
struct TextForm {
  unsigned high_bits;   // 1 or 2
  std::uint8_t marker;  // 0x80 or 0x40
  unsigned group;       // 7 or 3

  std::uint8_t low_mask() const { return static_cast<std::uint8_t>(0xFF >> high_bits); }
  std::uint8_t top_mask() const { return static_cast<std::uint8_t>(~low_mask()); }
  unsigned needed(unsigned n) const { return n + n / group + 2; }
  unsigned decoded_size(unsigned text_len) const;
};

inline constexpr TextForm k8BitForm{1, 0x80, 7};
inline constexpr TextForm k7BitForm{2, 0x40, 3};

// Writes bytes in a text form, one at a time; flush() ends a partial group.
class TextEncoder {
 public:
  TextEncoder(const TextForm& form, char* out) : f_(form), out_(reinterpret_cast<std::uint8_t*>(out)) {}
  void put(std::uint8_t byte);
  void flush();
  unsigned written() const { return n_; }

 private:
  const TextForm& f_;
  std::uint8_t* out_;
  unsigned n_ = 0;
  unsigned k_ = 0;        // bytes in the current group
  std::uint8_t bits_ = 0; // the group's collected high bits
};

// Reads the bytes of a text form (runs of data characters, each followed by
// its group character; the text's last character is the final group's).
class TextDecoder {
 public:
  TextDecoder(const TextForm& form, const char* text, unsigned len)
      : f_(form), t_(reinterpret_cast<const std::uint8_t*>(text)), len_(len) {
    start_run();
  }
  bool next(std::uint8_t& byte);

 private:
  void start_run();
  const TextForm& f_;
  const std::uint8_t* t_;
  unsigned len_;
  unsigned pos_ = 0;    // next data character
  unsigned end_ = 0;    // the run's group character
  unsigned k_ = 0;      // data characters taken from the run
  std::uint8_t group_ = 0;
};

}  // namespace torvex::deploy
