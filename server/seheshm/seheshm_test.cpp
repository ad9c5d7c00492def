/*
 * Tests both sides of the shared segment against real System V shared memory, with the key taken
 * from a directory under a temporary root. Owner and Client objects in one process stand for the
 * separate agents, and raw Segment pointers let the tests check or plant bytes directly. The cases
 * cover the user count and removal, segments left or made by others, a missing key path, the bus
 * list, and processor registration with its flag hand-over. The case with another user's segments
 * is skipped where the process cannot switch users.
 */
#include "server/seheshm/seheshm.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/as_user.h"
#include "platform/testing/temp_root.h"

namespace seheshm {
namespace {

// Creates the key directory before each test, because ftok fails on a missing path, and collects
// Owner messages in log through keep.
class SegmentTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root.path(kKeyPath)); }
  void TearDown() override {
    // Never leave a segment behind, whatever the test did.
    const key_t key = segment_key();
    if (key != -1) {
      // Size 0 matches a segment of any size, so the 64-byte one is cleaned up too if a test stops
      // early.
      const int id = shmget(key, 0, 0);
      if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
  }
  // Looks up without IPC_CREAT, so asking never makes a segment.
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
  // not_eisa was passed as -1, which is stored as four FF bytes.
  EXPECT_EQ(std::vector<std::uint8_t>(s->not_eisa, s->not_eisa + 4), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s->sysid), 4) + char(s->sysid_byte4), std::string("VQX\x05\x01"));
  first.add_bus(3);
  first.mark_bus_list_valid();

  // The status is -1 and the id null, so this attach leaves the id bytes alone. The effects are
  // read through s, the first owner's mapping, which shows that both share one segment.
  ASSERT_EQ(second.attach(0, -1, nullptr), 0);
  EXPECT_EQ(s->user_count, 2);
  EXPECT_EQ(s->bus_list_valid, 0) << "the header is rewritten by every instance";
  EXPECT_EQ(s->sysid_status[0], 0xFF);

  first.detach();
  EXPECT_TRUE(exists());
  // Read through the second owner, because detaching the first unmapped the memory s points to.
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
  // The leftover 1 plus this owner gives 2, so the detach below leaves 1 and the segment stays
  // until TearDown removes it.
  EXPECT_EQ(owner.segment()->user_count, 2);
  EXPECT_EQ(owner.segment()->header_valid, 1);
  owner.detach();
  EXPECT_TRUE(exists()) << "the crashed agent's count keeps it";
}

// A segment made under the key before the standard-equipment agent, by
// another user or open to others or of another size: the health agent does
// not attach it (logged once) and the standard-equipment agent removes it and
// makes its own, which the other user cannot attach.
TEST_F(SegmentTest, ASegmentMadeFirstByAnotherIsNeitherUsedNorKept) {
  using torvex::testing::kNobody;
  if (!torvex::testing::can_switch_user()) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* what;
    uid_t uid;
    int mode;
    std::size_t size;
  };
  const Case cases[] = {
      {"nobody's, anyone may write", kNobody, 0666, kSize},
      {"nobody's, nobody alone", kNobody, 0600, kSize},
      {"root's, anyone may write", 0, 0666, kSize},
      {"root's, 64 bytes", 0, 0600, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    const int hostile = torvex::testing::make_segment_as(c.uid, segment_key(), c.size, c.mode);
    ASSERT_GE(hostile, 0);
    // The 64-byte segment is too small to be written as a Segment, so only the full-size ones get
    // planted values.
    if (c.size == kSize) {
      // What the user would have the agents read: processor 0 degraded.
      auto* forged = static_cast<Segment*>(shmat(hostile, nullptr, 0));
      forged->cpu_count = 1;
      forged->cpu_flags_consumed = 0;
      forged->threshold_passed[0] = 1;
      shmdt(forged);
    }
    std::vector<std::string> health_log;
    const LogFn health = [&](const std::string& line) { health_log.push_back(line); };
    EXPECT_FALSE(Client(health).attached()) << "the health agent does not use it";
    // The second attempt checks that the refusal is not logged again. Each case starts with an
    // empty health_log and expects one line, so a refusal in one case must not silence the next,
    // though the key is the same.
    EXPECT_FALSE(Client(health).attached());
    ASSERT_EQ(health_log.size(), 1u) << "logged once";
    EXPECT_NE(health_log[0].find("is not used"), std::string::npos) << health_log[0];

    Owner owner(keep);
    ASSERT_EQ(owner.attach(0, 0, nullptr), 0) << "the agent starts";
    EXPECT_NE(owner.id(), hostile);
    EXPECT_EQ(owner.segment()->user_count, 1) << "its own, new segment";
    // The planted count of 1 is gone, so nothing was carried over from the removed segment.
    EXPECT_EQ(owner.segment()->cpu_count, 0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("was removed"), std::string::npos) << log[0];
    shmid_ds ds{};
    ASSERT_EQ(shmctl(owner.id(), IPC_STAT, &ds), 0);
    // Masked because shm_perm.mode can hold status flags above the nine permission bits.
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.shm_perm.cuid, 0u);
    const int id = owner.id();
    // Returns 0 when shmat is refused, so the expected 0 below means the other user was kept out.
    const auto attach_fails = [id] { return shmat(id, nullptr, 0) == reinterpret_cast<void*>(-1) ? 0 : 1; };
    EXPECT_EQ(torvex::testing::as_user(kNobody, attach_fails), 0) << "the other user cannot attach it";
    Client health_side(health);
    EXPECT_TRUE(health_side.attached()) << "the health agent uses the agent's segment";
    // health_side is still attached here. The count falls from 1 to 0 and the segment is marked
    // for removal, after which Linux no longer finds it by key even while a mapping remains.
    owner.detach();
    EXPECT_FALSE(exists());
  }
}

