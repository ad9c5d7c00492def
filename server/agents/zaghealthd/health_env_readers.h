// Readers of the health driver's data table for the environment modules:
// temperature sensors and fault-tolerant fans (the newer table form and the
// older one), and the fans' grouping pass. Pure: the table is reached
// through a query function, so tests and fuzzers hand in record bytes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zaghealthd::env {

// One data-table query: type, index (from 0) and the record's size; true with
// exactly size bytes in out, false when the driver cannot supply it.
using DtQuery = std::function<bool(std::uint16_t type, std::uint8_t index, std::size_t size,
                                   std::vector<std::uint8_t>& out)>;

// A temperature sensor's seven values (the `temperature` object's items).
struct Sensor {
  std::int32_t chassis = 1, index = 0, locale = 1, celsius = -1, threshold = -1, condition = 1, threshold_type = 1;
};
// 0 filled, 1 no sensor s (counting from 1), -1 a query failed.
int read_temperature_sensor(const DtQuery& query, int s, Sensor* out);

// A fan's ten values (the `redundantfan` object's items).
struct Fan {
  std::int32_t chassis = 1, index = 0, locale = 1, present = 1, type = 1, speed = 1, redundant = 1, partner = 0,
               condition = 1, hot_plug = 1;
};
// What the newer form says of a fan's redundancy group.
struct FanGroup {
  bool member = false, failed = false, lost = false;
  int group = 0, needed = 0;
};
// Fan n (from 0): 0 or -1 (a query failed); *newer set when the record came
// in the newer form (group filled).
int read_redundant_fan(const DtQuery& query, int n, Fan* out, FanGroup* group, bool* newer);
// The grouping pass over every fan (newer form): conditions, the partner
// ring of each group and the lost-redundancy mark on a group's first member.
void group_fans(std::vector<Fan>& fans, std::vector<FanGroup>& groups);

// A power supply's record (the `ps` object's values).
struct Supply {
  std::int32_t chassis = 0, bay = 0, present = 2, condition = 1, status = 1, voltage = 0, used = 0, maximum = 0,
               redundant = 1, hot_plug = 1;
  std::string model, serial, firmware;
  std::array<std::uint8_t, 4> auto_rev{};
};
// Bay n (from 0); redundant: the table's supplies are redundant (type 151
// byte 3). 0 or -1 (a query failed).
int read_power_supply(const DtQuery& query, int n, bool redundant, Supply* out);

}  // namespace zaghealthd::env
