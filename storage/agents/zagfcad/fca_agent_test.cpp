// The fibre-channel array agent's polls against the simulated controllers
// (served in the test process): what the first polls publish, write-on-change,
// state changes seen at the next poll, a rebuild that keeps the entries, the
// keep-mark pruning, blink requests and their set actions.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "framework/lib.h"
#include "platform/testing/temp_root.h"
#include "sim/simulator.h"
#include "storage/agents/zageventd/event_msg.h"
#include "storage/agents/zagfcad/fca_agent.h"
#include "storage/agents/zagfcad/fca_traps.h"

namespace {

namespace fs = std::filesystem;

const char* kProfile = R"(
[system]
name = fc agent test
devmem_size = 0x1000000
bios32 = 0xFD6A0
pcibios_base = 0xF0000
pcibios_length = 0x10000
pcibios_offset = 0xE1A0

[pci 00:09.0]
vendor = 0x0e11
device = 0xa0f8
class = 0x0c0400
subvendor = 0x0e11
subdevice = 0x0100
slot = 3
link = 0x61

[pci 00:0c.0]
vendor = 0x0e11
device = 0x0046
class = 0x010400
subvendor = 0x7200
subdevice = 0x0e11
slot = 6
link = 0x63

[array hbox]
driver = vqxfc
sd = a
pci = 00:09.0
board = 0xE0010E11
chassis_serial = HBOX-CHASSIS
serial = P1

[array-unit hbox.1]
drives = 0.0 0.1 0.2
spares = 0.3
size_mb = 1000

[array-accel hbox]
batteries = 2
recharging = 3

[array-box hbox.0]
model = VBX700
id = 1X7E
serial = BP-H

[vqxfc]
driver_version = 2.1.3

[array cmd0]
driver = kdxis
pci = 00:0c.0
boxes = kbox

[array kbox]
driver = none
board = 0xE0110E11
chassis_serial = KBOX-CHASSIS
box_name = Shelf one
large_map = yes
buses = 2
drives_per_bus = 14

[array-unit kbox.1]
drives = 0.0 1.0
size_mb = 2000

[array-box kbox.0]
model = VBX1000
id = 1XEE DT
new_style = yes
serial = BP-K

[array-tape kbox.0.12]
vendor = OTHER
product = PLAIN NAME
serial = KT12
page_cc_product = AIT 35 LVD
page_cc_revision = 0400
rewrites = 3
rereads = 4
errors = 7
bytes = 4096
)";

// The agent's wait for the event daemon, read once per process: short, for
// the case whose queue nothing answers on (elsewhere there is no queue, and
// nothing waits).
const bool kShortEventWait = [] { return setenv("TORVEX_EVENTQ_WAIT_MS", "300", 1) == 0; }();

int item_int(const obj_t* o, const char* name) {
  const int i = get_item_num(name, o);
  if (i < 0) return -9999;
  int v;
  std::memcpy(&v, o->info()[i].value(), 4);
  return v;
}

class FcaAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start(kProfile, {"array", "pci"});
    ASSERT_EQ(boxes_, 1);
  }
  // The simulator of a profile served in process, the discovery of the
  // driver routes and the agent.
  void start(const char* profile, std::vector<std::string> modules) {
    sim_ = std::make_unique<torvex::sim::Simulator>(torvex::sim::Profile::parse(profile), std::move(modules));
    sim_->start();
    fs::create_directories(registry_root_path());
    ASSERT_EQ(chdir(registry_root_path()), 0);
    boxes_ = GetNumBox();
    GetSlotInfo();
    GetDxisSlotInfo();
    agent_ = std::make_unique<FcaAgent>(&queue_, std::string(registry_root_path()) + "/fca");
  }
  void TearDown() override {
    agent_.reset();
    delete_obj(&queue_, nullptr, 0);
    LlResetSs2List();
    FcaResetAccess();
    sim_.reset();
    chdir("/");
  }
  obj_t* obj(const std::string& name) { return find_obj(&queue_, 0, name.c_str()); }
  int value(const std::string& name, const char* item) {
    obj_t* o = obj(name);
    return o == nullptr ? -9999 : item_int(o, item);
  }
  int file_value(const std::string& name, const char* item) {
    obj_t* o = get_obj(name.c_str());
    if (o == nullptr) return -9999;
    const int v = item_int(o, item);
    free_obj(o);
    return v;
  }
  // The box index of a chassis serial number.
  int box_of(const char* serial) {
    for (LL_SS2_BOX* b = LlGetSs2Head(1); b != nullptr; b = b->pNextSsBox)
      if (std::strcmp(b->ChassisReg.chassisSerialNumber, serial) == 0) return b->ChassisReg.chassisIndex;
    return -1;
  }
  std::string run(std::vector<std::string> argv) { return sim_->run_command(argv); }
  // The agent's entry of drive id in box (its chassis index), or null.
  FCA_LL_PHYS_DRV* drive_entry(int box, int id) {
    for (auto& hc : agent_->head().HostCntlrList)
      for (auto& e : hc->ArrayList)
        if (e->pFcaBox != nullptr && e->pFcaBox->Box.ChassisReg.chassisIndex == box)
          for (auto& d : *e->pFcaBox->pPhysDrvList)
            if (d->PhysDrvReg.phyDrvIndex == id) return d.get();
    return nullptr;
  }
  // The body in a child process, after the profile was started there
  // (start_in_child); the case fails when the child does. For what lasts for
  // the process's life: the information manager's plug-ins, the event client.
  void in_child(const char* profile, const std::function<void()>& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      start_in_child(profile);
      if (!HasFatalFailure()) body();
      std::fflush(nullptr);
      _exit(HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the case's child process ended with " << status;
  }
  virtual void start_in_child(const char* profile) { start(profile, {"array", "pci"}); }
  int poll() {
    ::testing::internal::CaptureStdout();
    const int r = agent_->do_fca();
    out_ = ::testing::internal::GetCapturedStdout();
    return r;
  }

  torvex::testing::TempRoot root_;
  int boxes_ = 0;
  std::unique_ptr<torvex::sim::Simulator> sim_;
  Q_NODE* queue_ = nullptr;
  std::unique_ptr<FcaAgent> agent_;
  std::string out_;
  void pulled_drive_across_rebuilds(const std::string& array, const char* chassis, const std::string& drive, int id);
  void pulled_before_start(const std::string& array, const char* chassis, const std::string& drive, int id,
                           const std::string& pulled, const std::string& back);
  void not_ready_at_start(const std::string& array, const char* chassis, const std::string& drive, int id);
  void refusing_box(const std::string& array, const char* chassis, const std::string& drive, int id,
                    const std::string& command);
  void failed_logical_drive_and_gap(const std::string& array, const char* chassis, bool before_start);
};

TEST_F(FcaAgentTest, FirstPollsPublishEveryKindAndRewriteOnlyChanges) {
  ASSERT_EQ(poll(), 0);
  const int h = box_of("HBOX-CHASSIS"), k = box_of("KBOX-CHASSIS");
  ASSERT_GT(h, 0);
  ASSERT_GT(k, 0);
  EXPECT_NE(h, k);
  const std::string hb = std::to_string(h), kb = std::to_string(k);
  for (const std::string& name : std::vector<std::string>
       {std::string("fca/misc"), "fca/array." + hb + ".1", "fca/accel." + hb + ".1", "fca/log." + hb + ".1", "fca/phy." + hb + ".0",
        "fca/threshold." + hb + ".2", "fca/spare." + hb + ".3", "fca/chassis." + hb, "fca/ioslot." + hb + ".2",
        "fca/pwrbay." + hb + ".2", "fca/fan." + hb + ".1", "fca/temp." + hb + ".3", "fca/backplane." + hb + ".1",
        "fca/chassis." + kb, "fca/backplane." + kb + ".1", "fca/phy." + kb + ".128", "fca/phy." + kb + ".144"}) {
    EXPECT_NE(obj(name), nullptr) << name;
    EXPECT_TRUE(fs::exists(name)) << name;
  }
  EXPECT_FALSE(fs::exists("fca/backplane." + kb + ".3")) << "an absent backplane has no object";
  // The objects' sizes.
  EXPECT_EQ(obj("fca/phy." + hb + ".0")->data_size, 956u);
  EXPECT_EQ(obj("fca/log." + hb + ".1")->data_size, 1076u);
  EXPECT_EQ(obj("fca/chassis." + hb)->data_size, 2112u);
  EXPECT_EQ(fs::file_size("fca/misc"), 252u + 3 * 80 + 20);

  EXPECT_EQ(value("fca/log." + hb + ".1", "vqxFcaLogDrvStatus"), 2);
  EXPECT_EQ(value("fca/phy." + hb + ".1", "vqxFcaPhyDrvStatus"), 3) << "a configured drive";
  EXPECT_EQ(value("fca/spare." + hb + ".3", "vqxFcaSpareStatus"), 2);
  EXPECT_EQ(value("fca/accel." + hb + ".1", "vqxFcaAccelBatteryStatus"), 2);
  EXPECT_EQ(value("fca/chassis." + kb, "vqxSsChassisConnectionType"), 3);
  EXPECT_EQ(value("fca/chassis." + hb, "vqxSsChassisConnectionType"), 2);
  // kbox's bus 0 has a new-style backplane, which numbers its bays from 1;
  // on bus 1 the bay is the drive's target.
  EXPECT_EQ(value("fca/phy." + kb + ".128", "vqxFcaPhyDrvBay"), 1);
  EXPECT_EQ(value("fca/phy." + kb + ".144", "vqxFcaPhyDrvBay"), 0);
  EXPECT_EQ(value("fca/phy." + hb + ".1", "vqxFcaPhyDrvBay"), 1);
  // The two routes' attachments: a fibre one for the host-adapter box, a
  // SCSI one for the command-interface box.
  int fibre = 0, scsi = 0;
  for (const auto& e : fs::directory_iterator("fca")) {
    const std::string n = e.path().filename().string();
    fibre += n.rfind("fibreattach.", 0) == 0;
    scsi += n.rfind("scsattach.", 0) == 0;
  }
  EXPECT_EQ(fibre, 1);
  EXPECT_EQ(scsi, 1);

  ASSERT_EQ(poll(), 0);
  const unsigned long after_second = agent_->store().writes;
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(agent_->store().writes, after_second) << "a poll in which nothing changed rewrites no file";
  EXPECT_EQ(value("fca/misc", "vqxFcaMibCondition"), agent_->head().bOverallCondition);
  EXPECT_EQ(value("fca/misc", "vqxFcaMibCondition"), 2);
}

