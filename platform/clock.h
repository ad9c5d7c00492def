// The machine clock: durations (sleeps, waits, deadlines, timer ticks) run
// faster by the factor TORVEX_TIME_SCALE (default 1; tests set e.g. 20 so a
// 5-second wait takes 250 ms). Dates and file times never scale: they read the
// real clock (time(), gettimeofday()).
#pragma once

#include <chrono>
#include <cstdint>

namespace torvex::clock {

using Duration = std::chrono::nanoseconds;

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
