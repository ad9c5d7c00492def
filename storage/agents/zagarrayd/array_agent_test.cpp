// The drive-array agent's passes against simulated controllers served in this
// process through the device seam (PCI core and array module).
#include "storage/agents/zagarrayd/array_agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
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

std::string subst(std::string text, const std::string& key, const std::string& value) {
  for (std::size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size())
    text.replace(at, key.size(), value);
  return text;
}

struct Trap {
  int id;
  std::string name, text;
  std::map<std::string, std::string> values;  // listed item -> value
};

std::string item_text(const obj_t* obj, int item) {
  const info_t& info = obj->info()[item];
  if (info.type == ITEM_STRING) return std::string(info.value(), strnlen(info.value(), info.size));
  if (info.type == ITEM_RAW) {
    std::string s;
    for (int i = 0; i < info.bytes_inuse; ++i) s += (i ? " " : "") + std::to_string(static_cast<std::uint8_t>(info.value()[i]));
    return s;
  }
  std::int32_t v;
  std::memcpy(&v, info.value(), 4);
  return std::to_string(v);
}

class ArrayAgentTest : public ::testing::Test {
 protected:
  void start(const std::string& profile, bool with_devices_file = true) {
    sim_ = std::make_unique<torvex::sim::Simulator>(torvex::sim::Profile::parse(std::string(kSystem) + profile),
                                                    std::vector<std::string>{"array", "pci"});
    sim_->start();
    if (!with_devices_file) fs::remove(root_.path("/proc/devices"));
    fs::create_directories(registry_root_path());
    ASSERT_EQ(chdir(registry_root_path()), 0);
    io_ = system_io();
    agent_ = std::make_unique<ArrayAgent>(*io_, &objects_, [this](obj_t* obj, const int* items, int n, const char* text, int id) {
      Trap t{id, obj->name, text, {}};
      for (int i = 0; i < n; ++i) t.values[obj->info()[items[i]].name] = item_text(obj, items[i]);
      traps_.push_back(t);
      return 0;
    });
    agent_->set_poll_time(30);
  }
  void TearDown() override {
    agent_.reset();
    while (auto* o = static_cast<obj_t*>(remove_Q(&objects_, Q_HEAD))) free_obj(o);
    if (sim_) sim_->stop();
    chdir("/");
  }
  void passes(int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(agent_->do_qdx(), ArrayAgent::kPassDone) << "pass " << i;
  }
  static std::string value(const std::string& file, const std::string& item) {
    obj_t* obj = get_obj(file.c_str());
    if (obj == nullptr) return "<no file " + file + ">";
    const int i = get_item_num(item.c_str(), obj);
    std::string v = i < 0 ? "<no item>" : item_text(obj, i);
    free_obj(obj);
    return v;
  }
  std::vector<Trap> take_traps() {
    auto t = traps_;
    traps_.clear();
    return t;
  }
  std::string ctl(std::vector<std::string> args) { return sim_->run_command(args); }

  torvex::testing::TempRoot root_;
  std::unique_ptr<torvex::sim::Simulator> sim_;
  std::unique_ptr<Io> io_;
  Q_NODE* objects_ = nullptr;
  std::unique_ptr<ArrayAgent> agent_;
  std::vector<Trap> traps_;
};

class BothGenerations : public ArrayAgentTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BothGenerations, ObjectsMatchTheControllerAfterTheFourthPass) {
  const bool kdxis = GetParam();
  start(subst(subst(kSingle, "%DRV%", kdxis ? "kdxis" : "qdx"), "%LARGE%", kdxis ? "yes" : "no"));
  passes(3);
  EXPECT_TRUE(fs::exists("qdx/ctlr.2"));
  EXPECT_FALSE(fs::exists("qdx/log.2.1"));  // created at the third pass, filled at the fourth
  passes(1);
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
  EXPECT_TRUE(take_traps().empty());
}

INSTANTIATE_TEST_SUITE_P(Drivers, BothGenerations, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "kdxis" : "qdx"); });

TEST_F(ArrayAgentTest, StateChangesGiveTheirTraps) {
  start(kPair);
  passes(4);
  EXPECT_EQ(value("qdx/ctlr.6", "vqxDaCntlrCurrentRole"), "4");
  EXPECT_EQ(value("qdx/ctlr.5", "vqxDaCntlrPartnerSlot"), "6");
  EXPECT_FALSE(fs::exists("qdx/accel.6"));  // standby
  EXPECT_TRUE(take_traps().empty());

  // A unit rebuilding and back: two 3008.
  ctl({"array", "pairA", "unit", "1", "status", "rebuilding", "left", "250"});
  passes(1);
  EXPECT_EQ(value("qdx/log.5.1", "vqxDaLogDrvRebuildBlks"), "250");
  EXPECT_EQ(value("qdx/log.5.1", "vqxDaLogDrvPercentRebuild"), "75");
  ctl({"array", "pairA", "unit", "1", "status", "ok"});
  passes(1);
  auto t = take_traps();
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

TEST_F(ArrayAgentTest, WithoutEitherDriverThePassEndsTheAgent) {
  start("", false);
  EXPECT_EQ(agent_->do_qdx(), ArrayAgent::kNoDriver);
}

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
  ASSERT_EQ(agent_->device_count(), 1u);
  EXPECT_EQ(agent_->device_name(0), "/dev/kdxis/c0d0");
  EXPECT_TRUE(fs::exists("qdx/ctlr.2"));
  EXPECT_FALSE(fs::exists("qdx/ctlr.5"));
}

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
  ctl({"array", "one", "fail", "0xA7"});
  passes(4);
  for (const char* item : {"vqxDaCntlrPerfVersion", "vqxDaCntlrPerfCpuPercentBusy", "vqxDaCntlrPerfCommandCount",
                           "vqxDaCntlrPerfAvgLatency"})
    EXPECT_EQ(value("qdx/ctlrpf.2.1", item), "-1") << item;
}

TEST_F(ArrayAgentTest, IdentifyFailureFailsThePass) {
  start(subst(subst(kSingle, "%DRV%", "qdx"), "%LARGE%", "no"));
  passes(2);
  ctl({"array", "one", "fail", "0x11"});
  EXPECT_EQ(agent_->do_qdx(), ArrayAgent::kPassFailed);
  ctl({"array", "one", "fail", "off"});
  ctl({"array", "one", "fail", "0x12"});
  EXPECT_EQ(agent_->do_qdx(), ArrayAgent::kPassFailed);
}

}  // namespace
}  // namespace zagarrayd
