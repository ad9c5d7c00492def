// Client side of the X-socket protocol: registers a program's subtrees with the
// X-socket master inside snmpd, runs the thread that receives the master's
// requests, hands each one to a callback and sends the replies.
//
// Requests are taken only from the master: source 127.0.0.1 at the master's
// port, from a socket owned by root or by the user snmpd runs as (zag.conf
// "zagSnmpdUser", default "Debian-snmp"), looked up in the real /proc/net/udp.
// Anything else is dropped with a rate-limited log line.
//
// The receive thread sleeps in recvfrom between requests. A wait awake for
// the next request after an answer (TORVEX_PEER_AWAKE_US) is off by default:
// measured on the whole road, it cost the peer and snmpd far more processor
// time than the sleep and wake-up it spares (the wait lasts the whole gap
// until the station's next request), even where the next request follows
// within microseconds (the varbinds of one GET), and its speed came and went
// with the machine's load (slower with every processor busy). When set, that
// wait yields the CPU between reads, so snmpd, woken by the answer on this
// CPU, runs at once.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "xsocket/xsock_msg.h"

namespace torvex::peer {

// Base port from zag.conf ("zagXSocketBase", any case, leading blanks
// allowed); 25375 without (trusted) file or key, and for a value that is no
// port or that puts base + largest_subtree beyond 65535 (logged).
int read_xsocket_base(const std::string& zag_conf, int largest_subtree = 0);

// Owner uid of the UDP socket bound to 127.0.0.1:port in a /proc/net/udp
// table; none when no such socket is listed.
std::optional<uid_t> udp_socket_owner(const std::string& proc_net_udp, int port);

class xsock_client {
 public:
  // Returns the reply datagram for a request (never called for anything else).
  using callback = std::function<xsock::Datagram(const xsock::Message& request)>;

  explicit xsock_client(int base_port);
  ~xsock_client();
  xsock_client(const xsock_client&) = delete;
  xsock_client& operator=(const xsock_client&) = delete;

  // First call: binds 127.0.0.1:(base + first subtree), starts the receive
  // thread, keeps name, subtrees and callback; every call sends one
  // XSOCK_REGISTER per stored subtree.  False when the bind failed: the port
  // is then bound again every few seconds (TORVEX_PEER_BIND_RETRY_MS, 3000)
  // until it can be, and the registrations go out then.
  bool xsock_register(const std::string& name, const std::vector<int>& subtrees, callback cb);
  // Sends the registrations again with the stored name and list.
  void xsock_reregister();
  void xsock_unregister(const std::vector<int>& subtrees);

  int port() const { return port_; }
  int base() const { return base_; }
  // Stops the receive thread and closes the socket.
  void close();

  // uids whose sockets may talk to the client besides root.
  void set_allowed_uids(std::vector<uid_t> uids) {
    std::lock_guard<std::mutex> lk(check_mu_);
    allowed_uids_ = std::move(uids);
  }
  // Where the owner of the master's socket is looked up (tests).
  void set_proc_net_udp(std::string path) {
    std::lock_guard<std::mutex> lk(check_mu_);
    proc_net_udp_ = std::move(path);
  }

  std::uint64_t dropped() const { return dropped_.load(); }
  // How long the receive thread waits awake after an answer (read from
  // TORVEX_PEER_AWAKE_US when the client is made).
  std::chrono::microseconds awake_window() const { return awake_; }

 private:
  void send(const xsock::Datagram& d);
  void listen();
  // A socket bound to 127.0.0.1:port_, or -1 (logged when `say`).
  int bind_port(bool say);
  void retry_bind();
  void send_registrations();
  bool from_master(const struct sockaddr_in& from);
  void note_drop(const char* why);

  int base_;
  int port_ = -1;
  std::atomic<int> fd_{-1};
  std::string name_;
  std::vector<int> subtrees_;
  callback cb_;
  bool initialised_ = false;
  std::thread thread_;
  std::thread retry_;
  std::mutex retry_mu_;
  std::condition_variable retry_cv_;
  std::atomic<bool> stop_{false};
  std::vector<uid_t> allowed_uids_;
  std::string proc_net_udp_ = "/proc/net/udp";
  std::atomic<std::uint64_t> dropped_{0};
  std::mutex send_mu_;
  std::mutex check_mu_;
  // Last verdict on the master's socket owner, kept for a second.
  int verdict_port_ = -1;
  bool verdict_ok_ = false;
  long verdict_time_ = 0;
  long last_drop_log_ = 0;
  // How long the receive thread stays awake for the next request after an
  // answer (TORVEX_PEER_AWAKE_US, 0 to 10000; 0, the default, sleeps at once).
  std::chrono::microseconds awake_;
  std::uint64_t drops_since_log_ = 0;
};

}  // namespace torvex::peer
