/*
 * Looks up a network interface's ifmap, IPv4 address or index by name. query() puts the name in a
 * request and sends it to the device node when that is served, otherwise to a plain datagram
 * socket; get_index() then asks if_nametoindex() instead. Failure is -1 with errno set, or 0 from
 * get_index().
 */
#include "platform/devseam/netif.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/devseam/devseam.h"
#include "platform/root.h"

namespace torvex::netif {
namespace {

bool served() {
  struct stat st;
  return ::stat(root_path(kNetifNode).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// One request on the served node or a socket; ifr holds the name.
int query(unsigned long cmd, const char* name, struct ifreq& ifr) {
  // Fifteen characters at most, as IFNAMSIZ (16) includes the terminating zero.
  if (name == nullptr || std::strlen(name) >= IFNAMSIZ) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  int r;
  if (served()) {
    const int fd = dev_open(kNetifNode, O_RDONLY);
    if (fd < 0) return -1;
    r = dev_ioctl(fd, cmd, static_cast<void*>(&ifr));
    // Closing may change errno, so the ioctl's value is kept across it.
    const int e = errno;
    dev_close(fd);
    errno = e;
  } else {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    r = ::ioctl(fd, cmd, &ifr);
    const int e = errno;
    ::close(fd);
    errno = e;
  }
  return r == 0 ? 0 : -1;
}

}  // namespace

int get_map(const char* name, struct ifmap& out) {
  struct ifreq ifr;
  if (query(kGetMap, name, ifr) != 0) return -1;
  out = ifr.ifr_map;
  return 0;
}

int get_address(const char* name, struct in_addr& out) {
  struct ifreq ifr;
  if (query(kGetAddress, name, ifr) != 0) return -1;
  if (ifr.ifr_addr.sa_family != AF_INET) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  struct sockaddr_in sin;
  // Copied, not cast, because ifr_addr is declared as a generic sockaddr.
  std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
  out = sin.sin_addr;
  return 0;
}

int get_index(const char* name) {
  struct ifreq ifr;
  if (!served()) return name && std::strlen(name) < IFNAMSIZ ? static_cast<int>(if_nametoindex(name)) : 0;
  if (query(kGetIndex, name, ifr) != 0) return 0;
  return ifr.ifr_ifindex;
}

}  // namespace torvex::netif
