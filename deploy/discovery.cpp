#include "deploy/discovery.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "deploy/cnicinfo.h"
#include "deploy/strutil.h"
#include "deploy/syscfg.h"
#include "deploy/sysinfo.h"
#include "deploy/tcpprocessor.h"
#include "deploy/trace.h"
#include "platform/clock.h"

namespace torvex::deploy {

namespace {

constexpr int kPort = 402;
constexpr std::size_t kMaxJoins = 8;
constexpr std::size_t kMaxSenders = 10;
constexpr double kDeadlineSeconds = 10;

// Expired deadlines over the whole process (starts at 1, never reset).
int g_expired = 1;

std::string value_of(const std::string& text, const char* key) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + std::strlen(key);
  const std::size_t end = text.find('\n', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

double machine_now() { return std::chrono::duration<double>(torvex::clock::now()).count(); }

struct Sockets {
  int recv = -1;
  std::vector<int> send;
  ~Sockets() {
    if (recv >= 0) close(recv);
    for (int fd : send) close(fd);
  }
};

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
  Trace.Out(17, "%s\n", datagram.c_str());
  std::string address, port;
  if (!AnswerAddress(datagram, address, port)) {
    Trace.Out(17, "An answer whose address or port is too long: skipped.\n");
    return false;
  }
  if (name != nullptr) {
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
  address = value_of(answer, "TCP-Address=");
  port = value_of(answer, "Port=");
  return address.size() < sizeof szMcastAddress && port.size() < sizeof szMcastPort;
}

bool GetBroker(const char* name, std::string& address, std::string& port, const std::string& nic) {
  Trace.Out(17, "Get server %s by multicasting\n", name != nullptr ? name : "ANY");
  Trace.Out(17, "IP:%s, port:%s\n", address.c_str(), port.c_str());
  CNicList nics;
  const int count = nics.GetNicCount();
  Sockets s;
  for (int attempt = 0; attempt < 5 && s.recv < 0; ++attempt) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      Trace.Out(17, "Error: socket() on Recv socket.\n");
      return false;
    }
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
      Trace.Out(17, "setsockopt()@%d: Unable to set socket option to reuse the address! Error: %s", 1241,
                std::strerror(errno));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      Trace.Out(17, "Error:@%d bind() on Recv socket.  %s\n", 1246, std::strerror(errno));
      close(fd);
      continue;
    }
    s.recv = fd;
  }
  if (s.recv < 0) return false;

  in_addr group_addr{};
  if (inet_pton(AF_INET, szMcastAddress[0] != '\0' ? szMcastAddress : "225.1.2.3", &group_addr) != 1)
    inet_pton(AF_INET, "225.1.2.3", &group_addr);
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
  torvex::clock::sleep_seconds(1);

  const std::string mac = InterfaceMac(nic);
  Trace.Out(17, "Detected MAC Address: %s\n", mac.c_str());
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
    // Bounded by the deadline (and short slices, so a stop is seen).
    const double left = deadline - machine_now();
    std::string datagram;
    if (left > 0) {
      const double slice = std::min(left, 0.5) / torvex::clock::scale();
      fd_set rd;
      FD_ZERO(&rd);
      FD_SET(s.recv, &rd);
      timeval tv{static_cast<time_t>(slice), static_cast<suseconds_t>((slice - static_cast<long>(slice)) * 1e6)};
      if (select(s.recv + 1, &rd, nullptr, nullptr, &tv) == 1) {
        char buf[513] = {};
        const ssize_t n = recv(s.recv, buf, 512, 0);
        if (n < 0) {
          Trace.Out(17, "Error: recvfrom() %s\n", std::strerror(errno));
        } else {
          datagram.assign(buf, strnlen(buf, static_cast<std::size_t>(n)));
        }
      }
    }
    if (machine_now() >= deadline) {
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
  AnswerAddress(taken, address, port);
  Trace.Out(17, "\nTCP-Address=%s\n", address.c_str());
  Trace.Out(17, "Port=%s\n", port.c_str());
  Trace.Out(17, "At %s : %s\n", address.c_str(), port.c_str());
  Trace.Out(17, "\nLeaving multicast group.\n");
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
