// The drive-array agent's passes against simulated controllers served in this
// process through the device seam (PCI core and array module).
#include "storage/agents/zagarrayd/array_agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/lib.h"
#include "framework/obj.h"
#include "platform/testing/temp_root.h"
#include "sim/simulator.h"

namespace zagarrayd {
namespace {

namespace fs = std::filesystem;

// The slot values 2, 5 and 6 become the number in the object names, such as qdx/ctlr.2. The test
// profiles attach their controllers by the pci address given here, and one test swaps the text
// "subdevice = 0x4058", so addresses and spelling must stay in step with the tests.
const char* kSystem = R"(
[system]
name = array test server
devmem_size = 0x1000000
bios32 = 0xFD6A0
proc_vqxpci = yes

[pci 00:05.0]
name = Array controller
vendor = 0x0e11
device = 0xae10
class = 0x010400
subvendor = 0x0e11
subdevice = 0x4058
slot = 2

[pci 00:06.0]
name = Array controller A
vendor = 0x0e11
device = 0xb178
class = 0x010400
subvendor = 0x0e11
subdevice = 0x4080
slot = 5

[pci 00:07.0]
name = Array controller B
vendor = 0x0e11
device = 0xb178
class = 0x010400
subvendor = 0x0e11
subdevice = 0x4080
slot = 6
)";

// One controller on the driver named by %DRV% (small map on qdx, large on kdxis).
const char* kSingle = R"(
[array one]
driver = %DRV%
pci = 00:05.0
firmware = 1.92
marketing = B
large_map = %LARGE%
buses = 2
serial = P4058SM1
accel_serial = A4058SM1

[array-unit one.1]
fault_tolerance = raid5
drives = 0.0 0.1 0.2
spares = 1.0
size_mb = 17366
stripe = 64
blocks_per_drive = 1000

[array-unit one.2]
fault_tolerance = none
drives = 1.1
accelerated = no

[array-accel one]
memory = 48
read_memory = 16
total_memory = 64
batteries = 4
)";

// Both controllers name the pair 5 6. The unit is declared under pairA alone, yet pairB must still
// answer for the same drives after a failover. Tests use "large_map = yes" and the lines up to
// pairA's serial as subst keys, so rewording them changes what those tests run.
const char* kPair = R"(
[array pairA]
driver = kdxis
pci = 00:06.0
large_map = yes
redundancy = active
pair = 5 6
serial = P4080PA1

[array pairB]
driver = kdxis
pci = 00:07.0
large_map = yes
redundancy = standby
pair = 5 6
partner = pairA
serial = P4080PB1

[array-unit pairA.1]
fault_tolerance = raid5
drives = 0.0 0.1 0.2
spares = 1.0
blocks_per_drive = 1000

[array-accel pairA]
batteries = 2

[array-accel pairB]
batteries = 2
)";

// Replaces every occurrence of key and hands back the changed copy. A key that does not occur
// leaves the text as it was without any sign of it, so a test whose key no longer matches the
// profile runs on the plain profile. The key must not be empty, or the loop would not end.
std::string subst(std::string text, const std::string& key, const std::string& value) {
  // The search goes on behind the inserted value. Without that step a value containing its own
  // key, such as "large_map = yes" turned into "large_map = yes\nblink_rate = 0", would be
  // replaced for ever.
  for (std::size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size())
    text.replace(at, key.size(), value);
  return text;
}

// A trap as it stood when it was sent. The values are copied into text at once, because later
// passes change the same object.
struct Trap {
  int id;
  std::string name, text;
  std::map<std::string, std::string> values;  // listed item -> value
};

// Gives one item as text for comparison. A string ends at its terminator or at the item's size,
// whichever comes first; raw items become their used bytes in decimal, separated by blanks; every
// other type is read as a signed 32-bit number, so an unavailable value shows as "-1". The item
// index must be valid for the object.
std::string item_text(const obj_t* obj, int item) {
  const info_t& info = obj->info()[item];
  if (info.type == ITEM_STRING) return std::string(info.value(), strnlen(info.value(), info.size));
  if (info.type == ITEM_RAW) {
    std::string s;
    // The cast keeps bytes of 0x80 and above positive where char is signed: 0xFF prints as 255 and
    // not as -1.
    for (int i = 0; i < info.bytes_inuse; ++i) s += (i ? " " : "") + std::to_string(static_cast<std::uint8_t>(info.value()[i]));
    return s;
  }
  // The value is copied out instead of being read through a cast pointer, which would need it to
  // be aligned for an int.
  std::int32_t v;
  std::memcpy(&v, info.value(), 4);
  return std::to_string(v);
}

// Runs an ArrayAgent against simulated controllers. A test calls start with a profile, changes
// controller states with ctl, lets the agent see them with passes, then compares the published
// files through value and the traps through take_traps. A change made with ctl shows in the
// objects no earlier than the next pass.
class ArrayAgentTest : public ::testing::Test {
 protected:
  // Brings up the simulator first and the agent last, since the agent works on the devices and the
  // registry directory set up here. The profile is appended to the system text, so its pci lines
  // must name functions which that text declares.
  void start(const std::string& profile, bool with_devices_file = true, const std::string& system = kSystem) {
    sim_ = std::make_unique<torvex::sim::Simulator>(torvex::sim::Profile::parse(system + profile),
                                                    std::vector<std::string>{"array", "pci"});
    sim_->start();
    // With the device list gone the agent finds neither array driver. It is removed after the
    // simulator has started and before the agent is made.
    if (!with_devices_file) fs::remove(root_.path("/proc/devices"));
    fs::create_directories(registry_root_path());
    // Object names are relative paths, both for the agent and for the fs::exists and value calls
    // in the tests, so the working directory has to be the registry root before the first pass.
    ASSERT_EQ(chdir(registry_root_path()), 0);
    io_ = system_io();
    // Stands in for the trap sender. The agent passes indexes into the object's items; they are
    // stored under the item's name, so a test can look up a value without knowing the position. An
    // item that the trap does not list reads as an empty string.
    agent_ = std::make_unique<ArrayAgent>(*io_, &objects_, [this](obj_t* obj, const int* items, int n, const char* text, int id) {
      Trap t{id, obj->name, text, {}};
      for (int i = 0; i < n; ++i) t.values[obj->info()[items[i]].name] = item_text(obj, items[i]);
      traps_.push_back(t);
      return 0;
    });
    agent_->set_poll_time(30);
  }
  // The order matters: the agent goes first, as it works with the object list, the Io and the
  // simulator. The objects left on the list are then freed here, the simulator stops, and the
  // process leaves the temporary directory before root_ is destroyed.
  void TearDown() override {
    agent_.reset();
    while (auto* o = static_cast<obj_t*>(remove_Q(&objects_, Q_HEAD))) free_obj(o);
    if (sim_) sim_->stop();
    chdir("/");
  }
  // Demands kPassDone from each pass. Tests that expect another result call do_qdx themselves.
  void passes(int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(agent_->do_qdx(), ArrayAgent::kPassDone) << "pass " << i;
  }
  // Loads the object by its path and frees that copy again, so the tests compare what the agent
  // has published and not its own object on objects_. A missing file or item comes back as a
  // marker text, which makes a failed comparison say what was absent.
  static std::string value(const std::string& file, const std::string& item) {
    obj_t* obj = get_obj(file.c_str());
    if (obj == nullptr) return "<no file " + file + ">";
    const int i = get_item_num(item.c_str(), obj);
    std::string v = i < 0 ? "<no item>" : item_text(obj, i);
    free_obj(obj);
    return v;
  }
  // Returns the traps since the last call and empties the list, so each check covers just the
  // passes run in between. Forgetting a call lets older traps run into the next check.
  std::vector<Trap> take_traps() {
    auto t = traps_;
    traps_.clear();
    return t;
  }
  std::string ctl(std::vector<std::string> args) { return sim_->run_command(args); }

