/*
 * Reads the machine for the IDE agent through thin calls into the platform layer, plus two lookups
 * with logic of their own: physical memory and the slot of a PCI device.
 */
#include "storage/agents/zagided/ide_hw.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "framework/pcislot/pcislot.h"
#include "framework/pcislot/vqxpci.h"
#include "platform/devseam/devseam.h"
#include "platform/root.h"

namespace zagided::hw {

int open_node(const std::string& sys_path, int flags) { return torvex::dev_open(sys_path.c_str(), flags); }

int close_node(int fd) { return torvex::dev_close(fd); }

int ioctl_node(int fd, unsigned long cmd, void* arg) { return torvex::dev_ioctl(fd, cmd, arg); }

std::optional<std::string> read_file(const std::string& sys_path, std::size_t max) {
  return torvex::read_system_file(sys_path, max);
}

std::string run_lspci() { return torvex::tool_output("lspci", {"-x"}); }

bool read_phys_mem(std::uint32_t addr, std::size_t len, std::uint8_t* out) {
  const int fd = ::open(torvex::root_path("/dev/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < len) {
    // A short read moves the offset on by what arrived; an interrupted call is retried, and end of
    // file or another error ends the loop short of len.
    const ssize_t n = ::pread(fd, out + got, len - got, static_cast<off_t>(addr + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == len;
}

int pci_slot(int bus, int device) {
  // Device and function share one number, function in the low three bits: device 7 gives 0x38. A
  // result of 255 means not found.
  const unsigned char slot = GetPciSlotNumber(bus, device << 3);
  if (slot != 255) return slot;
  const auto rows = torvex::pcislot::read_vqxpci();
  if (!rows) return 0;
  const int s = torvex::pcislot::vqxpci_slot(*rows, bus, device);
  return s < 0 ? 0 : s;
}

}  // namespace zagided::hw
