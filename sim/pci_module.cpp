// The PCI core of the simulated server: the "$PCI" BIOS32 service and the PCI
// BIOS functions over the profile's configuration space, the lspci stand-in,
// /proc/bus/pci/BB/DD.F and /proc/vqxpci.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "framework/pcislot/vqxpci.h"
#include "platform/root.h"
#include "sim/pci.h"
#include "sim/simulator.h"

namespace torvex::sim {
namespace {

std::uint32_t parse_arg(const std::string& s, std::uint64_t max, const char* what) {
  auto v = parse_uint(s, max);
  if (!v) throw CommandError(std::string("bad ") + what + " \"" + s + "\"");
  return static_cast<std::uint32_t>(*v);
}

// Offers one PciModel through the configuration ports, the PCI BIOS entry, commands and generated
// files. layout() must run before start(), because it loads the model and settles the addresses
// that start() registers. A change made through the ports, pci-write or pci-remove ends in
// changed(), which rewrites the files. mu_ is not recursive, and write_lspci() and
// refresh_vqxpci() take it themselves, so they must be called with it released.
class PciModule : public Module {
 public:
  void layout(Simulator& sim) override {
    model_ = PciModel::from_profile(sim.profile());
    static const Section empty;
    const Section* sys = sim.profile().first("system");
    if (sys == nullptr) sys = &empty;
    publish_vqxpci_ = sys->get_bool("proc_vqxpci", true);
    base_ = static_cast<std::uint32_t>(sys->get_uint("pcibios_base", 0xF0000, 0xFFFFF));
    length_ = static_cast<std::uint32_t>(sys->get_uint("pcibios_length", 0x10000, 0x100000));
    offset_ = static_cast<std::uint32_t>(sys->get_uint("pcibios_offset", 0xE1A0, 0xFFFFF));
    // The entry point must fall inside the announced range; by default it is 0xF0000 + 0xE1A0 =
    // 0xFE1A0.
    if (offset_ >= length_) sys->fail("pcibios_offset", "must lie inside the service (below pcibios_length)");
    exclusive_irqs_ = static_cast<std::uint16_t>(sys->get_uint("pci_exclusive_irqs", 0, 0xFFFF));
    pcibios_ = sys->get_bool("pcibios", true);
    // With pcibios off, no service is announced here and start() registers no handler, but the
    // configuration ports keep working.
    if (pcibios_) {
      sim.reserve_memory_at(base_ + offset_, 16, "PCI BIOS entry");
      static const std::uint8_t code[] = {0xFA, 0x80, 0xFC, 0xB1, 0x75, 0x05, 0x32, 0xE4, 0xF8, 0xCB};
      sim.write_memory(base_ + offset_, code, sizeof code);
      sim.add_bios32_service(bios::kPciServiceId, base_, length_, offset_);
    }
    // The script only picks a ready-made file, so its four modes must match the names in
    // write_lspci(). More detail wins whatever the option order: -n -x gives x, and both -x -xxx
    // and -xxx -x give xxx.
    sim.add_tool("/usr/bin", "lspci",
                 "#!/bin/sh\n"
                 "# Stand-in of the simulated server: the profile's PCI functions.\n"
                 "d='" + root_path("/usr/share/torvexsim") + "'\n"
                 "mode=plain\n"
                 "for a in \"$@\"; do\n"
                 "  case \"$a\" in\n"
                 "    -*xxx*) mode=xxx ;;\n"
                 "    -*x*) [ $mode = xxx ] || mode=x ;;\n"
                 "    -*n*) [ $mode = plain ] && mode=n ;;\n"
                 "  esac\n"
                 "done\n"
                 "exec cat \"$d/lspci-$mode.txt\"\n");
    // Needs the loaded model; sim is passed because sim_ is not set until start().
    write_lspci(sim);
  }

