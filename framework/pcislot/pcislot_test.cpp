/*
 * Runs the slot lookup and the /proc/vqxpci reader against machines simulated from text profiles.
 * Each profile lists PCI functions, and those with a slot become entries of the routing table that
 * the BIOS calls return. The tests go from whole lookups to single BIOS calls, then through the
 * ways the BIOS can be out of reach, and last to the text form and its parser. A simulator has to
 * be started, not just laid out, before BIOS calls are answered.
 */
#include "framework/pcislot/pcislot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "framework/pcislot/vqxpci.h"
#include "platform/testing/temp_root.h"
#include "sim/simulator.h"

namespace {

using torvex::sim::Profile;
using torvex::sim::Simulator;

// Bus 0: a dual-function SCSI controller in slot 3 and a bridge in slot 4
// whose secondary bus 2 holds an array controller; bus 3 is not routed.
const char* kMachine = R"(
[system]
name = slot lookup test
[pci 00:0e.0]
vendor = 0x1000
device = 0x0021
class = 0x010000
subvendor = 0x0e11
subdevice = 0x00da
slot = 3
link = 0x60
bitmap = 0xdeb8
[pci 00:0e.1]
vendor = 0x1000
device = 0x0022
class = 0x010001
[pci 00:05.0]
vendor = 0x8086
device = 0xb154
class = 0x060400
secondary = 2
slot = 4
link = 0x61
bitmap = 0x1e20
[pci 02:04.0]
vendor = 0x0e11
device = 0xb060
class = 0x010400
subvendor = 0x0e11
subdevice = 0x4070
[pci 03:01.0]
vendor = 0x1077
device = 0x2300
class = 0x0c0400
)";

// Member order matters: root is constructed before sim and destroyed after it, so the temporary
// root exists for as long as the simulator does. With serve false the files are laid out but
// nothing answers BIOS calls.
struct Machine {
  explicit Machine(const std::string& profile, bool serve = true)
      : sim(Profile::parse(profile, "test.profile"), {"pci"}) {
    if (serve)
      sim.start();
    else
      sim.layout();
  }
  torvex::testing::TempRoot root;
  Simulator sim;
};

TEST(PciSlotLookup, RoutedDevicesBridgesAndAbsentDevices) {
  Machine m(kMachine);
  struct Case {
    int bus, devfn;
    int slot;  // 255: not found
    std::uint16_t vendor, device;
    std::uint32_t cls;
    std::uint16_t subvendor, subdevice;
  } cases[] = {
      {0, 0x0E << 3, 3, 0x1000, 0x0021, 0x010000, 0x0e11, 0x00da},      // listed directly
      {0, 0x0E << 3 | 1, 3, 0x1000, 0x0021, 0x010000, 0x0e11, 0x00da},  // its second function
      {2, 0x04 << 3, 4, 0x0e11, 0xb060, 0x010400, 0x0e11, 0x4070},      // behind the bridge
      {2, 0x05 << 3, 255, 0, 0, 0, 0, 0},                               // nothing there
      {3, 0x01 << 3, 255, 0, 0, 0, 0, 0},                               // bus not routed
      {0, 0x07 << 3, 255, 0, 0, 0, 0, 0},
  };
  // The three forms of the lookup run on the same case, so their differing return conventions are
  // held to one result.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.bus << ":" << c.devfn);
    EXPECT_EQ(GetPciSlotNumber(c.bus, c.devfn), c.slot);
    CTLRDETAILS d{};
    EXPECT_EQ(GetSlotAndCtlrDetails(&d, c.bus, c.devfn), c.slot != 255 ? 1 : 0);
    EXPECT_EQ(GetSlotAndCtlrDetails(c.bus, c.devfn, &d), c.slot != 255 ? 0 : -1);
    if (c.slot == 255) continue;
    EXPECT_EQ(d.SlotNumber, static_cast<std::uint32_t>(c.slot));
    EXPECT_EQ(d.VendorID, c.vendor);
    EXPECT_EQ(d.DeviceID, c.device);
    EXPECT_EQ(d.ClassCode, c.cls);
    EXPECT_EQ(d.SubVendorID, c.subvendor);
    EXPECT_EQ(d.SubDeviceID, c.subdevice);
  }
}

