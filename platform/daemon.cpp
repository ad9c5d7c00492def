// Daemonising with a truthful start status: see daemon.h.
#include "platform/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/instance.h"

namespace torvex {
namespace {

// The write end of the pipe to the process waiting for this one's verdict
// (-1: none waits).
int verdict_fd = -1;

constexpr char kStarted = 'S';

int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return 1;
}

// The waiting process: the verdict on `from`, or the child's end.
[[noreturn]] void wait_for_verdict(pid_t child, int from) {
  bool child_ended = false;
  int wait_status = 0;
  for (;;) {
    pollfd p{from, POLLIN, 0};
    const int n = poll(&p, 1, 100);
    if (n > 0) {
      char c = 0;
      const ssize_t got = read(from, &c, 1);
      if (got == 1 && c == kStarted) {
        daemon_started();  // passed on, when this process was forked to wait as well
        _exit(0);
      }
      // The pipe closed without a verdict: every holder of its write end
      // has ended (or run another program).
      if (got == 0) {
        if (!child_ended) {
          while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
          }
        }
        _exit(status_of(wait_status));
      }
    }
    if (!child_ended) {
      const pid_t r = waitpid(child, &wait_status, WNOHANG);
      if (r == child || (r < 0 && errno == ECHILD)) {
        child_ended = true;
        if (r < 0) wait_status = 1 << 8;  // status lost: not a start
        // A process the child forked without a new program may still hold
        // the pipe: a verdict already written is read, and nothing more is
        // waited for.
        const int flags = fcntl(from, F_GETFL);
        fcntl(from, F_SETFL, flags | O_NONBLOCK);
        char c = 0;
        if (read(from, &c, 1) == 1 && c == kStarted) {
          daemon_started();
          _exit(0);
        }
        _exit(status_of(wait_status));
      }
    }
  }
}

}  // namespace

int daemon_fork() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  // Nothing buffered is written twice, by both processes.
  std::fflush(nullptr);
  // The child's status must stay for the waiting process's waitpid (a
  // SIGCHLD ignored, or a handler that reaps, would take it): the program's
  // own disposition comes back in the child.
  struct sigaction dfl {}, kept {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, &kept);
  const pid_t child = fork();
  if (child < 0) {
    const int err = errno;
    sigaction(SIGCHLD, &kept, nullptr);
    close(p[0]);
    close(p[1]);
    errno = err;
    return -1;
  }
  if (child > 0) {
    close(p[1]);
    wait_for_verdict(child, p[0]);
  }
  sigaction(SIGCHLD, &kept, nullptr);
  close(p[0]);
  // The verdict goes to this parent now; the parent passes it on to its own.
  if (verdict_fd >= 0) close(verdict_fd);
  verdict_fd = p[1];
  instance_forked();
  return 0;
}

void daemon_started() {
  if (verdict_fd < 0) return;
  const char c = kStarted;
  while (write(verdict_fd, &c, 1) < 0 && errno == EINTR) {
  }
  close(verdict_fd);
  verdict_fd = -1;
}

}  // namespace torvex
