#include "platform/clock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace {

// The factor is read once per process: each case runs in a child.
template <typename F>
void in_child(const char* scale, F check) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (scale != nullptr)
      setenv("TORVEX_TIME_SCALE", scale, 1);
    else
      unsetenv("TORVEX_TIME_SCALE");
    _exit(check() ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "TORVEX_TIME_SCALE=" << (scale ? scale : "(unset)");
}

TEST(MachineClock, ScaleFromTheEnvironment) {
  struct {
    const char* env;
    double scale;
  } const cases[] = {{nullptr, 1}, {"", 1}, {"20", 20}, {"0.5", 0.5}, {"0", 1}, {"-3", 1}, {"fast", 1}, {"2x", 1}};
  for (const auto& c : cases) in_child(c.env, [&] { return torvex::clock::scale() == c.scale; });
}

TEST(MachineClock, DurationsScaleDatesDoNot) {
  in_child("50", [] {
    using namespace std::chrono;
    if (torvex::clock::to_real(seconds(5)) != milliseconds(100)) return false;
    if (torvex::clock::to_machine(milliseconds(100)) != seconds(5)) return false;
    if (torvex::clock::real_ms(5000) != 100 || torvex::clock::real_ms(1) != 1 || torvex::clock::real_ms(0) != 0)
      return false;
    const std::int64_t s0 = torvex::clock::seconds();
    // The machine seconds start at the date, then run 50 times faster (a
    // loaded machine may let some pass before the first look).
    if (s0 < std::time(nullptr) - 1 || s0 > std::time(nullptr) + 600) return false;
    const auto t0 = torvex::clock::now();
    torvex::clock::sleep_for(seconds(10));  // 200 ms of real time
    return torvex::clock::now() - t0 >= seconds(10) && torvex::clock::seconds() - s0 >= 9;
  });
}

}  // namespace
