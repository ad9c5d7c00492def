// Process services of the deployment agent: a table of up to 8 callbacks run
// from a once-a-second alarm (machine seconds: TORVEX_TIME_SCALE speeds them
// up), and the single-instance lock with its pid file.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace torvex::deploy {

using TimerCallback = void (*)();

inline constexpr int kTimerSlots = 8;

// 1 after setting up, 0 when already set up, -1 when the handler cannot be installed.
int init_timers();
// Slot number; -1 when the table is full; -2 when setting up failed. A
// callback already in the table has its slot re-armed. A negative interval
// runs the callback once, |interval| seconds later; 0 runs it every tick.
int add_timer(int interval, TimerCallback callback);
int del_timer(int slot);
int reset_timer(int slot);
void suspend_timer();
void resume_timer();
void do_timer(int signal);

// The pid file is "/var/run/<base name>.pid" under the system root: the
// lock of the suite's one-instance rule (platform/instance.h).
// 1 when this process now holds the lock of the pid file and has written its
// id there, 0 otherwise. The lock lasts as long as the process (and a child
// forked from it: the daemon calls it again after its forks, and the file
// then names the daemon).
int run_once(const char* name);
// The live process holding the lock of name's pid file, 0 when none.
pid_t lock_holder(const char* name);

}  // namespace torvex::deploy
