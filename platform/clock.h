// The machine clock: durations (sleeps, waits, deadlines, timer ticks) run
// faster by the factor TORVEX_TIME_SCALE (default 1; tests set e.g. 20 so a
// 5-second wait takes 250 ms). Dates and file times never scale: they read the
// real clock (time(), gettimeofday()).
//
// Waits on a condition variable measure their deadline on this clock too
// (wait_until, wait_for). Unit tests install a ManualClock that moves only
// when told (set_clock); now(), sleep_for and the waits then follow it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace torvex::clock {

using Duration = std::chrono::nanoseconds;

// A clock of machine durations.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Duration now() = 0;
  // Waits on cv (lock held by the caller) until pred() holds or the machine
  // time reaches deadline; answers pred() at the end.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration deadline,
                          const std::function<bool()>& pred) = 0;
  // Real time that a machine duration takes.
  virtual Duration real(Duration machine) = 0;
};

// A clock that stands still until advance() or set() moves it; waiters notice
// a move within a millisecond of real time.
class ManualClock : public Clock {
 public:
  Duration now() override { return Duration(now_ns_.load()); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration deadline,
                  const std::function<bool()>& pred) override;
  Duration real(Duration) override { return std::chrono::milliseconds(1); }
  void advance(Duration d) { now_ns_ += d.count(); }
  void set(Duration t) { now_ns_ = t.count(); }

 private:
  std::atomic<std::int64_t> now_ns_{0};
};

// Installs c (null: back to the scaled real clock). Tests only.
void set_clock(Clock* c);
// The process's clock: the scaled real clock unless a test installed one.
Clock& current();

// Waits on cv until pred() holds or a machine deadline (or duration) passed.
bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration deadline,
                const std::function<bool()>& pred);
bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
              const std::function<bool()>& pred);

// The factor from TORVEX_TIME_SCALE: a number above 0 (fractions allowed);
// unset, empty, malformed or not above 0 reads as 1. Read once per process.
double scale();

// Real time that a machine duration takes.
Duration to_real(Duration machine);
// Machine duration that a real duration stands for.
Duration to_machine(Duration real);

// Monotonic machine time since an arbitrary start (steady, scaled).
Duration now();
// Whole machine seconds, offset so that they start at the real date when the
// process first asked: usable where a value in seconds since 1970 is kept as a
// deadline. Safe in a signal handler once scale() has been called.
std::int64_t seconds();

// Sleeps for a machine duration (resumes after signals until it has passed).
void sleep_for(Duration machine);
inline void sleep_seconds(double s) {
  sleep_for(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)));
}

// Milliseconds of real time for a machine duration in milliseconds, at least 1
// for a positive duration (for poll() and similar).
int real_ms(std::int64_t machine_ms);

}  // namespace torvex::clock
