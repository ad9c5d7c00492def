// The alert queue, the fuse lookup and the roll-up.
#include <gtest/gtest.h>

#include "server/agents/zagrackd/rack_alerts.h"

namespace zagrackd {
namespace {

// Walks one queue through its whole life, so the steps depend on each other: alert_pending is
// process-wide and is cleared first. A zero length or null data must neither queue a node nor
// raise the flag.
TEST(RackAlerts, QueueKeepsOrderAndIgnoresEmptyAlerts) {
  ASSERT_EQ(alert_queue_init(), 0);
  alert_pending = 0;
  const unsigned char a[3] = {0, 0xC0, 0x22};
  alert_callback(0, a);
  alert_callback(3, nullptr);
  EXPECT_EQ(alert_pending, 0);
  EXPECT_EQ(take_alert(nullptr), 1);
  unsigned char big[100];
  for (int i = 0; i < 100; ++i) big[i] = static_cast<unsigned char>(i);
  alert_callback(3, a);
  alert_callback(100, big);  // kept up to the node's 72 bytes
  EXPECT_EQ(alert_pending, 1);
  AlertRecord r;
  ASSERT_EQ(take_alert(&r), 0);
  EXPECT_EQ(r.length, 3);
  EXPECT_EQ(r.data[2], 0x22);
  ASSERT_EQ(take_alert(&r), 0);
  // The length comes back as 72 although data holds 69 bytes, so index 68 is the last one a reader
  // may use.
  EXPECT_EQ(r.length, 72);
  EXPECT_EQ(r.data[68], 68);
  EXPECT_EQ(take_alert(&r), 1);
  alert_callback(3, a);
  alert_queue_destroy();  // drains
  // With the mutex destroyed the answer is -1, not the 1 of an empty queue.
  EXPECT_EQ(take_alert(&r), -1);
}

// Each case is kind, bay, expected element. Bays 8 and 9 of kind 14 straddle the change of formula
// (8 - 1 = 7, 9 - 9 = 0); 28 gives 19, the last valid element, and 29 gives 20, which is refused.
TEST(RackAlerts, FuseElements) {
  const int cases[][3] = {{14, 3, 2}, {14, 12, 3}, {13, 2, 17}, {13, 5, -1}, {14, 1, 0}, {14, 8, 7},
                          {14, 9, 0}, {14, 28, 19}, {14, 29, -1}, {14, 0, -1}, {12, 3, -1}};
  for (const auto& c : cases) EXPECT_EQ(fuse_element(c[0], c[1]), c[2]) << c[0] << "/" << c[1];
}

TEST(RackAlerts, RollUp) {
  RackRecords none;
  EXPECT_EQ(rollup_condition(none, false, false), 2);
  EXPECT_EQ(rollup_condition(none, true, false), 3);

  RackRecords r;
  EnclosureRecord server;
  put_int(server.enclosure, enclosure::kCondition, 2);
  Bytes<fuse::kSize> f{};
  put_int(f, fuse::kCondition, 4);
  server.fuses.push_back(f);
  r.records.push_back(server);
  EXPECT_EQ(rollup_condition(r, false, false), 4);  // one open fuse, every row ok

  RackRecords p;
  EnclosureRecord power;
  power.power = true;
  put_int(power.enclosure, enclosure::kCondition, 2);
  put_int(power.power_row, power_enclosure::kCondition, 2);
  Bytes<supply::kSize> s{};
  put_int(s, supply::kCondition, 2);
  power.supplies.push_back(s);
  // second_condition runs parallel to supplies: entry 0 belongs to supply 0.
  power.second_condition.push_back(3);  // the item says ok, the second condition degraded
  p.records.push_back(power);
  EXPECT_EQ(rollup_condition(p, false, false), 3);
  p.records[0].second_condition[0] = 4;
  EXPECT_EQ(rollup_condition(p, false, false), 4);
  // Zero adds nothing, so the roll-up falls back to the 2 of the rows.
  p.records[0].second_condition[0] = 0;
  EXPECT_EQ(rollup_condition(p, false, false), 2);
}

}  // namespace
}  // namespace zagrackd
