// The power supply bays (`ps.<c>.<b>`) with their traps 6032-6034 and the
// status traps 6048-6050 that end with the server system id.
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

struct Row {
  const char* name;
  unsigned short size;
  unsigned char type;
  unsigned offset;
};
// Offsets are fixed by hand: each string starts where the previous field ends (36 + 33 = 69), and
// the raw revision ends at 106, so the next integer starts at 108 to stay aligned. The last field
// ends at 218, within the 220 bytes that power_supply_poll allocates. Row order is also the item
// number used when writing.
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
// A separate layout with its own item numbers: status is item 2 here but item 4 in the bay's row.
// The last field ends at 197, within the 200 bytes of the trap object.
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

// N comes from the table, so the object must have been created with at least that many items and
// with data up to the end of the last row; nothing here checks it.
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

// Builds a short-lived object outside the agent's list, fills it, sends it and frees it. Any
// failure is logged and the trap dropped; the caller is not told and records the new condition all
// the same.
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
  // The value area must hold at least 1393 + 9 = 1402 bytes, or the copy below would read past its
  // end. Both objects have to be released on this way out.
  if (!sinfo || sinfo->data_size < kSystemIdOffset + kSystemIdSize) {
    if (sinfo) free_obj(sinfo);
    free_obj(t);
    std::snprintf(line, sizeof line, "Error in trap %d - could not read sinfo\n", id);
    agent_.log_line(line);
    return;
  }
  // One byte more than is copied, all zero, so the strlen below stops even when the nine bytes
  // contain no NUL.
  char system_id[kSystemIdSize + 1] = {};
  std::memcpy(system_id, sinfo->data() + kSystemIdOffset, kSystemIdSize);
  free_obj(sinfo);
  obj_set_text(t, 8, system_id, std::strlen(system_id));
  log_data(t);
  const int items[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  // An id other than 6048 or 6049 gets the failure text; power_supply_poll passes 6050 for it.
  const char* text = id == 6048   ? "The power supply  is OK.\n"
                     : id == 6049 ? "The power supply  has degraded.\n"
                                  : "The power supply has failed.\n";
  agent_.env().trap(t, items, 9, text, id);
  free_obj(t);
}

// Unlike the fans, each bay is read, written and checked for traps in turn. A read that fails
// midway therefore ends the poll with the earlier bays already updated, and leaves ps_first_ and
// the redundancy state untouched.
int EnvModule::power_supply_poll() {
  std::vector<std::uint8_t> head;
  if (!dt(151, 0, 5, head) || head[1] == 0) return 0;
  if (ps_first_) {
    ps_prev_condition_.fill(2);
    ps_prev_presence_.fill(3);
    // Starting from the current value keeps the first poll from reporting a loss of redundancy.
    ps_prev_redundant_ = head[3];
  }
  const env::DtQuery q = query();
  obj_t* last = nullptr;
  for (int n = 0; n < head[0]; ++n) {
    env::Supply r;
    if (env::read_power_supply(q, n, head[3] != 0, &r) < 0) return 0;
    // Named after the chassis and bay in the record, not the loop index, so a row stays with its
    // bay if the record order changes.
    const std::string leaf = "ps." + std::to_string(r.chassis) + "." + std::to_string(r.bay);
    obj_t* o = agent_.find(leaf);
    if (!o) {
      // Items are set up only on creation; later polls find the row and just overwrite its values.
      o = create_obj(agent_.objects(), get_id(), (agent_.dir() + "/" + leaf).c_str(), 2, 220, 15);
      if (!o) return -1;
      init_rows(o, kSupplyRows);
    }
    last = o;
    const std::int32_t ints[] = {r.chassis, r.bay, r.present, r.condition, r.status, r.voltage, r.used, r.maximum,
                                 r.redundant};
    // The nine integers are items 0 to 8; the strings and the raw revision follow from 9, with
    // hot_plug between them at 12.
    for (int i = 0; i < 9; ++i) obj_set_int(o, i, ints[i]);
    obj_set_text(o, 9, r.model.c_str(), r.model.size());
    obj_set_text(o, 10, r.serial.c_str(), r.serial.size());
    obj_set_raw(o, 11, r.auto_rev.data(), r.auto_rev.size());
    obj_set_int(o, 12, r.hot_plug);
    obj_set_text(o, 13, r.firmware.c_str(), r.firmware.size());
    obj_set_text(o, 14, "", 0);
    log_data(o);
    // The previous states cover 20 supplies; later ones still get a row, but no insertion, removal
    // or status trap.
    if (n >= 20) continue;
    const auto at = static_cast<std::size_t>(n);
    // Presence starts from what is found, condition from 2. A supply already at condition 4 on the
    // first poll thus sends 6050, while an empty bay sends no removal trap.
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
      // Condition 1 sends nothing but is remembered, so going from 1 to 2 sends 6048.
      if (r.condition >= 2) supply_status_trap(r.condition == 4 ? 6050 : r.condition == 3 ? 6049 : 6048, r);
      ps_prev_condition_[at] = r.condition;
    }
  }
  // Only a change to zero is a loss; a return of redundancy is recorded without a trap.
  if (head[3] != ps_prev_redundant_ && head[3] == 0) {
    const int chassis[] = {0};
    // The trap borrows the last row read for its chassis item. With no supplies in the table there
    // is no row, and it goes without an object.
    if (last) agent_.env().trap(last, chassis, 1, "The power supply has lost redundancy.\n", 6032);
    else agent_.env().trap(nullptr, nullptr, 0, "The power supply has lost redundancy.\n", 6032);
  }
  ps_prev_redundant_ = head[3];
  ps_first_ = false;
  return 0;
}

}  // namespace zaghealthd