TEST_F(FcaAgentTest, StateChangesShowAtTheNextPoll) {
  ASSERT_EQ(poll(), 0);
  const std::string hb = std::to_string(box_of("HBOX-CHASSIS"));
  run({"array", "hbox", "drive", "0.1", "pull"});
  run({"array", "hbox", "accel", "battery", "3", "0"});
  run({"array", "hbox", "box", "0", "supply", "1", "failed"});
  run({"array", "hbox", "clock", "777"});
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(value("fca/phy." + hb + ".1", "vqxFcaPhyDrvStatus"), 6);
  EXPECT_EQ(value("fca/phy." + hb + ".1", "vqxFcaPhyDrvCondition"), 4);
  EXPECT_EQ(value("fca/phy." + hb + ".1", "vqxFcaPhyDrvRefHours"), -1) << "a failed drive";
  EXPECT_EQ(value("fca/accel." + hb + ".1", "vqxFcaAccelBatteryStatus"), 4);
  EXPECT_EQ(value("fca/chassis." + hb, "vqxSsChassisPowerSupplyCondition"), 3);
  EXPECT_EQ(value("fca/chassis." + hb, "vqxSsChassisTime"), 777);
  EXPECT_EQ(value("fca/accel." + hb + ".1", "vqxFcaAccelCondition"), 4);
  EXPECT_EQ(value("fca/array." + hb + ".1", "vqxFcaCntlrCondition"), 3) << "a failed accelerator degrades its controller";
  EXPECT_EQ(value("fca/chassis." + hb, "vqxSsChassisOverallCondition"), 3);

  run({"array", "hbox", "accel", "battery", "0", "3"});
  run({"array", "hbox", "box", "0", "supply", "1", "ok"});
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(value("fca/chassis." + hb, "vqxSsChassisFcaPhysDrvCondition"), 4);
  EXPECT_EQ(value("fca/chassis." + hb, "vqxSsChassisOverallCondition"), 3) << "a failed drive counts as degraded";

  // A quarter of the blocks per drive left to rebuild.
  run({"array", "hbox", "unit", "1", "status", "rebuilding", "left", std::to_string(1000 * 2048 / 4)});
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(value("fca/log." + hb + ".1", "vqxFcaLogDrvStatus"), 7);
  EXPECT_EQ(value("fca/log." + hb + ".1", "vqxFcaLogDrvPercentRebuild"), 75);
}

TEST_F(FcaAgentTest, RebuildKeepsEntriesAndPrunesWhatWent) {
  ASSERT_EQ(poll(), 0);
  ASSERT_EQ(poll(), 0);
  const int hi = box_of("HBOX-CHASSIS");
  const std::string hb = std::to_string(hi);
  FCA_LL_HEAD& head = agent_->head();
  ASSERT_FALSE(head.HostCntlrList.empty());
  FCA_LL_FCA_BOX* box = nullptr;
  for (auto& hc : head.HostCntlrList)
    for (auto& e : hc->ArrayList)
      if (e->pFcaBox->Box.ChassisReg.chassisIndex == hi) box = e->pFcaBox;
  ASSERT_NE(box, nullptr);
  FCA_LL_PHYS_DRV* drive0 = box->pPhysDrvList->front().get();
  drive0->PhysDrvReg.phyDrvStatusTrapCount = 77;  // trap history that a reset would lose

  // A new logical drive and a configuration-change event.
  run({"array", "hbox", "event", "1", "0", "0", "configuration changed"});
  ASSERT_EQ(poll(), 0);
  EXPECT_NE(out_.find("Receive event"), std::string::npos) << out_;
  EXPECT_EQ(box_of("HBOX-CHASSIS"), hi) << "a kept box keeps its index";
  EXPECT_EQ(box->pPhysDrvList->front().get(), drive0) << "the entry is reused";
  EXPECT_EQ(drive0->PhysDrvReg.phyDrvStatusTrapCount, 77);
  EXPECT_EQ(drive0->PhysDrvReg.phyDrvOldStatus, drive0->PhysDrvReg.phyDrvStatus) << "the checks ran";
  EXPECT_TRUE(fs::exists("fca/misc")) << "written again by the rebuild";
  EXPECT_TRUE(fs::exists("fca/phy." + hb + ".0"));

  // A stale object left from a device that went is pruned by the next rebuild.
  FcaObjects& store = agent_->store();
  ASSERT_EQ(do_update_fca(&store, "fca/phy." + hb + ".9", MovePhysicalData(drive0->PhysDrvReg, nullptr), kFcaPhy,
                          nullptr, false),
            0);
  EXPECT_TRUE(fs::exists("fca/phy." + hb + ".9"));
  run({"array", "hbox", "event", "6", "0", "0"});
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(obj("fca/phy." + hb + ".9"), nullptr);
  EXPECT_FALSE(fs::exists("fca/phy." + hb + ".9"));
  EXPECT_NE(obj("fca/misc"), nullptr) << "misc is written every poll and never pruned";

  // A new box name rebuilds one poll later.
  run({"array", "hbox", "box-name", "Renamed"});
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(out_.find("Receive event"), std::string::npos);
  ASSERT_EQ(poll(), 0);
  EXPECT_NE(out_.find("Receive event"), std::string::npos);
}

// A drive pulled from its bay stays configured and answers as an empty bay:
// its entry (identity, status, trap history) stays across rebuilds, so the
// failure is reported once, and its return once, for its own bay with its
// identity; a bay whose drive answers with another serial number gets a new
// entry. array: the simulator's controller of the box, drive its B.P, id the
// drive's id in the box.
void FcaAgentTest::pulled_drive_across_rebuilds(const std::string& array, const char* chassis, const std::string& drive,
                                                int id) {
  std::vector<std::string> traps;
  FcaSetTrapSender([&](obj_t*, const int*, int, const char* text, int trap) {
    traps.push_back(std::to_string(trap) + " " + text);
    return 0;
  });
  auto rebuild = [&, n = 0]() mutable {
    // A new box name asks for a rebuild, made at the next poll.
    run({"array", array, "box-name", "Shelf " + std::to_string(++n)});
    ASSERT_EQ(poll(), 0);
    ASSERT_EQ(poll(), 0);
    ASSERT_NE(out_.find("Receive event"), std::string::npos) << out_;
  };
  ASSERT_EQ(poll(), 0);
  ASSERT_EQ(poll(), 0);
  const int box = box_of(chassis);
  ASSERT_GT(box, 0) << out_;
  const std::string phy = "fca/phy." + std::to_string(box) + "." + std::to_string(id);
  auto entry = [&] { return drive_entry(box, id); };
  ASSERT_NE(entry(), nullptr);
  const VQX_FCA_PHYSICAL before = entry()->PhysDrvReg;
  ASSERT_NE(before.phyDrvSerialNum[0], '\0');
  ASSERT_NE(before.phyDrvModel[0], '\0');
  const std::string where =
      "bus " + std::to_string(before.phyDrvBusNumber) + ", bay " + std::to_string(before.phyDrvBay);
  traps.clear();

  run({"array", array, "drive", drive, "pull"});
  ASSERT_EQ(poll(), 0);
  ASSERT_EQ(traps.size(), 1u);
  EXPECT_NE(traps[0].find("16016 Physical drive status change.\nStatus is now 6 for a physical drive on " + where),
            std::string::npos)
      << traps[0];
  for (int i = 0; i < 2; ++i) rebuild();
  EXPECT_EQ(traps.size(), 1u) << traps.back();
  ASSERT_NE(entry(), nullptr);
  EXPECT_STREQ(entry()->PhysDrvReg.phyDrvSerialNum, before.phyDrvSerialNum) << "the identity stays";
  EXPECT_STREQ(entry()->PhysDrvReg.phyDrvModel, before.phyDrvModel);
  EXPECT_EQ(entry()->PhysDrvReg.phyDrvBay, before.phyDrvBay);
  EXPECT_EQ(entry()->PhysDrvReg.phyDrvStatusTrapCount, 1);
  EXPECT_EQ(value(phy, "vqxFcaPhyDrvStatus"), 6);

  // Back in: its return, once, for its own bay, the entry with its identity.
  run({"array", array, "drive", drive, "insert"});
  ASSERT_EQ(poll(), 0);
  rebuild();
  ASSERT_EQ(traps.size(), 2u) << traps.back();
  EXPECT_NE(traps[1].find("16016 Physical drive status change.\nStatus is now " +
                          std::to_string(before.phyDrvStatus) + " for a physical drive on " + where),
            std::string::npos)
      << traps[1];
  ASSERT_NE(entry(), nullptr);
  EXPECT_STREQ(entry()->PhysDrvReg.phyDrvSerialNum, before.phyDrvSerialNum);
  EXPECT_STREQ(entry()->PhysDrvReg.phyDrvFWRev, before.phyDrvFWRev);
  EXPECT_EQ(value(phy, "vqxFcaPhyDrvStatus"), before.phyDrvStatus);

  // Answering with a serial number the entry does not know: a new entry.
  std::snprintf(entry()->PhysDrvReg.phyDrvSerialNum, sizeof entry()->PhysDrvReg.phyDrvSerialNum, "SWAPPED");
  rebuild();
  ASSERT_NE(entry(), nullptr);
  EXPECT_STREQ(entry()->PhysDrvReg.phyDrvSerialNum, before.phyDrvSerialNum) << "a new entry from the drive's answer";
  EXPECT_EQ(entry()->PhysDrvReg.phyDrvStatusTrapCount, 0);
  FcaSetTrapSender(nullptr);
}

