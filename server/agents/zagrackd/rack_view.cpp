// The topology walk over the dispatch library's objects.
#include "server/agents/zagrackd/rack_view.h"

#include <unistd.h>

#include <cstring>

#include "platform/override.h"
#include "server/agents/zagrackd/rack_bind.h"

namespace zagrackd {

std::uint16_t entry_word(const RackObject& list, int entry, int at) {
  const std::uint8_t* e = list.payload() + 4 + entry * kEntry;
  return static_cast<std::uint16_t>(e[at] | (e[at + 1] << 8));
}

std::string entry_serial(const RackObject& list, int entry) {
  const char* s = reinterpret_cast<const char*>(list.payload() + 4 + entry * kEntry + 16);
  return std::string(s, strnlen(s, 16));
}

namespace {

bool (*g_stopping)() = nullptr;

// The status word after a fetch: bit 0 failed, bit 1 read.
void mark_fetched(RackObject& object, int r) {
  if (r != 0)
    object.status = (object.status | 1) & ~2u;
  else
    object.status = (object.status & ~1u) | 2;
}

}  // namespace

void set_rack_stopping(bool (*asked)()) { g_stopping = asked; }
bool rack_stopping() { return g_stopping != nullptr && g_stopping(); }

namespace {

// A refusal the library makes itself, without asking the rack (FRU areas are
// switched off in this system, a key it cannot make, another type cached
// under the key): the same call half a second later is refused alike. Waited
// for, the FRU areas alone (21 on the shipped rack) held the first walk, and
// the rack condition with it, back by ten seconds.
bool refused_unasked(int status) {
  if (status >= 0) return false;
  const unsigned bits = static_cast<unsigned>(-static_cast<long long>(status));
  return (bits & ~static_cast<unsigned>(IPMB_FRU_DATA | IPMB_KEY | IPMB_MIB_DATA)) == 0;
}

}  // namespace

int fetch_rack_object(char letter, std::uint16_t address, std::uint8_t sub_index, int type, RackObject& object,
                      int max_age) {
  int r = rb_get_data_item(letter, address, sub_index, type, object.item(), max_age);
  if (r != 0 && !refused_unasked(r) && !rack_stopping()) {
    usleep(static_cast<useconds_t>(torvex::env_override("TORVEX_RACK_FETCH_RETRY_MS", 500, 60000)) * 1000);
    r = rb_get_data_item(letter, address, sub_index, type, object.item(), max_age);
  }
  mark_fetched(object, r);
  return r;
}

namespace {

// Whether a fetch's failing status is for want of an answer (a time-out, no
// data, the dispatch service's semaphores, handshake, sequence numbers or
// overload, a controller still busy after every back-off), so that the same
// fetch may well succeed later.
bool unanswered(int status) {
  if (status >= 0) return false;
  const unsigned bits = static_cast<unsigned>(-static_cast<long long>(status));
  constexpr unsigned kTransport = IPMB_TRANSACTION_TIMEOUT | IPMB_TRANSACTION_NODATA | IPMB_SEMAPHORE |
                                  IPMB_SERVICE_NO_HANDSHAKE | IPMB_NO_SEQUENCE_NUMBER | IPMB_OVERLOAD;
  return (bits & kTransport) != 0 || (bits & 0xFF) == 0xC4;
}

int entries(const RackObject& list) {
  const int n = list.count();
  return n < 0 ? 0 : (n > 8 ? 8 : n);
}

// The serial number of the listed entry with that address (address 0 never matches).
std::string serial_of(const RackObject& list, std::uint16_t address) {
  if (address == 0) return {};
  for (int i = 0; i < entries(list); ++i)
    if (entry_word(list, i, 7) == address) return entry_serial(list, i);
  return {};
}

Neighbours neighbours_of(const RackObject& list, int entry) {
  Neighbours n;
  n.a = entry_word(list, entry, 11);
  n.b = entry_word(list, entry, 9);
  n.serial_a = serial_of(list, n.a);
  n.serial_b = serial_of(list, n.b);
  return n;
}

// A fetch of the topology walk. Once the agent is stopping nothing more is
// asked (each request may wait for its time-out on a busy dispatch service):
// the walk ends with the rest unread.
int walk_fetch(char letter, std::uint16_t address, std::uint8_t sub_index, int type, RackObject& object,
               int max_age) {
  if (!rack_stopping()) return fetch_rack_object(letter, address, sub_index, type, object, max_age);
  mark_fetched(object, -IPMB_TRANSACTION_TIMEOUT);
  return -IPMB_TRANSACTION_TIMEOUT;
}

// Keeps the first failing status and notes one that wants reading again.
struct Outcome {
  RackView& view;
  int first = 0;
  void keep(int r) {
    if (first == 0 && r != 0) first = r;
    if (unanswered(r)) view.incomplete = true;
  }
};

void fetch_frus(std::uint16_t address, RackObject* fru, int max_age, Outcome& out) {
  const char letters[3] = {'P', 'C', 'B'};
  for (int k = 0; k < 3; ++k) out.keep(walk_fetch(letters[k], address, 1, 7 + k, fru[k], max_age));
}

}  // namespace

int refresh_topology(RackView& view, int max_age) {
  view.incomplete = true;
  int r = walk_fetch('D', 0, 0, 1, view.rack_list, max_age);
  if (r != 0) return r;
  // A list with no entry is an answer: nothing more to read.
  if (view.rack_list.count() < 1) {
    view.incomplete = false;
    return 0;
  }
  // The rack's own address is learnt from the list (by whichever process
  // read it first, the dispatch server when it has just started): read after
  // it. Unknown, the local controller's objects would be asked for under the
  // list's own key.
  rb_get_local_addresses(&view.rack_address, &view.own_address);
  if (view.rack_address == 0) return -IPMB_TRANSACTION_NODATA;
  view.incomplete = false;
  Outcome out{view};
  r = walk_fetch('D', view.rack_address, 0, 2, view.local_chassis, max_age);
  out.keep(r);
  if (r != 0) return r;
  const RackObject& list = view.rack_list;

  LocalController& local = view.local;
  local.serial.clear();
  local.neighbours = Neighbours{};
  for (int i = 0; i < entries(list); ++i) {
    if (entry_word(list, i, 7) != view.rack_address) continue;
    local.serial = entry_serial(list, i);
    local.neighbours = neighbours_of(list, i);
    break;
  }
  out.keep(walk_fetch('H', view.rack_address, 0, 5, local.health, max_age));
  out.keep(walk_fetch('S', view.rack_address, 3, 11, local.info[3], max_age));
  fetch_frus(view.rack_address, local.fru, max_age, out);
  for (int sub : {2, 4, 5, 6})
    out.keep(walk_fetch('S', view.rack_address, static_cast<std::uint8_t>(sub), 11, local.info[sub], max_age));

  view.component_count = 0;
  for (int position = 0; position <= 4 && view.component_count < 2; ++position) {
    for (int i = 0; i < entries(list) && view.component_count < 2; ++i) {
      if (entry_word(list, i, 5) != 3 || list.payload()[4 + i * kEntry + 15] != position) continue;
      Component& c = view.components[view.component_count++];
      c.address = entry_word(list, i, 7);
      c.position = position;
      c.serial = entry_serial(list, i);
      c.neighbours = neighbours_of(list, i);
      out.keep(walk_fetch('H', c.address, 0, 4, c.health, max_age));
      out.keep(walk_fetch('S', c.address, 6, 11, c.info6, max_age));
      fetch_frus(c.address, c.fru, max_age, out);
      out.keep(walk_fetch('D', c.address, 0, 2, c.chassis, max_age));
      c.bays = kMaxBays;
      if (c.chassis.valid() && c.chassis.count() < kMaxBays) c.bays = c.chassis.count() < 0 ? 0 : c.chassis.count();
      for (int bay = 1; bay <= c.bays; ++bay) {
        const std::uint8_t* e = c.chassis.payload() + 4 + 5 * (bay - 1);
        const bool occupied = !c.chassis.valid() || (e[3] | e[4]) != 0;
        if (!occupied) continue;
        out.keep(walk_fetch('B', c.address, static_cast<std::uint8_t>(bay), 9, c.bay_fru[bay - 1], max_age));
        out.keep(walk_fetch('H', c.address, static_cast<std::uint8_t>(bay), 3, c.bay_health[bay - 1],
                                      max_age));
      }
    }
  }
  return out.first;
}

}  // namespace zagrackd
