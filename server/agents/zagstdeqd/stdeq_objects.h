// Helpers the agent's source files share to lay out registry objects.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "framework/lib.h"
#include "framework/obj.h"

namespace zagstdeqd::objects {

// memcpy is used because value offsets needn't be aligned for an int.
inline void put_int(char* d, unsigned at, std::int32_t v) { std::memcpy(d + at, &v, 4); }
inline std::int32_t get_int(const char* d, unsigned at) {
  std::int32_t v;
  std::memcpy(&v, d + at, 4);
  return v;
}
// room must be at least 1. The field is cleared first, so no old bytes remain after a shorter
// text, and longer text is cut to room - 1, which keeps a terminating zero.
inline void put_text(char* d, unsigned at, unsigned room, const std::string& text) {
  std::memset(d + at, 0, room);
  std::memcpy(d + at, text.data(), std::min<std::size_t>(text.size(), room - 1));
}

struct Item {
  const char* name;
  unsigned short size;
  unsigned char type;
  unsigned char access;
  // Offset of the item's value within the object's data area.
  unsigned at;
  item_action_t action;
};

inline obj_t* make_object(Q_NODE** q, const std::string& path, int indexed, unsigned size, const Item* items,
                          unsigned count) {
  obj_t* obj = create_obj(q, get_id(), path.c_str(), indexed, size, count);
  if (obj == nullptr) return nullptr;
  char* d = obj->data();
  info_t* info = obj->info();
  // Each info entry points into the object's own data, so at plus size has to stay within the size
  // given to create_obj.
  for (unsigned i = 0; i < count; ++i)
    init_info(static_cast<unsigned short>(i), &info[i], items[i].name, items[i].size, items[i].type,
              items[i].access, STATE_ENABLED, d + items[i].at, items[i].action);
  return obj;
}

}  // namespace zagstdeqd::objects
