// Rack data for the rack agent's tests and fuzz targets: the keys of a fake
// dispatch-library binding, rack list entries and the records of a rack
// shaped like the shipped one (a server enclosure and two power enclosures
// with six supplies each).
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "server/agents/zagrackd/rack_bind.h"

namespace zagrackd::testing {

using Records = std::map<std::string, std::vector<std::uint8_t>>;

inline std::string key(char letter, int address, int sub, int type) {
  return std::string(1, letter) + ":" + std::to_string(address) + ":" + std::to_string(sub) + ":" +
         std::to_string(type);
}

// Rack list entry i: product, own, previous and next addresses, zone, serial.
inline void entry(std::vector<std::uint8_t>& p, int i, int product, int own, int previous, int next, int zone,
                  const char* serial) {
  std::uint8_t* e = p.data() + 4 + 32 * i;
  e[5] = static_cast<std::uint8_t>(product);
  e[7] = own & 0xFF, e[8] = static_cast<std::uint8_t>(own >> 8);
  e[9] = previous & 0xFF, e[10] = static_cast<std::uint8_t>(previous >> 8);
  e[11] = next & 0xFF, e[12] = static_cast<std::uint8_t>(next >> 8);
  e[15] = static_cast<std::uint8_t>(zone);
  std::strncpy(reinterpret_cast<char*>(e + 16), serial, 16);
}

// The shipped rack's shape: server enclosure 0x0110, power enclosures 0x0120
// (zone 2) and 0x0130 (zone 4).
inline Records shipped_rack() {
  Records r;
  std::vector<std::uint8_t> list(260, 0);
  list[0] = 3;
  entry(list, 0, 2, 0x0110, 0, 0x0120, 1, "SRV-ENC-0001");
  entry(list, 1, 3, 0x0120, 0x0110, 0x0130, 2, "PWR-ENC-0002");
  entry(list, 2, 3, 0x0130, 0x0120, 0, 4, "PWR-ENC-0003");
  for (int i = 0; i < 3; ++i) list[4 + 32 * i + 13] = 1, list[4 + 32 * i + 14] = 0x20;  // firmware 1.32
  r[key('D', 0, 0, 1)] = list;
  std::vector<std::uint8_t> bays(44, 0);
  bays[0] = 6;
  for (int b = 0; b < 6; ++b) bays[4 + 5 * b + 3] = 4;
  r[key('D', 0x0110, 0, 2)] = std::vector<std::uint8_t>(44, 0);
  r[key('H', 0x0110, 0, 5)] = {28, 0xF0, 0xF1, 0, 0x04, 3, 3, 1};
  r[key('S', 0x0110, 2, 11)] = std::vector<std::uint8_t>(100, 0);
  std::memcpy(r[key('S', 0x0110, 2, 11)].data(), "Rack One", 8);
  for (int a : {0x0120, 0x0130}) {
    r[key('D', a, 0, 2)] = bays;
    r[key('H', a, 0, 4)] = {33, 31, 32, 1, 0, 0};
    for (int b = 1; b <= 6; ++b)
      r[key('H', a, b, 3)] = {1, 0, 0x20, 3, 0, 0x10, 0, 0, 0, 0, 0xE6, 0, 25, 40, 50, 35, 45, 60, 3, 1, 5};
  }
  return r;
}

// A fake binding: the item read and the client start given, the rest of a
// working client (the shipped rack's addresses, own address 0xB4).
inline void fake_addresses(uint16_t* rack, uint8_t* own) {
  if (rack) *rack = 0x0110;
  if (own) *own = 0xB4;
}
inline alert_handler_t* fake_setup(alert_callback_t) {
  static alert_handler_t handle{};
  return &handle;
}
inline void bind_fake(RackBindings& b, decltype(RackBindings::get_data_item) get_item,
                      decltype(RackBindings::run_dispatch_client) run) {
  b.get_data_item = get_item;
  b.get_local_addresses = fake_addresses;
  b.run_dispatch_client = run;
  b.end_dispatch_client = [] { return 0; };
  b.setup_alert_handler = fake_setup;
  b.remove_alert_handler = [](alert_handler_t*) { return 0; };
  b.dispatch_client_state = [] { return 0; };
}

}  // namespace zagrackd::testing