TEST_F(FcaAgentTest, APulledDriveKeepsItsEntryAcrossRebuilds) {
  pulled_drive_across_rebuilds("hbox", "HBOX-CHASSIS", "0.1", 1);
  pulled_drive_across_rebuilds("kbox", "KBOX-CHASSIS", "1.0", 0x90);  // a per-bus map: 0x80 | bus << 4 | drive
}

// A drive already pulled when the agent starts gets an entry without identity
// (its bay answers empty), placed by its id: its failure is trapped and its row
// published for its own bus and bay, or for no bay (255) on a bus whose
// backplane numbers the bays. Back in its bay, its return is reported for the
// bay it answers from, the entry takes its identity, and a rebuild keeps the
// entry and reports nothing more. pulled, back: "bus B, bay Y" of the two traps.
void FcaAgentTest::pulled_before_start(const std::string& array, const char* chassis, const std::string& drive, int id,
                                       const std::string& pulled, const std::string& back) {
  std::vector<std::string> traps;
  FcaSetTrapSender([&](obj_t*, const int*, int, const char* text, int trap) {
    traps.push_back(std::to_string(trap) + " " + text);
    return 0;
  });
  run({"array", array, "drive", drive, "pull"});
  ASSERT_EQ(poll(), 0);
  ASSERT_EQ(poll(), 0);
  const int box = box_of(chassis);
  ASSERT_GT(box, 0) << out_;
  auto entry = [&] { return drive_entry(box, id); };
  ASSERT_NE(entry(), nullptr);
  auto drive_trap = [](const std::string& t) { return t.rfind("16016 ", 0) == 0; };
  const auto failed = std::find_if(traps.begin(), traps.end(), drive_trap);
  ASSERT_NE(failed, traps.end()) << "the pulled drive's failure is trapped";
  EXPECT_NE(failed->find("Status is now 6 for a physical drive on " + pulled + "\n"), std::string::npos) << *failed;
  EXPECT_EQ(std::count_if(traps.begin(), traps.end(), drive_trap), 1);
  const std::string phy = "fca/phy." + std::to_string(box) + "." + std::to_string(id);
  EXPECT_EQ("bus " + std::to_string(value(phy, "vqxFcaPhyDrvBusNumber")) + ", bay " +
                std::to_string(value(phy, "vqxFcaPhyDrvBay")),
            pulled)
      << "the published row";
  EXPECT_EQ(entry()->PhysDrvReg.phyDrvSerialNum[0], '\0');
  traps.clear();

  run({"array", array, "drive", drive, "insert"});
  ASSERT_EQ(poll(), 0);
  ASSERT_EQ(traps.size(), 1u);
  EXPECT_NE(traps[0].find("16016 Physical drive status change.\nStatus is now 3 for a physical drive on " + back +
                          "\n"),
            std::string::npos)
      << traps[0];
  ASSERT_NE(entry(), nullptr);
  const VQX_FCA_PHYSICAL back = entry()->PhysDrvReg;
  EXPECT_NE(back.phyDrvSerialNum[0], '\0');
  EXPECT_NE(back.phyDrvModel[0], '\0');
  EXPECT_NE(back.phyDrvFWRev[0], '\0');

  run({"array", array, "box-name", "Shelf 9"});
  ASSERT_EQ(poll(), 0);
  ASSERT_EQ(poll(), 0);
  ASSERT_NE(out_.find("Receive event"), std::string::npos) << out_;
  EXPECT_EQ(traps.size(), 1u) << traps.back();
  ASSERT_NE(entry(), nullptr);
  EXPECT_STREQ(entry()->PhysDrvReg.phyDrvSerialNum, back.phyDrvSerialNum) << "the rebuild's answer is the same drive";
  EXPECT_EQ(entry()->PhysDrvReg.phyDrvStatusTrapCount, back.phyDrvStatusTrapCount);
  FcaSetTrapSender(nullptr);
}

TEST_F(FcaAgentTest, ADrivePulledBeforeTheStartIsReportedForItsBay) {
  struct Case {
    const char *array, *chassis, *drive;
    int id;
    const char *pulled, *back;
  } cases[] = {
      // A 32-bit map: the id is bus * 7 + target.
      {"hbox", "HBOX-CHASSIS", "0.1", 1, "bus 1, bay 1", "bus 1, bay 1"},
      // A per-bus map (0x80 | bus << 4 | target), on a bus whose bays are its targets.
      {"kbox", "KBOX-CHASSIS", "1.0", 0x90, "bus 2, bay 0", "bus 2, bay 0"},
      // Bus 0 of kbox has a new-style backplane: no bay until the drive answers
      // from one, then the bay the backplane numbers (the first, 1).
      {"kbox", "KBOX-CHASSIS", "0.0", 0x80, "bus 1, bay 255", "bus 1, bay 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.array) + " drive " + c.drive);
    TearDown();  // a machine and an agent of their own
    start(kProfile, {"array", "pci"});
    pulled_before_start(c.array, c.chassis, c.drive, c.id, c.pulled, c.back);
  }
}

// A spare already pulled at the start, on a bus whose backplane numbers the
// bays: its spare row, like its drive row, names no bay until the drive
// answers from its bay, then that bay.
TEST_F(FcaAgentTest, ASparePulledBeforeTheStartTakesTheBayItAnswersFrom) {
  TearDown();
  const std::string profile = std::string(kProfile) + R"(
[array-unit kbox.2]
drives = 0.1
spares = 0.2
size_mb = 1000
)";
  start(profile.c_str(), {"array", "pci"});
  run({"array", "kbox", "drive", "0.2", "pull"});
  ASSERT_EQ(poll(), 0);
  ASSERT_EQ(poll(), 0);
  const std::string box = std::to_string(box_of("KBOX-CHASSIS"));
  const std::string spare = "fca/spare." + box + ".130", phy = "fca/phy." + box + ".130";
  EXPECT_EQ(file_value(spare, "vqxFcaSpareBusNumber"), 1);
  EXPECT_EQ(file_value(spare, "vqxFcaSpareBay"), 255);
  EXPECT_EQ(file_value(phy, "vqxFcaPhyDrvBay"), 255);
  run({"array", "kbox", "drive", "0.2", "insert"});
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(file_value(phy, "vqxFcaPhyDrvBay"), 3) << "the third bay of the backplane";
  EXPECT_EQ(file_value(spare, "vqxFcaSpareBay"), 3);
  EXPECT_EQ(file_value(spare, "vqxFcaSpareBusNumber"), 1);
}

