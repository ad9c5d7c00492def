/*
 * Checks the interface list and the controller table against two kinds of machine: a simulator's
 * shipped profile under a temporary root, and canned tool output installed through set_tools. A
 * test arranges the tool output first and constructs the list afterwards, because the list is
 * built from whatever the tools say at that time. The controller table is shared by the whole
 * process and survives a list, so both fixtures reset it before and after a test. The last test
 * needs no list and calls the text helpers and the gateway search directly.
 */
#include "deploy/cnicinfo.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "deploy/runner.h"
#include "deploy/testing/fixed_tools.h"
#include "deploy/strutil.h"
#include "platform/root.h"
#include "platform/testing/temp_root.h"
#include "sim/simulator.h"

namespace torvex::deploy {
namespace {

using testing::FixedTools;

using torvex::sim::Profile;
using torvex::sim::Simulator;

// The shipped profile's machine, its tools laid out under a private root.
class ShippedMachine : public ::testing::Test {
 protected:
  // The table is forgotten first, so that the next use of it runs this simulator's lspci and not
  // one from an earlier test.
  void SetUp() override {
    CNicTbl::Reset();
    sim = std::make_unique<Simulator>(Profile::load(TORVEX_SIM_PROFILES "/default.profile"),
                                      std::vector<std::string>{"pci", "host"});
    sim->start();
  }
  void TearDown() override { CNicTbl::Reset(); }
  // Declared before sim and therefore destroyed after it: the simulator goes away while its root
  // still exists.
  torvex::testing::TempRoot root;
  std::unique_ptr<Simulator> sim;
};

TEST_F(ShippedMachine, ListsTheEthernetInterfaces) {
  CNicList list;
  ASSERT_EQ(list.GetNicCount(), 2);  // not the alias eth0:1, not lo
  struct {
    const char *name, *mac, *address, *mask, *broadcast, *gateway;
    bool dhcp;
    const char* description;
    // The decimal value of lspci's hexadecimal device field, so 16 is what lspci writes as 10.
    int device;
  } const want[] = {
      {"eth0", "000E7FA1B2C3", "192.168.1.10", "255.255.255.0", "192.168.1.255", "192.168.1.1", false,
       "Embedded 10/100 Ethernet (rev 08)", 2},
      {"eth1", "000E7FA1B2C4", "10.1.0.15", "255.255.0.0", "10.1.255.255", "192.168.1.1", true,
       "Embedded Gigabit Ethernet (rev 01)", 16},
  };
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].name);
    CNetworkInterface& nic = list[i];
    EXPECT_EQ(nic.GetName(), want[i].name);
    EXPECT_EQ(nic.GetMAC(), want[i].mac);
    EXPECT_EQ(nic.GetAddress(), want[i].address);
    EXPECT_EQ(nic.GetMask(), want[i].mask);
    EXPECT_EQ(nic.GetBroadcast(), want[i].broadcast);
    // Routed through 0.0.0.0: the default gateway of the "UG" route.
    EXPECT_EQ(nic.GetGateway(), want[i].gateway);
    EXPECT_EQ(nic.IsDHCP(), want[i].dhcp);
    EXPECT_EQ(nic.GetDescription(), want[i].description);
    EXPECT_EQ(nic.GetPCIBus(), 0);
    EXPECT_EQ(nic.GetPCIDevice(), want[i].device);
    EXPECT_EQ(nic.GetPCIFunction(), 0);
    EXPECT_STREQ(list.GetIndexedMACString(i), want[i].mac);
  }
  EXPECT_STREQ(list.GetDefaultGateway(), "192.168.1.1");
  EXPECT_EQ(list.GetIndexedNicString(2), nullptr);
  EXPECT_EQ(list.GetIndexedMACString(-1), nullptr);
  EXPECT_EQ(CNicTbl::Instance().Count(), 2);
}

