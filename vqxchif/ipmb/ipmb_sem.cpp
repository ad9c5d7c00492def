// Process-local state, messages, test overrides and the channel driver's
// counting semaphores.
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "platform/devseam/devseam.h"
#include "platform/override.h"
#include "vqxchif/ipmb/ipmb_internal.h"
#include "vqxci/linux/board_abi.h"

namespace ipmb {

// Holds the one Local object of the process and the functions that read or change its verbosity,
// request settings and semaphore state. The timing functions take their values from environment
// overrides, and quiet_seconds measures the silence recorded in the shared segment. The semaphore
// functions fill one argument block each and pass it through sem_call. sem_create_set comes before
// sem_alloc_index, because it sets the range of indices to hand out. With null semaphores, up,
// down, set and get succeed without a descriptor or a set.
Local& local() {
  static Local l;
  return l;
}

void msg(int level, const char* format, ...) {
  // Bit 30 of verbosity is the on/off switch. The level only picks the stream: 2 and above go to
  // stderr, lower ones to stdout.
  if (!(local().verbosity & 0x40000000)) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(level >= 2 ? stderr : stdout, format, ap);
  va_end(ap);
}

void set_messages(bool on) {
  if (on)
    local().verbosity |= 0x40000000;
  else
    local().verbosity &= ~0x40000000u;
}

int timeout_default_ms() { return static_cast<int>(torvex::env_override("TORVEX_IPMB_TIMEOUT_MS", 30000, 0x7FFFFFFF)); }
int dead_after_ms() { return static_cast<int>(torvex::env_override("TORVEX_IPMB_DEAD_MS", 80000, 0x7FFFFFFF)); }
int watchdog_period_ms() {
  return static_cast<int>(torvex::env_override("TORVEX_IPMB_WATCHDOG_MS", 30000, 0x7FFFFFFF));
}
int watchdog_quiet_ms() { return static_cast<int>(torvex::env_override("TORVEX_IPMB_QUIET_MS", 20000, 0x7FFFFFFF)); }
int reopen_pause_ms() { return static_cast<int>(torvex::env_override("TORVEX_IPMB_REOPEN_MS", 10000, 0x7FFFFFFF)); }
int runner_wait_ms() { return static_cast<int>(torvex::env_override("TORVEX_IPMB_RUNNER_MS", 40000, 0x7FFFFFFF)); }
int receive_wait_ms() { return static_cast<int>(torvex::env_override("TORVEX_IPMB_RECV_MS", 10000, 0x7FFFFFFF)); }
int alert_ack_ms() { return static_cast<int>(torvex::env_override("TORVEX_IPMB_ACK_MS", 200, 600000)); }
int start_hold_ms() { return static_cast<int>(torvex::env_override("TORVEX_IPMB_HOLD_MS", 5000, 600000)); }

std::uint32_t heard_clock() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint32_t>(t.tv_sec);
}

int quiet_seconds(const IpmiDispatchShm* shm) {
  const std::uint32_t last = __atomic_load_n(&shm->last_heard, __ATOMIC_ACQUIRE);
  // The signed view of the wrapped difference keeps a stamp ahead of this clock from looking like
  // a huge silence: last 105 and now 100 give -5, reported as 0.
  const auto quiet = static_cast<std::int32_t>(heard_clock() - last);
  return quiet > 0 ? quiet : 0;
}

void set_request_settings(int timeout_ms, int attempts) {
  // A stored 0 makes request_timeout fall back to timeout_default_ms.
  local().timeout_ms = timeout_ms > 0 ? timeout_ms : 0;
  local().attempts = attempts > 0 ? attempts : 2;
}

void use_null_semaphores(bool on) { local().null_sems = on; }