  // Declared first and therefore destroyed last, after everything that may still use files below
  // it.
  torvex::testing::TempRoot root_;
  std::unique_ptr<torvex::sim::Simulator> sim_;
  std::unique_ptr<Io> io_;
  // The head of the agent's object list. The agent is given its address, so it has to outlive the
  // agent; obj() searches the same list.
  Q_NODE* objects_ = nullptr;
  std::unique_ptr<ArrayAgent> agent_;
  // Declared after agent_, so it would be destroyed before it. TearDown resets the agent earlier,
  // which keeps the trap callback from reaching a dead vector.
  std::vector<Trap> traps_;
};

// The parameter picks the driver: false is qdx with the small drive map, true is kdxis with the
// large one.
class BothGenerations : public ArrayAgentTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BothGenerations, ObjectsMatchTheControllerAfterTheFourthPass) {
  const bool kdxis = GetParam();
  start(subst(subst(kSingle, "%DRV%", kdxis ? "kdxis" : "qdx"), "%LARGE%", kdxis ? "yes" : "no"));
  passes(3);
  EXPECT_TRUE(fs::exists("qdx/ctlr.2"));
  EXPECT_FALSE(fs::exists("qdx/log.2.1"));  // created at the third pass, filled at the fourth
  passes(1);
  // A drive's number is its bus index times the drives per bus plus its id. Drive 1.0 is therefore
  // 16 on the large map and 7 on the small one, and drive 1.1 is 17 or 8. Bus items count from 1,
  // so the spare on bus index 1 reads bus number 2.
  const int per_bus = kdxis ? 16 : 7;
  const std::string spare = std::to_string(per_bus);  // drive 1.0
  struct Row {
    std::string file, item, value;
  } rows[] = {
      {"qdx/ctlr.2", "vqxDaCntlrModel", "16"},
      {"qdx/ctlr.2", "vqxDaCntlrFWRev", "1.92"},
      {"qdx/ctlr.2", "vqxDaCntlrSlot", "2"},
      {"qdx/ctlr.2", "vqxDaCntlrStndIntr", "5"},
      {"qdx/ctlr.2", "vqxDaCntlrProductRev", "B"},
      {"qdx/ctlr.2", "vqxDaCntlrCurrentRole", "2"},
      {"qdx/ctlr.2", "vqxDaCntlrPartnerSlot", "-1"},
      {"qdx/ctlr.2", "vqxDaCntlrRedundancyType", "2"},
      {"qdx/ctlr.2", "vqxDaCntlrRedundancyError", "3"},
      {"qdx/ctlr.2", "vqxDaCntlrSerialNumber", "P4058SM1"},
      {"qdx/ctlr.2", "vqxDaCntlrCondition", "2"},
      {"qdx/ctlr.2", "vqxDaCntlrNumberOfBuses", "2"},
      {"qdx/ctlrpf.2.1", "vqxDaCntlrPerfCommandCount", "400"},
      {"qdx/ctlrpf.2.1", "vqxDaCntlrPerfSampleInterval", "30"},
      {"qdx/accel.2", "vqxDaAccelStatus", "3"},
      {"qdx/accel.2", "vqxDaAccelMemory", "48"},
      {"qdx/accel.2", "vqxDaAccelTotalMemory", "64"},
      {"qdx/accel.2", "vqxDaAccelBattery", "2"},
      {"qdx/accel.2", "vqxDaAccelCondition", "2"},
      {"qdx/log.2.1", "vqxDaLogDrvFaultTol", "5"},
      {"qdx/log.2.1", "vqxDaLogDrvStatus", "2"},
      {"qdx/log.2.1", "vqxDaLogDrvSize", "17366"},
      {"qdx/log.2.1", "vqxDaLogDrvStripeSize", "64"},
      {"qdx/log.2.1", "vqxDaLogDrvPhyDrvIDs", "0 1 2"},
      {"qdx/log.2.1", "vqxDaLogDrvAvailSpares", spare},
      {"qdx/log.2.1", "vqxDaLogDrvHasAccel", "4"},
      {"qdx/log.2.1", "vqxDaLogDrvCondition", "2"},
      {"qdx/log.2.1", "vqxDaLogDrvPercentRebuild", "-1"},
      {"qdx/log.2.2", "vqxDaLogDrvFaultTol", "2"},
      {"qdx/log.2.2", "vqxDaLogDrvPhyDrvIDs", std::to_string(per_bus + 1)},
      {"qdx/log.2.2", "vqxDaLogDrvHasAccel", "3"},
      {"qdx/logpf.2.1.1", "vqxDaLogDrvPerfReads", "20"},
      {"qdx/logpf.2.1.1", "vqxDaLogDrvPerfTotalIO", "30"},
      {"qdx/spare.2." + spare, "vqxDaSpareStatus", "4"},
      {"qdx/spare.2." + spare, "vqxDaSpareBusNumber", "2"},
      {"qdx/spare.2." + spare, "vqxDaSpareBay", "0"},
      {"qdx/spare.2." + spare, "vqxDaSpareCondition", "2"},
  };
  for (const auto& r : rows) EXPECT_EQ(value(r.file, r.item), r.value) << r.file << " " << r.item;
  // A configuration that is healthy from the start must create its objects without reporting a
  // change.
  EXPECT_TRUE(take_traps().empty());
}

INSTANTIATE_TEST_SUITE_P(Drivers, BothGenerations, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "kdxis" : "qdx"); });

