// The rack agent over a fake dispatch-library binding, for the rack fuzz
// targets: the library's answers come from a table of records (the shipped
// rack's shape: a server enclosure and two power enclosures with six
// supplies) or, when a source is set, from the fuzz input.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/obj.h"
#include "fuzz/fuzz_common.h"
#include "server/agents/zagrackd/rack_agent.h"
#include "server/agents/zagrackd/rack_bind.h"
#include "server/agents/zagrackd/testing/rack_fixture.h"

namespace torvex::fuzz::rack {

using Records = zagrackd::testing::Records;

inline Records& records() {
  static Records r;
  return r;
}
// When set, answers every item read instead of the table: the payload bytes
// (at most `room`) or false for a failed read.
inline std::function<bool(std::uint8_t* payload, int room, int& length)>& source() {
  static std::function<bool(std::uint8_t*, int, int&)> s;
  return s;
}

using zagrackd::testing::key;

inline int get_item(char letter, uint16_t address, uint8_t sub, int type, data_item_t* item, int) {
  const int size = ipmb::item_size(type);
  if (size < 12) return -0x100;
  const int room = size - 12;
  item->type = type;
  item->size = size;
  std::memset(item->data, 0, static_cast<std::size_t>(room));
  if (source()) {
    int length = 0;
    if (!source()(item->data, room, length)) return -0x100;
    return 0;
  }
  auto it = records().find(key(static_cast<char>(letter), address, sub, type));
  if (it == records().end()) return -0x100;
  const std::size_t n = std::min<std::size_t>(it->second.size(), static_cast<std::size_t>(room));
  std::memcpy(item->data, it->second.data(), n);
  return 0;
}
inline void bind(zagrackd::RackBindings& b) {
  zagrackd::testing::bind_fake(b, get_item, [](int) { return 0; });
}

// The shipped rack's shape, with the server enclosure's bay and its other
// memory blocks.
inline void fill_records() {
  Records& r = records();
  r = zagrackd::testing::shipped_rack();
  std::vector<std::uint8_t> server_bays(44, 0);
  server_bays[0] = 1;
  server_bays[4] = 0x11, server_bays[5] = 0x02;
  r[key('D', 0x0110, 0, 2)] = server_bays;
  for (int block = 3; block <= 5; ++block) r[key('S', 0x0110, static_cast<std::uint8_t>(block), 11)] = r[key('S', 0x0110, 2, 11)];
}

// The registry under a private system root; the agent's traps are checked
// (a known trap number on an object of the rack directory).
inline void init_root() {
  const std::string root = scratch_dir() + "/root";
  mkdir(root.c_str(), 0700);
  setenv("TORVEX_ROOT", root.c_str(), 1);
  setenv("TORVEX_RACK_FETCH_RETRY_MS", "0", 1);
  zagrackd::unbind_rack_library();
  zagrackd::set_rack_binder(bind);
}

inline zagrackd::Env env() {
  zagrackd::Env e;
  e.trap = [](obj_t* obj, const int* items, int n, const char*, int id) {
    FUZZ_CHECK(id >= 22001 && id <= 22036);
    FUZZ_CHECK(obj != nullptr && std::strncmp(obj->name, "rack/", 5) == 0);
    for (int i = 0; i < n; ++i) FUZZ_CHECK(items[i] >= 0 && static_cast<unsigned>(items[i]) < obj->item_count);
    return 0;
  };
  e.poll_time = [] { return 30u; };
  e.set_poll = [](unsigned) {};
  e.sleep_ms = [](int ms) { FUZZ_CHECK(ms >= 0); };
  e.random = [] { return 149; };
  return e;
}

inline std::string registry_dir() {
  return std::string(std::getenv("TORVEX_ROOT")) + "/var/spool/torvex/server/registry/rack";
}

}  // namespace torvex::fuzz::rack
