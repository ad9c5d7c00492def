#include "peer/xsockclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "peer/peerlog.h"
#include "peer/zagconf.h"
#include "xsocket/udp_owner.h"

namespace torvex::peer {
namespace {

long now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int read_xsocket_base(const std::string& zag_conf) {
  if (auto v = zag_conf_value(zag_conf, "zagXSocketBase")) {
    char* end = nullptr;
    const long port = std::strtol(v->c_str(), &end, 10);
    if (end != v->c_str() && port > 0 && port <= 65535) return static_cast<int>(port);
  }
  return xsock::XSOCK_DEFAULT_BASE;  // no file, no key, or not a port
}

std::optional<uid_t> udp_socket_owner(const std::string& proc_net_udp, int port) {
  std::ifstream in(proc_net_udp);
  std::ostringstream text;
  text << in.rdbuf();
  return xsock::udp_owner_from_table(text.str(), static_cast<std::uint16_t>(port), false);
}

xsock_client::xsock_client(int base_port) : base_(base_port) {}

xsock_client::~xsock_client() { close(); }

void xsock_client::close() {
  stop_ = true;
  // Wakes the receive thread from its recvfrom (which then returns 0).
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void xsock_client::send(const xsock::Datagram& d) {
  int fd = fd_;
  int tmp = -1;
  if (fd < 0) fd = tmp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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
  if (tmp >= 0) ::close(tmp);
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
    port_ = static_cast<std::uint16_t>(base_ + subtrees_[0]);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      plog("bind() failed!, errno = %d, sin_port=%d\n", errno, a.sin_port);
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      bound = false;
    } else {
      thread_ = std::thread([this] { listen(); });
    }
    initialised_ = true;
  }
  for (int s : subtrees_) {
    xsock::Register r;
    r.name = name_;
    r.port = port_;
    r.subtree = s;
    r.pid = static_cast<std::int32_t>(getpid());
    if (auto d = xsock::encode_register(r)) send(*d);
  }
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
  // The thread sleeps in recvfrom until a datagram comes; close() ends the
  // wait with a shutdown of the socket.
  while (!stop_) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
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
    } else if (dec.value->type == xsock::XSOCK_REREGISTER) {
      xsock_reregister();
    }
  }
}

}  // namespace torvex::peer