// Each block changes one thing on the simulated pair, runs passes and takes the traps. The blocks
// build on each other: the controller condition checked after the cable problem, for example,
// depends on the accelerator faults set before it, which are never taken back.
TEST_F(ArrayAgentTest, StateChangesGiveTheirTraps) {
  start(kPair);
  passes(4);
  // A role of 4 is the standby controller and 3 the active one, as the failover further down shows
  // when the two slots exchange these values.
  EXPECT_EQ(value("qdx/ctlr.6", "vqxDaCntlrCurrentRole"), "4");
  EXPECT_EQ(value("qdx/ctlr.5", "vqxDaCntlrPartnerSlot"), "6");
  EXPECT_FALSE(fs::exists("qdx/accel.6"));  // standby
  EXPECT_TRUE(take_traps().empty());

  // A unit rebuilding and back: two 3008.
  ctl({"array", "pairA", "unit", "1", "status", "rebuilding", "left", "250"});
  passes(1);
  EXPECT_EQ(value("qdx/log.5.1", "vqxDaLogDrvRebuildBlks"), "250");
  // The profile gives 1000 blocks per drive and 250 are left, so 750 of 1000 are rebuilt: 75
  // percent.
  EXPECT_EQ(value("qdx/log.5.1", "vqxDaLogDrvPercentRebuild"), "75");
  ctl({"array", "pairA", "unit", "1", "status", "ok"});
  passes(1);
  auto t = take_traps();
  // The traps of both passes are taken together: the first carries status 7 for rebuilding, the
  // second status 2 for the return to normal.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].id, 3008);
  EXPECT_EQ(t[0].values["vqxDaLogDrvStatus"], "7");
  EXPECT_EQ(t[0].text, "Logical Drive Status Change, device: /dev/kdxis/c0d0, slot number: 5, drive: 1.\n"
                       "Status is now Rebuilding.\n");
  EXPECT_EQ(t[1].values["vqxDaLogDrvStatus"], "2");

  // The accelerator: status, bad data, battery.
  ctl({"array", "pairA", "accel", "status", "temporary"});
  ctl({"array", "pairA", "accel", "bad-data", "on"});
  ctl({"array", "pairA", "accel", "battery", "0x3", "0"});
  passes(1);
  t = take_traps();
  // Three changes seen in a single pass give three separate traps, in the order status, bad data,
  // battery, whatever else changed with them.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].id, 3012);
  EXPECT_EQ(t[0].values["vqxDaAccelStatus"], "4");
  EXPECT_EQ(t[1].id, 3013);
  EXPECT_EQ(t[1].values["vqxDaAccelBadData"], "3");
  EXPECT_EQ(t[2].id, 3014);
  EXPECT_EQ(t[2].values["vqxDaAccelBattery"], "4");
  EXPECT_EQ(value("qdx/accel.5", "vqxDaAccelCondition"), "4");
  passes(1);  // the controller sums up what the previous pass saw of its accelerator
  EXPECT_EQ(value("qdx/ctlr.5", "vqxDaCntlrCondition"), "3");

  // Redundancy failure reason 3: board status 4, one 3015.
  ctl({"array", "pairA", "failure", "3"});
  // The second pass proves that an unchanged board status is not reported again. It also lets the
  // partner's object pick up the new status, which is checked below on slot 6.
  passes(2);
  t = take_traps();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].id, 3015);
  EXPECT_EQ(t[0].name, "qdx/ctlr.5");
  EXPECT_EQ(t[0].values["vqxDaCntlrBoardStatus"], "4");
  EXPECT_EQ(t[0].values["vqxDaCntlrSlot"], "5");
  EXPECT_EQ(t[0].text, "Controller Status Changes:  slot number: 5.\nStatus is now having cable problem\n");
  EXPECT_EQ(value("qdx/ctlr.5", "vqxDaCntlrCondition"), "4");  // 3 with a board status of 4
  EXPECT_EQ(value("qdx/ctlr.6", "vqxDaCntlrPartnerBoardStatus"), "4");

  // Failover: 3016 for the new active slot only.
  ctl({"array", "failover", "pairA"});
  passes(2);
  t = take_traps();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].id, 3016);
  EXPECT_EQ(t[0].name, "qdx/ctlr.6");
  EXPECT_EQ(t[0].values["vqxDaCntlrPartnerSlot"], "5");
  EXPECT_EQ(value("qdx/ctlr.6", "vqxDaCntlrCurrentRole"), "3");
  EXPECT_EQ(value("qdx/ctlr.5", "vqxDaCntlrCurrentRole"), "4");
  ctl({"array", "failover", "pairA"});
  passes(2);
  // The same command again moves the active role once more, and that too must give a single trap
  // over two passes.
  EXPECT_EQ(take_traps().size(), 1u);

  // A spare building: 3017.
  ctl({"array", "pairA", "unit", "1", "spare", "building"});
  passes(1);
  t = take_traps();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].id, 3017);
  EXPECT_EQ(t[0].values["vqxDaSpareStatus"], "5");
  EXPECT_EQ(t[0].text, "Spare Drive Status Change, device: /dev/kdxis/c0d0, bus number: 2, drive: 0.\n"
                       "Status is now Building.\n");
}

TEST_F(ArrayAgentTest, BoardStatusFromTheStartIsReportedAtCreationAndFirstUpdate) {
  // The key includes pairA's serial because "pair = 5 6" stands in both controller sections; the
  // failure line must land in pairA's alone.
  start(subst(kPair, "pair = 5 6\nserial = P4080PA1", "pair = 5 6\nserial = P4080PA1\nfailure = 3"));
  passes(2);
  auto t = take_traps();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].id, 3015);
  passes(1);
  EXPECT_EQ(take_traps().size(), 1u);  // the accelerator's reset forgot it
  passes(3);
  EXPECT_TRUE(take_traps().empty());
}

// kNoDriver is a result of its own, apart from kPassFailed, because the program then ends with
// status 0.
TEST_F(ArrayAgentTest, WithoutEitherDriverThePassEndsTheAgent) {
  start("", false);
  EXPECT_EQ(agent_->do_qdx(), ArrayAgent::kNoDriver);
}

// The profile has controller numbers 0 and 2 but no 1. Discovery stops at the first number that is
// missing, so the controller at 00:06.0, which would be slot 5, gets no objects. No controller
// uses qdx, which shows that one driver is enough.
TEST_F(ArrayAgentTest, GapInControllerNumbersEndsTheScanAndKdxisAloneWorks) {
  start(R"(
[array c0]
driver = kdxis
pci = 00:05.0
[array-unit c0.1]
drives = 0.0
[array c2]
driver = kdxis
node = 2
pci = 00:06.0
[array-unit c2.1]
drives = 0.0
)");
  passes(4);
  // A fatal check, because device_name indexes the agent's device list without testing the range.
  ASSERT_EQ(agent_->device_count(), 1u);
  EXPECT_EQ(agent_->device_name(0), "/dev/kdxis/c0d0");
  EXPECT_TRUE(fs::exists("qdx/ctlr.2"));
  EXPECT_FALSE(fs::exists("qdx/ctlr.5"));
}

// The controller sits at 00:05.0, which is slot 2 in the system text. The slot cannot be learned
// when the PCI query fails, so the agent numbers the controller itself and its objects appear
// under slot 1.
TEST_F(ArrayAgentTest, FailingPciInformationGivesTheFallbackSlot) {
  start(R"(
[array one]
driver = qdx
pci = 00:05.0
pci_info = fail
[array-unit one.1]
drives = 0.0
)");
  passes(4);
  EXPECT_EQ(value("qdx/ctlr.1", "vqxDaCntlrSlot"), "1");
  // The board id comes from the identify reply then: still model 16.
  EXPECT_EQ(value("qdx/ctlr.1", "vqxDaCntlrModel"), "16");
}

TEST_F(ArrayAgentTest, PerformanceThatCannotStartIsPublishedAsMinusOne) {
  start(subst(subst(kSingle, "%DRV%", "kdxis"), "%LARGE%", "yes"));
  // Set before the first pass, so that performance collection fails from the beginning. The file
  // is still published, with -1 in its items instead of zeros that would look like an idle
  // controller.
  ctl({"array", "one", "fail", "0xA7"});
  passes(4);
  for (const char* item : {"vqxDaCntlrPerfVersion", "vqxDaCntlrPerfCpuPercentBusy", "vqxDaCntlrPerfCommandCount",
                           "vqxDaCntlrPerfAvgLatency"})
    EXPECT_EQ(value("qdx/ctlrpf.2.1", item), "-1") << item;
}

