#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace {

TEST(ProcessAlive, SelfChildZombieAndReaped) {
  EXPECT_TRUE(torvex::process_alive(getpid()));
  EXPECT_FALSE(torvex::process_alive(0));
  EXPECT_FALSE(torvex::process_alive(-1));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  EXPECT_TRUE(torvex::process_alive(child));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  // Ended but not reaped: a zombie counts as gone. Wait for the state to
  // change without reaping (WNOWAIT), then look.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(torvex::process_alive(child));
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(torvex::process_alive(child));
}

}  // namespace
