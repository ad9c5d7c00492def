/*
 * Turns slot tables and raw PCI configuration headers into a list of functions with slot numbers,
 * then into names, classes and address ranges. Three parsers reduce different slot sources to the
 * same PciSlot list, which scan_pci_functions uses to decide how far to scan and which slot a
 * function belongs to. The scan reads through a cache that lives for one call and returns
 * PciRecords, some of them carrying the header of a device folded into its bridge. describe_pci
 * then works on one record at a time, with a board-id database for the names. Hardware access
 * happens solely through the reader passed in.
 */
#include "server/agents/zagstdeqd/stdeq_pci.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>

namespace zagstdeqd {
namespace {

std::uint16_t u16(const PciHeader& h, int at) { return static_cast<std::uint16_t>(h[at] | (h[at + 1] << 8)); }
std::uint32_t u32(const PciHeader& h, int at) {
  // The top byte is cast before its shift so that a value of 80h or more doesn't overflow a signed
  // int.
  return static_cast<std::uint32_t>(h[at] | (h[at + 1] << 8) | (h[at + 2] << 16)) | static_cast<std::uint32_t>(h[at + 3]) << 24;
}
// Tests for base class 06h with a type 1 header. Bit 7 of the header type marks a multifunction
// device and is masked off.
bool is_bridge(const PciHeader& h) { return h[0x0B] == 0x06 && (h[0x0E] & 0x7F) == 0x01; }

// Devices folded into their bridge's position: identifier, occurrences,
// function searched, secondary bus marked done, name from PCISPECIAL.
struct SpecialDevice {
  // Laid out as in the configuration header, vendor in the low half: 0x168410B4 is vendor 10B4h,
  // device 1684h. The scan also compares it with the subsystem dword.
  std::uint32_t id;
  int occurrences, function;
  bool mark_done, special_name;
};
const std::vector<SpecialDevice>& special_devices() {
  static const std::vector<SpecialDevice> table = [] {
    std::vector<SpecialDevice> t{{0x168410B4u, 1, 0, true, false}};
    // Steps the high half by one, which gives sixteen ids from 4030h to 403Fh for the same vendor.
    // The scan takes the first row it finds, so the order of the table is a priority.
    for (std::uint32_t v = 0x40300E11u; v <= 0x403F0E11u; v += 0x10000u) t.push_back({v, 1, 0, true, false});
    t.push_back({0xB0F30E11u, 1, 0, false, true});
    return t;
  }();
  return table;
}

class Scan {
 public:
  explicit Scan(const PciConfigRead& read) : read_(read) {}

  // 0 read, 3 a cached absent function, else the reader's result.
  int read(int bus, int device, int function, PciHeader& out) {
    const auto key = std::make_tuple(bus, device, function);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      out = it->second.second;
      // An absent function that the reader reported as 0 comes back as 3 on later reads, so
      // callers also check the vendor id and don't rely on the result alone.
      return it->second.first == 0 && u16(out, 0) == 0xFFFF ? 3 : it->second.first;
    }
    // Prefilled with FFh, so a reader that fails without writing leaves a header that looks
    // absent. Failures are cached too and not retried within the scan.
    out.fill(0xFF);
    const int r = read_(bus, device, function, out);
    cache_[key] = {r, out};
    return r;
  }

  // The n-th readable function at `function` of devices 0-31 of the bus
  // whose subsystem or vendor/device dword is id (any for 0).
  bool find_on_bus(int bus, PciHeader& out, std::uint32_t id, int n, int function) {
    int seen = 0;
    for (int device = 0; device < 32; ++device) {
      PciHeader h;
      if (read(bus, device, function, h) != 0 || u16(h, 0) == 0xFFFF) continue;
      // Either dword may match: the subsystem at 2Ch, or vendor and device at 0.
      if (id != 0 && u32(h, 0x2C) != id && u32(h, 0) != id) continue;
      // n counts from 1; the first match satisfies n = 1.
      if (++seen == n) {
        out = h;
        return true;
      }
    }
    return false;
  }

