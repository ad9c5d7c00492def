#include "platform/devseam/devseam.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devseam/protocol.h"
#include "platform/root.h"

namespace torvex {
namespace {

using devseam_wire::Reply;
using devseam_wire::Request;

// A served open file: its first connection and, for calls made while that
// one is busy, further connections attached to the same open file.
struct Served {
  std::string real;
  std::uint64_t token = 0;
  std::mutex main_mu;  // held for one request and its reply on the main fd
  std::mutex spare_mu;
  std::vector<int> spares;  // idle attached connections
};

std::mutex g_table_mu;
std::map<int, std::shared_ptr<Served>>& table() {
  static auto* t = new std::map<int, std::shared_ptr<Served>>;
  return *t;
}

std::shared_ptr<Served> served(int fd) {
  std::lock_guard<std::mutex> g(g_table_mu);
  auto it = table().find(fd);
  return it == table().end() ? nullptr : it->second;
}

// One request and its reply. -1 with errno on failure. While the serving
// side waits interruptibly (it said so with a notice), a signal that
// interrupts the receive (one whose handler does not restart calls) cancels
// the wait; the call then fails with EINTR unless the reply was already on
// its way. Any other wait is simply resumed.
long long transact(int fd, const Request& req, std::uint64_t* token = nullptr) {
  ssize_t n;
  do {
    n = send(fd, &req, sizeof req, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof req)) {
    errno = ENODEV;
    return -1;
  }
  Reply rep{};
  bool interruptible = false, cancel_sent = false;
  for (;;) {
    n = recv(fd, &rep, sizeof rep, 0);
    if (n < 0 && errno == EINTR) {
      if (interruptible && !cancel_sent) {
        const Request cancel{devseam_wire::kCancel, 0, 0, 0};
        cancel_sent = send(fd, &cancel, sizeof cancel, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof cancel);
      }
      continue;
    }
    if (n == static_cast<ssize_t>(sizeof rep) && rep.result == devseam_wire::kInterruptible &&
        rep.token == devseam_wire::kNoticeToken) {
      interruptible = true;
      continue;
    }
    break;
  }
  if (n != static_cast<ssize_t>(sizeof rep)) {
    errno = ENODEV;  // the serving process went away
    return -1;
  }
  if (rep.result < 0) {
    errno = static_cast<int>(-rep.result);
    return -1;
  }
  if (token) *token = rep.token;
  return rep.result;
}

// A connection to the node's socket; -1 with errno (ENXIO: nothing serves it).
int connect_node(const std::string& real) {
  sockaddr_un addr{};
  if (real.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, real.c_str(), real.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    errno = (e == ECONNREFUSED || e == ENOENT) ? ENXIO : e;
    return -1;
  }
  return fd;
}

int open_served(const std::string& real, int flags) {
  int fd = connect_node(real);
  if (fd < 0) return -1;
  auto s = std::make_shared<Served>();
  s->real = real;
  Request req{devseam_wire::kOpen, 0, static_cast<std::uint64_t>(static_cast<unsigned>(flags)), 0};
  if (transact(fd, req, &s->token) < 0) {
    int e = errno;
    close(fd);
    errno = (e == ENODEV) ? ENXIO : e;
    return -1;
  }
  std::lock_guard<std::mutex> g(g_table_mu);
  table()[fd] = std::move(s);
  return fd;
}

// Runs one request on the open file: on the main connection when it is free,
// else on an attached one (made on demand, kept for reuse).
long long request(int fd, Served& s, const Request& req) {  // NOLINT
  std::unique_lock<std::mutex> main(s.main_mu, std::try_to_lock);
  if (main.owns_lock()) return transact(fd, req);
  int spare = -1;
  {
    std::lock_guard<std::mutex> g(s.spare_mu);
    if (!s.spares.empty()) {
      spare = s.spares.back();
      s.spares.pop_back();
    }
  }
  if (spare < 0) {
    spare = connect_node(s.real);
    if (spare < 0 || transact(spare, Request{devseam_wire::kAttach, 0, s.token, 0}) < 0) {
      if (spare >= 0) close(spare);
      errno = ENODEV;
      return -1;
    }
  }
  long long r = transact(spare, req);
  int e = errno;
  if (r < 0 && e == ENODEV) {
    close(spare);
  } else {
    std::lock_guard<std::mutex> g(s.spare_mu);
    s.spares.push_back(spare);
  }
  errno = e;
  return r;
}

}  // namespace

int dev_open(const char* path, int flags) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  const std::string real = root_path(path);
  struct stat st{};
  if (stat(real.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return open_served(real, flags);
  return ::open(real.c_str(), flags);
}

int dev_close(int fd) {
  std::shared_ptr<Served> s;
  {
    std::lock_guard<std::mutex> g(g_table_mu);
    auto it = table().find(fd);
    if (it != table().end()) {
      s = it->second;
      table().erase(it);
    }
  }
  if (s) {
    std::lock_guard<std::mutex> g(s->spare_mu);
    for (int spare : s->spares) close(spare);
    s->spares.clear();
  }
  return ::close(fd);
}

bool dev_is_served(int fd) { return served(fd) != nullptr; }

int dev_ioctl(int fd, unsigned long cmd, void* arg) {
  return dev_ioctl(fd, cmd, reinterpret_cast<unsigned long>(arg));
}

int dev_ioctl(int fd, unsigned long cmd, unsigned long arg) {
  auto s = served(fd);
  if (!s) return ::ioctl(fd, cmd, arg);
  long long r = request(fd, *s, Request{devseam_wire::kIoctl, 0, cmd, arg});
  return r < 0 ? -1 : static_cast<int>(r);
}

long long dev_ioctl_value(int fd, unsigned long cmd, unsigned long arg) {
  auto s = served(fd);
  if (!s) {
    errno = ENOTTY;
    return -1;
  }
  long long r = request(fd, *s, Request{devseam_wire::kIoctl, 0, cmd, arg});
  return r < 0 ? -1 : r;
}

ssize_t dev_read(int fd, void* buf, size_t count) {
  auto s = served(fd);
  if (!s) return ::read(fd, buf, count);
  return static_cast<ssize_t>(
      request(fd, *s, Request{devseam_wire::kRead, 0, reinterpret_cast<std::uint64_t>(buf), count}));
}

ssize_t dev_pread(int fd, void* buf, size_t count, off_t offset) {
  auto s = served(fd);
  if (!s) return ::pread(fd, buf, count, offset);
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<ssize_t>(request(fd, *s,
                                      Request{devseam_wire::kPread, 0, reinterpret_cast<std::uint64_t>(buf), count,
                                              static_cast<std::uint64_t>(offset)}));
}

ssize_t dev_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  auto s = served(fd);
  if (!s) return ::pwrite(fd, buf, count, offset);
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<ssize_t>(request(fd, *s,
                                      Request{devseam_wire::kPwrite, 0, reinterpret_cast<std::uint64_t>(buf), count,
                                              static_cast<std::uint64_t>(offset)}));
}

ssize_t dev_write(int fd, const void* buf, size_t count) {
  auto s = served(fd);
  if (!s) return ::write(fd, buf, count);
  return static_cast<ssize_t>(
      request(fd, *s, Request{devseam_wire::kWrite, 0, reinterpret_cast<std::uint64_t>(buf), count}));
}

long long dev_request_reopening(int* fd, const std::function<int()>& open_node,
                                const std::function<long long(int)>& request) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (*fd < 0) {
      *fd = open_node();
      if (*fd < 0) return -1;
    }
    const long long r = request(*fd);
    if (r >= 0 || errno != ENODEV) return r;
    dev_close(*fd);
    *fd = -1;
  }
  errno = ENODEV;
  return -1;
}

}  // namespace torvex
