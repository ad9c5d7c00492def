// The binding table and its wrappers.
#include "server/agents/zagrackd/rack_bind.h"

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

// Binds the whole table when the slot asked for is empty.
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
  if (auto f = bound(&RackBindings::get_local_addresses)) f(rack_address, own_address);
}
int rb_get_data_item(char letter, uint16_t address, uint8_t sub_index, int type, data_item_t* item, int max_age) {
  auto f = bound(&RackBindings::get_data_item);
  return f ? f(letter, address, sub_index, type, item, max_age) : -1;
}
int rb_put_data_item(char letter, uint16_t address, uint8_t sub_index, int type, data_item_t* item) {
  auto f = bound(&RackBindings::put_data_item);
  return f ? f(letter, address, sub_index, type, item) : -1;
}
int rb_run_dispatch_client(int mode) {
  auto f = bound(&RackBindings::run_dispatch_client);
  return f ? f(mode) : -1;
}
int rb_end_dispatch_client() {
  auto f = bound(&RackBindings::end_dispatch_client);
  return f ? f() : -1;
}
alert_handler_t* rb_setup_alert_handler(alert_callback_t callback) {
  auto f = bound(&RackBindings::setup_alert_handler);
  return f ? f(callback) : nullptr;
}
int rb_remove_alert_handler(alert_handler_t* handle) {
  auto f = bound(&RackBindings::remove_alert_handler);
  return f ? f(handle) : -1;
}

int rb_dispatch_client_state() {
  auto f = bound(&RackBindings::dispatch_client_state);
  return f ? f() : 0;
}

std::string rb_start_failure_text(int status) {
  auto f = bound(&RackBindings::start_failure_text);
  return f ? f(status) : "status " + std::to_string(status);
}

}  // namespace zagrackd
