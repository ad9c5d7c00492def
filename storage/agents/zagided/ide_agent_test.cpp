// The IDE agent's discovery and status pass against the simulated server
// (PCI core and IDE hardware served in this process through the device seam).
#include "storage/agents/zagided/ide_agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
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

namespace zagided {
namespace {

namespace fs = std::filesystem;

// Three PCI functions, two of them plain IDE controllers of class 0x01018a. The array controller
// shares class 0x010400 with the IDE RAID controller in kRaid but must not be taken for one: the
// expected file lists hold no cntrl object for it.
const char* kSystem = R"(
[system]
name = IDE test server
devmem_size = 0x1000000
bios32 = 0xFD6A0
proc_vqxpci = yes

[pci 00:0f.1]
name = IDE controller
vendor = 0x1166
device = 0x0212
class = 0x01018a
subvendor = 0x0e11
subdevice = 0x0045
slot = 0

[pci 00:1f.1]
name = Integrated IDE controller
vendor = 0x8086
device = 0x248b
class = 0x01018a
subvendor = 0x0e11
subdevice = 0x005d
slot = 0

[pci 00:0e.0]
name = Array controller
vendor = 0x0e11
device = 0xb060
class = 0x010400
subvendor = 0x0e11
subdevice = 0x4070
slot = 3
)";

// The IDE RAID controller, listed by lspci AFTER the plain controllers.
const char* kRaid = R"(
[pci 00:10.0]
name = IDE RAID controller
vendor = 0x101e
device = 0x1960
class = 0x010400
subvendor = 0x0e11
subdevice = 0x007e
slot = 5

[ideraid]
generation = %GEN%
probe = IDERAID
firmware = 2.31
driver = 1.2.345
bios = A.07.0510

[ideraid-drive 0]
model = Maxtor 6L040J2
serial = 662201234567
firmware = A93.0500
sectors = 78165360
status = online

[ideraid-drive 1]
model = Maxtor 6L040J2
serial = 662201234568
firmware = A93.0500
sectors = 78165360
status = spare

[ideraid-drive 2]
model = Maxtor 6L040J2
serial = 662201234569
firmware = A93.0500
sectors = 78165360
transfer = 12
status = online

[ideraid-ld 1]
mode = raid1
status = online
stripe = 128
capacity = 78165360
drives = 0 2

[ideraid-spare]
drives = 1
)";

// Drive letters fix the object numbers, four letters to a controller: hda is cd.1.1, hde (index 4)
// is disk.2.1 and hdg (index 6) is cd.2.3. With the RAID controller present each controller number
// rises by one. The CD-ROM model is longer than 16 characters on purpose, as the published item is
// expected to stop at "CD-ROM CDU5211 E".
const char* kDevices = R"(
[ide hda]
media = cdrom
model = CD-ROM CDU5211 EXTRA
serial =
firmware = YYS2

[ide hde]
media = disk
model = WDC WD400BB-00CAA0
serial = WD-WMA1234567
firmware = 13.01B13
sectors = 78165360
transfer = udma5
smart = yes
attribute = 1 200 51
attribute = 5 100 36
attribute = 194 110 0

[ide hdg]
media = tape
model = OnStream DI-30
firmware = 1.09
)";

// Fills in the driver generation of kRaid. The text must contain the 5-character placeholder:
// without it find() gives npos and replace() throws std::out_of_range. Only the first occurrence
// is replaced.
std::string with_gen(std::string text, const std::string& gen) {
  const auto at = text.find("%GEN%");
  text.replace(at, 5, gen);
  return text;
}

// A copy of one trap, taken while it is being sent, so that later polls that change the object or
// its file do not alter what a test checks. The order of items is kept because the tests compare
// it.
struct Trap {
  int id;
  std::string name;
  std::vector<int> items;
  std::map<std::string, std::string> values;  // item name -> value text
};

// A string ends at its first NUL or at the item's size, so a field filled to the last byte needs
// no terminator. Any other type is read as a 4-byte int; memcpy avoids assuming that the value is
// aligned.
std::string item_text(const obj_t* obj, int item) {
  const info_t& info = obj->info()[item];
  if (info.type == ITEM_STRING) return std::string(info.value(), strnlen(info.value(), info.size));
  int v;
  std::memcpy(&v, info.value(), 4);
  return std::to_string(v);
}

