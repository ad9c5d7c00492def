// The binding table and its wrappers.
#include "server/agents/zagrackd/rack_bind.h"

#include <mutex>

namespace zagrackd {
namespace {

void bind_linked(RackBindings& b) {
  b.get_local_addresses = ::get_local_addresses;
  b.get_data_item = ::get_data_item;
  b.put_data_item = ::put_data_item;
  b.run_dispatch_client = ::run_dispatch_client;
  b.end_dispatch_client = ::end_dispatch_client;
  b.setup_alert_handler = ::setup_alert_handler;
  b.remove_alert_handler = ::remove_alert_handler;
  b.dispatch_client_state = ::dispatch_client_state;
  b.start_failure_text = ipmb::start_failure_text;
}

Binder g_binder = bind_linked;

// One call into the library at a time: the agent's client watch ends and
// starts the client from its own thread, and a request, an address query or
// a look at the client must not meet the client's segment being let go.
std::mutex& library_mu() {
  static std::mutex mu;
  return mu;
}

// Binds the whole table when the slot asked for is empty (under the lock).
template <typename Slot>
Slot bound(Slot RackBindings::*slot) {
  RackBindings& b = rack_bindings();
  if (!(b.*slot) && g_binder) g_binder(b);
  return b.*slot;
}

}  // namespace

RackBindings& rack_bindings() {
  static RackBindings table;
  return table;
}

void set_rack_binder(Binder binder) { g_binder = binder; }
void unbind_rack_library() { rack_bindings() = RackBindings{}; }

void rb_get_local_addresses(uint16_t* rack_address, uint8_t* own_address) {
  std::lock_guard<std::mutex> lock(library_mu());
  if (auto f = bound(&RackBindings::get_local_addresses)) f(rack_address, own_address);
}
int rb_get_data_item(char letter, uint16_t address, uint8_t sub_index, int type, data_item_t* item, int max_age) {
  std::lock_guard<std::mutex> lock(library_mu());
  auto f = bound(&RackBindings::get_data_item);
  return f ? f(letter, address, sub_index, type, item, max_age) : -1;
}
int rb_put_data_item(char letter, uint16_t address, uint8_t sub_index, int type, data_item_t* item) {
  std::lock_guard<std::mutex> lock(library_mu());
  auto f = bound(&RackBindings::put_data_item);
  return f ? f(letter, address, sub_index, type, item) : -1;
}
int rb_run_dispatch_client(int mode) {
  std::lock_guard<std::mutex> lock(library_mu());
  auto f = bound(&RackBindings::run_dispatch_client);
  return f ? f(mode) : -1;
}
int rb_end_dispatch_client() {
  std::lock_guard<std::mutex> lock(library_mu());
  auto f = bound(&RackBindings::end_dispatch_client);
  return f ? f() : -1;
}
alert_handler_t* rb_setup_alert_handler(alert_callback_t callback) {
  std::lock_guard<std::mutex> lock(library_mu());
  auto f = bound(&RackBindings::setup_alert_handler);
  return f ? f(callback) : nullptr;
}
int rb_remove_alert_handler(alert_handler_t* handle) {
  std::lock_guard<std::mutex> lock(library_mu());
  auto f = bound(&RackBindings::remove_alert_handler);
  return f ? f(handle) : -1;
}

int rb_dispatch_client_state() {
  std::lock_guard<std::mutex> lock(library_mu());
  auto f = bound(&RackBindings::dispatch_client_state);
  return f ? f() : 0;
}

std::string rb_start_failure_text(int status) {
  std::lock_guard<std::mutex> lock(library_mu());
  auto f = bound(&RackBindings::start_failure_text);
  return f ? f(status) : "status " + std::to_string(status);
}

}  // namespace zagrackd
