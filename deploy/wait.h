// How the deployment agent waits: the stop request, machine time, pauses and
// waits on a descriptor. Every wait here ends early once a stop was asked
// for, so a stop is seen within a short slice of real time.
#pragma once

#include <csignal>

namespace torvex::deploy {

// Set by the stop signal.
extern volatile std::sig_atomic_t g_bExitProgramFlag;

// Machine seconds (they run TORVEX_TIME_SCALE times faster than real ones).
double machine_now();

// Sleeps machine seconds; ends early on a stop.
void pause_for(double seconds);

// Sleeps until a stop is asked for.
void wait_for_stop();

// Waits up to `seconds` (machine time) for fd to be readable or to report an
// exception: 1 when it is, 0 on time-out or a stop, -1 on an error.
int wait_readable(int fd, double seconds);

// The same for room to write (or an error to report) on fd.
int wait_writable(int fd, double seconds);

}  // namespace torvex::deploy
