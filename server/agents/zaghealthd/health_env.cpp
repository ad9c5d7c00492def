#include "server/agents/zaghealthd/health_env.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/include/vqxhealth_ioctl.h"
#include "platform/devseam/devseam.h"
#include "server/agents/zaghealthd/health_agent.h"
#include "framework/lib.h"
#include "server/rom/rom.h"

namespace zaghealthd {
namespace {

EnvModule* g_env = nullptr;

int uid_action(int phase, obj_t* obj, info_t* info, void* value, unsigned) {
  return g_env ? g_env->uid_set(phase, obj, info, value) : -1;
}
int degraded_action(int phase, obj_t* obj, info_t* info, void* value, unsigned) {
  return g_env ? g_env->degraded_action_set(phase, obj, info, value) : -1;
}

// kcsm commands of the thermal group: the fan fault word and the
// temperature state.
constexpr unsigned long kCsmFanFaults = 34;
constexpr unsigned long kCsmTemperature = 35;

constexpr const char* kThermalItems[] = {"vqxHeThermalCondition", "vqxHeThermalDegradedAction",
                                         "vqxHeThermalTempStatus", "vqxHeThermalSystemFanStatus",
                                         "vqxHeThermalCpuFanStatus"};
constexpr const char* kFanItems[] = {"vqxHeThermalFanIndex", "vqxHeThermalFanRequired", "vqxHeThermalFanPresent",
                                     "vqxHeThermalFanCpuFan", "vqxHeThermalFanStatus"};
constexpr unsigned long kCsmPowerSupplies = 36;
constexpr const char* kShutdown = "The system will be shutdown.\n";

std::int32_t word(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::int32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

constexpr const char* kSensorItems[] = {"vqxHeTemperatureChassis",  "vqxHeTemperatureIndex",
                                        "vqxHeTemperatureLocale",   "vqxHeTemperatureCelsius",
                                        "vqxHeTemperatureThreshold", "vqxHeTemperatureCondition",
                                        "vqxHeTemperatureThresholdType"};
constexpr const char* kRedundantFanItems[] = {
    "vqxHeFltTolFanChassis",   "vqxHeFltTolFanIndex",            "vqxHeFltTolFanLocale",    "vqxHeFltTolFanPresent",
    "vqxHeFltTolFanType",      "vqxHeFltTolFanSpeed",            "vqxHeFltTolFanRedundant",
    "vqxHeFltTolFanRedundantPartner", "vqxHeFltTolFanCondition", "vqxHeFltTolFanHotPlug"};
constexpr const char* kResMemItems[] = {"vqxHeResilientMemTypeActive", "vqxHeResilientMemTypeAvailable",
                                        "vqxHeResilientMemStatus", "vqxHeResilientMemCondition"};
constexpr const char* kConvItems[] = {"vqxHePwrConvChassis", "vqxHePwrConvIndex",  "vqxHePwrConvPresent",
                                      "vqxHePwrConvSlot",    "vqxHePwrConvSocket", "vqxHePwrConvRedundant",
                                      "vqxHePwrConvRedundantGroupId", "vqxHePwrConvCondition"};
constexpr const char* kConvStatusItems[] = {"vqxHePowerConverterSupported", "vqxHePowerConverterCondition"};

// The light's commands of type 1503 (third and fourth index bytes).
constexpr std::uint8_t kLightRead = 4;

}  // namespace

EnvModule::EnvModule(HealthAgent& agent) : agent_(agent) {
  g_env = this;
  temp_prev_.fill(2);
  conv_prev_condition_.fill(2);
  conv_prev_redundant_.fill(1);
}

EnvModule::~EnvModule() {
  if (g_env == this) g_env = nullptr;
}

bool EnvModule::dt(std::uint16_t type, std::uint8_t index, std::size_t size, std::vector<std::uint8_t>& out,
                   std::uint8_t index3, std::uint8_t index4) const {
  out.assign(size, 0);
  const int fd = agent_.nodes().kdt;
  if (fd < 0) return false;
  DT_IOCTL q{};
  q.hdr.size = static_cast<std::uint32_t>(size);
  q.hdr.DT_Type = type;
  q.hdr.Index = index;
  q.Index3 = index3;
  q.Index4 = index4;
  q.pData = reinterpret_cast<std::uint64_t>(out.data());
  return torvex::dev_ioctl(fd, DT_QUERY, &q) >= 0;
}

env::DtQuery EnvModule::query() const {
  return [this](std::uint16_t type, std::uint8_t index, std::size_t size, std::vector<std::uint8_t>& out) {
    return dt(type, index, size, out);
  };
}

int EnvModule::thermal_degraded_action() {
  std::uint8_t value[16] = {};
  int length = sizeof value;
  if (get_ev("JXHCSM", value, &length) != 0 || length < 1) return 1;
  return (value[0] & 1) ? 3 : 2;
}

obj_t* EnvModule::find_or_create(const char* leaf, int index_count, unsigned data_size, const char* const* names,
                                 int items, bool* created) {
  if (created) *created = false;
  if (obj_t* o = agent_.find(leaf)) return o;
  obj_t* o = create_obj(agent_.objects(), get_id(), (agent_.dir() + "/" + leaf).c_str(), index_count, data_size,
                        static_cast<unsigned>(items));
  if (!o) return nullptr;
  for (int i = 0; i < items; ++i)
    init_info(static_cast<unsigned short>(i), &o->info()[i], names[i], 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED,
              o->data() + 4 * i, nullptr);
  if (created) *created = true;
  return o;
}

// ---- management display and light ----

bool EnvModule::light_controllable() const {
  std::vector<std::uint8_t> b;
  return dt(1500, 0, 3, b) && b[0] != 0 && b[1] != 0;
}

int EnvModule::read_uid_state() const {
  if (!light_controllable()) return 2;
  std::vector<std::uint8_t> b;
  if (!dt(1503, 0, 5, b, 1, kLightRead)) return 2;
  switch (b[1]) {
    case 1: return 3;
    case 0: return 4;
    case 2: return 5;
    default: return 2;
  }
}

int EnvModule::mgmt_info_poll() {
  obj_t* o = agent_.find("mgmt_info");
  if (!o && mgmt_first_) {
    o = create_obj(agent_.objects(), get_id(), (agent_.dir() + "/mgmt_info").c_str(), 0, 264, 3);
    if (o) {
      init_info(0, &o->info()[0], "vqxHeMgmtDisplayType", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, o->data(),
                nullptr);
      init_info(1, &o->info()[1], "vqxHeMgmtDisplayText", 255, ITEM_STRING, ACCESS_RD, STATE_ENABLED, o->data() + 4,
                nullptr);
      init_info(2, &o->info()[2], "vqxHeMgmtUID", 4, ITEM_SIGNED, ACCESS_RDWR, STATE_ENABLED, o->data() + 260,
                uid_action);
    }
  }
  mgmt_first_ = false;
  if (!o) return -1;
  obj_set_int(o, 0, 1);
  obj_set_text(o, 1, "", 0);
  std::vector<std::uint8_t> b;
  bool ok = dt(1071, 0, 2, b);
  if (ok && b[0] != 0 && b[1] != 0) {
    ok = dt(1072, 0, 9, b);
    if (ok && b[0] != 0) obj_set_int(o, 0, 3);
  }
  obj_set_int(o, 2, read_uid_state());
  log_data(o);
  return ok ? 0 : -1;
}

int EnvModule::uid_set(int phase, obj_t* obj, info_t* info, void* value) {
  if (!obj || !info || !value || info != &obj->info()[2]) return -1;
  std::int32_t v;
  std::memcpy(&v, value, 4);
  if (v < 3 || v > 5) return -1;
  const std::int32_t current = obj_get_int(obj, 2);
  if (current == 1 || current == 2) return -1;
  if (!light_controllable()) return -1;
  std::vector<std::uint8_t> b;
  if (!dt(1503, 0, 5, b, 1, kLightRead)) return -1;
  if (phase != 2) return 0;
  if (!dt(1503, 0, 5, b, 1, static_cast<std::uint8_t>(v - 2))) return -1;
  obj_set_int(obj, 2, v);
  return 0;
}

// ---- resilient memory ----

int EnvModule::res_mem_poll() {
  obj_t* o = agent_.find("res_mem");
  if (!o && resmem_first_) o = find_or_create("res_mem", 0, 16, kResMemItems, 4, nullptr);
  resmem_first_ = false;
  if (!o) return -1;
  std::int32_t active = 1, available = 0, status = 1, condition = 1;
  std::vector<std::uint8_t> b;
  if (dt(1700, 0, 100, b)) {
    active = word(b, 28) ? 3 : word(b, 88) ? 5 : word(b, 32) ? 6 : word(b, 96) ? 7 : 2;
    available = (word(b, 16) ? 1 : 0) | (word(b, 84) ? 4 : 0) | (word(b, 20) ? 8 : 0) | (word(b, 92) ? 16 : 0);
  }
  if (dt(1701, 0, 24, b)) {
    const std::uint32_t code = static_cast<std::uint32_t>(word(b, 0));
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
  const bool now[3] = {active == 3 && condition > 2, (active == 6 || active == 7) && condition > 2,
                       active == 5 && condition > 2};
  static constexpr struct {
    int id;
    const char* text;
  } kTraps[3] = {{6047, "Online Spare Memory Engaged\n"},
                 {6051, "Mirrored Memory Engaged\n"},
                 {6052, "Advanced ECC Memory Engaged\n"}};
  for (int i = 0; i < 3; ++i) {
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

// ---- temperature sensors ----

int EnvModule::temperature_probe() const {
  std::vector<std::uint8_t> b;
  return dt(251, 0, 3, b) && b[1] != 0 ? 0 : -1;
}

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
  const int items[] = {2, 0, 1};
  agent_.env().trap(t, items, 3, "The temperature status is degraded.\n", 6041);
  free_obj(t);
}

int EnvModule::temperature_poll() {
  std::vector<std::uint8_t> head;
  if (!dt(251, 0, 3, head) || head[1] == 0) return 0;
  if (temp_first_) temp_prev_.fill(2);
  const env::DtQuery q = query();
  for (int s = 1; s <= head[0]; ++s) {
    env::Sensor r;
    const int got = env::read_temperature_sensor(q, s, &r);
    if (got < 0) return 0;
    if (got == 1) continue;
    const std::string leaf = "temperature." + std::to_string(r.chassis) + "." + std::to_string(s);
    obj_t* o = find_or_create(leaf.c_str(), 2, 28, kSensorItems, 7, nullptr);
    if (!o) return -1;
    const std::int32_t values[] = {r.chassis, r.index, r.locale, r.celsius, r.threshold, r.condition, r.threshold_type};
    for (int i = 0; i < 7; ++i) obj_set_int(o, i, values[i]);
    log_data(o);
    if (s <= 20) {
      int& prev = temp_prev_[static_cast<std::size_t>(s - 1)];
      if (r.condition != prev) {
        const int items[] = {0, 2};
        if (r.condition == 2) agent_.env().trap(o, items, 2, "The temperature status is ok.\n", 6042);
        if (r.condition == 3) send_6041(r);
        if (r.condition == 4) agent_.env().trap(o, items, 2, "The temperature status has failed.\n", 6040);
      }
      prev = r.condition;
    }
  }
  temp_first_ = false;
  return 0;
}

// ---- fault-tolerant fans ----

int EnvModule::fan_probe() const {
  std::vector<std::uint8_t> b;
  return dt(351, 0, 4, b) && b[1] != 0 ? 0 : -1;
}

int EnvModule::redundant_fan_poll() {
  std::vector<std::uint8_t> head;
  if (!dt(351, 0, 4, head) || head[1] == 0) return 0;
  if (fans_poll_first_) {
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
  for (std::size_t n = 0; n < count; ++n) {
    bool newer = false;
    if (env::read_redundant_fan(q, static_cast<int>(n), &fans[n], &groups[n], &newer) < 0) return 0;
    if (newer) grouped_ = true;
    const std::string leaf = "redundantfan.1." + std::to_string(n + 1);
    objs[n] = find_or_create(leaf.c_str(), 2, 40, kRedundantFanItems, 10, nullptr);
    if (!objs[n]) return -1;
    write(n);
  }
  if (grouped_) {
    env::group_fans(fans, groups);
    for (std::size_t n = 0; n < count; ++n) write(n);
  }
  const std::size_t tracked = std::min<std::size_t>(count, 20);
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
    int& reported = fan_reported_[n];
    auto lost = [&] {
      if (!reported) agent_.env().trap(o, both, 1, "The redundant fan has lost redundancy.\n", 6037);
      reported = 1;
    };
    if (grouped_) {
      if (groups[n].member && groups[n].lost) lost();
      else reported = 0;
    } else if (f.partner >= 1 && static_cast<std::size_t>(f.partner) <= count) {
      if ((f.present == 2 || f.condition > 2) && fans[static_cast<std::size_t>(f.partner - 1)].present == 3) lost();
      else reported = 0;
    }
  }
  fans_poll_first_ = false;
  return 0;
}

// ---- power supplies ----

namespace {

struct Row {
  const char* name;
  unsigned short size;
  unsigned char type;
  unsigned offset;
};
constexpr Row kSupplyRows[] = {
    {"vqxHeFltTolPowerSupplyChassis", 4, ITEM_SIGNED, 0},
    {"vqxHeFltTolPowerSupplyBay", 4, ITEM_SIGNED, 4},
    {"vqxHeFltTolPowerSupplyPresent", 4, ITEM_SIGNED, 8},
    {"vqxHeFltTolPowerSupplyCondition", 4, ITEM_SIGNED, 12},
    {"vqxHeFltTolPowerSupplyStatus", 4, ITEM_SIGNED, 16},
    {"vqxHeFltTolPowerSupplyMainVoltage", 4, ITEM_SIGNED, 20},
    {"vqxHeFltTolPowerSupplyCapacityUsed", 4, ITEM_SIGNED, 24},
    {"vqxHeFltTolPowerSupplyCapacityMaximum", 4, ITEM_SIGNED, 28},
    {"vqxHeFltTolPowerSupplyRedundant", 4, ITEM_SIGNED, 32},
    {"vqxHeFltTolPowerSupplyModel", 33, ITEM_STRING, 36},
    {"vqxHeFltTolPowerSupplySerialNumber", 33, ITEM_STRING, 69},
    {"vqxHeFltTolPowerSupplyAutoRev", 4, ITEM_RAW, 102},
    {"vqxHeFltTolPowerSupplyHotPlug", 4, ITEM_SIGNED, 108},
    {"vqxHeFltTolPowerSupplyFirmwareRev", 25, ITEM_STRING, 112},
    {"vqxHeFltTolPowerSupplySparePartNum", 81, ITEM_STRING, 137},
};
constexpr Row kSupplyTrapRows[] = {
    {"vqxHeFltTolPowerSupplyChassis", 4, ITEM_SIGNED, 0},
    {"vqxHeFltTolPowerSupplyBay", 4, ITEM_SIGNED, 4},
    {"vqxHeFltTolPowerSupplyStatus", 4, ITEM_SIGNED, 8},
    {"vqxHeFltTolPowerSupplyModel", 33, ITEM_STRING, 12},
    {"vqxHeFltTolPowerSupplySerialNumber", 33, ITEM_STRING, 45},
    {"vqxHeFltTolPowerSupplyAutoRev", 4, ITEM_RAW, 78},
    {"vqxHeFltTolPowerSupplyFirmwareRev", 25, ITEM_STRING, 82},
    {"vqxHeFltTolPowerSupplySparePartNum", 81, ITEM_STRING, 107},
    {"vqxSiServerSystemId", 9, ITEM_STRING, 188},
};
// Where the standard-equipment agent's `sinfo` keeps the server's system id.
constexpr unsigned kSystemIdOffset = 1393, kSystemIdSize = 9;

template <std::size_t N>
void init_rows(obj_t* o, const Row (&rows)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    init_info(static_cast<unsigned short>(i), &o->info()[i], rows[i].name, rows[i].size, rows[i].type, ACCESS_RD,
              STATE_ENABLED, o->data() + rows[i].offset, nullptr);
}

}  // namespace

int EnvModule::power_supply_probe() const {
  std::vector<std::uint8_t> b;
  return dt(151, 0, 5, b) && b[1] != 0 ? 0 : -1;
}

void EnvModule::supply_status_trap(int id, const env::Supply& r) {
  const std::string tag = "trap_" + std::to_string(id);
  const std::string path = agent_.dir() + "/" + tag + "." + std::to_string(r.chassis) + "." + std::to_string(r.bay);
  obj_t* t = create_obj(nullptr, get_id(), path.c_str(), 2, 200, 9);
  char line[96];
  if (!t) {
    std::snprintf(line, sizeof line, "Error in creating trap %d\n", id);
    agent_.log_line(line);
    return;
  }
  init_rows(t, kSupplyTrapRows);
  obj_set_int(t, 0, r.chassis);
  obj_set_int(t, 1, r.bay);
  obj_set_int(t, 2, r.status);
  obj_set_text(t, 3, r.model.c_str(), r.model.size());
  obj_set_text(t, 4, r.serial.c_str(), r.serial.size());
  obj_set_raw(t, 5, r.auto_rev.data(), r.auto_rev.size());
  obj_set_text(t, 6, r.firmware.c_str(), r.firmware.size());
  obj_set_text(t, 7, "", 0);
  // The system id only from a whole `sinfo`: a short value area counts as
  // one that cannot be read.
  obj_t* sinfo = get_obj((std::string(registry_root_path()) + "/stdeq/sinfo").c_str());
  if (!sinfo || sinfo->data_size < kSystemIdOffset + kSystemIdSize) {
    if (sinfo) free_obj(sinfo);
    free_obj(t);
    std::snprintf(line, sizeof line, "Error in trap %d - could not read sinfo\n", id);
    agent_.log_line(line);
    return;
  }
  char system_id[kSystemIdSize + 1] = {};
  std::memcpy(system_id, sinfo->data() + kSystemIdOffset, kSystemIdSize);
  free_obj(sinfo);
  obj_set_text(t, 8, system_id, std::strlen(system_id));
  log_data(t);
  const int items[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  const char* text = id == 6048   ? "The power supply  is OK.\n"
                     : id == 6049 ? "The power supply  has degraded.\n"
                                  : "The power supply has failed.\n";
  agent_.env().trap(t, items, 9, text, id);
  free_obj(t);
}

int EnvModule::power_supply_poll() {
  std::vector<std::uint8_t> head;
  if (!dt(151, 0, 5, head) || head[1] == 0) return 0;
  if (ps_first_) {
    ps_prev_condition_.fill(2);
    ps_prev_presence_.fill(3);
    ps_prev_redundant_ = head[3];
  }
  const env::DtQuery q = query();
  obj_t* last = nullptr;
  for (int n = 0; n < head[0]; ++n) {
    env::Supply r;
    if (env::read_power_supply(q, n, head[3] != 0, &r) < 0) return 0;
    const std::string leaf = "ps." + std::to_string(r.chassis) + "." + std::to_string(r.bay);
    obj_t* o = agent_.find(leaf);
    if (!o) {
      o = create_obj(agent_.objects(), get_id(), (agent_.dir() + "/" + leaf).c_str(), 2, 220, 15);
      if (!o) return -1;
      init_rows(o, kSupplyRows);
    }
    last = o;
    const std::int32_t ints[] = {r.chassis, r.bay, r.present, r.condition, r.status, r.voltage, r.used, r.maximum,
                                 r.redundant};
    for (int i = 0; i < 9; ++i) obj_set_int(o, i, ints[i]);
    obj_set_text(o, 9, r.model.c_str(), r.model.size());
    obj_set_text(o, 10, r.serial.c_str(), r.serial.size());
    obj_set_raw(o, 11, r.auto_rev.data(), r.auto_rev.size());
    obj_set_int(o, 12, r.hot_plug);
    obj_set_text(o, 13, r.firmware.c_str(), r.firmware.size());
    obj_set_text(o, 14, "", 0);
    log_data(o);
    if (n >= 20) continue;
    const auto at = static_cast<std::size_t>(n);
    if (ps_first_) {
      ps_prev_presence_[at] = r.present;
      ps_prev_condition_[at] = 2;
    }
    const int both[] = {0, 1};
    if (r.present != ps_prev_presence_[at]) {
      if (r.present == 3) agent_.env().trap(o, both, 2, "The power supply was inserted.\n", 6033);
      if (r.present == 2) agent_.env().trap(o, both, 2, "The power supply was removed.\n", 6034);
      ps_prev_presence_[at] = r.present;
    }
    if (r.condition != ps_prev_condition_[at]) {
      if (r.condition >= 2) supply_status_trap(r.condition == 4 ? 6050 : r.condition == 3 ? 6049 : 6048, r);
      ps_prev_condition_[at] = r.condition;
    }
  }
  if (head[3] != ps_prev_redundant_ && head[3] == 0) {
    const int chassis[] = {0};
    if (last) agent_.env().trap(last, chassis, 1, "The power supply has lost redundancy.\n", 6032);
    else agent_.env().trap(nullptr, nullptr, 0, "The power supply has lost redundancy.\n", 6032);
  }
  ps_prev_redundant_ = head[3];
  ps_first_ = false;
  return 0;
}

// ---- the redundant supplies' summary ----

int EnvModule::ftps_poll() {
  obj_t* o = nullptr;
  if (ftps_first_) {
    ftps_first_ = false;
    ftps_last_status_ = ftps_last_condition_ = -1;
    o = create_obj(agent_.objects(), get_id(), (agent_.dir() + "/ftps").c_str(), 0, 8, 2);
    if (!o) return -1;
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
        if (r.condition == 4) condition = 4;
        else if (r.condition == 3 && condition != 4) condition = 3;
      }
    }
  } else {
    bool answered = true;
    if (agent_.driver().controller_state == 0) {
      const int fd = agent_.nodes().kcsm;
      answered = fd >= 0 && torvex::dev_ioctl(fd, kCsmPowerSupplies, o->data()) >= 0;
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
  if (status == ftps_last_status_ && condition == ftps_last_condition_) return 0;
  obj_set_int(o, 0, condition);
  obj_set_int(o, 1, status);
  log_data(o);
  if (condition == 3 && ftps_last_condition_ != 3)
    agent_.env().trap(nullptr, nullptr, 0, "The server power supply status has become degraded.\n", 6028);
  ftps_last_status_ = status, ftps_last_condition_ = condition;
  return 0;
}

// ---- DC-DC converters ----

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
    if (condition != prev_c && condition == 3)
      agent_.env().trap(o, items, 3, "The DC-DC Power Converter condition has been set to degraded\n", 6043);
    if (condition != prev_c && condition == 4)
      agent_.env().trap(o, items, 3, "The DC-DC Power Converter condition has been set to Failed\n", 6044);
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
  for (int j = 1; j <= head[2]; ++j) update_power_converter(0, j);
  conv_first_ = false;
  return 0;
}

// ---- thermal group and the controller's fans ----

bool EnvModule::controller() const {
  return (agent_.driver().controller_status & 1) != 0 || agent_.driver().controller_state != 0;
}

bool EnvModule::fault_word(std::uint32_t* out) {
  std::uint32_t w = 0;
  const int fd = agent_.nodes().kcsm;
  if (fd < 0 || torvex::dev_ioctl(fd, kCsmFanFaults, &w) < 0) return false;
  fault_word_ = w;
  *out = w;
  return true;
}

int EnvModule::temperature_status() const {
  if (agent_.driver().temperature_probe != 0) {
    std::uint32_t t = 0;
    const int fd = agent_.nodes().kcsm;
    if (fd < 0 || torvex::dev_ioctl(fd, kCsmTemperature, &t) < 0) return 1;
    return t == 0 ? 2 : (t & 0x80) ? 4 : 3;
  }
  std::vector<std::uint8_t> head;
  if (!dt(251, 0, 3, head) || head[1] == 0) return 1;
  const env::DtQuery q = query();
  int worst = 1;
  for (int s = 1; s <= head[0]; ++s) {
    env::Sensor r;
    if (env::read_temperature_sensor(q, s, &r) < 0) return 1;
    const int c = r.condition;
    if (c == 4 || (c == 3 && worst != 4) || (c == 2 && worst == 1)) worst = c;
  }
  return worst;
}

int EnvModule::fan_scan(bool cpu) const {
  std::vector<std::uint8_t> head;
  if (!dt(351, 0, 4, head) || head[1] == 0) return 1;
  int status = 2;
  for (int k = 1; k <= head[0]; ++k) {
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

int EnvModule::system_fan_status() {
  if (agent_.driver().fan_probe == 0) return fan_scan(false);
  std::uint32_t w;
  if (!fault_word(&w)) return 1;
  if (w == 0) return 2;
  return (w & agent_.driver().fan_config[3]) ? 4 : 3;
}

int EnvModule::cpu_fan_status() {
  if (agent_.driver().fan_probe == 0) return fan_scan(true);
  std::uint32_t w;
  if (!fault_word(&w)) return 1;
  return (w & agent_.driver().fan_config[5]) ? 4 : 2;
}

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
      csm[4] &= static_cast<std::uint8_t>(~0x05);
      length = sizeof csm;
      set_ev("JXHCSM", csm, &length);
    }
    o = create_obj(agent_.objects(), get_id(), (agent_.dir() + "/thermal").c_str(), 0, 20, 5);
    if (!o) return -1;
    for (int i = 0; i < 5; ++i)
      init_info(static_cast<unsigned short>(i), &o->info()[i], kThermalItems[i], 4, ITEM_SIGNED,
                i == 1 ? ACCESS_RDWR : ACCESS_RD, STATE_ENABLED, o->data() + 4 * i, i == 1 ? degraded_action : nullptr);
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
  int condition = 1;
  if (temp == 4 || sys == 4 || cpu == 4) condition = 4;
  else if (temp == 3 || sys == 3) condition = 3;
  else if (temp == 2 && sys == 2 && cpu == 2) condition = 2;
  agent_.report_condition(condition, kThermal, &thermal_ok_);
  const std::int32_t values[] = {condition, action, temp, sys, cpu};
  for (int i = 0; i < 5; ++i) obj_set_int(o, i, values[i]);
  if (std::memcmp(thermal_copy_.data(), o->data(), 20) != 0) {
    std::memcpy(thermal_copy_.data(), o->data(), 20);
    log_data(o);
  }
  if (!thermal_started_) {
    thermal_started_ = true;
    prev_temp_ = temp, prev_sysfan_ = sys, prev_cpufan_ = cpu;
    return 0;
  }
  const std::string tail = action == 3 ? kShutdown : "";
  const int item1[] = {1};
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

int EnvModule::degraded_action_set(int phase, obj_t* obj, info_t* info, void* value) {
  if (!obj || !info || !value || info != &obj->info()[1]) return -1;
  const int current = thermal_degraded_action();
  obj_set_int(obj, 1, current);
  std::int32_t v;
  std::memcpy(&v, value, 4);
  if ((v != 2 && v != 3) || current == 1) return -1;
  if (phase != 2) return 0;
  std::uint8_t csm[6] = {};
  int length = sizeof csm;
  if (get_ev("JXHCSM", csm, &length) != 0) return -1;
  csm[0] = static_cast<std::uint8_t>((csm[0] & 0x0E) | (v - 2));
  length = sizeof csm;
  if (set_ev("JXHCSM", csm, &length) != 0) return -1;
  obj_set_int(obj, 1, v);
  return 0;
}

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
    std::uint32_t w = fault_word_;
    bool known = true;
    if (fan_query_ && !fault_word(&w)) {
      known = false;
      fan_query_ = false;
    }
    if (known) {
      obj_set_int(o, 1, (cfg[3] & bit) ? 3 : 2);
      obj_set_int(o, 2, 3);
      obj_set_int(o, 3, (cfg[5] & bit) ? 3 : 2);
      obj_set_int(o, 4, (w & bit) ? 4 : 2);
    } else {
      for (int i = 1; i < 5; ++i) obj_set_int(o, i, 1);
    }
    auto& copy = fan_copy_[static_cast<std::size_t>(p)];
    if (first || std::memcmp(copy.data(), o->data(), 20) != 0) {
      std::memcpy(copy.data(), o->data(), 20);
      log_data(o);
    }
  }
  return 0;
}

}  // namespace zaghealthd
