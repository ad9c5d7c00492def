// Resilient memory (`res_mem`, data-table types 1700 and 1701) and the
// traps of its engagements.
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

constexpr const char* kResMemItems[] = {"vqxHeResilientMemTypeActive", "vqxHeResilientMemTypeAvailable",
                                        "vqxHeResilientMemStatus", "vqxHeResilientMemCondition"};

}  // namespace

// Creation is tried on the first poll only; if it fails, later polls return -1 unless the object
// can be found. Both table reads may fail, in which case the starting values are published.
int EnvModule::res_mem_poll() {
  obj_t* o = agent_.find("res_mem");
  if (!o && resmem_first_) o = find_or_create("res_mem", 0, 16, kResMemItems, 4, nullptr);
  resmem_first_ = false;
  if (!o) return -1;
  std::int32_t active = 1, available = 0, status = 1, condition = 1;
  std::vector<std::uint8_t> b;
  if (dt(1700, 0, 100, b)) {
    // The first nonzero word decides, in this order: with the words at 28 and 32 both set the
    // result is 3, not 6. 2 means the record was read but no mode is active, 1 that it was not
    // read.
    active = word(b, 28) ? 3 : word(b, 88) ? 5 : word(b, 32) ? 6 : word(b, 96) ? 7 : 2;
    // A bit mask, as several types can be available together: words 16 and 20 set give 1 | 8 = 9.
    available = (word(b, 16) ? 1 : 0) | (word(b, 84) ? 4 : 0) | (word(b, 20) ? 8 : 0) | (word(b, 92) ? 16 : 0);
  }
  if (dt(1701, 0, 24, b)) {
    const std::uint32_t code = static_cast<std::uint32_t>(word(b, 0));
    // Only the group giving status 4 reaches condition 3, which the engagement test below needs.
    // Unlisted codes keep status and condition at 1.
    switch (code) {
      case 0: case 4:
        status = 2, condition = word(b, 4) ? 2 : 1;
        break;
      case 1: case 5: case 7: case 9: case 11:
        status = 3, condition = 2;
        break;
      case 2: case 3: case 6: case 8: case 10:
        status = 4, condition = 3;
        break;
      default:
        break;
    }
  }
  // At most one entry is true, since active has a single value. If either record cannot be read,
  // all three are false.
  const bool now[3] = {active == 3 && condition > 2, (active == 6 || active == 7) && condition > 2,
                       active == 5 && condition > 2};
  static constexpr struct {
    int id;
    const char* text;
  } kTraps[3] = {{6047, "Online Spare Memory Engaged\n"},
                 {6051, "Mirrored Memory Engaged\n"},
                 {6052, "Advanced ECC Memory Engaged\n"}};
  for (int i = 0; i < 3; ++i) {
    // Sent on the change from false to true only. A switch from active 3 to 5 at condition 3
    // counts as a new engagement and sends 6052.
    if (now[i] && !engaged_[static_cast<std::size_t>(i)]) agent_.env().trap(nullptr, nullptr, 0, kTraps[i].text, kTraps[i].id);
    engaged_[static_cast<std::size_t>(i)] = now[i];
  }
  obj_set_int(o, 0, active);
  obj_set_int(o, 1, available);
  obj_set_int(o, 2, status);
  obj_set_int(o, 3, condition);
  log_data(o);
  return 0;
}

}  // namespace zaghealthd
