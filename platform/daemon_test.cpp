// Going to the background: the starter's status is the start's verdict.
#include "platform/daemon.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/instance.h"
#include "platform/process.h"
#include "platform/testing/temp_root.h"
#include "platform/testing/wait.h"

namespace torvex {
namespace {

// Runs a starter in a process of its own: `start` calls daemon_fork (once or
// twice) and then does what the case does. The starter's exit status, and
// the pid the process that went on wrote to `report` (0: none).
struct Started {
  int status = -1;
  pid_t daemon = 0;
};
Started run_starter(const std::function<void(int report)>& start) {
  int report[2];
  if (pipe(report) != 0) std::abort();
  const pid_t starter = fork();
  if (starter == 0) {
    close(report[0]);
    start(report[1]);
    _exit(99);  // start never returns into here
  }
  close(report[1]);
  Started s;
  s.status = testing::wait_exit(starter);
  pid_t pid = 0;
  if (read(report[0], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid)) s.daemon = pid;
  close(report[0]);
  return s;
}

void tell_pid(int report) {
  const pid_t me = getpid();
  if (write(report, &me, sizeof me) != static_cast<ssize_t>(sizeof me)) _exit(98);
  close(report);
}

// Read end of a pipe the test closes at its end: a helper waits on it.
int hold_read = -1, hold_write = -1;

TEST(DaemonFork, TheStarterEndsWithTheStartsVerdict) {
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  hold_read = hold[0];
  hold_write = hold[1];
  struct Case {
    const char* what;
    bool twice;  // fork, a new session, fork again
    std::function<void()> then;  // in the process that goes on, after it told its pid
    int status;
    bool lives_on;
  };
  const Case cases[] = {
      {"a start that passed", false, [] { daemon_started(); pause(); }, 0, true},
      {"a start refused (exit 3)", false, [] { std::exit(3); }, 3, false},
      {"a start killed", false, [] { raise(SIGKILL); }, 1, false},
      {"a start stopped cleanly before its end (exit 0)", false, [] { _exit(0); }, 0, false},
      // A child forked without a new program holds the pipe as well: the
      // starter still ends when the start does.
      {"a refused start that left a forked helper",
       false,
       [] {
         if (fork() == 0) {
           close(hold_write);
           char c;
           while (read(hold_read, &c, 1) > 0) {
           }
           _exit(0);
         }
         _exit(2);
       },
       2, false},
      {"a twice-forked start that passed", true, [] { daemon_started(); pause(); }, 0, true},
      {"a twice-forked start refused (exit 4)", true, [] { std::exit(4); }, 4, false},
      {"a twice-forked start killed", true, [] { raise(SIGKILL); }, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Started s = run_starter([&c](int report) {
      if (daemon_fork() != 0) _exit(97);
      if (c.twice) {
        setsid();
        if (daemon_fork() != 0) _exit(97);
      }
      tell_pid(report);
      c.then();
      _exit(96);
    });
    EXPECT_EQ(s.status, c.status);
    ASSERT_GT(s.daemon, 0);
    EXPECT_EQ(process_alive(s.daemon), c.lives_on);
    if (c.lives_on) {
      kill(s.daemon, SIGKILL);
      EXPECT_TRUE(testing::wait_until([&] { return !process_alive(s.daemon); }));
    }
  }
  close(hold_write);  // the helper ends
  close(hold_read);
}

// The process that goes on holds the instance lock the starter took, and the
// lock file names it.
TEST(DaemonFork, TheProcessThatGoesOnHoldsTheLockAndIsNamed) {
  testing::TempRoot root;
  const Started s = run_starter([](int report) {
    if (claim_instance("zagtestd").result != InstanceClaim::held) _exit(95);
    if (daemon_fork() != 0) _exit(97);
    tell_pid(report);
    daemon_started();
    pause();
    _exit(0);
  });
  EXPECT_EQ(s.status, 0);
  ASSERT_GT(s.daemon, 0);
  EXPECT_EQ(instance_holder("zagtestd"), s.daemon);
  EXPECT_EQ(root.read_file("/var/run/zagtestd.pid"), std::to_string(s.daemon) + "\n");
  kill(s.daemon, SIGKILL);
  EXPECT_TRUE(testing::wait_until([&] { return instance_holder("zagtestd") == 0; }));
}

}  // namespace
}  // namespace torvex