// Shared set-up for both kinds of test: those that call start() get a simulated server and a
// recording agent, while those without one build the registry directory and a local Agent
// themselves. root_ is declared first and is therefore destroyed last, after the simulator and the
// agent that were used inside it.
class IdeAgentTest : public ::testing::Test {
 protected:
  // Call this first in a test that needs hardware. A failed ASSERT in here only leaves start(),
  // not the calling test, whose next lines still run.
  void start(const std::string& profile_text) {
    sim_ = std::make_unique<torvex::sim::Simulator>(torvex::sim::Profile::parse(profile_text),
                                                    std::vector<std::string>{"ide", "pci"});
    sim_->start();
    // Must come before init(): object names such as "ide/mib" are relative paths, and value() and
    // files() resolve them from the same working directory.
    ASSERT_EQ(chdir(registry_root_path()), 0) << registry_root_path();
    // Records each trap instead of sending it. The items are indexes into the object's item table;
    // their values are looked up at once and stored under the item's name.
    agent_ = std::make_unique<Agent>([this](obj_t* obj, const int* items, int n, const char*, int id) {
      Trap t{id, obj->name, std::vector<int>(items, items + n), {}};
      for (int i = 0; i < n; ++i) t.values[obj->info()[items[i]].name] = item_text(obj, items[i]);
      traps_.push_back(t);
      return 0;
    });
    ASSERT_EQ(agent_->init(), 0);
  }
  // The agent goes first, while the simulator still runs and the working directory is still the
  // registry root. Tests that never called start() have no simulator to stop. Leaving the
  // directory at the end keeps the process out of the temporary root.
  void TearDown() override {
    agent_.reset();
    if (sim_) sim_->stop();
    chdir("/");
  }

  // Item value of a registry file as text; "" when the file or item is missing.
  static std::string value(const std::string& file, const std::string& item) {
    obj_t* obj = get_obj(file.c_str());
    // A missing file or item yields a marker text in angle brackets, so it cannot pass for an item
    // that is expected to be empty.
    if (obj == nullptr) return "<no file " + file + ">";
    const int i = get_item_num(item.c_str(), obj);
    std::string v = i < 0 ? "<no item>" : item_text(obj, i);
    // v already holds its own copy of the text, so the object can be released before returning.
    free_obj(obj);
    return v;
  }
  // Sorted because directory iteration has no defined order; expected lists must therefore be in
  // byte order too. The iterator throws if "ide" does not exist, so check that with fs::exists
  // instead.
  static std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("ide")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Changes the simulated hardware between polls. Needs the simulator, so it is usable only after
  // start().
  std::string ctl(std::vector<std::string> args) { return sim_->run_command(args); }

  torvex::testing::TempRoot root_;
  std::unique_ptr<torvex::sim::Simulator> sim_;
  std::unique_ptr<Agent> agent_;
  std::vector<Trap> traps_;
};