  void start(Simulator& sim) override {
    sim_ = &sim;
    // Configuration mechanism #1: address register 0xCF8, data 0xCFC-0xCFF.
    sim.hw().add_ports(0xCF8, 8,
                       PortDevice{[this](std::uint16_t port, int width) { return config_in(port, width); },
                                  [this](std::uint16_t port, int width, std::uint32_t v) { config_out(port, width, v); }},
                       "PCI configuration");
    if (pcibios_)
      sim.add_bios_service(base_ + offset_,
                           [this](const devserve::UserMemory& f, bios::Call& c) { return call(f, c); });
    refresh_vqxpci();
    sim.add_show("pci", [this] {
      std::lock_guard<std::mutex> g(mu_);
      return model_.describe() + "/proc/vqxpci " + (publish_vqxpci_ ? "published" : "absent") + "\n";
    });
    sim.add_command("pci-read", "pci-read BB:DD.F REG [WIDTH]: reads configuration space",
                    [this](const std::vector<std::string>& a) {
                      if (a.size() < 2 || a.size() > 3) throw CommandError("usage: pci-read BB:DD.F REG [WIDTH]");
                      auto bdf = parse_bdf(a[0]);
                      if (!bdf) throw CommandError("bad function \"" + a[0] + "\"");
                      const auto reg = parse_arg(a[1], 0xFF, "register");
                      // A width of 0 or 3 gets past this limit, but read() refuses it before
                      // dividing by it. An absent function is no error here and shows as all ones.
                      const auto width = a.size() == 3 ? parse_arg(a[2], 4, "width") : 4;
                      std::uint32_t v = 0;
                      std::lock_guard<std::mutex> g(mu_);
                      if (!model_.read(bdf->first, bdf->second, static_cast<std::uint8_t>(reg),
                                       static_cast<int>(width), v))
                        throw CommandError("width must be 1, 2 or 4 and the register aligned to it");
                      char buf[16];
                      // Two digits for each byte, so width 2 shows 0x1000 and width 4 shows
                      // 0x00211000.
                      std::snprintf(buf, sizeof buf, "0x%0*x\n", static_cast<int>(width * 2), v);
                      return std::string(buf);
                    });
    sim.add_command("pci-write", "pci-write BB:DD.F REG WIDTH VALUE: changes configuration space",
                    [this](const std::vector<std::string>& a) {
                      if (a.size() != 4) throw CommandError("usage: pci-write BB:DD.F REG WIDTH VALUE");
                      auto bdf = parse_bdf(a[0]);
                      if (!bdf) throw CommandError("bad function \"" + a[0] + "\"");
                      const auto reg = parse_arg(a[1], 0xFF, "register");
                      const auto width = parse_arg(a[2], 4, "width");
                      const auto value = parse_arg(a[3], 0xFFFFFFFFu, "value");
                      {
                        // The inner block releases mu_ before changed(), which locks it again;
                        // holding it there would deadlock.
                        std::lock_guard<std::mutex> g(mu_);
                        if (!model_.write(bdf->first, bdf->second, static_cast<std::uint8_t>(reg),
                                          static_cast<int>(width), value))
                          throw CommandError("no such function, or bad width/alignment");
                      }
                      changed();
                      return std::string("ok\n");
                    });
    sim.add_command("pci-remove", "pci-remove BB:DD.F: the function disappears (reads as all ones)",
                    [this](const std::vector<std::string>& a) {
                      if (a.size() != 1) throw CommandError("usage: pci-remove BB:DD.F");
                      auto bdf = parse_bdf(a[0]);
                      if (!bdf) throw CommandError("bad function \"" + a[0] + "\"");
                      {
                        std::lock_guard<std::mutex> g(mu_);
                        auto* f = model_.find(bdf->first, bdf->second);
                        if (f == nullptr) throw CommandError("no function " + a[0]);
                        // Only the flag changes: the register bytes stay, and the slot's routing
                        // entry remains in the table. A second removal fails, since find() skips
                        // absent functions.
                        f->present = false;
                      }
                      changed();
                      return std::string("ok\n");
                    });
    sim.add_command("vqxpci", "vqxpci on|off|text: publishes or removes /proc/vqxpci, or prints its text",
                    [this](const std::vector<std::string>& a) {
                      if (a.size() == 1 && a[0] == "text") {
                        std::lock_guard<std::mutex> g(mu_);
                        return vqxpci_text();
                      }
                      if (a.size() != 1 || (a[0] != "on" && a[0] != "off"))
                        throw CommandError("usage: vqxpci on|off|text");
                      {
                        std::lock_guard<std::mutex> g(mu_);
                        publish_vqxpci_ = a[0] == "on";
                      }
                      refresh_vqxpci();
                      return std::string("ok\n");
                    });
  }

 private:
  // Call only after start(), since it uses sim_, and with mu_ released. The two steps lock
  // separately, so another change may come between them; each writes the state it then finds.
  void changed() {
    write_lspci(*sim_);
    refresh_vqxpci();
  }

  void write_lspci(Simulator& sim) {
    std::lock_guard<std::mutex> g(mu_);
    for (const char* mode : {"plain", "n", "x", "xxx"})
      sim.write_file(std::string("/usr/share/torvexsim/lspci-") + mode + ".txt", model_.lspci(mode));
    // /proc/bus/pci/BB/DD.F: each present function's configuration space.
    std::error_code ec;
    // Clearing the tree first drops the files of removed functions. Passing ec keeps a failed
    // removal from throwing.
    std::filesystem::remove_all(root_path("/proc/bus/pci"), ec);
    for (const auto& f : model_.functions()) {
      if (!f.present) continue;
      char path[64];
      std::snprintf(path, sizeof path, "/proc/bus/pci/%02x/%02x.%x", f.bus, f.dev, f.fn);
      // Built from iterators because the 256 bytes may contain zeros, which would end a C string.
      sim.write_file(path, std::string(f.cfg.begin(), f.cfg.end()));
    }
  }