// Identity and configuration come from different tools. With lspci off the table has no entries,
// so a MAC has no place to be stored and stays empty, while names and addresses still arrive from
// ifconfig. A new list is built after each switch.
TEST_F(ShippedMachine, WithoutLspciTheMacsAreEmpty) {
  EXPECT_EQ(sim->run_command({"host", "tool", "lspci", "off"}), "lspci off\n");
  EXPECT_EQ(torvex::find_tool("lspci"), "");
  CNicList list;
  ASSERT_EQ(list.GetNicCount(), 2);
  EXPECT_EQ(list[0].GetMAC(), "");
  EXPECT_EQ(list[1].GetDescription(), "");
  EXPECT_EQ(list[1].GetAddress(), "10.1.0.15");
  EXPECT_NE(sim->run_command({"show", "host"}).find("tool lspci off"), std::string::npos);
  EXPECT_EQ(sim->run_command({"host", "tool", "lspci", "on"}), "lspci on\n");
  EXPECT_EQ(torvex::find_tool("lspci"), root.path("/usr/bin/lspci"));

  // Without ifconfig there is no interface at all; without route no gateway.
  sim->run_command({"host", "tool", "ifconfig", "off"});
  CNicList none;
  EXPECT_EQ(none.GetNicCount(), 0);
  sim->run_command({"host", "tool", "ifconfig", "on"});
  sim->run_command({"host", "tool", "route", "off"});
  CNicList no_route;
  ASSERT_EQ(no_route.GetNicCount(), 2);
  EXPECT_EQ(no_route[0].GetGateway(), "");
  // An unknown tool, a name with a path in it, a state that is neither on nor off, and missing
  // arguments must all be refused.
  for (auto bad : std::vector<std::vector<std::string>>{
           {"host", "tool", "nothing-here", "off"}, {"host", "tool", "../x", "off"}, {"host", "tool", "lspci", "maybe"},
           {"host"}}) {
    EXPECT_THROW(sim->run_command(bad), torvex::sim::CommandError) << bad.back();
  }
}

// One ifconfig block, closed by an empty line. The name is padded to ten columns ("eth0" gets six
// blanks), and a name of nine or more characters still gets one.
std::string header(const std::string& name, const std::string& mac) {
  return name + std::string(10 - std::min<std::size_t>(name.size(), 9), ' ') + "Link encap:Ethernet  HWaddr " + mac +
         "\n          inet addr:10.0.0.1  Bcast:10.0.0.255  Mask:255.255.255.0\n          UP\n\n";
}

class FixtureTools : public ::testing::Test {
 protected:
  void SetUp() override {
    CNicTbl::Reset();
    set_tools(&fixed);
  }
  // set_tools holds a pointer to the member fixed, so it must be cleared before the fixture is
  // destroyed.
  void TearDown() override {
    set_tools(nullptr);
    CNicTbl::Reset();
  }
  torvex::testing::TempRoot root;
  FixedTools fixed;
};

TEST_F(FixtureTools, InterfaceWithoutControllerKeepsEmptyIdentity) {
  fixed.out["lspci"] = "00:0e.0 Ethernet controller: Only one\n";
  // The number in the name selects the controller, not the position in the list: eth3 is the
  // second interface but looks for entry 3, and the table only has entry 0.
  fixed.out["ifconfig"] = header("eth0", "00:01:02:03:04:05   ") + header("eth3", "AA:BB:CC:DD:EE:FF");
  fixed.out["route -n"] = "0.0.0.0 10.0.0.254 0.0.0.0 UG 0 0 0 eth0\n10.0.0.0 10.0.0.9 255.0.0.0 U 0 0 0 eth3\n";
  CNicList list;
  ASSERT_EQ(list.GetNicCount(), 2);
  EXPECT_EQ(list[0].GetMAC(), "000102030405");  // colons and trailing blanks gone
  EXPECT_EQ(list[0].GetPCIDevice(), 14);
  EXPECT_EQ(list[0].GetDescription(), "Only one");
  EXPECT_EQ(list[0].GetGateway(), "10.0.0.254");  // its own line: the UG route
  EXPECT_EQ(list[1].GetMAC(), "");                // no controller entry 3
  EXPECT_EQ(list[1].GetDescription(), "");
  // Taken from the route line that names eth3, although that line is not a UG route.
  EXPECT_EQ(list[1].GetGateway(), "10.0.0.9");
  EXPECT_THROW(CNicTbl::Instance().GetIndexedNic(3), CGenException);
  try {
    // Index 1 is the first one past a table of one entry.
    CNicTbl::Instance()[1];
    ADD_FAILURE() << "no exception";
  } catch (const CGenException& e) {
    EXPECT_EQ(e.GetErrorNo(), 3);
    EXPECT_STREQ(e.GetText(), "index out of bounds");
  }
}