 private:
  // Held by reference, so the reader has to outlive the Scan.
  const PciConfigRead& read_;
  std::map<std::tuple<int, int, int>, std::pair<int, PciHeader>> cache_;
};

int slot_of(const std::vector<PciSlot>& slots, int bus, int device) {
  // Functions are ignored, so a whole device shares one slot. The result 0 means the position
  // isn't listed, and the scan then tries the slot inherited from a bridge.
  for (const auto& s : slots)
    if (s.bus == bus && s.device == device) return s.slot;
  return 0;
}

const char* base_class_name(int base) {
  static constexpr const char* kNames[] = {"Device base class unknown",
                                           "Mass Storage controller",
                                           "Network controller",
                                           "Display controller",
                                           "Multimedia controller",
                                           "Memory controller",
                                           "Bridge device",
                                           "Simple communication controller",
                                           "Base system peripheral",
                                           "Input device",
                                           "Docking station",
                                           "Processor",
                                           "Serial bus controller",
                                           "Wireless controllers",
                                           "I2O controllers",
                                           "Satellite communication controllers",
                                           "Encryption/decryption controllers",
                                           "Data acquisition and signal processing controllers"};
  // The names run from 00h to 11h; anything outside falls back to the unknown entry instead of
  // indexing past the array.
  return base >= 0 && base <= 0x11 ? kNames[base] : kNames[0];
}

const char* subclass_name(int base, int sub) {
  struct Row {
    int base, sub;
    const char* name;
  };
  static constexpr Row kRows[] = {
      {1, 0x00, "SCSI bus controller"}, {1, 0x01, "IDE controller"}, {1, 0x02, "Floppy disk controller"},
      {1, 0x03, "IPI bus controller"}, {1, 0x04, "RAID controller"}, {1, 0x80, "Other mass storage controller"},
      {2, 0x00, "Ethernet controller"}, {2, 0x01, "Token Ring controller"}, {2, 0x02, "FDDI controller"},
      {2, 0x03, "ATM controller"}, {2, 0x04, "ISDN controller"}, {2, 0x80, "Other network controller"},
      {3, 0x00, "VGA compatible controller"}, {3, 0x01, "XGA controller"}, {3, 0x02, "3D controller"},
      {3, 0x80, "Other display controller"}, {4, 0x00, "Multimedia Video"}, {4, 0x01, "Multimedia Audio"},
      {4, 0x02, "Computer telephony device"}, {4, 0x80, "Other multimedia device"},
      {5, 0x00, "RAM memory controller"}, {5, 0x01, "FLASH memory controller"}, {5, 0x80, "Other memory controller"},
      {6, 0x00, "Host/PCI bridge"}, {6, 0x01, "PCI/ISA bridge"}, {6, 0x02, "PCI/EISA bridge"},
      {6, 0x03, "PCI/MCA bridge"}, {6, 0x04, "PCI/PCI bridge"}, {6, 0x05, "PCI/PCMCIA bridge"},
      {6, 0x06, "PCI/NuBus bridge"}, {6, 0x07, "PCI/CardBus bridge"}, {6, 0x08, "RACEway bridge"},
      {6, 0x80, "Other bridge"}, {7, 0x00, "Serial controller"}, {7, 0x01, "Parallel port"},
      {7, 0x02, "Multiport serial controller"}, {7, 0x03, "Modem"}, {7, 0x80, "Other communications device"},
      {8, 0x00, "PIC controller"}, {8, 0x01, "DMA controller"}, {8, 0x02, "System timer"},
      {8, 0x03, "RTC controller"}, {8, 0x04, "PCI-Hot Plug controller"}, {8, 0x80, "Other system peripheral"},
      {9, 0x00, "Keyboard controller"}, {9, 0x01, "Digitizer (pen)"}, {9, 0x02, "Mouse controller"},
      {9, 0x03, "Scanner controller"}, {9, 0x04, "Gameport controller"}, {9, 0x80, "Other input controller"},
      {0x0A, 0x00, "Generic docking station"}, {0x0A, 0x80, "Other docking station"}, {0x0B, 0x00, "386"},
      {0x0B, 0x01, "486"}, {0x0B, 0x02, "Pentium"}, {0x0B, 0x10, "Alpha"}, {0x0B, 0x20, "PowerPC"},
      {0x0B, 0x30, "MIPS"}, {0x0B, 0x40, "Co-processor"}, {0x0C, 0x00, "FireWire"}, {0x0C, 0x01, "ACCESS bus"},
      {0x0C, 0x02, "SSA"}, {0x0C, 0x03, "USB"}, {0x0C, 0x04, "Fibre channel"}, {0x0C, 0x05, "SMBus"},
      {0x0D, 0x00, "iRDA controller"}, {0x0D, 0x01, "Consumer IR controller"}, {0x0D, 0x10, "RF controller"},
      {0x0D, 0x80, "Other type of wireless controller"}, {0x0E, 0x00, "I2O Controller"},
      {0x0F, 0x01, "Satellite TV"}, {0x0F, 0x02, "Satellite Audio"}, {0x0F, 0x03, "Satellite Voice"},
      {0x0F, 0x04, "Satellite Data"}, {0x10, 0x00, "Network and computing encryption/decryption"},
      {0x10, 0x10, "Entertainment encryption/decryption"}, {0x10, 0x80, "Other type encryption/decryption"},
      {0x11, 0x00, "DPIO modules"}, {0x11, 0x80, "Other Data Acquistion and signal processing device"},
  };
  // Matches both numbers exactly: base 2 with subclass 0 gives "Ethernet controller", while a pair
  // without a row gives the unknown text.
  for (const auto& r : kRows)
    if (r.base == base && r.sub == sub) return r.name;
  return "Unknown Sub-class";
}

std::string hex_ids(int vendor, int device) {
  char text[16];
  // The vendor is printed in upper case and the device in lower case, so 10B4h and 16ABh make
  // "10B416ab". This is the key form handed to the name lookups.
  std::snprintf(text, sizeof text, "%04X%04x", vendor & 0xFFFF, device & 0xFFFF);
  return text;
}

}  // namespace

