// Network interface queries (interface map, IPv4 address, index) by name.
//
// When the system root holds our served node for network interfaces
// (kNetifNode, served by the simulated server), the queries go to it through
// the device seam with the system's own request numbers and `struct ifreq`;
// the node answers by name, ENODEV for an interface it does not know.
// Otherwise they are the real calls on a datagram socket.
#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

namespace torvex::netif {

inline constexpr const char* kNetifNode = "/dev/netif";

// The system's request numbers (the simulated node answers the same).
inline constexpr unsigned long kGetMap = SIOCGIFMAP;
inline constexpr unsigned long kGetAddress = SIOCGIFADDR;
inline constexpr unsigned long kGetIndex = SIOCGIFINDEX;

// 0, or -1 with errno (ENODEV: no such interface; ENAMETOOLONG: a name of
// IFNAMSIZ characters or more).
int get_map(const char* name, struct ifmap& out);
int get_address(const char* name, struct in_addr& out);
// The interface's index, or 0 (errno set) when it is unknown.
int get_index(const char* name);

}  // namespace torvex::netif
