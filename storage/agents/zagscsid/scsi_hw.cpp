/*
 * Gives the SCSI agent its access to device nodes, system files, lspci, PCI slot numbers and a ROM
 * variable, through free functions that keep no state between calls. A caller opens a node, passes
 * the descriptor to send_command or get_scsi_id, and closes it itself. Failures come back as
 * return values, such as -1, an empty optional or 255 for an unknown PCI slot.
 */
#include "storage/agents/zagscsid/scsi_hw.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/pcislot/pcislot.h"
#include "framework/pcislot/vqxpci.h"
#include "platform/devseam/devseam.h"
#include "platform/root.h"
#include "server/rom/rom.h"

namespace zagscsid::hw {

namespace scsi = torvex::scsi;

int open_node(const std::string& sys_path) { return torvex::dev_open(sys_path.c_str(), O_RDWR); }

int close_node(int fd) { return torvex::dev_close(fd); }

int send_command(int fd, const std::vector<std::uint8_t>& cdb, std::span<std::uint8_t> answer) {
  // The command block: the two lengths, then the command (and the answer).
  std::uint8_t block[scsi::kCommandDataOffset + 256] = {};
  // A longer span is filled only in part: with 512 bytes, outlen is 255 and bytes 255 to 511 stay
  // zero from the fill below.
  const std::size_t outlen = std::min<std::size_t>(answer.size(), 255);
  const scsi::CommandHeader head{0, static_cast<std::uint32_t>(outlen)};
  std::memcpy(block, &head, sizeof head);
  // The command occupies the same area the answer is read from, so it has to be rebuilt for each
  // call; at most 16 bytes of it are copied.
  std::memcpy(block + scsi::kCommandDataOffset, cdb.data(), std::min<std::size_t>(cdb.size(), 16));
  std::fill(answer.begin(), answer.end(), 0);
  const int r = torvex::dev_ioctl(fd, scsi::kSendCommand, block);
  // After a GOOD result (or 34, which the tape log pages accept) the data
  // area holds the answer.
  if (r == 0 || r == 34) std::memcpy(answer.data(), block + scsi::kCommandDataOffset, outlen);
  return r;
}

int get_scsi_id(int fd, scsi::ScsiId& id) {
  std::memset(&id, 0, sizeof id);
  return torvex::dev_ioctl(fd, scsi::kGetScsiId, &id) == 0 ? 0 : -1;
}

std::optional<std::string> read_file(const std::string& sys_path, std::size_t max) {
  return torvex::read_system_file(sys_path, max);
}

std::optional<std::vector<std::string>> list_dir(const std::string& sys_path) {
  DIR* d = ::opendir(torvex::root_path(sys_path).c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order, so sorting keeps the result stable between runs.
  std::sort(names.begin(), names.end());
  return names;
}

std::string run_lspci() { return torvex::tool_output("lspci", {"-x"}); }

int pci_slot(int bus, int device) {
  // Device and function share one number, with the function in the low three bits: device 4,
  // function 0 gives 32.
  const unsigned char slot = GetPciSlotNumber(bus, device << 3);
  if (slot != 255) return slot;
  const auto rows = torvex::pcislot::read_vqxpci();
  if (!rows) {
    std::fprintf(stderr, "zagscsid: Torvex health driver not installed.\n");
    return 255;
  }
  const int s = torvex::pcislot::vqxpci_slot(*rows, bus, device);
  return s < 0 ? 255 : s;
}

std::optional<std::vector<std::uint8_t>> read_slot_map() {
  std::vector<std::uint8_t> map(255, 0xFF);
  // Goes in as the room available and comes back as the ROM's size; the clamp below turns 300 into
  // 255 and -1 into 0.
  int length = static_cast<int>(map.size());
  if (get_ev("JXHSPT", map.data(), &length) != 0) return std::nullopt;
  // The ROM reports the variable's size, which may exceed the buffer.
  map.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), map.size()));
  return map;
}

}  // namespace zagscsid::hw