std::vector<PciSlot> routing_slots(const std::uint8_t* e, std::size_t count) {
  std::vector<PciSlot> out;
  for (std::size_t i = 0; e != nullptr && i < count; ++i) {
    // Entries are 16 bytes, so e must hold 16 * count bytes. Byte 14 is the slot, byte 0 the bus,
    // and byte 1 packs the device above three function bits: 58h is device 11, function 0.
    const std::uint8_t* p = e + 16 * i;
    out.push_back({p[14], p[0], p[1] >> 3, p[1] & 7});
  }
  return out;
}

std::vector<PciSlot> builtin_board_slots(std::uint32_t board_id) {
  struct Row {
    std::uint32_t id;
    std::vector<int> devices;
  };
  static const Row kRows[] = {{0x2105110Eu, {11, 12}}, {0x3105110Eu, {11, 12}}, {0x3905110Eu, {12}},
                              {0x0108110Eu, {10, 11}}, {0x1108110Eu, {10}},     {0x4105110Eu, {11, 12}}};
  std::vector<PciSlot> out;
  for (const auto& r : kRows)
    if (r.id == board_id)
      for (int d : r.devices) out.push_back({0, 0, d, 0});
  return out;
}

std::vector<PciSlot> eisa_pci_map_slots(const std::uint8_t* data, std::size_t size) {
  std::vector<PciSlot> out;
  if (data == nullptr || size == 0) return out;
  // The first byte is the length of the 3-byte entries after it, capped by what the buffer holds.
  // A length of 7 in a 20-byte buffer gives two entries, and the odd byte is ignored.
  const std::size_t entries = std::min<std::size_t>(data[0], size - 1) / 3;
  for (std::size_t e = 0; e < entries; ++e) {
    const std::uint8_t* p = data + 1 + 3 * e;
    out.push_back({p[0], p[1], p[2] >> 3, p[2] & 7});
  }
  return out;
}

