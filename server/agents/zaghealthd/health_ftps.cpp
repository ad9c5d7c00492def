// The summary of the fault-tolerant power supplies (`ftps`, trap 6028): the
// data table's supply section, or kcsm 36 without it.
#include "server/agents/zaghealthd/health_env.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/include/vqxhealth_ioctl.h"
#include "framework/lib.h"
#include "server/agents/zaghealthd/health_agent.h"
#include "server/agents/zaghealthd/health_env_internal.h"
#include "server/rom/rom.h"

namespace zaghealthd {

namespace {

constexpr unsigned long kCsmPowerSupplies = 36;

}  // namespace

// The first poll creates the object and later ones find it. Status and condition then come from
// one of three sources, and the object is logged only when either changed. A supply that cannot be
// read shows as condition 4 and does not fail the poll.
int EnvModule::ftps_poll() {
  obj_t* o = nullptr;
  if (ftps_first_) {
    ftps_first_ = false;
    ftps_last_status_ = ftps_last_condition_ = -1;
    o = create_obj(agent_.objects(), get_id(), (agent_.dir() + "/ftps").c_str(), 0, 8, 2);
    if (!o) return -1;
    // Item 0 lies at byte 4 and item 1 at byte 0, because the driver call below fills the data
    // directly with the status first.
    init_info(0, &o->info()[0], "vqxHeFltTolPwrSupplyCondition", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED,
              o->data() + 4, nullptr);
    init_info(1, &o->info()[1], "vqxHeFltTolPwrSupplyStatus", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, o->data(),
              nullptr);
  } else {
    o = agent_.find("ftps");
    if (!o) return -1;
  }
  int status, condition;
  if (!controller()) {
    status = 2, condition = 1;
  } else if (agent_.driver().power_supply_probe == 0) {
    status = 1, condition = 2;
    std::vector<std::uint8_t> head;
    if (!dt(151, 0, 5, head) || head[1] == 0) {
      condition = 4;
    } else {
      const env::DtQuery q = query();
      for (int i = 0; i < head[0]; ++i) {
        env::Supply r;
        if (env::read_power_supply(q, i, head[3] != 0, &r) < 0) {
          condition = 4;
          break;
        }
        // The worst supply wins: conditions 2, 3, 4, 3 end as 4, since a later 3 cannot lower a 4.
        if (r.condition == 4) condition = 4;
        else if (r.condition == 3 && condition != 4) condition = 3;
      }
    }
  } else {
    bool answered = true;
    // With any other controller state the driver is not asked, and the values already in the
    // object are used again.
    if (agent_.driver().controller_state == 0) {
      answered = agent_.ioctl(&Nodes::kcsm, kCsmPowerSupplies, o->data()) >= 0;
    }
    status = obj_get_int(o, 1), condition = obj_get_int(o, 0);
    if (!answered) status = 1, condition = 4;
    else if (condition <= 0) status = 3, condition = 1;
  }
  // Roll-up: 1 and 4 every poll, 2 after a poll that was not ok, 3 once
  // after one that was.
  if (condition == 2) {
    if (!ftps_ok_) agent_.update_health_condition(2, kFtps);
    ftps_ok_ = true;
  } else if (condition == 3) {
    if (ftps_ok_) agent_.update_health_condition(3, kFtps);
    ftps_ok_ = false;
  } else {
    agent_.update_health_condition(condition, kFtps);
    ftps_ok_ = false;
  }
  // The comparison needs the saved members, as the driver call may already have overwritten the
  // object's own values.
  if (status == ftps_last_status_ && condition == ftps_last_condition_) return 0;
  obj_set_int(o, 0, condition);
  obj_set_int(o, 1, status);
  log_data(o);
  // The saved condition starts at -1, so supplies already degraded on the first poll send the trap
  // too.
  if (condition == 3 && ftps_last_condition_ != 3)
    agent_.env().trap(nullptr, nullptr, 0, "The server power supply status has become degraded.\n", 6028);
  ftps_last_status_ = status, ftps_last_condition_ = condition;
  return 0;
}

}  // namespace zaghealthd