TEST_F(FixtureTools, MacLearnedFromTheInterfaceWhenLspciHadNone) {
  fixed.out["lspci"] = "01:04.1 Ethernet controller: Card\n";
  fixed.out["ifconfig"] = header("eth0", "");
  // The controller entry exists but the first listing gave no MAC, so GetMAC asks for this single
  // interface and stores the answer in the entry.
  fixed.out["ifconfig eth0"] = header("eth0", "0a:0b:0c:0d:0e:0f");
  // BOOTPROTO=dhcp in this file is what turns the DHCP flag on.
  root.write_file("/etc/sysconfig/network-scripts/ifcfg-eth0", "DEVICE=eth0\nBOOTPROTO=dhcp\n");
  CNicList list;
  ASSERT_EQ(list.GetNicCount(), 1);
  EXPECT_EQ(list[0].GetMAC(), "0a0b0c0d0e0f");
  EXPECT_EQ(CNicTbl::Instance()[0].GetMAC(), "0a0b0c0d0e0f");  // kept in the table
  EXPECT_EQ(list[0].GetPCIBus(), 1);
  EXPECT_EQ(list[0].GetPCIFunction(), 1);
  EXPECT_TRUE(list[0].IsDHCP());
}

// Ten interfaces are offered and the list stops at nine, indexes 0 to 8. Index 8 is thus a valid
// interface, yet the string getters return null for it because they end at 7.
TEST_F(FixtureTools, AtMostNineInterfacesAndEightNamed) {
  std::string ifc, pci;
  for (int i = 0; i < 10; ++i) {
    ifc += header("eth" + std::to_string(i), "00:00:00:00:00:0" + std::to_string(i));
    pci += "00:0" + std::to_string(i) + ".0 Ethernet controller: nic " + std::to_string(i) + "\n";
  }
  fixed.out["ifconfig"] = ifc;
  fixed.out["lspci"] = pci;
  CNicList list;
  EXPECT_EQ(list.GetNicCount(), 9);
  EXPECT_STREQ(list.GetIndexedNicString(7), "nic 7");
  EXPECT_EQ(list.GetIndexedNicString(8), nullptr);
  EXPECT_EQ(list.GetIndexedMACString(8), nullptr);
}

TEST(NicText, HexAndGatewayLines) {
  // Conversion stops at the first character that is not a hex digit: "1aG" is read as 1a, which is
  // 26.
  struct {
    const char* in;
    int v;
  } const hex[] = {{"0e", 14}, {"FF:", 255}, {"", 0}, {"zz", 0}, {"1aG", 26}};
  for (const auto& h : hex) EXPECT_EQ(HexToDecimal(h.in), h.v) << h.in;
  EXPECT_EQ(HexToDecimal(nullptr), 0);
  EXPECT_TRUE(IsBlank('\t'));
  EXPECT_FALSE(IsBlank('\n'));

  torvex::testing::TempRoot root;
  FixedTools fixed;
  set_tools(&fixed);
  char out[8];
  fixed.out["route -n"] = "Destination Gateway\n0.0.0.0   \t 172.16.100.200 0.0.0.0 UG 0 0 0 eth0\n";
  EXPECT_STREQ(CNicList::FindGateway(nullptr, out, sizeof out), "172.16.");  // cut to the output
  EXPECT_STREQ(CNicList::FindGateway("eth9", out, sizeof out), "");
  set_tools(nullptr);
}

}  // namespace
}  // namespace torvex::deploy
