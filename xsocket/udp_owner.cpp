/*
 * Finds which uid owns the UDP socket on a local port, either by asking the kernel directly or by
 * reading its /proc tables. UdpOwnerLookup sends one sock_diag request for a pair of ports over a
 * netlink socket that it keeps open for its lifetime. If that socket could not be opened, or
 * sending or receiving fails, it turns to udp_port_owner. That function loads the IPv4 and IPv6
 * tables as text, has udp_owner_from_table parse each one, and keeps the larger uid.
 */
#include "xsocket/udp_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <span>
#include <string>

namespace torvex::xsock {

// ---- sender ownership ---------------------------------------------------------

namespace {

// Cuts one word off the front of s, so repeated calls walk along the columns of a line. Once s
// runs out it returns empty views, so a caller may ask for more words than the line has.
std::string_view next_word(std::string_view& s) {
  std::size_t i = s.find_first_not_of(" \t");
  if (i == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(i);
  std::size_t j = s.find_first_of(" \t");
  std::string_view w = s.substr(0, j);
  s.remove_prefix(j == std::string_view::npos ? s.size() : j);
  return w;
}

// Succeeds only if the whole word is a number: from_chars stops at the first foreign character, so
// the test on p rejects "12x", while ec reports overflow.
bool parse_unsigned(std::string_view w, int base, unsigned long& out) {
  if (w.empty()) return false;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), out, base);
  return ec == std::errc() && p == w.data() + w.size();
}

}  // namespace

std::optional<uid_t> udp_owner_from_table(std::string_view text, std::uint16_t port, bool ipv6) {
  // Local addresses from which a datagram can leave with source 127.0.0.1.
  static constexpr std::string_view v4[] = {"0100007F", "00000000"};
  static constexpr std::string_view v6[] = {"0000000000000000FFFF00000100007F",
                                            "00000000000000000000000000000000"};
  std::optional<uid_t> owner;
  bool heading = true;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (heading) {
      heading = false;
      continue;
    }
    // sl local_address rem_address st tx:rx tr:tm retrnsmt uid ...
    std::string_view w[8];
    for (auto& x : w) x = next_word(line);
    // The uid is the eighth column, so an empty last word means the line is too short to use.
    if (w[7].empty()) continue;
    std::string_view local = w[1];
    std::size_t colon = local.rfind(':');
    unsigned long p = 0, uid = 0;
    // The port is hexadecimal, unlike the decimal uid below: "0100007F:0035" is port 53.
    if (colon == std::string_view::npos || !parse_unsigned(local.substr(colon + 1), 16, p) || p != port)
      continue;
    std::string_view addr = local.substr(0, colon);
    bool match = false;
    for (std::string_view a : ipv6 ? std::span<const std::string_view>(v6) : std::span<const std::string_view>(v4))
      if (addr.size() == a.size() && strncasecmp(addr.data(), a.data(), a.size()) == 0) match = true;
    if (!match || !parse_unsigned(w[7], 10, uid)) continue;
    uid_t id = static_cast<uid_t>(uid);
    // With owners 0 and 1000 on one port the result is 1000, so a root socket can't hide an
    // ordinary user's.
    if (!owner || id > *owner) owner = id;
  }
  return owner;
}

std::optional<uid_t> udp_port_owner(std::uint16_t port) {
  std::optional<uid_t> owner;
  const std::pair<const char*, bool> tables[] = {{"/proc/net/udp", false}, {"/proc/net/udp6", true}};
  std::string text;
  for (auto [path, v6] : tables) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // A table that can't be opened is passed over, and the other one alone decides.
    if (fd < 0) continue;
    text.clear();
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto o = udp_owner_from_table(text, port, v6);
    if (o && (!owner || *o > *owner)) owner = o;
  }
  return owner;
}

UdpOwnerLookup::UdpOwnerLookup()
    : nl_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
  if (nl_ >= 0) {
    // Limits each recv to one second. When it expires, recv fails and operator() falls back to the
    // tables instead of blocking.
    timeval tv{1, 0};
    ::setsockopt(nl_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
}

UdpOwnerLookup::~UdpOwnerLookup() {
  if (nl_ >= 0) ::close(nl_);
}

std::optional<uid_t> UdpOwnerLookup::operator()(std::uint16_t port, std::uint16_t from_port) {
  if (nl_ < 0) return udp_port_owner(port);
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  static std::uint32_t seq = 0;
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  // A call that timed out may leave its answer queued on nl_. A new number per request lets the
  // loop below tell that answer from its own.
  req.h.nlmsg_seq = ++seq;
  req.r.sdiag_family = AF_INET;
  req.r.sdiag_protocol = IPPROTO_UDP;
  req.r.idiag_states = ~0u;
  req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The lookup is made as for a datagram arriving at dst from src.
  req.r.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  req.r.id.idiag_dport = htons(port);
  req.r.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  req.r.id.idiag_sport = htons(from_port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl_, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return udp_port_owner(port);
  alignas(nlmsghdr) char buf[4096];
  for (;;) {
    ssize_t n = ::recv(nl_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return udp_port_owner(port);
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != req.h.nlmsg_seq) continue;  // an answer to an earlier, abandoned ask
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;  // no such socket
      // The length is checked before the cast, so idiag_uid is read only from a message long
      // enough to hold it.
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        return static_cast<uid_t>(m->idiag_uid);
      }
    }
  }
}

}  // namespace torvex::xsock