// The agent first completes two passes, so the failure hits a controller it already knows.
// Identification is repeated in each pass, and a refusal there makes the whole pass fail.
TEST_F(ArrayAgentTest, IdentifyFailureFailsThePass) {
  start(subst(subst(kSingle, "%DRV%", "qdx"), "%LARGE%", "no"));
  passes(2);
  ctl({"array", "one", "fail", "0x11"});
  EXPECT_EQ(agent_->do_qdx(), ArrayAgent::kPassFailed);
  // Taking back the first failure makes sure that the second kPassFailed comes from command 0x12
  // alone.
  ctl({"array", "one", "fail", "off"});
  ctl({"array", "one", "fail", "0x12"});
  EXPECT_EQ(agent_->do_qdx(), ArrayAgent::kPassFailed);
}

}  // namespace
}  // namespace zagarrayd

namespace zagarrayd {
namespace {

// One kdxis controller (large map) with boxes, a tape and slow-running blinks.
const char* kDevices = R"(
[array dev]
driver = kdxis
pci = 00:06.0
large_map = yes
blink_rate = 0

[array-unit dev.1]
fault_tolerance = raid5
drives = 0.0 0.1 0.2
spares = 1.0

[array-drive dev.0.0]
funct = 60 70 40 20 60 120

[array-box dev.0]
id = 1XEI DB
temperature = degraded
fan = degraded
hot_plug = 0x0007

[array-box dev.1]
id = 1XAE DT

[array-tape dev.1.3]
product = AIT 50
cleaning = 0
)";

// Adds SETs to the fixture. They go through the item's action on the agent's own object, as a
// station's SET would, and blinks() tells which LED commands reached the simulated controller.
class ArrayDevicesTest : public ArrayAgentTest {
 protected:
  // The agent's live object, or null when there is none. It stays on the list and must not be
  // freed by the test, unlike the copy that value() loads.
  obj_t* obj(const std::string& name) { return find_obj(&objects_, 0, name.c_str()); }
  // Runs a SET in its two phases. The result is -2 without such an object, -3 when the item has no
  // action, -1 when the check or the apply phase refuses, else what the apply phase returns: 1 for
  // a blink that is now counted down, 0 for a stop. The item name must exist, as its index is used
  // directly.
  int set(const std::string& name, const std::string& item, std::uint32_t value) {
    obj_t* o = obj(name);
    if (o == nullptr) return -2;
    const int i = get_item_num(item.c_str(), o);
    info_t* info = &o->info()[i];
    const item_action_t action = item_action(info);
    if (action == nullptr) return -3;
    // A refusal in the check phase ends the SET here, before anything is sent to a controller.
    if (action(SET_PHASE_CHECK, o, info, &value, 4) == -1) return -1;
    return action(SET_PHASE_APPLY, o, info, &value, 4);
  }
  // Reads the blink commands from the simulator's log, oldest first, cut down to duration and
  // drives. The log keeps growing, so the result covers the whole test and not just the last step.
  // It does not tell which controller was addressed.
  std::vector<std::string> blinks() {
    std::vector<std::string> out;
    std::ifstream in(root_.path("/var/log/torvexsim/array.log"));
    for (std::string line; std::getline(in, line);)
      if (line.find("blink drive LEDs") != std::string::npos) out.push_back(line.substr(line.find("duration")));
    return out;
  }
};

TEST_F(ArrayDevicesTest, DrivesBoxesAndTapesWithTheirTraps) {
  start(kDevices);
  passes(5);
  // A box that starts hot reports it at the first update; its degraded fan does not.
  auto t = take_traps();
  // The box on bus index 0 is object ss.5.1, because box names count buses from 1. Its temperature
  // and fan are both degraded in the profile, yet one trap comes.
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].id, 8010);
  EXPECT_EQ(t[0].name, "stsys/ss.5.1");
  EXPECT_EQ(t[0].values["vqxSsBoxTempStatus"], "3");
  struct Row {
    std::string file, item, value;
  } rows[] = {
      {"qdx/phys.5.0", "vqxDaPhyDrvStatus", "2"},         {"qdx/phys.5.0", "vqxDaPhyDrvCondition", "2"},
      {"qdx/phys.5.0", "vqxDaPhyDrvFunctTest1", "90"},    {"qdx/phys.5.0", "vqxDaPhyDrvFunctTest2", "100"},
      {"qdx/phys.5.0", "vqxDaPhyDrvFunctTest3", "80"},    {"qdx/phys.5.1", "vqxDaPhyDrvFunctTest1", "-1"},
      {"qdx/phys.5.0", "vqxDaPhyDrvRefHours", "113"},     {"qdx/phys.5.1", "vqxDaPhyDrvDrqTimeouts", "151"},
      // Placement from the box id of the slot's last box read (bus 1: 'E').
      {"qdx/phys.5.0", "vqxDaPhyDrvHotPlug", "2"},        {"qdx/phys.5.0", "vqxDaPhyDrvLocation", "3"},
      {"qdx/phys.5.16", "vqxDaPhyDrvHotPlug", "2"},       {"qdx/phys.5.16", "vqxDaPhyDrvBusNumber", "2"},
      {"qdx/phys.5.16", "vqxDaPhyDrvConfigurationStatus", "2"},  // a spare is in the configured map
      {"qdx/phys.5.0", "vqxDaPhyDrvSize", "34732"},       {"qdx/phys.5.0", "vqxDaPhyDrvSmartStatus", "2"},
      {"qdx/threshold.5.0", "vqxDaPhyDrvThrRefHours", "16"},
      {"qdx/threshold.5.0", "vqxDaPhyDrvThrDrqTimeouts", "156"},
      {"qdx/threshold.5.0", "vqxDaPhyDrvThrViFunctTest1", "1"},
      {"stsys/ss.5.1", "vqxSsBoxPlacement", "2"},         {"stsys/ss.5.1", "vqxSsBoxDuplexOption", "4"},
      {"stsys/ss.5.1", "vqxSsBoxCondition", "3"},         {"stsys/ss.5.2", "vqxSsBoxTotalBays", "10"},
      {"qdx/tapedrv.5.2.3.0", "vqxDaTapeDrvName", "TORVEX AIT 50"},
      {"qdx/tapedrv.5.2.3.0", "vqxDaTapeDrvType", "15"},  {"qdx/tapedrv.5.2.3.0", "vqxDaTapeDrvCleanReq", "3"},
      {"qdx/ctlr.5", "vqxDaCntlrCondition", "3"},
  };
  for (const auto& r : rows) EXPECT_EQ(value(r.file, r.item), r.value) << r.file << " " << r.item;
  // The group objects are refreshed by do_misc and not by do_qdx, so it has to be called before
  // qdx/misc is read, and again after the steps below. The condition of 3 agrees with that of the
  // controller.
  ASSERT_EQ(agent_->do_misc(), 0);
  EXPECT_EQ(value("qdx/misc", "vqxDaMibCondition"), "3");
  EXPECT_EQ(value("stsys/mib", "vqxSsMibRevMinor"), "15");

  struct Step {
    std::vector<std::string> command;
    std::vector<int> traps;
  } steps[] = {
      {{"drive", "0.1", "pull"}, {3018}},
      {{"drive", "0.2", "predict", "on"}, {3018}},
      {{"drive", "0.0", "threshold", "on"}, {3019}},
      {{"drive", "0.0", "threshold", "off"}, {3019}},
      {{"tape", "1.3", "remove"}, {3022}},
      {{"tape", "1.3", "insert"}, {3022}},
      {{"tape", "1.3", "clean", "both"}, {3023, 3024}},
      {{"box", "1", "fan", "failed"}, {8008}},
      {{"box", "1", "panel", "removed"}, {8013}},
      {{"box", "1", "panel", "in"}, {8012}},
      {{"box", "1", "power", "degraded"}, {8015}},
      {{"box", "0", "temperature", "failed"}, {8009}},
      {{"box", "0", "temperature", "ok"}, {8011}},
  };
  // The steps run on one agent and each starts from the state the last one left: the tape must be
  // removed before its insertion can be a change. Every command needs at least three words, as the
  // failure message prints the first three.
  for (const auto& st : steps) {
    std::vector<std::string> cmd = {"array", "dev"};
    cmd.insert(cmd.end(), st.command.begin(), st.command.end());
    ctl(cmd);
    // The second pass would reveal a trap that is repeated although nothing changed. The
    // comparison covers number and order, so "clean both" has to give 3023 before 3024.
    passes(2);
    std::vector<int> ids;
    for (const Trap& tr : take_traps()) ids.push_back(tr.id);
    EXPECT_EQ(ids, st.traps) << st.command[0] << " " << st.command[1] << " " << st.command[2];
  }
  EXPECT_TRUE(fs::exists("qdx/phys.5.1"));  // a pulled drive's object stays
  EXPECT_EQ(value("qdx/phys.5.1", "vqxDaPhyDrvStatus"), "3");
  EXPECT_EQ(value("qdx/phys.5.1", "vqxDaPhyDrvCondition"), "4");
  EXPECT_EQ(value("qdx/phys.5.2", "vqxDaPhyDrvStatus"), "4");
  EXPECT_EQ(value("qdx/phys.5.2", "vqxDaPhyDrvCondition"), "3");
  EXPECT_EQ(value("qdx/phys.5.2", "vqxDaPhyDrvSmartStatus"), "3");
  EXPECT_EQ(value("qdx/tapedrv.5.2.3.0", "vqxDaTapeDrvCondition"), "3");
  ASSERT_EQ(agent_->do_misc(), 0);
  EXPECT_EQ(value("qdx/misc", "vqxDaMibCondition"), "4");  // the fan failure makes the controller 4
}

