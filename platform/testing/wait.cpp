/*
 * Starts, signals and reaps child processes for tests. Child keeps the pid from fork and, once the
 * process is reaped, its decoded status; from then on ended_ stops its methods from signalling or
 * waiting for an id the system may have given to another process. Waiting polls up to a ceiling,
 * and stopping turns to SIGKILL when that has passed.
 */
#include "platform/testing/wait.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace torvex::testing {

namespace {

// A death by signal is told as shells do: SIGKILL (9) gives 137.
int decode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

int wait_exit(pid_t pid, std::chrono::milliseconds ceiling) {
  int result = -1;
  wait_until(
      [&] {
        int st = 0;
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) result = decode(st);
        // An error ends the wait too and leaves -1, the same result as a passed ceiling.
        return r == pid || r < 0;
      },
      ceiling);
  return result;
}

int stop_child(pid_t pid, int sig, std::chrono::milliseconds ceiling) {
  // kill would take 0 or a negative id as a process group.
  if (pid <= 0) return -1;
  kill(pid, sig);
  int r = wait_exit(pid, ceiling);
  if (r == -1 && kill(pid, 0) == 0) {
    kill(pid, SIGKILL);
    int st = 0;
    if (waitpid(pid, &st, 0) == pid) r = decode(st);
  }
  return r;
}

Child::Child(const std::vector<std::string>& args, const std::string& out_file,
             const std::vector<std::string>& env) {
  // Everything the child needs is made before fork, its environment
  // included: it only calls async-signal-safe functions (setting a variable
  // there may allocate, and a lock another thread of this process held at
  // the fork is never released in the child).
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto replaced = [&env](const char* entry) {
    for (const std::string& e : env) {
      const size_t eq = e.find('=');
      // The comparison includes the '=', so A=1 replaces A=0 but leaves AB=0 alone.
      if (eq != std::string::npos && std::strncmp(entry, e.c_str(), eq + 1) == 0) return true;
    }
    return false;
  };
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e)
    if (!replaced(*e)) envp.push_back(*e);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Output still buffered here is written before anything the child prints.
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    if (!out_file.empty()) {
      const int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0 && !ended_) stop();
}

void Child::signal(int sig) const {
  if (pid_ > 0 && !ended_) kill(pid_, sig);
}

int Child::wait(std::chrono::milliseconds ceiling) {
  if (pid_ <= 0) return -1;
  if (!ended_) {
    status_ = wait_exit(pid_, ceiling);
    // After a passed ceiling the child still counts as running, so wait may be called again.
    ended_ = status_ != -1;
  }
  return status_;
}

int Child::stop(int sig) {
  if (pid_ <= 0) return -1;
  if (!ended_) {
    status_ = stop_child(pid_, sig);
    ended_ = true;
  }
  return status_;
}

bool Child::running() {
  if (pid_ <= 0 || ended_) return false;
  int st = 0;
  // This call reaps the child, so its status must be kept for a later wait or stop.
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = decode(st);
    ended_ = true;
  }
  return !ended_;
}

}  // namespace torvex::testing