int scan_pci_functions(const std::vector<PciSlot>& slots, const PciConfigRead& reader, std::vector<PciRecord>* out) {
  out->clear();
  // No slot list means no scan: the result is 2 and out is left empty.
  if (slots.empty()) return 2;
  Scan scan(reader);
  int highest = 0;
  for (const auto& s : slots) highest = std::max(highest, s.bus);
  int inherited[32] = {};
  bool done[32] = {};
  // highest starts at the largest listed bus and can grow while the loop runs, since the condition
  // is evaluated again for each bus. The cap of 31 matches the 32-entry arrays.
  for (int bus = 0; bus <= std::min(highest, 31); ++bus) {
    if (done[bus]) continue;
    for (int device = 0; device < 32; ++device) {
      for (int function = 0; function < 8; ++function) {
        PciHeader h;
        const int r = scan.read(bus, device, function, h);
        if (u16(h, 0) == 0xFFFF) {
          // A gap among the higher functions is skipped, but a missing function 0 ends the device.
          // If its position has a slot number, a record without a header reports the empty slot.
          if (function != 0) continue;
          const int slot = slot_of(slots, bus, device);
          if (slot != 0) out->push_back({bus, device, 0, slot, false, std::nullopt});
          break;
        }
        int slot = slot_of(slots, bus, device);
        const bool bridge = is_bridge(h);
        if (bridge) {
          const int secondary = h[0x19], subordinate = h[0x1A];
          // Devices behind a bridge are rarely in the slot list, so the secondary bus remembers
          // the bridge's slot for the fallback below. The bound protects the 32-entry array.
          if (secondary < 32) inherited[secondary] = slot;
          // Extends the scan to the buses behind this bridge, even when no slot entry mentions
          // them.
          highest = std::max(highest, subordinate);
        }
        if (slot == 0) slot = inherited[bus];
        PciRecord rec{bus, device, function, slot, false, std::nullopt};
        // A failed read leaves the header unset, and describe_pci shows such a record as empty.
        if (r == 0) rec.header = h;
        if (bridge && r == 0) {
          // Folding: the maker's pair first, then the special devices on
          // the subordinate bus.
          PciHeader f1;
          // When function 0 and function 1 carry these ids and function 1 has this subsystem, the
          // bridge's record takes the header of function 1, which is what gets named and described
          // later.
          if (u32(h, 0) == 0x09608086u && function == 0 && scan.read(bus, device, 1, f1) == 0 &&
              u32(f1, 0) == 0x19608086u && u32(f1, 0x2C) == 0xC0000E11u) {
            rec.header = f1;
          } else {
            const int subordinate = h[0x1A], secondary = h[0x19];
            for (const auto& row : special_devices()) {
              PciHeader found;
              if (!scan.find_on_bus(subordinate, found, row.id, 1, row.function)) continue;
              // The record keeps the bridge's bus, device, function and slot but takes the found
              // device's header, so the device appears at the bridge's position.
              rec.header = found;
              rec.special_name = row.special_name;
              out->push_back(rec);
              for (int n = 2; n <= row.occurrences; ++n) {
                if (!scan.find_on_bus(subordinate, found, row.id, n, row.function)) break;
                PciRecord copy = rec;
                copy.function = n;
                copy.header = found;
                out->push_back(copy);
              }
              // Skips the secondary bus later; otherwise the folded device would be listed a
              // second time at its own position.
              if (row.mark_done && secondary < 32) done[secondary] = true;
              // The record is in the list already, and the negative bus stops the append below
              // from adding it twice.
              rec.bus = -1;  // appended already
              break;
            }
          }
        }
        if (rec.bus >= 0) out->push_back(rec);
        // Bit 7 of function 0's header type announces further functions. Without it, or after a
        // failed read, functions 1 to 7 aren't probed.
        if (function == 0 && (r != 0 || !(h[0x0E] & 0x80))) break;
      }
    }
  }
  return 0;
}

std::vector<PciRange> bar_ranges(const std::uint32_t bars[6], std::uint32_t rom) {
  std::vector<PciRange> out;
  for (int i = 0; i < 6; ++i) {
    const std::uint32_t v = bars[i];
    // Bit 0 marks an I/O range, whose low two bits are flags; memory ranges have four flag bits.
    // 0xE001 becomes 0xE000 with kind 2, and 0xFEB00008 becomes 0xFEB00000 with kind 3. Registers
    // with nothing above the flags are unassigned and skipped.
    if (v & 1) {
      if (v > 3) out.push_back({v & ~3u, 2});
    } else if (v > 15) {
      out.push_back({v & ~15u, 3});
    }
  }
  // Bit 0 of the expansion ROM register is its enable bit, so a disabled ROM adds no range even if
  // an address is set.
  if (rom & 1) out.push_back({rom & ~0x3FFu, 4});
  return out;
}

