// The simulated server's health hardware and ROM: the management ASIC, the
// maker's ROM services and tables, the ROM environment variables (NVRAM),
// SMBIOS and the system information table, and the machine ports the health
// driver touches.
//
// Profile sections (module "health"; every one optional):
//
//   [rom]                      the maker's ROM services for the health driver
//   signature = yes            "TORVEX" at 0xFFFEA
//   system_id = 0x004a110e     EISA system id (u32): read on port 0xC80, and
//                              behind the "$" 0E 11 signature when evs = yes
//   evt = yes                  "$EVT" service (event-log functions E800-E804;
//                              until they exist every one answers AH 89h)
//   cru = yes                  "$CRU" service (below)
//   cru_functions = 4 5 6 8    CRU functions (AH) the ROM offers
//   clm = no                   "$CLM": the INT 15h-type functions through the
//                              BIOS32 directory
//   evs = no                   "$EVS": the same entry of the second generation
//   ext_table = yes            "32OS" extension table in the F000 segment
//   shaft = 24 53 48 46 ...    the "$SHF" table, raw bytes (lines appended)
//   shaft_directory = yes      listed in the BIOS32 directory (no: only found
//                              by the signature search in C8000h-CFFFFh)
//   shp = 24 53 48 50 ...      the "$SHP" patch table, raw bytes
//
//   [nvram]                    the INT 15h-type function table at F000:F859
//   ev = JXHSTS 31             a ROM environment variable: name, hex bytes
//   text = JXHLS1 Rack 12      a variable given as text (no terminating NUL)
//
//   [health]                   machine ports
//   port61 = 0x00              value of the NMI status/control port 0x61
//
//   [smbios]                   SMBIOS entry point: version = 2.3
//   [smbios TYPE]              one structure: handle = N (default: its
//                              position), data = hex bytes of the formatted
//                              area after the 4-byte header, at = OFFSET: hex
//                              bytes (a patch), string = text (repeatable)
//   [romtable]                 "!SIT": pointer = yes (the word at F8026h),
//                              ext = no (a "$SIT" entry in "32OS")
//   [romtable TYPE]            one "!SIT" record: data = hex bytes, at = ...
//
// The ASIC is the PCI function 0E11:A0F0 (first generation) or 0E11:B203
// (second); its I/O window (base register 0) and memory window (base register
// 1) are one 256-byte register file.
//
// ROM functions: D8A4h reads a variable (ESI name, EDI buffer, ECX its size;
// ECX returns the variable's size, at most ECX bytes are copied), D8A5h writes
// one (ECX bytes from EDI). Status (AH, with the carry): 86h function not
// supported, 88h no such variable or a value above 512 bytes, 8Ah a buffer
// outside the sizes the call declared. The variables live in
// /var/lib/torvexsim/nvram under the root.
//
// CRU service (AH function, AL sub-function): a function the profile does not
// offer answers carry with AH 1; function 6 is the internal health LED (sub 4
// reads its state into AL, subs 1-3 set it), function 8 the enclosure
// interface (subs 1 and 2 start and stop, 4 reads a value into AL); other
// offered functions succeed. "health cru status F AH" makes function F answer
// AH (carry clear) until "off".
//
// Control ("torvexsim ctl health ..."): see kUsage.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/root.h"
#include "sim/health/rom_image.h"
#include "sim/module.h"
#include "sim/pci.h"
#include "sim/simulator.h"

