#include "deploy/timers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/testing/temp_root.h"

namespace torvex::deploy {
namespace {

volatile sig_atomic_t g_calls[10];
template <int N>
void count() {
  g_calls[N] = g_calls[N] + 1;
}

// Waits (real time, bounded) until the condition holds.
template <typename F>
bool wait_for(F cond, int real_ms) {
  for (int i = 0; i < real_ms / 5; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class Timers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Machine seconds pass 20 times faster (read once, before the first use).
    setenv("TORVEX_TIME_SCALE", "20", 1);
    ASSERT_EQ(torvex::clock::scale(), 20);
    for (auto& c : g_calls) c = 0;
  }
};

TEST_F(Timers, SlotsRearmFillUpAndFire) {
  ASSERT_EQ(init_timers(), 1);
  EXPECT_EQ(init_timers(), 0);
  const int a = add_timer(2, count<0>);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(add_timer(3, count<0>), a);  // the same callback re-arms its slot
  EXPECT_EQ(add_timer(-3, count<1>), 1);  // one-shot
  EXPECT_EQ(add_timer(0, count<2>), 2);   // every tick
  EXPECT_EQ(add_timer(1000, count<3>), 3);
  EXPECT_EQ(add_timer(1000, count<4>), 4);
  EXPECT_EQ(add_timer(1000, count<5>), 5);
  EXPECT_EQ(add_timer(1000, count<6>), 6);
  EXPECT_EQ(add_timer(1000, count<7>), 7);
  EXPECT_EQ(add_timer(1000, count<8>), -1);  // a ninth callback: no room

  // Every tick, the one-shot once about 3 machine seconds later, the
  // periodic one every 3.
  ASSERT_TRUE(wait_for([] { return g_calls[0] >= 2; }, 5000));
  EXPECT_EQ(g_calls[1], 1);
  EXPECT_GE(g_calls[2], g_calls[0]);  // the every-tick callback ran at least as often
  EXPECT_EQ(g_calls[3], 0);
  const int before = g_calls[1];
  ASSERT_TRUE(wait_for([] { return g_calls[0] >= 3; }, 5000));
  EXPECT_EQ(g_calls[1], before);  // the one-shot stays spent (slot kept, due 0)
  EXPECT_EQ(add_timer(1000, count<8>), -1);

  EXPECT_EQ(del_timer(2), 0);
  EXPECT_EQ(del_timer(2), -1);
  const int ticks = g_calls[2];
  ASSERT_TRUE(wait_for([] { return g_calls[0] >= 4; }, 5000));
  EXPECT_EQ(g_calls[2], ticks);
  EXPECT_EQ(add_timer(1000, count<8>), 2);  // the freed slot is taken again
  EXPECT_EQ(reset_timer(2), 0);
  EXPECT_EQ(reset_timer(-1), -1);
  EXPECT_EQ(reset_timer(8), -1);
}

TEST_F(Timers, SuspendHoldsTheTicks) {
  init_timers();
  add_timer(0, count<0>);
  suspend_timer();
  const int held = g_calls[0];
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // four machine seconds
  EXPECT_EQ(g_calls[0], held);
  resume_timer();
  EXPECT_TRUE(wait_for([held] { return g_calls[0] > held; }, 2000));
}

TEST(SingleInstance, OnlyTheFirstProcessHoldsTheLock) {
  torvex::testing::TempRoot root;
  root.write_file("/var/run/.keep", "");
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    const char r = static_cast<char>('0' + run_once("/usr/sbin/rivagent"));
    if (write(ready[1], &r, 1) != 1) _exit(2);
    char c;
    if (read(done[0], &c, 1) < 0) _exit(2);
    _exit(0);
  }
  char r = 0;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  EXPECT_EQ(r, '1');
  EXPECT_EQ(lock_holder("rivagent"), first);

  const pid_t second = fork();
  ASSERT_GE(second, 0);
  if (second == 0) _exit(run_once("rivagent") == 0 ? 0 : 1);
  int st = 0;
  ASSERT_EQ(waitpid(second, &st, 0), second);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a second process took the lock";
  EXPECT_EQ(root.read_file("/var/run/rivagent.pid"), std::to_string(first) + "\n");

  ASSERT_EQ(write(done[1], "x", 1), 1);
  ASSERT_EQ(waitpid(first, &st, 0), first);
  EXPECT_EQ(lock_holder("rivagent"), 0);
  EXPECT_EQ(run_once("rivagent"), 1);  // free again once its holder ended
  EXPECT_EQ(root.read_file("/var/run/rivagent.pid"), std::to_string(getpid()) + "\n");
}

}  // namespace
}  // namespace torvex::deploy