TEST_F(ArrayDevicesTest, TapeTrapTexts) {
  start(kDevices);
  passes(4);
  // Throws away what the start itself reported, so that the removal's trap stands alone.
  take_traps();
  ctl({"array", "dev", "tape", "1.3", "remove"});
  passes(1);
  auto t = take_traps();
  ASSERT_EQ(t.size(), 1u);
  // The text counts the bus from 0, while the object's name counts it from 1: tape 1.3 is "bus 1,
  // drive ID 3" here and tapedrv.5.2.3.0 in the registry.
  EXPECT_EQ(t[0].text, "Tape Drive Status Change, slot number: 5, bus numner: 1, drive ID: 3.\nStatus is now MISSING WAS OK\n");
  EXPECT_EQ(t[0].values["vqxDaTapeDrvStatus"], "6");
  EXPECT_EQ(value("qdx/tapedrv.5.2.3.0", "vqxDaTapeDrvCondition"), "4");
}

TEST_F(ArrayDevicesTest, BlinkTimeSets) {
  start(kDevices);
  passes(4);
  EXPECT_EQ(agent_->refresh_period(), 8);
  // A SET that starts a blink returns 1 and takes effect at once: the period drops from 8 to 1 and
  // the file shows the full time before any pass has run.
  ASSERT_EQ(set("qdx/phys.5.0", "vqxDaPhyDrvBlinkTime", 600), 1);
  EXPECT_EQ(agent_->refresh_period(), 1);
  EXPECT_EQ(value("qdx/phys.5.0", "vqxDaPhyDrvBlinkTime"), "600");
  passes(1);
  // The controller keeps reporting 600 here (its time stands still): one step less.
  EXPECT_EQ(value("qdx/phys.5.0", "vqxDaPhyDrvBlinkTime"), "450");
  // A blink of another drive ends the first: 0 at its next refresh.
  ASSERT_EQ(set("qdx/phys.5.2", "vqxDaPhyDrvBlinkTime", 300), 1);
  passes(1);
  EXPECT_EQ(value("qdx/phys.5.0", "vqxDaPhyDrvBlinkTime"), "0");
  EXPECT_EQ(value("qdx/phys.5.2", "vqxDaPhyDrvBlinkTime"), "150");
  // 0 sends a duration of 1 and follows nothing.
  ASSERT_EQ(set("qdx/phys.5.1", "vqxDaPhyDrvBlinkTime", 0), 0);
  passes(1);
  EXPECT_EQ(value("qdx/phys.5.1", "vqxDaPhyDrvBlinkTime"), "0");
  // The controller blinks its drives, the logical drive its members and spares;
  // their times count down by 150 a refresh and stop at 0 (not a multiple of 150).
  ASSERT_EQ(set("qdx/ctlr.5", "vqxDaCntlrBlinkTime", 200), 1);
  // One step of 150 is taken from 200. The next pass would find 50, less than a step, and go to 0
  // and not below it.
  passes(1);
  EXPECT_EQ(value("qdx/ctlr.5", "vqxDaCntlrBlinkTime"), "50");
  ASSERT_EQ(set("qdx/log.5.1", "vqxDaLogDrvBlinkTime", 300), 1);
  // The commands in the order they were sent. A SET of 0 goes out as duration 1, and the countdown
  // sends nothing by itself. The spare 1.0 is drive 16 on the large map, so the controller and the
  // logical drive both light 0, 1, 2 and 16.
  EXPECT_EQ(blinks(), (std::vector<std::string>{"duration 600 drives 0", "duration 300 drives 2", "duration 1 drives 1",
                                                "duration 200 drives 0,1,2,16", "duration 300 drives 0,1,2,16"}));
  passes(1);
  EXPECT_EQ(value("qdx/ctlr.5", "vqxDaCntlrBlinkTime"), "0");  // replaced by the logical drive's
  EXPECT_EQ(value("qdx/log.5.1", "vqxDaLogDrvBlinkTime"), "150");
  passes(1);
  EXPECT_EQ(value("qdx/log.5.1", "vqxDaLogDrvBlinkTime"), "0");
  EXPECT_EQ(agent_->refresh_period(), 8);
  // Only the BlinkTime items carry the action.
  obj_t* o = obj("qdx/ctlr.5");
  std::uint32_t v = 5;
  EXPECT_EQ(item_action(&o->info()[0]), nullptr);
  // Index 21 is the item that carries the controller's blink action. Here the action gets item 0's
  // info along with it and still answers 1.
  EXPECT_EQ(item_action(&o->info()[21])(SET_PHASE_APPLY, o, &o->info()[0], &v, 4), 1);
}