TEST_F(IdeAgentTest, PlainControllersDisksAndAtapiDevices) {
  start(std::string(kSystem) + kDevices);
  ASSERT_EQ(agent_->poll(), 0);
  EXPECT_EQ(agent_->raid_driver(), 0);
  // The two ATAPI devices each have an id object beside their cd object; the ATA disk has none.
  EXPECT_EQ(files(), (std::vector<std::string>{"cd.1.1", "cd.2.3", "cntrl.1", "cntrl.2", "disk.2.1",
                                               "id.1.1", "id.2.3", "mib"}));
  EXPECT_EQ(value("ide/mib", "vqxIdeMibRevMinor"), "5");
  EXPECT_EQ(value("ide/cntrl.1", "vqxIdeControllerModel"), "Torvex ATA/100 IDE Controller");
  EXPECT_EQ(value("ide/cntrl.1", "vqxIdeControllerFwRev"), "v 02");
  EXPECT_EQ(value("ide/cntrl.2", "vqxIdeControllerModel"),
            "Integrated Ultra ATA/100 Dual Channel IDE Control");
  EXPECT_EQ(value("ide/cntrl.2", "vqxIdeControllerFwRev"), "");

  // The disk at hde: controller 2, channel 1 unit 1 (items 2 and 2).
  const std::string disk = "ide/disk.2.1";
  EXPECT_EQ(value(disk, "vqxIdeAtaDiskModel"), "WDC WD400BB-00CAA0");
  EXPECT_EQ(value(disk, "vqxIdeAtaDiskSerialNumber"), "WD-WMA1234567");
  EXPECT_EQ(value(disk, "vqxIdeAtaDiskFwRev"), "13.01B13");
  // Sectors of 512 bytes become megabytes by dividing by 2048, rounded down: 78165360 >> 11 is
  // 38166.
  EXPECT_EQ(value(disk, "vqxIdeAtaDiskCapacity"), std::to_string(78165360 >> 11));
  EXPECT_EQ(value(disk, "vqxIdeAtaDiskTransferMode"), "15");
  EXPECT_EQ(value(disk, "vqxIdeAtaDiskSmartEnabled"), "2");
  EXPECT_EQ(value(disk, "vqxIdeAtaDiskStatus"), "2");
  EXPECT_EQ(value(disk, "vqxIdeAtaDiskCondition"), "2");
  EXPECT_EQ(value(disk, "vqxIdeAtaDiskChannel"), "2");
  EXPECT_EQ(value(disk, "vqxIdeAtaDiskNumber"), "2");
  // 3 means no here and 2 means yes: in the RAID test a member disk has 2, while the spare has 3.
  EXPECT_EQ(value(disk, "vqxIdeAtaDiskLogicalDriveMember"), "3");

  // The CD-ROM at hda and the tape at hdg, with their identity rows.
  EXPECT_EQ(value("ide/cd.1.1", "vqxIdeAtapiDeviceModel"), "CD-ROM CDU5211 E");
  EXPECT_EQ(value("ide/cd.1.1", "vqxIdeAtapiDeviceFwRev"), "YYS2");
  EXPECT_EQ(value("ide/cd.1.1", "vqxIdeAtapiDeviceType"), "7");
  EXPECT_EQ(value("ide/cd.2.3", "vqxIdeAtapiDeviceType"), "3");
  // hdg is the first unit of its controller's second channel. Both items are one above the
  // one-based position, so channel 2 reads 3 and unit 1 reads 2.
  EXPECT_EQ(value("ide/cd.2.3", "vqxIdeAtapiDeviceChannel"), "3");
  EXPECT_EQ(value("ide/cd.2.3", "vqxIdeAtapiDeviceNumber"), "2");
  EXPECT_EQ(value("ide/id.2.3", "vqxIdeIdentModel"), "OnStream DI-30");
  EXPECT_EQ(value("ide/id.2.3", "vqxIdeIdentType"), "3");
  EXPECT_EQ(value("ide/id.1.1", "vqxIdeIdentIndex"), "1");
  EXPECT_TRUE(traps_.empty());

  // A quiet poll changes nothing and sends nothing.
  ASSERT_EQ(agent_->poll(), 0);
  EXPECT_TRUE(traps_.empty());
}

// Walks one disk through status 2, 3, 4 and back to 2. Each change must send exactly one trap and
// carry over to the controller's overall condition. traps_ is not cleared in between, so the
// indexes count from the start of the test.
TEST_F(IdeAgentTest, SmartThresholdAndMissingDiskSendDiskTraps) {
  start(std::string(kSystem) + kDevices);
  ASSERT_EQ(agent_->poll(), 0);

  ctl({"ide", "smart", "hde", "fail"});
  ASSERT_EQ(agent_->poll(), 0);
  ASSERT_EQ(traps_.size(), 1u);
  EXPECT_EQ(traps_[0].id, kDiskTrap);
  EXPECT_EQ(traps_[0].name, "ide/disk.2.1");
  // These are positions in the disk object's item table, in sending order. Moving or inserting an
  // item in that table changes what they refer to.
  EXPECT_EQ(traps_[0].items, (std::vector<int>{0, 1, 2, 3, 4, 5, 10, 11}));
  EXPECT_EQ(traps_[0].values["vqxIdeAtaDiskStatus"], "3");
  EXPECT_EQ(traps_[0].values["vqxIdeAtaDiskSerialNumber"], "WD-WMA1234567");
  EXPECT_EQ(value("ide/disk.2.1", "vqxIdeAtaDiskCondition"), "3");
  EXPECT_EQ(value("ide/cntrl.2", "vqxIdeControllerOverallCondition"), "3");

  ASSERT_EQ(agent_->poll(), 0);  // no change, no trap
  EXPECT_EQ(traps_.size(), 1u);

  ctl({"ide", "remove", "hde"});  // the disk cannot be opened any more: failed
  ASSERT_EQ(agent_->poll(), 0);
  ASSERT_EQ(traps_.size(), 2u);
  EXPECT_EQ(traps_[1].values["vqxIdeAtaDiskStatus"], "4");
  EXPECT_EQ(value("ide/cntrl.2", "vqxIdeControllerOverallCondition"), "4");

  ctl({"ide", "add", "hde"});
  // Both faults are undone before the next poll, so the status goes from 4 straight to 2 with a
  // single trap.
  ctl({"ide", "smart", "hde", "ok"});
  ASSERT_EQ(agent_->poll(), 0);
  ASSERT_EQ(traps_.size(), 3u);
  EXPECT_EQ(traps_[2].values["vqxIdeAtaDiskStatus"], "2");
  EXPECT_EQ(value("ide/cntrl.2", "vqxIdeControllerOverallCondition"), "2");
}

