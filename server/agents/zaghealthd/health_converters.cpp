// The DC-DC converters of the processor power modules (`power_conv.<c>.<j>`,
// `power_conv_status`) with their traps 6043-6045.
#include "server/agents/zaghealthd/health_env.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/include/vqxhealth_ioctl.h"
#include "framework/lib.h"
#include "platform/devseam/devseam.h"
#include "server/agents/zaghealthd/health_agent.h"
#include "server/agents/zaghealthd/health_env_internal.h"
#include "server/rom/rom.h"

namespace zaghealthd {
using envdetail::word;

namespace {

// The order is fixed: a name's position is its item number in obj_set_int and in the trap lists,
// and it must match values[] in update_power_converter.
constexpr const char* kConvItems[] = {"vqxHePwrConvChassis", "vqxHePwrConvIndex",  "vqxHePwrConvPresent",
                                      "vqxHePwrConvSlot",    "vqxHePwrConvSocket", "vqxHePwrConvRedundant",
                                      "vqxHePwrConvRedundantGroupId", "vqxHePwrConvCondition"};
constexpr const char* kConvStatusItems[] = {"vqxHePowerConverterSupported", "vqxHePowerConverterCondition"};

}  // namespace

// Runs before the converters are read, so the summary shows the conditions stored by the previous
// poll, all 2 on the first one. Since worst starts at 2, a converter at 1 does not lower it.
void EnvModule::update_power_conv_status() {
  obj_t* o = find_or_create("power_conv_status", 0, 8, kConvStatusItems, 2, nullptr);
  if (!o) return;
  int worst = 2;
  for (int c : conv_prev_condition_) worst = std::max(worst, c);
  obj_set_int(o, 0, 3);
  obj_set_int(o, 1, worst);
  log_data(o);
}

int EnvModule::update_power_converter(int c, int j) {
  const std::string leaf = "power_conv." + std::to_string(c) + "." + std::to_string(j);
  obj_t* o = find_or_create(leaf.c_str(), 2, 32, kConvItems, 8, nullptr);
  if (!o) return -1;
  std::int32_t present = 1, slot = 0, socket = 0, redundant = 1, group = 0, condition = 1;
  const auto at = static_cast<std::uint8_t>(j - 1);
  std::vector<std::uint8_t> b;
  // A failed query returns before any item or stored state changes, so the object keeps its last
  // values and no trap goes out.
  if (!dt(453, at, 6, b)) return -1;
  if (b[0]) {
    slot = b[4];
    socket = b[5];
  }
  if (!dt(456, at, 13, b)) return -1;
  if (b[0]) {
    const std::uint32_t w = static_cast<std::uint32_t>(word(b, 8));
    present = (b[1] & 1) ? 3 : 2;
    redundant = (b[1] & 4) ? 3 : 2;
    group = static_cast<std::int32_t>((w >> 14) & 0x1F);
    // Bits 1 to 5 of byte 9 are bits 9 to 13 of w, just below the group number. With bits 0 and 1
    // of b[1] set, b[9] = 0x02 makes the field 1 and the condition 3; b[9] = 0x04 makes it 2 and
    // the condition 4.
    if (b[1] & 1) condition = !(b[1] & 2) ? 2 : ((b[9] >> 1) & 0x1F) == 1 ? 3 : 4;
  } else {
    present = 2;
  }
  const std::int32_t values[] = {c, j, present, slot, socket, redundant, group, condition};
  for (int i = 0; i < 8; ++i) obj_set_int(o, i, values[i]);
  // Converters above 10 are published without traps and stay out of the
  // summary's condition.
  if (j <= 10) {
    int& prev_c = conv_prev_condition_[static_cast<std::size_t>(j - 1)];
    int& prev_r = conv_prev_redundant_[static_cast<std::size_t>(j - 1)];
    const int items[] = {0, 3, 4};
    // Traps compare with the stored state, so a lasting condition is reported once; the items are
    // already set and the trap carries the new values.
    if (condition != prev_c && condition == 3)
      agent_.env().trap(o, items, 3, "The DC-DC Power Converter condition has been set to degraded\n", 6043);
    if (condition != prev_c && condition == 4)
      agent_.env().trap(o, items, 3, "The DC-DC Power Converter condition has been set to Failed\n", 6044);
    // A stored 1 means the last poll had no redundancy reading, so the first known state raises
    // nothing, while 3 to 2 does.
    if (redundant != prev_r && prev_r != 1 && redundant != 3)
      agent_.env().trap(o, items, 1, "The DC-DC Power Converters have lost redundancy\n", 6045);
    prev_c = condition;
    prev_r = redundant;
  }
  log_data(o);
  return 0;
}

int EnvModule::power_converter_poll() {
  if (conv_first_) {
    conv_prev_condition_.fill(2);
    conv_prev_redundant_.fill(1);
  }
  std::vector<std::uint8_t> head;
  if (!dt(451, 0, 3, head)) return -1;
  if (head[1] == 0) return 0;
  update_power_conv_status();
  // The result is ignored so that one unreadable converter does not stop the others.
  for (int j = 1; j <= head[2]; ++j) update_power_converter(0, j);
  conv_first_ = false;
  return 0;
}

}  // namespace zaghealthd