  void refresh_vqxpci() {
    std::string text;
    bool publish;
    {
      // The flag and the text are taken under one lock so that they belong together; publishing
      // then works on these copies with mu_ released.
      std::lock_guard<std::mutex> g(mu_);
      publish = publish_vqxpci_;
      if (publish) text = vqxpci_text();
    }
    if (publish)
      sim_->nodes().publish_file(pcislot::kVqxpciPath, text);
    else
      sim_->nodes().unpublish_file(pcislot::kVqxpciPath);
  }

  // Gives all ones unless the access is valid. Address bit 31 enables the data ports, and width
  // must not be 0, since it divides. With 0x80007004 in the address register, bus is 0 and devfn
  // 0x70, and a word read at 0xCFE has off 2 and reads register 6.
  std::uint32_t config_in(std::uint16_t port, int width) {
    std::lock_guard<std::mutex> g(mu_);
    if (port < 0xCFC) return port == 0xCF8 && width == 4 ? config_address_ : 0xFFFFFFFFu;
    const unsigned off = port - 0xCFC;
    if ((config_address_ & 0x80000000u) == 0 || off % static_cast<unsigned>(width) != 0) return 0xFFFFFFFFu;
    std::uint32_t v = 0xFFFFFFFFu;
    const auto bus = static_cast<std::uint8_t>(config_address_ >> 16);
    const auto devfn = static_cast<std::uint8_t>(config_address_ >> 8);
    const auto reg = static_cast<std::uint8_t>((config_address_ & 0xFC) + off);
    if (!model_.read(bus, devfn, reg, width, v)) return 0xFFFFFFFFu;
    return v;
  }

  // Only a dword write to 0xCF8 sets the address; other writes below 0xCFC are ignored. A data
  // write decodes as in config_in() and, once stored, leaves the block to free mu_ before
  // changed() rewrites the files.
  void config_out(std::uint16_t port, int width, std::uint32_t value) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (port < 0xCFC) {
        if (port == 0xCF8 && width == 4) config_address_ = value;
        return;
      }
      const unsigned off = port - 0xCFC;
      if ((config_address_ & 0x80000000u) == 0 || off % static_cast<unsigned>(width) != 0) return;
      const auto bus = static_cast<std::uint8_t>(config_address_ >> 16);
      const auto devfn = static_cast<std::uint8_t>(config_address_ >> 8);
      const auto reg = static_cast<std::uint8_t>((config_address_ & 0xFC) + off);
      if (!model_.write(bus, devfn, reg, width, value)) return;
    }
    changed();
  }

  // The routing table as the health driver prints it (mu_ held).
  std::string vqxpci_text() {
    return pcislot::format_vqxpci(model_.routing(), [this](std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg,
                                                           int width, std::uint32_t& v) {
      return model_.read(bus, devfn, reg, width, v);
    });
  }

