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
  std::lock_guard<std::mutex> g(g_mu);
  const std::string path = root_path(kBiosNode);
  if (g_fd >= 0 && g_path != path) {
    dev_close(g_fd);
    g_fd = -1;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (g_fd < 0) {
      g_fd = dev_open(kBiosNode, O_RDWR);
      if (g_fd < 0) return -1;
      g_path = path;
    }
    Call c{entry, regs, edi_size, esi_size};
    if (dev_ioctl(g_fd, VQXBIOS_CALL, &c) == 0) {
      regs = c.regs;
      return 0;
    }
    if (errno != ENODEV) return -1;
    // The server was restarted since the node was opened: open it again.
    dev_close(g_fd);
    g_fd = -1;
  }
  return -1;
}

}  // namespace torvex::bios
