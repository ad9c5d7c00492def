/*
 * Runs one blocking search for a server over UDP multicast. GetBroker sets up one receiving socket
 * that joins the group per interface, then one sending socket per interface, and only then sends
 * the request and loops over what arrives. Datagrams that pass the destination and source port
 * checks go to TakeAnswer, which accepts them, keeps one as a fallback or drops them. The loop
 * ends with an accepted text, from which AnswerAddress fills the caller's address and port. The
 * count of expired deadlines outlives a call, so earlier searches shorten the wait for a fallback
 * in later ones.
 */
#include "deploy/discovery.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "deploy/cnicinfo.h"
#include "deploy/strutil.h"
#include "deploy/syscfg.h"
#include "deploy/sysinfo.h"
#include "deploy/tcpprocessor.h"
#include "deploy/trace.h"
#include "deploy/wait.h"

namespace torvex::deploy {

namespace {

constexpr int kPort = 402;
constexpr std::size_t kMaxJoins = 8;
constexpr std::size_t kMaxSenders = 10;
constexpr double kDeadlineSeconds = 10;

// Expired deadlines over the whole process (starts at 1, never reset).
int g_expired = 1;

// Owns its descriptors and closes them on every return path of GetBroker. Pass it by reference: a
// copy would close the same descriptor numbers a second time.
struct Sockets {
  int recv = -1;
  std::vector<int> send;
  ~Sockets() {
    if (recv >= 0) close(recv);
    for (int fd : send) close(fd);
  }
};

// One datagram, the address it was sent to (the IP header's destination)
// and the one it came from.
ssize_t receive(int fd, char* buf, std::size_t size, in_addr& to, sockaddr_in& from) {
  iovec iov{buf, size};
  // Aligned for cmsghdr because the CMSG macros read headers in place in this buffer.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  from = sockaddr_in{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &msg, 0);
  to.s_addr = htonl(INADDR_ANY);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      to = info.ipi_addr;
    }
  return n;
}

// request must point to at least 256 readable bytes, since the full block is sent whatever the
// text length. A failed or short send is only logged, so the other interfaces still get theirs.
void send_request(const Sockets& s, const char* request, const sockaddr_in& group) {
  for (std::size_t i = 0; i < s.send.size(); ++i) {
    Trace.Out(16, "\nGet Broker\n");
    if (sendto(s.send[i], request, 256, 0, reinterpret_cast<const sockaddr*>(&group), sizeof group) != 256)
      Trace.Out(17, "Error: sendto() on send socket %zu.\n", i);
  }
}

}  // namespace

bool TakeAnswer(const std::string& datagram, const char* name, std::string& fallback) {
  if (datagram.find("Reply=GetServer") == std::string::npos) return false;
  Trace.Out(17, "%s\n", OneLine(datagram).c_str());
  std::string address, port;
  // Checked before any choice is made, so both an accepted answer and a kept fallback are known to
  // fit the settings.
  if (!AnswerAddress(datagram, address, port)) {
    Trace.Out(17, "An answer whose address or port is too long: skipped.\n");
    return false;
  }
  if (name != nullptr) {
    // A named search leaves here without touching fallback, so expired deadlines only resend the
    // request and never settle for another server.
    if (stristr(datagram.c_str(), (std::string("Server-Name=") + name).c_str()) == nullptr) return false;
    Trace.Out(17, "We found the server we want!!!\n");
    return true;
  }
  if (datagram.find("Known=Yes") != std::string::npos) {
    Trace.Out(17, "We found a server that knows us!!!\n");
    return true;
  }
  if (fallback.empty()) fallback = datagram;
  return false;
}

bool AnswerAddress(const std::string& answer, std::string& address, std::string& port) {
  address.clear();
  port.clear();
  FindKeyValue(answer, "TCP-Address=", address, false);
  FindKeyValue(answer, "Port=", port, false);
  // The strict comparison leaves room for the terminating null: in a 16-byte setting 15 characters
  // fit and 16 do not.
  return address.size() < sizeof szMcastAddress && port.size() < sizeof szMcastPort;
}

