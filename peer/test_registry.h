// Test support: registry object files written as a collector agent writes them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "framework/obj.h"

namespace torvex::peer::testing {

// One item of a registry object to be written. Its position in the vector given to write_object
// becomes its item number, the number a trap message refers to.
struct item {
  std::string name;
  unsigned char type = ITEM_SIGNED;
  std::vector<std::uint8_t> value;  // value bytes (size = max(value, size))
  unsigned short size = 0;          // 0: the value's length (4 for numbers)
  unsigned char access = ACCESS_RD;
  unsigned char state = STATE_ENABLED;
};

// The value is stored as four bytes in host order; a negative number is passed as its unsigned bit
// pattern.
inline item num(const std::string& name, std::uint32_t v, unsigned char type = ITEM_SIGNED) {
  item i;
  i.name = name;
  i.type = type;
  i.value.resize(4);
  std::memcpy(i.value.data(), &v, 4);
  return i;
}

// The terminating NUL is part of the value, so "abc" takes 4 bytes when size is 0.
inline item text(const std::string& name, const std::string& s, unsigned short size = 0) {
  item i;
  i.name = name;
  i.type = ITEM_STRING;
  i.value.assign(s.begin(), s.end());
  i.value.push_back(0);
  i.size = size;
  return i;
}

// Writes the object file `path` (absolute) with `items`, owner mailbox `mbox`.
inline bool write_object(const std::string& path, const std::vector<item>& items, int mbox = 4242) {
  // This sum must use the same size rule as the copy loop below, which advances through the data
  // area by it: a number and a text of size 16 need 4 + 16 = 20 bytes.
  unsigned data = 0;
  for (const auto& it : items) data += it.size ? it.size : static_cast<unsigned>(it.value.size());
  register_mbox(mbox);
  obj_t* o = create_obj(nullptr, 1, path.c_str(), 0, data, static_cast<unsigned>(items.size()));
  if (!o) return false;
  char* v = o->data();
  for (std::size_t k = 0; k < items.size(); ++k) {
    const auto& it = items[k];
    unsigned short sz = it.size ? it.size : static_cast<unsigned short>(it.value.size());
    std::memcpy(v, it.value.data(), std::min<std::size_t>(sz, it.value.size()));
    init_info(static_cast<unsigned short>(k), &o->info()[k], it.name.c_str(), sz, it.type, it.access,
              it.state, v, nullptr);
    // For these types the length in use is recorded apart from the reserved size: 6 value bytes
    // with size 16 give 6.
    if (it.type == ITEM_RAW || it.type == ITEM_IPADDR)
      o->info()[k].bytes_inuse = static_cast<std::uint16_t>(it.value.size());
    v += sz;
  }
  int r = log_data(o);
  free_obj(o);
  return r == 0;
}

}  // namespace torvex::peer::testing
