// Item access inside the drive-array agent's records (the agent's own
// helpers, shared by its source files).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "framework/obj.h"

namespace zagarrayd::items {

inline int get_int(const obj_t* o, int item) {
  std::int32_t v;
  std::memcpy(&v, o->info()[item].value(), 4);
  return v;
}
inline void set_int(obj_t* o, int item, std::int64_t value) {
  const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  std::memcpy(o->info()[item].value(), &v, 4);
}
inline void set_text(obj_t* o, int item, const std::string& text, std::size_t max = 255) {
  info_t& info = o->info()[item];
  std::memset(info.value(), 0, info.size);
  std::memcpy(info.value(), text.data(), std::min({text.size(), max, static_cast<std::size_t>(info.size) - 1}));
}
inline void set_raw(obj_t* o, int item, const std::vector<std::uint8_t>& bytes) {
  info_t& info = o->info()[item];
  std::memset(info.value(), 0, info.size);
  const std::size_t n = std::min<std::size_t>(bytes.size(), info.size);
  if (n > 0) std::memcpy(info.value(), bytes.data(), n);
  info.bytes_inuse = static_cast<std::uint16_t>(n);
}
// The bytes in use of a raw item.
inline std::vector<std::uint8_t> get_raw(const obj_t* o, int item) {
  const info_t& info = o->info()[item];
  const auto* v = reinterpret_cast<const std::uint8_t*>(info.value());
  return std::vector<std::uint8_t>(v, v + std::min(info.bytes_inuse, info.size));
}
// A text field of a reply: at most n characters, up to the first NUL.
inline std::string field(const std::uint8_t* b, std::size_t n) {
  std::size_t len = 0;
  while (len < n && b[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(b), len);
}
// "dir/file.i.j..."
inline std::string path(const char* dir, const char* file, std::initializer_list<int> index) {
  std::string p = std::string(dir) + "/" + file;
  for (int i : index) p += "." + std::to_string(i);
  return p;
}

}  // namespace zagarrayd::items
