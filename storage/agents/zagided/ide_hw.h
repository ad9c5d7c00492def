// How the IDE agent reaches the machine: device nodes through the device seam,
// driver /proc files, the memory image and "lspci -x", every system path under
// the system root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zagided::hw {

// Linux request numbers the agent issues.
inline constexpr unsigned long kScsiIoctlSendCommand = 1;
inline constexpr unsigned long kHdioGetIdentity = 0x030D;
inline constexpr unsigned long kHdioDriveCmd = 0x031F;

// Device node of a system path (through the seam): descriptor or -1 (errno).
int open_node(const std::string& sys_path, int flags);
int close_node(int fd);
int ioctl_node(int fd, unsigned long cmd, void* arg);

// At most max bytes of a system file; nullopt when it cannot be opened.
std::optional<std::string> read_file(const std::string& sys_path, std::size_t max);

// Output of "lspci -x" (the tool under the system root first); empty when the
// tool is missing or fails.
std::string run_lspci();

// len bytes of physical memory at addr through /dev/mem; false when they cannot
// all be read.
bool read_phys_mem(std::uint32_t addr, std::size_t len, std::uint8_t* out);

// Physical slot of a PCI function: the BIOS routing table first, then
// /proc/vqxpci; 0 when neither knows it.
int pci_slot(int bus, int device);

}  // namespace zagided::hw
