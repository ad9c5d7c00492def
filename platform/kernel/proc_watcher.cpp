/*
 * Forks a helper process that outlives the module and unlinks the files still on its list. The
 * parent keeps the write end of a pipe and sends one line for each change, an operation character
 * followed by the path; the child collects the paths in watch(). When the last write end closes,
 * the read there returns 0 and the child removes what is left.
 */
#include "platform/kernel/proc_watcher.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "platform/root.h"

namespace torvex::kernel {

namespace {

[[noreturn]] void watch(int in) {
  std::set<std::string> files;
  std::string pending;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    // A read may end in the middle of a line, so the rest stays in pending. For "+/proc/a\n" the
    // newline is at 8 and the path is the 7 characters from 1.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      const std::string path = pending.substr(1, nl - 1);
      if (pending[0] == '+') files.insert(path);
      else files.erase(path);
    }
  }
  for (const std::string& f : files) ::unlink(f.c_str());
  _exit(0);
}

}  // namespace

int start_proc_watcher(const char* name, pid_t* pid_out) {
  const std::string lock = root_path(std::string("/var/run/") + name + ".lock");
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(lock).parent_path(), ec);
  // An flock belongs to the open file, which fork shares, so the child still holds it after the
  // parent has ended.
  const int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The previous module's watcher is quick; a module still running on this
  // root keeps the lock, and then this one goes on without it.
  if (lock_fd >= 0)
    for (int i = 0; i < 3000 && flock(lock_fd, LOCK_EX | LOCK_NB) != 0; ++i) usleep(10000);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null_fd, fd);
    // This also closes the child's copy of the write end, without which it would never see the end
    // of the pipe.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != p[0] && fd != lock_fd) ::close(fd);
    const std::string comm = std::string(name).substr(0, 9) + "-proc";
    prctl(PR_SET_NAME, comm.c_str());
    watch(p[0]);
  }
  ::close(p[0]);
  if (pid < 0) {
    ::close(p[1]);
    return -1;
  }
  if (pid_out != nullptr) *pid_out = pid;
  return p[1];
}

void tell_proc_watcher(int fd, char op, const std::string& path) {
  if (fd < 0) return;
  const std::string line = std::string(1, op) + path + "\n";
  [[maybe_unused]] ssize_t w = ::write(fd, line.data(), line.size());
}

}  // namespace torvex::kernel
