// The simulated PCI bus: configuration space of every function in the
// profile and the PCI BIOS interrupt-routing table.
//
// Profile sections (one per function):
//   [pci 00:0e.0]
//   name = LSI 53C1010 Ultra3 SCSI     (text shown by the lspci stand-in)
//   vendor = 0x1000                    (required)
//   device = 0x0021                    (required)
//   class = 0x010000                   (base << 16 | subclass << 8 | prog-if)
//   revision = 1
//   subvendor = 0x0e11   subdevice = 0x00da
//   irq_line = 10        irq_pin = 1
//   secondary = 2   subordinate = 2   (PCI-to-PCI bridges, class 0x0604)
//   slot = 3                           (routing-table entry for the device)
//   link = 0x60   bitmap = 0xdeb8      (its INTA link value and IRQ bitmap)
//   cfg = 40: 01 02 03                 (raw bytes from a register; repeatable)
//   empty = yes                        (a routed slot without a board: only its
//                                       routing entry, no configuration space)
// A device is routed when one of its functions has "slot"; routing entries
// keep the order of the profile.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/devseam/bios.h"
#include "sim/profile.h"

namespace torvex::sim {

struct PciFunction {
  std::uint8_t bus = 0, dev = 0, fn = 0;
  std::array<std::uint8_t, 256> cfg{};
  std::string name;
  bool present = true;
  std::uint8_t devfn() const { return static_cast<std::uint8_t>(dev << 3 | fn); }
};

class PciModel {
 public:
  static PciModel from_profile(const Profile& profile);  // throws ProfileError

  // Configuration read of width 1, 2 or 4 (aligned); an absent function reads
  // as all ones. False only for a bad width or alignment.
  bool read(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, int width, std::uint32_t& value) const;
  // False for a bad width/alignment or an absent function.
  bool write(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, int width, std::uint32_t value);

  PciFunction* find(std::uint8_t bus, std::uint8_t devfn);
  const std::vector<PciFunction>& functions() const { return functions_; }
  const std::vector<bios::RouteEntry>& routing() const { return routing_; }
  std::uint8_t last_bus() const;

  // The lspci stand-in's texts: mode "plain", "n", "x" (64 bytes), "xxx" (256).
  std::string lspci(const std::string& mode) const;
  std::string describe() const;  // for "torvexsim ctl show pci"

 private:
  std::vector<PciFunction> functions_;  // sorted by bus, devfn
  std::vector<bios::RouteEntry> routing_;
};

// "00:0e.0" -> bus, devfn; nullopt when malformed.
std::optional<std::pair<std::uint8_t, std::uint8_t>> parse_bdf(const std::string& text);

}  // namespace torvex::sim