// Runs each test below once per driver generation; GetParam() is the text put into kRaid. The same
// results are expected from both, apart from the number raid_driver() returns.
class IdeRaidTest : public IdeAgentTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(IdeRaidTest, RaidControllerLogicalDriveAndMembers) {
  start(std::string(kSystem) + with_gen(kRaid, GetParam()) + kDevices);
  ASSERT_EQ(agent_->poll(), 0);
  EXPECT_EQ(agent_->raid_driver(), std::string(GetParam()) == "new" ? 2 : 1);
  EXPECT_TRUE(agent_->raid_controller_present());
  // The RAID controller is controller 1 although lspci lists it last; the plain
  // controllers follow, so hda is on controller 2 and hde on controller 3.
  EXPECT_EQ(files(), (std::vector<std::string>{"cd.2.1", "cd.3.3", "cntrl.1", "cntrl.2", "cntrl.3",
                                               "disk.1.1", "disk.1.2", "disk.1.3", "disk.3.1",
                                               "id.2.1", "id.3.3", "logdrv.1.1", "mib"}));
  EXPECT_EQ(value("ide/cntrl.1", "vqxIdeControllerModel"), "Integrated Ultra ATA/100 IDE Controller");
  EXPECT_EQ(value("ide/cntrl.1", "vqxIdeControllerFwRev"), "A.07.0510");
  EXPECT_EQ(value("ide/cntrl.1", "vqxIdeControllerSlot"), "5");
  EXPECT_EQ(value("ide/cntrl.2", "vqxIdeControllerModel"), "Torvex ATA/100 IDE Controller");

  const std::string ld = "ide/logdrv.1.1";
  EXPECT_EQ(value(ld, "vqxIdeLogicalDriveRaidLevel"), "3");
  EXPECT_EQ(value(ld, "vqxIdeLogicalDriveCapacity"), std::to_string(78165360 >> 11));
  EXPECT_EQ(value(ld, "vqxIdeLogicalDriveStatus"), "2");
  // The profile's stripe of 128 sectors is published in kilobytes, 128 / 2 = 64.
  EXPECT_EQ(value(ld, "vqxIdeLogicalDriveStripeSize"), "64");
  // One byte per disk, numbered from 1: drives 0 and 2 become 1 and 3, and spare drive 1 becomes
  // 2. Numbering from 0 would put a NUL in the string, where item_text() stops.
  EXPECT_EQ(value(ld, "vqxIdeLogicalDriveDiskIds"), "\x01\x03");
  EXPECT_EQ(value(ld, "vqxIdeLogicalDriveSpareIds"), "\x02");
  EXPECT_EQ(value(ld, "vqxIdeLogicalDriveRebuildingDisk"), "-1");

  EXPECT_EQ(value("ide/disk.1.3", "vqxIdeAtaDiskSerialNumber"), "662201234569");
  EXPECT_EQ(value("ide/disk.1.3", "vqxIdeAtaDiskTransferMode"), "14");
  EXPECT_EQ(value("ide/disk.1.3", "vqxIdeAtaDiskChannel"), "3");
  EXPECT_EQ(value("ide/disk.1.3", "vqxIdeAtaDiskLogicalDriveMember"), "2");
  EXPECT_EQ(value("ide/disk.1.2", "vqxIdeAtaDiskIsSpare"), "2");
  EXPECT_EQ(value("ide/disk.1.2", "vqxIdeAtaDiskLogicalDriveMember"), "3");
  // A plain disk beside the RAID controller keeps its own identity.
  EXPECT_EQ(value("ide/disk.3.1", "vqxIdeAtaDiskModel"), "WDC WD400BB-00CAA0");
  EXPECT_EQ(value("ide/disk.3.1", "vqxIdeAtaDiskLogicalDriveMember"), "3");
}

