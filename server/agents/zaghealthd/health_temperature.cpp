// The temperature sensors (`temperature.<c>.<s>`) with their condition traps
// 6040-6042 and the trap object of 6041.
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

constexpr const char* kSensorItems[] = {"vqxHeTemperatureChassis",  "vqxHeTemperatureIndex",
                                        "vqxHeTemperatureLocale",   "vqxHeTemperatureCelsius",
                                        "vqxHeTemperatureThreshold", "vqxHeTemperatureCondition",
                                        "vqxHeTemperatureThresholdType"};

}  // namespace

// Returns 0 when the header can be read and its byte 1 is nonzero; otherwise -1.
int EnvModule::temperature_probe() const {
  std::vector<std::uint8_t> b;
  return dt(251, 0, 3, b) && b[1] != 0 ? 0 : -1;
}

// The degraded action is not an item of the sensor's own row, so this trap needs a temporary
// object that combines it with chassis and locale. Without that object the trap is only logged as
// failed.
void EnvModule::send_6041(const env::Sensor& s) {
  const std::string path = agent_.dir() + "/trap_6041." + std::to_string(s.chassis) + "." + std::to_string(s.index);
  obj_t* t = create_obj(nullptr, get_id(), path.c_str(), 2, 12, 3);
  if (!t) {
    agent_.log_line("Error in creating trap 6041\n");
    return;
  }
  const char* names[] = {"vqxHeTemperatureChassis", "vqxHeTemperatureLocale", "vqxHeThermalDegradedAction"};
  for (int i = 0; i < 3; ++i)
    init_info(static_cast<unsigned short>(i), &t->info()[i], names[i], 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED,
              t->data() + 4 * i, nullptr);
  obj_set_int(t, 0, s.chassis);
  obj_set_int(t, 1, s.locale);
  obj_set_int(t, 2, thermal_degraded_action());
  log_data(t);
  // Item numbers in sending order: the action goes first, then chassis and locale.
  const int items[] = {2, 0, 1};
  agent_.env().trap(t, items, 3, "The temperature status is degraded.\n", 6041);
  free_obj(t);
}

int EnvModule::temperature_poll() {
  std::vector<std::uint8_t> head;
  if (!dt(251, 0, 3, head) || head[1] == 0) return 0;
  // 2 is the quiet starting state: on the first poll a sensor at 2 sends nothing, while one at 3
  // or 4 sends its trap at once.
  if (temp_first_) temp_prev_.fill(2);
  const env::DtQuery q = query();
  for (int s = 1; s <= head[0]; ++s) {
    env::Sensor r;
    const int got = env::read_temperature_sensor(q, s, &r);
    // A negative result ends the poll with temp_first_ unchanged; 1 skips just this sensor and
    // keeps its previous condition.
    if (got < 0) return 0;
    if (got == 1) continue;
    // Sensors count from 1 and the name uses the loop number, whereas the index item shows the
    // record's own value.
    const std::string leaf = "temperature." + std::to_string(r.chassis) + "." + std::to_string(s);
    obj_t* o = find_or_create(leaf.c_str(), 2, 28, kSensorItems, 7, nullptr);
    if (!o) return -1;
    const std::int32_t values[] = {r.chassis, r.index, r.locale, r.celsius, r.threshold, r.condition, r.threshold_type};
    for (int i = 0; i < 7; ++i) obj_set_int(o, i, values[i]);
    log_data(o);
    // Condition history exists for 20 sensors; those above have rows but send no traps.
    if (s <= 20) {
      int& prev = temp_prev_[static_cast<std::size_t>(s - 1)];
      if (r.condition != prev) {
        const int items[] = {0, 2};
        if (r.condition == 2) agent_.env().trap(o, items, 2, "The temperature status is ok.\n", 6042);
        if (r.condition == 3) send_6041(r);
        if (r.condition == 4) agent_.env().trap(o, items, 2, "The temperature status has failed.\n", 6040);
      }
      // Every condition is remembered, even one without a trap: going from 3 to 1 is silent, and
      // the following 1 to 2 sends 6042.
      prev = r.condition;
    }
  }
  temp_first_ = false;
  return 0;
}

}  // namespace zaghealthd
