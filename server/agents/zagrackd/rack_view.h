// The rack agent's view of the rack through the dispatch library: the rack's
// component list, the local controller with its health and information
// blocks, and up to two power enclosures with their bays.
#pragma once

#include <cstdint>
#include <string>

#include "vqxchif/ipmb/ipmb.h"

namespace zagrackd {

// One library object with its status word: bit 0 the last fetch failed,
// bit 1 the buffer holds valid data.
struct RackObject {
  alignas(8) std::uint8_t bytes[320] = {};
  std::uint32_t status = 0;
  bool valid() const { return (status & 2) && !(status & 1); }
  data_item_t* item() { return reinterpret_cast<data_item_t*>(bytes); }
  const std::uint8_t* payload() const { return bytes + 12; }
  int count() const { return payload()[0] | (payload()[1] << 8) | (payload()[2] << 16) | (payload()[3] << 24); }
};

struct Neighbours {
  std::uint16_t a = 0, b = 0;  // A: entry bytes 11-12 (next); B: bytes 9-10 (previous)
  std::string serial_a, serial_b;
};

struct LocalController {
  std::string serial;
  Neighbours neighbours;
  RackObject health;   // "H" type 5
  RackObject info[7];  // "S" type 11, sub-indexes 2 to 6
  RackObject fru[3];   // "P", "C", "B" (refused by the library)
};

constexpr int kMaxBays = 6;

struct Component {
  std::uint16_t address = 0;
  int position = 0;
  std::string serial;
  Neighbours neighbours;
  RackObject health;   // "H" type 4
  RackObject info6;    // "S" type 11 sub-index 6
  RackObject chassis;  // "D" type 2
  RackObject fru[3];
  int bays = 0;
  RackObject bay_health[kMaxBays];  // "H" type 3, sub-index = bay
  RackObject bay_fru[kMaxBays];
};

struct RackView {
  std::uint32_t status = 0;
  std::uint16_t rack_address = 0;
  std::uint8_t own_address = 0;
  RackObject rack_list;      // "D" type 1
  RackObject local_chassis;  // "D" rack address type 2
  LocalController local;
  int component_count = 0;
  Component components[2];
  // Set by refresh_topology when something went unread for want of an
  // answer (the rack list, the rack's own address, or an object whose
  // request timed out or found the dispatch service busy or gone): read
  // again on the next poll. An object the rack answers it does not have
  // does not set it.
  bool incomplete = false;
};

// Rack component list entry fields.
constexpr int kEntry = 32;
std::uint16_t entry_word(const RackObject& list, int entry, int at);
std::string entry_serial(const RackObject& list, int entry);

// What tells whether the agent has been asked to stop (null: never): the
// waits a stop can land in (start-up, fetches, alert decoders) then end.
void set_rack_stopping(bool (*asked)());
bool rack_stopping();

// get_data_item through the binding; on failure once more after a pause
// (500 ms; TORVEX_RACK_FETCH_RETRY_MS), unless the agent is stopping or the
// library refused the fetch itself without asking the rack (FRU areas, a bad
// key, another type under the key: asked again, it refuses alike). Sets the
// status word; the last status.
int fetch_rack_object(char letter, std::uint16_t address, std::uint8_t sub_index, int type, RackObject& object,
                      int max_age);
// Reloads the view; 0 or the first failing status.
int refresh_topology(RackView& view, int max_age);

}  // namespace zagrackd