TEST_F(SegmentTest, NoKeyIsAnErrorNeverKeyMinusOne) {
  // Without the directory ftok returns -1; attach logs that and stops before any segment call, and
  // TearDown skips its cleanup for the same reason.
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
  // Six calls leave four entries: the second 5 and the second 0 are dropped, and 200 is stored as
  // -56 and sorts first.
  for (int bus : {5, 0, 5, 200, 2, 0}) owner.add_bus(bus);
  std::int8_t buses[kMaxBuses];
  Client before;
  EXPECT_EQ(before.buses(buses), 0u) << "not valid yet";
  owner.mark_bus_list_valid();
  Client client;
  ASSERT_EQ(client.buses(buses), 4u);
  EXPECT_EQ(std::vector<int>(buses, buses + 4), (std::vector<int>{-56, 0, 2, 5}));
  // Of these 50 new numbers only 10 to 37 fit, filling the 28 places left after the first four;
  // the rest are ignored.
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
  // Still the status from the first registration, since the repeat changed only reported_status.
  EXPECT_EQ(s->last_status[0], 2);
  EXPECT_EQ(s->evaluated_status[1], 4);
  // Fourteen more processors bring the two registered above to the limit of 16.
  for (int unit = 3; unit <= 16; ++unit) EXPECT_EQ(owner.register_cpu(unit, 1, unit, 2), 0);
  EXPECT_EQ(owner.register_cpu(17, 1, 17, 2), -1) << "a 17th processor stays unregistered";
  EXPECT_EQ(s->cpu_count, kMaxCpus);
  s->cpu_count = 99;
  EXPECT_EQ(Client().cpu_count(), kMaxCpus);

  // The health agent posts flags only while byte 36 is 1, then stores 0.
  EXPECT_FALSE(owner.flags_posted());
  Client health;
  // h and s are separate mappings of the same segment, so a write through one shows in the other,
  // as it would between two processes.
  Segment* h = health.segment();
  ASSERT_EQ(load_acquire(h->cpu_flags_consumed), 1);
  h->threshold_passed[1] = 1;
  // Stored after the threshold flag, so that an owner that sees 0 also sees the flag.
  store_release(h->cpu_flags_consumed, 0);
  EXPECT_TRUE(owner.flags_posted());
  EXPECT_EQ(s->threshold_passed[1], 1);
  owner.set_flags_consumed();
  EXPECT_FALSE(owner.flags_posted());
  owner.detach();
}

}  // namespace
}  // namespace seheshm
