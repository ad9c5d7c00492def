// How the drive-array agent reaches its controllers: the two driver
// generations (the older drive-array driver on /dev/qdx/c<n>d0, the kdxis
// driver on /dev/kdxis/c<n>d0), the request blocks handed to each, the one
// BMIC operation, the tape log-sense pass-through, driver versions and PCI
// information, and the slot rows of /proc/vqxpci.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/array/array_ioctl.h"

namespace zagarrayd {

enum class Gen { kQdx = 0, kKdxis = 1 };

// The agent's way to the machine (the program uses the device seam; tests and
// the fuzz target give their own).
class Io {
 public:
  virtual ~Io() = default;
  // Opens a device node read-only: descriptor, or -1.
  virtual int open_node(const std::string& path) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  // IsDriverLoaded.
  virtual bool driver_loaded(const char* name) = 0;
  // Slot of (bus, devfn) from the PCI BIOS routing table; 255 when not found.
  virtual int bios_slot(int bus, int devfn) = 0;
  // The /proc/vqxpci text; nullopt when the file cannot be opened.
  virtual std::optional<std::string> read_vqxpci() = 0;
};
std::unique_ptr<Io> system_io();

// ------------------------------------------------------------ request blocks

// The older driver's request for one BMIC command: sizeof(qdx_request_t) +
// length bytes with the caller's data at cmd_data.
std::vector<std::uint8_t> make_qdx_request(std::uint8_t command, int unit, std::uint32_t block,
                                           const void* data, std::size_t length);
// The kdxis pass-through record for one BMIC command on buffer.
IOCTL_Command_struct make_kdxis_command(std::uint8_t command, int unit, std::uint32_t block, void* buffer,
                                       std::size_t length);
// LOG SENSE (10 bytes) for one page, current cumulative values.
std::array<std::uint8_t, 10> log_sense_cdb(int page, int lun, int length);

// ------------------------------------------------------------ the operations

struct Controller {
  std::string name;  // device node
  int fd = -1;
  Gen gen = Gen::kQdx;
};

// Sends one BMIC command: 0 success, negative failure; 99 an identify-logical-
// drive reply without a block size (kdxis only).
int bmic_command(Io& io, const Controller& c, std::uint8_t command, void* buffer, int length, int unit,
                 std::uint32_t block);
// LOG SENSE of one page to the tape at (bus from 1, target, lun): 0 / -1.
int tape_log_sense(Io& io, const Controller& c, int page, int lun, int target, int bus, void* buffer,
                   int length);

// PCI information of the controller: true when the request succeeded.
bool pci_info(Io& io, const Controller& c, array_pci_info_t* out, int* result);
// The driver's version word; nullopt (and the request's result) on failure.
std::optional<std::uint32_t> driver_version(Io& io, const Controller& c, int* result);

// /proc/vqxpci rows as the agent keeps them (at most 16).
struct SlotRow {
  std::uint8_t bus = 0, device = 0, function = 0, slot = 0;
};
// Parses the text: lines with '(' or ')' or "Bus" are skipped; bus, device
// and function from "%x %x %x"; the slot from the last two characters before
// the newline ("line not ended with a CR" for a line without one, kept
// without a slot).
std::vector<SlotRow> parse_slot_rows(const std::string& text);
// The slot of the first row with that bus and device; 0 when none.
int slot_from_rows(const std::vector<SlotRow>& rows, int bus, int device);

}  // namespace zagarrayd
