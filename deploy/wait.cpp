#include "deploy/wait.h"

#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/clock.h"

namespace torvex::deploy {

volatile std::sig_atomic_t g_bExitProgramFlag = 0;

namespace {
// Machine seconds of one slice of a wait: short, so a stop is seen quickly.
constexpr double kSlice = 0.25;
}  // namespace

double machine_now() { return std::chrono::duration<double>(torvex::clock::now()).count(); }

void pause_for(double seconds) {
  const double deadline = machine_now() + seconds;
  for (double left = seconds; left > 0 && !g_bExitProgramFlag; left = deadline - machine_now())
    torvex::clock::sleep_seconds(std::min(kSlice, left));
}

void wait_for_stop() {
  while (!g_bExitProgramFlag) torvex::clock::sleep_seconds(kSlice);
}

namespace {

// wait_readable and wait_writable: select in slices that look at the stop.
int wait_ready(int fd, bool write, double seconds) {
  const double deadline = machine_now() + seconds;
  for (;;) {
    if (g_bExitProgramFlag) return 0;
    const double left = deadline - machine_now();
    if (left <= 0) return 0;
    // The slice in real time.
    const double slice = std::min(left, 2 * kSlice) / torvex::clock::scale();
    fd_set set, ex;
    FD_ZERO(&set);
    FD_ZERO(&ex);
    FD_SET(fd, &set);
    FD_SET(fd, &ex);
    timeval tv{static_cast<time_t>(slice), static_cast<suseconds_t>((slice - static_cast<long>(slice)) * 1e6)};
    const int r = write ? select(fd + 1, nullptr, &set, &ex, &tv) : select(fd + 1, &set, nullptr, &ex, &tv);
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return -1;
  }
}

}  // namespace

int wait_readable(int fd, double seconds) { return wait_ready(fd, false, seconds); }

int wait_writable(int fd, double seconds) { return wait_ready(fd, true, seconds); }

}  // namespace torvex::deploy