// The first poll sets the baseline without traps; each later step changes the array and checks
// which traps follow, and in which order.
TEST_P(IdeRaidTest, DegradeAndRebuildSendTraps) {
  start(std::string(kSystem) + with_gen(kRaid, GetParam()) + kDevices);
  ASSERT_EQ(agent_->poll(), 0);

  ctl({"ide", "raid-ld", "1", "degraded"});
  ctl({"ide", "raid-drive", "2", "failed"});
  ASSERT_EQ(agent_->poll(), 0);
  ASSERT_EQ(traps_.size(), 2u);
  EXPECT_EQ(traps_[0].id, kLogDrvTrap);
  EXPECT_EQ(traps_[0].name, "ide/trap14005.0");
  // The trap object carries the model and slot that RaidRecord starts with, not the model and slot
  // 5 published in cntrl.1.
  EXPECT_EQ(traps_[0].values["vqxIdeControllerModel"], "AMI Controller");
  EXPECT_EQ(traps_[0].values["vqxIdeControllerSlot"], "0");
  EXPECT_EQ(traps_[0].values["vqxIdeLogicalDriveIndex"], "1");
  EXPECT_EQ(traps_[0].values["vqxIdeLogicalDriveStatus"], "3");
  EXPECT_EQ(traps_[1].id, kDiskTrap);
  EXPECT_EQ(traps_[1].name, "ide/disk.1.3");
  EXPECT_EQ(traps_[1].values["vqxIdeAtaDiskStatus"], "4");
  EXPECT_EQ(value("ide/logdrv.1.1", "vqxIdeLogicalDriveCondition"), "3");
  // The controller stands at 3 like its logical drive, although member disk.1.3 is at 4. A failed
  // plain disk, by contrast, takes its controller to 4.
  EXPECT_EQ(value("ide/cntrl.1", "vqxIdeControllerOverallCondition"), "3");
  EXPECT_TRUE(fs::exists("ide/trap14005.0"));

  // The failed member is replaced and rebuilt.
  traps_.clear();
  ctl({"ide", "raid-drive", "2", "rebuilding"});
  ASSERT_EQ(agent_->poll(), 0);
  ASSERT_EQ(traps_.size(), 2u);
  EXPECT_EQ(traps_[0].id, kDiskTrap);
  // A disk being rebuilt counts as working again, so it returns to 2; the rebuild itself shows in
  // the logical drive's status 4.
  EXPECT_EQ(traps_[0].values["vqxIdeAtaDiskStatus"], "2");
  EXPECT_EQ(traps_[1].id, kLogDrvTrap);
  EXPECT_EQ(traps_[1].name, "ide/trap14005.1");
  EXPECT_EQ(traps_[1].values["vqxIdeLogicalDriveStatus"], "4");
  EXPECT_EQ(value("ide/logdrv.1.1", "vqxIdeLogicalDriveRebuildingDisk"), "3");

  // While the driver fails its requests the last data stands: no change, no trap.
  traps_.clear();
  ctl({"ide", "raid-fail", "on"});
  ctl({"ide", "raid-ld", "1", "online"});
  ASSERT_EQ(agent_->poll(), 0);
  EXPECT_TRUE(traps_.empty());
  ctl({"ide", "raid-fail", "off"});
  // The change made during the failure is not lost. This poll compares against the last good data,
  // sees the drive go from 4 to 2 and sends one trap; the disks have not changed.
  ASSERT_EQ(agent_->poll(), 0);
  ASSERT_EQ(traps_.size(), 1u);
  EXPECT_EQ(traps_[0].values["vqxIdeLogicalDriveStatus"], "2");
}

TEST_P(IdeRaidTest, FailingRaidDataStillPublishesThePlainDevices) {
  start(std::string(kSystem) + with_gen(kRaid, GetParam()) + kDevices);
  ctl({"ide", "raid-fail", "data"});  // probe and controller data answer, RAID data not
  ASSERT_EQ(agent_->poll(), 0);
  EXPECT_NE(agent_->raid_driver(), 0);
  // cntrl.1 is still created and still takes the first number, so the plain controllers stay 2 and
  // 3. Only the RAID disks and the logical drive are absent.
  EXPECT_EQ(files(), (std::vector<std::string>{"cd.2.1", "cd.3.3", "cntrl.1", "cntrl.2", "cntrl.3",
                                               "disk.3.1", "id.2.1", "id.3.3", "mib"}));
  // The RAID data is readable again on the second poll, but data seen for the first time is not a
  // change: the only trap expected is the one for hde.
  ctl({"ide", "raid-fail", "off"});
  ctl({"ide", "smart", "hde", "fail"});
  ASSERT_EQ(agent_->poll(), 0);
  ASSERT_EQ(traps_.size(), 1u);
  EXPECT_EQ(traps_[0].name, "ide/disk.3.1");
}

