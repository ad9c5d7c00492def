/*
 * Runs a small table of callbacks from SIGALRM and claims the process's instance lock. Each alarm
 * is a single shot: the handler runs what is due, then arms the next one. The setup belongs to one
 * process id, so a forked child starts again with an empty table. Adding, deleting and resetting
 * block the signal while they change a slot, because the handler walks the same table.
 */
#include "deploy/timers.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/instance.h"

namespace torvex::deploy {
namespace {

// A null callback marks a free slot. A due of 0 marks a one-shot that has run: it is skipped but
// still occupies its slot.
struct Slot {
  std::int64_t due = -1;
  int interval = 0;
  TimerCallback callback = nullptr;
};

Slot g_slots[kTimerSlots];
pid_t g_setup_pid = 0;

void arm_alarm() {
  // One machine second of real time.
  const auto real = torvex::clock::to_real(std::chrono::seconds(1));
  std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(real).count();
  // A zero time would disarm the timer and end the ticks, so a large time factor stops at 1 ms. A
  // factor of 20 gives 50000 us.
  if (us < 1000) us = 1000;
  itimerval it{};
  it.it_value.tv_sec = static_cast<time_t>(us / 1000000);
  it.it_value.tv_usec = static_cast<suseconds_t>(us % 1000000);
  setitimer(ITIMER_REAL, &it, nullptr);
}

void block_alarm(bool block) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  // The mask does not count calls: one unblock ends any number of blocks. An alarm that came
  // meanwhile is delivered then.
  sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Widened before the sign change, so the smallest int does not overflow.
std::int64_t abs_interval(int interval) { return interval < 0 ? -static_cast<std::int64_t>(interval) : interval; }

}  // namespace

int init_timers() {
  if (g_setup_pid == getpid()) return 0;
  (void)torvex::clock::scale();  // read the factor outside the handler
  for (auto& s : g_slots) s = Slot{};
  struct sigaction sa {};
  sa.sa_handler = do_timer;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGALRM);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGALRM, &sa, nullptr) != 0) return -1;
  g_setup_pid = getpid();
  arm_alarm();
  return 1;
}

int add_timer(int interval, TimerCallback callback) {
  if (init_timers() < 0) return -2;
  block_alarm(true);
  int free_slot = -1, found = -1;
  for (int i = 0; i < kTimerSlots; ++i) {
    // The search goes on past a free slot, as the callback may sit further on; its own slot wins
    // over a free one.
    if (g_slots[i].callback == callback && callback != nullptr) {
      found = i;
      break;
    }
    if (g_slots[i].callback == nullptr && free_slot < 0) free_slot = i;
  }
  const int slot = found >= 0 ? found : free_slot;
  if (slot >= 0) {
    g_slots[slot].callback = callback;
    g_slots[slot].interval = interval;
    g_slots[slot].due = torvex::clock::seconds() + abs_interval(interval);
  }
  block_alarm(false);
  return slot;
}

int del_timer(int slot) {
  // The process id is compared because a forked child holds a copy of the table but has no alarm
  // of its own.
  if (g_setup_pid != getpid() || slot < 0 || slot >= kTimerSlots || g_slots[slot].callback == nullptr) return -1;
  block_alarm(true);
  g_slots[slot] = Slot{};
  block_alarm(false);
  return 0;
}

int reset_timer(int slot) {
  if (g_setup_pid != getpid() || slot < 0 || slot >= kTimerSlots || g_slots[slot].callback == nullptr) return -1;
  block_alarm(true);
  // Counts the whole interval from now, which also revives a one-shot that has run.
  g_slots[slot].due = torvex::clock::seconds() + abs_interval(g_slots[slot].interval);
  block_alarm(false);
  return 0;
}

void suspend_timer() { block_alarm(true); }
void resume_timer() { block_alarm(false); }

void do_timer(int signal) {
  if (signal != SIGALRM) {
    block_alarm(true);
    return;
  }
  // The handler can interrupt code that is about to read errno.
  const int saved = errno;
  const std::int64_t now = torvex::clock::seconds();
  for (auto& s : g_slots) {
    if (s.callback == nullptr || s.due <= 0 || s.due > now) continue;
    s.callback();
    // Counted from now, so missed runs are not made up: interval 3, due at 100 but run at 102, is
    // next due at 105.
    s.due = s.interval < 0 ? 0 : now + s.interval;
  }
  block_alarm(false);
  arm_alarm();
  errno = saved;
}

namespace {
std::string base_name(const char* name) {
  std::string base = name != nullptr ? name : "";
  const auto slash = base.rfind('/');
  if (slash != std::string::npos) base.erase(0, slash + 1);
  return base;
}
}  // namespace

// The suite's one-instance rule (platform/instance.h): its lock file is this
// pid file. Taken again by its holder (the daemon after the forks, which
// share the lock), it names the caller.
int run_once(const char* name) {
  return torvex::claim_instance(base_name(name)).result == torvex::InstanceClaim::held ? 1 : 0;
}

pid_t lock_holder(const char* name) { return torvex::instance_holder(base_name(name)); }

}  // namespace torvex::deploy
