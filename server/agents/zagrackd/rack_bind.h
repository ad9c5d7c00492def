// The rack agent's binding to the IPMB dispatch library: one table of entry
// points, filled on first use, and one wrapper per entry point with a defined
// answer while the table is not bound (-1; the registration wrapper answers
// null, the address query does nothing). The wrappers call the library one at
// a time (from the agent's thread and its client watch).
#pragma once

#include <cstdint>
#include <string>

#include "vqxchif/ipmb/ipmb.h"

namespace zagrackd {

struct RackBindings {
  void (*get_local_addresses)(uint16_t*, uint8_t*) = nullptr;
  int (*get_data_item)(char, uint16_t, uint8_t, int, data_item_t*, int) = nullptr;
  int (*put_data_item)(char, uint16_t, uint8_t, int, data_item_t*) = nullptr;
  int (*run_dispatch_client)(int) = nullptr;
  int (*end_dispatch_client)() = nullptr;
  alert_handler_t* (*setup_alert_handler)(alert_callback_t) = nullptr;
  int (*remove_alert_handler)(alert_handler_t*) = nullptr;
  int (*dispatch_client_state)() = nullptr;
  std::string (*start_failure_text)(int status) = nullptr;
};

// The process-wide table.
RackBindings& rack_bindings();
// What fills the table on first use (default: the linked library). Tests bind
// a fake; null leaves the table empty.
using Binder = void (*)(RackBindings&);
void set_rack_binder(Binder binder);
// Clears the table (tests): the next wrapper call binds again.
void unbind_rack_library();

void rb_get_local_addresses(uint16_t* rack_address, uint8_t* own_address);
int rb_get_data_item(char letter, uint16_t address, uint8_t sub_index, int type, data_item_t* item, int max_age);
int rb_put_data_item(char letter, uint16_t address, uint8_t sub_index, int type, data_item_t* item);
int rb_run_dispatch_client(int mode);
int rb_end_dispatch_client();
alert_handler_t* rb_setup_alert_handler(alert_callback_t callback);
int rb_remove_alert_handler(alert_handler_t* handle);
// 0 when the started client works (also while unbound), else negative.
int rb_dispatch_client_state();
// Why the last client start failed, in words ("status N" while unbound).
std::string rb_start_failure_text(int status);

}  // namespace zagrackd