namespace {

thread_local int t_semfd = -1;

// One request on the semaphore descriptor (the thread's own, else the
// process's): the ioctl's result (-1 failed).
int sem_call(unsigned long request, vqxci_sem_arg& a) {
  const int fd = t_semfd >= 0 ? t_semfd : local().semfd;
  if (fd < 0) return -1;
  return torvex::dev_ioctl(fd, request, static_cast<void*>(&a));
}

int set_id() {
  Local& l = local();
  // 0 stands for "no set", which is why sem_create_set rejects it as an id.
  return l.shm ? l.shm->semset : 0;
}

}  // namespace

// A negative fd puts the thread back on the process's descriptor.
void set_thread_semaphore_fd(int fd) { t_semfd = fd; }

int sem_up(int index, bool lock) {
  if (local().null_sems) return 0;
  vqxci_sem_arg a{set_id(), index, lock ? VQXCI_SEM_LOCK : 0};
  if (sem_call(VQXCI_SEM_UP, a) != 0) {
    msg(2, "Up sem: Ioctl Failure !\n");
    return -1;
  }
  return 0;
}

int sem_down(int index, bool lock) {
  if (local().null_sems) return 0;
  vqxci_sem_arg a{set_id(), index, lock ? VQXCI_SEM_LOCK : 0};
  const int r = sem_call(VQXCI_SEM_DOWN, a);
  if (r != 0) {
    msg(2, "Down sem: Ioctl Failure !\n");
    return -1;
  }
  // The ioctl itself worked, but the driver handed back a negative value; -2 keeps this apart from
  // the failed call's -1.
  if (a.value < 0) {
    msg(2, "Down sem\n");
    return -2;
  }
  return a.value;
}

// A result of 0 or more does not prove that the semaphore was raised, so transaction_helper
// rereads the slot's status afterwards.
int sem_down_timed(int index, int ms) {
  if (local().null_sems) return 0;
  vqxci_sem_arg a{set_id(), index, ms};
  const int r = sem_call(VQXCI_SEM_DOWN_TIMED, a);
  if (r != 0) {
    msg(2, "Down sem: Ioctl Failure !\n");
    return -1;
  }
  if (a.value < 0) {
    msg(2, "Down sem\n");
    return -2;
  }
  return a.value;
}

int sem_set(int index, int value) {
  if (local().null_sems) return 0;
  vqxci_sem_arg a{set_id(), index, value};
  if (sem_call(VQXCI_SEM_SET, a) != 0) {
    msg(2, "set sem: Ioctl Failure !\n");
    return -1;
  }
  return 0;
}

int sem_get(int index) {
  if (local().null_sems) return 0;
  vqxci_sem_arg a{set_id(), index, 0};
  if (sem_call(VQXCI_SEM_GET, a) != 0) {
    msg(2, "get sem: Ioctl Failure !\n");
    return -1;
  }
  return a.value;
}

// The segment must already be attached, since the new id is stored there for set_id to find.
int sem_create_set() {
  Local& l = local();
  vqxci_sem_arg a{0, kSetSize, 0};
  if (sem_call(VQXCI_SEM_CREATE, a) != 0 || a.value != 0 || a.set == 0) return -1;
  l.shm->semset = a.set;
  l.set_size = kSetSize;
  // Index 0 is left out: a set of n semaphores yields indices 1 to n - 1.
  l.next_index = 1;
  return 0;
}

int sem_destroy_set() {
  Local& l = local();
  // Nothing to destroy counts as success, so a second call does no harm. After a failed ioctl the
  // id stays, and the call can be repeated.
  if (!l.shm || l.shm->semset == 0) return 0;
  vqxci_sem_arg a{l.shm->semset, 0, 0};
  if (sem_call(VQXCI_SEM_DESTROY, a) != 0 || a.value != 0) return -1;
  l.shm->semset = 0;
  l.set_size = 0;
  return 0;
}

int sem_alloc_index() {
  Local& l = local();
  // Null semaphores have no set behind them, so the size limit does not apply.
  if (l.null_sems) return l.next_index++;
  if (l.next_index >= l.set_size) return -1;
  return l.next_index++;
}

}  // namespace ipmb
