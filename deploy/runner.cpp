#include "deploy/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "deploy/trace.h"
#include "deploy/wait.h"
#include "platform/clock.h"
#include "platform/root.h"

extern char** environ;

namespace torvex::deploy {

int ToolOutput::exit_code() const {
  if (!started || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::vector<std::string> split_lines(const std::string& text, std::size_t line_max) {
  // As repeated fgets() into a buffer of line_max + 1 bytes: each read takes
  // at most line_max characters and stops after a line end.
  std::vector<std::string> lines;
  if (line_max == 0) line_max = 1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t n = 0;
    bool nl = false;
    while (pos + n < text.size() && n < line_max) {
      if (text[pos + n++] == '\n') {
        nl = true;
        break;
      }
    }
    lines.emplace_back(text, pos, nl ? n - 1 : n);
    pos += n;
  }
  return lines;
}

namespace {

// A started child: its pid, or -1 when fork failed (nothing left open then).
// own_group: the child leads a process group of its own.
pid_t spawn(const std::string& path, const std::vector<std::string>& argv, int out_fd, const std::vector<std::string>& env,
            const std::string& dir, bool own_group, const sigset_t& saved) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store(env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    bool overridden = false;
    if (eq != nullptr)
      for (const auto& mine : env)
        if (mine.compare(0, static_cast<std::size_t>(eq - *e) + 1, *e, static_cast<std::size_t>(eq - *e) + 1) == 0)
          overridden = true;
    if (!overridden) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid != 0) {
    // Both sides set the group, so it is in place whichever runs first.
    if (pid > 0 && own_group) setpgid(pid, pid);
    return pid;
  }
  if (own_group) setpgid(0, 0);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  signal(SIGPIPE, SIG_DFL);
  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) dup2(null_fd, 0);
  if (out_fd >= 0) dup2(out_fd, 1);
  if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
  execve(path.c_str(), args.data(), envp.data());
  _exit(127);
}

int wait_blocking(pid_t pid, int& status) {
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Waits up to `ms` milliseconds of real time for the child to end (pidfd:
// -1 when the kernel gives none, then the wait polls in short steps); the
// waitpid result, 0 while it still runs.
pid_t wait_some(pid_t pid, int pidfd, int ms, int& status) {
  const pid_t r = waitpid(pid, &status, WNOHANG);
  if (r != 0) return r;
  pollfd p{pidfd, POLLIN, 0};
  if (pidfd >= 0)
    poll(&p, 1, ms);
  else
    poll(nullptr, 0, std::min(ms, 50));
  return waitpid(pid, &status, WNOHANG);
}

// The agent's own children, adopted ones included (from the process table).
std::set<pid_t> own_children() {
  std::set<pid_t> out;
  const pid_t self = getpid();
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64], buf[512];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "PID (NAME) STATE PPID ...": the name may hold blanks and parentheses.
    const char* close_paren = std::strrchr(buf, ')');
    int ppid = 0;
    char state = 0;
    if (close_paren != nullptr && std::sscanf(close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
      out.insert(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

// The children the agent adopted since `before` (descendants of the command
// led by `leader` that left its process group, orphaned as their parents
// ended): those that ended are reaped, the others and their groups given
// sig; the number still running.
std::size_t end_adopted(const std::set<pid_t>& before, pid_t leader, int sig) {
  std::size_t n = 0;
  for (const pid_t c : own_children()) {
    // (A child is the agent's until it reaps it: its pid is not reused.)
    if (c == leader || before.count(c) != 0 || waitpid(c, nullptr, WNOHANG) == c) continue;
    if (getpgid(c) == c) kill(-c, sig);
    kill(c, sig);
    ++n;
  }
  return n;
}

// A work order's command: waits for it, and on a stop ends its process group
// and every descendant that left it (the agent adopts those while a command
// runs): TERM, then KILL after the grace; waits for its leader.
pid_t wait_stoppable(pid_t pid, int& status, const std::set<pid_t>& before) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  pid_t r = 0;
  auto step = [&](int ms) {
    r = wait_some(pid, pidfd, ms, status);
    if (r < 0 && errno == EINTR) r = 0;
  };
  // A stop interrupts the poll; the short step covers one that came just
  // before it.
  while (r == 0 && !g_bExitProgramFlag) step(200);
  if (r == 0) {
    Trace.Out(17, "A stop was asked for: the running command is ended.\n");
    kill(-pid, SIGTERM);
    const double deadline = machine_now() + kStopGraceSeconds;
    // Until all have ended or the grace is over; each one ended may leave
    // children of its own to the agent, which are given TERM in turn.
    while (end_adopted(before, pid, SIGTERM) > 0 || r == 0) {
      const double left = deadline - machine_now();
      if (left <= 0) break;
      if (r == 0)
        step(std::min(100, torvex::clock::real_ms(static_cast<std::int64_t>(left * 1000) + 1)));
      else
        torvex::clock::sleep_seconds(std::min(left, 0.05));
    }
    // The rest of the group, and the leader when TERM did not end it.
    kill(-pid, SIGKILL);
    if (r == 0) r = wait_blocking(pid, status);
    for (int round = 0; round < 16 && end_adopted(before, pid, SIGKILL) > 0; ++round)
      torvex::clock::sleep_seconds(0.01);
  }
  if (pidfd >= 0) close(pidfd);
  return r;
}

}  // namespace

ToolOutput run_program(const std::string& path, const std::vector<std::string>& argv, bool capture,
                       std::size_t line_max, const std::vector<std::string>& env, const std::string& dir) {
  ToolOutput out;
  if (path.empty() || argv.empty()) return out;
  int fds[2] = {-1, -1};
  if (capture && pipe2(fds, O_CLOEXEC) != 0) return out;

  // SIGCHLD stays blocked while the command runs, so a reaping handler never
  // takes the status of the command waited for here.
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGCHLD);
  sigprocmask(SIG_BLOCK, &block, &saved);

  const pid_t pid = spawn(path, argv, fds[1], env, dir, false, saved);
  if (pid < 0) {
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (capture) {
      close(fds[0]);
      close(fds[1]);
    }
    return out;
  }
  std::string text;
  if (capture) {
    close(fds[1]);
    char buf[8192];
    while (true) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
  }
  int status = 0;
  const pid_t r = wait_blocking(pid, status);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  out.started = r == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 127 && access(path.c_str(), X_OK) != 0);
  out.status = status;
  if (capture) out.lines = split_lines(text, line_max);
  return out;
}

ToolOutput run_command(const std::string& path, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env, const std::string& dir) {
  ToolOutput out;
  if (path.empty() || argv.empty() || g_bExitProgramFlag) return out;
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGCHLD);
  sigprocmask(SIG_BLOCK, &block, &saved);
  // While the command runs the agent adopts its orphaned descendants, those
  // that left its process group (a new session) included, so that a stop
  // can end them; what a command that ended left running (a service it
  // started) stays.
  const std::set<pid_t> before = own_children();
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t pid = spawn(path, argv, -1, env, dir, true, saved);
  int status = 0;
  const pid_t r = pid < 0 ? -1 : wait_stoppable(pid, status, before);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return out;
  out.started = r == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 127 && access(path.c_str(), X_OK) != 0);
  out.status = status;
  return out;
}

ToolOutput ToolRunner::run(const std::string& tool, const std::vector<std::string>& args, std::size_t line_max) {
  const std::string path = torvex::find_tool(tool);
  if (path.empty()) return {};
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(path, argv, true, line_max);
}

namespace {
ToolRunner g_real;
ToolRunner* g_current = &g_real;
}  // namespace

ToolRunner& tools() { return *g_current; }
void set_tools(ToolRunner* runner) { g_current = runner != nullptr ? runner : &g_real; }

}  // namespace torvex::deploy
