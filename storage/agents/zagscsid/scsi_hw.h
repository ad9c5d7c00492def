// How the SCSI agent reaches the machine: the SCSI generic nodes through the
// device seam, driver /proc files read directly, "lspci -x", the PCI slot
// lookups and the ROM's slot map, every system path under the system root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/devseam/scsi_generic.h"

namespace zagscsid::hw {

// A /dev/sgN node opened read-write: descriptor, or -1 with errno.
int open_node(const std::string& sys_path);
int close_node(int fd);
// One SCSI command without data out. Returns 0 (GOOD), the driver's non-zero
// result, or -1 when the request itself failed. The answer area is zeroed
// before the command; after a result of 0 (or 34) it holds the first
// answer.size() (at most 255) bytes of the answer.
int send_command(int fd, const std::vector<std::uint8_t>& cdb, std::span<std::uint8_t> answer);
// SG_GET_SCSI_ID: 0 / -1.
int get_scsi_id(int fd, torvex::scsi::ScsiId& id);

// At most max bytes of a system file; nullopt when it cannot be opened.
std::optional<std::string> read_file(const std::string& sys_path, std::size_t max);
// Entry names of a system directory (not "." and ".."); nullopt when it cannot
// be opened.
std::optional<std::vector<std::string>> list_dir(const std::string& sys_path);
// "lspci -x" (the tool under the system root first); empty when it is missing.
std::string run_lspci();

// Physical slot of a PCI device: the BIOS routing table, else /proc/vqxpci
// ("zagscsid: Torvex health driver not installed." when it is absent); 255
// when neither knows it.
int pci_slot(int bus, int device);

// The ROM's slot-to-bus map (environment variable JXHSPT), at most 255 bytes;
// nullopt when it cannot be read.
std::optional<std::vector<std::uint8_t>> read_slot_map();

}  // namespace zagscsid::hw