// A poll that cannot read what a drive's status is derived from (the failed-
// drive maps of the logical drives' status, the identify reply's prediction
// mark, or anything at all while the controller is not ready) keeps the
// status the drive had: no trap tells of a change, the row stays, and the
// controller's return changes nothing either. A controller that is not ready
// fails its event read too (here on both routes), so each poll rebuilds: the
// box stays in the lists with its index and its entries. A rebuild while the
// drive's identify fails (on the host-adapter route an unfilled reply given
// as success) keeps the drive's entry.
TEST_F(FcaAgentTest, APollThatCannotReadTellsOfNoChange) {
  struct Case {
    const char* what;
    const char *array, *chassis, *drive;
    int id;
    std::vector<std::string> make, hide, show;
    int status;
    bool rebuild;  // a configuration change while it is hidden
  } cases[] = {
      {"a pulled drive, its logical drive's status unread", "hbox", "HBOX-CHASSIS", "0.1", 1,
       {"pull"}, {"fail", "0x12"}, {"fail", "off"}, 6, false},
      {"a drive predicted to fail, its identify unread", "hbox", "HBOX-CHASSIS", "0.1", 1,
       {"predict", "on"}, {"fail", "0x15"}, {"fail", "off"}, 5, true},
      {"a pulled drive, its controller not ready (host-adapter route)", "hbox", "HBOX-CHASSIS", "0.1", 1,
       {"pull"}, {"not-ready", "on"}, {"not-ready", "off"}, 6, false},
      {"a pulled drive, its controller not ready (command-interface route)", "kbox", "KBOX-CHASSIS", "1.0", 0x90,
       {"pull"}, {"not-ready", "on"}, {"not-ready", "off"}, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();  // a machine and an agent of their own
    start(kProfile, {"array", "pci"});
    std::vector<std::string> traps;
    FcaSetTrapSender([&](obj_t*, const int*, int, const char* text, int trap) {
      traps.push_back(std::to_string(trap) + " " + text);
      return 0;
    });
    auto array = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"array", c.array});
      return run(args);
    };
    ASSERT_EQ(poll(), 0);
    ASSERT_EQ(poll(), 0);
    const int box = box_of(c.chassis);
    ASSERT_GT(box, 0);
    const std::string phy = "fca/phy." + std::to_string(box) + "." + std::to_string(c.id);
    std::vector<std::string> make = {"drive", c.drive};
    make.insert(make.end(), c.make.begin(), c.make.end());
    array(make);
    ASSERT_EQ(poll(), 0);
    ASSERT_EQ(traps.size(), 1u);
    EXPECT_NE(traps[0].find("Status is now " + std::to_string(c.status) + " "), std::string::npos) << traps[0];
    EXPECT_EQ(file_value(phy, "vqxFcaPhyDrvStatus"), c.status);

    array(c.hide);
    int rebuilds = 0;
    for (int i = 0; i < 3; ++i) {
      if (c.rebuild && i == 1) array({"event", "1", "0", "0"});
      ASSERT_EQ(poll(), 0) << out_;
      rebuilds += out_.find("Receive event") != std::string::npos;
      EXPECT_EQ(traps.size(), 1u) << traps.back();
      EXPECT_EQ(box_of(c.chassis), box) << "the box keeps its index";
      EXPECT_EQ(file_value(phy, "vqxFcaPhyDrvStatus"), c.status) << "poll " << i;
    }
    EXPECT_TRUE(!c.rebuild || rebuilds > 0);
    array(c.show);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(poll(), 0) << out_;
    EXPECT_EQ(traps.size(), 1u) << traps.back();
    EXPECT_EQ(box_of(c.chassis), box);
    EXPECT_EQ(file_value(phy, "vqxFcaPhyDrvStatus"), c.status);
    ASSERT_NE(drive_entry(box, c.id), nullptr);
    EXPECT_EQ(drive_entry(box, c.id)->PhysDrvReg.phyDrvStatusTrapCount, 1) << "the same entry, its history kept";
    FcaSetTrapSender(nullptr);
  }
}

// A box whose controller is not ready when the agent starts is left out of the
// first lists; the walk's request to read it later outlives the first poll's
// dropping of left-over events, and the box is listed within two polls of its
// controller answering, then no longer rebuilt each poll. Of its drives only
// the one pulled before is trapped (once); the others were fine and raise
// nothing. array: the box's controller in the simulator, drive the pulled
// drive's B.P, id its drive id.
void FcaAgentTest::not_ready_at_start(const std::string& array, const char* chassis, const std::string& drive,
                                      int id) {
  std::vector<std::string> drive_traps;
  FcaSetTrapSender([&](obj_t*, const int*, int, const char* text, int trap) {
    if (trap == 16016 || trap == 16002) drive_traps.push_back(std::to_string(trap) + " " + text);
    return 0;
  });
  run({"array", array, "drive", drive, "pull"});
  run({"array", array, "not-ready", "on"});
  ASSERT_EQ(poll(), 0);
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(box_of(chassis), -1) << "not listed while it is not ready";
  run({"array", array, "not-ready", "off"});
  for (int i = 0; i < 2 && box_of(chassis) < 0; ++i) ASSERT_EQ(poll(), 0) << out_;
  const int box = box_of(chassis);
  ASSERT_GT(box, 0) << "listed within two polls of answering\n" << out_;
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(out_.find("Receive event"), std::string::npos) << "read once it answers, then left alone";
  ASSERT_EQ(drive_traps.size(), 1u) << drive_traps.back();
  EXPECT_NE(drive_traps[0].find("16016 Physical drive status change.\nStatus is now 6 "), std::string::npos)
      << drive_traps[0];
  const std::string b = std::to_string(box);
  EXPECT_EQ(file_value("fca/phy." + b + "." + std::to_string(id), "vqxFcaPhyDrvStatus"), 6);
  int fine = 0;
  for (auto& hc : agent_->head().HostCntlrList)
    for (auto& e : hc->ArrayList)
      if (e->pFcaBox != nullptr && e->pFcaBox->Box.ChassisReg.chassisIndex == box)
        for (auto& d : *e->pFcaBox->pPhysDrvList)
          if (d->PhysDrvReg.phyDrvIndex != id) {
            ++fine;
            EXPECT_EQ(file_value("fca/phy." + b + "." + std::to_string(d->PhysDrvReg.phyDrvIndex),
                                 "vqxFcaPhyDrvStatus"),
                      3);
          }
  EXPECT_GT(fine, 0);
  EXPECT_NE(file_value("fca/chassis." + b, "vqxSsChassisIndex"), -9999) << "the box's rows are published";
  FcaSetTrapSender(nullptr);
}

TEST_F(FcaAgentTest, ABoxNotReadyAtTheStartIsListedOnceItAnswers) {
  struct Case {
    const char *array, *chassis, *drive;
    int id;
  } cases[] = {
      {"hbox", "HBOX-CHASSIS", "0.1", 1},     // the host-adapter route
      {"kbox", "KBOX-CHASSIS", "1.0", 0x90},  // the command-interface route
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.array);
    TearDown();  // a machine and an agent of their own
    start(kProfile, {"array", "pci"});
    not_ready_at_start(c.array, c.chassis, c.drive, c.id);
  }
}

// The object files of the agent's directory, trap files aside.
std::vector<std::string> object_files() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator("fca")) {
    const std::string n = e.path().filename().string();
    if (n.rfind("trap", 0) != 0) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A box whose controller refuses a command while its lists are built again
// (its identify, its parameters, a logical drive's status or configuration, a
// drive's identify), for as long as it lasts: each poll succeeds and builds
// again, every row stays with what it showed (the drive pulled before still
// failed, its trap not sent again), the other box is listed; once the
// controller answers, one rebuild reads it whole and the next poll builds
// nothing. array: the refusing box's controller, drive a drive of it pulled
// before (id its drive id), command the refused BMIC command.
void FcaAgentTest::refusing_box(const std::string& array, const char* chassis, const std::string& drive, int id,
                                const std::string& command) {
  std::vector<std::string> traps;
  FcaSetTrapSender([&](obj_t*, const int*, int, const char* text, int trap) {
    traps.push_back(std::to_string(trap) + " " + text);
    return 0;
  });
  ASSERT_EQ(poll(), 0);
  ASSERT_EQ(poll(), 0);
  const int box = box_of(chassis);
  ASSERT_GT(box, 0);
  const std::string b = std::to_string(box);
  const std::string phy = "fca/phy." + b + "." + std::to_string(id), log = "fca/log." + b + ".1";
  run({"array", array, "drive", drive, "pull"});
  run({"array", array, "box-name", "Renamed"});  // asks for a rebuild at the next poll
  ASSERT_EQ(poll(), 0);
  ASSERT_EQ(traps.size(), 1u);
  const std::vector<std::string> rows = object_files();
  ::testing::internal::CaptureStderr();
  run({"array", array, "fail", command});
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(poll(), 0) << "poll " << i;
    EXPECT_NE(out_.find("Receive event"), std::string::npos) << "read again, poll " << i;
    EXPECT_EQ(object_files(), rows) << "poll " << i;
    EXPECT_EQ(file_value(phy, "vqxFcaPhyDrvStatus"), 6);
    EXPECT_EQ(file_value(log, "vqxFcaLogDrvStatus"), 2);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(std::string("zagfcad: storage box ") + chassis + " was not read whole"), std::string::npos) << err;
  EXPECT_EQ(err.find("not read whole", err.find("not read whole") + 1), std::string::npos) << "told once\n" << err;
  EXPECT_EQ(traps.size(), 1u) << traps.back();
  // The one path to the box still holds its slot's controller data (a path
  // released later must not free data another path holds).
  for (auto& hc : agent_->head().HostCntlrList)
    for (auto& e : hc->ArrayList)
      if (e->pFcaBox != nullptr && e->pFcaBox->Box.ChassisReg.chassisIndex == box) {
        ASSERT_NE(e->pFcaBox->pArrayData[e->bIoSlotIndex], nullptr);
        EXPECT_EQ(e->pFcaBox->pArrayData[e->bIoSlotIndex]->ulNumPaths, 1u);
      }
  ::testing::internal::CaptureStderr();
  run({"array", array, "fail", "off"});
  ASSERT_EQ(poll(), 0);
  EXPECT_NE(out_.find("Receive event"), std::string::npos);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(std::string("zagfcad: storage box ") + chassis +
                                                          " is read whole again"),
            std::string::npos);
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(out_.find("Receive event"), std::string::npos) << "whole: no more rebuilds";
  EXPECT_EQ(object_files(), rows);
  EXPECT_EQ(file_value(phy, "vqxFcaPhyDrvStatus"), 6);
  EXPECT_EQ(traps.size(), 1u) << traps.back();
  ASSERT_NE(drive_entry(box, id), nullptr);
  EXPECT_EQ(drive_entry(box, id)->PhysDrvReg.phyDrvStatusTrapCount, 1) << "the same entry, its history kept";
  FcaSetTrapSender(nullptr);
}