INSTANTIATE_TEST_SUITE_P(BothDriverGenerations, IdeRaidTest, ::testing::Values("new", "old"));

TEST_F(IdeAgentTest, CleanupRemovesObjectsButKeepsTrapFiles) {
  start(std::string(kSystem) + with_gen(kRaid, "new") + kDevices);
  ASSERT_EQ(agent_->poll(), 0);
  agent_->cleanup();
  EXPECT_FALSE(fs::exists("ide"));

  traps_.clear();
  // The second agent discards its traps, since only the files matter here. Its trap counter starts
  // again at 0, hence trap14005.0 below.
  agent_ = std::make_unique<Agent>([](obj_t*, const int*, int, const char*, int) { return 0; });
  ASSERT_EQ(agent_->init(), 0);
  ASSERT_EQ(agent_->poll(), 0);
  ctl({"ide", "raid-ld", "1", "critical"});
  ASSERT_EQ(agent_->poll(), 0);
  agent_->cleanup();
  // The trap file is left for whoever reads the trap, and so the directory stays as well. In the
  // first half no trap was sent and the directory went with the objects.
  EXPECT_EQ(files(), (std::vector<std::string>{"trap14005.0"}));
}

TEST_F(IdeAgentTest, NoHardwareAtAll) {
  // No lspci, no /proc/ide, no /dev/sda: only the "mib" object.
  setenv("TORVEX_SLOT_QUIET", "1", 1);
  // No simulator is started, so the test creates the registry directory itself; chdir() would fail
  // without it.
  fs::create_directories(root_.dir() + "/var/spool/torvex/storage/registry");
  ASSERT_EQ(chdir(registry_root_path()), 0);
  Agent agent(nullptr);
  ASSERT_EQ(agent.init(), 0);
  ASSERT_EQ(agent.poll(), 0);
  // The second poll takes the status pass, which must cope with having no controllers and no
  // disks.
  ASSERT_EQ(agent.poll(), 0);
  EXPECT_EQ(files(), (std::vector<std::string>{"mib"}));
}

TEST_F(IdeAgentTest, MalformedDriverFilesGiveEmptyValues) {
  // /proc/ide entries without device nodes: a CD-ROM whose identify text is cut
  // short and a disk whose text is not hex at all.
  fs::create_directories(root_.dir() + "/var/spool/torvex/storage/registry");
  root_.write_file("/proc/ide/hda/media", "cdrom\n");
  root_.write_file("/proc/ide/hda/identify", "85c0 0000 0000\n0000");
  root_.write_file("/proc/ide/hdb/media", "disk\n");
  root_.write_file("/proc/ide/hdb/identify", "this is no identify text");
  root_.write_file("/proc/ide/hdc/media", "");  // nothing we know: skipped
  ASSERT_EQ(chdir(registry_root_path()), 0);
  Agent agent(nullptr);
  ASSERT_EQ(agent.init(), 0);
  ASSERT_EQ(agent.poll(), 0);
  // hda and hdb get controller 1 although no PCI device is described, and it falls back to a
  // generic model name. hdc has an empty media file and leaves no object.
  EXPECT_EQ(files(), (std::vector<std::string>{"cd.1.1", "cntrl.1", "disk.1.2", "id.1.1", "mib"}));
  EXPECT_EQ(value("ide/cd.1.1", "vqxIdeAtapiDeviceModel"), "");
  EXPECT_EQ(value("ide/cd.1.1", "vqxIdeAtapiDeviceFwRev"), "");
  EXPECT_EQ(value("ide/cntrl.1", "vqxIdeControllerModel"), "Standard IDE Controller");
  // The disk cannot be opened, so it is published as failed from the first poll on instead of
  // being left out.
  EXPECT_EQ(value("ide/disk.1.2", "vqxIdeAtaDiskStatus"), "4");
  EXPECT_EQ(value("ide/disk.1.2", "vqxIdeAtaDiskCondition"), "4");
  EXPECT_EQ(value("ide/disk.1.2", "vqxIdeAtaDiskSerialNumber"), "");
  // -1 marks an unknown capacity, which keeps it apart from a real size of 0.
  EXPECT_EQ(value("ide/disk.1.2", "vqxIdeAtaDiskCapacity"), "-1");
}

}  // namespace
}  // namespace zagided
