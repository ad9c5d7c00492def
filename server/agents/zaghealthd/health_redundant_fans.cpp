// The fault-tolerant fans (`redundantfan.<c>.<f>`) with their redundancy
// groups and traps 6035-6039.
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

namespace {

// The order has to match the value array in redundant_fan_poll, which writes item i from value i.
constexpr const char* kRedundantFanItems[] = {
    "vqxHeFltTolFanChassis",   "vqxHeFltTolFanIndex",            "vqxHeFltTolFanLocale",    "vqxHeFltTolFanPresent",
    "vqxHeFltTolFanType",      "vqxHeFltTolFanSpeed",            "vqxHeFltTolFanRedundant",
    "vqxHeFltTolFanRedundantPartner", "vqxHeFltTolFanCondition", "vqxHeFltTolFanHotPlug"};

}  // namespace

// Returns 0 when the header can be read and its byte 1 is nonzero, the same test that lets
// redundant_fan_poll go on.
int EnvModule::fan_probe() const {
  std::vector<std::uint8_t> b;
  return dt(351, 0, 4, b) && b[1] != 0 ? 0 : -1;
}

// Works in passes: read all fans, group them, write the rows, then compare with the previous poll
// for traps. A failed read returns 0 and a failed creation -1; both leave fans_poll_first_ as it
// was, so an unfinished first poll is started afresh.
int EnvModule::redundant_fan_poll() {
  std::vector<std::uint8_t> head;
  if (!dt(351, 0, 4, head) || head[1] == 0) return 0;
  if (fans_poll_first_) {
    // These defaults stay in force for fans beyond the first count. If the count later grows from
    // 4 to 5, the new fan is compared with present 3 and condition 2.
    fan_prev_presence_.fill(3);
    fan_prev_condition_.fill(2);
    fan_reported_.fill(0);
  }
  const std::size_t count = head[0];
  std::vector<env::Fan> fans(count);
  std::vector<env::FanGroup> groups(count);
  std::vector<obj_t*> objs(count, nullptr);
  const env::DtQuery q = query();
  auto write = [&](std::size_t n) {
    const env::Fan& f = fans[n];
    const std::int32_t v[] = {f.chassis, f.index,     f.locale,  f.present,   f.type,
                              f.speed,   f.redundant, f.partner, f.condition, f.hot_plug};
    for (int i = 0; i < 10; ++i) obj_set_int(objs[n], i, v[i]);
    log_data(objs[n]);
  };
  // Every fan is read, and grouped, before any row is written: a station
  // walking the table meanwhile, or after a read that failed, sees the last
  // whole poll, never a record without its group's partner and condition.
  for (std::size_t n = 0; n < count; ++n) {
    bool newer = false;
    if (env::read_redundant_fan(q, static_cast<int>(n), &fans[n], &groups[n], &newer) < 0) return 0;
    // Never reset here: once one record reports the newer form, this and later polls use the
    // groups instead of the partner numbers.
    if (newer) grouped_ = true;
  }
  if (grouped_) env::group_fans(fans, groups);
  for (std::size_t n = 0; n < count; ++n) {
    const std::string leaf = "redundantfan.1." + std::to_string(n + 1);
    objs[n] = find_or_create(leaf.c_str(), 2, 40, kRedundantFanItems, 10, nullptr);
    if (!objs[n]) return -1;
    write(n);
  }
  // The history covers 20 fans; further ones get rows but no traps.
  const std::size_t tracked = std::min<std::size_t>(count, 20);
  // Taking the present state as the baseline keeps the first poll quiet: a fan already at
  // condition 4 raises no 6036. A fan whose redundant value is not 3 counts as already reported.
  if (fans_poll_first_) {
    for (std::size_t n = 0; n < tracked; ++n) {
      fan_prev_presence_[n] = fans[n].present;
      fan_prev_condition_[n] = fans[n].condition;
      fan_reported_[n] = fans[n].redundant == 3 ? 0 : 1;
    }
  }
  for (std::size_t n = 0; n < tracked; ++n) {
    const env::Fan& f = fans[n];
    obj_t* o = objs[n];
    const int both[] = {0, 1};
    if (f.present != fan_prev_presence_[n]) {
      if (f.present == 3) agent_.env().trap(o, both, 2, "The redundant fan was inserted.\n", 6038);
      if (f.present == 2) agent_.env().trap(o, both, 2, "The redundant fan was removed.\n", 6039);
      fan_prev_presence_[n] = f.present;
    }
    if (f.condition != fan_prev_condition_[n]) {
      if (f.condition == 4) agent_.env().trap(o, both, 2, "The redundant fan has failed.\n", 6036);
      if (f.condition == 3) agent_.env().trap(o, both, 2, "The redundant fan has degraded.\n", 6035);
      fan_prev_condition_[n] = f.condition;
    }
    // Latch for trap 6037: set when the loss is sent and cleared when redundancy is back, so a
    // lasting loss is trapped once. Only the chassis item goes with it.
    int& reported = fan_reported_[n];
    auto lost = [&] {
      if (!reported) agent_.env().trap(o, both, 1, "The redundant fan has lost redundancy.\n", 6037);
      reported = 1;
    };
    if (grouped_) {
      if (groups[n].member && groups[n].lost) lost();
      else reported = 0;
    } else if (f.partner >= 1 && static_cast<std::size_t>(f.partner) <= count) {
      // The partner number is 1-based. With fans 1 and 2 as partners and fan 1 at condition 4, fan
      // 1 reports the loss while fan 2 is present; a healthy, present fan 2 reports nothing
      // itself.
      if ((f.present == 2 || f.condition > 2) && fans[static_cast<std::size_t>(f.partner - 1)].present == 3) lost();
      else reported = 0;
    }
  }
  fans_poll_first_ = false;
  return 0;
}

}  // namespace zaghealthd