std::string pci_class_description(int base, int sub) {
  // Class 00h with subclass 01h is the old code for a VGA-compatible device, so it is described
  // like 03h/00h.
  if (base == 0x00 && sub == 0x01) {
    base = 0x03;
    sub = 0x00;
  }
  if (base < 0x01 || base > 0x11) return "Device base class unknown";
  return (std::string(base_class_name(base)) + " - " + subclass_name(base, sub)).substr(0, 80);
}

PciDescription describe_pci(const PciRecord& rec, const BoardIdDb& db) {
  PciDescription d;
  if (!rec.header) {
    // A record without a header is an empty slot; the FFh bytes in subsystem_id accompany the
    // "(Empty)" name.
    d.subsystem_id.fill(0xFF);
    d.name = "(Empty)";
    return d;
  }
  const PciHeader& h = *rec.header;
  const int vendor = u16(h, 0), device = u16(h, 2), revision = h[0x08];
  const bool type0 = (h[0x0E] & 0x7F) == 0;
  char name[80] = "";
  bool named = false;
  // Names are tried from specific to general: the special entry, the subsystem, vendor and device,
  // then the class. Each step runs while named is still false.
  if (rec.special_name) named = db.pcispecial(hex_ids(vendor, device), name, sizeof name) == 0;
  if (!named && type0 && u32(h, 0x2C) != 0) {
    const std::uint32_t sub = u32(h, 0x2C);
    // Swaps the bytes within each half, so subsystem 0xB0F30E11 is passed to eisa_id_text as
    // 0xF3B0110E.
    const std::uint32_t lo = ((sub & 0xFF) << 8) | ((sub >> 8) & 0xFF);
    const std::uint32_t hi = (((sub >> 16) & 0xFF) << 8) | ((sub >> 24) & 0xFF);
    const std::string text = eisa_id_text(hi << 16 | lo);
    std::memcpy(d.subsystem_id.data(), text.data(), std::min<std::size_t>(text.size(), 7));
    named = db.pcidevice_board_name(nullptr, text.c_str(), name, sizeof name) == 0;
  }
  if (!named) {
    // Reached when the subsystem lookup failed or was not tried, so an id that led to no name
    // isn't kept.
    d.subsystem_id.fill(0);
    // This device needs the special table just for revisions 10h to 1Fh; other revisions go on to
    // the ordinary lookup.
    if (vendor == 0x1000 && device == 0x000F && (revision >> 4) == 1)
      named = db.pcispecial(hex_ids(vendor, device), name, sizeof name) == 0;
  }
  if (!named) named = db.pcidevice_board_name(hex_ids(vendor, device).c_str(), nullptr, name, sizeof name) == 0;
  if (!named) {
    char base[3], subc[3], pi[3];
    std::snprintf(base, sizeof base, "%02X", h[0x0B]);
    std::snprintf(subc, sizeof subc, "%02X", h[0x0A]);
    std::snprintf(pi, sizeof pi, "%02X", h[0x09]);
    named = db.pciclass(name, sizeof name, base, subc, pi) == 0;
  }
  d.name = named ? std::string(name, strnlen(name, sizeof name)) : "PCI DEVICE";
  // Bits 0 and 1 of the command register enable I/O and memory decoding. With both off the device
  // counts as disabled, and the early return leaves ids, class code and ranges at their defaults.
  if (!(h[0x04] & 0x03)) {
    d.status = 3;
    d.class_description = "disabled";
    return d;
  }
  d.status = 2;
  // Stored in header order: programming interface, subclass, base class, then a zero byte.
  d.class_code = {h[0x09], h[0x0A], h[0x0B], 0};
  d.class_description = pci_class_description(h[0x0B], h[0x0A]);
  d.device_id = device;
  d.vendor_id = vendor;
  d.revision = revision;
  d.int_line = 255;
  if (type0) {
    // 255 stands for no interrupt line, and a register value of 0 is reported the same way.
    d.int_line = h[0x3C] != 0 ? h[0x3C] : 255;
    std::uint32_t bars[6];
    // The six address registers at 10h to 24h and the ROM register at 30h have this layout in type
    // 0 headers, so bridges get no ranges.
    for (int i = 0; i < 6; ++i) bars[i] = u32(h, 0x10 + 4 * i);
    d.ranges = bar_ranges(bars, u32(h, 0x30));
  }
  return d;
}

}  // namespace zagstdeqd
