// The inventory walk's common pieces: the objects of a row, and the port
// space (with the configuration memory behind 70h/71h) through /dev/port for
// the EISA pass and the configuration-memory reads. The walk's sections have
// their files: stdeq_identity.cpp, stdeq_ports.cpp, stdeq_processors.cpp,
// stdeq_memory.cpp, stdeq_pci_bios.cpp.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "driver/include/vqxhealth_ioctl.h"
#include "framework/lib.h"
#include "framework/pcislot/pcislot.h"
#include "platform/devseam/devseam.h"
#include "platform/root.h"
#include "server/agents/zagstdeqd/stdeq_agent.h"
#include "server/agents/zagstdeqd/stdeq_objects.h"
#include "server/rom/rom.h"

namespace zagstdeqd {
using namespace objects;

// ------------------------------------------------------------ process pieces

namespace {
// The port space as Linux offers it: /dev/port, one byte at the port's
// offset. One descriptor for the process, opened at the first access (again
// after a failed one); the lock keeps an index write and its data read
// together.
std::mutex port_mu;
int port_fd = -1;

int port_byte_locked(int port, std::uint8_t* byte, bool write) {
  if (port_fd < 0) port_fd = torvex::dev_open("/dev/port", O_RDWR);
  if (port_fd < 0) return -1;
  if ((write ? torvex::dev_pwrite(port_fd, byte, 1, port) : torvex::dev_pread(port_fd, byte, 1, port)) == 1) return 0;
  const int e = errno;
  torvex::dev_close(port_fd);
  port_fd = -1;
  errno = e;
  return -1;
}
}  // namespace

int port_in_through_node(int port, std::uint8_t* out) {
  std::lock_guard<std::mutex> g(port_mu);
  return port_byte_locked(port, out, false);
}
int port_out_through_node(int port, std::uint8_t value) {
  std::lock_guard<std::mutex> g(port_mu);
  return port_byte_locked(port, &value, true);
}
int cmos_through_port_node(int index, std::uint8_t* out) {
  std::lock_guard<std::mutex> g(port_mu);
  std::uint8_t i = static_cast<std::uint8_t>(index);
  return port_byte_locked(0x70, &i, true) == 0 ? port_byte_locked(0x71, out, false) : -1;
}

obj_t* Agent::row(const std::string& name, unsigned size, const void* items, unsigned count) {
  return make_object(objects_, std::string(kRegistryDir) + "/" + name, 1, size, static_cast<const Item*>(items),
                     count);
}

}  // namespace zagstdeqd
