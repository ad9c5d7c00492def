// Little-endian field-by-field writing and bounded reading of the server's
// file records.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vezo {

class ByteWriter {
 public:
  void u8(uint8_t v) { data_.push_back(v); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; i++) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  // A fixed-width text field: the text cut to width - 1 bytes, NUL-padded.
  void text(const char* s, size_t width) {
    size_t n = s ? strnlen(s, width - 1) : 0;
    data_.insert(data_.end(), s, s + n);
    data_.insert(data_.end(), width - n, 0);
  }
  void zeros(size_t n) { data_.insert(data_.end(), n, 0); }
  // A NUL-terminated string (a single NUL for null).
  void cstring(const char* s) {
    if (s) data_.insert(data_.end(), s, s + strlen(s));
    data_.push_back(0);
  }
  size_t size() const { return data_.size(); }
  std::vector<uint8_t>& data() { return data_; }

 private:
  std::vector<uint8_t> data_;
};

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool ok() const { return ok_; }
  size_t position() const { return pos_; }
  size_t remaining() const { return ok_ ? size_ - pos_ : 0; }
  bool need(size_t n) {
    if (!ok_ || size_ - pos_ < n) ok_ = false;
    return ok_;
  }
  uint8_t u8() {
    if (!need(1)) return 0;
    return data_[pos_++];
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(data_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return v;
  }
  // A fixed-width text field into out (always NUL-terminated).
  void text(char* out, size_t width) {
    if (!need(width)) {
      out[0] = '\0';
      return;
    }
    size_t n = strnlen(reinterpret_cast<const char*>(data_ + pos_), width);
    if (n == width) n = width - 1;
    memcpy(out, data_ + pos_, n);
    out[n] = '\0';
    pos_ += width;
  }
  void skip(size_t n) {
    if (need(n)) pos_ += n;
  }
  // A NUL-terminated string; fails when the data end first.
  std::string cstring() {
    if (!ok_) return {};
    const void* end = memchr(data_ + pos_, 0, size_ - pos_);
    if (end == nullptr) {
      ok_ = false;
      return {};
    }
    size_t n = static_cast<const uint8_t*>(end) - (data_ + pos_);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n + 1;
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace vezo
