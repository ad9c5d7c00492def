// The PCI function scan and the description of each function: which bus and
// device positions are slots, the 64-byte configuration header of every
// function, bridges followed (and the maker's controllers behind their own
// bridge folded into one entry at the bridge's position), names, class texts
// and address ranges. Configuration reads come through a callback (the PCI
// BIOS in the agent, tables in tests).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/agents/zagstdeqd/stdeq_boardid.h"

namespace zagstdeqd {

using PciHeader = std::array<std::uint8_t, 64>;

// One position of the slot list; slot 0: the position is no slot.
struct PciSlot {
  int slot = 0, bus = 0, device = 0, function = 0;
};

struct PciRecord {
  int bus = 0, device = 0, function = 0, slot = 0;
  bool special_name = false;
  std::optional<PciHeader> header;  // none: an empty slot or a failed read
};

// Reads one function's header: 0 read, 1 not (the header left all FFh).
using PciConfigRead = std::function<int(int bus, int device, int function, PciHeader& out)>;

// The slots of the PCI BIOS's routing entries (16 bytes each).
std::vector<PciSlot> routing_slots(const std::uint8_t* entries, std::size_t count);
// The built-in positions of a system board (its compressed EISA id).
std::vector<PciSlot> builtin_board_slots(std::uint32_t board_id);
// The slots of the system board's PCI slot map: its free-form data (length
// byte first), 3-byte entries of slot, bus and device/function byte.
std::vector<PciSlot> eisa_pci_map_slots(const std::uint8_t* data, std::size_t size);

// The scan over a slot list: 2 when the list is empty, else 0 with the
// records in scan order. Every function is read at most once.
int scan_pci_functions(const std::vector<PciSlot>& slots, const PciConfigRead& read, std::vector<PciRecord>* out);

struct PciRange {
  std::uint32_t base = 0;
  int type = 0;  // 2 I/O, 3 memory, 4 expansion ROM
  bool operator==(const PciRange&) const = default;
};
std::vector<PciRange> bar_ranges(const std::uint32_t bars[6], std::uint32_t rom);
// "<base class> - <subclass>", or "Device base class unknown".
std::string pci_class_description(int base, int sub);

struct PciDescription {
  std::array<std::uint8_t, 7> subsystem_id{};
  std::string name;
  int status = 0;  // 2 enabled, 3 disabled
  std::array<std::uint8_t, 4> class_code{};
  std::string class_description;
  int device_id = 0, vendor_id = 0, revision = 0, int_line = 0;
  std::vector<PciRange> ranges;
};
PciDescription describe_pci(const PciRecord& record, const BoardIdDb& db);

}  // namespace zagstdeqd
