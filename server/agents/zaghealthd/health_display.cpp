// The management display and the unit identification light (`mgmt_info`,
// data-table types 1071, 1072, 1500 and 1503) with the light's SET.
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

// The light's commands of type 1503 (third and fourth index bytes).
constexpr std::uint8_t kLightRead = 4;

}  // namespace

int EnvModule::light_control() const {
  std::vector<std::uint8_t> b;
  if (!dt(1500, 0, 3, b)) return -1;
  return b[0] != 0 && b[1] != 0 ? 1 : 0;
}

int EnvModule::read_uid_state() const {
  if (light_control() != 1) return 2;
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
                envdetail::uid_action);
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
  // Refused in the check only when the driver says the light cannot be
  // controlled: a driver that cannot be asked (away, or its query failing)
  // refuses no value, it fails the apply phase.
  const int control = light_control();
  if (control == 0) return -1;
  if (phase != 2) return 0;
  std::vector<std::uint8_t> b;
  if (control != 1 || !dt(1503, 0, 5, b, 1, kLightRead)) return -1;
  if (!dt(1503, 0, 5, b, 1, static_cast<std::uint8_t>(v - 2))) return -1;
  obj_set_int(obj, 2, v);
  return 0;
}

}  // namespace zaghealthd
