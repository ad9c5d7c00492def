// The environment modules' common part: the data-table query on kdt, the
// objects found or created, the thermal degraded action from JXHCSM and the
// SET actions that reach the one module. Each module has its file:
// health_ftps.cpp, health_thermal.cpp, health_temperature.cpp,
// health_redundant_fans.cpp, health_supplies.cpp, health_converters.cpp,
// health_display.cpp, health_resmem.cpp.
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

// The item actions are plain functions without a module argument; this pointer is how they reach
// the module. The last EnvModule constructed owns it, and without one every SET gives -1.
EnvModule* g_env = nullptr;

}  // namespace

namespace envdetail {

int uid_action(int phase, obj_t* obj, info_t* info, void* value, unsigned) {
  return g_env ? g_env->uid_set(phase, obj, info, value) : -1;
}
int degraded_action(int phase, obj_t* obj, info_t* info, void* value, unsigned) {
  return g_env ? g_env->degraded_action_set(phase, obj, info, value) : -1;
}

}  // namespace envdetail

EnvModule::EnvModule(HealthAgent& agent) : agent_(agent) {
  g_env = this;
  temp_prev_.fill(2);
  conv_prev_condition_.fill(2);
  conv_prev_redundant_.fill(1);
}

EnvModule::~EnvModule() {
  // Cleared only by its owner, so destroying an older module does not cut off a newer one.
  if (g_env == this) g_env = nullptr;
}

bool EnvModule::dt(std::uint16_t type, std::uint8_t index, std::size_t size, std::vector<std::uint8_t>& out,
                   std::uint8_t index3, std::uint8_t index4) const {
  // Zeroing first means a failed query leaves zeros, not the previous answer. The vector must not
  // be resized until the ioctl returns, because pData points into its storage.
  out.assign(size, 0);
  DT_IOCTL q{};
  q.hdr.size = static_cast<std::uint32_t>(size);
  q.hdr.DT_Type = type;
  q.hdr.Index = index;
  q.Index3 = index3;
  q.Index4 = index4;
  q.pData = reinterpret_cast<std::uint64_t>(out.data());
  return agent_.ioctl(&Nodes::kdt, DT_QUERY, &q) >= 0;
}

env::DtQuery EnvModule::query() const {
  // The returned function holds this, so it must not outlive the module.
  return [this](std::uint16_t type, std::uint8_t index, std::size_t size, std::vector<std::uint8_t>& out) {
    return dt(type, index, size, out);
  };
}

int EnvModule::thermal_degraded_action() {
  std::uint8_t value[16] = {};
  int length = sizeof value;
  // The length goes in as the buffer size and comes back as the value's size; an empty value
  // counts as unreadable.
  if (get_ev("JXHCSM", value, &length) != 0 || length < 1) return 1;
  return (value[0] & 1) ? 3 : 2;
}

// An existing object is returned as it is, without checking its layout. A new one gets read-only
// 4-byte items at offset 4 * i, so data_size must be at least 4 * items: 8 items need 32 bytes.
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

}  // namespace zaghealthd