// The refresh period is 1 only while some BlinkTime counts down, whatever the
// order of SETs, stops and refreshes; a controller or logical-drive time that
// is not a multiple of the step (451, 301, 151, 149) runs out at 0 like any
// other, and so does the countdown of a logical drive deleted meanwhile. The
// controller's drive blink time stands still here (a drive's BlinkTime stays
// one step below the duration).
TEST_F(ArrayDevicesTest, RefreshPeriodOverSetsAndRefreshes) {
  start(kDevices);
  passes(4);
  const char *ctlr = "qdx/ctlr.5", *log = "qdx/log.5.1", *phys = "qdx/phys.5.0", *other = "qdx/phys.5.2";
  const char *ct = "vqxDaCntlrBlinkTime", *lt = "vqxDaLogDrvBlinkTime", *pt = "vqxDaPhyDrvBlinkTime";
  const std::vector<std::string> delete_unit = {"array", "dev", "unit", "1", "status", "2"};  // unconfigured
  enum Do { kSet, kPass, kLook, kDelete };
  struct Step {
    const char* what;
    Do act;
    const char *object, *item;  // kSet: the SET's; else the item read after the step (null: none)
    std::uint32_t value;
    int period;
    const char* reads;
  } steps[] = {
      {"controller stop", kSet, ctlr, ct, 0, 8, "0"},
      {"logical-drive stop (1 is kept as 0)", kSet, log, lt, 1, 8, "0"},
      {"drive stop", kSet, phys, pt, 0, 8, "0"},
      {"drive 1", kSet, phys, pt, 1, 8, "0"},
      {"refresh", kPass, nullptr, nullptr, 0, 8, nullptr},
      {"controller 300", kSet, ctlr, ct, 300, 1, "300"},
      {"300 less a step", kPass, ctlr, ct, 0, 1, "150"},
      {"controller runs out", kPass, ctlr, ct, 0, 8, "0"},
      {"controller 451", kSet, ctlr, ct, 451, 1, "451"},
      {"451 less a step", kPass, ctlr, ct, 0, 1, "301"},
      {"logical drive 301 (the controller's blink is replaced)", kSet, log, lt, 301, 1, "301"},
      {"301 less a step", kPass, log, lt, 0, 1, "151"},
      {"151 less a step", kPass, log, lt, 0, 1, "1"},
      {"1 runs out", kPass, log, lt, 0, 8, "0"},
      {"logical drive 151", kSet, log, lt, 151, 1, "151"},
      {"151: 1 left", kPass, log, lt, 0, 1, "1"},
      {"then none", kPass, log, lt, 0, 8, "0"},
      {"controller 149", kSet, ctlr, ct, 149, 1, "149"},
      {"below the step: out at the first refresh", kPass, ctlr, ct, 0, 8, "0"},
      {"a refresh after it", kPass, ctlr, ct, 0, 8, "0"},
      {"logical drive 600", kSet, log, lt, 600, 1, "600"},
      {"stopped", kSet, log, lt, 0, 8, "0"},
      {"drive 600", kSet, phys, pt, 600, 1, "600"},
      {"another drive's stop ends the drive's blink", kSet, other, pt, 0, 8, "0"},
      {"refresh", kPass, phys, pt, 0, 8, "0"},
      {"logical drive 900", kSet, log, lt, 900, 1, "900"},
      {"counting", kPass, log, lt, 0, 1, "750"},
      {"the logical drive is deleted", kDelete, nullptr, nullptr, 0, 1, nullptr},
      {"the pass that no longer finds it ends its countdown", kPass, log, lt, 0, 8, "0"},
      {"and the period stays", kPass, log, lt, 0, 8, "0"},
  };
  // As an example, 301 goes to 151, then 1, then 0: a remainder smaller than the step still needs
  // a pass of its own, and the period stays 1 until then.
  for (const Step& st : steps) {
    if (st.act == kSet)
      ASSERT_GE(set(st.object, st.item, st.value), 0) << st.what;
    else if (st.act == kPass)
      passes(1);
    else if (st.act == kDelete)
      ctl(delete_unit);
    // Also checked right after the deletion, where it must still be 1: the agent learns of the
    // missing logical drive in the next pass.
    EXPECT_EQ(agent_->refresh_period(), st.period) << st.what;
    // Steps without an item to read, such as the deletion, have a null here and check the period
    // alone.
    if (st.reads != nullptr) {
      EXPECT_EQ(value(st.object, st.item), st.reads) << st.what;
    }
  }
  const std::vector<std::string> sent = blinks();
  // The 900 SET is the last command in the log, so neither the countdown nor the deletion of the
  // unit sent anything more.
  EXPECT_EQ(sent.back(), "duration 900 drives 0,1,2,16");
  EXPECT_NE(std::find(sent.begin(), sent.end(), "duration 1 drives 2"), sent.end()) << "a stop still sends duration 1";
}

// A SET on the drive already blinking restarts its countdown; only a blink on
// another drive ends the running one.
TEST_F(ArrayDevicesTest, SameDriveBlinkedAgainKeepsCounting) {
  start(kDevices);
  passes(4);
  const std::string pt = "vqxDaPhyDrvBlinkTime";
  ASSERT_EQ(set("qdx/phys.5.0", pt, 600), 1);
  passes(1);
  EXPECT_EQ(value("qdx/phys.5.0", pt), "450");
  ASSERT_EQ(set("qdx/phys.5.0", pt, 6000), 1);
  for (int i = 0; i < 2; ++i) {
    // 6000 less 150 is 5850 in both passes, because the controller goes on reporting 6000. A
    // reading based on the old blink would be 450 or less.
    passes(1);
    EXPECT_EQ(value("qdx/phys.5.0", pt), "5850") << "refresh " << i;
  }
  // Ended by another drive, then blinked again before its next refresh.
  ASSERT_EQ(set("qdx/phys.5.2", pt, 300), 1);
  // The SET on the other drive has just marked this drive's blink as ended. The new SET must lift
  // that mark, otherwise the next refresh would write 0 instead of 900 less 150.
  ASSERT_EQ(set("qdx/phys.5.0", pt, 900), 1);
  passes(1);
  EXPECT_EQ(value("qdx/phys.5.0", pt), "750");
  EXPECT_EQ(value("qdx/phys.5.2", pt), "0");
  EXPECT_EQ(agent_->refresh_period(), 1);
}

