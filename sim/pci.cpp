/*
 * Turns the [pci] sections of a profile into in-memory configuration space and answers reads,
 * writes and listings from it. from_profile makes two passes: the first checks each section and
 * fills its 256 register bytes, the second builds the routing entries once the functions are
 * known. Listings take ids and classes from the register bytes, so a write shows up in the next
 * text. read and write go through find, which hides absent functions. Nothing here locks, so
 * callers that share a model must serialize access themselves.
 */
#include "sim/pci.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

namespace torvex::sim {

// The trailing %c makes sscanf return 4 when something follows the function digit, so only an
// exact match yields 3. "00:0e.0" gives bus 0 and devfn 0x0e << 3 | 0 = 0x70; "00:20.0" is refused
// because a device number has five bits.
std::optional<std::pair<std::uint8_t, std::uint8_t>> parse_bdf(const std::string& text) {
  unsigned bus, dev, fn;
  char tail;
  if (std::sscanf(text.c_str(), "%2x:%2x.%1x%c", &bus, &dev, &fn, &tail) != 3) return std::nullopt;
  if (bus > 0xFF || dev > 0x1F || fn > 7) return std::nullopt;
  return std::make_pair(static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(dev << 3 | fn));
}

namespace {

// Stores the low 16 bits little-endian, as configuration space requires: 0x1000 at 0x00 gives 00
// 10. at must not exceed 0xFE.
void put16(std::array<std::uint8_t, 256>& c, int at, std::uint32_t v) {
  c[at] = v & 0xFF;
  c[at + 1] = (v >> 8) & 0xFF;
}

const char* class_name(std::uint32_t cls) {
  switch (cls >> 8) {
    case 0x0100: return "SCSI storage controller";
    case 0x0101: return "IDE interface";
    case 0x0104: return "RAID bus controller";
    case 0x0180: return "Mass storage controller";
    case 0x0200: return "Ethernet controller";
    case 0x0300: return "VGA compatible controller";
    case 0x0600: return "Host bridge";
    case 0x0601: return "ISA bridge";
    case 0x0604: return "PCI bridge";
    case 0x0880: return "System peripheral";
    case 0x0c03: return "USB Controller";
    case 0x0c04: return "Fibre Channel";
    default: return nullptr;
  }
}

// A key that from_profile reads must also be in this set, or profiles that use it are refused as
// having an unknown key.
const std::set<std::string> kKeys = {"name",     "vendor",    "device",      "class",   "revision", "subvendor",
                                     "subdevice", "irq_line", "irq_pin",     "secondary", "subordinate",
                                     "primary",  "slot",      "link",        "bitmap",  "cfg",     "empty"};

}  // namespace

PciModel PciModel::from_profile(const Profile& profile) {
  PciModel m;
  struct Route {
    std::uint8_t bus, dev;
    const Section* s;
  };
  std::vector<Route> routes;
  for (const Section* s : profile.of_type("pci")) {
    auto bdf = parse_bdf(s->arg);
    if (!bdf) throw ProfileError(s->where + ": [pci " + s->arg + "]: expected [pci BB:DD.F] in hexadecimal");
    for (auto& [k, v] : s->entries)
      if (!kKeys.count(k)) s->fail(k, "unknown key");
    PciFunction f;
    f.bus = bdf->first;
    f.dev = bdf->second >> 3;
    f.fn = bdf->second & 7;
    // find() would not do here, since it skips absent functions and an empty slot must also count
    // as a duplicate.
    for (auto& o : m.functions_)
      if (o.bus == f.bus && o.devfn() == f.devfn()) throw ProfileError(s->where + ": " + s->arg + " listed twice");
    f.name = s->get("name", "");
    const std::string empty = s->get("empty", "no");
    if (empty != "yes" && empty != "no") s->fail("empty", "expected yes or no");
    f.present = empty == "no";
    if (!f.present && !s->has("slot")) s->fail("empty", "an empty slot needs its routing entry (\"slot\")");
    auto& c = f.cfg;
    put16(c, 0x00, static_cast<std::uint32_t>(f.present ? s->get_uint("vendor", 0xFFFE) : 0xFFFF));
    put16(c, 0x02, static_cast<std::uint32_t>(f.present ? s->get_uint("device", 0xFFFF) : 0xFFFF));
    put16(c, 0x04, 0x0007);  // I/O, memory, bus master
    put16(c, 0x06, 0x0290);
    c[0x08] = static_cast<std::uint8_t>(s->get_uint("revision", 0, 0xFF));
    // The 24-bit class is split low byte first: 0x060400 puts 00 at 0x09, 04 at 0x0A and 06 at
    // 0x0B.
    const auto cls = static_cast<std::uint32_t>(s->get_uint("class", 0xFF0000, 0xFFFFFF));
    c[0x09] = cls & 0xFF;
    c[0x0A] = (cls >> 8) & 0xFF;
    c[0x0B] = (cls >> 16) & 0xFF;
    c[0x0D] = 0x40;  // latency timer
    const bool bridge = (cls >> 8) == 0x0604;
    c[0x0E] = bridge ? 0x01 : 0x00;
    if (bridge) {
      const auto sec = s->get_uint("secondary", 0xFF);
      c[0x18] = static_cast<std::uint8_t>(s->get_uint("primary", f.bus, 0xFF));
      c[0x19] = static_cast<std::uint8_t>(sec);
      c[0x1A] = static_cast<std::uint8_t>(s->get_uint("subordinate", sec, 0xFF));
      if (sec <= f.bus) s->fail("secondary", "must be above the bridge's own bus");
    } else {
      if (s->has("secondary")) s->fail("secondary", "only a PCI bridge (class 0x0604xx) has a secondary bus");
      put16(c, 0x2C, static_cast<std::uint32_t>(s->get_uint("subvendor", 0, 0xFFFF)));
      put16(c, 0x2E, static_cast<std::uint32_t>(s->get_uint("subdevice", 0, 0xFFFF)));
    }
    c[0x3C] = static_cast<std::uint8_t>(s->get_uint("irq_line", 0, 0xFF));
    c[0x3D] = static_cast<std::uint8_t>(s->get_uint("irq_pin", 1, 4));
    // Raw bytes come last and so override whatever the named keys stored. "40: 01 02 03" sets 0x40
    // to 0x42.
    for (auto& line : s->all("cfg")) {
      auto colon = line.find(':');
      auto reg = colon == std::string::npos ? std::nullopt : parse_uint("0x" + line.substr(0, colon), 0xFF);
      if (!reg) s->fail("cfg", "expected \"RR: bb bb ...\" (hexadecimal), got \"" + line + "\"");
      std::istringstream in(line.substr(colon + 1));
      std::string tok;
      // Wider than a byte, so it can reach 0x100 and be caught instead of wrapping to 0: "ff: 01"
      // is accepted, "ff: 01 02" fails. Using *reg here relies on fail() not returning.
      std::size_t at = *reg;
      while (in >> tok) {
        auto b = tok.size() <= 2 ? parse_uint("0x" + tok, 0xFF) : std::nullopt;
        if (!b || at > 0xFF) s->fail("cfg", "bad byte or past register 0xff in \"" + line + "\"");
        c[at++] = static_cast<std::uint8_t>(*b);
      }
    }
    if (s->has("slot")) routes.push_back({f.bus, f.dev, s});
    m.functions_.push_back(f);
  }
  // Listings and the PCI BIOS searches walk this order, so the index of a search hit depends on
  // it.
  std::sort(m.functions_.begin(), m.functions_.end(), [](const PciFunction& a, const PciFunction& b) {
    return a.bus != b.bus ? a.bus < b.bus : a.devfn() < b.devfn();
  });
  // Multi-function devices.
  for (auto& f : m.functions_)
    for (auto& g : m.functions_)
      if (g.bus == f.bus && g.dev == f.dev && g.fn != 0) {
        // Software probes functions 1 to 7 only when bit 7 of function 0's header type is set.
        // This runs after the cfg lines, so a raw byte at 0x0E cannot clear it. Without a present
        // function 0 nothing is marked.
        if (auto* f0 = m.find(f.bus, static_cast<std::uint8_t>(f.dev << 3))) f0->cfg[0x0E] |= 0x80;
      }
  for (auto& r : routes) {
    for (auto& e : m.routing_)
      if (e.bus == r.bus && (e.devfn >> 3) == r.dev)
        r.s->fail("slot", "device already has a routing entry");
    bios::RouteEntry e{};
    e.bus = r.bus;
    // Routing is per device, so the function bits stay zero; describe() later uses this devfn to
    // look at function 0.
    e.devfn = static_cast<std::uint8_t>(r.dev << 3);
    const auto link = static_cast<std::uint8_t>(r.s->get_uint("link", 0x60, 0xFF));
    const auto bitmap = static_cast<std::uint16_t>(r.s->get_uint("bitmap", 0xDEB8, 0xFFFF));
    e.inta = {link, bitmap};
    // The four pins get consecutive links: 0x60 gives 0x60, 0x61, 0x62 and 0x63. Link 0 means not
    // connected, so pins B to D keep the zeros from e{}.
    if (link != 0) {
      e.intb = {static_cast<std::uint8_t>(link + 1), bitmap};
      e.intc = {static_cast<std::uint8_t>(link + 2), bitmap};
      e.intd = {static_cast<std::uint8_t>(link + 3), bitmap};
    }
    e.slot = static_cast<std::uint8_t>(r.s->get_uint("slot", 0xFF));
    m.routing_.push_back(e);
  }
  return m;
}

// The pointer leads into functions_, so it is valid only while that vector is neither resized nor
// replaced.
PciFunction* PciModel::find(std::uint8_t bus, std::uint8_t devfn) {
  for (auto& f : functions_)
    if (f.bus == bus && f.devfn() == devfn && f.present) return &f;
  return nullptr;
}

bool PciModel::read(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, int width, std::uint32_t& value) const {
  // Alignment also bounds the access: the last dword register is 0xFC, so reg + width never passes
  // 256.
  if ((width != 1 && width != 2 && width != 4) || reg % width != 0) return false;
  auto* f = const_cast<PciModel*>(this)->find(bus, devfn);
  if (f == nullptr) {
    value = width == 4 ? 0xFFFFFFFFu : (width == 2 ? 0xFFFFu : 0xFFu);
    return true;
  }
  value = 0;
  // Highest byte first, so the lowest register ends up in the low bits: 00 10 21 00 reads as
  // 0x00211000.
  for (int i = width - 1; i >= 0; --i) value = value << 8 | f->cfg[reg + i];
  return true;
}

bool PciModel::write(std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, int width, std::uint32_t value) {
  if ((width != 1 && width != 2 && width != 4) || reg % width != 0) return false;
  auto* f = find(bus, devfn);
  if (f == nullptr) return false;
  // Bytes are stored as given, with no read-only registers, so even the ids and the class can
  // change.
  for (int i = 0; i < width; ++i) f->cfg[reg + i] = (value >> (8 * i)) & 0xFF;
  return true;
}

std::uint8_t PciModel::last_bus() const {
  std::uint8_t last = 0;
  for (auto& f : functions_) {
    last = std::max(last, f.bus);
    // A bridge counts with its subordinate bus even if nothing is listed there: subordinate 2 on
    // bus 0 gives 2. The mask drops the multi-function bit. Absent functions count too, so a
    // removal does not lower the result.
    if ((f.cfg[0x0E] & 0x7F) == 1) last = std::max(last, f.cfg[0x1A]);
  }
  return last;
}

std::string PciModel::lspci(const std::string& mode) const {
  std::string out;
  char buf[160];
  for (auto& f : functions_) {
    if (!f.present) continue;
    const std::uint32_t cls = f.cfg[0x0B] << 16 | f.cfg[0x0A] << 8 | f.cfg[0x09];
    const unsigned vendor = f.cfg[0] | f.cfg[1] << 8, device = f.cfg[2] | f.cfg[3] << 8;
    std::snprintf(buf, sizeof buf, "%02x:%02x.%x ", f.bus, f.dev, f.fn);
    out += buf;
    if (mode == "n") {
      std::snprintf(buf, sizeof buf, "%04x: %04x:%04x", cls >> 8, vendor, device);
      out += buf;
    } else {
      const char* cn = class_name(cls);
      if (cn != nullptr) {
        out += cn;
      } else {
        std::snprintf(buf, sizeof buf, "Class %04x", cls >> 8);
        out += buf;
      }
      out += ": ";
      if (!f.name.empty()) {
        out += f.name;
      } else {
        std::snprintf(buf, sizeof buf, "Device %04x:%04x", vendor, device);
        out += buf;
      }
    }
    if (f.cfg[0x08] != 0) {
      std::snprintf(buf, sizeof buf, " (rev %02x)", f.cfg[0x08]);
      out += buf;
    }
    out += "\n";
    const int bytes = mode == "x" ? 64 : (mode == "xxx" ? 256 : 0);
    for (int row = 0; row < bytes; row += 16) {
      std::snprintf(buf, sizeof buf, "%02x:", row);
      out += buf;
      for (int i = 0; i < 16; ++i) {
        std::snprintf(buf, sizeof buf, " %02x", f.cfg[row + i]);
        out += buf;
      }
      out += "\n";
    }
    if (bytes > 0) out += "\n";
  }
  return out;
}

std::string PciModel::describe() const {
  std::string out;
  char buf[200];
  for (auto& f : functions_) {
    const unsigned vendor = f.cfg[0] | f.cfg[1] << 8, device = f.cfg[2] | f.cfg[3] << 8;
    const std::uint32_t cls = f.cfg[0x0B] << 16 | f.cfg[0x0A] << 8 | f.cfg[0x09];
    std::string slot = "-";
    for (auto& e : routing_) {
      if (e.bus == f.bus && (e.devfn >> 3) == f.dev) slot = std::to_string(e.slot);
      std::uint32_t bridge_class = 0, secondary = 0;
      // Looks one bridge deep. Class and revision 0x06040001 shifted by 16 leave 0x0604, and byte
      // 1 of the dword at 0x18 is the secondary bus. The first bridge match stays unless a later
      // entry for the device itself replaces it.
      if (slot == "-" && read(e.bus, e.devfn, 0x08, 4, bridge_class) && (bridge_class >> 16) == 0x0604 &&
          read(e.bus, e.devfn, 0x18, 4, secondary) && ((secondary >> 8) & 0xFF) == f.bus)
        slot = std::to_string(e.slot) + " (behind bridge)";
    }
    std::snprintf(buf, sizeof buf, "%02x:%02x.%x %04x:%04x class %06x slot %s%s %s\n", f.bus, f.dev, f.fn, vendor,
                  device, cls, slot.c_str(), f.present ? "" : " (removed)", f.name.c_str());
    out += buf;
  }
  out += "routing table: " + std::to_string(routing_.size()) + " entries\n";
  return out;
}

}  // namespace torvex::sim