TEST_F(FcaAgentTest, ABoxThatRefusesACommandWhileReadKeepsItsRowsAndPollsGoOn) {
  struct Case {
    const char *array, *chassis, *drive;
    int id;
    const char* command;
  } cases[] = {
      // The host-adapter route: before the box is touched, while it is filled,
      // the status read before a logical drive's configuration, the configuration.
      {"hbox", "HBOX-CHASSIS", "0.1", 1, "0x11"},
      {"hbox", "HBOX-CHASSIS", "0.1", 1, "0x64"},
      {"hbox", "HBOX-CHASSIS", "0.1", 1, "0x12"},
      {"hbox", "HBOX-CHASSIS", "0.1", 1, "0x50"},
      // The command-interface route: a logical drive's configuration, a drive's identify.
      {"kbox", "KBOX-CHASSIS", "1.0", 0x90, "0x50"},
      {"kbox", "KBOX-CHASSIS", "1.0", 0x90, "0x15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.array) + " refusing " + c.command);
    TearDown();  // a machine and an agent of their own
    start(kProfile, {"array", "pci"});
    refusing_box(c.array, c.chassis, c.drive, c.id, c.command);
    // The other box, on the other host controller, is listed all along.
    const char* other = std::string(c.array) == "hbox" ? "KBOX-CHASSIS" : "HBOX-CHASSIS";
    ASSERT_GT(box_of(other), 0);
    EXPECT_EQ(file_value("fca/log." + std::to_string(box_of(other)) + ".1", "vqxFcaLogDrvStatus"), 2);
  }
}

// A box that refuses its identify when the agent starts does not stop the
// start: the first poll lists the other box, and the refusing one is listed
// once it answers.
TEST_F(FcaAgentTest, ABoxThatRefusesItsIdentifyAtTheStartIsListedOnceItAnswers) {
  run({"array", "hbox", "fail", "0x11"});
  ASSERT_EQ(poll(), 0) << out_;
  const int kb = box_of("KBOX-CHASSIS");
  ASSERT_GT(kb, 0);
  EXPECT_EQ(file_value("fca/log." + std::to_string(kb) + ".1", "vqxFcaLogDrvStatus"), 2);
  EXPECT_EQ(box_of("HBOX-CHASSIS"), -1);
  ASSERT_EQ(poll(), 0);
  run({"array", "hbox", "fail", "off"});
  ASSERT_EQ(poll(), 0);
  const int hb = box_of("HBOX-CHASSIS");
  ASSERT_GT(hb, 0);
  EXPECT_EQ(file_value("fca/log." + std::to_string(hb) + ".1", "vqxFcaLogDrvStatus"), 2);
  EXPECT_EQ(file_value("fca/phy." + std::to_string(hb) + ".0", "vqxFcaPhyDrvStatus"), 3);
  EXPECT_EQ(file_value("fca/log." + std::to_string(kb) + ".1", "vqxFcaLogDrvStatus"), 2);
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(out_.find("Receive event"), std::string::npos) << "read whole: no more rebuilds";
}

// A rebuild reads the devices with the rows still published (here seen from
// the tape walk, which runs once the boxes are read): the agent's directory
// is never emptied.
TEST_F(FcaAgentTest, ARebuildLeavesTheRowsPublishedWhileItReadsTheDevices) {
  ASSERT_EQ(poll(), 0);
  ASSERT_EQ(poll(), 0);
  const std::string phy = "fca/phy." + std::to_string(box_of("HBOX-CHASSIS")) + ".0";
  ASSERT_TRUE(fs::exists(phy));
  std::vector<bool> published;
  FcTapeRoute route;
  route.next_tape = [&](UW_FCA_HANDLE*, UW_FCA_HANDLE*, UW_FCA_HANDLE**, uint8_t*) {
    published.push_back(fs::exists(phy) && fs::exists("fca/misc"));
    return 0;
  };
  FcSetTapeRoute(route);
  run({"array", "hbox", "event", "1", "0", "0", "configuration changed"});
  const int r = poll();
  FcSetTapeRoute({});
  ASSERT_EQ(r, 0);
  ASSERT_NE(out_.find("Receive event"), std::string::npos);
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(std::count(published.begin(), published.end(), false), 0) << "a row missing while the lists were read";
  EXPECT_TRUE(fs::exists(phy)) << "written again";
  EXPECT_EQ(file_value(phy, "vqxFcaPhyDrvStatus"), 3);
}

// Logical drives 1 to 3 of a box: 1 fails, 2 is deleted (its number left as a
// gap; the host-adapter route refuses its configuration, the others answer it
// empty). Every poll succeeds; the failed one is listed as failed with one
// trap, rebuilds or not; the gap is skipped and the drive after it listed.
// before_start: the gap is there when the agent starts.
void FcaAgentTest::failed_logical_drive_and_gap(const std::string& array, const char* chassis, bool before_start) {
  std::vector<std::string> traps;
  FcaSetTrapSender([&](obj_t*, const int*, int, const char* text, int trap) {
    // (Logical drive 2, deleted with no configuration event here, may read
    // unconfigured at a refresh before the rebuild drops it.)
    if (trap == 16022 && std::strstr(text, "for logical drive 1") != nullptr) traps.push_back(text);
    return 0;
  });
  if (before_start) run({"array", array, "unit", "2", "delete"});
  ASSERT_EQ(poll(), 0) << out_;
  ASSERT_EQ(poll(), 0) << out_;
  const int box = box_of(chassis);
  ASSERT_GT(box, 0) << out_;
  const std::string log = "fca/log." + std::to_string(box) + ".";
  EXPECT_EQ(fs::exists(log + "2"), !before_start);
  run({"array", array, "unit", "1", "status", "failed"});
  if (!before_start) run({"array", array, "unit", "2", "delete"});
  for (int i = 0; i < 6; ++i) {
    if (i == 1 || i == 3) run({"array", array, "box-name", "Shelf " + std::to_string(i)});  // a rebuild next poll
    ASSERT_EQ(poll(), 0) << "poll " << i << "\n" << out_;
  }
  EXPECT_EQ(file_value(log + "1", "vqxFcaLogDrvStatus"), 3);
  EXPECT_EQ(file_value(log + "1", "vqxFcaLogDrvCondition"), 4);
  ASSERT_EQ(traps.size(), 1u) << traps.back();
  EXPECT_NE(traps[0].find("Status is now 3 for logical drive 1"), std::string::npos) << traps[0];
  EXPECT_FALSE(fs::exists(log + "2")) << "the gap has no row";
  EXPECT_EQ(value(log + "2", "vqxFcaLogDrvStatus"), -9999);
  EXPECT_EQ(file_value(log + "3", "vqxFcaLogDrvStatus"), 2) << "the drive after the gap";
  EXPECT_EQ(file_value(log + "3", "vqxFcaLogDrvIndex"), 3);
  FcaSetTrapSender(nullptr);
}

const char* kThreeUnits = R"(
[array-unit hbox.2]
drives = 0.4 0.5
size_mb = 1000

[array-unit hbox.3]
drives = 0.6 1.0
size_mb = 1000

[array-unit kbox.2]
drives = 0.2 0.3
size_mb = 1000

[array-unit kbox.3]
drives = 1.2 1.3
size_mb = 1000
)";

TEST_F(FcaAgentTest, AFailedLogicalDriveIsListedAsFailedAndAGapIsSkipped) {
  const std::string profile = std::string(kProfile) + kThreeUnits;
  struct Case {
    const char *array, *chassis;
    bool before_start;
  } cases[] = {
      {"hbox", "HBOX-CHASSIS", false},  // the host-adapter route
      {"hbox", "HBOX-CHASSIS", true},
      {"kbox", "KBOX-CHASSIS", false},  // the command-interface route
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.array) + (c.before_start ? ", the gap there at the start" : ""));
    TearDown();
    start(profile.c_str(), {"array", "pci"});
    failed_logical_drive_and_gap(c.array, c.chassis, c.before_start);
  }
}

// The event daemon restarted (its queue removed and made anew) takes with it
// what it held for the agent, a configuration change perhaps: the poll that
// finds it so reads the lists again, once. (In a process of its own: the
// agent's event client lasts for the process's life.)
TEST_F(FcaAgentTest, ARestartOfTheEventDaemonReadsTheListsAgain) {
  TearDown();
  in_child(kProfile, [&] {
    // A queue standing for the daemon's; nothing answers on it.
    const int q = ::msgget(eventq::kEventQueueKey, IPC_CREAT | 0600);
    ASSERT_GE(q, 0);
    ASSERT_EQ(poll(), 0);
    ASSERT_EQ(poll(), 0);
    EXPECT_EQ(out_.find("Receive event"), std::string::npos);
    ::msgctl(q, IPC_RMID, nullptr);
    const int again = ::msgget(eventq::kEventQueueKey, IPC_CREAT | 0600);
    ASSERT_GE(again, 0);
    ASSERT_EQ(poll(), 0);
    EXPECT_NE(out_.find("Receive event"), std::string::npos) << out_;
    ASSERT_EQ(poll(), 0);
    EXPECT_EQ(out_.find("Receive event"), std::string::npos) << "once";
    ::msgctl(again, IPC_RMID, nullptr);
  });
}

