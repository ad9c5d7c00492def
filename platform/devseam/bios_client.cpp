/*
 * Passes a register set to kBiosNode and back over one descriptor kept between calls, reopened
 * when the root changes or the request fails with ENODEV.
 */
#include <fcntl.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/devseam/bios.h"
#include "platform/devseam/devseam.h"
#include "platform/root.h"

namespace torvex::bios {

namespace {
std::mutex g_mu;
int g_fd = -1;
std::string g_path;  // the node g_fd was opened at (the root may change)
}  // namespace

int call(std::uint64_t entry, Regs& regs, std::uint32_t edi_size, std::uint32_t esi_size) {
  // Held across the ioctl too, so calls run one at a time.
  std::lock_guard<std::mutex> g(g_mu);
  const std::string path = root_path(kBiosNode);
  if (g_fd >= 0 && g_path != path) {
    dev_close(g_fd);
    g_fd = -1;
  }
  Call c{};
  const auto open_node = [&] {
    const int fd = dev_open(kBiosNode, O_RDWR);
    if (fd >= 0) g_path = path;
    return fd;
  };
  const auto request = [&](int fd) -> long long {
    // Refilled on each attempt, since regs stays untouched until a request succeeds.
    c = Call{entry, regs, edi_size, esi_size};
    return dev_ioctl(fd, VQXBIOS_CALL, &c);
  };
  if (dev_request_reopening(&g_fd, open_node, request) != 0) return -1;
  regs = c.regs;
  return 0;
}

}  // namespace torvex::bios
