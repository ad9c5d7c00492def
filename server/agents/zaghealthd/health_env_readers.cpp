/*
 * Turns raw data-table answers into sensor, fan and supply records, reaching the driver only
 * through the query function passed in. Each reader builds a local record and copies it out at the
 * end, so a failed query returns -1 and leaves the caller's record untouched. Sensors and fans are
 * first looked up in the newer record types; a zero first byte there sends the reader to one
 * older, larger record. Fans read the newer way still lack a condition, which group_fans works out
 * once the whole list has been read.
 */
#include "server/agents/zaghealthd/health_env_readers.h"

namespace zaghealthd::env {
namespace {

// Up to 8 gives 2, 9 to 14 give 3, and 15 or more gives 4.
int severity_condition(int severity) { return severity > 14 ? 4 : severity >= 9 ? 3 : 2; }

}  // namespace

// s counts from 1, the table index from 0. Returns 1, with out untouched, when the sensor is
// listed but its reading record is empty.
int read_temperature_sensor(const DtQuery& query, int s, Sensor* out) {
  Sensor r;
  r.index = s;
  const auto at = static_cast<std::uint8_t>(s - 1);
  std::vector<std::uint8_t> b;
  if (!query(253, at, 5, b)) return -1;
  if (b[0] != 0) {
    // Taken now because the next query overwrites b.
    const auto alarm = static_cast<std::int16_t>(b[3] | b[4] << 8);
    if (!query(254, at, 6, b)) return -1;
    if (b[0] == 0) return 1;
    if (b[1]) r.celsius = b[2];
    if (b[3]) r.threshold = b[4];
    if (!query(256, at, 13, b)) return -1;
    if (b[0]) {
      const int code = b[7] & 0x1F;
      r.locale = code == 31 ? 1 : code + 3;
      const int flags = b[11];
      // The order decides when several flags are set: 0x20 wins over 0x03, and 0x03 over 0x04. A
      // nonzero alarm gives 4 under the first and 3 under the second; the third ignores it.
      if (flags & 0x20) {
        r.condition = alarm ? 4 : 2;
        r.threshold_type = 15;
      } else if (flags & 0x03) {
        r.condition = alarm ? 3 : 2;
        r.threshold_type = 9;
      } else if (flags & 0x04) {
        r.condition = 2;
        r.threshold_type = 5;
      }
    }
    *out = r;
    return 0;
  }
  if (!query(252, at, 48, b)) return -1;
  r = Sensor{};
  r.chassis = 1;
  r.index = s;
  // In this record 255 marks an unknown value: the locale becomes 1, the temperature and threshold
  // -1.
  r.locale = b[10] == 255 ? 1 : b[10] + 3;
  r.celsius = b[11] == 255 ? -1 : b[11];
  r.threshold = b[44] == 255 ? -1 : b[44];
  r.condition = severity_condition(b[5]);
  r.threshold_type = 0;
  *out = r;
  return 0;
}

// n counts from 0. newer is only ever set to true, and group is filled only from a type 356
// record, so the caller must initialise both.
int read_redundant_fan(const DtQuery& query, int n, Fan* out, FanGroup* group, bool* newer) {
  const auto at = static_cast<std::uint8_t>(n);
  std::vector<std::uint8_t> b;
  if (!query(353, at, 11, b)) return -1;
  Fan r;
  r.index = n + 1;
  if (b[0] != 0) {
    if (b[3]) r.type = b[4] == 1 ? 2 : 3;
    if (b[5]) r.speed = b[6] == 2 ? 3 : 2;
    r.hot_plug = (b[1] & 0x04) ? 3 : 2;
    if (!query(356, at, 13, b)) return -1;
    if (b[0]) {
      r.locale = (b[7] & 0x1F) + 3;
      r.present = (b[1] & 0x01) ? 3 : 2;
      r.redundant = (b[1] & 0x04) ? 3 : 2;
      // For example w = 0x8500 gives member 1 (bit 8), needed 2 (bits 9 to 13) and group 2 (bits
      // 14 to 18).
      const std::uint32_t w = b[8] | b[9] << 8 | b[10] << 16 | static_cast<std::uint32_t>(b[11]) << 24;
      group->member = (w >> 8) & 1;
      group->needed = static_cast<int>((w >> 9) & 0x1F);
      group->group = static_cast<int>((w >> 14) & 0x1F);
      group->failed = (b[1] & 0x02) != 0;
    }
    *newer = true;
    *out = r;
    return 0;
  }
  if (!query(352, at, 47, b)) return -1;
  r = Fan{0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  r.hot_plug = 1;
  r.chassis = 1;
  r.index = n + 1;
  const bool present = b[0] != 0;
  r.present = present ? 3 : 2;
  r.locale = b[10] == 255 ? 1 : b[10] + 3;
  r.type = b[43] == 1 ? 2 : 3;
  r.speed = b[44] == 2 ? 3 : 2;
  r.redundant = !present ? 1 : b[45] ? 3 : 2;
  r.partner = b[46];
  r.condition = severity_condition(b[5]);
  // Comes last because the lines above have already derived values from the bytes of an absent
  // fan.
  if (!present) {
    r.speed = 1;
    r.type = 1;
    r.condition = 1;
  }
  *out = r;
  return 0;
}

void group_fans(std::vector<Fan>& fans, std::vector<FanGroup>& groups) {
  const std::size_t count = fans.size() < groups.size() ? fans.size() : groups.size();
  std::vector<bool> placed(count, false);
  std::size_t left = count;
  for (std::size_t n = 0; n < count; ++n) {
    // A fan outside any group has no partner to cover for it, so its failure is 4 at once.
    if (groups[n].member) continue;
    if (fans[n].present == 3) fans[n].condition = groups[n].failed ? 4 : 2;
    placed[n] = true;
    --left;
  }
  for (int g = 0; left > 0 && g <= 254; ++g) {
    int first = -1, previous = -1, last_failed = -1, working = 0;
    for (std::size_t n = 0; n < count; ++n) {
      if (!groups[n].member || groups[n].group != g) continue;
      groups[n].lost = false;
      if (first < 0) first = static_cast<int>(n);
      // Links the group into a ring: each fan points to the next and the last to the first. Fans
      // at n = 0, 2 and 3 get partners 3, 4 and 1; a lone member points to itself.
      if (previous >= 0) fans[static_cast<std::size_t>(previous)].partner = static_cast<int>(n) + 1;
      fans[n].partner = first + 1;
      previous = static_cast<int>(n);
      if (fans[n].present == 3) {
        if (groups[n].failed) {
          fans[n].condition = 3;
          last_failed = static_cast<int>(n);
        } else {
          fans[n].condition = 2;
          ++working;
        }
      }
      if (!placed[n]) {
        placed[n] = true;
        --left;
      }
    }
    if (first < 0) continue;
    // With no working fan left, only the last failed one rises to 4; the others stay at 3.
    if (last_failed >= 0 && working == 0) fans[static_cast<std::size_t>(last_failed)].condition = 4;
    // The loss is recorded on the group's first member alone, whose needed count stands for the
    // group: needed 2 with one working fan is lost.
    if (working < groups[static_cast<std::size_t>(first)].needed) groups[static_cast<std::size_t>(first)].lost = true;
  }
}

int read_power_supply(const DtQuery& query, int n, bool redundant, Supply* out) {
  const auto at = static_cast<std::uint8_t>(n);
  std::vector<std::uint8_t> number, data, b;
  if (!query(158, at, 5, number) || !query(156, at, 136, data)) return -1;
  Supply r;
  r.bay = n + 1;
  r.present = number[0] ? 3 : 2;
  if (r.present == 2) {  // an empty bay: nothing more is asked
    r.hot_plug = 1;
    *out = r;
    return 0;
  }
  {
    auto u32 = [&](int i) { return data[i] | data[i + 1] << 8 | data[i + 2] << 16 | static_cast<std::uint32_t>(data[i + 3]) << 24; };
    auto text = [&](int i) {
      std::string t(reinterpret_cast<const char*>(&data[i]), 32);
      // Without a NUL, find gives npos and all 32 bytes are kept.
      return t.substr(0, t.find('\0'));
    };
    r.condition = severity_condition(data[17]);
    if (r.condition > 2) r.status = data[22] + 2;
    r.voltage = static_cast<std::int32_t>(u32(1) / 1000);
    r.maximum = static_cast<std::int32_t>(u32(5) / 1000);
    r.used = static_cast<std::int32_t>(u32(9) / 1000);
    r.redundant = redundant ? 3 : 2;
    r.model = text(99);
    r.serial = text(67);
    for (int i = 0; i < 4; ++i) r.auto_rev[static_cast<std::size_t>(i)] = data[131 + i];
    if (data[134] || data[135]) r.firmware = std::to_string(data[134]) + "." + std::to_string(data[135]);
  }
  if (!query(162, at, 13, b)) return -1;
  if (b[0]) {
    const int flags = b[1];
    r.present = (flags & 1) ? 3 : 2;
    r.redundant = (flags & 4) ? 3 : 2;
    if (r.present == 3) {
      // A set bit 1 is 3 while the redundancy bit holds and 4 without it: flags 7 gives 3, flags 3
      // gives 4. The result can only raise the condition taken from the severity.
      const int c = !(flags & 2) ? 2 : (flags & 4) ? 3 : 4;
      if (c > r.condition) r.condition = c;
      if ((flags & 2) || r.condition > 2) r.status = data[22] ? data[22] + 2 : 2;
    } else {
      r.condition = 1;
    }
  }
  if (!query(159, at, 3, b)) return -1;
  r.hot_plug = (b[1] & 1) ? 3 : 2;
  *out = r;
  return 0;
}

}  // namespace zaghealthd::env