  // One PCI BIOS call (register conventions of PCI BIOS revision 2.1).
  int call(const devserve::UserMemory& f, bios::Call& c) {
    // Results go back in the registers: AH holds the status and the carry flag signals failure.
    // The return value is nonzero only when the caller's memory cannot be read or written, and AH
    // and the flags are then left as they were.
    bios::Regs& r = c.regs;
    const RomBuffers bufs(f, c);
    std::lock_guard<std::mutex> g(mu_);
    // Bit 7 of AL asks for the same function (the 32-bit calling form).
    const std::uint16_t ax = r.eax & 0xFF7F;
    const std::uint8_t bus = bios::bh(r), devfn = bios::bl(r);
    // Kept at 16 bits so that 0x100 is refused below instead of wrapping to register 0.
    const auto reg = static_cast<std::uint16_t>(r.edi & 0xFFFF);
    std::uint8_t status = bios::kSuccessful;
    std::uint32_t v = 0;
    switch (ax) {
      case bios::kPciBiosPresent:
        r.edx = 0x20494350;  // "PCI "
        r.eax = (r.eax & 0xFFFF0000u) | 0x01;  // AH 0, AL: configuration mechanism 1
        r.ebx = (r.ebx & 0xFFFF0000u) | 0x0210;  // interface level 2.10
        r.ecx = (r.ecx & 0xFFFFFF00u) | model_.last_bus();
        break;
      case bios::kFindPciDevice:
      case bios::kFindPciClassCode: {
        // 0xFFFF is what an absent function returns as its vendor, so it cannot be searched for.
        if (ax == bios::kFindPciDevice && (r.edx & 0xFFFF) == 0xFFFF) {
          status = bios::kBadVendorId;
          break;
        }
        status = bios::kDeviceNotFound;
        unsigned index = r.esi & 0xFFFF;
        for (auto& fn : model_.functions()) {
          if (!fn.present) continue;
          const std::uint32_t id = fn.cfg[0] | fn.cfg[1] << 8 | fn.cfg[2] << 16 | static_cast<std::uint32_t>(fn.cfg[3]) << 24;
          const std::uint32_t cls = fn.cfg[0x0B] << 16 | fn.cfg[0x0A] << 8 | fn.cfg[0x09];
          const bool match = ax == bios::kFindPciDevice
                                 ? id == ((r.edx & 0xFFFF) | (r.ecx & 0xFFFF) << 16)
                                 : cls == (r.ecx & 0xFFFFFF);
          // index falls only on a match, so SI = 1 passes over the first hit and returns the
          // second, in bus and devfn order. DX = 0x1000 with CX = 0x0021 looks for id 0x00211000.
          if (match && index-- == 0) {
            r.ebx = (r.ebx & 0xFFFF0000u) | static_cast<std::uint32_t>(fn.bus << 8 | fn.devfn());
            status = bios::kSuccessful;
            break;
          }
        }
        break;
      }
      case bios::kReadConfigByte:
      case bios::kReadConfigWord:
      case bios::kReadConfigDword: {
        const int width = ax == bios::kReadConfigByte ? 1 : ax == bios::kReadConfigWord ? 2 : 4;
        // An absent function succeeds with all ones, so a scanning caller sees an empty slot, not
        // an error.
        if (reg > 0xFF || !model_.read(bus, devfn, static_cast<std::uint8_t>(reg), width, v)) {
          status = bios::kBadRegisterNumber;
          break;
        }
        // Width 4 is separate because shifting a 32-bit value by 32 is undefined. A byte read uses
        // mask 0xFF and leaves the upper 24 bits of ECX alone.
        const std::uint32_t mask = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
        r.ecx = (r.ecx & ~mask) | v;
        break;
      }
      case bios::kWriteConfigByte:
      case bios::kWriteConfigWord:
      case bios::kWriteConfigDword: {
        const int width = ax == bios::kWriteConfigByte ? 1 : ax == bios::kWriteConfigWord ? 2 : 4;
        // Checked here because write() gives the same false for a bad register and an absent
        // function, and only the first is an error.
        if (reg > 0xFF || reg % width != 0) {
          status = bios::kBadRegisterNumber;
          break;
        }
        model_.write(bus, devfn, static_cast<std::uint8_t>(reg), width, r.ecx);  // absent: ignored
        break;
      }
      case bios::kGetIrqRoutingOptions: {
        bios::RouteBufferDesc desc;
        // The descriptor gives the routing buffer's size itself; it must lie
        // inside what the caller declared for EDI.
        if (!bufs.edi_fits(sizeof desc)) {
          status = bios::kBufferTooSmall;
          break;
        }
        if (!bufs.read_edi(&desc, sizeof desc)) return -EFAULT;
        const auto& table = model_.routing();
        const auto needed = static_cast<std::uint16_t>(table.size() * sizeof(bios::RouteEntry));
        if (desc.size < needed) {
          status = bios::kBufferTooSmall;
        } else if (needed > 0 && f.copy_to_user(desc.buffer, table.data(), needed) != 0) {
          return -EFAULT;
        } else {
          r.ebx = (r.ebx & 0xFFFF0000u) | exclusive_irqs_;
        }
        // The needed size goes back both on success and when the buffer is too small, so a caller
        // can retry with enough room.
        desc.size = needed;
        if (!bufs.write_edi(&desc, sizeof desc)) return -EFAULT;
        break;
      }
      default:
        status = bios::kFuncNotSupported;
    }
    // AH and the carry flag, bit 0 of EFLAGS, are set together so that callers may test either.
    bios::set_ah(r, status);
    if (status == bios::kSuccessful)
      r.eflags &= ~1u;
    else
      r.eflags |= 1u;
    return 0;
  }

  // Guards model_, config_address_ and publish_vqxpci_ once start() has registered the handlers.
  // The remaining fields are set in layout() or start() and only read later.
  std::mutex mu_;
  PciModel model_;
  Simulator* sim_ = nullptr;
  bool publish_vqxpci_ = true;
  bool pcibios_ = true;
  std::uint32_t base_ = 0, length_ = 0, offset_ = 0;
  std::uint16_t exclusive_irqs_ = 0;
  // Last dword written to 0xCF8, shared by all port users. mu_ covers one access, not the pair, so
  // a caller must itself keep others out between address and data.
  std::uint32_t config_address_ = 0;
};

}  // namespace

TORVEX_SIM_MODULE("pci", PciModule);

}  // namespace torvex::sim
