/*
 * Writes the routing table as the /proc/vqxpci text and reads such text back into rows. The writer
 * emits one row per routing entry and, for a PCI-to-PCI bridge, one more for each device answering
 * on its secondary bus. The two directions are tied by the column layout: bitmap and slot have no
 * separator, so the parser relies on the slot being the last two characters of a line.
 */
#include "framework/pcislot/vqxpci.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/root.h"

namespace torvex::pcislot {

namespace {
// Bitmap 1e20h with slot 4 prints as "1e20 4", and with slot 10 as "1e2010".
void row(std::string& out, unsigned bus, unsigned dev, unsigned fn, const bios::RouteEntry& e) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%2x\t%2x\t%2x\t%2x\t%4x%2d\n", bus, dev, fn, e.inta.link,
                static_cast<unsigned>(e.inta.bitmap), e.slot);
  out += buf;
}
}  // namespace

std::string format_vqxpci(const std::vector<bios::RouteEntry>& table, const ConfigReader& config) {
  std::string out = "(\nBusNumber\tDeviceNumber\tFunctionNumber\tLinkIntA\tIRQBitMapIntA\tSlotNumber\n";
  for (const auto& e : table) {
    row(out, e.bus, e.devfn >> 3, e.devfn & 7, e);
    std::uint32_t base = 0, sub = 0, secondary = 0;
    if (!config(e.bus, e.devfn, 0x0B, 1, base) || !config(e.bus, e.devfn, 0x0A, 1, sub) || base != 6 || sub != 4)
      continue;
    // The devices directly behind the bridge: its secondary bus.
    if (!config(e.bus, e.devfn, 0x19, 1, secondary)) continue;
    for (unsigned dev = 0; dev < 32; ++dev) {
      std::uint32_t vendor = 0;
      // Only function 0 of each device number is probed; a failed read and vendor FFFFh both count
      // as no device.
      if (!config(static_cast<std::uint8_t>(secondary), static_cast<std::uint8_t>(dev << 3), 0, 2, vendor) ||
          vendor == 0xFFFF)
        continue;
      // Passing the bridge's entry gives the device the bridge's link, bitmap and slot.
      row(out, secondary, dev, 0, e);
    }
  }
  out += ")\n";
  return out;
}

std::vector<VqxpciRow> parse_vqxpci(const std::string& text, bool* unterminated) {
  std::vector<VqxpciRow> rows;
  if (unterminated) *unterminated = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    const bool ended = nl != std::string::npos;
    std::string line = text.substr(pos, ended ? nl - pos : std::string::npos);
    pos = ended ? nl + 1 : text.size();
    if (!ended && unterminated) *unterminated = true;
    // The length test also keeps size() - 2 below from wrapping around on a very short line.
    if (line.find('(') != std::string::npos || line.find(')') != std::string::npos ||
        line.find("Bus") != std::string::npos || line.size() < 2)
      continue;
    unsigned bus, dev, fn, link, bitmap;
    int sixth = -1;
    const int fields = std::sscanf(line.c_str(), "%x %x %x %x %x %d", &bus, &dev, &fn, &link, &bitmap, &sixth);
    // Three fields are enough because a two-digit slot merges with the bitmap and leaves five. The
    // range checks keep the casts to bytes lossless.
    if (fields < 3 || bus > 0xFF || dev > 0x1F || fn > 7) continue;
    long slot = -1;
    if (ended) {
      // The slot is the decimal number of the last two characters (the bitmap
      // and the slot run together).
      const std::string last = line.substr(line.size() - 2);
      char* end = nullptr;
      // strtol skips a leading blank, so " 3" gives 3; text with no number or with something after
      // it is refused.
      slot = std::strtol(last.c_str(), &end, 10);
      if (end == last.c_str() || *end != '\0') slot = -1;
    } else if (fields == 6) {
      slot = sixth;
    }
    if (slot < 0 || slot > 0xFF) continue;
    rows.push_back({static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(dev), static_cast<std::uint8_t>(fn),
                    static_cast<std::uint8_t>(slot)});
  }
  return rows;
}

std::optional<std::vector<VqxpciRow>> read_vqxpci() {
  std::ifstream in(root_path(kVqxpciPath), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  bool unterminated = false;
  auto rows = parse_vqxpci(ss.str(), &unterminated);
  if (unterminated) std::fputs("line not ended with a CR\n", stderr);
  return rows;
}

int vqxpci_slot(const std::vector<VqxpciRow>& rows, int bus, int device) {
  for (const auto& r : rows)
    if (r.bus == bus && r.device == device) return r.slot;
  return -1;
}

}  // namespace torvex::pcislot