// One entry of 16 bytes fits the lookup's first buffer, so this covers the path without a second,
// larger table.
TEST(PciSlotLookup, OneEntryTable) {
  Machine m(R"(
[pci 01:03.0]
vendor = 0x9005
device = 0x00c0
class = 0x010000
slot = 7
)");
  EXPECT_EQ(GetPciSlotNumber(1, 3 << 3), 7);
  EXPECT_EQ(GetPciSlotNumber(1, 4 << 3), 255);
}

TEST(PciSlotLookup, RoutingOptionsAskForTheSizeBeforeFilling) {
  Machine m(kMachine);
  // A physical address, base plus offset: FE1A0h.
  const PciBiosEntry entry = 0xF0000 + 0xE1A0;
  PciBiosRegs regs{};
  ASSERT_EQ(PCIBiosPresent(entry, &regs), 0);
  // Read from the low byte up: 50h, 43h, 49h, 20h.
  EXPECT_EQ(regs.edx, 0x20494350u);  // "PCI "

  torvex::bios::RouteEntry table[2];
  // The AAh pattern makes a write by the size query visible, since the checks after it expect it
  // untouched.
  std::memset(table, 0xAA, sizeof table);
  EXPECT_EQ(PCIBiosIRQRouteInfo(entry, table, 16, &regs), 32);  // two entries: too small
  EXPECT_EQ(table[0].bus, 0xAA);                                // left alone
  EXPECT_EQ(PCIBiosIRQRouteInfo(entry, table, 32, &regs), 32);
  EXPECT_EQ(table[0].devfn, 0x0E << 3);
  EXPECT_EQ(table[0].slot, 3);
  EXPECT_EQ(table[1].slot, 4);

  // A descriptor the BIOS cannot reach fails the call itself; one the call
  // does not declare (no size for EDI) fails the function.
  regs = {};
  regs.eax = torvex::bios::kGetIrqRoutingOptions;
  // Address 8 is not mapped in the process, so the descriptor cannot be fetched.
  regs.edi = 8;
  errno = 0;
  EXPECT_EQ(pci_bios_call(&regs, entry, sizeof(torvex::bios::RouteBufferDesc)), -1);
  EXPECT_EQ(errno, EFAULT);
  torvex::bios::RouteBufferDesc desc{};
  regs = {};
  regs.eax = torvex::bios::kGetIrqRoutingOptions;
  regs.edi = reinterpret_cast<std::uint64_t>(&desc);
  // The size argument defaults to 0. The call is made, so the result is a BIOS status and not -1.
  EXPECT_EQ(pci_bios_call(&regs, entry), torvex::bios::kBufferTooSmall);
  // An address without a service.
  regs = {};
  EXPECT_EQ(pci_bios_call(&regs, 0xF1234), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Every way the BIOS can be out of reach gives "not found" with its message,
// and the caller goes on.
TEST(PciSlotLookup, UnreachableBiosIsNotFound) {
  // The cases run roughly in the order the lookup proceeds: opening the device, finding the
  // header, copying the directory code, asking it for the service. Each message shows how far the
  // lookup got.
  struct Case {
    const char* name;
    const char* system;  // [system] lines
    bool lay_out;
    bool serve;
    const char* message;
  } cases[] = {
      {"no /dev/mem", "", false, false, "Unable to open /dev/mem device node \n"},
      {"no BIOS32 header", "bios32 = none", true, true,
       "PCIBiosDetect: Could not seek to memory address 10000 !\n"
       "Could not detect PCI Bios space in the memory!\n"},
      {"image ends inside the directory", "devmem_size = 0x100000\nbios32 = 0xFFF00", true, true,
       "Could not read PCI BIOS32 code \n"},
      {"no $PCI service", "pcibios = no", true, true, "Could not access PCI BIOS32 service \n"},
      {"BIOS node not served", "", true, false, "Could not access PCI BIOS32 service \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string profile = std::string("[system]\n") + c.system + "\n[pci 00:0e.0]\nvendor = 0x1000\ndevice = 1\nslot = 3\n";
    torvex::testing::TempRoot root;
    std::unique_ptr<Simulator> sim;
    // Without a simulator the temporary root stays empty, so opening /dev/mem fails.
    if (c.lay_out) {
      sim = std::make_unique<Simulator>(Profile::parse(profile), std::vector<std::string>{"pci"});
      if (c.serve)
        sim->start();
      else
        sim->layout();
    }
    // Capture begins after the simulator is set up, so only output from the lookup onwards is
    // compared.
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetPciSlotNumber(0, 0x0E << 3), 255);
    // Each line is a log line: "Mon dd hh:mm:ss " (no prefix before
    // agentlog_init), then the message.
    std::string log = testing::internal::GetCapturedStderr(), messages;
    // The prefix is 3 + 1 + 2 + 1 + 8 + 1 = 16 characters. The min keeps a shorter line from
    // running past its newline, leaving just that newline.
    for (size_t pos = 0, nl; (nl = log.find('\n', pos)) != std::string::npos; pos = nl + 1)
      messages += log.substr(std::min(pos + 16, nl), nl + 1 - std::min(pos + 16, nl));
    EXPECT_EQ(messages, c.message) << log;
  }
}

// The third row is the controller behind the bridge: it has its own bus and device, but the
// bridge's link, bitmap and slot. Function 0e.1 has no row, as it has no routing entry.
TEST(VqxpciText, MatchesTheDriversFormByteForByte) {
  Machine m(kMachine);
  const std::string expected =
      "(\n"
      "BusNumber\tDeviceNumber\tFunctionNumber\tLinkIntA\tIRQBitMapIntA\tSlotNumber\n"
      " 0\t e\t 0\t60\tdeb8 3\n"
      " 0\t 5\t 0\t61\t1e20 4\n"
      " 2\t 4\t 0\t61\t1e20 4\n"
      ")\n";
  EXPECT_EQ(m.root.read_file("/proc/vqxpci"), expected);

  auto rows = torvex::pcislot::read_vqxpci();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(torvex::pcislot::vqxpci_slot(*rows, 2, 4), 4);
  EXPECT_EQ(torvex::pcislot::vqxpci_slot(*rows, 0, 0x0e), 3);
  // Device 03:01.0 exists in the profile, but its bus is not routed, so there is no row.
  EXPECT_EQ(torvex::pcislot::vqxpci_slot(*rows, 3, 1), -1);

  m.sim.stop();  // the driver is unloaded: the file goes
  EXPECT_FALSE(torvex::pcislot::read_vqxpci().has_value());
}

TEST(VqxpciText, ReaderTakesTheSlotFromTheLastTwoCharacters) {
  // In the second row the bitmap and slot run together: 1e2010 is bitmap 1e20 and slot 10, which
  // only the last two characters can tell apart.
  const std::string text =
      "(\n"
      "BusNumber\tDeviceNumber\tFunctionNumber\tLinkIntA\tIRQBitMapIntA\tSlotNumber\n"
      " 0\t 3\t 0\t60\tdeb8 3\n"
      " 3\t 2\t 1\t6a\t1e2010\n"
      "garbage line\n"
      " 4\t 1\t 0\t60\tdeb8 9";  // not ended: the sixth field is the slot
  bool unterminated = false;
  auto rows = torvex::pcislot::parse_vqxpci(text, &unterminated);
  EXPECT_TRUE(unterminated);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].bus, 4);
  EXPECT_EQ(rows[2].slot, 9);
  // Without a sixth field such a line gives no row; ended text says so.
  rows = torvex::pcislot::parse_vqxpci(" 0\t 3\t 0\t60\tdeb8 3\n 4\t 1\t 0\t60\tdeb810", &unterminated);
  EXPECT_TRUE(unterminated);
  EXPECT_EQ(rows.size(), 1u);
  // The flag is still true from the call before, so this also checks that the parser resets it.
  torvex::pcislot::parse_vqxpci(" 0\t 3\t 0\t60\tdeb8 3\n", &unterminated);
  EXPECT_FALSE(unterminated);
  rows = torvex::pcislot::parse_vqxpci(text);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].bus, 0);
  EXPECT_EQ(rows[0].device, 3);
  EXPECT_EQ(rows[0].slot, 3);
  EXPECT_EQ(rows[1].bus, 3);
  EXPECT_EQ(rows[1].function, 1);
  EXPECT_EQ(rows[1].slot, 10);
}

}  // namespace
