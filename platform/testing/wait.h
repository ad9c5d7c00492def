// Test support: waiting for an event in tests that run programs or threads.
//
// A test waits for the event itself (a file, a log line, a row, a process
// gone), never for a time after which it checks. Every wait has a ceiling far
// past what the event takes: a machine loaded several times over stretches
// every step, and a passing test never waits longer than its event.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace torvex::testing {

// The ceiling of a wait for an event (3 minutes).
inline constexpr std::chrono::milliseconds kWaitCeiling{180000};

// Polls cond (every 10 ms, every 50 ms after the first second) until it holds:
// true, or false once the ceiling passed and a last look still found it false.
template <typename Cond>
bool wait_until(Cond&& cond, std::chrono::milliseconds ceiling = kWaitCeiling) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto until = start + ceiling;
  while (Clock::now() < until) {
    if (cond()) return true;
    const bool first_second = Clock::now() - start < std::chrono::seconds(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(first_second ? 10 : 50));
  }
  return static_cast<bool>(cond());
}

// Waits until the child process ends: its exit status (128 + the signal when
// a signal ended it), or -1 when it still runs at the ceiling.
int wait_exit(pid_t pid, std::chrono::milliseconds ceiling = kWaitCeiling);

// Ends a child process: sends the signal, waits for its end (so that its
// ports, sockets and IPC objects are released before a successor starts),
// kills it when it still runs at the ceiling. Its exit status as wait_exit
// gives it.
int stop_child(pid_t pid, int sig, std::chrono::milliseconds ceiling = kWaitCeiling);

// A program run as a child process, its standard output and error appended to
// a file (or inherited with an empty name), with extra NAME=VALUE variables.
// Destroying it stops it with SIGTERM (its exit path runs) and kills it when
// that takes past the ceiling.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& out_file = {},
        const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status, or -1 when it still runs at the ceiling.
  int wait(std::chrono::milliseconds ceiling = kWaitCeiling);
  // SIGTERM (or sig), then its end: as stop_child.
  int stop(int sig = SIGTERM);
  bool running();

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
};

}  // namespace torvex::testing
