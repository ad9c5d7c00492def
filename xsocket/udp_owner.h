// Who owns a UDP socket on this machine: both ends of the X-socket protocol
// accept datagrams only from loopback sockets of trusted users.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace torvex::xsock {

// ---- sender ownership ---------------------------------------------------------

// The owner of the UDP socket(s) bound to `port` that can send from 127.0.0.1,
// read from the text of /proc/net/udp (ipv6 = false) or /proc/net/udp6. If
// several such sockets share the port with different owners, the largest uid
// is returned (root only when all are root). nullopt: no such socket.
std::optional<uid_t> udp_owner_from_table(std::string_view proc_text, std::uint16_t port, bool ipv6);
// The same from the machine's own /proc/net/udp and /proc/net/udp6 (never
// under the system root: the kernel's table is what matters).
std::optional<uid_t> udp_port_owner(std::uint16_t port);

// The owner of the UDP socket that receives what is sent to 127.0.0.1:port
// from 127.0.0.1:from_port, asked of the kernel through a sock_diag netlink
// socket (one hash lookup instead of a walk of the whole table). Falls back
// to udp_port_owner() when netlink is not available.
class UdpOwnerLookup {
 public:
  UdpOwnerLookup();
  ~UdpOwnerLookup();
  UdpOwnerLookup(const UdpOwnerLookup&) = delete;
  UdpOwnerLookup& operator=(const UdpOwnerLookup&) = delete;
  std::optional<uid_t> operator()(std::uint16_t port, std::uint16_t from_port);

 private:
  int nl_ = -1;
};

}  // namespace torvex::xsock
