// The thermal group (`thermal`, its roll-up, status traps 6017-6024 and the
// degraded action's SET into JXHCSM) and the controller's fans (`fan.<n>`).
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
using envdetail::word;

namespace {

// kcsm commands of the thermal group: the fan fault word and the
// temperature state.
constexpr unsigned long kCsmFanFaults = 34;
constexpr unsigned long kCsmTemperature = 35;

// Position in this list is the item index, and index times 4 is the item's offset in the 20-byte
// object. values[] in thermal_poll and the SET check on item 1 rely on the same order.
constexpr const char* kThermalItems[] = {"vqxHeThermalCondition", "vqxHeThermalDegradedAction",
                                         "vqxHeThermalTempStatus", "vqxHeThermalSystemFanStatus",
                                         "vqxHeThermalCpuFanStatus"};
constexpr const char* kFanItems[] = {"vqxHeThermalFanIndex", "vqxHeThermalFanRequired", "vqxHeThermalFanPresent",
                                     "vqxHeThermalFanCpuFan", "vqxHeThermalFanStatus"};
constexpr const char* kShutdown = "The system will be shutdown.\n";

}  // namespace

// Either sign of a controller is enough here, while thermal_fan_poll insists on bit 0 of
// controller_status.
bool EnvModule::controller() const {
  return (agent_.driver().controller_status & 1) != 0 || agent_.driver().controller_state != 0;
}

// Keeps the last word read in fault_word_ for thermal_fan_poll. A failed read changes neither
// fault_word_ nor *out, so callers must test the result before using their variable.
bool EnvModule::fault_word(std::uint32_t* out) {
  std::uint32_t w = 0;
  if (agent_.ioctl(&Nodes::kcsm, kCsmFanFaults, &w) < 0) return false;
  fault_word_ = w;
  *out = w;
  return true;
}

// Returns 1 for unknown, 2 for normal, 3 for out of range and 4 for the shutdown level. With a
// probe the word decides: 0 gives 2, 0x01 gives 3, and 0x81 gives 4 because bit 0x80 is set.
// Without one, the sensors are read one by one and the worst counts.
int EnvModule::temperature_status() const {
  if (agent_.driver().temperature_probe != 0) {
    std::uint32_t t = 0;
    if (agent_.ioctl(&Nodes::kcsm, kCsmTemperature, &t) < 0) return 1;
    return t == 0 ? 2 : (t & 0x80) ? 4 : 3;
  }
  std::vector<std::uint8_t> head;
  if (!dt(251, 0, 3, head) || head[1] == 0) return 1;
  const env::DtQuery q = query();
  int worst = 1;
  for (int s = 1; s <= head[0]; ++s) {
    env::Sensor r;
    // One unreadable sensor makes the whole answer unknown, even if an earlier one already
    // reported 4.
    if (env::read_temperature_sensor(q, s, &r) < 0) return 1;
    const int c = r.condition;
    // Ranks 4 over 3 over 2 over 1, so conditions 2, 3, 2 end as 3. A sensor that reports 1
    // changes nothing.
    if (c == 4 || (c == 3 && worst != 4) || (c == 2 && worst == 1)) worst = c;
  }
  return worst;
}

// Fallback for machines without a fan probe: takes the worst condition from the redundantfan
// objects, split by locale, where 4 selects the processor fans. It starts at 2, so a usable table
// with no matching fan counts as normal.
int EnvModule::fan_scan(bool cpu) const {
  std::vector<std::uint8_t> head;
  if (!dt(351, 0, 4, head) || head[1] == 0) return 1;
  int status = 2;
  for (int k = 1; k <= head[0]; ++k) {
    // Objects are numbered from 1 and the scan ends at the first one not found. Each object
    // obtained has to reach free_obj, so don't add an early exit between the two.
    obj_t* f = get_obj((agent_.dir() + "/redundantfan.1." + std::to_string(k)).c_str());
    if (!f) break;
    const int locale = get_item_num("vqxHeFltTolFanLocale", f), condition = get_item_num("vqxHeFltTolFanCondition", f);
    if (locale >= 0 && condition >= 0 && (obj_get_int(f, locale) == 4) == cpu) {
      const int c = obj_get_int(f, condition);
      if (c == 4) status = 4;
      else if (c == 3 && status != 4) status = 3;
    }
    free_obj(f);
  }
  return status;
}

// A fault bit inside the fan_config[3] mask gives 4 and one outside it gives 3. With mask 0x04,
// word 0x05 yields 4 and word 0x01 yields 3.
int EnvModule::system_fan_status() {
  if (agent_.driver().fan_probe == 0) return fan_scan(false);
  std::uint32_t w;
  if (!fault_word(&w)) return 1;
  if (w == 0) return 2;
  return (w & agent_.driver().fan_config[3]) ? 4 : 3;
}

