// The environment readers over data-table records handed in by the test:
// sensor forms, fan forms and the fans' grouping pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "server/agents/zaghealthd/health_env_readers.h"

namespace zaghealthd::env {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Table = std::map<std::pair<int, int>, Bytes>;  // (type, index) -> record

// The query holds a reference to the table, so the table must outlive it. A missing record answers
// false, which stands for a failed driver query. A shorter record is padded with zeros and a
// longer one is cut, so the reader gets exactly size bytes, as DtQuery promises.
DtQuery from(const Table& t) {
  return [&t](std::uint16_t type, std::uint8_t index, std::size_t size, Bytes& out) {
    auto it = t.find({type, index});
    if (it == t.end()) return false;
    out = it->second;
    out.resize(size, 0);
    return true;
  };
}

// Builds a zeroed record and sets just the listed offsets, so a case names only the bytes that
// matter to it. Offsets are not checked and must be below size.
Bytes at(std::size_t size, std::map<std::size_t, std::uint8_t> bytes) {
  Bytes b(size, 0);
  for (auto [i, v] : bytes) b[i] = v;
  return b;
}

// Byte 0 of record 253 set marks the newer form, whose cases supply 254 and 256; with it clear
// they supply 252. In the newer cases the locale is byte 7 of record 256 plus 3 (8 gives 11, 0
// gives 3), but 31 gives 1. In the older form 255 in bytes 11 and 44 means unknown and becomes -1.
TEST(EnvReaders, SensorForms) {
  struct Case {
    const char* what;
    Table table;
    int result;
    Sensor want;
  } cases[] = {
      {"newer form, bit 5, past its threshold",
       {{{253, 2}, at(5, {{0, 1}, {3, 1}})}, {{254, 2}, at(6, {{0, 1}, {1, 1}, {2, 41}, {3, 1}, {4, 40}})},
        {{256, 2}, at(13, {{0, 1}, {7, 8}, {11, 0x20}})}},
       0, {1, 3, 11, 41, 40, 4, 15}},
      {"newer form, bit 5, below its threshold",
       {{{253, 2}, at(5, {{0, 1}})}, {{254, 2}, at(6, {{0, 1}})}, {{256, 2}, at(13, {{0, 1}, {7, 31}, {11, 0x20}})}},
       0, {1, 3, 1, -1, -1, 2, 15}},
      {"newer form, bits 0-1: degraded",
       {{{253, 2}, at(5, {{0, 1}, {4, 0x80}})}, {{254, 2}, at(6, {{0, 1}})}, {{256, 2}, at(13, {{0, 1}, {11, 0x02}})}},
       0, {1, 3, 3, -1, -1, 3, 9}},
      {"newer form, bit 2", {{{253, 2}, at(5, {{0, 1}})}, {{254, 2}, at(6, {{0, 1}})}, {{256, 2}, at(13, {{0, 1}, {11, 4}})}},
       0, {1, 3, 3, -1, -1, 2, 5}},
      {"no such sensor", {{{253, 2}, at(5, {{0, 1}})}, {{254, 2}, at(6, {})}}, 1, {}},
      {"a query fails", {{{253, 2}, at(5, {{0, 1}})}}, -1, {}},
      {"older form, unknown values",
       {{{253, 2}, at(5, {})}, {{252, 2}, at(48, {{5, 9}, {10, 255}, {11, 255}, {44, 255}})}}, 0, {1, 3, 1, -1, -1, 3, 0}},
      {"older form", {{{253, 2}, at(5, {})}, {{252, 2}, at(48, {{5, 15}, {10, 2}, {11, 30}, {44, 60}})}}, 0,
       {1, 3, 5, 30, 60, 4, 0}},
  };
  // Sensors count from 1 and records from 0, so sensor 3 has its records filed under index 2. A
  // case that returns 1 or -1 is checked for its result alone.
  for (const auto& c : cases) {
    Sensor s;
    EXPECT_EQ(read_temperature_sensor(from(c.table), 3, &s), c.result) << c.what;
    if (c.result != 0) continue;
    EXPECT_EQ(s.locale, c.want.locale) << c.what;
    EXPECT_EQ(s.celsius, c.want.celsius) << c.what;
    EXPECT_EQ(s.threshold, c.want.threshold) << c.what;
    EXPECT_EQ(s.condition, c.want.condition) << c.what;
    EXPECT_EQ(s.threshold_type, c.want.threshold_type) << c.what;
    EXPECT_EQ(s.index, 3) << c.what;
  }
}

// A newer-form fan: present, failed, group member of group g needing k.
Table newer_fan(int n, bool present, bool failed, bool member, int g, int k) {
  // The group word holds the member flag in bit 8, the needed count from bit 9 and the group from
  // bit 14, so k must stay below 32 or it spills into the group. For a member of group 1 needing 2
  // the word is 0x4500, stored low byte first as 00, 45, 00 in bytes 8 to 10.
  const std::uint32_t w = (member ? 1u << 8 : 0) | static_cast<std::uint32_t>(k) << 9 | static_cast<std::uint32_t>(g) << 14;
  // Byte 0 of record 353 set to 1 is what makes the reader report the newer form. In byte 1 of
  // record 356, bit 0 is present and bit 1 failed; bit 2 is set for every fan built here.
  return {{{353, n}, at(11, {{0, 1}, {1, 4}, {3, 1}, {4, 1}, {5, 1}, {6, 2}})},
          {{356, n},
           at(13, {{0, 1},
                   {1, static_cast<std::uint8_t>((present ? 1 : 0) | (failed ? 2 : 0) | 4)},
                   {7, 2},
                   {8, static_cast<std::uint8_t>(w)},
                   {9, static_cast<std::uint8_t>(w >> 8)},
                   {10, static_cast<std::uint8_t>(w >> 16)}})}};
}

struct Fans {
  std::vector<Fan> fans;
  std::vector<FanGroup> groups;
};
// Needs records for indexes 0 to count - 1. The two lists run in parallel: entry n of each
// describes the same fan.
Fans read_all(const Table& t, int count) {
  Fans f;
  f.fans.resize(static_cast<std::size_t>(count));
  f.groups.resize(static_cast<std::size_t>(count));
  for (int n = 0; n < count; ++n) {
    bool newer = false;
    EXPECT_EQ(read_redundant_fan(from(t), n, &f.fans[n], &f.groups[n], &newer), 0);
    EXPECT_TRUE(newer);
  }
  // Runs after the loop because a fan's partner may be one that is read later, as when fan 1
  // points to fan 3.
  group_fans(f.fans, f.groups);
  return f;
}

TEST(EnvReaders, FanGroups) {
  // Group 0: fans 1 and 2 needing 2; fan 1 failed.
  Table t = newer_fan(0, true, true, true, 0, 2);
  // The merge keeps records already in the table and adds those with new keys; each fan has its
  // own index, so none is dropped.
  t.merge(newer_fan(1, true, false, true, 0, 2));
  Fans f = read_all(t, 2);
  // One good fan is left where two are needed, so the group has lost its redundancy: the failed
  // fan gets 3 and the working one 2.
  EXPECT_EQ(f.fans[0].condition, 3);
  EXPECT_EQ(f.fans[1].condition, 2);
  EXPECT_TRUE(f.groups[0].lost) << "on the group's first member";
  EXPECT_FALSE(f.groups[1].lost);
  EXPECT_EQ(f.fans[0].type, 2);
  EXPECT_EQ(f.fans[0].speed, 3);
  EXPECT_EQ(f.fans[0].hot_plug, 3);
  EXPECT_EQ(f.fans[0].locale, 5);
  // Both failed: the last failed member fails.
  t = newer_fan(0, true, true, true, 0, 2);
  t.merge(newer_fan(1, true, true, true, 0, 2));
  f = read_all(t, 2);
  EXPECT_EQ(f.fans[0].condition, 3);
  EXPECT_EQ(f.fans[1].condition, 4);
  // Members 1, 3 and 4 of group 1 form a ring 3, 4, 1; fan 5 alone is its own
  // partner; fan 2 outside every group, failed: 4.
  t = newer_fan(0, true, false, true, 1, 1);
  t.merge(newer_fan(1, true, true, false, 0, 0));
  t.merge(newer_fan(2, true, false, true, 1, 1));
  t.merge(newer_fan(3, true, false, true, 1, 1));
  t.merge(newer_fan(4, true, false, true, 2, 1));
  f = read_all(t, 5);
  // Partner numbers count from 1 and the list from 0: fans[0] names 3, which is fans[2]; that
  // names 4, and fans[3] leads back to 1.
  EXPECT_EQ(f.fans[0].partner, 3);
  EXPECT_EQ(f.fans[2].partner, 4);
  EXPECT_EQ(f.fans[3].partner, 1);
  EXPECT_EQ(f.fans[4].partner, 5);
  EXPECT_EQ(f.fans[1].condition, 4);
  EXPECT_EQ(f.fans[1].partner, 0);
  // Group 1 has three good fans for one needed and group 2 has one for one, so neither loses its
  // redundancy.
  for (const auto& g : f.groups) EXPECT_FALSE(g.lost);
}

TEST(EnvReaders, OlderFanForm) {
  // Record 353 answers, but with byte 0 clear, which sends the reader to record 352 instead of
  // ending in a failure.
  Table t{{{353, 1}, at(11, {})}, {{352, 1}, at(47, {{0, 1}, {5, 9}, {10, 3}, {43, 1}, {44, 2}, {45, 1}, {46, 1}})}};
  Fan fan;
  FanGroup group;
  bool newer = false;
  ASSERT_EQ(read_redundant_fan(from(t), 1, &fan, &group, &newer), 0);
  EXPECT_FALSE(newer);
  EXPECT_EQ(fan.index, 2);
  EXPECT_EQ(fan.present, 3);
  EXPECT_EQ(fan.locale, 6);
  EXPECT_EQ(fan.type, 2);
  EXPECT_EQ(fan.speed, 3);
  EXPECT_EQ(fan.redundant, 3);
  EXPECT_EQ(fan.partner, 1);
  EXPECT_EQ(fan.condition, 3);
  // The same Fan is used again on purpose of the check: redundant, condition and speed were 3
  // before, so the 1s below show that the reader resets them for an absent fan.
  t[{352, 1}] = at(47, {{5, 15}, {46, 1}});  // absent
  ASSERT_EQ(read_redundant_fan(from(t), 1, &fan, &group, &newer), 0);
  EXPECT_EQ(fan.present, 2);
  EXPECT_EQ(fan.redundant, 1);
  EXPECT_EQ(fan.condition, 1);
  EXPECT_EQ(fan.speed, 1);
  t.erase({352, 1});
  EXPECT_EQ(read_redundant_fan(from(t), 1, &fan, &group, &newer), -1);
}

TEST(EnvReaders, SupplyFlagCombinations) {
  // Bay 2: present, severity 2, 48 V, 500 of 1000 W; model and serial texts;
  // firmware 1.7. Type 162 flags decide presence, redundancy and the worst
  // condition.
  Bytes data(136, 0);
  // Stores v low byte first at any offset, aligned or not. The record holds thousandths: 48000 is
  // expected back as 48, and 500000 as 500.
  auto put = [&](int i, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) data[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  put(1, 48000);
  put(5, 1000000);
  put(9, 500000);
  data[17] = 2;
  data[22] = 5;
  const std::string serial = "SN-7", model = "PSU 1000W";
  // The serial number owns bytes 67 to 98 and the model bytes 99 to 130; the zeros left after
  // these short texts end them.
  std::copy(serial.begin(), serial.end(), data.begin() + 67);
  std::copy(model.begin(), model.end(), data.begin() + 99);
  data[134] = 1;
  data[135] = 7;
  struct Case {
    int flags;      // type 162 byte 1 (-1: byte 0 clear, not valid)
    int severity;
    int present, condition, status, redundant;
  } cases[] = {
      {-1, 2, 3, 2, 1, 3}, {1 | 4, 2, 3, 2, 1, 3}, {1 | 2 | 4, 2, 3, 3, 7, 3}, {1 | 2, 2, 3, 4, 7, 2},
      {1, 9, 3, 3, 7, 2},  {0, 2, 2, 1, 1, 2},
  };
  // Flag bit 0 is presence, bit 1 raises the status to 7, and bit 2 goes with redundant 3. Flags 1
  // | 2 | 4 give condition 3, but 1 | 2 without the redundancy bit gives 4. Flags of 0 in a valid
  // record make the supply absent, though record 158 says present.
  for (const auto& c : cases) {
    data[17] = static_cast<std::uint8_t>(c.severity);
    Table t{{{158, 1}, at(5, {{0, 1}})}, {{156, 1}, data}, {{159, 1}, at(3, {{1, 1}})},
            {{162, 1}, c.flags < 0 ? at(13, {}) : at(13, {{0, 1}, {1, static_cast<std::uint8_t>(c.flags)}})}};
    Supply s;
    ASSERT_EQ(read_power_supply(from(t), 1, true, &s), 0);
    SCOPED_TRACE(c.flags * 100 + c.severity);
    EXPECT_EQ(s.bay, 2);
    EXPECT_EQ(s.present, c.present);
    EXPECT_EQ(s.condition, c.condition);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.redundant, c.redundant);
    EXPECT_EQ(s.voltage, 48);
    EXPECT_EQ(s.used, 500);
    EXPECT_EQ(s.maximum, 1000);
    EXPECT_EQ(s.model, model);
    EXPECT_EQ(s.serial, serial);
    EXPECT_EQ(s.firmware, "1.7");
    EXPECT_EQ(s.hot_plug, 3);
  }
  // An empty bay.
  // An empty bay: its flags and hot-plug record are not asked for.
  Table empty{{{158, 0}, at(5, {})}, {{156, 0}, Bytes(136, 0)}};
  Supply s;
  ASSERT_EQ(read_power_supply(from(empty), 0, true, &s), 0);
  EXPECT_EQ(s.present, 2);
  EXPECT_EQ(s.condition, 1);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.redundant, 1);
  EXPECT_EQ(s.hot_plug, 1);
  // Texts that fill their 32 bytes end there: the serial number does not run
  // into the model, nor the model into the revision bytes after it.
  std::fill(data.begin() + 67, data.begin() + 131, 'S');
  // Must follow the fill with S, which covers both fields; this one then takes over the second
  // half, leaving 32 of each letter with no zero between them.
  std::fill(data.begin() + 99, data.begin() + 131, 'M');
  for (int k = 0; k < 4; ++k) data[131 + k] = static_cast<std::uint8_t>('1' + k);
  Table full{{{158, 1}, at(5, {{0, 1}})}, {{156, 1}, data}, {{159, 1}, at(3, {})}, {{162, 1}, at(13, {})}};
  ASSERT_EQ(read_power_supply(from(full), 1, false, &s), 0);
  EXPECT_EQ(s.serial, std::string(32, 'S'));
  EXPECT_EQ(s.model, std::string(32, 'M'));
  EXPECT_EQ(s.auto_rev, (std::array<std::uint8_t, 4>{'1', '2', '3', '4'}));
  EXPECT_EQ(s.firmware, "52.7");  // byte 134 is both the last revision byte and the firmware major
  EXPECT_EQ(s.hot_plug, 2);
}

}  // namespace
}  // namespace zaghealthd::env
