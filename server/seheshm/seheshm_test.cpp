#include "server/seheshm/seheshm.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/temp_root.h"

namespace seheshm {
namespace {

class SegmentTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root.path(kKeyPath)); }
  void TearDown() override {
    // Never leave a segment behind, whatever the test did.
    const key_t key = segment_key();
    if (key != -1) {
      const int id = shmget(key, kSize, 0);
      if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
  }
  static bool exists() { return shmget(segment_key(), kSize, 0) >= 0; }
  torvex::testing::TempRoot root;
  std::vector<std::string> log;
  LogFn keep = [this](const std::string& line) { log.push_back(line); };
};

TEST_F(SegmentTest, InstancesShareOneSegmentAndTheLastRemovesIt) {
  const std::uint8_t id[5] = {'V', 'Q', 'X', 0x05, 0x01};
  Owner first(keep), second(keep);
  ASSERT_EQ(first.attach(-1, 0, id), 0);
  Segment* s = first.segment();
  EXPECT_EQ(s->user_count, 1);
  EXPECT_EQ(s->cpu_flags_consumed, 1);
  EXPECT_EQ(s->header_valid, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(s->not_eisa, s->not_eisa + 4), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s->sysid), 4) + char(s->sysid_byte4), std::string("VQX\x05\x01"));
  first.add_bus(3);
  first.mark_bus_list_valid();

  ASSERT_EQ(second.attach(0, -1, nullptr), 0);
  EXPECT_EQ(s->user_count, 2);
  EXPECT_EQ(s->bus_list_valid, 0) << "the header is rewritten by every instance";
  EXPECT_EQ(s->sysid_status[0], 0xFF);

  first.detach();
  EXPECT_TRUE(exists());
  EXPECT_EQ(second.segment()->user_count, 1);
  second.detach();
  EXPECT_FALSE(exists());
  EXPECT_TRUE(log.empty());
}

TEST_F(SegmentTest, StaleSegmentIsAttachedAndItsCountRaised) {
  const int id = shmget(segment_key(), kSize, IPC_CREAT | 0600);
  ASSERT_GE(id, 0);
  auto* stale = static_cast<Segment*>(shmat(id, nullptr, 0));
  stale->user_count = 1;  // left by an agent that crashed
  stale->header_valid = 0;
  shmdt(stale);
  Owner owner(keep);
  ASSERT_EQ(owner.attach(0, -1, nullptr), 0);
  EXPECT_EQ(owner.segment()->user_count, 2);
  EXPECT_EQ(owner.segment()->header_valid, 1);
  owner.detach();
  EXPECT_TRUE(exists()) << "the crashed agent's count keeps it";
}

TEST_F(SegmentTest, NoKeyIsAnErrorNeverKeyMinusOne) {
  std::filesystem::remove(root.path(kKeyPath));
  Owner owner(keep);
  EXPECT_EQ(owner.attach(0, 0, nullptr), -1);
  EXPECT_FALSE(owner.attached());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "shmget failed, key = -1\n");
  EXPECT_FALSE(Client().attached());
}

TEST_F(SegmentTest, BusListIsSortedDistinctSignedAndBounded) {
  Owner owner(keep);
  ASSERT_EQ(owner.attach(0, -1, nullptr), 0);
  for (int bus : {5, 0, 5, 200, 2, 0}) owner.add_bus(bus);
  std::int8_t buses[kMaxBuses];
  Client before;
  EXPECT_EQ(before.buses(buses), 0u) << "not valid yet";
  owner.mark_bus_list_valid();
  Client client;
  ASSERT_EQ(client.buses(buses), 4u);
  EXPECT_EQ(std::vector<int>(buses, buses + 4), (std::vector<int>{-56, 0, 2, 5}));
  for (int bus = 10; bus < 60; ++bus) owner.add_bus(bus);
  EXPECT_EQ(owner.segment()->bus_count, kMaxBuses);
  owner.segment()->bus_count = 250;  // a count out of range reads back clamped
  EXPECT_EQ(client.buses(buses), kMaxBuses);
  owner.detach();
}

TEST_F(SegmentTest, ProcessorRegistrationAndTheFlagHandOver) {
  Owner owner(keep);
  ASSERT_EQ(owner.attach(0, -1, nullptr), 0);
  Segment* s = owner.segment();
  EXPECT_EQ(owner.register_cpu(1, 0, 0, 2), 0);
  EXPECT_EQ(owner.register_cpu(2, 0, 1, 4), 0);
  EXPECT_EQ(owner.register_cpu(1, 0, 0, 5), 0);  // the same keys: status updated
  EXPECT_EQ(s->cpu_count, 2);
  EXPECT_EQ(s->reported_status[0], 5);
  EXPECT_EQ(s->last_status[0], 2);
  EXPECT_EQ(s->evaluated_status[1], 4);
  for (int unit = 3; unit <= 16; ++unit) EXPECT_EQ(owner.register_cpu(unit, 1, unit, 2), 0);
  EXPECT_EQ(owner.register_cpu(17, 1, 17, 2), -1) << "a 17th processor stays unregistered";
  EXPECT_EQ(s->cpu_count, kMaxCpus);
  s->cpu_count = 99;
  EXPECT_EQ(Client().cpu_count(), kMaxCpus);

  // The health agent posts flags only while byte 36 is 1, then stores 0.
  EXPECT_FALSE(owner.flags_posted());
  Client health;
  Segment* h = health.segment();
  ASSERT_EQ(load_acquire(h->cpu_flags_consumed), 1);
  h->threshold_passed[1] = 1;
  store_release(h->cpu_flags_consumed, 0);
  EXPECT_TRUE(owner.flags_posted());
  EXPECT_EQ(s->threshold_passed[1], 1);
  owner.set_flags_consumed();
  EXPECT_FALSE(owner.flags_posted());
  owner.detach();
}

}  // namespace
}  // namespace seheshm