// A box that went away is not kept for a controller that is not ready: its
// entry leaves the lists at the rebuild.
TEST_F(FcaAgentTest, ABoxTakenAwayLeavesTheLists) {
  ASSERT_EQ(poll(), 0);
  ASSERT_EQ(poll(), 0);
  ASSERT_GT(box_of("HBOX-CHASSIS"), 0);
  run({"array", "vqxfc", "remove", "a"});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(poll(), 0) << out_;
  EXPECT_EQ(box_of("HBOX-CHASSIS"), -1);
  EXPECT_GT(box_of("KBOX-CHASSIS"), 0);
}

// Two logical drives share a spare, which the first uses: while their status
// cannot be read, the spare stays in use, not available to the second; and
// the logical drives keep the accelerator the last posted-write status gave
// them.
TEST_F(FcaAgentTest, SparesInUseAndTheAcceleratorStayWhileUnread) {
  TearDown();
  const std::string profile = std::string(kProfile) + R"(
[array-unit hbox.2]
drives = 0.4 0.5
spares = 0.3
size_mb = 1000
accelerated = no
)";
  start(profile.c_str(), {"array", "pci"});
  run({"array", "hbox", "unit", "1", "spare", "active"});
  ASSERT_EQ(poll(), 0);
  ASSERT_EQ(poll(), 0);
  const int box = box_of("HBOX-CHASSIS");
  ASSERT_GT(box, 0);
  auto logical = [&](int index) -> const VQX_FCA_LOGICAL* {
    for (auto& hc : agent_->head().HostCntlrList)
      for (auto& e : hc->ArrayList)
        if (e->pFcaBox != nullptr && e->pFcaBox->Box.ChassisReg.chassisIndex == box)
          for (auto& l : *e->pFcaBox->pLogDrvList)
            if (l->LogDrvReg.logDrvIndex == index) return &l->LogDrvReg;
    return nullptr;
  };
  const std::string log1 = "fca/log." + std::to_string(box) + ".1", log2 = "fca/log." + std::to_string(box) + ".2";
  ASSERT_NE(logical(2), nullptr);
  EXPECT_EQ(logical(2)->logDrvAvailSpares[0], 0) << "the spare is in use by the first";
  EXPECT_EQ(logical(1)->logDrvAvailSpares[0], 1) << "its own spare in use counts as available to the first";
  EXPECT_EQ(file_value(log1, "vqxFcaLogDrvHasAccel"), 4);
  EXPECT_EQ(file_value(log2, "vqxFcaLogDrvHasAccel"), 3) << "not in the posted-write status's map";

  run({"array", "hbox", "fail", "0x12"});
  run({"array", "hbox", "fail", "0xc1"});
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(logical(2)->logDrvAvailSpares[0], 0) << "still in use";
  EXPECT_EQ(logical(1)->logDrvAvailSpares[0], 1);
  EXPECT_EQ(file_value(log1, "vqxFcaLogDrvHasAccel"), 4);
  EXPECT_EQ(file_value(log2, "vqxFcaLogDrvHasAccel"), 3);
  EXPECT_EQ(file_value("fca/spare." + std::to_string(box) + ".3", "vqxFcaSpareStatus"), 5) << "active, as last read";
}

TEST_F(FcaAgentTest, BlinkRequestsAndSetActions) {
  ASSERT_EQ(poll(), 0);
  ASSERT_EQ(poll(), 0);
  const int hi = box_of("HBOX-CHASSIS");
  const std::string phy = "fca/phy." + std::to_string(hi) + ".2";
  obj_t* o = obj(phy);
  ASSERT_NE(o, nullptr);
  info_t* item = &o->info()[47];
  ASSERT_NE(item_action(item), nullptr);
  int32_t v = 600;
  EXPECT_EQ(item_action(item)(SET_PHASE_CHECK, o, item, &v, 4), 0);
  EXPECT_EQ(item_action(item)(SET_PHASE_CHECK, o, item, &v, 2), -1) << "a value must be 4 bytes";
  EXPECT_EQ(item_action(item)(SET_PHASE_CHECK, o, &o->info()[46], &v, 4), -1) << "not the blink item";
  EXPECT_EQ(item_action(item)(SET_PHASE_APPLY, o, item, &v, 4), 0);
  EXPECT_EQ(file_value(phy, "vqxFcaPhyDrvBlinkTime"), 600);
  const std::string shown = run({"show", "array"});
  EXPECT_NE(shown.find("blink duration 600 drives 0x02\n"), std::string::npos) << shown;
  v = 0;
  EXPECT_EQ(item_action(item)(SET_PHASE_APPLY, o, item, &v, 4), 0);
  EXPECT_EQ(file_value(phy, "vqxFcaPhyDrvBlinkTime"), 0);
  const std::string stopped = run({"show", "array"});
  EXPECT_NE(stopped.find("blink duration 1 drives\n"), std::string::npos) << stopped;
  // No such drive: nothing sent, -1.
  EXPECT_EQ(SetFcaPhyDriveBlinkTime(&agent_->head(), hi, 0x55, 300), -1);
  EXPECT_EQ(SetFcaCntrlDriveBlinkTime(&agent_->head(), hi, 1, 300), 0);
  EXPECT_EQ(SetFcaLogDriveBlinkTime(&agent_->head(), hi, 1, 300), 0);
  const std::string logical = run({"show", "array"});
  EXPECT_NE(logical.find("blink duration 300 drives 0x00 0x01 0x02 0x03\n"), std::string::npos) << logical;
}

// A blink the box's controller refuses fails its SET (the station is told
// nothing blinks) and leaves every BlinkTime as it was, a blink that runs
// included.
TEST_F(FcaAgentTest, RefusedBlinkFailsItsSetAndChangesNothing) {
  ASSERT_EQ(poll(), 0);
  ASSERT_EQ(poll(), 0);
  const std::string hi = std::to_string(box_of("HBOX-CHASSIS"));
  struct Target {
    std::string name;
    int item;
    const char* column;
  };
  const Target phy{"fca/phy." + hi + ".2", 47, "vqxFcaPhyDrvBlinkTime"};
  const std::vector<Target> targets = {
      phy, {"fca/array." + hi + ".1", 12, "vqxFcaCntlrBlinkTime"}, {"fca/log." + hi + ".1", 13, "vqxFcaLogDrvBlinkTime"}};
  auto apply = [&](const Target& t, int32_t v) {
    obj_t* o = obj(t.name);
    if (o == nullptr) return -9999;
    info_t* item = &o->info()[t.item];
    return item_action(item)(SET_PHASE_APPLY, o, item, &v, 4);
  };
  ASSERT_EQ(apply(phy, 600), 0);
  ASSERT_EQ(file_value(phy.name, phy.column), 600);
  run({"array", "hbox", "fail", "0x16"});
  for (const Target& t : targets)
    for (int32_t v : {300, 0}) {
      const int before = file_value(t.name, t.column);
      EXPECT_EQ(apply(t, v), -1) << t.name << " " << v;
      EXPECT_EQ(file_value(t.name, t.column), before) << t.name << " " << v;
      EXPECT_EQ(value(t.name, t.column), before) << t.name << " " << v;
    }
  EXPECT_NE(run({"show", "array"}).find("blink duration 600 drives 0x02\n"), std::string::npos)
      << "the running blink goes on";
  run({"array", "hbox", "fail", "off"});
  EXPECT_EQ(apply(targets[1], 300), 0);
  EXPECT_EQ(file_value(targets[1].name, targets[1].column), 300);
}