namespace torvex::sim::health {
namespace {

constexpr const char* kUsage =
    "health COMMAND...: the simulated health hardware and ROM\n"
    "  health ev NAME [HEX...]      reads or sets a ROM environment variable\n"
    "  health nvram                 every ROM environment variable\n"
    "  health ports                 the last port writes of the machine\n"
    "  health reports               what drivers reported (panic, halted processor, shutdown)\n"
    "  health port61 VALUE          value of port 0x61\n"
    "  health cru                   CRU state; health cru status FUNC AH|off forces an answer\n"
    "  health reboot|halt|poweroff  the operating system reboots, halts or powers off";

constexpr std::uint64_t kInt15Entry = 0xFF859;
constexpr std::uint64_t kSignatureAt = 0xFFFEA;
constexpr std::uint64_t kSitPointer = 0xF8026;
constexpr std::size_t kMaxVariable = 512;
constexpr std::uint8_t kNotSupported = 0x86;
constexpr std::uint8_t kNoVariable = 0x88;
constexpr std::uint8_t kLogNotOffered = 0x89;

std::uint32_t service_id(const char* s) {
  return static_cast<std::uint32_t>(s[0]) | static_cast<std::uint32_t>(s[1]) << 8 |
         static_cast<std::uint32_t>(s[2]) << 16 | static_cast<std::uint32_t>(s[3]) << 24;
}

std::string hex_text(const std::vector<std::uint8_t>& v) {
  std::string out;
  char b[4];
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02x" : " %02x", v[i]);
    out += b;
  }
  return out;
}

std::string hex32(std::uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

std::uint64_t number(const std::string& v, std::uint64_t max) {
  auto n = parse_uint(v, max);
  if (!n) throw CommandError("bad number \"" + v + "\"");
  return *n;
}

bool valid_name(const std::string& n) {
  if (n.empty() || n.size() > 16) return false;
  for (char c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

class HealthModule : public Module {
 public:
  void layout(Simulator& sim) override {
    const Profile& p = sim.profile();
    rom_ = p.first("rom");
    nvram_ = p.first("nvram");
    const Section* health = p.first("health");
    find_asic(p);
    static const Section empty;
    if (health == nullptr) health = &empty;
    port61_ = static_cast<std::uint8_t>(health->get_uint("port61", 0, 0xFF));
    if (nvram_ != nullptr) load_variables(*nvram_);
    if (rom_ != nullptr) layout_rom(sim, *rom_);
    if (nvram_ != nullptr) {
      sim.reserve_memory_at(kInt15Entry, 16, "INT 15h entry");
      const std::uint8_t iret = 0xCF;
      sim.write_memory(kInt15Entry, &iret, 1);
    }
    layout_tables(sim);
  }

  void start(Simulator& sim) override {
    sim_ = &sim;
    if (nvram_ != nullptr) sim.add_bios_service(kInt15Entry, int15_service());
    for (std::uint64_t e : extra_int15_) sim.add_bios_service(e, int15_service());
    if (evt_entry_ != 0)
      sim.add_bios_service(evt_entry_, [](const devserve::UserMemory&, bios::Call& c) {
        rom_status(c.regs, kLogNotOffered);
        return 0;
      });
    if (cru_entry_ != 0)
      sim.add_bios_service(cru_entry_, [this](const devserve::UserMemory&, bios::Call& c) { return cru(c.regs); });
    if (rom_ != nullptr || asic_) add_ports(sim);
    if (asic_) add_asic(sim);
    save_variables();
    add_commands(sim);
  }

 private:
  // ---- layout ----

  void find_asic(const Profile& p) {
    PciModel pci = PciModel::from_profile(p);
    for (auto& f : pci.functions()) {
      const std::uint16_t vendor = static_cast<std::uint16_t>(f.cfg[0] | f.cfg[1] << 8);
      const std::uint16_t device = static_cast<std::uint16_t>(f.cfg[2] | f.cfg[3] << 8);
      if (vendor != 0x0E11 || (device != 0xA0F0 && device != 0xB203)) continue;
      asic_ = true;
      generation_ = device == 0xB203 ? 2 : 1;
      auto dword = [&](int at) {
        return static_cast<std::uint32_t>(f.cfg[at] | f.cfg[at + 1] << 8 | f.cfg[at + 2] << 16) |
               static_cast<std::uint32_t>(f.cfg[at + 3]) << 24;
      };
      const std::uint32_t bar0 = dword(0x10), bar1 = dword(0x14);
      io_base_ = (bar0 & 1) ? (bar0 & 0xFFF0) : 0;
      mem_base_ = (bar1 & 1) ? 0 : (bar1 & ~0xFu);
      return;
    }
  }

  void load_variables(const Section& s) {
    for (auto& [k, v] : s.entries) {
      if (k != "ev" && k != "text") continue;
      std::istringstream in(v);
      std::string name;
      in >> name;
      if (!valid_name(name)) s.fail(k, "expected a variable name, then its value");
      std::vector<std::uint8_t> bytes;
      if (k == "ev") {
        std::string rest;
        std::getline(in, rest);
        bytes = hex_bytes(s, k, rest);
      } else {
        std::string rest;
        std::getline(in, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        bytes.assign(rest.begin(), rest.end());
      }
      if (bytes.size() > kMaxVariable) s.fail(k, "a variable holds at most 512 bytes");
      variables_[name] = bytes;
    }
  }

  std::uint64_t place(Simulator& sim, std::uint64_t lo, std::uint64_t hi, std::size_t size, const std::string& owner,
                      const std::vector<std::uint8_t>& bytes) {
    const std::uint64_t at = sim.reserve_memory(lo, hi, size, 16, owner);
    if (!bytes.empty()) sim.write_memory(at, bytes.data(), bytes.size());
    return at;
  }

  std::vector<std::uint8_t> appended_hex(const Section& s, const std::string& key) {
    std::vector<std::uint8_t> out;
    for (auto& line : s.all(key)) {
      auto b = hex_bytes(s, key, line);
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }

  void layout_rom(Simulator& sim, const Section& rom) {
    system_id_ = static_cast<std::uint32_t>(rom.get_uint("system_id", 0x0001110E, 0xFFFFFFFFu));
    if (rom.get_bool("signature", true)) {
      sim.reserve_memory_at(kSignatureAt, 6, "ROM signature");
      sim.write_memory(kSignatureAt, "TORVEX", 6);
    }
    // The health-hardware table and its patch table.
    for (const char* key : {"shaft", "shp"}) {
      auto bytes = appended_hex(rom, key);
      if (bytes.empty()) continue;
      const bool shaft = std::strcmp(key, "shaft") == 0;
      const bool directory = rom.get_bool(shaft ? "shaft_directory" : "shp_directory", true);
      const std::uint64_t at = directory ? place(sim, 0xE0000, 0xF0000, bytes.size(), key, bytes)
                                         : place(sim, 0xC8000, 0xD0000, bytes.size(), key, bytes);
      if (directory)
        sim.add_bios32_service(service_id(shaft ? "$SHF" : "$SHP"), static_cast<std::uint32_t>(at),
                               static_cast<std::uint32_t>(bytes.size()), 0);
    }
    static const std::vector<std::uint8_t> retf = {0xCB};
    if (rom.get_bool("evt", true)) {
      evt_entry_ = place(sim, 0xE0000, 0xF0000, 0x2000, "$EVT service", retf);
      sim.add_bios32_service(service_id("$EVT"), static_cast<std::uint32_t>(evt_entry_), 0x2000, 0);
    }
    if (rom.get_bool("cru", true)) {
      cru_entry_ = place(sim, 0xE0000, 0xF0000, 0x1000, "$CRU service", retf);
      sim.add_bios32_service(service_id("$CRU"), static_cast<std::uint32_t>(cru_entry_), 0x1000, 0);
      std::istringstream in(rom.get("cru_functions", "4 5 6 8"));
      std::string f;
      while (in >> f) {
        auto n = parse_uint(f, 0xFF);
        if (!n) rom.fail("cru_functions", "expected function numbers 0-255");
        cru_functions_.push_back(static_cast<std::uint8_t>(*n));
      }
    }
    for (const char* svc : {"clm", "evs"}) {
      if (!rom.get_bool(svc, false)) continue;
      const std::string id = std::string("$") + static_cast<char>(std::toupper(svc[0])) +
                             static_cast<char>(std::toupper(svc[1])) + static_cast<char>(std::toupper(svc[2]));
      const std::uint64_t at = place(sim, 0xE0000, 0xF0000, 16, id + " service", retf);
      sim.add_bios32_service(service_id(id.c_str()), static_cast<std::uint32_t>(at), 16, 0);
      extra_int15_.push_back(at);
    }
    if (rom.get_bool("evs", false)) {
      // "$" 0E 11 and two product bytes: the virtual EISA system id.
      std::vector<std::uint8_t> sig = {'$'};
      for (int i = 0; i < 4; ++i) sig.push_back(static_cast<std::uint8_t>(system_id_ >> (8 * i)));
      place(sim, 0xE0000, 0xF0000, sig.size(), "virtual EISA id", sig);
    }
  }

  void layout_tables(Simulator& sim) {
    const Profile& p = sim.profile();
    const Section* smb = nullptr;
    const Section* sit = nullptr;
    for (const Section* s : p.of_type("smbios"))
      if (s->arg.empty()) smb = s;
    for (const Section* s : p.of_type("romtable"))
      if (s->arg.empty()) sit = s;
    auto structures = smbios_from_profile(p);
    if (!structures.empty()) {
      std::uint8_t major = 2, minor = 3;
      if (smb != nullptr) {
        const std::string v = smb->get("version", "2.3");
        const auto dot = v.find('.');
        auto ma = parse_uint(v.substr(0, dot), 9);
        auto mi = dot == std::string::npos ? std::optional<std::uint64_t>() : parse_uint(v.substr(dot + 1), 15);
        if (!ma || !mi) smb->fail("version", "expected MAJOR.MINOR");
        major = static_cast<std::uint8_t>(*ma);
        minor = static_cast<std::uint8_t>(*mi);
      }
      auto table = smbios_table(structures);
      const std::uint64_t table_at = place(sim, 0xE0000, 0xF0000, table.size(), "SMBIOS table", table);
      auto entry = smbios_entry_point(structures, table, static_cast<std::uint32_t>(table_at), major, minor);
      place(sim, 0xF0000, 0xF8000, entry.size(), "SMBIOS entry point", entry);
      smbios_count_ = structures.size();
    }
    auto records = rom_records_from_profile(p);
    std::vector<ExtEntry> ext;
    if (!records.empty() || sit != nullptr) {
      auto table = sit_table(records);
      const std::uint64_t at = place(sim, 0xF8100, 0xFC000, table.size(), "!SIT table", table);
      if (sit == nullptr || sit->get_bool("pointer", true)) {
        sim.reserve_memory_at(kSitPointer, 2, "!SIT pointer");
        const std::uint16_t off = static_cast<std::uint16_t>(at - 0xF0000);
        sim.write_memory(kSitPointer, &off, 2);
      }
      if (sit != nullptr && sit->get_bool("ext", false)) {
        ExtEntry e{{'$', 'S', 'I', 'T'}, static_cast<std::uint32_t>(at), static_cast<std::uint16_t>(table.size())};
        ext.push_back(e);
      }
      sit_count_ = records.size();
    }
    if (rom_ != nullptr && rom_->get_bool("ext_table", true)) {
      auto table = ext_table(ext);
      place(sim, 0xF0000, 0xF8000, table.size(), "32OS extension table", table);
    }
  }

  // ---- ports and the ASIC ----

  void add_ports(Simulator& sim) {
    sim.hw().add_ports(0x61, 1, PortDevice{[this](std::uint16_t, int) -> std::uint32_t {
                                             std::lock_guard<std::mutex> g(mu_);
                                             return port61_;
                                           },
                                           nullptr},
                       "NMI status and control");
    sim.hw().add_ports(0x70, 2, PortDevice{[this](std::uint16_t port, int) -> std::uint32_t {
                                             std::lock_guard<std::mutex> g(mu_);
                                             return port == 0x70 ? rtc_index_ : 0xFF;
                                           },
                                           [this](std::uint16_t port, int, std::uint32_t v) {
                                             std::lock_guard<std::mutex> g(mu_);
                                             if (port == 0x70) rtc_index_ = static_cast<std::uint8_t>(v);
                                           }},
                       "real-time clock");
    sim.hw().add_ports(0xF0, 1, PortDevice{nullptr, nullptr}, "coprocessor error latch");
    sim.hw().add_ports(0xC80, 4, PortDevice{[this](std::uint16_t port, int width) -> std::uint32_t {
                                              return system_id_ >> (8 * (port - 0xC80)) &
                                                     (width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1);
                                            },
                                            nullptr},
                       "EISA system id");
  }

  std::uint32_t asic_read(std::uint64_t off, int width) {
    std::lock_guard<std::mutex> g(mu_);
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
      const std::uint64_t at = off + static_cast<std::uint64_t>(i);
      v |= static_cast<std::uint32_t>(at < asic_regs_.size() ? asic_regs_[at] : 0xFF) << (8 * i);
    }
    return v;
  }

  void asic_write(std::uint64_t off, int width, std::uint32_t value) {
    std::lock_guard<std::mutex> g(mu_);
    for (int i = 0; i < width; ++i) {
      const std::uint64_t at = off + static_cast<std::uint64_t>(i);
      if (at < asic_regs_.size()) asic_regs_[at] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }

  void add_asic(Simulator& sim) {
    if (io_base_ != 0)
      sim.hw().add_ports(static_cast<std::uint16_t>(io_base_), 256,
                         PortDevice{[this](std::uint16_t port, int width) { return asic_read(port - io_base_, width); },
                                    [this](std::uint16_t port, int width, std::uint32_t v) {
                                      asic_write(port - io_base_, width, v);
                                    }},
                         "health ASIC");
    if (mem_base_ != 0)
      sim.hw().add_window(mem_base_, 256,
                          WindowDevice{[this](std::uint64_t off, int width) { return asic_read(off, width); },
                                       [this](std::uint64_t off, int width, std::uint32_t v) { asic_write(off, width, v); }},
                          "health ASIC");
  }

  // ---- ROM functions ----

  BiosService int15_service() {
    return [this](const devserve::UserMemory& mem, bios::Call& c) { return int15(mem, c); };
  }

  int int15(const devserve::UserMemory& mem, bios::Call& c) {
    bios::Regs& r = c.regs;
    const RomBuffers bufs(mem, c);
    const std::uint16_t ax = static_cast<std::uint16_t>(r.eax);
    if (ax != 0xD8A4 && ax != 0xD8A5) {
      rom_status(r, kNotSupported);
      return 0;
    }
    std::string name;
    if (!bufs.esi_string(name, 64)) {
      // No terminated name inside the declared buffer (or a bad address).
      rom_status(r, bios::kBufferBounds);
      return 0;
    }
    const std::uint32_t size = r.ecx & 0xFFFF;
    std::lock_guard<std::mutex> g(mu_);
    auto it = variables_.find(name);
    if (it == variables_.end()) {
      rom_status(r, kNoVariable);
      return 0;
    }
    if (ax == 0xD8A4) {
      const std::size_t n = std::min<std::size_t>(size, it->second.size());
      if (!bufs.edi_fits(n)) {
        rom_status(r, bios::kBufferBounds);
        return 0;
      }
      if (n > 0 && !bufs.write_edi(it->second.data(), n)) return -EFAULT;
      r.ecx = (r.ecx & 0xFFFF0000u) | static_cast<std::uint32_t>(it->second.size());
      rom_status(r, 0);
      return 0;
    }
    if (size > kMaxVariable) {
      rom_status(r, kNoVariable);
      return 0;
    }
    std::vector<std::uint8_t> value(size);
    if (!bufs.edi_fits(size)) {
      rom_status(r, bios::kBufferBounds);
      return 0;
    }
    if (size > 0 && !bufs.read_edi(value.data(), size)) return -EFAULT;
    it->second = std::move(value);
    save_variables_locked();
    rom_status(r, 0);
    return 0;
  }

  int cru(bios::Regs& r) {
    const std::uint8_t fn = bios::ah(r), sub = bios::al(r);
    std::lock_guard<std::mutex> g(mu_);
    if (std::find(cru_functions_.begin(), cru_functions_.end(), fn) == cru_functions_.end()) {
      rom_status(r, 1);
      return 0;
    }
    if (auto f = cru_forced_.find(fn); f != cru_forced_.end()) {
      bios::set_ah(r, f->second);
      r.eflags &= ~1u;
      return 0;
    }
    if (fn == 6) {
      if (sub == 4)
        bios::set_al(r, led_);
      else if (sub >= 1 && sub <= 3)
        led_ = sub;
    } else if (fn == 8) {
      if (sub == 1) enclosure_started_ = true;
      if (sub == 2) enclosure_started_ = false;
      if (sub == 4) bios::set_al(r, enclosure_value_);
    }
    bios::set_ah(r, 0);
    r.eflags &= ~1u;
    return 0;
  }

  // ---- NVRAM file ----

  void save_variables() {
    std::lock_guard<std::mutex> g(mu_);
    save_variables_locked();
  }

  void save_variables_locked() {
    if (nvram_ == nullptr || sim_ == nullptr) return;
    std::string text;
    for (auto& [n, v] : variables_) text += n + " " + hex_text(v) + "\n";
    sim_->write_file("/var/lib/torvexsim/nvram", text, 0644);
  }

  // ---- control ----

  void add_commands(Simulator& sim) {
    sim.add_command("health", kUsage, [this, &sim](const std::vector<std::string>& a) -> std::string {
      if (a.empty()) throw CommandError(kUsage);
      const std::string& cmd = a[0];
      if (cmd == "ev") {
        if (a.size() < 2 || !valid_name(a[1])) throw CommandError("usage: health ev NAME [HEX...]");
        std::lock_guard<std::mutex> g(mu_);
        if (a.size() == 2) {
          auto it = variables_.find(a[1]);
          if (it == variables_.end()) throw CommandError("no variable " + a[1]);
          return a[1] + " " + hex_text(it->second) + "\n";
        }
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 2; i < a.size(); ++i) {
          auto b = parse_uint("0x" + a[i], 0xFF);
          if (!b || a[i].size() > 2) throw CommandError("expected hexadecimal bytes, not \"" + a[i] + "\"");
          bytes.push_back(static_cast<std::uint8_t>(*b));
        }
        if (bytes.size() > kMaxVariable) throw CommandError("a variable holds at most 512 bytes");
        variables_[a[1]] = bytes;
        save_variables_locked();
        return "ok\n";
      }
      if (cmd == "nvram") {
        std::lock_guard<std::mutex> g(mu_);
        std::string out;
        for (auto& [n, v] : variables_) out += n + " " + hex_text(v) + "\n";
        return out;
      }
      if (cmd == "ports") {
        std::string out;
        for (auto& w : sim.hw().port_writes()) {
          char b[80];
          std::snprintf(b, sizeof b, "cpu %u out%c 0x%04x 0x%x\n", w.cpu, w.width == 1 ? 'b' : w.width == 2 ? 'w' : 'l',
                        w.port, w.value);
          out += b;
        }
        return out;
      }
      if (cmd == "reports") {
        std::string out;
        for (auto& r : sim.hw().reports()) {
          const char* kind = r.kind == hw::kPanic ? "panic" : r.kind == hw::kCpuHalted ? "halted" : "shutdown";
          out += std::string(kind) + " cpu " + std::to_string(r.cpu) + (r.text.empty() ? "" : ": " + r.text) + "\n";
        }
        return out;
      }
      if (cmd == "port61") {
        if (a.size() != 2) throw CommandError("usage: health port61 VALUE");
        std::lock_guard<std::mutex> g(mu_);
        port61_ = static_cast<std::uint8_t>(number(a[1], 0xFF));
        return "ok\n";
      }
      if (cmd == "cru") {
        std::lock_guard<std::mutex> g(mu_);
        if (a.size() == 1) {
          std::ostringstream o;
          o << "led " << static_cast<int>(led_) << "\nenclosure " << (enclosure_started_ ? "started" : "stopped") << "\n";
          for (auto& [f, ah] : cru_forced_) o << "function " << static_cast<int>(f) << " answers AH " << hex32(ah) << "\n";
          return o.str();
        }
        if (a.size() == 4 && a[1] == "status") {
          const auto f = static_cast<std::uint8_t>(number(a[2], 0xFF));
          if (a[3] == "off")
            cru_forced_.erase(f);
          else
            cru_forced_[f] = static_cast<std::uint8_t>(number(a[3], 0xFF));
          return "ok\n";
        }
        throw CommandError("usage: health cru [status FUNC AH|off]");
      }
      if (cmd == "reboot" || cmd == "halt" || cmd == "poweroff") {
        sim.hw().post_event(cmd == "reboot" ? hw::kReboot : cmd == "halt" ? hw::kHalt : hw::kPowerOff);
        return "ok\n";
      }
      throw CommandError(kUsage);
    });
    sim.add_show("health", [this] {
      std::lock_guard<std::mutex> g(mu_);
      std::ostringstream o;
      if (asic_)
        o << "asic generation " << generation_ << " io " << hex32(io_base_) << " memory " << hex32(mem_base_) << "\n";
      else
        o << "asic none\n";
      o << "rom " << (rom_ != nullptr ? "maker services" : "none") << " evt " << hex32(evt_entry_) << " cru "
        << hex32(cru_entry_) << "\n";
      o << "nvram " << (nvram_ != nullptr ? std::to_string(variables_.size()) + " variables" : "none") << "\n";
      o << "smbios " << smbios_count_ << " structures, !SIT " << sit_count_ << " records\n";
      o << "port61 " << hex32(port61_) << "\n";
      return o.str();
    });
  }

  Simulator* sim_ = nullptr;
  const Section* rom_ = nullptr;
  const Section* nvram_ = nullptr;
  std::mutex mu_;
  bool asic_ = false;
  int generation_ = 1;
  std::uint32_t io_base_ = 0;
  std::uint64_t mem_base_ = 0;
  std::array<std::uint8_t, 256> asic_regs_{};
  std::uint32_t system_id_ = 0;
  std::uint8_t port61_ = 0;
  std::uint8_t rtc_index_ = 0;
  std::uint64_t evt_entry_ = 0, cru_entry_ = 0;
  std::vector<std::uint64_t> extra_int15_;
  std::vector<std::uint8_t> cru_functions_;
  std::map<std::uint8_t, std::uint8_t> cru_forced_;
  std::uint8_t led_ = 1;
  bool enclosure_started_ = false;
  std::uint8_t enclosure_value_ = 0;
  std::map<std::string, std::vector<std::uint8_t>> variables_;
  std::size_t smbios_count_ = 0, sit_count_ = 0;
};

}  // namespace

TORVEX_SIM_MODULE("health", HealthModule);

}  // namespace torvex::sim::health
