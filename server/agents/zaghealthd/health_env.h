// The environment modules of the health agent that read the health driver's
// data table (kdt): the management display with the unit identification
// light and its SET, resilient memory with its engagement traps, the
// temperature sensors with their condition traps, and the DC-DC converters
// with their summary. Objects of sensors and converters are found or created
// on every poll, so a device that appears later gets its object.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "framework/obj.h"
#include "server/agents/zaghealthd/health_env_readers.h"

namespace zaghealthd {

class HealthAgent;

class EnvModule {
 public:
  explicit EnvModule(HealthAgent& agent);
  ~EnvModule();

  // One data-table query on kdt (index3/index4 only for the light's
  // commands); out gets size bytes, zero past what the driver returns.
  bool dt(std::uint16_t type, std::uint8_t index, std::size_t size, std::vector<std::uint8_t>& out,
          std::uint8_t index3 = 0, std::uint8_t index4 = 0) const;
  env::DtQuery query() const;

  // 0 when the table holds temperature data, -1 otherwise.
  int temperature_probe() const;

  // The summary of the redundant supplies (`ftps`, trap 6028). 0 or -1.
  int ftps_poll();
  // The display and light: the result of the last display query, or -1
  // when the object is missing.
  int mgmt_info_poll();
  int res_mem_poll();
  // 0, or -1 when a sensor's object can be neither found nor created.
  int temperature_poll();
  // 0 when the table holds fan data, -1 otherwise.
  int fan_probe() const;
  // The fault-tolerant fans with their redundancy groups: 0, or -1 when a
  // fan's object can be neither found nor created.
  int redundant_fan_poll();
  // 0 when the table holds power-supply data, -1 otherwise.
  int power_supply_probe() const;
  // The supply bays: 0, or -1 when a bay's object can be neither found nor
  // created.
  int power_supply_poll();
  // 0, or -1 when the converter header cannot be read.
  int power_converter_poll();
  // The thermal group (`thermal`, its roll-up and status traps) and the
  // controller's fans (`fan.<n>`). 0 or -1.
  int thermal_poll();
  int thermal_fan_poll();
  // SET of vqxHeThermalDegradedAction (2 or 3, into bit 0 of JXHCSM byte 0):
  // refused in the check phase when the item reads 1 (the variable was not
  // readable at the last poll); the apply phase reads JXHCSM afresh into the
  // item and writes it back, and fails when either fails (commitFailed, also
  // with the driver away).
  int degraded_action_set(int phase, obj_t* obj, info_t* info, void* value);

  // SET of vqxHeMgmtUID: phase 1 checks only (3, 4 or 5; the item not 1 or
  // 2; the light not said uncontrollable by the driver); phase 2 reads the
  // light's state and switches it, and stores the value when both reached
  // the driver (else it fails: commitFailed, also with the driver away).
  int uid_set(int phase, obj_t* obj, info_t* info, void* value);

  // The thermal degraded action from the ROM variable JXHCSM: 3 when bit 0 of
  // its first byte is set, 2 when clear, 1 when it cannot be read.
  static int thermal_degraded_action();

 private:
  obj_t* find_or_create(const char* leaf, int index_count, unsigned data_size,
                        const char* const* names, int items, bool* created);
  int read_uid_state() const;
  // 1 the light can be controlled, 0 the driver says it cannot, -1 the
  // driver could not be asked.
  int light_control() const;
  void send_6041(const env::Sensor& s);
  int update_power_converter(int c, int j);
  void update_power_conv_status();
  void supply_status_trap(int id, const env::Supply& r);
  bool controller() const;
  int temperature_status() const;
  int fan_scan(bool cpu) const;
  int system_fan_status();
  int cpu_fan_status();
  bool fault_word(std::uint32_t* out);

  HealthAgent& agent_;
  bool mgmt_first_ = true, resmem_first_ = true;
  std::array<bool, 3> engaged_{};  // online spare, mirrored, advanced ECC
  bool temp_first_ = true;
  std::array<int, 20> temp_prev_{};
  bool conv_first_ = true;
  std::array<int, 10> conv_prev_condition_{}, conv_prev_redundant_{};
  bool ftps_first_ = true, ftps_ok_ = false;
  int ftps_last_status_ = -1, ftps_last_condition_ = -1;
  bool ps_first_ = true;
  int ps_prev_redundant_ = 0;
  std::array<int, 20> ps_prev_presence_{}, ps_prev_condition_{};
  bool fans_poll_first_ = true, grouped_ = false;
  std::array<int, 20> fan_prev_presence_{}, fan_prev_condition_{}, fan_reported_{};
  bool thermal_first_ = true, thermal_started_ = false, thermal_ok_ = false;
  int prev_temp_ = -1, prev_sysfan_ = -1, prev_cpufan_ = -1;
  std::array<std::uint8_t, 20> thermal_copy_{};
  bool fans_first_ = true, fan_query_ = true;
  std::uint32_t fault_word_ = 0;
  std::array<std::array<std::uint8_t, 20>, 8> fan_copy_{};
};

}  // namespace zaghealthd