TEST_F(FcaAgentTest, BoxTapesTheirCountersStatusAndTraps) {
  std::vector<int> traps;
  FcaSetTrapSender([&](obj_t*, const int*, int, const char*, int trap) {
    traps.push_back(trap);
    return 0;
  });
  int pauses = 0;
  FcSetTapeDelay([&](unsigned ms) { pauses += ms == 1000; });
  ASSERT_EQ(poll(), 0);
  const std::string kb = std::to_string(box_of("KBOX-CHASSIS"));
  const std::string tape = "fca/tapedrv." + kb + ".1.12.0", counters = "fca/tapecounters." + kb + ".1.12.0";
  obj_t* t = obj(tape);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->data_size, 1092u);
  EXPECT_STREQ(t->info()[5].value(), "TORVEX AIT 35 LVD") << "the maker's page names the drive";
  EXPECT_STREQ(t->info()[6].value(), "0400");
  EXPECT_STREQ(t->info()[4].value(), "KT12");
  EXPECT_STREQ(t->info()[15].value(), "Storage system \"Shelf one\", SCSI bus 1, Target 12 (Bay 255)");
  EXPECT_EQ(value(tape, "vqxFcTapeDriveStatus"), 2) << "answering at the first poll";
  EXPECT_EQ(value(tape, "vqxFcTapeDriveCondition"), 2);
  EXPECT_EQ(value(counters, "vqxFcTapeCountersReWrites"), 3);
  EXPECT_EQ(value(counters, "vqxFcTapeCountersReReads"), 4);
  EXPECT_EQ(value(counters, "vqxFcTapeCountersTotalErrors"), 7 + 1 + 7 + 1);
  EXPECT_EQ(value(counters, "vqxFcTapeCountersTotalUncorrectable"), 2);
  EXPECT_EQ(value(counters, "vqxFcTapeCountersTotalBytes"), 8192);
  EXPECT_EQ(value("fca/chassis." + kb, "vqxSsChassisFcaTapeDrvCondition"), 2);
  EXPECT_TRUE(traps.empty()) << "a tape that answers at its first poll raises nothing";

  // Cleaning: reported once per entry.
  run({"array", "kbox", "tape", "0.12", "clean", "required"});
  ASSERT_EQ(poll(), 0);
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(traps, std::vector<int>{16024});
  EXPECT_EQ(value(tape, "vqxFcTapeDriveCondition"), 3);
  run({"array", "kbox", "tape", "0.12", "clean", "off"});

  // Unit attentions are retried one second apart; three in a row give up.
  run({"array", "kbox", "tape", "0.12", "sense", "ua", "2"});
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(value(tape, "vqxFcTapeDriveStatus"), 2);
  pauses = 0;
  run({"array", "kbox", "tape", "0.12", "sense", "ua", "3"});
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(pauses, 2) << "three attempts";

  // A drive that is not there any more: status 5, condition 4, trap 16023.
  traps.clear();
  run({"array", "kbox", "tape", "0.12", "sense", "gone"});
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(value(tape, "vqxFcTapeDriveStatus"), 5);
  EXPECT_EQ(value(tape, "vqxFcTapeDriveCondition"), 4);
  EXPECT_EQ(traps, std::vector<int>{16023});
  run({"array", "kbox", "tape", "0.12", "sense", "off"});
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(value(tape, "vqxFcTapeDriveStatus"), 2);

  // Taken out of the non-disk map: status 6 with its trap, then a rebuild drops it.
  traps.clear();
  run({"array", "kbox", "tape", "0.12", "remove"});
  ASSERT_EQ(poll(), 0);
  EXPECT_EQ(value(tape, "vqxFcTapeDriveStatus"), 6);
  EXPECT_EQ(traps, std::vector<int>{16023});
  ASSERT_EQ(poll(), 0);
  ASSERT_EQ(poll(), 0);
  EXPECT_NE(out_.find("Receive event"), std::string::npos);
  EXPECT_EQ(obj(tape), nullptr);
  EXPECT_FALSE(fs::exists(tape));
  // Back in the map: a rebuild one poll later brings it back.
  run({"array", "kbox", "tape", "0.12", "insert"});
  ASSERT_EQ(poll(), 0);
  ASSERT_EQ(poll(), 0);
  EXPECT_NE(out_.find("Receive event"), std::string::npos);
  EXPECT_EQ(value(tape, "vqxFcTapeDriveStatus"), 2);
  FcSetTapeDelay(nullptr);
  FcaSetTrapSender(nullptr);
}