// A controller holds one blink: a SET on any of its objects (a stop too)
// replaces the blink running there, whose BlinkTime reads 0 at once and
// counts no more; a blink on another controller runs on.
TEST_F(ArrayDevicesTest, AnotherBlinkOnTheControllerEndsTheRunningOne) {
  // Two controllers in one system: slot 2 on qdx and slot 5 on kdxis. The value put in for %LARGE%
  // carries a second line, which is how blink_rate gets into a profile that has no place for it.
  start(subst(subst(kSingle, "%DRV%", "qdx"), "%LARGE%", "no\nblink_rate = 0") + kDevices);
  passes(4);
  const std::string ct = "vqxDaCntlrBlinkTime", lt = "vqxDaLogDrvBlinkTime", pt = "vqxDaPhyDrvBlinkTime";
  const std::string ctlr = "qdx/ctlr.5", log = "qdx/log.5.1", phys = "qdx/phys.5.0", spare = "qdx/phys.5.16";
  const std::string other = "qdx/ctlr.2";  // the other controller's
  struct Step {
    const char* what;
    std::string object, item;
    std::uint32_t value;
    std::map<std::string, std::string> reads;  // object -> BlinkTime right after the SET
  } const steps[] = {
      {"the other controller blinks", other, ct, 900, {{other, "900"}}},
      {"controller", ctlr, ct, 600, {{ctlr, "600"}, {other, "900"}}},
      {"a drive replaces the controller's", phys, pt, 300, {{ctlr, "0"}, {phys, "300"}, {other, "900"}}},
      {"the logical drive replaces the drive's", log, lt, 600, {{phys, "0"}, {log, "600"}}},
      {"a controller stop replaces the logical drive's", ctlr, ct, 0, {{ctlr, "0"}, {log, "0"}, {other, "900"}}},
      {"the logical drive again", log, lt, 600, {{log, "600"}}},
      {"a drive's stop replaces it", spare, pt, 0, {{log, "0"}, {spare, "0"}}},
  };
  for (const Step& st : steps) {
    // No pass runs between the SETs, so the readings that follow show what the SET itself wrote,
    // including the 0 in the object whose blink was replaced.
    ASSERT_GE(set(st.object, st.item, st.value), 0) << st.what;
    for (const auto& [o, v] : st.reads) {
      // The three object kinds have different names for their blink item, so it is chosen by the
      // object's path.
      const std::string item = o.find("ctlr") != std::string::npos ? ct : o.find("log") != std::string::npos ? lt : pt;
      EXPECT_EQ(value(o, item), v) << st.what << ": " << o;
    }
  }
  // None of the replaced ones counts again; the other controller's does.
  passes(1);
  EXPECT_EQ(value(ctlr, ct), "0");
  EXPECT_EQ(value(log, lt), "0");
  EXPECT_EQ(value(phys, pt), "0");
  // 900 less one step: the SETs on slot 5 did not touch the countdown of slot 2.
  EXPECT_EQ(value(other, ct), "750");
  EXPECT_EQ(agent_->refresh_period(), 1);
  // Stopping the last running blink restores the period within the SET, without waiting for a
  // pass.
  ASSERT_EQ(set(other, ct, 0), 1);
  EXPECT_EQ(agent_->refresh_period(), 8);
}

// A blink the controller refuses fails the SET (the station is told
// commitFailed), on either driver generation and for each BlinkTime: no
// BlinkTime changes, and the blink that ran before is still followed.
class RefusedBlink : public ArrayDevicesTest, public ::testing::WithParamInterface<bool> {};

// A drive blink is started first, then the controller is told to refuse the blink command and six
// SETs are tried: on the controller, the logical drive, another drive and the blinking drive
// itself, stops included. Each must fail and leave all four readings alone, which requires the
// agent to change its records after the command has succeeded and not before.
TEST_P(RefusedBlink, FailsTheSetAndChangesNoBlinkTime) {
  const bool kdxis = GetParam();
  start(subst(subst(kSingle, "%DRV%", kdxis ? "kdxis" : "qdx"), "%LARGE%",
              std::string(kdxis ? "yes" : "no") + "\nblink_rate = 0"));
  passes(4);
  const std::string ct = "vqxDaCntlrBlinkTime", lt = "vqxDaLogDrvBlinkTime", pt = "vqxDaPhyDrvBlinkTime";
  const std::vector<std::pair<std::string, std::string>> all = {
      {"qdx/ctlr.2", ct}, {"qdx/log.2.1", lt}, {"qdx/phys.2.0", pt}, {"qdx/phys.2.1", pt}};
  auto readings = [&] {
    std::vector<std::string> r;
    for (const auto& [o, item] : all) r.push_back(value(o, item));
    return r;
  };
  // Counts the refusals in the simulator's log. It separates a SET that failed because the
  // controller said no from one that never got that far.
  auto refused_count = [this] {
    std::ifstream in(root_.path("/var/log/torvexsim/array.log"));
    int n = 0;
    for (std::string line; std::getline(in, line);)
      n += line.find("blink drive LEDs: fails") != std::string::npos;
    return n;
  };
  ASSERT_EQ(set("qdx/phys.2.0", pt, 600), 1);
  const std::vector<std::string> before = readings();
  ASSERT_EQ(before, (std::vector<std::string>{"0", "0", "600", "0"}));
  ctl({"array", "one", "fail", "0x16"});
  const struct {
    const char* object;
    // A reference to one of the strings declared above, which live as long as the table does.
    const std::string& item;
    std::uint32_t value;
  } sets[] = {
      {"qdx/ctlr.2", ct, 300},   {"qdx/log.2.1", lt, 300}, {"qdx/phys.2.1", pt, 300},
      {"qdx/phys.2.0", pt, 900}, {"qdx/phys.2.0", pt, 0},  {"qdx/ctlr.2", ct, 0},
  };
  int n = 0;
  for (const auto& st : sets) {
    EXPECT_EQ(set(st.object, st.item, st.value), -1) << st.object << " " << st.value;
    EXPECT_EQ(refused_count(), ++n) << "the controller was asked and refused";
    // Compares all four objects, so a refused SET may alter neither its own target nor the blink
    // that it would have replaced.
    EXPECT_EQ(readings(), before) << st.object << " " << st.value;
  }
  EXPECT_EQ(agent_->refresh_period(), 1);
  ctl({"array", "one", "fail", "off"});
  passes(1);
  // 600 less one step, which shows that the failed SETs left the agent following this drive.
  EXPECT_EQ(value("qdx/phys.2.0", pt), "450");  // still the one followed

  // A refused SET on a running controller blink leaves it counting down.
  ASSERT_EQ(set("qdx/ctlr.2", ct, 600), 1);
  ctl({"array", "one", "fail", "0x16"});
  EXPECT_EQ(set("qdx/log.2.1", lt, 300), -1);
  // A refused stop is a failed SET like any other: the controller goes on blinking, so its
  // countdown has to go on as well.
  EXPECT_EQ(set("qdx/ctlr.2", ct, 0), -1);
  passes(1);
  EXPECT_EQ(value("qdx/ctlr.2", ct), "450");
  EXPECT_EQ(value("qdx/log.2.1", lt), "0");
}

// A sense of the blink's time left that the controller refuses is no end of
// the blink: the drive's BlinkTime counts down by the agent's own step and is
// followed on, the controller's answer taken again once it gives one.
TEST_P(RefusedBlink, ARefusedSenseOfTheTimeLeftEndsNoBlink) {
  const bool kdxis = GetParam();
  start(subst(subst(kSingle, "%DRV%", kdxis ? "kdxis" : "qdx"), "%LARGE%",
              std::string(kdxis ? "yes" : "no") + "\nblink_rate = 0"));
  passes(4);
  const std::string pt = "vqxDaPhyDrvBlinkTime";
  ASSERT_EQ(set("qdx/phys.2.0", pt, 600), 1);
  passes(1);
  ASSERT_EQ(value("qdx/phys.2.0", pt), "450");
  ctl({"array", "one", "fail", "0x17"});
  passes(1);
  EXPECT_EQ(value("qdx/phys.2.0", pt), "300");
  EXPECT_EQ(agent_->refresh_period(), 1);
  ctl({"array", "one", "fail", "off"});
  passes(1);
  EXPECT_EQ(value("qdx/phys.2.0", pt), "450") << "the controller's time left again";
}

