// The simulated health ROM and machine ports, called in process.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/devseam/devseam.h"
#include "platform/devseam/devserve.h"
#include "platform/testing/temp_root.h"
#include "sim/health/asic_model.h"
#include "sim/health/fan_controllers.h"
#include "sim/health/health_sim_fixture.h"
#include "sim/health/rom_image.h"
#include "sim/simulator.h"

namespace {

using namespace torvex;
using torvex::sim::Profile;

// A GPI change (a control command) and the driver clearing the status bit it
// latched race: whatever order their threads reach the interrupt line in, the
// line ends at the ASIC's level. A stale high line would be taken in service and
// never raised again, losing every later interrupt of the machine.
TEST(AsicInterruptLine, EndsAtTheAsicsLevelWhenAChangeAndAClearRace) {
  torvex::sim::health::AsicModel m(2);
  m.write(0x44, 4, 1u << 4);  // line 4 enabled
  std::mutex mu;
  std::vector<bool> levels;
  std::atomic<bool> raising{false}, clear_returned{false};
  m.on_irq_change([&](bool level) {
    if (level) {
      // The raising thread is held on its way to the line while the
      // driver's clear runs.
      raising = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      while (!clear_returned && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard<std::mutex> g(mu);
    levels.push_back(level);
  });
  std::thread change([&] { m.set_gpi(4, true); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!raising && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(raising);
  m.write(0x48, 4, 1u << 4);  // the driver's write-1-to-clear
  clear_returned = true;
  change.join();
  EXPECT_FALSE(m.irq());
  std::lock_guard<std::mutex> g(mu);
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.back(), m.irq()) << "the line was last set to a level the ASIC no longer has";
}

std::uint8_t sum(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t n) {
  std::uint8_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s = static_cast<std::uint8_t>(s + v[from + i]);
  return s;
}

TEST(RomImage, SmbiosEntryPointAndTableAreConsistent) {
  auto p = Profile::parse(R"(
[smbios 0]
data = 00 01 02 00 f0 03 ff
string = Torvex
string = 1.02
[smbios 1]
handle = 0x100
data = 01 02
at = 4: aa
string = Stalwyne W5
)");
  auto structures = sim::health::smbios_from_profile(p);
  ASSERT_EQ(structures.size(), 2u);
  EXPECT_EQ(structures[1].handle, 0x100);
  EXPECT_EQ(structures[1].data, (std::vector<std::uint8_t>{1, 2, 0, 0, 0xaa}));
  auto table = sim::health::smbios_table(structures);
  // type 0: header, 7 data bytes, "Torvex\0" "1.02\0" "\0"
  ASSERT_GE(table.size(), 4u + 7 + 7 + 5 + 1);
  EXPECT_EQ(table[0], 0);
  EXPECT_EQ(table[1], 11);
  const std::size_t second = 11 + 7 + 5 + 1;
  EXPECT_EQ(table[second], 1);
  EXPECT_EQ(table[second + 2] | table[second + 3] << 8, 0x100);
  EXPECT_EQ(table[table.size() - 6], 127) << "end-of-table structure added";
  auto entry = sim::health::smbios_entry_point(structures, table, 0xE1230, 2, 3);
  ASSERT_EQ(entry.size(), 31u);
  EXPECT_EQ(std::string(entry.begin(), entry.begin() + 4), "_SM_");
  EXPECT_EQ(sum(entry, 0, 31), 0);
  EXPECT_EQ(sum(entry, 0x10, 15), 0);
  EXPECT_EQ(entry[0x16] | entry[0x17] << 8, static_cast<int>(table.size()));
  EXPECT_EQ(entry[0x18] | entry[0x19] << 8 | entry[0x1A] << 16, 0xE1230);
  EXPECT_EQ(entry[0x1C], 3) << "two structures and the end";
}

TEST(RomImage, SitRecordsAndExtensionTable) {
  auto p = Profile::parse("[romtable 12]\ndata = 04 06\n[romtable 15]\nat = 8: 01\n");
  auto t = sim::health::sit_table(sim::health::rom_records_from_profile(p));
  EXPECT_EQ(t, (std::vector<std::uint8_t>{'!', 'S', 'I', 'T', 12, 2, 4, 6, 15, 9, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}));
  sim::health::ExtEntry e{{'$', 'S', 'I', 'T'}, 0xF8100, 0x20};
  auto x = sim::health::ext_table({e});
  EXPECT_EQ(x, (std::vector<std::uint8_t>{'3', '2', 'O', 'S', 1, '$', 'S', 'I', 'T', 0x00, 0x81, 0x0F, 0, 0x20, 0}));
  EXPECT_THROW(sim::health::rom_records_from_profile(Profile::parse("[romtable 0]\n")), sim::ProfileError);
  EXPECT_THROW(sim::health::smbios_from_profile(Profile::parse("[smbios 1]\ndata = 1x\n")), sim::ProfileError);
}

class HealthSim : public sim::testing::HealthSimFixture {
 protected:
  // One ROM call with buffers at EDI and ESI.
  bios::Regs call(std::uint64_t entry, std::uint16_t ax, const char* name, void* buf, std::uint32_t ecx,
                  std::uint32_t edi_size, std::uint32_t esi_size) {
    bios::Regs r{};
    r.eax = ax;
    r.ecx = ecx;
    return rom_call(entry, r, const_cast<char*>(name), esi_size, buf, edi_size);
  }
};

TEST_F(HealthSim, EnvironmentVariablesReadWriteAndStayInsideTheCallersBuffers) {
  start("[nvram]\nev = JXHSTS 31\ntext = JXHLS1 Rack 12\n");
  char buf[64] = {};
  struct Case {
    const char* what;
    std::uint16_t ax;
    const char* name;
    std::uint32_t ecx, edi_size, esi_size;
    bool carry;
    std::uint8_t ah;
  };
  const Case cases[] = {
      {"read", 0xD8A4, "JXHLS1", 64, 64, 7, false, 0},
      {"unknown variable", 0xD8A4, "JXNONE", 64, 64, 7, true, 0x88},
      {"name runs past its buffer", 0xD8A4, "JXHLS1", 64, 64, 6, true, 0x8A},
      {"read longer than the declared buffer", 0xD8A4, "JXHLS1", 64, 4, 7, true, 0x8A},
      {"function not supported", 0xD8A3, "JXHLS1", 64, 64, 7, true, 0x86},
  };
  for (auto& c : cases) {
    auto r = call(0xFF859, c.ax, c.name, buf, c.ecx, c.edi_size, c.esi_size);
    EXPECT_EQ((r.eflags & 1) != 0, c.carry) << c.what;
    EXPECT_EQ(bios::ah(r), c.ah) << c.what;
  }
  auto r = call(0xFF859, 0xD8A4, "JXHLS1", buf, 4, 4, 7);
  EXPECT_EQ(r.eflags & 1, 0u) << "a short buffer takes what fits";
  EXPECT_EQ(r.ecx & 0xFFFF, 7u) << "ECX answers the variable's size";
  EXPECT_EQ(std::string(buf, 4), "Rack");

  std::uint8_t off = '0';
  r = call(0xFF859, 0xD8A5, "JXHSTS", &off, 1, 1, 7);
  EXPECT_EQ(r.eflags & 1, 0u);
  EXPECT_EQ(sim_->run_command({"health", "ev", "JXHSTS"}), "JXHSTS 30\n");
  EXPECT_NE(root_.read_file("/var/lib/torvexsim/nvram").find("JXHSTS 30\n"), std::string::npos);
  sim_->run_command({"health", "ev", "JXHSTS", "31"});
  r = call(0xFF859, 0xD8A4, "JXHSTS", buf, 64, 64, 7);
  EXPECT_EQ(buf[0], '1');
}

TEST_F(HealthSim, RomServicesAndPortsOfTheMaker) {
  start(R"(
[rom]
system_id = 0x004a110e
evs = yes
cru_functions = 6
shaft = 24 53 48 46 00 01 09 00 00 24 45 4e 44 53 48 46
[nvram]
ev = JXPHOB 01 00 00 00
[pci 00:04.0]
vendor = 0x0e11
device = 0xb203
cfg = 10: 01 18 00 00 00 00 bf fe
)");
  auto mem = sim_->read_memory(0xFFFEA, 6);
  EXPECT_EQ(std::string(mem.begin(), mem.end()), "TORVEX");
  EXPECT_EQ(sim_->hw().port_in(0xC80, 4), 0x004a110eu);
  EXPECT_EQ(sim_->hw().region(0xFEBF0000, 256), hw::kDevice) << "the ASIC's memory window";
  sim_->hw().port_out(0x1844, 4, 0x12345678);
  EXPECT_EQ(sim_->hw().port_in(0x1844, 2), 0x5678u) << "the I/O window is the same register file";

  // The BIOS32 directory knows "$EVS", "$CRU" and "$SHF"; "$EVS" reaches the
  // INT 15h-type functions.
  auto lookup = [&](const char* id) {
    bios::Call c{};
    c.entry = 0xFD6B0;
    std::memcpy(&c.regs.eax, id, 4);
    EXPECT_EQ(sim_->bios_call(mem_, c), 0);
    return c.regs;
  };
  auto evs = lookup("$EVS");
  ASSERT_EQ(bios::al(evs), 0);
  char hob[4] = {};
  auto r = call(evs.ebx + evs.edx, 0xD8A4, "JXPHOB", hob, 4, 4, 7);
  EXPECT_EQ(r.eflags & 1, 0u);
  EXPECT_EQ(hob[0], 1);
  auto shf = lookup("$SHF");
  ASSERT_EQ(bios::al(shf), 0);
  auto table = sim_->read_memory(shf.ebx + shf.edx, shf.ecx);
  EXPECT_EQ(std::string(table.begin(), table.begin() + 4), "$SHF");
  EXPECT_EQ(bios::al(lookup("$CLM")), 0x80) << "not offered by this ROM";

  auto cru = lookup("$CRU");
  auto cru_call = [&](std::uint16_t ax) {
    bios::Call c{};
    c.entry = cru.ebx + cru.edx;
    c.regs.eax = ax;
    EXPECT_EQ(sim_->bios_call(mem_, c), 0);
    return c.regs;
  };
  EXPECT_EQ(cru_call(0x0602).eflags & 1, 0u);
  EXPECT_EQ(bios::al(cru_call(0x0604)), 2) << "the LED state set just before";
  auto unknown = cru_call(0x0501);
  EXPECT_EQ(unknown.eflags & 1, 1u);
  EXPECT_EQ(bios::ah(unknown), 1);
  sim_->run_command({"health", "cru", "status", "6", "3"});
  EXPECT_EQ(bios::ah(cru_call(0x0604)), 3);

  // The virtual EISA id "$" 0E 11 lies in the ROM area.
  auto area = sim_->read_memory(0xC8000, 0x28000);
  const std::uint8_t sig[] = {'$', 0x0E, 0x11, 0x4A, 0x00};
  EXPECT_NE(std::search(area.begin(), area.end(), sig, sig + 5), area.end());
}

// /dev/port reaches the machine's one port space a byte per offset; the
// configuration memory behind 70h/71h comes from the profile's image.
TEST_F(HealthSim, PortNodeReadsAndWritesTheConfigurationMemory) {
  start("[cmos]\ndata = 26 02\nat = 0x24: 5a\n[rom]\nsystem_id = 0x004a110e\n");
  const int fd = dev_open("/dev/port", O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  auto cmos = [&](std::uint8_t index) {
    std::uint8_t v = 0;
    EXPECT_EQ(dev_pwrite(fd, &index, 1, 0x70), 1);
    EXPECT_EQ(dev_pread(fd, &v, 1, 0x71), 1);
    return v;
  };
  EXPECT_EQ(cmos(0x01), 0x02);
  EXPECT_EQ(cmos(0x24), 0x5a);
  EXPECT_EQ(cmos(0x80 | 0x24), 0x5a) << "bit 7 of the index masks NMIs";
  EXPECT_EQ(cmos(0x7f), 0x00) << "bytes the image leaves out";
  const std::uint8_t nine = 9;
  EXPECT_EQ(dev_pwrite(fd, &nine, 1, 0x71), 1);
  EXPECT_EQ(cmos(0x7f), 9) << "a write to 71h is kept";

  std::uint8_t id[4] = {};
  EXPECT_EQ(dev_pread(fd, id, 4, 0xC80), 4) << "several ports in one read";
  EXPECT_EQ(id[0] | id[1] << 8 | id[2] << 16 | id[3] << 24, 0x004a110e);
  std::uint8_t b[4] = {};
  EXPECT_EQ(dev_pread(fd, b, 1, 0x398), 1);
  EXPECT_EQ(b[0], 0xFF) << "nothing answers: the bus floats high";
  EXPECT_EQ(dev_pread(fd, b, 4, 0xFFFF), 1) << "the transfer ends at the last port";
  EXPECT_EQ(dev_pread(fd, b, 4, 0x10000), 0);
  dev_close(fd);
}

TEST_F(HealthSim, WithoutAnImageConfigurationMemoryReadsFF) {
  start("[rom]\n");
  sim_->hw().port_out(0x70, 1, 0x10);
  EXPECT_EQ(sim_->hw().port_in(0x71, 1), 0xFFu);
  EXPECT_THROW(sim::health::cmos_from_profile(Profile::parse("[cmos]\nat = 0x80: 01\n")), sim::ProfileError);
}

}  // namespace

namespace {

// The temperature chips on the ASIC's IIC bus: their control commands and
// what `show health` lists; bad commands change nothing.
TEST_F(HealthSim, TemperatureChipCommandsAndTheirErrors) {
  start("[pci 00:04.0]\nvendor = 0x0e11\ndevice = 0xa0f0\ncfg = 10: 01 18 00 00\n"
        "[health]\niic = 0x90 lm75 00:1a 03:50\niic = 0x98 max1617 00:1c 01:21 05:46\niic = 0xa0 00:01\n");
  const auto show = [&] { return sim_->run_command({"show", "health"}); };
  EXPECT_NE(show().find("iic 0x90 present pointer 0x00 written 0 lm75 temperature 26C T_OS 80C T_HYST 0C"),
            std::string::npos)
      << show();
  EXPECT_NE(show().find("max1617 local 28C high 70C low -55C remote 33C high 127C low -55C diode on status 0x00"),
            std::string::npos)
      << show();
  EXPECT_EQ(sim_->run_command({"health", "lm75", "0", "0x90", "-5"}), "ok\n");
  EXPECT_EQ(sim_->run_command({"health", "max1617", "0", "0x98", "remote", "125"}), "ok\n");
  EXPECT_EQ(sim_->run_command({"health", "max1617", "0", "0x98", "diode", "off"}), "ok\n");
  EXPECT_NE(show().find("lm75 temperature -5C"), std::string::npos) << show();
  EXPECT_NE(show().find("remote 125C high 127C low -55C diode off status 0x04"), std::string::npos)
      << "an open diode raises no remote alarm: " << show();
  EXPECT_EQ(sim_->run_command({"health", "max1617", "0", "0x98", "diode", "on"}), "ok\n");
  EXPECT_NE(show().find("remote 125C high 127C low -55C diode on status 0x00"), std::string::npos) << show();
  EXPECT_EQ(sim_->run_command({"health", "max1617", "0", "0x98", "local", "70"}), "ok\n");
  EXPECT_NE(show().find("status 0x40"), std::string::npos) << "local at its high limit: " << show();

  const std::string before = show();
  const std::vector<std::vector<std::string>> bad = {
      {"health", "lm75", "1", "0x90", "30"},                 // the ASIC has bus 0 only
      {"health", "lm75", "0", "0x90", "126"},                // above the chip's range
      {"health", "lm75", "0", "0x90", "-56"},
      {"health", "lm75", "0", "0x90", "3x"},
      {"health", "lm75", "0", "0x98", "30"},                 // a MAX1617 there
      {"health", "lm75", "0", "0xa0", "30"},                 // a plain register device
      {"health", "lm75", "0", "0x92", "30"},                 // nothing there
      {"health", "lm75", "0", "0x90"},
      {"health", "max1617", "0", "0x98", "middle", "30"},
      {"health", "max1617", "0", "0x98", "diode", "maybe"},
      {"health", "max1617", "0", "0x90", "local", "30"},     // an LM75 there
  };
  for (const auto& c : bad) EXPECT_THROW(sim_->run_command(c), sim::CommandError) << c[2] << " " << c[3];
  EXPECT_EQ(show(), before) << "refused commands change nothing";
}

// The rack enclosure's status on the health-request input: the lines of a GPI
// mask (the k-th carrying bit k) take all four values, a single line only
// other and ok; a machine without the input refuses.
TEST_F(HealthSim, EnclosureStatusOnTheHealthRequestLines) {
  static constexpr const char* kAsic = "[pci 00:04.0]\nvendor = 0x0e11\ndevice = 0xa0f0\ncfg = 10: 01 18 00 00\n";
  struct Case {
    const char* monitor;  // the health-request monitor's bytes after its kind
    const char* status;
    const char* levels;   // GPI levels afterwards ("" refused)
  } cases[] = {
      {"07 00 04 80 00 00 00 00", "degraded", "gpi 0x0000000000800400"},  // mask: lines 10 and 23
      {"07 00 04 80 00 00 00 00", "failed", "gpi 0x0000000000800000"},
      {"07 00 04 80 00 00 00 00", "ok", "gpi 0x0000000000000400"},
      {"02 0a 00 00 00 00", "other", "gpi 0x0000000000000000"},
      {"02 0a 00 00 00 00", "ok", "gpi 0x0000000000000400"},
      {"02 0a 00 00 00 00", "degraded", ""},  // one line: bit 0 only
      {"02 0a 00 00 00 00", "broken", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.monitor) + " " + c.status);
    start(std::string(kAsic) + "[shaft health_request]\nid = 1\ndevice = 1\nmechanism = monitor 20 " +
          std::string(c.monitor) + "\n");
    const std::vector<std::string> command = {"health", "enclosure", c.status};
    if (*c.levels == '\0') {
      EXPECT_THROW(sim_->run_command(command), sim::CommandError);
    } else {
      EXPECT_EQ(sim_->run_command(command), "ok\n");
      EXPECT_EQ(sim_->run_command({"health", "asic"}).rfind(c.levels, 0), 0u) << sim_->run_command({"health", "asic"});
    }
    sim_->stop();
    sim_.reset();
  }
  start(std::string(kAsic) + "[shaft crash_cart]\nid = 1\ndevice = 1\nmechanism = monitor 20 02 0b 00 00 00 00\n");
  EXPECT_THROW(sim_->run_command({"health", "enclosure", "ok"}), sim::CommandError) << "no health-request input";
}

// The fan controllers on the bus: a Ruxt controller, a Pemu chip raising its
// GPI line, an ADM1029; their commands, what `show health` lists, and bad
// commands that change nothing.
TEST_F(HealthSim, FanControllerCommandsAndTheirErrors) {
  start("[pci 00:04.0]\nvendor = 0x0e11\ndevice = 0xa0f0\ncfg = 10: 01 18 00 00\n"
        "[health]\niic = 0x50 ruxt fans=2\niic = 0x2e pemu line=9 27:1c 40:02\n"
        "iic = 0x5e adm1029 fans=2 thermal=0x01\n");
  const auto show = [&] { return sim_->run_command({"show", "health"}); };
  EXPECT_NE(show().find("ruxt speeds 0xbf 0xbf slot 0 present duty 0x80 slot 1 present duty 0x80\n"), std::string::npos)
      << show();
  EXPECT_EQ(sim_->run_command({"health", "ruxt", "0x50", "speeds"}), "") << "no speed written yet";
  EXPECT_EQ(sim_->run_command({"health", "ruxt", "0x50", "1", "remove"}), "ok\n");
  EXPECT_EQ(sim_->run_command({"health", "ruxt", "0x50", "0", "fail"}), "ok\n");
  EXPECT_EQ(sim_->run_command({"health", "ruxt", "0x50", "0", "duty", "0xf0"}), "ok\n");
  EXPECT_NE(show().find("slot 0 present failed duty 0xf0 slot 1 absent"), std::string::npos) << show();
  EXPECT_NE(show().find("pemu local 28C window -55..127"), std::string::npos) << show();
  EXPECT_EQ(sim_->run_command({"health", "iic", "0x2e", "0x39", "0x30"}), "ok\n");  // high limit 48
  EXPECT_NE(show().find("alert 0"), std::string::npos) << "a limit write latches nothing: " << show();
  EXPECT_EQ(sim_->run_command({"health", "pemu", "0x2e", "local", "50"}), "ok\n");
  EXPECT_NE(show().find("latched 0x01 mask 0xfe config 0x02 alert 1"), std::string::npos) << show();
  EXPECT_NE(sim_->run_command({"health", "asic"}).find("gpi 0x0000000000000200"), std::string::npos)
      << "its alert drives GPI line 9: " << sim_->run_command({"health", "asic"});
  EXPECT_EQ(sim_->run_command({"health", "adm1029", "0x5e", "fan", "0", "remove"}), "ok\n");
  EXPECT_EQ(sim_->run_command({"health", "adm1029", "0x5e", "temp", "0", "80"}), "ok\n");
  EXPECT_NE(show().find("adm1029 control 0x00 alarm 0x00 fan0 0x81 fan1 0x00 fan2 0x01"), std::string::npos) << show();
  EXPECT_NE(show().find("temp0 80C 0x80"), std::string::npos) << show();

  const std::string before = show();
  const std::vector<std::vector<std::string>> bad = {
      {"health", "ruxt", "0x50", "2", "remove"},       // two fans only
      {"health", "ruxt", "0x50", "0", "spin"},
      {"health", "ruxt", "0x50", "0", "duty", "256"},
      {"health", "ruxt", "0x2e", "0", "remove"},       // a Pemu chip there
      {"health", "ruxt", "0x2e", "speeds"},
      {"health", "ruxt", "0x52", "speeds"},             // nothing there
      {"health", "pemu", "0x2e", "remote3", "30"},
      {"health", "pemu", "0x2e", "local", "128"},
      {"health", "pemu", "0x2e", "diode1", "maybe"},
      {"health", "pemu", "0x50", "local", "30"},       // a Ruxt controller there
      {"health", "adm1029", "0x5e", "fan", "8", "remove"},
      {"health", "adm1029", "0x5e", "temp", "0", "200"},
      {"health", "adm1029", "0x5e", "fan", "0", "tach"},
      {"health", "adm1029", "0x52", "fan", "0", "remove"},  // nothing there
      {"health", "scan-out", "3"},
  };
  for (const auto& c : bad) EXPECT_THROW(sim_->run_command(c), sim::CommandError) << c[1] << " " << c[2] << " " << c[3];
  EXPECT_EQ(show(), before) << "refused commands change nothing";
}

// The Ruxt controller keeps the last 16 pairs written to its speed register
// (a blowout's 0xFE 0xFE and the normal bytes after it stay visible); writes
// elsewhere are not speed writes.
TEST(RuxtSpeedWrites, PairsInOrderBoundedToTheLastSixteen) {
  using namespace torvex::sim::health;
  IicDevice d = make_ruxt(4);
  const auto write_at = [&](std::uint8_t reg, std::vector<std::uint8_t> bytes) {
    d.pointer = reg;
    for (std::uint8_t b : bytes) d.write(b);
  };
  write_at(0xF6, {});
  write_at(0xFD, {0x11, 0x22});  // starts one below: its second byte lands on 0xFE only
  EXPECT_EQ(ruxt_speed_writes(d), "");
  write_at(0xFE, {0xFE, 0xFE});
  write_at(0xFE, {0x80, 0xBF});
  EXPECT_EQ(ruxt_speed_writes(d), "0xfe 0xfe\n0x80 0xbf\n");
  EXPECT_NE(ruxt_text(d).find("ruxt speeds 0x80 0xbf"), std::string::npos) << ruxt_text(d);
  for (unsigned k = 0; k < 20; ++k) write_at(0xFE, {static_cast<std::uint8_t>(k), 0x01});
  const std::string all = ruxt_speed_writes(d);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 16);
  EXPECT_EQ(all.substr(0, 10), "0x04 0x01\n") << "the oldest kept";
  EXPECT_EQ(all.substr(all.size() - 10), "0x13 0x01\n");
}

// The ROM's event log is the machine's: a restart on the same profile keeps
// it (however the command line names the profile's file), a start on
// another profile begins with an empty log and that profile's own first
// entries. A log kept before the profile's name was written beside it stays.
TEST(RomEventLog, KeptOnlyAcrossStartsOfOneProfile) {
  torvex::testing::TempRoot root;
  root.write_file("/profiles/one.profile", "");
  root.write_file("/profiles/two.profile", "");
  const std::string one = root.path("/profiles/one.profile"), two = root.path("/profiles/two.profile");
  const std::string one_again = root.path("/profiles/../profiles/./one.profile");
  const std::string machine_one = "[rom]\n", machine_two = "[rom]\niml = 2 1 2 01 00 00\n";
  // One start of a machine: what the commands answered.
  const auto run = [](const std::string& text, const std::string& name,
                      const std::vector<std::vector<std::string>>& commands) {
    sim::Simulator s(Profile::parse(text, name), {"health"});
    s.start();
    std::string out;
    for (const auto& c : commands) out += s.run_command(c);
    s.stop();
    return out;
  };
  const std::vector<std::string> show = {"health", "iml", "show"}, add = {"health", "iml", "add", "9", "9"};
  run(machine_one, one, {add});
  EXPECT_NE(run(machine_one, one_again, {show}).find("entry 0 class 9 code 9 "), std::string::npos)
      << "a restart on the same profile keeps it";
  const std::string other = run(machine_two, two, {show, add});
  EXPECT_EQ(other.find("class 9 "), std::string::npos) << "another profile: " << other;
  EXPECT_NE(other.find("entry 0 class 2 code 1 severity 2 "), std::string::npos) << "its own first entry: " << other;
  EXPECT_EQ(run(machine_one, one, {show}), "next 0\n") << "back on the first profile: empty as well";
  // A log written before the profile's name was kept beside it.
  run(machine_one, one, {add});
  ASSERT_EQ(std::remove(root.path("/var/lib/torvexsim/iml.profile").c_str()), 0);
  EXPECT_NE(run(machine_two, two, {show}).find("entry 0 class 9 code 9 "), std::string::npos) << "kept";
  EXPECT_EQ(root.read_file("/var/lib/torvexsim/iml.profile"), two + "\n") << "and now named";
}

}  // namespace
