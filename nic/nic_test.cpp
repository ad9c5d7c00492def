// The NIC agent's decoders, its request serving against the simulated
// adapters (served in this process) and the pieces of its trap thread.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "nic/nic_data.h"
#include "nic/nic_mib.h"
#include "nic/nic_trap.h"
#include "peer/snmpclient.h"
#include "platform/testing/temp_root.h"
#include "sim/simulator.h"
#include "vqxci/linux/rjb_trap_snmp.h"

namespace nic {
namespace {

namespace xs = torvex::xsock;

// ------------------------------------------------------------------ decoders

TEST(InfoFile, KeysParsersAndMalformedLines) {
  // Each text is parsed into a fresh Adapter as if it came from file number 3. ok is the expected
  // result of parse_adapter, and check runs only where success is expected, so a failing row can
  // leave it null.
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::function<void(const Adapter&)> check;
  } cases[] = {
      {"full file",
       "Driver_Name  e100\nPCI_Vendor   0x8086\nPCI_Device_ID 1229\nPCI_Bus 2\nPCI_Slot 4\nIRQ 10\n"
       "Permanent_HWaddr 00:0E:7F:A1:b2:C3\nLink up\nDuplex full\nSpeed 100\nTx_Packets 12\n"
       "Tx_Deferred_Ok 1\nTx_Abort_Late_Coll 2\nTx_Carrier_Errors 3\nRx_CRC_Errors 4\nRx_Long_Length_Errors 5\n",
       true,
       [](const Adapter& a) {
         EXPECT_EQ(a.vendor, 0x8086);
         // The file gives 1229 without 0x and the vendor with it; both are read as hexadecimal.
         EXPECT_EQ(a.device_id, 0x1229);
         EXPECT_EQ(a.pci_bus, 2);
         // The PCI_Slot key fills pci_device. The slot field, used for port numbering, is a
         // different one.
         EXPECT_EQ(a.pci_device, 4);
         EXPECT_EQ(a.irq, 10);
         // Upper and lower case digits may be mixed in the address.
         EXPECT_EQ(a.mac, (std::array<std::uint8_t, 6>{0x00, 0x0E, 0x7F, 0xA1, 0xB2, 0xC3}));
         // Link up sets condition, status and state to 2 together, and full duplex is 3.
         EXPECT_EQ(std::vector<int>({a.condition, a.status, a.state, a.duplex}), std::vector<int>({2, 2, 2, 3}));
         EXPECT_EQ(a.speed, 100000000u);
         EXPECT_EQ(a.good_tx, 12u);
         // There is no total in the file, so bad_tx is the sum of deferred, late collision and
         // carrier counts, here 6.
         EXPECT_EQ(a.bad_tx, 1u + 2 + 3);
         // CRC errors and overlong frames add up to 9.
         EXPECT_EQ(a.bad_rx, 4u + 5);
         EXPECT_EQ(a.name, "eth3");  // no System_Device_Name: from the file number
         EXPECT_EQ(a.part_number, "UNKNOWN");
         EXPECT_EQ(a.description, "EMPTY");
       }},
      {"link down, half duplex, no speed",
       "Link down\nDuplex half\nSpeed N/A\n", true,
       [](const Adapter& a) {
         // Link down gives 4 in all three state fields and half duplex gives 2. A speed that is
         // not a number reads as 0.
         EXPECT_EQ(std::vector<int>({a.condition, a.status, a.state, a.duplex}), std::vector<int>({4, 4, 4, 2}));
         EXPECT_EQ(a.speed, 0u);
       }},
      {"keys without values, wrong case, no blank after the key",
       "Speed\nLink\nlink up\nLinkup\nSpeedy 10\nDuplex\n", true,
       [](const Adapter& a) {
         EXPECT_EQ(a.speed, 0u);
         // None of the lines may count as a key: "link up" has the wrong case, "Linkup" lacks the
         // blank and "Link" has no value. The condition then keeps its starting value of 1.
         EXPECT_EQ(a.condition, 1);
         EXPECT_EQ(a.duplex, 1);
       }},
      {"MAC too short or not hexadecimal",
       "Permanent_HWaddr 00:0E:7F:A1:B2\n", true,
       [](const Adapter& a) { EXPECT_EQ(a.mac, (std::array<std::uint8_t, 6>{})); }},
      {"MAC with a bad pair", "Permanent_HWaddr 00:0E:7F:G1:B2:C3\n", true,
       [](const Adapter& a) { EXPECT_EQ(a.mac, (std::array<std::uint8_t, 6>{})); }},
      {"the later of two keys of one field wins", "Rx_CRC_Errors 7\nRx_CRC_ERRORS 9\n", true,
       [](const Adapter& a) { EXPECT_EQ(a.fcs, 7u); }},
      {"the first line of a key counts", "IRQ 5\nIRQ 9\n", true, [](const Adapter& a) { EXPECT_EQ(a.irq, 5); }},
      {"a model row gives part number and description",
       "PCI_Vendor 0x8086\nPCI_Device_ID 0x1229\nPCI_Subsystem_Vendor 0x0e11\nPCI_Subsystem_ID 0xb134\n"
       "Part_Number 999\n",
       true, [](const Adapter& a) { EXPECT_EQ(a.part_number, "TVX-NX10-E"); }},
      {"a line holds at most 255 characters", "Part_Number " + std::string(300, 'P') + "\n", true,
       [](const Adapter& a) { EXPECT_EQ(a.part_number, std::string(255 - 12, 'P')); }},
      {"interface name of 16 characters", "System_Device_Name eth0123456789ABC\n", false, nullptr},
      {"interface name of 15 characters", "System_Device_Name eth0123456789AB\n", true,
       [](const Adapter& a) { EXPECT_EQ(a.name, "eth0123456789AB"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Adapter a;
    // The 3 is the file number, from which the name eth3 is formed when the text names no device.
    EXPECT_EQ(parse_adapter(info_lines(c.text), 3, a), c.ok);
    if (c.ok && c.check) c.check(a);
  }
  // Megabits to bits per second, held at the 32-bit limit instead of wrapping.
  const std::pair<const char*, std::uint32_t> speeds[] = {
      {"4294", 4294000000u}, {"4295", 4294967295u}, {"10000", 4294967295u}, {"99999999999999999999", 4294967295u},
      {"0", 0u}, {"-10", 0u}, {"N/A", 0u}};
  // 4294 megabits are 4,294,000,000 bits and still fit in 32 bits, while 4295 would be
  // 4,295,000,000, above the limit of 4,294,967,295. The twenty-digit entry is too large even for
  // a 64-bit integer, and negative input becomes 0.
  for (const auto& [text, bps] : speeds) {
    Adapter a;
    ASSERT_TRUE(parse_adapter(info_lines(std::string("Speed ") + text + "\n"), 3, a)) << text;
    EXPECT_EQ(a.speed, bps) << text;
  }
  // Lines longer than 255 characters continue as further lines.
  const auto lines = info_lines(std::string(300, 'x') + "\nIRQ 4");
  // The 300 characters split into lines of 255 and 45, and the last line counts although no
  // newline ends it.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), 255u);
  EXPECT_EQ(lines[2], "IRQ 4");
  // A number is found only where digits stand between the eth and a closing .info. A bare eth1 has
  // none, and 0 is a valid number distinct from nullopt.
  struct Name {
    const char* path;
    std::optional<int> n;
  } names[] = {{"/proc/net/nicinfo/eth12.info", 12}, {"/proc/net/nicinfo/eth.info", std::nullopt},
               {"/proc/net/nicinfo/ethx.info", std::nullopt}, {"/proc/net/PRO_LAN_Adapters/eth0.info", 0},
               {"eth1", std::nullopt}};
  for (const auto& n : names) EXPECT_EQ(info_file_number(n.path), n.n) << n.path;
}

// Diagnostics name the source unit by its base name, never the build path.
TEST(Diagnostics, SourceUnitIsTheBaseName) {
  EXPECT_STREQ(source_name(__FILE__), "nic_test.cpp");
  EXPECT_STREQ(source_name("/a/b/nic_trap.cpp"), "nic_trap.cpp");
  // A name without any slash comes back unchanged.
  EXPECT_STREQ(source_name("nic_mib.cpp"), "nic_mib.cpp");
}

TEST(ProcNetDev, IndexByLineAndMalformedLines) {
  // Two heading lines come first, and the index is an interface's position after them: lo is 1,
  // eth0 is 2 and eth10 is 3.
  const std::string dev =
      "Inter-|   Receive\n face |bytes\n    lo: 1 2 3\n  eth0: 4 5 6\n  eth10:7 8 9\nbond0: 1\n";
  // Asking for eth1 while only eth10 is listed shows that names must match whole. A line without a
  // colon ends the search with 0, even though the eth1 wanted stands on the line after it.
  struct Case {
    std::string text, name;
    int index;
    std::string why;
  } cases[] = {
      {dev, "lo", 1, ""},
      {dev, "eth0", 2, ""},
      {dev, "eth10", 3, ""},  // no blank between name and colon
      {dev, "eth1", 0, "could not get index for interface eth1"},
      {"a\nb\n  eth0 4 5\n  eth1: 1\n", "eth1", 0, "could not find : in line"},
      {"only one line\n", "eth0", 0, "could not get index"},
      {"", "eth0", 0, "could not get index"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(proc_net_dev_index(c.text, c.name, &why), c.index) << c.name;
    // An empty why is found at position 0 of any string, so the successful rows put no condition
    // on the message.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

TEST(SlotsAndConditions, PortsPerSlotAndTheConditionRule) {
  // Ports are numbered from 1 within each slot, in list order. The two adapters in slot 4 get
  // ports 1 and 2, and the one in slot 0 starts again at 1. Both -1 and 200 leave the port at -1,
  // but only 200 is reported through the callback.
  std::vector<Adapter> adapters(5);
  const int slots[] = {4, -1, 4, 200, 0};
  for (std::size_t i = 0; i < adapters.size(); ++i) adapters[i].slot = slots[i];
  std::vector<int> bad;
  assign_ports(adapters, [&](int s) { bad.push_back(s); });
  std::vector<int> ports;
  for (const auto& a : adapters) ports.push_back(a.port);
  EXPECT_EQ(ports, (std::vector<int>{1, -1, 2, -1, 1}));
  EXPECT_EQ(bad, std::vector<int>{200});

  // The overall condition is decided by precedence, not by the largest number: 4 wins over 3, 3
  // over 1, and 2 is the result when none of these occurs. That is why {2, 1} gives 1, while an
  // empty list and the unlisted value 7 both give 2.
  struct Case {
    std::vector<int> conditions;
    int expected;
  } cases[] = {{{}, 2}, {{2, 1}, 1}, {{2, 3, 1}, 3}, {{1, 4, 3}, 4}, {{3, 1}, 3}, {{7}, 2}};
  for (const auto& c : cases) {
    NicData d;
    for (int k : c.conditions) {
      Adapter a;
      a.condition = k;
      // Indexes start at 1, matching the instance numbers in the tables.
      a.index = static_cast<int>(d.adapters.size()) + 1;
      d.adapters.push_back(a);
    }
    build_maps(d);
    EXPECT_EQ(d.condition, c.expected) << ::testing::PrintToString(c.conditions);
    EXPECT_EQ(d.map_overall_condition, c.expected);
    // There is one map entry for each adapter and one more for the overall entry, which exists
    // even without adapters.
    EXPECT_EQ(d.maps.size(), c.conditions.size() + 1);
  }
}

// ------------------------------------------------------------------ requests

const char* kMachine = R"(
[system]
name = NIC test server
devmem_size = 0x1000000
bios32 = 0xFD6A0
proc_vqxpci = yes
[pci 00:05.0]
vendor = 0x8086
device = 0x1010
class = 0x020000
subvendor = 0x0e11
subdevice = 0x00db
slot = 4
[pci 00:05.1]
vendor = 0x8086
device = 0x1010
class = 0x020000
subvendor = 0x0e11
subdevice = 0x00db
[nic eth1]
directory = nicinfo
pci = 00:05.1
mac = 00:0E:7F:10:20:32
address = 10.2.2.3
io = 0x3040
[nic eth0]
directory = pro
pci = 00:05.0
address = 10.1.2.3
link = down
omit = Permanent_HWaddr
)";

// Runs a Mib and its Collector in the test process against files the simulator provides. A test
// calls start() with a machine profile and then uses ask(), which turns replies into short strings
// that tables can compare.
class NicRequests : public ::testing::Test {
 protected:
  // The simulator is started before the Collector is built, so that the machine's files are there
  // when it first looks for them.
  void start(const std::string& profile) {
    sim_ = std::make_unique<torvex::sim::Simulator>(torvex::sim::Profile::parse(profile),
                                                    std::vector<std::string>{"pci", "nic"});
    sim_->start();
    data_ = std::make_unique<Collector>();
    // Sets the lower bound that the SET tests rely on: a frequency of 5 is refused and 30 is
    // accepted.
    data_->set_min_poll(10);
    mib_ = std::make_unique<Mib>(*data_);
  }
  // Taken down in reverse order, because the Mib holds a reference to the Collector. sim_ is still
  // null if a test ended before start() created it.
  void TearDown() override {
    mib_.reset();
    data_.reset();
    if (sim_) sim_->stop();
  }
  // Sends one request; "" for the empty reply, else "OID type value".
  std::string ask(std::int32_t code, const std::string& suffix, std::int32_t value = 0, int* answered = nullptr) {
    xs::Message m;
    m.type = xs::XSOCK_REQUEST;
    m.request = code;
    // The result is dereferenced unchecked, so a test's suffix must be a well-formed dotted number
    // list.
    m.oid = *xs::parse_oid("1.3.6.1.4.1.232.18" + (suffix.empty() ? "" : "." + suffix));
    m.int_value = value;
    // Four bytes is the longest length the write routine accepts, so ask() cannot provoke a length
    // error.
    m.value_length = 4;
    const auto d = mib_->request(m, answered);
    const auto r = xs::decode(d);
    if (!r || !r.value->msg) return "<undecodable>";
    const auto& reply = *r.value->msg;
    // A reply without an OID is either a refusal, shown as its status, or the empty error reply,
    // shown as "". An error that does carry an OID is printed like an ordinary value.
    if (reply.oid.empty()) return reply.value_type == xs::XSOCK_VT_INTEGER ? "error " + std::to_string(reply.int_value) : "";
    // Cuts the common prefix by its length in characters, which leaves the suffix with its leading
    // dot, as in ".1.1.0 1 1".
    std::string out = xs::format_oid(reply.oid).substr(std::string("1.3.6.1.4.1.232.18").size()) + " " +
                      std::to_string(reply.value_type) + " ";
    if (xs::is_integer_value_type(reply.value_type)) return out + std::to_string(reply.int_value);
    // Octets are printed as two hexadecimal digits each. An empty string prints nothing, so its
    // expected text ends in the blank after the type.
    for (std::uint8_t b : reply.bytes) {
      char h[4];
      std::snprintf(h, sizeof h, "%02x", b);
      out += h;
    }
    return out;
  }

  // Declared first and so destroyed last: the temporary root outlives the simulator and the
  // collector that work on its files.
  torvex::testing::TempRoot root_;
  std::unique_ptr<torvex::sim::Simulator> sim_;
  std::unique_ptr<Collector> data_;
  std::unique_ptr<Mib> mib_;
};

// The machine has two adapters, hence three map entries, the first being the overall one. eth0 is
// adapter 1 although its section comes after that of eth1, which explains the empty MAC at index 1
// and the one from the profile at index 2.
TEST_F(NicRequests, GetNextWalksRowsInstancesAndEnds) {
  start(kMachine);
  struct Case {
    // Replies read "suffix type value" as ask() formats them. For example, the io = 0x3040 of eth1
    // is expected as 12352, and the interface number 1 as the bytes 01000000.
    std::int32_t code;
    std::string suffix, reply;
  } cases[] = {
      {xs::XSOCK_GETNEXT, "", ".1.1.0 1 1"},
      {xs::XSOCK_GETNEXT, "1.3.0", ".2.1.4.1.0 1 20"},
      {xs::XSOCK_GETNEXT, "2.1.4.1.0", ".2.2.1.1.1.1 1 1"},
      {xs::XSOCK_GETNEXT, "2.2.1.1.1.3", ".2.2.1.1.2.1 5 01000000"},       // last instance: next column
      {xs::XSOCK_GETNEXT, "2.2.1.1.14.3", ".2.2.2.0 1 4"},                // then the overall condition
      {xs::XSOCK_GETNEXT, "2.2.1.1.7", ".2.2.1.1.7.1 5 "},                 // column itself: index 1
      {xs::XSOCK_GETNEXT, "2.2.1.1.7.2.9", ".2.2.1.1.7.3 5 02"},           // instance below an index
      {xs::XSOCK_GETNEXT, "2.3.1.1.32.2", ""},                             // the very last instance
      {xs::XSOCK_GETNEXT, "2.3.1.1.4.4294967295", ".2.3.1.1.5.1 1 4"},     // largest index: next column
      {xs::XSOCK_GET, "2.3.1.1.1.3", ""},                                  // two adapters only
      {xs::XSOCK_GET, "2.3.1.1.1.0", ""},
      {xs::XSOCK_GET, "2.3.1.1.4.1", ".2.3.1.1.4.1 5 "},                   // no Permanent_HWaddr: empty MAC
      {xs::XSOCK_GET, "2.3.1.1.4.2", ".2.3.1.1.4.2 5 000e7f102032"},
      {xs::XSOCK_GET, "2.3.1.1.10.2", ".2.3.1.1.10.2 1 2"},               // second port of slot 4
      {xs::XSOCK_GET, "2.3.1.1.6.2", ".2.3.1.1.6.2 1 12352"},
      {xs::XSOCK_GET, "2.2.1.1.11.2", ".2.2.1.1.11.2 1 5"},               // the down adapter's map status
      {xs::XSOCK_GET, "1.1", ""},                                          // scalar without .0
      {xs::XSOCK_GET, "1.1.0.0", ""},
      {xs::XSOCK_GET, "9.9", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.code, c.suffix), c.reply) << c.code << " " << c.suffix;

  // OIDs shorter than the prefix, or of more than 135 sub-ids, get the empty reply.
  xs::Message m;
  m.type = xs::XSOCK_REQUEST;
  m.request = xs::XSOCK_GETNEXT;
  // 7 and 136 lie just outside the accepted range of 8 to 135. The sub-ids are all 1, which does
  // not matter because the length is checked before anything else.
  for (std::size_t len : {0u, 7u, 136u, 200u}) {
    m.oid.assign(len, 1);
    // Starts at -1 so that the 0 expected below proves that request() wrote it.
    int answered = -1;
    const auto r = xs::decode(mib_->request(m, &answered));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r.value->msg->oid.empty()) << len;
    EXPECT_EQ(answered, 0);
  }
}

// With only the overall map entry, index 1 is already the last, so GETNEXT from it goes to the
// next column.
TEST_F(NicRequests, NoAdaptersLeaveTheOverallEntryOnly) {
  start("[system]\nname = bare\n");
  EXPECT_EQ(ask(xs::XSOCK_GETNEXT, "2.2.1.1.1.1"), ".2.2.1.1.2.1 5 01000000");
  // The row after the overall condition belongs to the empty adapter table. It has no first
  // instance, so the walk ends here with the empty reply.
  EXPECT_EQ(ask(xs::XSOCK_GETNEXT, "2.2.2.0"), "");
  EXPECT_EQ(ask(xs::XSOCK_GET, "1.3.0"), ".1.3.0 1 2");
  EXPECT_EQ(ask(xs::XSOCK_GET, "2.2.2.0"), ".2.2.2.0 1 2");
}

// Takes the poll frequency through its SET phases, including refused values, a read-only row and
// missing instances.
TEST_F(NicRequests, PollFrequencySetPhases) {
  start(kMachine);
  struct Case {
    // The rows run in order on one Collector and depend on each other: the 30 set by the second
    // row is what the later rows read back.
    std::int32_t code, value;
    std::string reply;
  } cases[] = {
      {xs::XSOCK_RESERVE1, 30, ".2.1.4.1.0 1 20"},
      {xs::XSOCK_ACTION, 30, ".2.1.4.1.0 1 20"},   // the value before this phase
      {xs::XSOCK_COMMIT, 30, ".2.1.4.1.0 1 30"},
      {xs::XSOCK_RESERVE1, 5, ".2.1.4.1.0 1 30"},  // passes the check above 0 ...
      {xs::XSOCK_ACTION, 5, "error 10"},           // ... but not the minimum
      {xs::XSOCK_RESERVE1, 0, "error 10"},
      {xs::XSOCK_RESERVE1, -3, "error 10"},
      {xs::XSOCK_UNDO, 0, ".2.1.4.1.0 1 30"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.code, "2.1.4.1.0", c.value), c.reply) << c.code << " " << c.value;
  // The 4 is the not-writable status, not the value of the object. It comes with the OID, so ask()
  // shows it as a value.
  EXPECT_EQ(ask(xs::XSOCK_RESERVE1, "1.1.0", 3), ".1.1.0 1 4");  // no write routine: value 4
  // An instance that does not exist cannot be made (GETs of it stay empty).
  for (const char* missing : {"2.1.4.1.1", "2.1.4.1.0.0"})
    EXPECT_EQ(ask(xs::XSOCK_RESERVE1, missing, 30), "error 11") << missing;
  // A read of the same missing instance gives the empty reply, where the SET phase above gives
  // error 11.
  EXPECT_EQ(ask(xs::XSOCK_GET, "2.1.4.1.1"), "");
  // 42 is no request code, so even this writable instance gets the empty reply.
  EXPECT_EQ(ask(42, "2.1.4.1.0", 3), "");
  // Called directly because request() passes the row's own type rather than one from the message,
  // so a wrong type cannot be sent through ask().
  EXPECT_EQ(mib_->write_poll_freq(kReserve1, kAsnOctetString, 30, 4), kErrWrongType);
  EXPECT_EQ(mib_->write_poll_freq(kReserve1, kAsnInteger, 30, 5), kErrWrongLength);
  // With sets disabled, RESERVE1 still passes its check. The refusal comes in ACTION, when the
  // value would be stored.
  data_->disable_sets();
  EXPECT_EQ(ask(xs::XSOCK_RESERVE1, "2.1.4.1.0", 40), ".2.1.4.1.0 1 30");
  EXPECT_EQ(ask(xs::XSOCK_ACTION, "2.1.4.1.0", 40), "error 10");
}

// Time is driven by the test through the Collector's clock, so no real waiting is needed for a
// refresh to fall due.
TEST_F(NicRequests, RefreshFollowsTheDriversFiles) {
  start(kMachine);
  ASSERT_EQ(ask(xs::XSOCK_GET, "2.3.1.1.1.2"), ".2.3.1.1.1.2 1 2");
  // A file whose line count changed is missing until the following refresh.
  sim_->run_command({"nic", "set", "eth1", "line", "Tx_Packets 44"});
  // The jump of 100 and the later steps of 25 both exceed the starting poll frequency of 20, so
  // the request after each one brings a refresh.
  std::time_t t = std::time(nullptr) + 100;
  data_->now = [&] { return t; };
  EXPECT_EQ(ask(xs::XSOCK_GET, "2.3.1.1.1.2"), "");
  t += 25;
  EXPECT_EQ(ask(xs::XSOCK_GET, "2.3.1.1.16.2"), ".2.3.1.1.16.2 6 44");
  // Between refreshes the data stand.
  sim_->run_command({"nic", "remove", "eth1"});
  // The clock has not moved since the last request, so the removed adapter is still answered with
  // its count of 44.
  EXPECT_EQ(ask(xs::XSOCK_GET, "2.3.1.1.16.2"), ".2.3.1.1.16.2 6 44");
  t += 25;
  EXPECT_EQ(ask(xs::XSOCK_GET, "2.3.1.1.16.2"), "");
  // eth0 keeps index 1 after the other adapter has gone.
  EXPECT_EQ(ask(xs::XSOCK_GET, "2.3.1.1.1.1"), ".2.3.1.1.1.1 1 1");
}

// Every diagnostic of the data collection ends in the source unit's base
// name and line, never the path it was built from: each message is brought
// about as a running agent meets it (an adapter whose driver names an
// interface the kernel lacks, a name too long, /proc/net/dev missing, rows of
// /proc/vqxpci the reader cannot take or with a slot of 128 or more, the file
// missing).
TEST_F(NicRequests, DiagnosticsNameTheSourceUnitByItsBaseName) {
  // Keeps the system and PCI parts of the machine and replaces its NIC sections: eth0 is sound,
  // eth1 is unknown to the kernel, and eth2 has a name of 16 characters, one more than is
  // accepted.
  start(std::string(kMachine).substr(0, std::string(kMachine).find("[nic eth1]")) +
        "[nic eth0]\ndirectory = nicinfo\npci = 00:05.0\n"
        "[nic eth1]\ndirectory = nicinfo\nknown = no\n"
        "[nic eth2]\ndirectory = nicinfo\nname = eth0123456789ABC\n");
  std::time_t t = std::time(nullptr) + 100;
  data_->now = [&] { return t; };
  std::string said;
  // Moves the clock past the poll frequency so that copy() collects anew, and gathers what was
  // printed to stderr over all calls.
  auto refresh = [&] {
    t += 25;
    ::testing::internal::CaptureStderr();
    data_->copy();
    said += ::testing::internal::GetCapturedStderr();
  };
  refresh();
  // The three refreshes set up different failures in turn: first the bad interfaces, then the
  // missing /proc/net/dev together with unusable rows, and last the missing /proc/vqxpci.
  ASSERT_EQ(unlink(root_.path("/proc/net/dev").c_str()), 0);
  // Below the header, "zz" has too few fields, and the other row is complete but gives slot 200,
  // above the bound of 128.
  root_.write_file("/proc/vqxpci", "(\nBusNumber\tDeviceNumber\tFunctionNumber\tLinkIntA\tIRQBitMapIntA\tSlotNumber\n"
                                   "zz\n 0\t 5\t 0\t63\tdead\t200");
  refresh();
  ASSERT_EQ(unlink(root_.path("/proc/vqxpci").c_str()), 0);
  refresh();

  // Errno 2 is ENOENT, as the file was unlinked just before the last refresh.
  const std::string messages[] = {
      "WARNING: could not get index for interface eth1: the kernel has no such interface, its adapter is not listed",
      "ERROR: interface name eth0123456789ABC too long",
      "ERROR: could not open /proc/net/dev",
      "vqxnicd: short line in /proc/vqxpci, (0,6) line=\"zz\"",
      "vqxnicd: ERROR slot number 200 >= 128",
      "vqxnicd: can't open /proc/vqxpci, errno=2",
  };
  // Anchored at the end of the line, so the file name must follow the comma directly and only the
  // line number may come after it.
  const std::regex located(", nic_data\\.cpp,[0-9]+$");
  std::istringstream lines(said);
  std::vector<std::string> found;
  for (std::string line; std::getline(lines, line);) {
    // Applies to every line printed, including ones not in the list above: a directory before the
    // file name fails the test.
    EXPECT_EQ(line.find("/nic_data.cpp"), std::string::npos) << line;
    for (const std::string& m : messages)
      if (line.rfind(m + ", ", 0) == 0 && std::regex_search(line, located)) found.push_back(m);
  }
  // Messages may be repeated over the refreshes, so this asks for at least one occurrence of each
  // and sets no upper count.
  for (const std::string& m : messages)
    EXPECT_NE(std::find(found.begin(), found.end(), m), found.end()) << m << " in:\n" << said;
}

// A driver file that names an interface the kernel does not have is the
// machine's state: said once, not at every refresh, and again only after it
// was resolved (the adapter then listed) and came back.
TEST_F(NicRequests, AnInterfaceTheKernelLacksIsToldOnceWhileItLasts) {
  start(std::string(kMachine) + "known = no\n");  // eth0, the last section
  std::time_t t = std::time(nullptr) + 100;
  data_->now = [&] { return t; };
  std::string said;
  std::size_t listed = 0;
  // Keeps the number of adapters from the latest collection, while the text in said grows over all
  // refreshes.
  auto refresh = [&] {
    t += 25;
    ::testing::internal::CaptureStderr();
    listed = data_->copy().adapters.size();
    said += ::testing::internal::GetCapturedStderr();
  };
  // Counts the message in everything printed so far, so the expected numbers are running totals,
  // not counts for one refresh.
  auto told = [&] {
    std::size_t n = 0;
    for (std::size_t at = said.find("could not get index for interface eth0"); at != std::string::npos;
         at = said.find("could not get index for interface eth0", at + 1))
      ++n;
    return n;
  };
  // Three refreshes with the interface missing print the message once, and only the other adapter
  // is listed.
  for (int i = 0; i < 3; ++i) refresh();
  EXPECT_EQ(listed, 1u);
  EXPECT_EQ(told(), 1u) << said;
  sim_->run_command({"nic", "set", "eth0", "known", "yes"});
  // Listing both adapters ends the first episode; without this refresh the next failure would
  // count as the same one.
  refresh();
  EXPECT_EQ(listed, 2u);
  sim_->run_command({"nic", "set", "eth0", "known", "no"});
  refresh();
  refresh();
  EXPECT_EQ(listed, 1u);
  // Two more refreshes add a single message, bringing the total from 1 to 2.
  EXPECT_EQ(told(), 2u) << said;
}

// ------------------------------------------------------------------ traps

TEST(TrapConfiguration, SinksTakeTheCommunityReadBeforeThem) {
  torvex::testing::TempRoot root;
  root.write_file("/etc/snmp/snmpd.conf",
                  "trapsink 10.0.0.1\n"
                  "trapcommunity alpha # the first word only\n"
                  "trapsink 10.0.0.2 beta 1162\n"
                  "trapsink 10.0.0.3\n"
                  "trapsink 10.0.0.4:2162\n"
                  "trapcommunity gamma\n"
                  "trapsink 10.0.0.1\n"
                  "trap2sink 10.0.0.9\n");
  const auto conf = torvex::peer::snmp::read_snmpd_conf(root.path("/etc/snmp"), false);
  // The second argument is the community for sinks that come before any trapcommunity line, as the
  // first one does.
  const auto d = destinations(conf, "mavern");
  // The five trapsink lines count, including the host that appears twice. The trap2sink line gives
  // no destination.
  ASSERT_EQ(d.size(), 5u);
  struct Want {
    const char *host, *community;
    int port;
  } want[] = {{"10.0.0.1", "mavern", 162},
              {"10.0.0.2", "beta", 1162},
              {"10.0.0.3", "alpha", 162},
              {"10.0.0.4", "alpha", 2162},
              {"10.0.0.1", "gamma", 162}};
  for (std::size_t i = 0; i < d.size(); ++i) {
    EXPECT_EQ(d[i].host, want[i].host) << i;
    EXPECT_EQ(d[i].community, want[i].community) << i;
    EXPECT_EQ(d[i].port, want[i].port) << i;
  }
}

TEST(TrapLog, ChunksLinesAndLinkLines) {
  struct Case {
    // The chunks go to one splitter in order, and a line is handed out only when its newline
    // arrives. "next" in the second case has none and never appears. In the last case the overlong
    // line is discarded up to its newline, so "tail" goes with it and "ok" is the first line
    // returned.
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"Jan 1 h kernel: eth0 NI", "C Link is Up\nnext"}, {"Jan 1 h kernel: eth0 NIC Link is Up"}},
      {{"x", "", "y\n"}, {"xy"}},
      {{"\n\n"}, {"", ""}},
      {{std::string(7000, 'z'), "tail\nok\n"}, {"ok"}},  // an unfinished line past the bound is dropped
  };
  for (const auto& c : cases) {
    // A new splitter for each case, since it carries an unfinished line from one chunk to the
    // next.
    LineSplitter s;
    std::vector<std::string> got;
    for (const auto& ch : c.chunks)
      for (auto& l : s.feed(ch)) got.push_back(l);
    EXPECT_EQ(got, c.lines) << c.chunks.size();
  }
  // trap has three outcomes: nullopt for a line that is no link message, 0 for a link message that
  // sends no trap, and otherwise the trap number, 18005 for up and 18006 for down.
  struct Link {
    const char* line;
    std::optional<int> trap;
    int status;
    const char* iface;
  } links[] = {
      {"May 1 h kernel: eth1 NIC Link is Down", 18006, 4, "eth1"},
      {"May 1 h kernel: eth10 NIC Link is Up at 100", 18005, 2, "eth10"},
      {"May 1 h kernel: eth2: NIC Link is Up", 18005, 2, "eth2:"},
      {"May 1 h kernel: NIC Link is Down", 0, 4, ""},       // no interface: not sent
      {"May 1 h kernel: eth3 NIC Link is odd", 0, 0, ""},   // neither: mailed only
      {"May 1 h kernel: eth3", std::nullopt, 0, ""},
      {"May 1 h kernel: eth3NIC Link is Up", std::nullopt, 0, ""},
      {"h NIC Link is Up: eth3", 18005, 2, ""},             // no blank after the name: defaults
  };
  for (const auto& l : links) {
    const auto got = parse_link_line(l.line);
    ASSERT_EQ(got.has_value(), l.trap.has_value()) << l.line;
    if (!got) continue;
    EXPECT_EQ(got->trap, *l.trap) << l.line;
    // The status is compared only where a trap is sent, so the statuses in rows with trap 0 are
    // not checked.
    if (got->trap) {
      EXPECT_EQ(got->status, l.status) << l.line;
    }
    // The interface is the word before the link text, taken as it stands: "eth2:" keeps its colon.
    EXPECT_EQ(got->interface, l.iface) << l.line;
  }
}

// Checks the values and instance numbers a link trap carries, and then the size and header of the
// packet built from it.
TEST(TrapPacket, LinkTrapVarbindsAndBoardPacket) {
  NicData d;
  Adapter a;
  a.name = "eth1";
  a.index = 2;
  a.slot = 3;
  a.port = 1;
  a.pci_bus = 2;
  a.pci_device = 4;
  a.description = "Dual port";
  a.part_number = "P-1";
  // The wanted adapter is second in the list, so picking the first one, eth0, would show up in the
  // slot and index checks.
  d.adapters = {Adapter{}, a};
  d.adapters[0].name = "eth0";
  const LinkLine link{kLinkDownTrap, 4, "eth1"};
  TrapFacts f = trap_facts(link, d);
  // Filled in by hand, as the adapter data set up here hold no address. The unknown interface
  // further down shows the default, 0.0.0.0.
  f.address = "10.1.2.3";
  const auto vbs = link_varbinds("host", link, f);
  ASSERT_EQ(vbs.size(), 9u);
  auto dotted = [](const std::vector<std::uint32_t>& o) {
    std::string s;
    for (auto x : o) s += "." + std::to_string(x);
    return s;
  };
  // The last two numbers are column 5, the slot, and the adapter's index 2.
  EXPECT_EQ(dotted(vbs[2].oid), ".1.3.6.1.4.1.232.18.2.3.1.1.5.2");
  EXPECT_EQ(vbs[2].value, "3");
  EXPECT_EQ(vbs[3].value, "1");
  EXPECT_EQ(vbs[5].value, "4");
  // The instance is the PCI bus and device number, 2 and 4.
  EXPECT_EQ(dotted(vbs[6].oid), ".1.3.6.1.4.1.232.1.2.13.1.1.5.2.4");
  // The instance is the address itself, one sub-id for each of its four numbers.
  EXPECT_EQ(dotted(vbs[8].oid), ".1.3.6.1.2.1.4.20.1.1.10.1.2.3");
  // An interface no adapter has: index 1, the defaults, board name instance 255.255.
  const auto unknown = link_varbinds("host", LinkLine{kLinkUpTrap, 2, "eth9"}, trap_facts({kLinkUpTrap, 2, "eth9"}, d));
  EXPECT_EQ(dotted(unknown[2].oid), ".1.3.6.1.4.1.232.18.2.3.1.1.5.1");
  EXPECT_EQ(unknown[2].value, "-1");
  EXPECT_EQ(dotted(unknown[6].oid), ".1.3.6.1.4.1.232.1.2.13.1.1.5.255.255");
  EXPECT_EQ(unknown[6].value, "EMPTY");
  EXPECT_EQ(unknown[8].value, "0.0.0.0");

  // The board packet: the IpAddress varbind has no record.
  torvex::peer::snmp::init_library();
  snmp_pdu* pdu = make_link_pdu(kLinkDownTrap, vbs);
  ASSERT_NE(pdu, nullptr);
  char packet[4104];
  // Passed in as the room available and returned as the number of bytes used.
  int length = sizeof packet;
  ASSERT_EQ(rjb_trap_build(kLinkDownTrap, pdu, packet, &length), 0);
  std::uint32_t records, specific;
  // Copied with memcpy because a char buffer need not be aligned for a 32-bit read.
  std::memcpy(&specific, packet + 12, 4);
  std::memcpy(&records, packet + 16, 4);
  EXPECT_EQ(specific, 18006u);
  EXPECT_EQ(records, 8u);
  // The expected size is built up independently: a 52-byte header, and for each record 12 bytes, 4
  // for each sub-id and the value, which is the text's length for type 's' and 4 otherwise. A
  // record with 14 sub-ids and a 4-byte value adds 12 + 56 + 4 = 72. The loop stops at 8 because
  // the address varbind is the last of the nine.
  std::size_t expect = 52;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t value = vbs[i].type == 's' ? vbs[i].value.size() : 4;
    expect += 12 + 4 * vbs[i].oid.size() + value;
  }
  EXPECT_EQ(static_cast<std::size_t>(length), expect);
  // The packet begins with its total length, low byte first. The masks are needed because char may
  // be signed, and a byte of 0x80 or more would otherwise spoil the sum.
  EXPECT_EQ(static_cast<std::size_t>((packet[0] & 0xFF) | (packet[1] & 0xFF) << 8), expect);
  snmp_free_pdu(pdu);
}

// Without the FIFO the thread follows /var/log/messages: lines appended,
// the file truncated in place and rotated are all read; each link line is
// mailed with its trap's text (no trapsink: the trap is built once).
TEST_F(NicRequests, LogFileModeFollowsTruncationAndRotation) {
  start(kMachine);
  const std::string mail = root_.path("/mail.out");
  // Stands in for the mail program by appending its standard input to a file that the test can
  // search.
  root_.write_file("/mailer.sh", "#!/bin/sh\ncat >> '" + mail + "'\n", 0755);
  root_.write_file("/opt/torvex/zag.conf", "trapemail " + root_.path("/mailer.sh") + "\n", 0644);
  root_.write_file("/etc/snmp/snmpd.conf", "rocommunity public\n");
  setenv("SNMPCONFPATH", root_.path("/etc/snmp").c_str(), 1);
  // Shortens the wait between looks at the log, so that the test does not depend on the normal
  // interval.
  setenv("TORVEX_NIC_LOG_POLL_MS", "30", 1);
  ::unlink(root_.path(kFifoPath).c_str());
  // Written before the thread starts. The last check of the test expects that it was never mailed.
  sim_->run_command({"nic", "log", "kernel: started"});
  // Mail arrives through another thread and a shell script, so the file is read again every 20 ms,
  // for about 10 seconds at most.
  auto mailed = [&](const std::string& what) {
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(mail);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (all.find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  {
    TrapThread t(*data_);
    ASSERT_TRUE(t.start());
    // Lines logged before the thread has its position in the file would be skipped, so the first
    // link line must wait for reading().
    for (int i = 0; i < 500 && !t.reading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(t.reading());
    sim_->run_command({"nic", "log", "kernel: eth0 NIC Link is Down"});
    EXPECT_TRUE(mailed("kernel: eth0 NIC Link is Down\n"));
    EXPECT_TRUE(mailed("Enterprise Specific Trap (18006)"));
    // Cut in place: the file is then shorter than the part read.
    sim_->run_command({"nic", "messages", "truncate"});
    sim_->run_command({"nic", "log", "kernel: eth1 NIC Link is Up"});
    // Waiting for the mail here also ensures that the line was taken from the old file before the
    // rotation moves it away.
    EXPECT_TRUE(mailed("kernel: eth1 NIC Link is Up"));
    sim_->run_command({"nic", "messages", "rotate"});
    sim_->run_command({"nic", "log", "kernel: eth1 NIC Link is Down"});
    EXPECT_TRUE(mailed("kernel: eth1 NIC Link is Down"));
    sim_->run_command({"nic", "log", "kernel: eth1 NIC Link is Odd"});
    EXPECT_TRUE(mailed("NIC Link is Odd"));  // mailed, no trap
  }
  std::ifstream in(mail);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("started"), std::string::npos) << "lines before the start are not read";
  // The environment belongs to the whole test process, so both variables are removed for the tests
  // that follow.
  unsetenv("TORVEX_NIC_LOG_POLL_MS");
  unsetenv("SNMPCONFPATH");
}

TEST(TrapSystemId, LastNineBytesOfSinfo) {
  torvex::testing::TempRoot root;
  // The identifier is the last nine bytes of the file, eight characters and a closing NUL, and
  // must begin with VQX. The explicit length of 9 makes the string keep its NUL. Another prefix or
  // a file shorter than nine bytes gives UNKNOWN.
  struct Case {
    std::string content;
    const char* id;
  } cases[] = {
      {std::string(40, 'x') + std::string("VQX01234\0", 9), "VQX01234"},
      {std::string(40, 'x') + std::string("ABC01234\0", 9), "UNKNOWN"},
      {"VQX", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    root.write_file("/sinfo", c.content);
    // The path is passed without the temporary directory, and read_system_id finds the file
    // written below it all the same.
    EXPECT_EQ(read_system_id("/sinfo"), c.id);
  }
  EXPECT_EQ(read_system_id("/missing"), "UNKNOWN");
}

}  // namespace
}  // namespace nic
