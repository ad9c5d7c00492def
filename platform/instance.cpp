#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// Whether `name` in dir is still the file open on fd (a lock taken on a file
// that another start has since replaced is no lock).
bool still_named(int fd, int dir, const std::string& name) {
  struct stat open_file {}, at_name {};
  return fstat(fd, &open_file) == 0 && fstatat(dir, name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         open_file.st_dev == at_name.st_dev && open_file.st_ino == at_name.st_ino;
}

// Others could open the file, and so hold its lock: group or others may read
// it (the trust rule has refused it when they may write it).
bool others_may_open(int fd) {
  struct stat st {};
  return fstat(fd, &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

enum : int { kLookAgain = -2 };

// Puts a new lock file (mode 0600, locked, naming this process) in the place
// of `old`, a lock file others could open that no running copy holds (free,
// or held by someone whose file names no live process). The new file is made
// as ".NAME.pid.new" and renamed over the old name; its lock keeps two starts
// from remaking at once, and the old name is checked under it. The new
// file's descriptor; kLookAgain when another start remakes or has remade it;
// -1 with why when it cannot be made.
int remake(int dir, const std::string& last, int old, std::string* why) {
  const std::string next = "." + last + ".new";
  const int fd = open_trusted_at(dir, next, FileUse::read_write, why, 0600);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return kLookAgain;  // another start is remaking it
  }
  if (!still_named(fd, dir, next)) {
    close(fd);  // another start's, renamed into place since
    return kLookAgain;
  }
  if (!still_named(old, dir, last)) {
    unlinkat(dir, next.c_str(), 0);  // another start has remade it
    close(fd);
    return kLookAgain;
  }
  fchmod(fd, 0600);
  stamp(fd);
  if (renameat(dir, next.c_str(), dir, last.c_str()) != 0) {
    if (why != nullptr) *why = std::string("cannot replace it: ") + std::strerror(errno);
    unlinkat(dir, next.c_str(), 0);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string instance_lock_path(std::string_view name) {
  return root_path("/var/run/" + std::string(name) + ".pid");
}

std::string already_running(std::string_view name, pid_t pid) {
  return std::string(name) + " is already running (pid " + std::to_string(pid) + ")";
}

InstanceClaim claim_instance(std::string_view name) { return claim_lock(instance_lock_path(name), name); }

InstanceClaim claim_lock(const std::string& path, std::string_view name) {
  InstanceClaim claim;
  std::lock_guard<std::mutex> g(held_mu());
  for (const Held& h : held())
    if (h.path == path) {
      stamp(h.fd);
      claim.result = InstanceClaim::held;
      claim.fd = h.fd;
      return claim;
    }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::string why, last;
  const int dir = open_trusted_directory(path, &why, last);
  if (dir < 0) {
    claim.message = std::string(name) + ": cannot take its lock " + path + ": " + why;
    return claim;
  }
  // Each round opens the name afresh: a start that remade the file meanwhile
  // is found there. A lock whose file names no live process is waited for
  // kSettle, and a round that finds the name changed under it is repeated
  // for as long again at most.
  const auto settled = std::chrono::steady_clock::now() + kSettle;
  const auto give_up = settled + kSettle;
  int fd = -1;
  for (;;) {
    fd = open_trusted_at(dir, last, FileUse::read_write, &why, 0600);
    if (fd < 0) {
      claim.message = std::string(name) + ": cannot take its lock " + path + ": " + why;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    bool take_over = false;  // a file others could open, no running copy's: made afresh
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (still_named(fd, dir, last)) {
        if (!others_may_open(fd)) {
          claim.result = InstanceClaim::held;
          break;
        }
        take_over = true;
      }
    } else if (errno != EWOULDBLOCK) {
      claim.message = std::string(name) + ": cannot lock " + path + ": " + std::strerror(errno);
      close(fd);
      fd = -1;
      break;
    } else if (still_named(fd, dir, last)) {
      claim.holder = named(fd);
      if (claim.holder != getpid() && process_alive(claim.holder)) {
        claim.result = InstanceClaim::running;
        break;
      }
      claim.holder = 0;
      if (now >= settled) {
        if (!others_may_open(fd)) {
          claim.result = InstanceClaim::running;
          break;
        }
        take_over = true;
      }
    }
    if (take_over) {
      struct stat was {};
      fstat(fd, &was);
      const int fresh = remake(dir, last, fd, &why);
      if (fresh >= 0 || fresh == -1) {
        close(fd);
        fd = fresh;
        if (fresh == -1) {
          claim.message = std::string(name) + ": cannot take its lock " + path + ": " + why;
          break;
        }
        claim.result = InstanceClaim::held;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(was.st_mode & 07777));
        claim.note = std::string(name) + ": its lock " + path + " could be opened by other users (mode " + mode +
                     "): made again, mode 0600";
        break;
      }
    }
    close(fd);
    fd = -1;
    if (now >= give_up) {
      claim.result = InstanceClaim::running;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(dir);
  if (claim.result == InstanceClaim::running) {
    if (fd >= 0) close(fd);
    claim.message = claim.holder > 0 ? already_running(name, claim.holder)
                                     : std::string(name) + " is already running (" + path + " is locked)";
    return claim;
  }
  if (claim.result != InstanceClaim::held) return claim;
  stamp(fd);
  held().push_back({path, fd});
  claim.fd = fd;
  return claim;
}

void instance_forked() {
  std::lock_guard<std::mutex> g(held_mu());
  for (const Held& h : held()) stamp(h.fd);
}

pid_t instance_holder(std::string_view name) { return lock_holder(instance_lock_path(name)); }

pid_t lock_holder(const std::string& path) {
  std::string why;
  const int fd = open_trusted(path, FileUse::read, &why);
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
  if (claim.result == InstanceClaim::held) {
    if (!claim.note.empty()) {
      std::fprintf(stderr, "%s\n", claim.note.c_str());
      if (log) log(claim.note + "\n");
    }
    return;
  }
  std::fprintf(stderr, "%s\n", claim.message.c_str());
  if (log) log(claim.message + "\n");
  std::fflush(nullptr);
  std::exit(1);
}

}  // namespace torvex
