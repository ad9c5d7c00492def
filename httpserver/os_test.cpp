/*
 * Runs the operating-system layer against real threads, mutexes and files, with fixed input tables
 * for the pure functions. File tests work below a temporary root, so they do not depend on the
 * machine's own directories. Address filtering is tested on made-up lists because the real
 * interfaces differ between machines. The tests of section order are compiled only without NDEBUG,
 * as the checks they provoke exist only then.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "httpserver/os.h"
#include "httpserver/pool.h"
#include "platform/testing/temp_root.h"

namespace vezo {
namespace {

TEST(Events, EverySignalReleasesOneWait) {
  uint32_t root = 0;
  uint64_t group = kNoGroup;
  SemaphoreEvent* e = OSCreateSemaphoreEvent(&root, &group, "test", __LINE__);
  ASSERT_NE(e, nullptr);
  OSSignalSemaphoreEvent(e, "test", __LINE__);
  OSSignalSemaphoreEvent(e, "test", __LINE__);
  // The two signals left the counter at 2. This wait takes it to 1 and the timed one to 0, so the
  // third finds nothing and runs into its 20 ms limit.
  OSWaitForSemaphoreEvent(e, "test", __LINE__);
  EXPECT_TRUE(OSWaitForSemaphoreEventTimed(e, 1000, "test", __LINE__));
  EXPECT_FALSE(OSWaitForSemaphoreEventTimed(e, 20, "test", __LINE__));
  // A waiter on another thread is released by a later signal.
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    OSWaitForSemaphoreEvent(e, "test", __LINE__);
    done = true;
  });
  // Gives the other thread time to reach its wait. If it is slower the check below still holds,
  // because the counter is 0 and it cannot finish before the signal.
  OSSleep(20);
  EXPECT_FALSE(done);
  OSSignalSemaphoreEvent(e, "test", __LINE__);
  waiter.join();
  EXPECT_TRUE(done);
  // Released waits return at once, also later ones.
  OSReleaseAllWaiters(e, "test", __LINE__);
  // The waiter thread used up the last signal, so only the released flag lets this call return;
  // without it the test would hang.
  OSWaitForSemaphoreEvent(e, "test", __LINE__);
  OSCloseSemaphoreEvent(&e, "test", __LINE__);
  EXPECT_EQ(e, nullptr);
  OSSignalSemaphoreEvent(nullptr, "test", __LINE__);
  OSWaitForSemaphoreEvent(nullptr, "test", __LINE__);
  VqxVEZOFreePools(root, "test", __LINE__);
}

TEST(CriticalSections, NumberNineIsRefused) {
  OSCriticalSection(9, "test", __LINE__);
  EXPECT_FALSE(OSHoldsCriticalSection(9));
  OSEndCriticalSection(9, "test", __LINE__);
  // Section 5 (rank 8) is taken outside section 2 (rank 6), the permitted order.
  OSCriticalSection(5, "test", __LINE__);
  OSCriticalSection(2, "test", __LINE__);
  EXPECT_TRUE(OSHoldsCriticalSection(2));
  OSEndCriticalSection(2, "test", __LINE__);
  OSEndCriticalSection(5, "test", __LINE__);
  EXPECT_FALSE(OSHoldsCriticalSection(5));
}

#ifndef NDEBUG
TEST(CriticalSectionsDeathTest, OrderIsChecked) {
  // The block runs in a child process, so the abort ends only that child and the section it took
  // is not held in the test itself.
  EXPECT_DEATH(
      {
        OSCriticalSection(2, "test", __LINE__);
        OSCriticalSection(5, "test", __LINE__);
      },
      "out of order");
  EXPECT_DEATH(
      {
        OSCriticalSection(3, "test", __LINE__);
        OSCriticalSection(3, "test", __LINE__);
      },
      "taken twice");
}
#endif

TEST(Find, MatchesNamesOfOneDirectory) {
  torvex::testing::TempRoot root;
  // Each file holds one byte, which the size check at the end relies on.
  for (const char* f : {"/d/a.ini", "/d/c.ini", "/d/b.txt", "/d/.hidden.ini"}) root.write_file(f, "x");
  auto names = [&](const std::string& pattern) {
    // A set, because the directory order is not fixed.
    std::set<std::string> found;
    OSFindRecord r{};
    intptr_t h = OSFindFirstFile((root.dir() + pattern).c_str(), &r);
    // A failed search starts with rc at -1, so the loop body is skipped and OSFindClose ignores
    // the handle -1.
    for (int rc = h < 0 ? -1 : 0; rc == 0; rc = OSFindNextFile(h, &r)) found.insert(r.name);
    OSFindClose(h);
    return found;
  };
  EXPECT_EQ(names("/d/*.*"), (std::set<std::string>{"a.ini", "b.txt", "c.ini"}));
  EXPECT_EQ(names("/d/*.ini"), (std::set<std::string>{"a.ini", "c.ini"}));
  EXPECT_EQ(names("/d/.h*"), (std::set<std::string>{".hidden.ini"}));
  EXPECT_TRUE(names("/d/*.zip").empty());
  EXPECT_TRUE(names("/missing/*").empty());
  OSFindRecord r{};
  intptr_t h = OSFindFirstFile((root.dir() + "/d/b.txt").c_str(), &r);
  ASSERT_GT(h, 0);
  EXPECT_EQ(r.size, 1u);
  EXPECT_TRUE(S_ISREG(r.mode));
  OSFindClose(h);
  OSFindClose(0);
}

TEST(Strings, CompareNoCaseLength) {
  struct Case {
    const char *a, *b;
    size_t n;
    int sign;
  } cases[] = {{"abc", "ABD", 2, 0}, {"ab", "abc", 5, -1}, {"abc", "ab", 5, 1}, {"abc", "ABC", 3, 0},
               {"abc", "abd", 3, -1}, {"", "", 4, 0}};
  for (const Case& c : cases) {
    int r = OSCompareNoCaseLength(c.a, c.b, c.n);
    // Reduces the result to -1, 0 or 1, since for differing letters only the sign matters to the
    // test.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b << " " << c.n;
  }
  EXPECT_EQ(OSCompareNoCaseLength("ab", "abc", 5), -1);
  char option[] = "a=1;b=2";
  OSRemoveOption(option);
  EXPECT_STREQ(option, "b=2");
  OSRemoveOption(option);
  EXPECT_STREQ(option, "");
}

TEST(Interfaces, LoopbackAndOtherFamiliesLeftOut) {
  auto a = [](const char* text) { return inet_addr(text); };
  std::vector<std::pair<int, uint32_t>> found = {
      {AF_INET, a("127.0.0.1")}, {AF_INET, a("10.0.0.5")}, {AF_INET6, 0}, {AF_INET, a("192.168.1.7")}};
  EXPECT_EQ(FilterInterfaceAddresses(found), (std::vector<uint32_t>{a("10.0.0.5"), a("192.168.1.7")}));
  std::vector<std::pair<int, uint32_t>> many;
  for (int i = 1; i <= 20; i++) many.emplace_back(AF_INET, htonl(0x0A000000u + static_cast<uint32_t>(i)));
  EXPECT_EQ(FilterInterfaceAddresses(many).size(), 14u);
}

TEST(LockedOpen, LockHoldsAgainstOtherDescriptorsAndTheirClose) {
  torvex::testing::TempRoot root;
  std::string path = root.dir() + "/shared.dat";
  int a = OSOpenLocked(path.c_str(), 0, 1, 0664);
  ASSERT_GE(a, 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // 0664 was asked for, but the mode argument has no effect and the file gets 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second open comes from the same process and is still refused. Locks owned by the process
  // would have been granted here.
  EXPECT_LT(OSOpenLocked(path.c_str(), 0, 1, 0664), 0);
  // Another descriptor of the same file opened and closed does not drop it.
  int plain = open(path.c_str(), O_RDONLY);
  ASSERT_GE(plain, 0);
  // With process-owned locks this close would drop the lock taken through the first descriptor, so
  // the next open would succeed.
  close(plain);
  EXPECT_LT(OSOpenLocked(path.c_str(), 0, 1, 0664), 0);
  close(a);
  // Closing the first descriptor gave up the lock, so the file can be locked again.
  int b = OSOpenLocked(path.c_str(), 0x200, 1, 0664);
  EXPECT_GE(b, 0);
  close(b);
}

}  // namespace
}  // namespace vezo
