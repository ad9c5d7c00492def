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
//   evt = yes                  "$EVT" service: the integrated management log
//                              (functions E800h-E804h over a log of
//   evt_log_size = 16384       bytes, kept in /var/lib/torvexsim/iml; it
//                              survives driver and simulator restarts on
//                              the same profile, and a start on another
//                              profile begins with an empty log)
//   evt_log = yes              no: an older ROM's "$EVT" service that keeps no
//                              log (every log function answers 89h, "function
//                              not offered"; the iml lines are not used)
//   iml = 2 1 2 01 00 00 02 08 28  an entry a fresh log starts with: class,
//                              code, severity, free-data bytes (repeatable)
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
//                              (without "shaft =" and "shp =" the tables are
//                              built from [shaft ...] and [shp] sections,
//                              sim/health/shaft_image.h)
//
//   [nvram]                    the INT 15h-type function table at F000:F859
//   ev = JXHSTS 31             a ROM environment variable: name, hex bytes
//   text = JXHLS1 Rack 12      a variable given as text (no terminating NUL)
//
//   [health]                   machine ports
//   port61 = 0x00              value of the NMI status/control port 0x61
//   iic = 0x90 00:19 01:4b     a register device on the ASIC's IIC bus: its
//                              8-bit address, then REGISTER:VALUE pairs (hex)
//   iic = 0x90 lm75 00:1a      a temperature chip (lm75 or max1617) and its
//                              registers (an LM75's 16-bit ones: the high byte)
//   iic = 0x50 ruxt fans=2     a Ruxt fan controller with 1-4 fans
//                              (sim/health/fan_controllers.h)
//   iic = 0x2e pemu line=9 27:28  a Pemu chip whose alert output is GPI line
//                              9, and its registers (27: the local reading)
//   iic = 0x5e adm1029 fans=2 thermal=0x01  an ADM1029 with fans on its first
//                              channels and the thermal channels of the mask
//   iic = 0x40 supply tressal identity=0x0b5e11 firmware=6.22  an intelligent
//                              power supply (lunvexador or tressal; identity
//                              24 bits; sim/health/intelligent_supply.h)
//   switch_port = 0xc90        a latched power switch on this I/O port (0: none);
//   switch_mask = 0x01         the port bit a toggle of the switch latches
//   scan = 00:ff 01:3c         scan-chain input bytes INDEX:VALUE (hex)
//   gpi = 2 3 12               GPI lines high at power-on (the others low)
//   enable = 20                GPI lines whose interrupt the ROM left enabled
//   asr_option = 0             the recovery timer's option word: the source
//                              data of the NMI (code 27) it raises
//                              (1: the operating system takes a system dump)
//   asr_reset_delay = 10       seconds from that NMI to the reset
//   reboot_delay = 0           seconds from an orderly-shutdown report to the
//                              operating system's reboot notification (0:
//                              the system does not go down by itself)
//   mca_banks = 0              machine-check banks of each processor (its
//                              MCG_CAP, with the APIC base and the banks'
//                              registers); 0: no model-specific registers
//   ecc_line = 32              the line D8A3h's memory errors raise (32: the
//                              first generation's special line; else a GPI)
//   pm_base = 0x4000           ACPI power-management base (super-I/O
//                              registers 64h/65h through ports 2Eh/2Fh); a
//                              write to base + 1 is the soft-off
//
//   [cmos]                     configuration memory behind ports 70h/71h (128
//   data = 00 00 ...           bytes from byte 0; at = OFFSET: hex bytes; the
//                              rest 0). Without it port 71h reads FFh.
//
//   [resmem]                   the CRU's resilient-memory class (function 2)
//   line = 8                   GPI line of its event signal, held until the
//   latch = 5                  driver writes this scan-chain output register
//                              (and no further event waits)
//   query = 0                  configuration answer (sub-function 1)
//   status = 1                 subsystem status (3): 1 the spare ready, not in
//                              use; 2 the switch-over to it allowed; 3 engaged
//   capabilities = 0x13        capability bits (9)
//   board = 1 active active spare empty   a memory board's number and its
//                              sockets from 1 (absent: the board is out)
//
//   [smbios]                   SMBIOS entry point: version = 2.3
//   [smbios TYPE]              one structure: handle = N (default: its
//                              position), data = hex bytes of the formatted
//                              area after the 4-byte header, at = OFFSET: hex
//                              bytes (a patch), string = text (repeatable)
//   [romtable]                 "!SIT": pointer = yes (the word at F8026h),
//                              ext = no (a "$SIT" entry in "32OS")
//   [romtable TYPE]            one "!SIT" record: data = hex bytes, at = ...
//   [eisa], [eisa-slot N], [eisa-function N.F]  an EISA server: sim/health/eisa_rom.h
//
// The ASIC is the PCI function 0E11:A0F0 (first generation) or 0E11:B203
// (second); its I/O window (base register 0) and memory window (base register
// 1) are one 256-byte register file.
//
// ROM functions: D8A3h with BX 2000h copies the NMI source record that
// "health nmi" scripted to ESI (8 bytes; none scripted: carry, AH 86h);
// D8A4h reads a variable (ESI name, EDI buffer, ECX its size;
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
#include <array>
#include <cstring>
#include <deque>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "driver/include/vqxhealth_ioctl.h"
#include "platform/clock.h"
#include "platform/iml/iml_store.h"
#include "platform/override.h"
#include "platform/root.h"
#include "sim/health/asic_model.h"
#include "sim/health/eisa_rom.h"
#include "sim/health/fan_controllers.h"
#include "sim/health/intelligent_supply.h"
#include "driver/include/vqxfanctl_regs.h"
#include "sim/health/rom_image.h"
#include "sim/health/rom_logs.h"
#include "sim/health/shaft_image.h"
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
    "  health gpi LINE 0|1          level of a GPI line of the ASIC (32, 33: first generation's special lines)\n"
    "  health enclosure other|ok|failed|degraded  the rack enclosure's status on the health-request input\n"
    "                               (0-3 on its lines; a one-line input carries other or ok only)\n"
    "  health scan BYTE VALUE       a scan-chain input byte\n"
    "  health asic                  the ASIC's state (lines, IIC bus, scan-chain output, semaphore notes)\n"
    "  health iic ADDR REG VALUE    sets a register of an IIC device (8-bit address)\n"
    "  health iic ADDR absent|present|script HEX...  a missing device, or answers for its next reads\n"
    "  health iic fault hung|buserror|arbitration|none  a bus fault (hung until the controller's reset)\n"
    "  health lm75 BUS ADDR TEMP    an LM75's temperature (whole degrees)\n"
    "  health max1617 BUS ADDR local|remote TEMP  a MAX1617's temperature; BUS ADDR diode on|off its remote diode\n"
    "  health ruxt ADDR SLOT insert|remove|fail|repair  a Ruxt controller's fan; SLOT duty VALUE its duty\n"
    "                               cycle; SLOT raw STATUS KIND its record's first bytes\n"
    "  health ruxt ADDR speeds      the last 16 speed pairs written to a Ruxt controller, oldest first\n"
    "  health pemu ADDR local|remote1|remote2 TEMP  a Pemu chip's reading; ADDR diode1|diode2 on|off a remote diode\n"
    "  health scan-out              the last value the ASIC's scan-chain outputs were given\n"
    "  health supply ADDR insert|remove|fail|repair|ac lose|ac restore  an intelligent power supply; ADDR\n"
    "                               line VOLTS|load WATTS|temp C|firmware MAJOR.MINOR|switch on|off its\n"
    "                               readings and switch; ADDR raw status|irq|volts|currents|temps BYTE... raw bytes\n"
    "  health switch [toggle]       the latched power switch (switch_port): its state, or a toggle\n"
    "  health adm1029 ADDR fan CH insert|remove|fail|repair|tach VALUE  an ADM1029's fan channel;\n"
    "                               ADDR temp CH TEMP a thermal channel's temperature\n"
    "  health nmi CODE [FIELD=VALUE...] [cpu=N]  an NMI whose source the ROM reports as CODE; fields:\n"
    "                               hour day month year data b4 b5 b6 b7 slot module processor bus\n"
    "                               device function\n"
    "  health cru                   CRU state; health cru status FUNC AH|off forces an answer\n"
    "  health cru light 0|1|2       the identification light turned off, on or blinking at the panel\n"
    "  health mcerr CPU BANK N      N corrected cache errors in a processor's machine-check bank\n"
    "  health mce CPU BANK STATUS [CODE [FIELD=VALUE...]]  a machine-check exception: the bank's status held\n"
    "                               until cleared, D8A3h's record of CODE (fields as for nmi)\n"
    "  health ecc B4 B5 B6 [B7]     a correctable memory error: the next record of D8A3h sub-function 1,\n"
    "                               raised on the profile's ecc_line; health ecc: records waiting and taken\n"
    "  health resmem                the resilient-memory boards, sockets, events and switch-overs\n"
    "  health resmem event FLAGS EBX [ECX]  an event the CRU reports (sub-function 8), its line raised\n"
    "  health resmem remove|insert BOARD  takes a board out or puts it back, with its event\n"
    "  health resmem status N       the subsystem status the CRU answers from now on (1 spare ready, 2 switch-over allowed, 3 engaged)\n"
    "  health iml show              the ROM's event log, oldest entry first\n"
    "  health iml add CLASS CODE [SEVERITY [HEX...]]  an entry logged by the ROM itself\n"
    "  health iml clear [keep]      empties the log (keep: the numbers go on)\n"
    "  health iml corrupt           breaks the log's version word (the next call clears it)\n"
    "  health iml log show|corrupt  the same for the log in the ASIC's memory\n"
    "  health romlog crit|corr show|clear|set INDEX HEX...|start N  the ROM's memory error logs (D8A2h)\n"
    "  health reboot|halt|poweroff  the operating system reboots, halts or powers off\n"
    "  health asr [expire [OPTION]] the recovery timer (running, reload, NMI, resets, soft-offs, the last\n"
    "                               reload values); expire: it runs\n"
    "                               out now (OPTION: the NMI's option word instead of the profile's)";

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
    asr_option_ = static_cast<std::uint32_t>(health->get_uint("asr_option", 0, 0xFFFFFFFFu));
    asr_reset_delay_ = static_cast<unsigned>(health->get_uint("asr_reset_delay", 10, 3600));
    // A test may keep the recovery timer at its own pace while the rest of
    // the machine runs faster: its ticks then count this many times faster
    // than real time instead of the machine clock's factor.
    if (const unsigned long asr_scale = torvex::env_override("TORVEX_HEALTH_ASR_SCALE", 0, 1000000); asr_scale != 0)
      asr_tick_ = std::chrono::duration_cast<clock::Duration>(std::chrono::duration<double, std::milli>(
          128.0 * clock::scale() / static_cast<double>(asr_scale)));
    reboot_delay_ = static_cast<unsigned>(health->get_uint("reboot_delay", 0, 3600));
    switch_port_ = static_cast<std::uint16_t>(health->get_uint("switch_port", 0, 0xFFFF));
    switch_mask_ = static_cast<std::uint8_t>(health->get_uint("switch_mask", 0x01, 0xFF));
    if (switch_mask_ == 0) health->fail("switch_mask", "expected a nonzero bit mask");
    pm_base_ = static_cast<std::uint16_t>(health->get_uint("pm_base", 0x4000, 0xFFF0));
    ecc_line_ = static_cast<unsigned>(health->get_uint("ecc_line", 32, 63));
    mca_banks_ = static_cast<unsigned>(health->get_uint("mca_banks", 0, 32));
    if (const Section* rm = p.first("resmem")) load_resmem(*rm);
    if (asic_) layout_asic(*health);
    // Where the ROM table's ASIC record (subtype 4) places the ASIC-kept log.
    for (const Section* sh : p.of_type("shaft")) {
      if (!sh->arg.empty()) continue;
      for (auto& line : sh->all("asic")) {
        auto b = hex_bytes(*sh, "asic", line);
        if (b.size() < 7 || b[0] != 4) continue;
        asic_log_base_ = static_cast<std::uint16_t>(b[3] | b[4] << 8);
        asic_log_end_ = static_cast<std::uint16_t>(b[5] | b[6] << 8);
        break;
      }
    }
    if (nvram_ != nullptr) load_variables(*nvram_);
    rom_logs_.load(p);
    eisa_.load(p);
    cmos_ = cmos_from_profile(p);
    if (rom_ != nullptr) layout_rom(sim, *rom_);
    if (rom_ != nullptr) {
      // The installation's other name of the ROM node.
      std::error_code ec;
      const std::filesystem::path link = root_path(VQXHEALTH_KROM_LINK);
      std::filesystem::create_directories(link.parent_path(), ec);
      std::filesystem::remove(link, ec);
      std::filesystem::create_symlink("vqxhealth/krom", link, ec);
      if (ec) throw std::runtime_error("cannot make " + link.string() + ": " + ec.message());
    }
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
      sim.add_bios_service(evt_entry_, [this](const devserve::UserMemory& mem, bios::Call& c) { return evt(mem, c); });
    if (cru_entry_ != 0)
      sim.add_bios_service(cru_entry_, [this](const devserve::UserMemory&, bios::Call& c) {
        const int r = cru(c.regs);
        bool lower = false;
        {
          std::lock_guard<std::mutex> g(mu_);
          std::swap(lower, resmem_.lower);
        }
        if (lower) lower_later(resmem_.line);
        return r;
      });
    if (model_ && resmem_.present)
      model_->on_scan_write([this](std::uint8_t reg, std::uint8_t) {
        bool lower = false;
        {
          std::lock_guard<std::mutex> g(mu_);
          lower = reg == resmem_.latch && resmem_.events.empty();
        }
        if (lower) lower_later(resmem_.line);
      });
    if (rom_ != nullptr || asic_ || !cmos_.empty()) add_ports(sim);
    if (asic_) add_asic(sim);
    eisa_.add_ports(sim.hw());
    save_variables();
    add_commands(sim);
    // After an orderly shutdown the operating system goes down and tells its
    // drivers it reboots.
    sim.hw().on_report([this](const HwReport& r) {
      if (r.kind != hw::kOrderlyShutdown || reboot_delay_ == 0) return;
      std::lock_guard<std::mutex> g(timer_mu_);
      reboot_at_ = clock::now() + std::chrono::seconds(reboot_delay_);
      poke_ = true;  // the timer thread may be waiting for a later deadline
      timer_cv_.notify_all();
    });
    // Each (re)start's reload is noted here, on the writer's thread: the
    // timer thread may wake only after two quick restarts (a shutdown path
    // reloads twice in a row) and would see the last one alone.
    if (asic_) model_->on_timer_change([this] {
      const AsicModel::Timer t = model_->timer();
      std::lock_guard<std::mutex> g(timer_mu_);
      note_reload(t);
      poke_ = true;
      timer_cv_.notify_all();
    });
    timer_thread_ = std::thread([this] { timer_loop(); });
    if (mca_banks_ > 0) sim.hw().set_cpu_model(cpu_model());
  }

  // ---- processors: CPUID and the machine-check registers ----

  // The default processors with machine-check registers: each bank's status
  // register hands out the corrected cache errors "health mcerr" queued, one
  // per read until it is written with 0.
  CpuModel cpu_model() {
    CpuModel m = default_cpu_model();
    m.rdmsr = [this](unsigned cpu, std::uint32_t msr, std::uint64_t& v) {
      std::lock_guard<std::mutex> g(mca_mu_);
      if (msr == 0x179) {
        v = mca_banks_;
        return true;
      }
      if (msr == 0x17A) {
        v = 0;
        return true;
      }
      if (msr == 0x1B) {
        v = 0xFEE00800u | (cpu == 0 ? 0x100u : 0u);
        return true;
      }
      if (msr < 0x400 || msr >= 0x400 + 4 * mca_banks_) return false;
      const unsigned bank = (msr - 0x400) / 4, reg = (msr - 0x400) % 4;
      v = 0;
      if (reg == 0) v = ~0ull;
      if (reg == 1 && mca_errors_[{cpu, bank}] > 0) v = 0x8000000000000000ull | 0x0119;
      if (auto held = mca_status_.find({cpu, bank}); reg == 1 && held != mca_status_.end()) v = held->second;
      return true;
    };
    m.wrmsr = [this](unsigned cpu, std::uint32_t msr, std::uint64_t v) {
      std::lock_guard<std::mutex> g(mca_mu_);
      if (msr == 0x17A) return true;
      if (msr < 0x400 || msr >= 0x400 + 4 * mca_banks_) return false;
      const unsigned bank = (msr - 0x400) / 4, reg = (msr - 0x400) % 4;
      if (reg == 1 && v == 0 && mca_status_.erase({cpu, bank}) == 0 && mca_errors_[{cpu, bank}] > 0)
        --mca_errors_[{cpu, bank}];
      return true;
    };
    return m;
  }

  void stop(Simulator&) override {
    {
      std::lock_guard<std::mutex> g(timer_mu_);
      stopping_ = true;
      timer_cv_.notify_all();
    }
    if (timer_thread_.joinable()) timer_thread_.join();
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
      irq_line_ = f.cfg[0x3C];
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
      if (bytes.empty()) bytes = std::strcmp(key, "shaft") == 0 ? shaft_from_profile(sim.profile()) : shp_from_profile(sim.profile());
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
    }
    if (evt_entry_ != 0 && rom.get_bool("evt_log", true)) {
      const auto size = rom.get_uint("evt_log_size", 16384, 0x10000);
      if (!iml::Store::layout_ok(0, size)) rom.fail("evt_log_size", "too small for the event log");
      rom_log_mem_.m.assign(size, 0);
      std::ifstream in(root_path(kImlFile), std::ios::binary);
      std::vector<char> saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The log is the machine's: a restart on the same profile keeps it, a
      // start on another one begins with an empty log. (A log that names no
      // profile, written before the name was kept, stays.)
      const std::string machine = profile_identity(sim.profile());
      std::ifstream owner_in(root_path(kImlOwnerFile));
      std::string owner;
      std::getline(owner_in, owner);
      if (owner_in && owner != machine) saved.clear();
      if (saved.size() == size) std::memcpy(rom_log_mem_.m.data(), saved.data(), size);
      rom_log_ = std::make_unique<iml::Store>(rom_log_mem_, 0, static_cast<std::uint16_t>(size & 0xFFFF));
      rom_log_->full_validate();
      // A fresh log starts with the profile's entries.
      if (saved.size() != size) {
        for (const std::string& line : rom.all("iml")) {
          std::istringstream words(line);
          std::vector<std::string> w;
          for (std::string x; words >> x;) w.push_back(x);
          if (w.size() < 3) rom.fail("iml", "expected CLASS CODE SEVERITY [HEX...]");
          std::vector<std::uint8_t> data;
          for (std::size_t i = 3; i < w.size(); ++i) data.push_back(static_cast<std::uint8_t>(number("0x" + w[i], 0xFF)));
          if (add_rom_entry(number(w[0], 0xFFFF), number(w[1], 0xFFFF), number(w[2], 0xFF), data) != iml::kDone)
            rom.fail("iml", "the log refused the entry");
        }
      }
      sim.write_file(kImlFile, std::string(rom_log_mem_.m.begin(), rom_log_mem_.m.end()), 0644);
      sim.write_file(kImlOwnerFile, machine + "\n", 0644);
    }
    if (evt_entry_ != 0)
      sim.add_bios32_service(service_id("$EVT"), static_cast<std::uint32_t>(evt_entry_), 0x2000, 0);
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
    if (switch_port_ != 0)
      sim.hw().add_ports(switch_port_, 1, PortDevice{[this](std::uint16_t, int) -> std::uint32_t {
                                                       std::lock_guard<std::mutex> g(mu_);
                                                       return switch_latched_ ? switch_mask_ : 0;
                                                     },
                                                     [this](std::uint16_t, int, std::uint32_t v) {
                                                       // Writing the latch bit clear clears the latch.
                                                       std::lock_guard<std::mutex> g(mu_);
                                                       if ((v & switch_mask_) == 0) switch_latched_ = false;
                                                     }},
                         "latched power switch");
    sim.hw().add_ports(0x61, 1, PortDevice{[this](std::uint16_t, int) -> std::uint32_t {
                                             std::lock_guard<std::mutex> g(mu_);
                                             return port61_;
                                           },
                                           nullptr},
                       "NMI status and control");
    sim.hw().add_ports(0x70, 2, PortDevice{[this](std::uint16_t port, int) -> std::uint32_t {
                                             std::lock_guard<std::mutex> g(mu_);
                                             if (port == 0x70) return rtc_index_;
                                             return cmos_.empty() ? 0xFFu : cmos_[rtc_index_ & 0x7F];
                                           },
                                           [this](std::uint16_t port, int, std::uint32_t v) {
                                             std::lock_guard<std::mutex> g(mu_);
                                             if (port == 0x70) rtc_index_ = static_cast<std::uint8_t>(v);
                                             else if (!cmos_.empty()) cmos_[rtc_index_ & 0x7F] = static_cast<std::uint8_t>(v);
                                           }},
                       "real-time clock");
    sim.hw().add_ports(0xF0, 1, PortDevice{nullptr, nullptr}, "coprocessor error latch");
    sim.hw().add_ports(0x2E, 2, PortDevice{[this](std::uint16_t port, int) -> std::uint32_t {
                                             std::lock_guard<std::mutex> g(mu_);
                                             if (port == 0x2E) return superio_index_;
                                             if (superio_index_ == 0x64) return pm_base_ >> 8;
                                             if (superio_index_ == 0x65) return pm_base_ & 0xFF;
                                             return 0xFF;
                                           },
                                           [this](std::uint16_t port, int, std::uint32_t v) {
                                             std::lock_guard<std::mutex> g(mu_);
                                             if (port == 0x2E) superio_index_ = static_cast<std::uint8_t>(v);
                                           }},
                       "super-I/O configuration");
    sim.hw().add_ports(static_cast<std::uint16_t>(pm_base_ + 1), 1,
                       PortDevice{nullptr,
                                  [this](std::uint16_t, int, std::uint32_t) {
                                    std::lock_guard<std::mutex> g(timer_mu_);
                                    ++soft_offs_;
                                  }},
                       "ACPI power-management control");
    sim.hw().add_ports(0xC80, 4, PortDevice{[this](std::uint16_t port, int width) -> std::uint32_t {
                                              return system_id_ >> (8 * (port - 0xC80)) &
                                                     (width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1);
                                            },
                                            nullptr},
                       "EISA system id");
  }

  std::uint32_t asic_read(std::uint64_t off, int width) {
    return off < 256 ? model_->read(static_cast<std::uint32_t>(off), width) : 0xFFFFFFFFu;
  }

  void asic_write(std::uint64_t off, int width, std::uint32_t value) {
    if (off < 256) model_->write(static_cast<std::uint32_t>(off), width, value);
  }

  // [health] iic and scan: the bus's devices and the scan-chain inputs.
  void layout_asic(const Section& health) {
    model_ = std::make_unique<AsicModel>(generation_);
    auto pair = [&](const std::string& key, const std::string& w, std::uint8_t& a, std::uint8_t& v) {
      const auto colon = w.find(':');
      auto x = colon == std::string::npos ? std::nullopt : parse_uint("0x" + w.substr(0, colon), 0xFF);
      auto y = colon == std::string::npos ? std::nullopt : parse_uint("0x" + w.substr(colon + 1), 0xFF);
      if (!x || !y) health.fail(key, "expected HEX:HEX pairs, not \"" + w + "\"");
      a = static_cast<std::uint8_t>(*x);
      v = static_cast<std::uint8_t>(*y);
    };
    for (auto& line : health.all("iic")) {
      std::istringstream in(line);
      std::string addr, w;
      in >> addr;
      auto n = parse_uint(addr, 0xFF);
      if (!n || (*n & 1) != 0 || *n == 0) health.fail("iic", "expected an even 8-bit device address first");
      IicDevice d;
      bool lunv_tressal = false;  // an intelligent supply's model, identity and firmware
      std::uint32_t lunv_identity = 0;
      std::uint8_t lunv_major = 6, lunv_minor = 22;
      while (in >> w) {
        if (w == "lm75" && d.chip == IicChip::kRegisters) {
          d.chip = IicChip::kLm75;
          continue;
        }
        if (w == "ruxt" && d.chip == IicChip::kRegisters) {
          d = make_ruxt(4);
          continue;
        }
        if (w == "supply" && d.chip == IicChip::kRegisters) {
          d = make_lunv(lunv_tressal, lunv_identity, lunv_major, lunv_minor);
          continue;
        }
        if (d.chip == IicChip::kLunvPs && (w == "lunvexador" || w == "tressal" || w.rfind("identity=", 0) == 0 ||
                                           w.rfind("firmware=", 0) == 0)) {
          if (w == "lunvexador" || w == "tressal") {
            lunv_tressal = w == "tressal";
          } else if (w[0] == 'i') {
            auto id = parse_uint(w.substr(9), 0xFFFFFF);
            if (!id) health.fail("iic", "expected identity=0-0xffffff");
            lunv_identity = static_cast<std::uint32_t>(*id);
          } else {
            const std::string f = w.substr(9);
            const auto dot = f.find('.');
            auto major = dot == std::string::npos ? std::nullopt : parse_uint(f.substr(0, dot), 255);
            auto minor = dot == std::string::npos ? std::nullopt : parse_uint(f.substr(dot + 1), 255);
            if (!major || !minor) health.fail("iic", "expected firmware=MAJOR.MINOR");
            lunv_major = static_cast<std::uint8_t>(*major);
            lunv_minor = static_cast<std::uint8_t>(*minor);
          }
          d = make_lunv(lunv_tressal, lunv_identity, lunv_major, lunv_minor);
          continue;
        }
        if (w == "adm1029" && d.chip == IicChip::kRegisters) {
          d = make_adm1029(0, 0);
          continue;
        }
        if (d.chip == IicChip::kAdm1029 && (w.rfind("fans=", 0) == 0 || w.rfind("thermal=", 0) == 0)) {
          // Each option rebuilds the chip keeping the other's value.
          unsigned fans = 0;
          for (unsigned h = 0; h < 8; ++h) fans += (d.reg[vqxfanctl::kAdmFanStatus + h] & 1) == 0 ? 1 : 0;
          std::uint8_t thermal = d.reg[vqxfanctl::kAdmInstalledThermal];
          const bool is_fans = w[0] == 'f';
          auto n = parse_uint(w.substr(is_fans ? 5 : 8), is_fans ? 8 : 0xFF);
          if (!n) health.fail("iic", "expected fans=0-8 and thermal=MASK");
          if (is_fans)
            fans = static_cast<unsigned>(*n);
          else
            thermal = static_cast<std::uint8_t>(*n);
          d = make_adm1029(fans, thermal);
          continue;
        }
        if (w == "pemu" && d.chip == IicChip::kRegisters) {
          d = make_pemu(-1);
          continue;
        }
        if (w.rfind("line=", 0) == 0 && d.chip == IicChip::kPemu) {
          auto line = parse_uint(w.substr(5), generation_ == 2 ? 63 : 31);
          if (!line) health.fail("iic", "expected line=GPI LINE");
          d.alert_line = static_cast<int>(*line);
          continue;
        }
        if (w.rfind("fans=", 0) == 0 && d.chip == IicChip::kRuxt) {
          auto fans = parse_uint(w.substr(5), 4);
          if (!fans || *fans == 0) health.fail("iic", "expected fans=1 to fans=4");
          d = make_ruxt(static_cast<unsigned>(*fans));
          continue;
        }
        if (w == "max1617" && d.chip == IicChip::kRegisters) {
          // Its limits at power-on: high 127, low -55; two conversions a second.
          d.chip = IicChip::kMax1617;
          d.reg[4] = 2;
          d.reg[5] = d.reg[7] = 0x7F;
          d.reg[6] = d.reg[8] = 0xC9;
          continue;
        }
        std::uint8_t r, v;
        pair("iic", w, r, v);
        d.reg[r] = v;
      }
      model_->add_iic_device(static_cast<std::uint8_t>(*n), d);
    }
    std::uint64_t levels = 0;
    for (auto& line : health.all("gpi")) {
      std::istringstream in(line);
      std::string w;
      while (in >> w) {
        auto n = parse_uint(w, generation_ == 2 ? 63 : 33);
        if (!n) health.fail("gpi", "expected GPI line numbers, not \"" + w + "\"");
        levels |= 1ull << *n;
      }
    }
    model_->preset_levels(levels);
    std::uint64_t enabled = 0;
    for (auto& line : health.all("enable")) {
      std::istringstream in(line);
      std::string w;
      while (in >> w) {
        auto n = parse_uint(w, generation_ == 2 ? 47 : 31);
        if (!n) health.fail("enable", "expected GPI line numbers, not \"" + w + "\"");
        enabled |= 1ull << *n;
      }
    }
    model_->preset_enable(enabled);
    for (auto& line : health.all("scan")) {
      std::istringstream in(line);
      std::string w;
      while (in >> w) {
        std::uint8_t i, v;
        pair("scan", w, i, v);
        model_->set_scan(i, v);
      }
    }
  }

  void add_asic(Simulator& sim) {
    // The level of the function's interrupt line follows the ASIC's output.
    const unsigned line = irq_line_;
    HwRouter* hw = &sim.hw();
    if (line != 0 && line != 0xFF) model_->on_irq_change([hw, line](bool level) { hw->set_line(line, level); });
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
    // BX 2000h: the NMI source; 3000h: the record of a bus-initialisation
    // machine check (both what "health nmi" or "health mce" scripted).
    if (ax == 0xD8A3 && ((r.ebx & 0xFFFF) == 0x2000 || (r.ebx & 0xFFFF) == 0x3000)) {
      std::vector<std::uint8_t> record;
      {
        std::lock_guard<std::mutex> g(mu_);
        record = nmi_record_;
      }
      if (record.empty()) {
        rom_status(r, kNotSupported);
        return 0;
      }
      if (!bufs.esi_fits(record.size())) {
        rom_status(r, bios::kBufferBounds);
        return 0;
      }
      if (!bufs.write_esi(record.data(), record.size())) return -EFAULT;
      rom_status(r, 0);
      return 0;
    }
    if (ax == 0xD8A2) return rom_logs_.answer(r, bufs);
    if (ax == 0xD8A3 && (r.ebx & 0xFFFF) == 0x0001) {
      // The next memory-error record; all zeros when none is waiting.
      std::vector<std::uint8_t> record(8, 0);
      bool drained = false;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (!ecc_queue_.empty()) {
          record = ecc_queue_.front();
          ecc_queue_.pop_front();
          ++ecc_taken_;
          drained = ecc_queue_.empty();
        }
      }
      if (!bufs.esi_fits(record.size())) {
        rom_status(r, bios::kBufferBounds);
        return 0;
      }
      if (!bufs.write_esi(record.data(), record.size())) return -EFAULT;
      rom_status(r, 0);
      // Lowered before the driver can acknowledge the line (a ROM call holds
      // no lock of the machine).
      if (drained && model_) model_->set_gpi(ecc_line_, false);
      return 0;
    }
    if (eisa_.answers(ax)) return eisa_.answer(r, bufs);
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

  // The "$EVT" service: one log function; ESI's buffer travels whole.
  int evt(const devserve::UserMemory& mem, bios::Call& c) {
    bios::Regs& r = c.regs;
    // An older ROM's service without the log: no log function is offered.
    if (!rom_log_) {
      rom_status(r, iml::kNotOffered);
      return 0;
    }
    const RomBuffers bufs(mem, c);
    std::vector<std::uint8_t> buffer(bufs.esi_size());
    if (!buffer.empty() && !bufs.read_esi(buffer.data(), buffer.size())) return -EFAULT;
    iml::Regs call;
    call.eax = r.eax;
    call.ebx = r.ebx;
    call.ecx = r.ecx;
    call.edx = r.edx;
    call.buffer = buffer.empty() ? nullptr : buffer.data();
    call.buffer_size = static_cast<std::uint32_t>(buffer.size());
    {
      std::lock_guard<std::mutex> g(mu_);
      rom_log_->call(call);
      save_log_locked();
    }
    const std::uint16_t fn = static_cast<std::uint16_t>(r.eax);
    if (call.status == iml::kDone && (fn == 0xE801 || fn == 0xE804) && !buffer.empty() &&
        !bufs.write_esi(buffer.data(), buffer.size()))
      return -EFAULT;
    r.ebx = call.ebx;
    r.ecx = call.ecx;
    r.edx = call.edx;
    rom_status(r, call.status);
    return 0;
  }

  void save_log_locked() {
    if (sim_ == nullptr || !rom_log_) return;
    sim_->write_file(kImlFile, std::string(rom_log_mem_.m.begin(), rom_log_mem_.m.end()), 0644);
  }

  static std::string show_entries(iml::Store& log) {
    std::ostringstream o;
    for (auto& e : log.entries()) {
      auto u16 = [&](int at) { return static_cast<unsigned>(e[at] | e[at + 1] << 8); };
      auto u32 = [&](int at) { return u16(at) | u16(at + 2) << 16; };
      o << "entry " << u32(2) << " class " << u16(8) << " code " << u16(10) << " severity " << static_cast<int>(e[7])
        << " count " << u32(24) << " length " << e.size();
      if (e.size() > 28) o << " data " << hex_text(std::vector<std::uint8_t>(e.begin() + 28, e.end()));
      o << "\n";
    }
    o << "next " << log.next_number() << "\n";
    return o.str();
  }

  // An entry the ROM logs itself, stamped now; the log's status.
  std::uint32_t add_rom_entry(std::uint64_t cls, std::uint64_t code, std::uint64_t severity,
                              const std::vector<std::uint8_t>& data, std::uint32_t* number_added = nullptr) {
    std::vector<std::uint8_t> e(28, 0);
    e.insert(e.end(), data.begin(), data.end());
    if (e.size() > iml::kMaxEntry) return ~0u;
    e[0] = static_cast<std::uint8_t>(e.size());
    e[1] = static_cast<std::uint8_t>(e.size() >> 8);
    e[7] = static_cast<std::uint8_t>(severity);
    e[8] = static_cast<std::uint8_t>(cls);
    e[9] = static_cast<std::uint8_t>(cls >> 8);
    e[10] = static_cast<std::uint8_t>(code);
    e[11] = static_cast<std::uint8_t>(code >> 8);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    const int year = tm.tm_year + 1900;
    const std::uint8_t when[6] = {static_cast<std::uint8_t>(year / 100), static_cast<std::uint8_t>(year % 100),
                                  static_cast<std::uint8_t>(tm.tm_mon + 1), static_cast<std::uint8_t>(tm.tm_mday),
                                  static_cast<std::uint8_t>(tm.tm_hour), static_cast<std::uint8_t>(tm.tm_min)};
    std::memcpy(&e[12], when, 6);
    std::memcpy(&e[18], when, 6);
    e[24] = 1;
    iml::Regs r;
    r.eax = 0xE800;
    r.ecx = static_cast<std::uint32_t>(e.size());
    r.buffer = e.data();
    r.buffer_size = static_cast<std::uint32_t>(e.size());
    rom_log_->call(r);
    if (number_added) *number_added = r.edx;
    return r.status;
  }

  std::string iml_command(const std::vector<std::string>& a) {
    const std::string usage = "usage: health iml show|add CLASS CODE [SEVERITY [HEX...]]|clear [keep]|corrupt|log show|log corrupt";
    if (a.size() < 2) throw CommandError(usage);
    if (a[1] == "log") {
      // The log in the ASIC's memory, where the ROM table places it.
      if (!model_) throw CommandError("this machine has no health ASIC");
      if (a.size() != 3) throw CommandError(usage);
      AsicLogMemory mem{model_.get()};
      if (a[2] == "corrupt") {
        mem.put(static_cast<std::uint16_t>(asic_log_base_ + 16), 0x30);
        return "ok\n";
      }
      iml::Store log(mem, asic_log_base_, asic_log_end_);
      if (!log.usable()) throw CommandError("the ROM table places no event log in the ASIC's memory");
      return show_entries(log);
    }
    if (!rom_log_) throw CommandError("this ROM keeps no event log");
    std::lock_guard<std::mutex> g(mu_);
    if (a[1] == "show") return show_entries(*rom_log_);
    if (a[1] == "clear") {
      rom_log_->clear(!(a.size() == 3 && a[2] == "keep"));
      save_log_locked();
      return "ok\n";
    }
    if (a[1] == "corrupt") {
      rom_log_mem_.put(16, 0x30);
      save_log_locked();
      return "ok\n";
    }
    if (a[1] == "add" && a.size() >= 4) {
      std::vector<std::uint8_t> data;
      for (std::size_t i = 5; i < a.size(); ++i) data.push_back(static_cast<std::uint8_t>(number("0x" + a[i], 0xFF)));
      if (data.size() + 28 > iml::kMaxEntry) throw CommandError("an entry holds at most 228 data bytes");
      std::uint32_t number_added = 0;
      const auto status = add_rom_entry(number(a[2], 0xFFFF), number(a[3], 0xFFFF),
                                        a.size() >= 5 ? number(a[4], 0xFF) : 2, data, &number_added);
      save_log_locked();
      if (status != iml::kDone) throw CommandError("the log refused the entry: status " + hex32(status));
      return "entry " + std::to_string(number_added) + "\n";
    }
    throw CommandError(usage);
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
    if (fn == 2) return resmem_cru(r, sub);
    if (fn == 4 && sub == 0) processor_flags_.push_back(r.ebx);
    if (fn == 1) {
      // The identification light: sub-functions 1 on, 2 off, 3 blinking set
      // it; 4 reads its state (0 off, 1 on, 2 blinking).
      if (sub == 4) {
        bios::set_al(r, light_);
      } else if (sub >= 1 && sub <= 3) {
        light_ = sub == 1 ? 1 : sub == 2 ? 0 : 2;
      } else {
        bios::set_ah(r, 2);
        r.eflags &= ~1u;
        return 0;
      }
    } else if (fn == 6) {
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

  // ---- resilient memory (CRU function 2) ----

  void load_resmem(const Section& s) {
    resmem_.present = true;
    resmem_.line = static_cast<unsigned>(s.get_uint("line", 8, 63));
    resmem_.latch = static_cast<std::uint8_t>(s.get_uint("latch", 5, 7));
    resmem_.query = static_cast<std::uint32_t>(s.get_uint("query", 0, 0xFFFFFFFFu));
    resmem_.status = static_cast<std::uint32_t>(s.get_uint("status", 1, 0xFFFFFFFFu));
    resmem_.capabilities = static_cast<std::uint32_t>(s.get_uint("capabilities", 0x13, 0xFFFFFFFFu));
    for (auto& line : s.all("board")) {
      std::istringstream in(line);
      std::string w;
      in >> w;
      auto n = parse_uint(w, 7);
      if (!n) s.fail("board", "expected a board number 0-7, then its sockets");
      ResMemBoard b;
      while (in >> w) {
        if (w == "absent") {
          b.present = false;
          continue;
        }
        if (w != "active" && w != "spare" && w != "empty") s.fail("board", "a socket is active, spare or empty");
        b.sockets.push_back(w == "active" ? 2 : w == "spare" ? 1 : 0);
      }
      resmem_.boards[static_cast<std::uint8_t>(*n)] = b;
    }
  }

  // The ROM's answers in EAX/EBX/ECX; an unknown board, socket or an empty
  // event queue: carry with AH 3.
  int resmem_cru(bios::Regs& r, std::uint8_t sub) {
    auto fail = [&r] {
      bios::set_ah(r, 3);
      r.eflags |= 1u;
      return 0;
    };
    auto ok = [&r](std::uint32_t eax, std::uint32_t ebx) {
      r.eax = eax;
      r.ebx = ebx;
      r.eflags &= ~1u;
      return 0;
    };
    if (!resmem_.present) return fail();
    const std::uint8_t board = static_cast<std::uint8_t>(r.ebx), dimm = static_cast<std::uint8_t>(r.ebx >> 8);
    auto it = resmem_.boards.find(board);
    switch (sub) {
      case 1: return ok(resmem_.query, r.ebx);
      case 2:
        resmem_.switchovers.push_back(r.ebx);
        if (resmem_.status != 2) return fail();
        resmem_.status = 3;
        return ok(0, r.ebx);
      case 3: return ok(resmem_.status, r.ebx);
      case 4:
        if (it == resmem_.boards.end()) return fail();
        return ok(it->second.present ? 0 : 2, 0x2);
      case 5:
      case 6: {
        if (it == resmem_.boards.end() || dimm == 0 || dimm > it->second.sockets.size()) return fail();
        const int use = it->second.present ? it->second.sockets[dimm - 1] : 0;
        if (sub == 5) return ok(use == 0 ? 2 : 0, static_cast<std::uint32_t>(use) << 8);
        if (use == 0) return ok(1, 0);
        // SPD bytes: 0 the bytes used, 2 the memory type, the rest a pattern.
        const std::uint32_t index = r.ebx >> 16;
        const std::uint8_t v = index == 0 ? 0x80 : index == 2 ? 0x04 : static_cast<std::uint8_t>(index * 7 + dimm);
        return ok(0, v);
      }
      case 8: {
        if (resmem_.events.empty()) return fail();
        auto e = resmem_.events.front();
        resmem_.events.pop_front();
        r.ecx = e[2];
        return ok(e[0], e[1]);
      }
      case 9: return ok(resmem_.capabilities, r.ebx);
      default: return fail();
    }
  }

  std::string resmem_command(const std::vector<std::string>& a) {
    if (!resmem_.present) throw CommandError("this machine has no resilient memory");
    unsigned raise = 64;
    std::string out = "ok\n";
    {
      std::lock_guard<std::mutex> g(mu_);
      if (a.size() == 1) {
        std::ostringstream o;
        o << "query " << resmem_.query << " status " << resmem_.status << " events " << resmem_.events.size() << "\n";
        for (auto& [n, b] : resmem_.boards) {
          o << "board " << static_cast<int>(n) << (b.present ? "" : " absent");
          for (int u : b.sockets) o << (u == 2 ? " active" : u == 1 ? " spare" : " empty");
          o << "\n";
        }
        for (auto s : resmem_.switchovers) o << "switch-over board " << s << "\n";
        return o.str();
      }
      if (a[1] == "status" && a.size() == 3) {
        // The subsystem status the CRU answers from now on (no event).
        resmem_.status = static_cast<std::uint32_t>(number(a[2], 0xFFFFFFFFu));
        return out;
      }
      if (a[1] == "event" && (a.size() == 4 || a.size() == 5)) {
        resmem_.events.push_back({static_cast<std::uint32_t>(number(a[2], 0xFFFFFFFFu)),
                                  static_cast<std::uint32_t>(number(a[3], 0xFFFFFFFFu)),
                                  a.size() == 5 ? static_cast<std::uint32_t>(number(a[4], 0xFFFFFFFFu)) : 0u});
      } else if ((a[1] == "remove" || a[1] == "insert") && a.size() == 3) {
        const auto n = static_cast<std::uint8_t>(number(a[2], 7));
        auto it = resmem_.boards.find(n);
        if (it == resmem_.boards.end()) throw CommandError("no memory board " + a[2]);
        it->second.present = a[1] == "insert";
        if (a[1] == "remove")
          resmem_.events.push_back({0x10, 0, n});
        else
          resmem_.events.push_back({0x08, static_cast<std::uint32_t>(n) << 24, 0});
      } else {
        throw CommandError("usage: health resmem [event FLAGS EBX [ECX] | remove BOARD | insert BOARD | status N]");
      }
      raise = resmem_.line;
    }
    if (model_ && raise < 64) model_->set_gpi(raise, true);
    return out;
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
      if (cmd == "gpi" || cmd == "enclosure" || cmd == "scan" || cmd == "asic" || cmd == "iic" || cmd == "nmi" || cmd == "lm75" ||
          cmd == "max1617" || cmd == "ruxt" || cmd == "pemu" || cmd == "scan-out" ||
          cmd == "adm1029" || cmd == "supply")
        return asic_command(sim, a);
      if (cmd == "switch") {
        std::lock_guard<std::mutex> g(mu_);
        if (switch_port_ == 0) throw CommandError("this machine has no latched power switch (switch_port)");
        if (a.size() == 2 && a[1] == "toggle") {
          switch_latched_ = true;
          ++switch_toggles_;
          return "ok\n";
        }
        if (a.size() != 1) throw CommandError("usage: health switch [toggle]");
        char b[96];
        std::snprintf(b, sizeof b, "switch port 0x%x mask 0x%02x latched %d toggles %u\n", switch_port_, switch_mask_,
                      switch_latched_ ? 1 : 0, switch_toggles_);
        return b;
      }
      if (cmd == "iml") return iml_command(a);
      if (cmd == "romlog") return rom_logs_.command(a);
      if (cmd == "cru") {
        std::lock_guard<std::mutex> g(mu_);
        if (a.size() == 1) {
          std::ostringstream o;
          o << "led " << static_cast<int>(led_) << "\nlight " << static_cast<int>(light_) << "\nenclosure " << (enclosure_started_ ? "started" : "stopped") << "\n";
          for (auto slot : processor_flags_) o << "processor flagged slot " << slot << "\n";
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
        if (a.size() == 3 && a[1] == "light") {
          // The light changed from the front panel (its button).
          light_ = static_cast<std::uint8_t>(number(a[2], 2));
          return "ok\n";
        }
        throw CommandError("usage: health cru [status FUNC AH|off | light 0|1|2]");
      }
      if (cmd == "asr") return asr_command(a);
      if (cmd == "resmem") return resmem_command(a);
      if (cmd == "mce") return mce_command(sim, a);
      if (cmd == "mcerr") {
        if (a.size() != 4) throw CommandError("usage: health mcerr CPU BANK N");
        const auto cpu = static_cast<unsigned>(number(a[1], 255));
        if (cpu >= sim.hw().cpus()) throw CommandError("no processor " + a[1]);
        const auto bank = static_cast<unsigned>(number(a[2], 31));
        std::lock_guard<std::mutex> g(mca_mu_);
        if (bank >= mca_banks_) throw CommandError("no machine-check bank " + a[2]);
        mca_errors_[{cpu, bank}] += static_cast<unsigned>(number(a[3], 1000));
        return "ok\n";
      }
      if (cmd == "ecc") {
        if (a.size() == 1) {
          std::lock_guard<std::mutex> g(mu_);
          return "ecc waiting " + std::to_string(ecc_queue_.size()) + " taken " + std::to_string(ecc_taken_) + "\n";
        }
        if (a.size() != 4 && a.size() != 5) throw CommandError("usage: health ecc [B4 B5 B6 [B7]]");
        if (!model_) throw CommandError("this machine has no health ASIC");
        std::vector<std::uint8_t> rec(8, 0);
        rec[0] = 1;
        for (std::size_t i = 1; i < a.size(); ++i) rec[3 + i] = static_cast<std::uint8_t>(number(a[i], 0xFF));
        {
          std::lock_guard<std::mutex> g(mu_);
          ecc_queue_.push_back(rec);
        }
        model_->set_gpi(ecc_line_, true);
        return "ok\n";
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
      if (model_) o << model_->iic_devices();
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

  // The rack enclosure manager reports its status (0 other, 1 ok, 2 failed,
  // 3 degraded) on the lines the health-request feature's monitor reads: one
  // GPI line (bit 0 only) or the lines of a GPI mask, the k-th line of the
  // mask carrying bit k.
  std::string enclosure_command(Simulator& sim, const std::vector<std::string>& a) {
    static const char* const kStatus[] = {"other", "ok", "failed", "degraded"};
    int status = -1;
    for (int i = 0; i < 4; ++i)
      if (a.size() == 2 && a[1] == kStatus[i]) status = i;
    if (status < 0) throw CommandError("usage: health enclosure other|ok|failed|degraded");
    std::vector<unsigned> lines;
    for (const Section* sec : sim.profile().of_type("shaft")) {
      if (sec->arg != "health_request" || !lines.empty()) continue;
      for (const std::string& m : sec->all("mechanism")) {
        std::istringstream words(m);
        std::string slot;
        words >> slot;
        if (slot != "monitor") continue;
        std::string rest;
        std::getline(words, rest);
        const std::vector<std::uint8_t> d = hex_bytes(*sec, "mechanism", rest);
        if (d.size() >= 3 && d[0] == 0x20 && d[1] == 2) lines.push_back(d[2]);
        if (d.size() >= 6 && d[0] == 0x20 && d[1] == 7) {  // the mask first
          const std::uint32_t mask = d[2] | d[3] << 8 | d[4] << 16 | static_cast<std::uint32_t>(d[5]) << 24;
          for (unsigned line = 0; line < 32; ++line)
            if (mask >> line & 1) lines.push_back(line);
        }
        break;
      }
    }
    if (lines.empty()) throw CommandError("this machine's table has no health-request input on GPI lines");
    if (lines.size() == 1 && status > 1) throw CommandError("this machine's health-request input has one line: other or ok only");
    for (std::size_t k = 0; k < lines.size(); ++k) model_->set_gpi(lines[k], (status >> k & 1) != 0);
    return "ok\n";
  }

  std::string asic_command(Simulator& sim, const std::vector<std::string>& a) {
    const std::string& cmd = a[0];
    if (cmd == "nmi") return nmi_command(sim, a);
    if (!model_) throw CommandError("this machine has no health ASIC");
    if (cmd == "asic") return model_->describe();
    if (cmd == "gpi") {
      if (a.size() != 3 || (a[2] != "0" && a[2] != "1")) throw CommandError("usage: health gpi LINE 0|1");
      const auto line = static_cast<unsigned>(number(a[1], generation_ == 2 ? 63 : 33));
      model_->set_gpi(line, a[2] == "1");
      return "ok\n";
    }
    if (cmd == "enclosure") return enclosure_command(sim, a);
    if (cmd == "lm75" || cmd == "max1617") return chip_command(a);
    if (cmd == "scan-out") {
      if (a.size() != 1) throw CommandError("usage: health scan-out");
      std::map<int, int> last;
      for (auto& [reg, v] : model_->scan_writes()) last[reg] = v;
      std::string out;
      char b[48];
      for (auto& [reg, v] : last) {
        std::snprintf(b, sizeof b, "scan-out %d 0x%02x\n", reg, v);
        out += b;
      }
      return out;
    }
    // A change to one kind of IIC device at ADDR (a[1]) by the words after it.
    const auto change_chip = [&](IicChip chip, const char* none,
                                 const std::function<std::string(IicDevice&, const std::vector<std::string>&)>& change) {
      const auto addr = static_cast<std::uint8_t>(number(a[1], 0xFE));
      std::string error = none + a[1];
      model_->iic_device(addr, [&](IicDevice& d) {
        if (d.chip == chip) error = change(d, std::vector<std::string>(a.begin() + 2, a.end()));
      });
      if (!error.empty()) throw CommandError(error);
      return std::string("ok\n");
    };
    if (cmd == "supply") {
      if (a.size() < 3) {
        IicDevice none;
        throw CommandError(lunv_change(none, {}));  // its usage text
      }
      return change_chip(IicChip::kLunvPs, "no intelligent power supply at ", lunv_change);
    }
    if (cmd == "adm1029") {
      if (a.size() < 5) throw CommandError("usage: health adm1029 ADDR fan CH insert|remove|fail|repair|tach VALUE | ADDR temp CH TEMP");
      return change_chip(IicChip::kAdm1029, "no ADM1029 at ", adm1029_change);
    }
    if (cmd == "pemu") {
      if (a.size() != 4) throw CommandError("usage: health pemu ADDR local|remote1|remote2 TEMP | ADDR diode1|diode2 on|off");
      return change_chip(IicChip::kPemu, "no Pemu chip at ", pemu_change);
    }
    if (cmd == "ruxt") {
      if (a.size() == 3 && a[2] == "speeds") {
        std::string out, error = "no Ruxt controller at " + a[1];
        model_->iic_device(static_cast<std::uint8_t>(number(a[1], 0xFE)), [&](IicDevice& d) {
          if (d.chip != IicChip::kRuxt) return;
          out = ruxt_speed_writes(d);
          error.clear();
        });
        if (!error.empty()) throw CommandError(error);
        return out;
      }
      if (a.size() < 4)
        throw CommandError("usage: health ruxt ADDR SLOT insert|remove|fail|repair|duty VALUE | ADDR speeds");
      return change_chip(IicChip::kRuxt, "no Ruxt controller at ", ruxt_change);
    }
    if (cmd == "scan") {
      if (a.size() != 3) throw CommandError("usage: health scan BYTE VALUE");
      model_->set_scan(static_cast<std::uint8_t>(number(a[1], 0xFF)), static_cast<std::uint8_t>(number(a[2], 0xFF)));
      return "ok\n";
    }
    // iic
    if (a.size() == 3 && a[1] == "fault") {
      static const std::map<std::string, IicFault> kFaults = {{"hung", IicFault::kHung},
                                                              {"buserror", IicFault::kBusError},
                                                              {"arbitration", IicFault::kLostArbitration},
                                                              {"none", IicFault::kNone}};
      auto it = kFaults.find(a[2]);
      if (it == kFaults.end()) throw CommandError("usage: health iic fault hung|buserror|arbitration|none");
      model_->set_iic_fault(it->second);
      return "ok\n";
    }
    if (a.size() < 3) throw CommandError("usage: health iic ADDR REG VALUE | ADDR absent|present|script HEX...");
    const auto addr = static_cast<std::uint8_t>(number(a[1], 0xFE));
    std::function<void(IicDevice&)> change;
    if (a[2] == "absent" || a[2] == "present") {
      const bool present = a[2] == "present";
      change = [present](IicDevice& d) { d.present = present; };
    } else if (a[2] == "script") {
      std::deque<std::uint8_t> values;
      for (std::size_t i = 3; i < a.size(); ++i) values.push_back(static_cast<std::uint8_t>(number(a[i], 0xFF)));
      change = [values](IicDevice& d) { d.script = values; };
    } else if (a.size() == 4) {
      const auto reg = static_cast<std::uint8_t>(number(a[2], 0xFF));
      const auto value = static_cast<std::uint8_t>(number(a[3], 0xFF));
      change = [reg, value](IicDevice& d) { d.reg[reg] = value; };
    } else {
      throw CommandError("usage: health iic ADDR REG VALUE | ADDR absent|present|script HEX...");
    }
    if (!model_->iic_device(addr, change)) throw CommandError("no IIC device at " + a[1]);
    return "ok\n";
  }

  // "health lm75 BUS ADDR TEMP", "health max1617 BUS ADDR local|remote TEMP"
  // and "health max1617 BUS ADDR diode on|off": a temperature chip's reading
  // (whole degrees, -55 to 125) or its remote diode. The ASIC has one bus, 0.
  std::string chip_command(const std::vector<std::string>& a) {
    const bool lm75 = a[0] == "lm75";
    const char* usage = lm75 ? "usage: health lm75 BUS ADDR TEMP"
                             : "usage: health max1617 BUS ADDR local|remote TEMP | BUS ADDR diode on|off";
    if (a.size() != (lm75 ? 4u : 5u)) throw CommandError(usage);
    if (number(a[1], 0xFF) != 0) throw CommandError("the ASIC has one IIC bus: 0");
    const auto addr = static_cast<std::uint8_t>(number(a[2], 0xFE));
    const std::string& value = a.back();
    std::function<void(IicDevice&)> change;
    const IicChip chip = lm75 ? IicChip::kLm75 : IicChip::kMax1617;
    if (!lm75 && a[3] == "diode") {
      if (value != "on" && value != "off") throw CommandError(usage);
      const bool open = value == "off";
      change = [open](IicDevice& d) { d.diode_open = open; };
    } else {
      if (!lm75 && a[3] != "local" && a[3] != "remote") throw CommandError(usage);
      long t = 0;
      std::size_t used = 0;
      try {
        t = std::stol(value, &used, 10);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != value.size() || t < -55 || t > 125) throw CommandError("a temperature from -55 to 125, not " + value);
      const std::uint8_t reg = lm75 || a[3] == "local" ? 0 : 1;
      const auto v = static_cast<std::uint8_t>(static_cast<std::int8_t>(t));
      change = [reg, v](IicDevice& d) {
        d.reg[reg] = v;
        if (d.chip == IicChip::kLm75) d.low[reg] = 0;
      };
    }
    bool kind_ok = true;
    const bool found = model_->iic_device(addr, [&](IicDevice& d) {
      kind_ok = d.chip == chip;
      if (kind_ok) change(d);
    });
    if (!found || !kind_ok) throw CommandError("no " + a[0] + " at " + a[2] + " on bus 0");
    return "ok\n";
  }

  // "health nmi CODE [FIELD=VALUE...] [cpu=N]": the record D8A3h answers
  // from now on, and an NMI on the processor.
  std::string nmi_command(Simulator& sim, const std::vector<std::string>& a) {
    if (a.size() < 2) throw CommandError("usage: health nmi CODE [FIELD=VALUE...] [cpu=N]");
    unsigned cpu = 0;
    script_record(sim, a, 1, cpu);
    sim.hw().post_event(hw::kNmi, cpu);
    return "ok\n";
  }

  // "health mce CPU BANK STATUS [CODE [FIELD=VALUE...]]": the bank's status
  // register holds STATUS until it is written with 0, D8A3h answers the
  // record of CODE, and a machine-check exception hits the processor.
  std::string mce_command(Simulator& sim, const std::vector<std::string>& a) {
    if (a.size() < 4) throw CommandError("usage: health mce CPU BANK STATUS [CODE [FIELD=VALUE...]]");
    unsigned cpu = static_cast<unsigned>(number(a[1], 255));
    if (cpu >= sim.hw().cpus()) throw CommandError("no processor " + a[1]);
    const auto bank = static_cast<unsigned>(number(a[2], 31));
    const std::uint64_t status = number(a[3], ~0ull);
    {
      std::lock_guard<std::mutex> g(mca_mu_);
      if (bank >= mca_banks_) throw CommandError("no machine-check bank " + a[2]);
    }
    if (a.size() > 4) {
      const std::vector<std::string> rest(a.begin() + 3, a.end());
      unsigned unused = cpu;
      script_record(sim, rest, 1, unused);
    }
    {
      std::lock_guard<std::mutex> g(mca_mu_);
      mca_status_[{cpu, bank}] = status;
    }
    sim.hw().post_event(hw::kMachineCheck, cpu);
    return "ok\n";
  }

  // The record D8A3h answers from now on, from a[first] (the source code)
  // and the fields after it; cpu= names the processor.
  void script_record(Simulator& sim, const std::vector<std::string>& a, std::size_t first, unsigned& cpu) {
    const auto code = static_cast<std::uint8_t>(number(a[first], 0xFF));
    unsigned hour = 5, day = 1, month = 9, year = 0;
    std::uint32_t data = 0;
    auto set_byte = [&](int at, std::uint64_t v) {
      data = (data & ~(0xFFu << (8 * (at - 4)))) | static_cast<std::uint32_t>(v & 0xFF) << (8 * (at - 4));
    };
    for (std::size_t i = first + 1; i < a.size(); ++i) {
      const auto eq = a[i].find('=');
      if (eq == std::string::npos) throw CommandError("expected FIELD=VALUE, not \"" + a[i] + "\"");
      const std::string f = a[i].substr(0, eq), v = a[i].substr(eq + 1);
      if (f == "hour") hour = static_cast<unsigned>(number(v, 23));
      else if (f == "day") day = static_cast<unsigned>(number(v, 31));
      else if (f == "month") month = static_cast<unsigned>(number(v, 12));
      else if (f == "year") year = static_cast<unsigned>(number(v, 9999) % 100);
      else if (f == "data") data = static_cast<std::uint32_t>(number(v, 0xFFFFFFFFu));
      else if (f == "b4" || f == "b5" || f == "b6" || f == "b7") set_byte(f[1] - '0', number(v, 0xFF));
      else if (f == "slot") set_byte(code == 1 ? 4 : 7, number(v, 0xFF));
      else if (f == "module") set_byte(5, number(v, 0xFF));
      else if (f == "processor" || f == "bus") set_byte(7, number(v, 0xFF));
      else if (f == "function") set_byte(6, number(v, 7));
      else if (f == "device") data = (data & ~(0x1Fu << 19)) | static_cast<std::uint32_t>(number(v, 31)) << 19;
      else if (f == "cpu") cpu = static_cast<unsigned>(number(v, 255));
      else throw CommandError("unknown field \"" + f + "\"");
    }
    if (cpu >= sim.hw().cpus()) throw CommandError("no processor " + std::to_string(cpu));
    set_record(code, hour, day, month, year, data);
  }

  // The record D8A3h answers from now on, and an NMI on the processor.
  void script_nmi(Simulator& sim, std::uint8_t code, unsigned hour, unsigned day, unsigned month, unsigned year,
                  std::uint32_t data, unsigned cpu) {
    set_record(code, hour, day, month, year, data);
    sim.hw().post_event(hw::kNmi, cpu);
  }

  void set_record(std::uint8_t code, unsigned hour, unsigned day, unsigned month, unsigned year, std::uint32_t data) {
    std::uint8_t rec[8] = {code};
    // The date's bit fields: hour 0-4 and day 0-2 in byte 1; day 3-4, month
    // and year 0-1 in byte 2; year 2-6 in byte 3.
    rec[1] = static_cast<std::uint8_t>((hour & 0x1F) | (day & 7) << 5);
    rec[2] = static_cast<std::uint8_t>((day >> 3 & 3) | (month & 0xF) << 2 | (year & 3) << 6);
    rec[3] = static_cast<std::uint8_t>(year >> 2 & 0x1F);
    for (int i = 0; i < 4; ++i) rec[4 + i] = static_cast<std::uint8_t>(data >> (8 * i));
    {
      std::lock_guard<std::mutex> g(mu_);
      nmi_record_.assign(rec, rec + 8);
    }
  }

  // A line lowered by the module's thread: the ASIC's write hooks run inside
  // its write, where the line cannot be changed.
  void lower_later(unsigned line) {
    std::lock_guard<std::mutex> g(timer_mu_);
    lower_lines_.push_back(line);
    poke_ = true;
    timer_cv_.notify_all();
  }

  // ---- the recovery timer ----

  // Counts the ASIC's timer down on the machine clock: at zero with NMI
  // control on, an NMI (code 27) on processor 0 and the reset after the
  // profile's delay; without NMI control the reset at once. Also sends the
  // reboot notification that follows an orderly shutdown.
  void timer_loop() {
    std::unique_lock<std::mutex> l(timer_mu_);
    std::uint64_t seen = 0;
    clock::Duration started{0};
    constexpr clock::Duration kNever = clock::Duration::max();
    while (!stopping_) {
      poke_ = false;
      if (!lower_lines_.empty()) {
        std::vector<unsigned> lines;
        lines.swap(lower_lines_);
        l.unlock();
        for (unsigned line : lines)
          if (model_) model_->set_gpi(line, false);
        l.lock();
        continue;
      }
      AsicModel::Timer t;
      if (model_) t = model_->timer();
      if (t.starts != seen) {
        seen = t.starts;
        started = clock::now();
        note_reload(t);
      }
      clock::Duration due = kNever;
      if (t.running) due = expire_now_ ? clock::now() : started + asr_tick_ * t.reload;
      const clock::Duration next = std::min({due, reset_at_, reboot_at_});
      if (next == kNever) {
        timer_cv_.wait(l, [this] { return stopping_ || poke_; });
        continue;
      }
      if (clock::wait_until(l, timer_cv_, next, [this] { return stopping_ || poke_; })) continue;
      // A reload that came while this thread woke is no expiry.
      if (model_ && model_->timer().starts != seen) continue;
      const clock::Duration now = clock::now();
      if (reboot_at_ <= now) {
        reboot_at_ = kNever;
        sim_->hw().post_event(hw::kReboot);
      }
      if (reset_at_ <= now) {
        reset_at_ = kNever;
        ++resets_;
      }
      if (t.running && due <= now) {
        expire_now_ = false;
        model_->stop_timer();
        ++expiries_;
        if (t.nmi) {
          reset_at_ = now + std::chrono::seconds(asr_reset_delay_);
          l.unlock();
          std::time_t wall = std::time(nullptr);
          std::tm tm{};
          gmtime_r(&wall, &tm);
          script_nmi(*sim_, 27, static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_mday),
                     static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_year % 100), asr_option_, 0);
          l.lock();
        } else {
          ++resets_;
        }
      }
    }
  }

  // Called with timer_mu_ held.
  void note_reload(const AsicModel::Timer& t) {
    if (t.starts == noted_starts_) return;
    noted_starts_ = t.starts;
    if (reloads_.empty() || reloads_.back() != t.reload) reloads_.push_back(t.reload);
    if (reloads_.size() > 8) reloads_.erase(reloads_.begin());
  }

  std::string asr_command(const std::vector<std::string>& a) {
    if (!model_) throw CommandError("this machine has no health ASIC");
    if ((a.size() == 2 || a.size() == 3) && a[1] == "expire") {
      const std::uint32_t option =
          a.size() == 3 ? static_cast<std::uint32_t>(number(a[2], 0xFFFFFFFFu)) : asr_option_;
      std::lock_guard<std::mutex> g(timer_mu_);
      if (!model_->timer().running) throw CommandError("the recovery timer is not running");
      asr_option_ = option;
      expire_now_ = true;
      poke_ = true;
      timer_cv_.notify_all();
      return "ok\n";
    }
    if (a.size() != 1) throw CommandError("usage: health asr [expire [OPTION]]");
    const AsicModel::Timer t = model_->timer();
    std::lock_guard<std::mutex> g(timer_mu_);
    std::ostringstream o;
    o << "asr " << (t.running ? "running" : "stopped") << " reload " << t.reload << " nmi " << (t.nmi ? "on" : "off")
      << " starts " << t.starts << " expiries " << expiries_ << " resets " << resets_ << " softoff " << soft_offs_
      << " reloads";
    for (auto r : reloads_) o << " " << r;
    o << "\n";
    return o.str();
  }

  Simulator* sim_ = nullptr;
  const Section* rom_ = nullptr;
  RomLogs rom_logs_;  // D8A2h
  EisaRom eisa_;      // D880h, D881h, D8A0h and the EISA system board's ports
  const Section* nvram_ = nullptr;
  std::mutex mu_;
  bool asic_ = false;
  int generation_ = 1;
  std::uint32_t io_base_ = 0;
  std::uint64_t mem_base_ = 0;
  unsigned irq_line_ = 0;
  std::unique_ptr<AsicModel> model_;
  std::vector<std::uint8_t> nmi_record_;  // scripted by "health nmi"
  std::uint32_t system_id_ = 0;
  std::uint8_t port61_ = 0;
  // The latched power switch on an I/O port: a toggle of the switch latches
  // the mask's bits until a write with them clear.
  std::uint16_t switch_port_ = 0;
  std::uint8_t switch_mask_ = 0x01;
  bool switch_latched_ = false;
  unsigned switch_toggles_ = 0;
  std::uint8_t rtc_index_ = 0;
  std::vector<std::uint8_t> cmos_;  // configuration memory (empty: none)
  std::uint8_t superio_index_ = 0;  // under mu_
  std::uint16_t pm_base_ = 0x4000;
  std::uint32_t asr_option_ = 0;
  unsigned asr_reset_delay_ = 10, reboot_delay_ = 0;
  clock::Duration asr_tick_ = std::chrono::milliseconds(128);  // one tick of the recovery timer, machine time
  // The recovery timer's count and the reboot notification (under timer_mu_).
  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  std::thread timer_thread_;
  bool stopping_ = false, poke_ = false, expire_now_ = false;
  clock::Duration reset_at_ = clock::Duration::max(), reboot_at_ = clock::Duration::max();
  unsigned expiries_ = 0, resets_ = 0, soft_offs_ = 0;
  std::vector<std::uint16_t> reloads_;  // the last distinct reload values
  std::uint64_t noted_starts_ = 0;      // the start whose reload reloads_ has seen
  std::vector<unsigned> lower_lines_;    // lines to lower (lower_later)
  // Machine-check banks: queued corrected errors by (processor, bank).
  std::mutex mca_mu_;
  unsigned mca_banks_ = 0;
  std::map<std::pair<unsigned, unsigned>, unsigned> mca_errors_;
  std::map<std::pair<unsigned, unsigned>, std::uint64_t> mca_status_;  // "health mce": held until cleared
  std::vector<std::uint32_t> processor_flags_;  // CRU function 4: the slot in EBX (under mu_)
  // Memory errors and resilient memory (under mu_).
  unsigned ecc_line_ = 32;
  std::deque<std::vector<std::uint8_t>> ecc_queue_;
  std::uint64_t ecc_taken_ = 0;  // records the ROM handed out
  struct ResMemBoard {
    bool present = true;
    std::vector<int> sockets;  // 2 active, 1 spare, 0 empty
  };
  struct ResMemModel {
    bool present = false;
    unsigned line = 8;
    std::uint8_t latch = 5;
    std::uint32_t query = 0, status = 1, capabilities = 0x13;
    std::map<std::uint8_t, ResMemBoard> boards;
    std::deque<std::array<std::uint32_t, 3>> events;
    std::vector<std::uint32_t> switchovers;
    bool lower = false;
  } resmem_;
  std::uint64_t evt_entry_ = 0, cru_entry_ = 0;
  std::vector<std::uint64_t> extra_int15_;
  std::vector<std::uint8_t> cru_functions_;
  std::map<std::uint8_t, std::uint8_t> cru_forced_;
  std::uint8_t led_ = 1;
  std::uint8_t light_ = 0;  // the identification light's state (CRU function 1)
  bool enclosure_started_ = false;
  std::uint8_t enclosure_value_ = 0;
  std::map<std::string, std::vector<std::uint8_t>> variables_;
  std::size_t smbios_count_ = 0, sit_count_ = 0;
  struct VectorMemory : iml::Memory {
    std::uint8_t get(std::uint16_t a) override { return a < m.size() ? m[a] : 0xFF; }
    void put(std::uint16_t a, std::uint8_t v) override {
      if (a < m.size()) m[a] = v;
    }
    std::vector<std::uint8_t> m;
  };
  struct AsicLogMemory : iml::Memory {
    explicit AsicLogMemory(AsicModel* model) : model(model) {}
    std::uint8_t get(std::uint16_t a) override { return model->log_byte(a); }
    void put(std::uint16_t a, std::uint8_t v) override { model->set_log_byte(a, v); }
    AsicModel* model;
  };
  static constexpr const char* kImlFile = "/var/lib/torvexsim/iml";
  // The profile whose machine wrote the log (profile_identity).
  static constexpr const char* kImlOwnerFile = "/var/lib/torvexsim/iml.profile";
  // A profile named by its file: the same file however the command line
  // named it.
  static std::string profile_identity(const Profile& p) {
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::weakly_canonical(p.name(), ec);
    return ec ? p.name() : path.string();
  }
  VectorMemory rom_log_mem_;
  std::unique_ptr<iml::Store> rom_log_;  // under mu_
  std::uint16_t asic_log_base_ = 0, asic_log_end_ = 0;  // from the ROM table's ASIC record
};

}  // namespace

TORVEX_SIM_MODULE("health", HealthModule);

}  // namespace torvex::sim::health
