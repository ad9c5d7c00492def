#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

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

// A recorded id names the process only with its start stamp: the same id
// given to a later process reads as gone. A process of another start stands
// for that later process here (the id cannot be made to come round again).
TEST(ProcessAlive, TheStampTellsAnIdGivenToAnotherProcess) {
  const std::uint32_t own = torvex::process_start_stamp(getpid());
  ASSERT_NE(own, 0u);
  EXPECT_EQ(torvex::process_start_stamp(getpid()), own) << "the stamp does not change";
  EXPECT_TRUE(torvex::process_alive(getpid(), own));
  EXPECT_TRUE(torvex::process_alive(getpid(), 0)) << "no stamp: the id alone";
  EXPECT_EQ(torvex::process_start_stamp(0), 0u);
  EXPECT_EQ(torvex::process_start_stamp(-1), 0u);

  // A child started after this process: another stamp (looked for until the
  // clock has moved on since this process started).
  pid_t child = -1;
  std::uint32_t stamp = 0;
  for (int tries = 0; tries < 1000 && (stamp == 0 || stamp == own); ++tries) {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      pause();
      _exit(0);
    }
    stamp = torvex::process_start_stamp(child);
  }
  ASSERT_NE(stamp, own);
  EXPECT_TRUE(torvex::process_alive(child, stamp));
  EXPECT_FALSE(torvex::process_alive(child, own)) << "the id recorded for another process";
  EXPECT_FALSE(torvex::process_alive(getpid(), stamp));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(torvex::process_start_stamp(child), 0u) << "ended: no stamp";
  EXPECT_FALSE(torvex::process_alive(child, stamp));
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(torvex::process_start_stamp(child), 0u);
  EXPECT_FALSE(torvex::process_alive(child, stamp));
}

}  // namespace

namespace {

// The session a process is in, as getsid tells it; none once it has ended.
TEST(ProcessSession, AsTheKernelTellsIt) {
  EXPECT_EQ(torvex::process_session(getpid()), getsid(0));
  EXPECT_EQ(torvex::process_session(0), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setsid();
    [[maybe_unused]] const ssize_t n = write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(torvex::process_session(child), child);
  kill(child, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(torvex::process_session(child), 0) << "an ended process is in no session";
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

// The real user: a process that took another user's ids is that user's,
// whatever its effective id; an ended one is no one's.
TEST(ProcessUser, TheRealUserAsTheKernelTellsIt) {
  EXPECT_EQ(torvex::process_user(getpid()), static_cast<long>(getuid()));
  EXPECT_EQ(torvex::process_user(0), -1);
  if (getuid() != 0) GTEST_SKIP() << "switching users needs root";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Real 65534, effective root (as a set-user-id root program it ran).
    if (setresuid(65534, 0, 0) != 0) _exit(1);
    [[maybe_unused]] const ssize_t n = write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(torvex::process_user(child), 65534);
  kill(child, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(torvex::process_user(child), -1) << "an ended process runs for no one";
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
