// The /proc/vqxpci text: the PCI interrupt-routing table as the health driver
// publishes it, and its reader for the agents.
//
//   "(\n"
//   "BusNumber\tDeviceNumber\tFunctionNumber\tLinkIntA\tIRQBitMapIntA\tSlotNumber\n"
//   "%2x\t%2x\t%2x\t%2x\t%4x%2d\n" per routing entry, and per device found on
//                                  the secondary bus of a routed bridge
//   ")\n"
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/devseam/bios.h"

namespace torvex::pcislot {

inline constexpr const char* kVqxpciPath = "/proc/vqxpci";

// Reads configuration space: width 1, 2 or 4 bytes at reg; false when the
// read fails.
using ConfigReader =
    std::function<bool(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, int width, std::uint32_t& value)>;

// Builds the text from the routing table.
std::string format_vqxpci(const std::vector<bios::RouteEntry>& table, const ConfigReader& config);

struct VqxpciRow {
  std::uint8_t bus;
  std::uint8_t device;
  std::uint8_t function;
  std::uint8_t slot;
};

// Parses the rows; lines with '(' or ')' or "Bus" are skipped, as are lines
// that do not parse. The slot is the number the last two characters before
// the newline write; a last line without newline (*unterminated set) takes
// its slot from its sixth field, or is skipped when it has none.
std::vector<VqxpciRow> parse_vqxpci(const std::string& text, bool* unterminated = nullptr);
// Reads root_path("/proc/vqxpci"); nullopt when it is absent (driver not
// loaded). A last line without newline prints "line not ended with a CR" on
// standard error.
std::optional<std::vector<VqxpciRow>> read_vqxpci();
// Slot of (bus, device) in the rows (the first row that matches), or -1.
int vqxpci_slot(const std::vector<VqxpciRow>& rows, int bus, int device);

}  // namespace torvex::pcislot