// On the probe path the result is 4 or 2 once the word is read, as bits outside fan_config[5] are
// ignored; only fan_scan can answer 3 here.
int EnvModule::cpu_fan_status() {
  if (agent_.driver().fan_probe == 0) return fan_scan(true);
  std::uint32_t w;
  if (!fault_word(&w)) return 1;
  return (w & agent_.driver().fan_config[5]) ? 4 : 2;
}

// Runs in stages: the first call creates the object, the first complete reading becomes the
// baseline, and later calls compare against that baseline to send traps. Without a controller the
// items are set to 1 and logged once, and later polls return at once.
int EnvModule::thermal_poll() {
  obj_t* o = nullptr;
  if (thermal_first_) {
    thermal_first_ = false;
    std::uint8_t csm[6] = {};
    int length = sizeof csm;
    if (get_ev("JXHCSM", csm, &length) == 0) {
      if (csm[4] & 1)
        agent_.env().trap(nullptr, nullptr, 0,
                          "The server has previously been shutdown due to a thermal\n"
                          "anonamly and has just become operational again.\n",
                          6026);
      // Clears bits 0 and 2 and keeps the rest, so 0x07 becomes 0x02. Unless bit 0 is cleared, the
      // trap above would be sent again at the next start.
      csm[4] &= static_cast<std::uint8_t>(~0x05);
      length = sizeof csm;
      set_ev("JXHCSM", csm, &length);
    }
    o = create_obj(agent_.objects(), get_id(), (agent_.dir() + "/thermal").c_str(), 0, 20, 5);
    if (!o) return -1;
    for (int i = 0; i < 5; ++i)
      init_info(static_cast<unsigned short>(i), &o->info()[i], kThermalItems[i], 4, ITEM_SIGNED,
                i == 1 ? ACCESS_RDWR : ACCESS_RD, STATE_ENABLED, o->data() + 4 * i, i == 1 ? envdetail::degraded_action : nullptr);
    if (!controller()) {
      for (int i = 0; i < 5; ++i) obj_set_int(o, i, 1);
      log_data(o);
      return 0;
    }
  } else {
    if (!controller()) return 0;
    o = agent_.find("thermal");
    if (!o) return -1;
  }
  const int action = thermal_degraded_action();
  const int temp = temperature_status(), sys = system_fan_status(), cpu = cpu_fan_status();
  // The order of the tests matters: a single 4 wins, then a 3 from temperature or system fans.
  // Normal needs all three at 2, so temp 1 with both fans at 2 stays at 1.
  int condition = 1;
  if (temp == 4 || sys == 4 || cpu == 4) condition = 4;
  else if (temp == 3 || sys == 3) condition = 3;
  else if (temp == 2 && sys == 2 && cpu == 2) condition = 2;
  agent_.report_condition(condition, kThermal, &thermal_ok_);
  const std::int32_t values[] = {condition, action, temp, sys, cpu};
  for (int i = 0; i < 5; ++i) obj_set_int(o, i, values[i]);
  // Logs only when one of the five items changed, comparing the raw 20 bytes with the copy from
  // the last logged state.
  if (std::memcmp(thermal_copy_.data(), o->data(), 20) != 0) {
    std::memcpy(thermal_copy_.data(), o->data(), 20);
    log_data(o);
  }
  // The first complete reading is only remembered. A fault already present when the agent starts
  // therefore shows in the object but sends no trap.
  if (!thermal_started_) {
    thermal_started_ = true;
    prev_temp_ = temp, prev_sysfan_ = sys, prev_cpufan_ = cpu;
    return 0;
  }
  const std::string tail = action == 3 ? kShutdown : "";
  const int item1[] = {1};
  // An unknown reading (1) neither sends a trap nor replaces the remembered state. The sequence 3,
  // 1, 2 still reports the return to normal, while 2, 1, 2 stays silent.
  if (temp != prev_temp_ && temp >= 2) {
    if (temp == 4) agent_.env().trap(nullptr, nullptr, 0, "The system will be shutdown due to a thermal condition.\n", 6017);
    if (temp == 3)
      agent_.env().trap(o, item1, 1,
                        ("The server's temperature is outside of normal operating range.\n" + tail).c_str(), 6018);
    if (temp == 2)
      agent_.env().trap(nullptr, nullptr, 0, "The server's temperature has returned to normal operating range.\n",
                        6019);
    prev_temp_ = temp;
  }
  if (sys != prev_sysfan_ && sys >= 2) {
    if (sys == 4)
      agent_.env().trap(o, item1, 1, ("A required system fan is not operating normally.\n" + tail).c_str(), 6020);
    if (sys == 3) agent_.env().trap(nullptr, nullptr, 0, ("A system fan is not operating normally.\n" + tail).c_str(), 6021);
    if (sys == 2)
      agent_.env().trap(nullptr, nullptr, 0, "A non-operational system fan has returned to normal operation.\n", 6022);
    prev_sysfan_ = sys;
  }
  // Only 4 and 2 have a trap here, so a 3 from fan_scan is passed over and the remembered value
  // stays.
  if (cpu != prev_cpufan_ && (cpu == 4 || cpu == 2)) {
    if (cpu == 4)
      agent_.env().trap(nullptr, nullptr, 0,
                        "A processor fan is not operating normally.  The system will be shutdown.\n", 6023);
    else
      agent_.env().trap(nullptr, nullptr, 0,
                        "A non-operational processor fan has returned to normal operation.\n", 6024);
    prev_cpufan_ = cpu;
  }
  return 0;
}