// A box tape that a rebuild takes back (the same drive at its address) keeps
// what it has reported: a rebuild raises no cleaning trap again, and a drive
// taken out and put back before a rebuild dropped it has its return reported,
// not its cleaning once more. One out until a rebuild dropped its entry (its
// object and file with it) comes back as a new entry, whose first check finds
// no object of it: neither its cleaning nor its return is reported again.
// The same whatever makes the rebuilds: a request, or the other box refusing
// its event reads or not ready, which makes every poll one.
TEST_F(FcaAgentTest, ABoxTapeTakenBackByARebuildReportsItsCleaningOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> hbox;  // what the other box does meanwhile
  } cases[] = {
      {"rebuilds on request", {}},
      {"hbox refusing its event reads", {"fail", "0xd0"}},
      {"hbox not ready", {"not-ready", "on"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();  // a machine and an agent of their own
    start(kProfile, {"array", "pci"});
    std::vector<int> traps;
    FcaSetTrapSender([&](obj_t*, const int*, int, const char*, int trap) {
      traps.push_back(trap);
      return 0;
    });
    FcSetTapeDelay([](unsigned) {});
    ASSERT_EQ(poll(), 0);
    if (!c.hbox.empty()) {
      std::vector<std::string> args = {"array", "hbox"};
      args.insert(args.end(), c.hbox.begin(), c.hbox.end());
      run(args);
    }
    const std::string tape = "fca/tapedrv." + std::to_string(box_of("KBOX-CHASSIS")) + ".1.12.0";
    const char* status = "vqxFcTapeDriveStatus";
    run({"array", "kbox", "tape", "0.12", "clean", "both"});
    ASSERT_EQ(poll(), 0);
    EXPECT_EQ(traps, (std::vector<int>{16024, 16025}));

    run({"array", "kbox", "box-name", "Shelf two"});
    ASSERT_EQ(poll(), 0);
    ASSERT_EQ(poll(), 0);
    ASSERT_NE(out_.find("Receive event"), std::string::npos) << out_;
    EXPECT_EQ(traps, (std::vector<int>{16024, 16025})) << "the rebuild reports nothing again";
    EXPECT_EQ(value(tape, "vqxFcTapeDriveCondition"), 3);

    traps.clear();
    run({"array", "kbox", "tape", "0.12", "remove"});
    ASSERT_EQ(poll(), 0);
    EXPECT_EQ(value(tape, status), 6);
    run({"array", "kbox", "tape", "0.12", "insert"});
    ASSERT_EQ(poll(), 0);  // sees it in the map again: a rebuild is asked for
    ASSERT_EQ(poll(), 0);
    ASSERT_NE(out_.find("Receive event"), std::string::npos) << out_;
    EXPECT_EQ(value(tape, status), 2);
    EXPECT_EQ(traps, (std::vector<int>{16023, 16023})) << "out, back; no cleaning trap again";

    traps.clear();
    run({"array", "kbox", "tape", "0.12", "remove"});
    for (int i = 0; i < 4 && obj(tape) != nullptr; ++i) ASSERT_EQ(poll(), 0);
    EXPECT_EQ(obj(tape), nullptr) << "a rebuild dropped the removed drive";
    EXPECT_FALSE(fs::exists(tape));
    run({"array", "kbox", "tape", "0.12", "insert"});
    for (int i = 0; i < 4 && value(tape, status) != 2; ++i) ASSERT_EQ(poll(), 0);
    EXPECT_EQ(value(tape, status), 2) << "a new entry for the drive back";
    EXPECT_EQ(value(tape, "vqxFcTapeDriveCondition"), 3) << "still to be cleaned";
    ASSERT_EQ(poll(), 0);
    EXPECT_EQ(traps, std::vector<int>{16023}) << "out; nothing again at its return";
    FcSetTapeDelay(nullptr);
    FcaSetTrapSender(nullptr);
  }
}

// While a box refuses its event reads or is not ready, every poll is a
// rebuild: it writes every object again and removes only what it did not
// write, so a station reading the rows at any moment of it finds every one.
// Seen here when the traps are checked (a sensor of the other box changes at
// each poll), once the devices are read and before the objects are written.
TEST_F(FcaAgentTest, EveryRowStaysPublishedThroughTheRebuildOfEachPoll) {
  using Args = std::vector<std::string>;
  struct Case {
    Args make;                 // the box that makes every poll a rebuild
    std::array<Args, 2> flip;  // a change of the other box, and back: a trap each
  } cases[] = {
      {{"hbox", "fail", "0xd0"}, {{{"kbox", "tape", "0.12", "sense", "gone"}, {"kbox", "tape", "0.12", "sense", "off"}}}},
      {{"hbox", "not-ready", "on"}, {{{"kbox", "tape", "0.12", "sense", "gone"}, {"kbox", "tape", "0.12", "sense", "off"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.make[0] + " " + c.make[1]);
    TearDown();  // a machine and an agent of their own
    start(kProfile, {"array", "pci"});
    auto array = [&](Args args) {
      args.insert(args.begin(), "array");
      return run(args);
    };
    std::vector<std::vector<std::string>> seen;
    FcaSetTrapSender([&](obj_t*, const int*, int, const char*, int) {
      seen.push_back(object_files());
      return 0;
    });
    FcSetTapeDelay([](unsigned) {});
    ASSERT_EQ(poll(), 0);
    ASSERT_EQ(poll(), 0);
    const std::vector<std::string> rows = object_files();
    array(c.make);
    for (int i = 0; i < 4; ++i) {
      array(c.flip[i % 2]);
      seen.clear();
      ASSERT_EQ(poll(), 0) << "poll " << i;
      EXPECT_NE(out_.find("Receive event"), std::string::npos) << "a rebuild, poll " << i;
      ASSERT_FALSE(seen.empty()) << "a trap checked, poll " << i;
      for (const auto& at : seen) EXPECT_EQ(at, rows) << "while rebuilding, poll " << i;
      EXPECT_EQ(object_files(), rows) << "after poll " << i;
    }
    FcSetTapeDelay(nullptr);
    FcaSetTrapSender(nullptr);
  }
}

#ifdef FC_PLUGIN
// The agent on the information manager's route: the simulated fibre-channel
// adapter and fabric, the library with the adapter plug-in named by the
// configuration file. The adapter's host controller comes after the
// command-interface ports, its array box is published through BMIC
// pass-through, and the fabric switch is published, follows an address change
// with its index and shows a switch that stops answering.
const char* kImProfile = R"(
[system]
name = fc route-3 test
devmem_size = 0x1000000
bios32 = 0xFD6A0
pcibios_base = 0xF0000
pcibios_length = 0x10000
pcibios_offset = 0xE1A0

[pci 00:09.0]
vendor = 0x1077
device = 0x2300
class = 0x0c0400
subvendor = 0x0e11
subdevice = 0x0100
slot = 3
link = 0x61

[array fca]
driver = none
firmware = 4.32
serial = P56350A1
chassis_serial = D123ABCD1234

[array-unit fca.1]
fault_tolerance = raid1
drives = 0.0 0.1
size_mb = 34732

[fc-port ctl-a]
kind = array
array = fca
wwnn = 50:00:1f:e1:50:00:a0:00
wwpn = 50:00:1f:e1:50:00:a0:01
port_id = 0x021300
product = VBX1000

[fc-port switch-1]
kind = switch
wwnn = 10:00:00:60:69:51:0e:8b
wwpn = 20:00:00:60:69:51:0e:8b
port_id = 0xfffc02
vendor = TORVEX
product = VBX Fabric Sw 6
ip = 192.168.10.2
gateway = 192.168.10.1
netmask = 255.255.255.0
name = fabric-a

[fc-adapter fc0]
driver = qla2300
pci = 00:09.0
wwnn = 20:00:00:e0:8b:01:02:03
wwpn = 21:00:00:e0:8b:01:02:03
port_id = 0x021100
serial = 21 34 12 00
host = 2
ports = switch-1 ctl-a
)";

std::string item_text(const obj_t* o, const char* name) {
  const int i = get_item_num(name, o);
  if (i < 0) return "?";
  return reinterpret_cast<const char*>(o->info()[i].value());
}
// The information manager keeps its plug-ins, with the adapters they hold
// open, for the life of the process: each case that starts it does so in a
// child process of its own (in_child), so the binary runs whole, in any order.
class FcaImAgentTest : public FcaAgentTest {
 protected:
  void SetUp() override {}
  void start_in_child(const char* profile) override { start_with_plugin(profile); }
  // The information manager configured with the adapter plug-in, then the profile.
  void start_with_plugin(const char* profile) {
    const std::string cfg = root_.dir() + "/imcfg";
    fs::create_directories(cfg);
    FILE* f = std::fopen((cfg + "/vqximcfg.fil").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "[kInfoMgrObjectFibreChannel]\n%s\n", FC_PLUGIN);
    std::fclose(f);
    setenv("IM_CFGFILE_PATH", cfg.c_str(), 1);
    start(profile, {"array", "pci", "fc"});
    ASSERT_EQ(GetImSlotInfo(), 0);
  }
  void TearDown() override {
    FcaAgentTest::TearDown();
    unsetenv("IM_CFGFILE_PATH");
  }
  void host_box_and_switch();
};

TEST_F(FcaImAgentTest, HostBoxAndSwitchThroughTheInformationManager) {
  in_child(kImProfile, [&] { host_box_and_switch(); });
}

void FcaImAgentTest::host_box_and_switch() {
  ASSERT_EQ(nImPorts(), 1);
  ASSERT_EQ(poll(), 0);
  const long port = nDxisPorts();
  obj_t* host = obj("fca/host." + std::to_string(port));
  ASSERT_NE(host, nullptr) << out_;
  EXPECT_EQ(item_text(host, "vqxFcaHostCntlrWorldWideName"), "200000E08B010203");

  // The adapter's array box through BMIC commands of the information manager.
  int box = -1;
  for (LL_SS2_BOX* b = LlGetSs2Head(1); b != nullptr; b = b->pNextSsBox)
    if (std::strcmp(b->ChassisReg.chassisSerialNumber, "D123ABCD1234") == 0) box = b->ChassisReg.chassisIndex;
  ASSERT_GT(box, 0) << out_;
  EXPECT_NE(obj("fca/chassis." + std::to_string(box)), nullptr);
  EXPECT_NE(obj("fca/array." + std::to_string(box) + ".1"), nullptr);
  obj_t* log = obj("fca/log." + std::to_string(box) + ".1");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(item_int(log, "vqxFcaLogDrvStatus"), 2);
  EXPECT_NE(obj("fca/phy." + std::to_string(box) + ".0"), nullptr);

  obj_t* sw = obj("fca/switch.1");
  ASSERT_NE(sw, nullptr) << out_;
  EXPECT_EQ(item_text(sw, "vqxFcSwitchName"), "fabric-a");
  EXPECT_EQ(item_text(sw, "vqxFcSwitchIpAddress"), "192.168.10.2");
  EXPECT_EQ(item_text(sw, "vqxFcSwitchIpSubnet"), "255.255.255.0");
  EXPECT_EQ(item_text(sw, "vqxFcSwitchWorldWideNodeName"), "1000006069510E8B");
  EXPECT_EQ(item_int(sw, "vqxFcSwitchLocation"), 1);

  sim_->run_command({"fc", "switch", "switch-1", "ip", "192.168.10.9"});
  ASSERT_EQ(poll(), 0);  // sees the change and asks for a rebuild
  ASSERT_EQ(poll(), 0);
  sw = obj("fca/switch.1");
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(item_text(sw, "vqxFcSwitchIpAddress"), "192.168.10.9");
  EXPECT_EQ(obj("fca/switch.2"), nullptr) << "matched by node name: the same index";

  sim_->run_command({"fc", "switch", "switch-1", "unreachable"});
  ASSERT_EQ(poll(), 0);
  sw = obj("fca/switch.1");
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(item_int(sw, "vqxFcSwitchFibreConnectStatus"), 3) << sim_->run_command({"fc", "log"});
  EXPECT_EQ(item_text(sw, "vqxFcSwitchName"), "fabric-a");
}

// The same on the information manager's route, whose BMIC pass-through
// brings the controller's sense back only for a command it refused.
TEST_F(FcaImAgentTest, APulledDriveKeepsItsEntryOnTheInformationManagersRoute) {
  in_child(kImProfile, [&] { pulled_drive_across_rebuilds("fca", "D123ABCD1234", "0.1", 1); });
}

TEST_F(FcaImAgentTest, ADrivePulledBeforeTheStartIsReportedForItsBayOnTheInformationManagersRoute) {
  in_child(kImProfile, [&] { pulled_before_start("fca", "D123ABCD1234", "0.1", 1, "bus 1, bay 1", "bus 1, bay 1"); });
}

TEST_F(FcaImAgentTest, ABoxNotReadyAtTheStartIsListedOnceItAnswersOnTheInformationManagersRoute) {
  in_child(kImProfile, [&] { not_ready_at_start("fca", "D123ABCD1234", "0.1", 1); });
}

// The same on the information manager's route, and the box refusing a
// drive's identify while it is read.
TEST_F(FcaImAgentTest, AFailedLogicalDriveAndAGapOnTheInformationManagersRoute) {
  const std::string profile = std::string(kImProfile) + R"(
[array-unit fca.2]
drives = 0.2
fault_tolerance = none
size_mb = 1000

[array-unit fca.3]
drives = 0.3
fault_tolerance = none
size_mb = 1000
)";
  in_child(profile.c_str(), [&] { failed_logical_drive_and_gap("fca", "D123ABCD1234", false); });
}

TEST_F(FcaImAgentTest, ABoxThatRefusesACommandWhileReadOnTheInformationManagersRoute) {
  in_child(kImProfile, [&] { refusing_box("fca", "D123ABCD1234", "0.1", 1, "0x15"); });
}

// The shipped machine's fibre-channel storage: the command-interface box's
// tape, the fabric's switch and the switch inside the fibre array's box.
class FcaShippedMachineTest : public FcaImAgentTest {
 protected:
  void SetUp() override {
    std::ifstream in(SIM_PROFILES "/default.profile");
    text_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text_.empty());
  }
  void box_tape_and_switches();
  std::string text_;
};

TEST_F(FcaShippedMachineTest, BoxTapeAndSwitches) {
  in_child(text_.c_str(), [&] { box_tape_and_switches(); });
}

// The shipped machine's fibre array (a per-bus map): a drive pulled while the
// agent was down is trapped and listed for its own bay, not for bay 0 beside
// the working drive there.
TEST_F(FcaShippedMachineTest, ADrivePulledWhileTheAgentWasDownIsReportedForItsBay) {
  in_child(text_.c_str(),
           [&] { pulled_before_start("fcarray", "D123ABCD5678", "0.1", 0x81, "bus 1, bay 1", "bus 1, bay 1"); });
}

void FcaShippedMachineTest::box_tape_and_switches() {
  ASSERT_EQ(poll(), 0);
  const int tbox = box_of("K310FFEE0091"), fibre = box_of("D123ABCD5678");
  ASSERT_GT(tbox, 0) << out_;
  ASSERT_GT(fibre, 0) << out_;
  obj_t* tape = obj("fca/tapedrv." + std::to_string(tbox) + ".1.12.0");
  ASSERT_NE(tape, nullptr) << out_;
  EXPECT_EQ(item_int(tape, "vqxFcTapeDriveStatus"), 2);
  EXPECT_EQ(item_text(tape, "vqxFcTapeDriveSerialNumber"), "KT9012SERIAL");

  obj_t* fabric = obj("fca/switch.1");
  obj_t* shelf = obj("fca/switch.2");
  ASSERT_NE(fabric, nullptr) << out_;
  ASSERT_NE(shelf, nullptr) << out_;
  EXPECT_EQ(item_int(fabric, "vqxFcSwitchLocation"), 1);
  EXPECT_EQ(item_int(shelf, "vqxFcSwitchLocation"), 2);
  EXPECT_EQ(item_int(shelf, "vqxFcSwitchChassisIndex"), fibre);
  EXPECT_EQ(item_int(shelf, "vqxFcSwitchChassisSlot"), 1);
  EXPECT_EQ(item_text(shelf, "vqxFcSwitchName"), "shelf-switch");
}

#endif  // FC_PLUGIN

}  // namespace