INSTANTIATE_TEST_SUITE_P(Drivers, RefusedBlink, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "kdxis" : "qdx"); });

// A drive blink on a controller that cannot report its time left (not
// monitor-capable) runs down by the agent's own step of 150 a refresh.
TEST_F(ArrayDevicesTest, DriveBlinkOnAControllerWithoutMonitoringCountsDown) {
  // The changed subdevice turns the controller into a board without monitoring. The profile is
  // otherwise the usual one, so the countdown must come from the agent: 400, 250, 100, and then 0,
  // as 100 is less than a step.
  start(subst(subst(kSingle, "%DRV%", "qdx"), "%LARGE%", "no"), true,
        subst(kSystem, "subdevice = 0x4058", "subdevice = 0x4020"));
  passes(4);
  const std::string pt = "vqxDaPhyDrvBlinkTime";
  ASSERT_EQ(set("qdx/phys.2.0", pt, 400), 1);
  EXPECT_EQ(agent_->refresh_period(), 1);
  for (const char* left : {"250", "100", "0"}) {
    passes(1);
    EXPECT_EQ(value("qdx/phys.2.0", pt), left);
  }
  EXPECT_EQ(agent_->refresh_period(), 8);
}

// Blink SETs go to the pair's active controller; a drive blink counts down on
// whichever controller holds it, from the controller's time while it is active
// and by the agent's own step once it is standby.
TEST_F(ArrayDevicesTest, BlinksFollowTheRedundantPairsActiveController) {
  // The key stands in both controller sections, so the clock stands still on either one and the
  // readings after the failover do not depend on which of them is asked.
  start(subst(kPair, "large_map = yes", "large_map = yes\nblink_rate = 0"));
  passes(4);
  // The latest blink command together with the controller that received it, which blinks() leaves
  // out. Before the first blink the result is empty.
  auto last_blink = [this] {
    std::ifstream in(root_.path("/var/log/torvexsim/array.log"));
    std::string last;
    for (std::string line; std::getline(in, line);)
      if (line.find("blink drive LEDs") != std::string::npos)
        last = line.substr(0, line.find(' ')) + " " + line.substr(line.find("duration"));
    return last;
  };
  const std::string pt = "vqxDaPhyDrvBlinkTime";
  ASSERT_EQ(set("qdx/phys.5.0", pt, 600), 1);
  EXPECT_EQ(last_blink(), "c0 duration 600 drives 0");
  passes(1);
  EXPECT_EQ(value("qdx/phys.5.0", pt), "450");  // the active controller's time, one step less
  ctl({"array", "failover", "pairA"});
  // The blink stays with c0, now the standby. Its frozen clock would give 450 in each pass, so
  // falling values show that the agent is counting by itself.
  for (const char* left : {"300", "150", "0"}) {
    passes(1);
    EXPECT_EQ(value("qdx/phys.5.0", pt), left) << "standby now: the agent's own step";
  }
  EXPECT_EQ(agent_->refresh_period(), 8);
  ASSERT_EQ(set("qdx/phys.5.1", pt, 300), 1);
  // The object belongs to slot 5, but after the failover the command goes to c1, the pair's active
  // controller, with the same drive numbers.
  EXPECT_EQ(last_blink(), "c1 duration 300 drives 1");
  ASSERT_EQ(set("qdx/log.5.1", "vqxDaLogDrvBlinkTime", 300), 1);
  EXPECT_EQ(last_blink(), "c1 duration 300 drives 0,1,2,16");
  EXPECT_EQ(value("qdx/phys.5.1", pt), "0");  // c1's one blink is the logical drive's now
  ASSERT_EQ(set("qdx/ctlr.5", "vqxDaCntlrBlinkTime", 300), 1);
  EXPECT_EQ(last_blink(), "c1 duration 300 drives 0,1,2,16");
  // The logical drive's blink was on c1 as well, so the controller's SET, sent to the same place,
  // ends it.
  EXPECT_EQ(value("qdx/log.5.1", "vqxDaLogDrvBlinkTime"), "0");
  passes(1);
  EXPECT_EQ(value("qdx/ctlr.5", "vqxDaCntlrBlinkTime"), "150");
  EXPECT_EQ(value("qdx/phys.5.1", pt), "0");
}

TEST_F(ArrayDevicesTest, PhysicalDriveCountdownReturnsThePeriod) {
  // The rate is so high that the controller's own time is used up before the next pass. The item
  // must then read 0 and not 450, since the controller's answer counts for more than the agent's
  // step.
  start(subst(kDevices, "blink_rate = 0", "blink_rate = 1000000"));
  passes(4);
  ASSERT_EQ(set("qdx/phys.5.0", "vqxDaPhyDrvBlinkTime", 600), 1);
  passes(1);
  EXPECT_EQ(value("qdx/phys.5.0", "vqxDaPhyDrvBlinkTime"), "0");
  EXPECT_EQ(agent_->refresh_period(), 8);
}

TEST_F(ArrayDevicesTest, FailedMemberPublishedAtTheSpareWalkersFirstPass) {
  start(subst(kDevices, "spares = 1.0", "spares = 1.0\nstatus = failed\nfailed = 0.1"));
  // Two passes are enough: a failed member is reported before the physical drives get their
  // regular refresh, and ahead of the trap for the hot box.
  passes(2);
  auto t = take_traps();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].id, 3018);
  EXPECT_EQ(t[0].text, "Physical Drive Status Change, device: /dev/kdxis/c0d0, bus number: 1, drive: 1.\n"
                       "Status is now failed\n");
  EXPECT_EQ(t[0].values["vqxDaPhyDrvStatus"], "3");
  passes(3);
  // Other traps may arrive in these passes, such as the one for the box temperature; what must not
  // come back is the drive failure already reported.
  for (const Trap& tr : take_traps()) EXPECT_NE(tr.id, 3018);  // not again
  EXPECT_EQ(value("qdx/phys.5.1", "vqxDaPhyDrvCondition"), "4");
}

// Some boards number their drives from 1, so drives 0.0 and 0.1 become phys.1.1 and phys.1.2, and
// no object with the number 0 may appear.
TEST_F(ArrayDevicesTest, BoardsNumberingDrivesFromOne) {
  start(R"(
[array one]
driver = qdx
pci = 00:05.0
pci_info = fail
board = 0x40020E11
[array-unit one.1]
drives = 0.0 0.1
)");
  passes(4);
  // Without PCI information: the identify reply's board, the fallback slot 1.
  EXPECT_TRUE(fs::exists("qdx/phys.1.1"));
  EXPECT_TRUE(fs::exists("qdx/phys.1.2"));
  EXPECT_FALSE(fs::exists("qdx/phys.1.0"));
  // The index item still counts from 0 on such a board; the shift applies to the object names and
  // to the drive list of the logical drive.
  EXPECT_EQ(value("qdx/phys.1.1", "vqxDaPhyDrvIndex"), "0");
  EXPECT_EQ(value("qdx/log.1.1", "vqxDaLogDrvPhyDrvIDs"), "1 2");
}

}  // namespace
}  // namespace zagarrayd
