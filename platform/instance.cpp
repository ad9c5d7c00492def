#include "platform/instance.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/root.h"
#include "platform/trust.h"

namespace torvex {

namespace {

// A lock whose file names no live process is waited for this long: its
// holder is between its lock and its pid, or is a killed holder's child
// that has not ended yet.
constexpr auto kSettle = std::chrono::seconds(3);

struct Held {
  std::string path;
  int fd;
};

std::mutex& held_mu() {
  static std::mutex mu;
  return mu;
}

// The locks this process holds (normally one).
std::vector<Held>& held() {
  static std::vector<Held> h;
  return h;
}

// Writes this process's id over the file's text, then cuts what was longer:
// a reader meanwhile sees the new id on the first line.
void stamp(int fd) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  if (pwrite(fd, text, static_cast<std::size_t>(n), 0) == n) {
    [[maybe_unused]] const int r = ftruncate(fd, n);
  }
}

// The process id on the file's first line, 0 when there is none.
pid_t named(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || (*end != '\n' && *end != '\0') || pid <= 0 || pid > 0x3fffffff) return 0;
  return static_cast<pid_t>(pid);
}

// Waits out a lock held with no live process named; the holder named, or 0.
pid_t settled_holder(int fd, bool& now_free) {
  const auto end = std::chrono::steady_clock::now() + kSettle;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      now_free = true;
      return 0;
    }
    const pid_t pid = named(fd);
    if (pid != getpid() && process_alive(pid)) return pid;
    if (std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::string instance_lock_path(std::string_view name) {
  return root_path("/var/run/" + std::string(name) + ".pid");
}

std::string already_running(std::string_view name, pid_t pid) {
  return std::string(name) + " is already running (pid " + std::to_string(pid) + ")";
}

InstanceClaim claim_instance(std::string_view name) {
  InstanceClaim claim;
  const std::string path = instance_lock_path(name);
  std::lock_guard<std::mutex> g(held_mu());
  for (const Held& h : held())
    if (h.path == path) {
      stamp(h.fd);
      claim.result = InstanceClaim::held;
      return claim;
    }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::string why;
  const int fd = open_trusted(path, FileUse::read_write, &why, 0644);
  if (fd < 0) {
    claim.message = std::string(name) + ": cannot take its lock " + path + ": " + why;
    return claim;
  }
  bool got = flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (!got && errno != EWOULDBLOCK) {
    claim.message = std::string(name) + ": cannot lock " + path + ": " + std::strerror(errno);
    close(fd);
    return claim;
  }
  if (!got) claim.holder = settled_holder(fd, got);
  if (!got) {
    close(fd);
    claim.result = InstanceClaim::running;
    claim.message = claim.holder > 0 ? already_running(name, claim.holder)
                                     : std::string(name) + " is already running (" + path + " is locked)";
    return claim;
  }
  stamp(fd);
  held().push_back({path, fd});
  claim.result = InstanceClaim::held;
  return claim;
}

void instance_forked() {
  std::lock_guard<std::mutex> g(held_mu());
  for (const Held& h : held()) stamp(h.fd);
}

pid_t instance_holder(std::string_view name) {
  std::string why;
  const int fd = open_trusted(instance_lock_path(name), FileUse::read, &why);
  if (fd < 0) return 0;
  pid_t holder = 0;
  // A shared lock is refused only while someone holds the exclusive one.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    holder = named(fd);
    if (!process_alive(holder)) holder = 0;
  }
  close(fd);
  return holder;
}

void run_alone(std::string_view name, const std::function<void(const std::string& line)>& log) {
  const InstanceClaim claim = claim_instance(name);
  if (claim.result == InstanceClaim::held) return;
  std::fprintf(stderr, "%s\n", claim.message.c_str());
  if (log) log(claim.message + "\n");
  std::fflush(nullptr);
  std::exit(1);
}

}  // namespace torvex