// Accepts a value only for item 1 of this very object, and only 2 or 3. Phases other than 2 stop
// after these checks and change nothing.
int EnvModule::degraded_action_set(int phase, obj_t* obj, info_t* info, void* value) {
  if (!obj || !info || !value || info != &obj->info()[1]) return -1;
  std::int32_t v;
  std::memcpy(&v, value, 4);
  // The item as the last poll (or SET) read it: a ROM that cannot be reached
  // now refuses no value, it fails the apply phase.
  if ((v != 2 && v != 3) || obj_get_int(obj, 1) == 1) return -1;
  if (phase != 2) return 0;
  std::uint8_t csm[6] = {};
  int length = sizeof csm;
  if (get_ev("JXHCSM", csm, &length) != 0) return -1;
  // The object first takes the setting the ROM holds now. If the write below fails, it then shows
  // that setting and not the requested one.
  obj_set_int(obj, 1, (csm[0] & 1) ? 3 : 2);
  // Bit 0 carries the action as v - 2, bits 1 to 3 are kept and bits 4 to 7 become 0. With v = 3,
  // 0x04 turns into 0x05.
  csm[0] = static_cast<std::uint8_t>((csm[0] & 0x0E) | (v - 2));
  length = sizeof csm;
  if (set_ev("JXHCSM", csm, &length) != 0) return -1;
  obj_set_int(obj, 1, v);
  return 0;
}

// Keeps one object for each slot set in cfg[4]. Bit p belongs to fan p + 1, so a mask of 0x05
// gives fan.1 and fan.3.
int EnvModule::thermal_fan_poll() {
  if (!(agent_.driver().controller_status & 1)) return 0;
  const auto& cfg = agent_.driver().fan_config;
  const bool first = fans_first_;
  fans_first_ = false;
  for (int p = 0; p < 8; ++p) {
    const unsigned bit = 1u << p;
    if (!(cfg[4] & bit)) continue;
    const std::string leaf = "fan." + std::to_string(p + 1);
    obj_t* o = nullptr;
    if (first) {
      o = create_obj(agent_.objects(), get_id(), (agent_.dir() + "/" + leaf).c_str(), 1, 20, 5);
      if (o)
        for (int i = 0; i < 5; ++i)
          init_info(static_cast<unsigned short>(i), &o->info()[i], kFanItems[i], 4, ITEM_SIGNED, ACCESS_RD,
                    STATE_ENABLED, o->data() + 4 * i, nullptr);
    } else {
      o = agent_.find(leaf);
    }
    if (!o) return -1;
    obj_set_int(o, 0, p + 1);
    // Starts from the last word read, which the fan status methods refresh as well; while
    // fan_query_ holds, a fresh read replaces it.
    std::uint32_t w = fault_word_;
    bool known = true;
    if (fan_query_ && !fault_word(&w)) {
      known = false;
      fan_query_ = false;
    }
    if (known) {
      // Mask bits become 3 when set and 2 when clear. The status item uses 4 for a fault and 2
      // otherwise, on the same scale as the thermal conditions.
      obj_set_int(o, 1, (cfg[3] & bit) ? 3 : 2);
      obj_set_int(o, 2, 3);
      obj_set_int(o, 3, (cfg[5] & bit) ? 3 : 2);
      obj_set_int(o, 4, (w & bit) ? 4 : 2);
    } else {
      for (int i = 1; i < 5; ++i) obj_set_int(o, i, 1);
    }
    // Indexed by slot and not by the number of fans found, so gaps in cfg[4] leave unused entries.
    auto& copy = fan_copy_[static_cast<std::size_t>(p)];
    if (first || std::memcmp(copy.data(), o->data(), 20) != 0) {
      std::memcpy(copy.data(), o->data(), 20);
      log_data(o);
    }
  }
  return 0;
}

}  // namespace zaghealthd
