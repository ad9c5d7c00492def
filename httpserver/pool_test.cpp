/*
 * Exercises the pool allocator by taking, freeing and clearing blocks, then inspecting the pools
 * behind them for size, name and free space. A Root holds one test's chain of pools, while each
 * group variable starts as kNoGroup and is filled in by its first allocation. Later allocations
 * with that variable join the same group until a clear gives its pools back. A std::pmr resource
 * and an arena that reuses freed blocks are tested on top of these calls, and the death tests
 * expect a bad free to end the process.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "httpserver/os.h"
#include "httpserver/pool.h"

namespace vezo {
namespace {

// Declare it before a PoolResource or GroupArena that uses it: locals are destroyed in reverse
// order, so the pools then outlive their users.
struct Root {
  uint32_t root = 0;
  ~Root() { VqxVEZOFreePools(root, "test", __LINE__); }
  void* Alloc(uint64_t* group, size_t size) { return VqxVEZOCallocMemory(&root, group, 1, size, "test", __LINE__); }
};

TEST(Pool, RoundsRequestsAndSizesPools) {
  struct Case {
    // Blocks round up to a multiple of 32: 33 becomes 64, and 70000 becomes 2188 * 32 = 70016. A
    // request over 65536 gets a larger pool, here 70016 + 65536 = 135552.
    size_t request;
    uint32_t block;
    uint32_t pool;
  } cases[] = {{1, 32, 65536}, {32, 32, 65536}, {33, 64, 65536}, {65536, 65536, 65536}, {70000, 70016, 135552}};
  for (const Case& c : cases) {
    Root r;
    uint64_t group = kNoGroup;
    auto* p = static_cast<unsigned char*>(r.Alloc(&group, c.request));
    ASSERT_NE(p, nullptr) << c.request;
    EXPECT_EQ(UsedBlockSize(p), c.block) << c.request;
    for (uint32_t i = 0; i < c.block; i++) ASSERT_EQ(p[i], 0) << c.request;
    std::vector<PoolInfo> pools = DescribePools(r.root, false);
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].size, c.pool) << c.request;
    // The first allocation turns kNoGroup into the address of the pool that served it.
    EXPECT_EQ(group, reinterpret_cast<uint64_t>(pools[0].address));
  }
}

TEST(Pool, FreedBlocksMergeBackIntoOne) {
  Root r;
  uint64_t group = kNoGroup;
  void* a = r.Alloc(&group, 100);
  void* b = r.Alloc(&group, 200);
  void* c = r.Alloc(&group, 300);
  memset(b, 0xAB, 200);
  // Freeing b and then a leaves 128 + 224 = 352 adjacent free bytes, so the 160-byte block of the
  // next request fits at a only if the two have merged.
  VqxVEZOFreeMemory(b, "test", __LINE__);
  VqxVEZOFreeMemory(a, "test", __LINE__);
  // A block freed in the middle is handed out again, zeroed.
  auto* again = static_cast<unsigned char*>(r.Alloc(&group, 150));
  EXPECT_EQ(again, a);
  // Offset 140 lies past a's 128 bytes, inside what was filled with 0xAB through b, so this sees
  // whether the merged space was zeroed.
  EXPECT_EQ(again[140], 0);
  VqxVEZOFreeMemory(again, "test", __LINE__);
  VqxVEZOFreeMemory(c, "test", __LINE__);
  std::vector<PoolInfo> pools = DescribePools(r.root, true);
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].largestFree, pools[0].size);
  EXPECT_EQ(pools[0].blocks.size(), 1u);
}

TEST(Pool, ClearedPoolServesAnotherGroup) {
  Root r;
  uint64_t first = kNoGroup;
  void* p = r.Alloc(&first, 1000);
  ASSERT_NE(p, nullptr);
  // This block dirties bytes well beyond p, so the zero check of the 60000-byte block below meets
  // memory that really was written.
  void* far = r.Alloc(&first, 30000);
  memset(p, 0xAB, 1000);
  memset(far, 0xCD, 30000);
  VqxVEZOClearPool(r.root, first, "test", __LINE__);
  EXPECT_EQ(PoolsInUse(r.root), 0u);
  uint64_t second = kNoGroup;
  void* q = r.Alloc(&second, 1000);
  EXPECT_EQ(q, p);
  // Everything the cleared group wrote reads as zero again.
  auto* whole = static_cast<unsigned char*>(r.Alloc(&second, 60000));
  for (size_t i = 0; i < 1000; i++) ASSERT_EQ(static_cast<unsigned char*>(q)[i], 0) << i;
  for (size_t i = 0; i < 60000; i++) ASSERT_EQ(whole[i], 0) << i;
  VqxVEZOFreeMemory(whole, "test", __LINE__);
  EXPECT_EQ(PoolCount(r.root), 1u);
  EXPECT_EQ(DescribePools(r.root, false)[0].name, "Used Pool");
  // Two live groups never share a pool.
  uint64_t third = kNoGroup;
  r.Alloc(&third, 10);
  EXPECT_NE(third, second);
  EXPECT_EQ(PoolCount(r.root), 2u);
}

// A group's allocations stay in its own pool while it has room, even when a
// free pool comes first in the chain: one clear gives them all back.
TEST(Pool, AGroupKeepsToItsOwnPool) {
  Root r;
  uint64_t gone = kNoGroup, mine = kNoGroup;
  r.Alloc(&gone, 100);
  void* first = r.Alloc(&mine, 100);
  VqxVEZOClearPool(r.root, gone, "test", __LINE__);
  // 20 blocks of 512 bytes and the first one of 128 make 10368 bytes, well under one pool, so
  // nothing forces the group elsewhere.
  for (int i = 0; i < 20; i++) {
    void* p = r.Alloc(&mine, 500);
    ASSERT_NE(p, nullptr);
    EXPECT_GT(p, first);
    EXPECT_LT(static_cast<char*>(p), static_cast<char*>(first) + kDefaultPoolSize);
  }
  EXPECT_EQ(PoolsInUse(r.root), 1u);
  EXPECT_EQ(PoolCount(r.root), 2u);
}

TEST(Pool, CheckMemoryKnowsOnlyUsedBlocks) {
  Root r;
  uint64_t group = kNoGroup;
  void* p = r.Alloc(&group, 64);
  static char notPool[64];
  EXPECT_TRUE(VqxVEZOCheckMemory(p, "test", __LINE__));
  // The pointer is 32 bytes into the array, so the bytes just before it are also valid to read.
  EXPECT_FALSE(VqxVEZOCheckMemory(notPool + 32, "test", __LINE__));
  EXPECT_FALSE(VqxVEZOCheckMemory(static_cast<char*>(p) + 8, "test", __LINE__));
  VqxVEZOFreeMemory(p, "test", __LINE__);
  EXPECT_FALSE(VqxVEZOCheckMemory(p, "test", __LINE__));
}

TEST(Pool, PmrStringsLiveInTheGroup) {
  Root r;
  uint64_t group = kNoGroup;
  PoolResource resource(&r.root, &group, "test");
  {
    std::pmr::string s(&resource);
    s.assign(5000, 'x');
    EXPECT_EQ(PoolsInUse(r.root), 1u);
  }
  EXPECT_EQ(DescribePools(r.root, false)[0].largestFree, kDefaultPoolSize);
}

// The arena of a request: a freed block serves the next request of its size
// (zeroed again), blocks of all sizes stay apart, a large one comes from the
// pools, and every piece goes back to the pools with the group's clear.
TEST(Pool, ArenaReusesFreedBlocksAndReturnsEverythingWithTheGroup) {
  Root r;
  uint64_t group = kNoGroup;
  GroupArena arena(&r.root, &group, "test");
  auto* a = static_cast<unsigned char*>(arena.Allocate(100, __LINE__));
  ASSERT_NE(a, nullptr);
  memset(a, 0xAB, 100);
  arena.Free(a, __LINE__);
  auto* again = static_cast<unsigned char*>(arena.Allocate(90, __LINE__));
  EXPECT_EQ(again, a);
  for (int i = 0; i < 90; i++) ASSERT_EQ(again[i], 0) << i;
  std::vector<unsigned char*> blocks;
  for (size_t size : {1, 16, 17, 200, 1000, 4000, 4080, 4081, 20000, 70000}) {
    for (int n = 0; n < 20; n++) {
      auto* p = static_cast<unsigned char*>(arena.Allocate(size, __LINE__));
      ASSERT_NE(p, nullptr) << size;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
      // 200 blocks are made in total, so the index fits in a byte and each block gets a different
      // fill.
      memset(p, static_cast<int>(blocks.size() & 0xFF), size);
      blocks.push_back(p);
    }
  }
  // No block overlapped another: each still holds its own byte.
  size_t index = 0;
  for (size_t size : {1, 16, 17, 200, 1000, 4000, 4080, 4081, 20000, 70000})
    for (int n = 0; n < 20; n++, index++)
      for (size_t i = 0; i < size; i++) ASSERT_EQ(blocks[index][i], index & 0xFF) << size;
  for (unsigned char* p : blocks) arena.Free(p, __LINE__);
  // Freed small blocks stay with the arena, so pools remain in use until the group is cleared.
  EXPECT_GT(PoolsInUse(r.root), 1u);
  VqxVEZOClearPool(r.root, group, "test", __LINE__);
  EXPECT_EQ(PoolsInUse(r.root), 0u);
}

using PoolDeathTest = ::testing::Test;

TEST(PoolDeathTest, ArenaBlockFreedTwiceEndsTheProcess) {
  // EXPECT_EXIT runs the block in a child process, so the exit doesn't stop the test run; the text
  // is matched against what the child wrote to stderr.
  EXPECT_EXIT(
      {
        uint32_t root = 0;
        uint64_t group = kNoGroup;
        GroupArena arena(&root, &group, "test");
        void* p = arena.Allocate(40, __LINE__);
        arena.Free(p, __LINE__);
        arena.Free(p, __LINE__);
      },
      ::testing::ExitedWithCode(1), "already free");
}

TEST(PoolDeathTest, DoubleFreeEndsTheProcess) {
  EXPECT_EXIT(
      {
        uint32_t root = 0;
        uint64_t group = kNoGroup;
        void* p = VqxVEZOCallocMemory(&root, &group, 1, 10, "test", __LINE__);
        VqxVEZOFreeMemory(p, "test", __LINE__);
        VqxVEZOFreeMemory(p, "test", __LINE__);
      },
      ::testing::ExitedWithCode(1), "already free");
}

TEST(PoolDeathTest, ForeignPointerEndsTheProcess) {
  EXPECT_EXIT(
      {
        static char buffer[128];
        VqxVEZOFreeMemory(buffer + 64, "test", __LINE__);
      },
      ::testing::ExitedWithCode(1), "signature");
}

}  // namespace
}  // namespace vezo
