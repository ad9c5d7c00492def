#include "peer/xsockclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "peer/peerlog.h"
#include "framework/zagconf.h"
#include "xsocket/udp_owner.h"

namespace torvex::peer {
namespace {

long now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int read_xsocket_base(const std::string& zag_conf, int largest_subtree) {
  if (auto v = read_zag_conf_file(zag_conf).value("zagXSocketBase")) {
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(v->c_str(), &end, 10);
    // The master listens on the base and each client on base + its first
    // subtree: both must be ports.
    if (end != v->c_str() && errno == 0 && port > 0 && port + std::max(0, largest_subtree) <= 65535)
      return static_cast<int>(port);
    plog("zagXSocketBase %s of %s is refused: it puts a port out of range; %d is used\n", v->c_str(),
         zag_conf.c_str(), xsock::XSOCK_DEFAULT_BASE);
  }
  return xsock::XSOCK_DEFAULT_BASE;  // no file, no key, or not a port
}

std::optional<uid_t> udp_socket_owner(const std::string& proc_net_udp, int port) {
  std::ifstream in(proc_net_udp);
  std::ostringstream text;
  text << in.rdbuf();
  return xsock::udp_owner_from_table(text.str(), static_cast<std::uint16_t>(port), false);
}

namespace {

std::chrono::microseconds awake_after_answer() {
  long us = 0;
  if (const char* e = std::getenv("TORVEX_PEER_AWAKE_US")) {
    char* end = nullptr;
    const long v = std::strtol(e, &end, 10);
    if (end != e && *end == '\0' && v >= 0 && v <= 10000) us = v;
  }
  return std::chrono::microseconds(us);
}

}  // namespace

xsock_client::xsock_client(int base_port) : base_(base_port), awake_(awake_after_answer()) {}

xsock_client::~xsock_client() { close(); }

void xsock_client::close() {
  {
    std::lock_guard<std::mutex> lk(retry_mu_);
    stop_ = true;
  }
  retry_cv_.notify_all();
  if (retry_.joinable()) retry_.join();
  // Wakes the receive thread from its recvfrom (which then returns 0).
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int xsock_client::bind_port(bool say) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (say) plog("bind() failed!, errno = %d, sin_port=%d\n", errno, port_);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

void xsock_client::send_registrations() {
  for (int s : subtrees_) {
    xsock::Register r;
    r.name = name_;
    r.port = port_;
    r.subtree = s;
    r.pid = static_cast<std::int32_t>(getpid());
    if (auto d = xsock::encode_register(r)) send(*d);
  }
}

// The port is taken (by another program, or a peer that has not quite
// gone): bound again every few seconds until it is free, then registered.
void xsock_client::retry_bind() {
  int ms = 3000;
  if (const char* e = std::getenv("TORVEX_PEER_BIND_RETRY_MS")) {
    const int v = std::atoi(e);
    if (v > 0 && v <= 60000) ms = v;
  }
  plog("xsock: port %d is taken; binding it again every %d ms\n", port_, ms);
  std::unique_lock<std::mutex> lk(retry_mu_);
  while (!stop_) {
    retry_cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
    if (stop_) return;
    const int fd = bind_port(false);
    if (fd < 0) continue;
    fd_ = fd;
    thread_ = std::thread([this] { listen(); });
    plog("xsock: port %d bound\n", port_);
    send_registrations();
    return;
  }
}

void xsock_client::send(const xsock::Datagram& d) {
  // Everything leaves from the bound socket, the one the master knows this
  // client by (it takes nothing from another): unbound, nothing was
  // registered, and there is nothing to say.
  const int fd = fd_;
  if (fd < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(base_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  {
    std::lock_guard<std::mutex> lk(send_mu_);
    for (int i = 0; i < 10 && !ok; ++i)
      ok = sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(d.size());
  }
  if (!ok) plog("sendto() failed\n");
}

bool xsock_client::xsock_register(const std::string& name, const std::vector<int>& subtrees,
                                  callback cb) {
  bool bound = true;
  if (!initialised_) {
    if (subtrees.empty() || subtrees[0] == 0) return false;
    name_ = name;
    subtrees_.clear();
    for (int s : subtrees) {
      if (s == 0) break;
      subtrees_.push_back(s);
    }
    cb_ = std::move(cb);
    port_ = base_ + subtrees_[0];
    initialised_ = true;
    const int fd = port_ > 0 && port_ <= 65535 ? bind_port(true) : -1;
    if (fd < 0) {
      retry_ = std::thread([this] { retry_bind(); });
      return false;
    }
    fd_ = fd;
    thread_ = std::thread([this] { listen(); });
  }
  // Registrations leave from the bound socket (the master takes no other).
  if (fd_ < 0) return false;
  send_registrations();
  return bound;
}

void xsock_client::xsock_reregister() {
  xsock_unregister(subtrees_);
  xsock_register(name_, subtrees_, nullptr);
}

void xsock_client::xsock_unregister(const std::vector<int>& subtrees) {
  for (int s : subtrees) {
    if (s == 0) break;
    send(xsock::encode_unregister(s));
  }
}

void xsock_client::note_drop(const char* why) {
  ++dropped_;
  ++drops_since_log_;
  long t = now_s();
  if (last_drop_log_ == 0 || t - last_drop_log_ >= 10) {
    plog("xsock: dropped %llu datagram(s): %s\n", static_cast<unsigned long long>(drops_since_log_), why);
    drops_since_log_ = 0;
    last_drop_log_ = t;
  }
}

bool xsock_client::from_master(const sockaddr_in& from) {
  if (from.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return false;
  int p = ntohs(from.sin_port);
  if (p != base_) return false;
  std::lock_guard<std::mutex> lk(check_mu_);
  long t = now_s();
  if (p == verdict_port_ && t - verdict_time_ < 1) return verdict_ok_;
  bool ok = false;
  if (auto uid = udp_socket_owner(proc_net_udp_, p)) {
    ok = *uid == 0;
    for (uid_t u : allowed_uids_) ok = ok || *uid == u;
  }
  verdict_port_ = p;
  verdict_ok_ = ok;
  verdict_time_ = t;
  return ok;
}

void xsock_client::listen() {
  std::uint8_t buf[1500];
  std::chrono::steady_clock::time_point awake_until{};
  // The thread sleeps in recvfrom until a datagram comes (after an answer,
  // awake first when a wait awake is set); close() ends the wait with a
  // shutdown of the socket.
  while (!stop_) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = -1;
    bool sleep = true;
    if (awake_until != std::chrono::steady_clock::time_point{}) {
      // Right after an answer: the next request is waited for awake.
      do {
        fl = sizeof from;
        n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
        sleep = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stop_;
        // Awake but not in the way: snmpd, woken by the answer just sent,
        // is often put on this very CPU and must not wait for the window
        // to run out.
        if (sleep) sched_yield();
      } while (sleep && std::chrono::steady_clock::now() < awake_until);
      awake_until = {};
    }
    if (sleep) {
      fl = sizeof from;
      n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    }
    if (stop_) break;
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN) plog("recvfrom() failed!\n");
      continue;
    }
    if (!from_master(from)) {
      note_drop("not from the X-socket master");
      continue;
    }
    auto dec = xsock::decode(std::span<const std::uint8_t>(buf, static_cast<size_t>(n)));
    if (!dec) {
      note_drop(xsock::to_string(dec.error));
      continue;
    }
    if (dec.value->type == xsock::XSOCK_REQUEST && dec.value->msg) {
      if (cb_) send(cb_(*dec.value->msg));
      if (awake_.count() > 0) awake_until = std::chrono::steady_clock::now() + awake_;
    } else if (dec.value->type == xsock::XSOCK_REREGISTER) {
      xsock_reregister();
    }
  }
}

}  // namespace torvex::peer
