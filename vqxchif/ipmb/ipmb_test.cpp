// Pure parts of the dispatch library: keys, hash, pool, shared hash table,
// framing, checksums, the rack list's chain order and the failures' words.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "vqxchif/ipmb/ipmb_internal.h"

namespace ipmb {
namespace {

TEST(IpmbKeys, MakeAndParse) {
  struct Case {
    char letter;
    std::uint16_t address;
    std::uint8_t sub;
    const char* key;
  } cases[] = {
      {'D', 0, 0, "D"},          {'S', 0, 6, "S"},  // address 0: the letter alone
      {'D', 0x0102, 0, "D0102"}, {'H', 0x0103, 1, "H0103.01"}, {'S', 0x0102, 0x86, "S0102.86"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_key(c.letter, c.address, c.sub), c.key) << c.key;

  struct Parse {
    const char* key;
    std::uint16_t rack;
    int result, kind;
    std::uint16_t address;
    int sub;
    std::uint16_t first, bridge, final_;
  } parses[] = {
      // Sub-index 0x86: slave address 0 (the controller itself), sub-index 6.
      {"S0102.86", 0x0101, 0, 3, 0x0102, 6, 0x20, 0x0102, 0},
      {"S0102.86", 0x0102, 0, 1, 0x0102, 6, 0, 0, 0},  // the rack's own address: direct
      {"H0103.01", 0x0101, 0, 3, 0x0103, 1, 0x20, 0x0103, 0x20},
      {"D", 0x0101, 0, 1, 0, 0, 0x20, 0, 0},
      {"D0101", 0x0101, 0, 1, 0x0101, 0, 0x20, 0, 0},
      {"", 0x0101, -IPMB_KEY, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& p : parses) {
    ParsedKey k;
    ASSERT_EQ(parse_key(p.key, p.rack, k), p.result) << p.key;
    if (p.result) continue;
    EXPECT_EQ(k.kind, p.kind) << p.key;
    EXPECT_EQ(k.address, p.address) << p.key;
    EXPECT_EQ(k.sub_index, p.sub) << p.key;
    EXPECT_EQ(k.addr.first, p.first) << p.key;
    EXPECT_EQ(k.addr.bridge, p.bridge) << p.key;
    EXPECT_EQ(k.addr.final, p.final_) << p.key;
  }
}

TEST(IpmbKeys, OneAtATimeHash) {
  struct Case {
    const char* key;
    std::uint32_t bucket;
  } cases[] = {{"a", 0xca2e9442u % 51}, {"D", 41}, {"D0102", 25}, {"H0103.01", 35}, {"S0101.86", 28}};
  for (const auto& c : cases) EXPECT_EQ(str2void_hash(c.key, 51), c.bucket) << c.key;
  EXPECT_EQ(str2void_hash("a", 0xFFFFFFFFu), 0xca2e9442u % 0xFFFFFFFFu);
}

// A segment in ordinary memory with semaphores that always succeed.
class Segment : public ::testing::Test {
 protected:
  void SetUp() override {
    use_null_semaphores(true);
    mem_.reset(new std::uint8_t[kShmSize + 16]());
    shm_ = reinterpret_cast<IpmiDispatchShm*>(mem_.get());
    pool_layout(shm_);
    ASSERT_EQ(hash_setup(shm_), 0);
  }
  void TearDown() override { use_null_semaphores(false); }
  int free_blocks(int c) const {
    const pool_class_t& pc = shm_->pool.cls[c];
    auto* bits = static_cast<std::uint32_t*>(offset_to_pointer(pc.bitmap, shm_));
    int n = 0;
    for (std::uint32_t i = 0; i < pc.count; ++i) n += (bits[i / 32] >> (i % 32)) & 1;
    return n;
  }
  std::uint8_t* area(int c) const {
    return static_cast<std::uint8_t*>(offset_to_pointer(shm_->pool.cls[c].area, shm_));
  }
  std::unique_ptr<std::uint8_t[]> mem_;
  IpmiDispatchShm* shm_ = nullptr;
};

TEST_F(Segment, PoolLayoutFillsTheAreaExactly) {
  std::uint8_t* at = shm_->pool_area;
  for (int c = 0; c < kPoolClasses; ++c) {
    const pool_class_t& pc = shm_->pool.cls[c];
    EXPECT_EQ(pc.block_size, kPoolSpec[c].size);
    EXPECT_EQ(offset_to_pointer(pc.bitmap, shm_), at) << c;
    at += (pc.count + 31) / 32 * 4;
    EXPECT_EQ(offset_to_pointer(pc.area, shm_), at) << c;
    at += std::size_t{pc.block_size} * pc.count;
  }
  EXPECT_EQ(at, reinterpret_cast<std::uint8_t*>(shm_) + kShmSize);
  EXPECT_EQ(pointer_to_offset(nullptr, shm_), 0u);
  EXPECT_EQ(pointer_to_offset(shm_->pool_area, shm_), 0x10000000u + 11496);
}

TEST_F(Segment, AllocationTakesTheFirstFittingClassOnly) {
  // The bucket array (204 bytes) already holds one 256-byte block.
  void* b = shmalloc(shm_, 17);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b, area(1));  // a 32-byte block, the lowest one
  EXPECT_EQ(static_cast<std::uint8_t*>(b)[31], 0);
  while (free_blocks(1) > 0) ASSERT_NE(shmalloc(shm_, 32), nullptr);
  EXPECT_EQ(shmalloc(shm_, 17), nullptr);  // larger classes are not tried
  EXPECT_NE(shmalloc(shm_, 33), nullptr);
  EXPECT_EQ(shmalloc(shm_, 1025), nullptr);

  shmfree(shm_, b);
  EXPECT_EQ(free_blocks(1), 1);
  EXPECT_EQ(static_cast<std::uint8_t*>(b)[0], 0xAA);
  EXPECT_EQ(shmalloc(shm_, 20), b);

  // Foreign memory, or a pointer inside a block, changes nothing.
  std::uint8_t outside[32];
  const int before = free_blocks(1);
  shmfree(shm_, outside);
  shmfree(shm_, area(1) + 3);
  EXPECT_EQ(free_blocks(1), before);
}

data_item_t* record(std::vector<std::uint8_t>& buf, int type, std::uint8_t fill) {
  buf.assign(static_cast<std::size_t>(item_size(type)), fill);
  auto* item = reinterpret_cast<data_item_t*>(buf.data());
  item->type = type;
  item->size = item_size(type);
  item->stamp = 7;
  return item;
}

TEST_F(Segment, HashStoresReplacesAndKeepsTheOldCopyWhenFull) {
  std::vector<std::uint8_t> a, b, out(400);
  auto* found = reinterpret_cast<data_item_t*>(out.data());
  EXPECT_EQ(str2void_find(shm_, "H0103", found, 400), 2);
  ASSERT_EQ(str2void_set(shm_, "H0103", record(a, 5, 0x11)), 0);
  ASSERT_EQ(str2void_set(shm_, "D", record(b, 1, 0x22)), 0);
  EXPECT_EQ(shm_->hash.entries, 2);
  ASSERT_EQ(str2void_find(shm_, "H0103", found, 400), 0);
  EXPECT_EQ(found->type, 5);
  EXPECT_EQ(out[12], 0x11);

  ASSERT_EQ(str2void_set(shm_, "H0103", record(a, 5, 0x33)), 0);
  EXPECT_EQ(shm_->hash.entries, 2);
  ASSERT_EQ(str2void_find(shm_, "H0103", found, 400), 0);
  EXPECT_EQ(out[12], 0x33);

  // With the record's class full the store fails and the old entry stays.
  while (free_blocks(0) > 0) ASSERT_NE(shmalloc(shm_, 16), nullptr);  // type 5 records are 20 bytes: class 1
  while (free_blocks(1) > 0) ASSERT_NE(shmalloc(shm_, 32), nullptr);
  EXPECT_NE(str2void_set(shm_, "H0103", record(a, 5, 0x44)), 0);
  EXPECT_NE(str2void_set(shm_, "H0104", record(a, 5, 0x55)), 0);
  ASSERT_EQ(str2void_find(shm_, "H0103", found, 400), 0);
  EXPECT_EQ(out[12], 0x33);
  EXPECT_EQ(str2void_find(shm_, "H0104", found, 400), 2);
  EXPECT_EQ(shm_->hash.entries, 2);
}

TEST_F(Segment, ChainsLeavingTheSegmentAreNotFollowed) {
  std::vector<std::uint8_t> a, out(400);
  ASSERT_EQ(str2void_set(shm_, "D", record(a, 1, 0x22)), 0);
  auto* buckets = static_cast<std::uint32_t*>(offset_to_pointer(shm_->hash.buckets, shm_));
  auto* node = static_cast<hash_node_t*>(offset_to_pointer(buckets[str2void_hash("D", 51)], shm_));
  node->next = 0x10000000u + static_cast<std::uint32_t>(kShmSize) - 4;  // a node cut by the end
  node->key = 0xFFFFFFF0u;
  auto* found = reinterpret_cast<data_item_t*>(out.data());
  EXPECT_EQ(str2void_find(shm_, "D", found, 400), 2);
  EXPECT_EQ(str2void_find(shm_, "X", found, 400), 2);
}

bool sums_to_zero(const std::uint8_t* p, int n) {
  std::uint8_t s = 0;
  for (int i = 0; i < n; ++i) s = static_cast<std::uint8_t>(s + p[i]);
  return s == 0;
}

TEST(IpmbFraming, Messages) {
  std::uint8_t m[64];
  const std::uint8_t data[2] = {0, 1};
  // Enable Message Channel Receive, direct to the board's controller.
  ASSERT_EQ(build_ipmb_request(m, 56, 0, 6, 0, 0xB4, 5, 0, 0x32, data, 2), 9);
  const std::uint8_t direct[9] = {0x00, 0x18, 0xE8, 0xB4, 0x14, 0x32, 0x00, 0x01, 0x05};
  EXPECT_EQ(std::memcmp(m, direct, 9), 0);
  // The inner message of a bridged request carries requester LUN 2.
  ASSERT_EQ(build_ipmb_request(m, 56, 0x20, 0x30, 0, 0xB4, 9, 2, 4, data, 2), 9);
  EXPECT_EQ(m[4], (9 << 2) | 2);
  EXPECT_TRUE(sums_to_zero(m, 3));
  EXPECT_TRUE(sums_to_zero(m + 3, 6));
  // ICMB, one hop: command 0x20, the address high byte first, the command.
  ASSERT_EQ(build_icmb_request(m, 56, 0x20, 0, 0xB4, 3, 0, 0x0103, 4, data, 2), 12);
  const std::uint8_t one[12] = {0x20, 0x08, 0xD8, 0xB4, 0x0C, 0x20, 0x01, 0x03, 0x04, 0x00, 0x01, 0};
  EXPECT_EQ(std::memcmp(m, one, 11), 0);
  EXPECT_TRUE(sums_to_zero(m + 3, 9));
  // Two hops: 0x20, remote address, remote net function and LUN, command, data.
  ASSERT_EQ(build_icmb2_request(m, 56, 0x20, 0, 0xB4, 3, 0, 0x0103, 0x20, 0x30, 1, 2, data, 2), 15);
  const std::uint8_t two[14] = {0x20, 0x08, 0xD8, 0xB4, 0x0C, 0x20, 0x01, 0x03, 0x20, 0x20, 0xC1, 0x02, 0x00, 0x01};
  EXPECT_EQ(std::memcmp(m, two, 14), 0);
  EXPECT_TRUE(sums_to_zero(m + 3, 12));
  // 49 data bytes fit a direct request, 50 do not.
  std::uint8_t big[50] = {};
  EXPECT_EQ(build_ipmb_request(m, 56, 0x20, 0x30, 0, 0xB4, 1, 0, 4, big, 49), 56);
  EXPECT_EQ(build_ipmb_request(m, 56, 0x20, 0x30, 0, 0xB4, 1, 0, 4, big, 50), -IPMB_OVERLOAD);
}

TEST(IpmbFraming, Checksums) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint8_t sum;
  } cases[] = {{{}, 0}, {{0x20, 0x18}, 0xC8}, {{0x01}, 0xFF}, {{0x80, 0x80}, 0x00}, {{0xFF, 0xFF, 0xFF}, 0x03}};
  for (const auto& c : cases) EXPECT_EQ(ipmb_checksum(c.bytes.data(), c.bytes.size()), c.sum);
}

// Entries with only their own (7) and previous (9) addresses set.
std::vector<std::uint8_t> rack_list(const std::vector<std::pair<int, int>>& own_previous) {
  std::vector<std::uint8_t> e(own_previous.size() * kRackEntry, 0);
  for (std::size_t i = 0; i < own_previous.size(); ++i) {
    std::uint8_t* p = e.data() + i * kRackEntry;
    p[7] = own_previous[i].first & 0xFF, p[8] = own_previous[i].first >> 8;
    p[9] = own_previous[i].second & 0xFF, p[10] = own_previous[i].second >> 8;
  }
  return e;
}

std::vector<int> owns(const std::vector<std::uint8_t>& e) {
  std::vector<int> out;
  for (std::size_t i = 0; i < e.size() / kRackEntry; ++i) out.push_back(rack_entry_word(e.data() + i * kRackEntry, 7));
  return out;
}

TEST(IpmbRecords, RackListChainOrder) {
  struct Case {
    std::vector<std::pair<int, int>> read;
    std::vector<int> ordered;
  } cases[] = {
      {{{0x102, 0x101}, {0x103, 0x102}, {0x101, 0}}, {0x101, 0x102, 0x103}},
      {{{0x101, 0}, {0x102, 0x101}}, {0x101, 0x102}},
      // The chain breaks after the first: the rest keep the order read.
      {{{0x105, 0x999}, {0x101, 0}, {0x104, 0x998}}, {0x101, 0x105, 0x104}},
      {{{0x105, 0x999}, {0x104, 0x998}}, {0x105, 0x104}},  // no first component at all
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto e = rack_list(c.read);
    order_rack_list(e.data(), static_cast<int>(c.read.size()));
    EXPECT_EQ(owns(e), c.ordered);
  }
}

TEST(IpmbRecords, TypeTableAndMemoryBlocks) {
  const int sizes[] = {0, 272, 56, 33, 18, 20, 15, 311, 311, 314, 312, 112, 24, 0};
  for (int t = 0; t <= 13; ++t) EXPECT_EQ(item_size(t), sizes[t]) << t;
  const int lengths[][2] = {{2, 32}, {3, 32}, {4, 32}, {5, 16}, {6, 8}, {0, 16}, {7, 16}};
  for (const auto& l : lengths) EXPECT_EQ(memory_block_length(l[0]), l[1]) << l[0];
}

// What a program says of a failure: the reason of a client start that failed
// (with the system root it looked at), and a request's reasons, outer layer
// first, with its completion code.
TEST(IpmbWords, FailuresInWords) {
  const char* root = std::getenv("TORVEX_ROOT");
  const std::string kept = root ? root : "";
  unsetenv("TORVEX_ROOT");
  local().start_failure = StartFailure::no_device;
  local().start_detail = ENOENT;
  EXPECT_EQ(start_failure_text(-1),
            "no dispatch server serves the system root / (TORVEX_ROOT is not set): /dev/vqxci: No such file or "
            "directory");
  local().start_failure = StartFailure::none;
  if (root) setenv("TORVEX_ROOT", kept.c_str(), 1);
  struct Case {
    int status;
    const char* words;
  } cases[] = {
      {-(IPMB_HEALTH_DATA | IPMB_TRANSACTION_TIMEOUT),
       "a component or health record request failed: no reply (or the dispatch server has heard nothing from "
       "the board for a while)"},
      {-(IPMB_HEALTH_DATA | 0xCB), "a component or health record request failed: completion code 0xCB"},
      {static_cast<int>(0xC0000000u), "the object cache refused the request (another type under the key)"},
      {IPMB_GENERAL_ERROR, "a required argument was missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.words) << c.status;
}

}  // namespace
}  // namespace ipmb