bool GetBroker(const char* name, std::string& address, std::string& port, const std::string& nic) {
  Trace.Out(17, "Get server %s by multicasting\n", name != nullptr ? name : "ANY");
  Trace.Out(17, "IP:%s, port:%s\n", address.c_str(), port.c_str());
  CNicList nics;
  const int count = nics.GetNicCount();
  Sockets s;
  // Only a failed bind is retried, at once and with a new socket; a failed socket() ends the
  // search.
  for (int attempt = 0; attempt < 5 && s.recv < 0; ++attempt) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      Trace.Out(17, "Error: socket() on Recv socket.\n");
      return false;
    }
    const int one = 1;
    // Has to be set before bind to have an effect on it.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
      Trace.Out(17, "setsockopt()@%d: Unable to set socket option to reuse the address! Error: %s", 1241,
                std::strerror(errno));
    // The destination of each datagram: only the group's are taken.
    if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0)
      Trace.Out(17, "setsockopt(IP_PKTINFO): %s\n", std::strerror(errno));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      Trace.Out(17, "Error:@%d bind() on Recv socket.  %s\n", 1246, std::strerror(errno));
      close(fd);
      continue;
    }
    // From here s closes the descriptor; until now the failure path had to do it itself.
    s.recv = fd;
  }
  if (s.recv < 0) return false;

  in_addr group_addr{};
  if (inet_pton(AF_INET, szMcastAddress[0] != '\0' ? szMcastAddress : "225.1.2.3", &group_addr) != 1)
    inet_pton(AF_INET, "225.1.2.3", &group_addr);
  // Holds successful joins only, so a failed one does not use up a place under kMaxJoins. Joining
  // comes before the first request because answers go to the group and would not reach a socket
  // that is not yet a member.
  std::vector<in_addr> joined;
  for (int i = 0; i < count; ++i) {
    in_addr local{};
    if (inet_pton(AF_INET, nics[i].GetAddress().c_str(), &local) != 1) continue;
    if (joined.size() >= kMaxJoins) {
      Trace.Out(17, "Interface %s: more than %zu joins, skipped.\n", nics[i].GetName().c_str(), kMaxJoins);
      continue;
    }
    ip_mreq m{};
    m.imr_multiaddr = group_addr;
    m.imr_interface = local;
    if (setsockopt(s.recv, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
      Trace.Out(17, "Error: setsockopt - join multicast group on Recv socket.\n");
      continue;
    }
    joined.push_back(local);
  }
  pause_for(1);

  const std::string mac = InterfaceMac(nic);
  Trace.Out(17, "Detected MAC Address: %s\n", mac.c_str());
  // Zero-filled because all 256 bytes go out: the bytes after the text are sent as zeros. snprintf
  // writes at most 255 characters and a null.
  char request[256] = {};
  std::snprintf(request, sizeof request, "Request=GetServer\nMAC-Address=%s\nNode-Type=%s\nServer-Name=%s\n",
                mac.c_str(), GetNodeType(), name != nullptr ? name : "");
  for (int i = 0; i < count; ++i) {
    in_addr local{};
    if (inet_pton(AF_INET, nics[i].GetAddress().c_str(), &local) != 1) continue;
    if (s.send.size() >= kMaxSenders) {
      Trace.Out(17, "Interface %s: more than %zu senders, skipped.\n", nics[i].GetName().c_str(), kMaxSenders);
      continue;
    }
    // Never bound to a port, so the system picks one on the first send; that is what sets these
    // requests apart from answers in the loop below.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      Trace.Out(17, "Error: socket() on send socket %d.\n", i);
      continue;
    }
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0)
      Trace.Out(17, "Error: setsockopt(IP_MULTICAST_IF) on send socket %d.\n", i);
    const unsigned char ttl = static_cast<unsigned char>(g_nMcastTTL > 0 ? g_nMcastTTL : 1);
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
      Trace.Out(17, "Error: setsockopt(IP_MULTICAST_TTL) on send socket %d.\n", i);
    s.send.push_back(fd);
  }
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kPort);
  group.sin_addr = group_addr;
  send_request(s, request, group);
  if (name != nullptr) Trace.Out(17, "Looking for server %s\n", name);

  std::string fallback, taken;
  double deadline = machine_now() + kDeadlineSeconds;
  while (taken.empty()) {
    if (g_bExitProgramFlag) return false;
    // Bounded by the deadline (a stop ends the wait too). Only a datagram a
    // server sent counts: one sent to the group (anyone may send one to the
    // port itself) from port 402 (anyone may send to the group, and
    // multicast loop-back brings a local user's datagram too; only root may
    // send from port 402). The agent's own requests come from other ports
    // and are skipped without a word.
    std::string datagram;
    if (wait_readable(s.recv, deadline - machine_now()) == 1) {
      // One byte more than is read, so the text stays null-terminated for strstr even when 512
      // bytes arrive.
      char buf[513] = {};
      in_addr to{};
      sockaddr_in from{};
      const ssize_t n = receive(s.recv, buf, 512, to, from);
      if (n < 0) {
        Trace.Out(17, "Error: recvfrom() %s\n", std::strerror(errno));
      } else if (to.s_addr != group_addr.s_addr) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &to, text, sizeof text);
        Trace.Out(17, "A datagram sent to %s, not to the group: skipped.\n", text);
      } else if (ntohs(from.sin_port) != kPort) {
        if (std::strstr(buf, "Reply=GetServer") != nullptr)
          Trace.Out(17, "An answer from port %d, not from %d: skipped.\n", ntohs(from.sin_port), kPort);
      } else {
        // Cuts at the first zero byte: a 256-byte datagram with 60 characters of text becomes a
        // 60-character string. An empty one stays empty and is ignored below.
        datagram.assign(buf, strnlen(buf, static_cast<std::size_t>(n)));
      }
    }
    // Tested on every pass, even after a datagram came, so a steady flow of unwanted traffic
    // cannot hold back the resend.
    if (machine_now() >= deadline) {
      // The increment runs on every expiry, with or without a fallback. The old value is compared:
      // the sixth expiry tests 6 > 6 and resends, the seventh tests 7 > 6 and may take the
      // fallback.
      if (g_expired++ > 6 && !fallback.empty()) {
        Trace.Out(17, "Timed Out. Add client to servers database.\n");
        taken = fallback;
        break;
      }
      Trace.Out(17, "Resend server request.\n");
      send_request(s, request, group);
      deadline = machine_now() + kDeadlineSeconds;
    }
    if (!datagram.empty() && TakeAnswer(datagram, name, fallback)) taken = datagram;
  }
  // The result can be ignored, as TakeAnswer already ran this check on whichever text ended up in
  // taken.
  AnswerAddress(taken, address, port);
  Trace.Out(17, "\nTCP-Address=%s\n", address.c_str());
  Trace.Out(17, "Port=%s\n", port.c_str());
  Trace.Out(17, "At %s : %s\n", address.c_str(), port.c_str());
  Trace.Out(17, "\nLeaving multicast group.\n");
  // Only the first membership is dropped explicitly; the others end when s closes the receiving
  // socket on return.
  if (!joined.empty()) {
    ip_mreq m{};
    m.imr_multiaddr = group_addr;
    m.imr_interface = joined[0];
    if (setsockopt(s.recv, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m) != 0)
      Trace.Out(17, "setsockopt()@%d - leave multicast group. Error:%s", 1446, std::strerror(errno));
  }
  return true;
}

}  // namespace torvex::deploy
