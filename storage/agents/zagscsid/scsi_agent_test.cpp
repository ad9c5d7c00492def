// The SCSI agent's start-up and polls against the simulated server (PCI core
// and SCSI hardware served in this process through the device seam), with a
// stand-in ROM node for the slot map.
#include "storage/agents/zagscsid/scsi_agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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
#include "server/rom/rom.h"
#include "server/rom/testing/krom_standin.h"
#include "sim/simulator.h"

namespace zagscsid {
namespace {

namespace fs = std::filesystem;

// Two sym53c8xx hosts on the functions of one controller in slot 3, an
// aic7xxx host 10 at device 17 named by its PCI line and an aic7xxx host 11
// without one (named by its ordinal among the Adaptec controllers).
const char* kMachine = R"(
[system]
name = SCSI test server
devmem_size = 0x1000000
bios32 = 0xFD6A0
proc_vqxpci = yes

[pci 00:0e.0]
name = Symbios Logic 53C1010
vendor = 0x1000
device = 0x0021
class = 0x010000
cfg = 10: 01 e8 00 00
slot = 3

[pci 00:0e.1]
name = Symbios Logic 53C1010
vendor = 0x1000
device = 0x0021
class = 0x010000
cfg = 10: 01 e4 00 00

[pci 00:11.0]
name = Adaptec AIC-7899
vendor = 0x9005
device = 0x00c0
class = 0x010000
cfg = 10: 01 d8 00 00
slot = 2

[pci 00:12.0]
name = Adaptec AIC-7899
vendor = 0x9005
device = 0x00c0
class = 0x010000
cfg = 10: 01 d4 00 00
slot = 5

[scsi-host 0]
driver = sym53c8xx
pci = 00:0e.0
[scsi-host 1]
driver = sym53c8xx
pci = 00:0e.1
[scsi-host 10]
driver = aic7xxx
pci = 00:11.0
[scsi-host 11]
driver = aic7xxx
pci = 00:12.0
pci_line = no

[scsi-dev 0:0:0:0]
vendor = SEAGATE
product = ST318452LC
revision = 2002
serial = 3EV0A1B2
blocks = 35843670
minutes = 125
bytes_written = 0x100000200
corrected_write = 3
hard_read = 1

[scsi-dev 0:0:1:0]
vendor = IBM
product = DDYS-T36950M
revision = S96H
serial = AB12-34
blocks = 71132960
block_size = 520
defects = 8
defect_format = 5
prefail = no

[scsi-dev 0:0:4:0]
type = tape
vendor = TORVEX
product = 40/80GB DLT DRV
revision = 2C3A
serial = CX912F44
rewrites = 2
corrected_write = 1
corrected_read = 7
hard_read = 1
bytes_written = 400
bytes_read = 100

[scsi-dev 0:0:4:1]
type = changer
vendor = TORVEX
product = DLT AUTOLOADER
serial = AL55A03
elements = 6

[scsi-dev 0:0:9:0]
vendor = SEAGATE
product = ST318452LC
open = no

[scsi-dev 1:0:2:0]
type = tape
vendor = SONY
product = SDX-500C
revision = 0300
serial = 0100421
vendor_inquiry = no

[scsi-dev 1:0:3:0]
type = tape
vendor = SONY
product = SDX-400C
serial = 0100377
vendor_inquiry = no

[scsi-dev 1:0:4:0]
type = changer
vendor = TORVEX
product = SSL2020 LIBRARY
revision = 0217
serial = LIB0042
temperature = 1
hot_swap = 2
moves = 5

[scsi-dev 10:0:0:0]
vendor = QUANTUM
product = ATLAS10K3
serial = 184029A0
blocks = 143666192

[scsi-dev 11:0:1:0]
vendor = QUANTUM
product = ATLAS10K3
serial = 184029A1
blocks = 143666192
prefail = no
)";

// A trap as the agent sent it. The item values are copied as text while the trap callback runs, so
// a later poll that changes the same object cannot alter what a test compares.
struct Trap {
  int id;
  std::string name, text;
  std::vector<int> items;
  std::map<std::string, std::string> values;  // item name -> value text
};

// Turns one object item into text so that strings, raw bytes and integers can be compared in the
// same way. A string is bounded by its item size, since a value that fills its field need not end
// in a zero byte.
std::string item_text(const obj_t* obj, int item) {
  const info_t& info = obj->info()[item];
  if (info.type == ITEM_STRING) return std::string(info.value(), strnlen(info.value(), info.size));
  if (info.type == ITEM_RAW) {
    std::string s;
    // The cast to an unsigned byte keeps values above 127 from printing as negative numbers. Two
    // four-byte drive entries come out as "3 2 2 0 3 2 3 0".
    for (int i = 0; i < info.bytes_inuse; ++i) s += (i ? " " : "") + std::to_string(std::uint8_t(info.value()[i]));
    return s;
  }
  // Other item types are read as a four-byte integer. The copy avoids reading an int through a
  // character pointer that may not be aligned for it.
  int v;
  std::memcpy(&v, info.value(), 4);
  return std::to_string(v);
}

class ScsiAgentTest : public ::testing::Test {
 protected:
  // Closes any ROM handle left open in this process before the test, so that a slot map from an
  // earlier test cannot be used here. TearDown undoes both steps.
  void SetUp() override {
    close_krom();
    setenv("TORVEX_ROM_RETRY_MS", "1", 1);
  }
  // Brings up the world the agent expects, in order: simulated hardware, optional ROM map,
  // registry directory, then the agent itself. It does not call init(), so each test can check
  // that result on its own.
  void start(const std::string& profile, bool with_slot_map = false) {
    sim_ = std::make_unique<torvex::sim::Simulator>(torvex::sim::Profile::parse(profile),
                                                    std::vector<std::string>{"pci", "scsi"});
    sim_->start();
    if (with_slot_map) {
      // Slot 3: functions 0 and 1 on buses 5 and 6; slot 2, device 17: bus 2.
      krom_ = std::make_unique<torvex::testing::KromServer>(
          std::map<std::string, std::vector<unsigned char>>{{"JXHSPT", {5, 3, 0x70, 6, 3, 0x71, 2, 2, 0x88}}});
    }
    fs::create_directories(root_.path("/var/spool/torvex/storage/registry"));
    // The agent names its objects relative to the working directory, so this change must come
    // before the directory is created and before the agent runs. files() and value() rely on it
    // too.
    ASSERT_EQ(chdir(registry_root_path()), 0);
    create_dir(kRegistryDir, 1);
    // Stands in for the real trap sender. It receives item indexes, not values, so it looks each
    // one up in the object at once and stores it under the item's name. Returning 0 reports
    // success to the agent.
    agent_ = std::make_unique<Agent>([this](obj_t* obj, const int* items, int n, const char* text, int id) {
      Trap t{id, obj->name, text, std::vector<int>(items, items + n), {}};
      for (int i = 0; i < n; ++i) t.values[obj->info()[items[i]].name] = item_text(obj, items[i]);
      traps_.push_back(t);
      return 0;
    });
  }
  void TearDown() override {
    agent_.reset();
    krom_.reset();
    if (sim_) sim_->stop();
    close_krom();
    unsetenv("TORVEX_ROM_RETRY_MS");
    chdir("/");
  }

  // Reads an item back through the registry rather than from the agent's memory, so a test sees
  // what the agent published. A missing file or item gives a marker text, which makes the failed
  // comparison explain itself. The object obtained here is released before returning.
  static std::string value(const std::string& file, const std::string& item) {
    obj_t* obj = get_obj(("scsi/" + file).c_str());
    if (obj == nullptr) return "<no file " + file + ">";
    const int i = get_item_num(item.c_str(), obj);
    std::string v = i < 0 ? "<no item>" : item_text(obj, i);
    free_obj(obj);
    return v;
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with a fixed list.
  static std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("scsi")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Changes one property of a simulated device, named by host:channel:id:lun. The agent is not
  // told; the change shows when a later poll queries the device.
  void set(const std::string& dev, const std::string& key, const std::string& v) {
    sim_->run_command({"scsi", "set", dev, key, v});
  }
  // Polls once and returns the traps of that poll.
  std::vector<Trap> poll() {
    // Traps of earlier polls, and any sent during init(), are dropped so that the result belongs
    // to this one poll.
    traps_.clear();
    EXPECT_EQ(agent_->poll(), 0);
    return traps_;
  }

  // Declared first, so it is destroyed last, after the members that work inside it.
  torvex::testing::TempRoot root_;
  std::unique_ptr<torvex::sim::Simulator> sim_;
  std::unique_ptr<torvex::testing::KromServer> krom_;
  std::unique_ptr<Agent> agent_;
  std::vector<Trap> traps_;
};

// Checks the complete start-up result on a mixed machine: the exact set of object files, then
// selected items of each kind, and finally that a first poll of unchanged hardware sends nothing.
TEST_F(ScsiAgentTest, StartUpFindsControllersDevicesAndWritesEveryObject) {
  start(kMachine);
  ASSERT_EQ(agent_->init(), Agent::Start::kReady);
  // Without a slot map the bus index is function + 1. The disk whose node
  // does not open is not found; the autoloader makes no objects of its own.
  EXPECT_EQ(files(), (std::vector<std::string>{
                         "ha.2.1", "ha.3.1", "ha.3.2", "ha.5.1", "hd.2.1.0", "hd.3.1.0", "hd.3.1.1", "hd.5.1.1",
                         "id.2.1.0", "id.3.1.0", "id.3.1.1", "id.3.1.4", "id.3.2.2", "id.3.2.3", "id.3.2.4",
                         "id.5.1.1", "mib", "tapecounter.3.1.4.0", "tapecounter.3.2.2.0", "tapecounter.3.2.3.0",
                         "tapelib.3.2.4.0", "tapephy.3.1.4.0", "tapephy.3.2.2.0", "tapephy.3.2.3.0"}));
  EXPECT_EQ(value("mib", "vqxScsiMibRevMinor"), "24");
  // The configuration bytes 01 e4 hold the I/O flag in bit 0. Clearing it and placing the second
  // byte above gives 0xe400.
  EXPECT_EQ(value("ha.3.2", "vqxScsiCntlrBaseIOAddr"), std::to_string(0xe400));
  // Device 0x0021 is not in the model table for vendor 0x1000, so it gets the default model 1,
  // while the Adaptec device 0x00c0 has its own model, 12.
  EXPECT_EQ(value("ha.3.1", "vqxScsiCntlrModel"), "1");
  EXPECT_EQ(value("ha.2.1", "vqxScsiCntlrModel"), "12");
  EXPECT_EQ(value("ha.2.1", "vqxScsiCntlrBusWidth"), "3");

  // Several expected values are derived. The size 17501 is 35843670 blocks of 512 bytes in MiB,
  // rounded down. The serial number AB12-34 is cut at the hyphen. The tape's 9 total errors are 1
  // corrected write, 7 corrected reads and 1 hard read, and its 500 bytes are 400 written plus 100
  // read. The temperature 3 and hot swap 4 are the table values for raw codes 1 and 2.
  struct Item {
    const char *file, *item, *value;
  } items[] = {
      {"hd.3.1.0", "vqxScsiPhyDrvModel", "ST318452LC      "},
      {"hd.3.1.0", "vqxScsiPhyDrvVendor", "SEAGATE"},
      {"hd.3.1.0", "vqxScsiPhyDrvSize", "17501"},
      {"hd.3.1.0", "vqxScsiPhyDrvPreFailMonitoring", "3"},
      {"hd.3.1.0", "vqxScsiPhyDrvStatsPreserved", "3"},
      {"hd.3.1.0", "vqxScsiPhyDrvLowWriteSectors", "8388609"},  // 2^32 + 512 bytes
      {"hd.3.1.0", "vqxScsiPhyDrvRecvWriteErrs", "3"},
      {"hd.3.1.0", "vqxScsiPhyDrvHardReadErrs", "1"},
      {"hd.3.1.0", "vqxScsiPhyDrvServiceHours", "-1"},  // read by the polls
      {"hd.3.1.0", "vqxScsiPhyDrvSeekErrs", "-1"},
      {"hd.3.1.1", "vqxScsiPhyDrvSize", "35275"},        // 520-byte blocks
      {"hd.3.1.1", "vqxScsiPhyDrvSerialNum", "AB12"},
      {"hd.3.1.1", "vqxScsiPhyDrvUsedReallocs", "8"},
      {"hd.3.1.1", "vqxScsiPhyDrvPreFailMonitoring", "2"},
      {"id.3.1.0", "vqxScsiTargetType", "2"},
      {"id.3.1.0", "vqxScsiTargetNegWidth", "16"},
      {"tapephy.3.1.4.0", "vqxTapePhyDrvName", "TORVEX   40/80GB DLT DRV "},
      {"tapephy.3.1.4.0", "vqxTapePhyDrvType", "17"},
      {"tapephy.3.1.4.0", "vqxTapePhyDrvMagSize", "6"},  // from the autoloader at LUN 1
      {"tapephy.3.1.4.0", "vqxTapePhyDrvLibraryDrive", "3"},
      {"tapephy.3.1.4.0", "vqxTapePhyDrvCleanReq", "3"},
      {"tapephy.3.1.4.0", "vqxTapePhyDrvStatus", "2"},
      {"tapephy.3.2.2.0", "vqxTapePhyDrvName", "SDX-500C        "},  // standard INQUIRY fallback
      {"tapephy.3.2.2.0", "vqxTapePhyDrvType", "15"},
      {"tapephy.3.2.2.0", "vqxTapePhyDrvLibraryDrive", "2"},
      {"tapephy.3.2.3.0", "vqxTapePhyDrvType", "14"},
      {"tapecounter.3.1.4.0", "vqxTapeCountersReWrites", "2"},
      {"tapecounter.3.1.4.0", "vqxTapeCountersTotalErrors", "9"},
      {"tapecounter.3.1.4.0", "vqxTapeCountersTotalBytes", "500"},
      {"id.3.1.4", "vqxScsiTargetModel", "TORVEX   40/80GB "},
      {"id.3.1.4", "vqxScsiTargetType", "3"},
      {"tapelib.3.2.4.0", "vqxTapeLibraryName", "TORVEX  SSL2020 LIBRARY "},
      {"tapelib.3.2.4.0", "vqxTapeLibraryDriveList", "3 2 2 0 3 2 3 0"},
      {"tapelib.3.2.4.0", "vqxTapeLibraryStatMoves", "5"},
      {"tapelib.3.2.4.0", "vqxTapeLibraryDoorStatus", "2"},
      {"tapelib.3.2.4.0", "vqxTapeLibraryTemperature", "3"},
      {"tapelib.3.2.4.0", "vqxTapeLibraryHotSwap", "4"},
      {"tapelib.3.2.4.0", "vqxTapeLibraryStatHours", "-1"},
      {"id.3.2.4", "vqxScsiTargetType", "10"},
      {"id.3.2.4", "vqxScsiTargetTypeExtended", "4"},
      {"hd.2.1.0", "vqxScsiPhyDrvSerialNum", "184029A0"},
      {"hd.5.1.1", "vqxScsiPhyDrvSerialNum", "184029A1"},
  };
  // The file and item names are added to the failure message, because the loop would otherwise
  // report the same source line for each row.
  for (const auto& i : items) EXPECT_EQ(value(i.file, i.item), i.value) << i.file << " " << i.item;

  // The first poll reads the failure-prediction page; nothing changed.
  EXPECT_TRUE(poll().empty());
  // The simulated disk reports 125 minutes, which is 2 whole hours. Until this poll the item held
  // -1.
  EXPECT_EQ(value("hd.3.1.0", "vqxScsiPhyDrvServiceHours"), "2");
  EXPECT_EQ(value("mib", "vqxScsiMibCondition"), "2");
}

// Repeats the start-up with a ROM map to show that its bus indexes replace the function-based ones
// in the names of controllers, disks and libraries alike.
TEST_F(ScsiAgentTest, BusIndexesComeFromTheRomSlotMap) {
  start(kMachine, true);
  ASSERT_EQ(agent_->init(), Agent::Start::kReady);
  const auto f = files();
  // ha.5.1 is the mixed case: device 18 gives device-function number 0x90, which the map lacks, so
  // its index is function 0 plus 1 even though a map was read.
  for (const char* name : {"ha.3.5", "ha.3.6", "ha.2.2", "ha.5.1", "hd.3.5.0", "tapelib.3.6.4.0", "hd.2.2.0"})
    EXPECT_NE(std::find(f.begin(), f.end(), name), f.end()) << name;
  EXPECT_EQ(krom_->rom->calls(), 1) << "the map is read once";
  // The bus index also goes into the second byte of each four-byte drive entry, so here it is 6
  // where the run without a map has 2.
  EXPECT_EQ(value("tapelib.3.6.4.0", "vqxTapeLibraryDriveList"), "3 6 2 0 3 6 3 0");
}

// Walks one agent through a long series of changes. Each step starts from the state the previous
// one left, so steps cannot be reordered or removed without checking the ones after them.
TEST_F(ScsiAgentTest, StateChangesGiveTheirTrapsAtTheNextPoll) {
  start(kMachine);
  ASSERT_EQ(agent_->init(), Agent::Start::kReady);
  // Sets the baseline: later polls compare with the states seen here, so a trap after this line
  // comes from a change made by the test.
  ASSERT_TRUE(poll().empty());

  // A disk that stops answering: one 5017, failed, and the roll-up.
  set("0:0:0:0", "answer", "no");
  auto t = poll();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].id, 5017);
  EXPECT_EQ(t[0].name, "scsi/hd.3.1.0");
  EXPECT_EQ(t[0].text, "SCSI Physical Drive Status Changed: Status is now Failed\n");
  // The order matters as well as the set, since the items travel in the trap in this sequence,
  // with the changed status first.
  EXPECT_EQ(t[0].items, (std::vector<int>{8, 0, 1, 2, 5, 3, 4, 29}));
  EXPECT_EQ(t[0].values["vqxScsiPhyDrvStatus"], "3");
  EXPECT_EQ(t[0].values["vqxScsiPhyDrvSerialNum"], "3EV0A1B2");
  // Status 3 maps to condition 4. The roll-up carries that to the disk's own controller and the
  // MIB, while the second controller stays at 2.
  EXPECT_EQ(value("hd.3.1.0", "vqxScsiPhyDrvCondition"), "4");
  EXPECT_EQ(value("ha.3.1", "vqxScsiCntlrCondition"), "4");
  EXPECT_EQ(value("ha.3.2", "vqxScsiCntlrCondition"), "2");
  EXPECT_EQ(value("mib", "vqxScsiMibCondition"), "4");
  // The disk is still failed, but its status equals that of the previous poll, so the trap is not
  // repeated.
  EXPECT_TRUE(poll().empty());
  set("0:0:0:0", "answer", "yes");
  t = poll();
  // Recovery is a status change too, so it sends the same trap with status 2.
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].values["vqxScsiPhyDrvStatus"], "2");
  EXPECT_EQ(value("mib", "vqxScsiMibCondition"), "2");

  // Predictive failure: status 8, degraded.
  set("0:0:0:0", "prediction", "failure");
  t = poll();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].text, "SCSI Physical Drive Status Changed: Status is now Predictive Failure\n");
  EXPECT_EQ(value("hd.3.1.0", "vqxScsiPhyDrvCondition"), "3");
  EXPECT_EQ(value("ha.3.1", "vqxScsiCntlrCondition"), "3");
  set("0:0:0:0", "prediction", "none");
  // Going back from predictive failure to OK sends one trap, which clears the ground for the tape
  // steps.
  EXPECT_EQ(poll().size(), 1u);

  // Cleaning required: one 5008, none the poll after; then the cleaning tape.
  set("0:0:4:0", "clean", "required");
  t = poll();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].id, 5008);
  // The number in the text is 3, matching the degraded condition, while the item sent along holds
  // 2, the value for cleaning required.
  EXPECT_EQ(t[0].text, "Tape drive cleaning required: Status is now 3\n");
  EXPECT_EQ(t[0].items, std::vector<int>{8});
  EXPECT_EQ(t[0].values["vqxTapePhyDrvCleanReq"], "2");
  EXPECT_TRUE(poll().empty());
  set("0:0:4:0", "clean", "both");
  t = poll();
  // Cleaning was already required at the last poll, so only the newly raised request for a
  // cleaning tape is reported.
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].id, 5009);
  EXPECT_EQ(t[0].items, std::vector<int>{9});
  set("0:0:4:0", "clean", "none");
  // Dropping the cleaning requests sends nothing, unlike a change of drive status. The
  // controller's condition still returns to 2.
  EXPECT_TRUE(poll().empty());
  EXPECT_EQ(value("ha.3.1", "vqxScsiCntlrCondition"), "2");

  // The vendor page failing: the drive fails (5019), and recovers.
  set("0:0:4:0", "vendor_page", "no");
  t = poll();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].id, 5019);
  EXPECT_EQ(t[0].text, "Tape Drive Status Changed: Status is now 4\n");
  EXPECT_EQ(t[0].items, (std::vector<int>{0, 1, 2, 3, 11, 13, 7, 14}));
  // A failed drive counts as condition 4 in its controller's roll-up, worse than the 3 that a
  // cleaning request gives.
  EXPECT_EQ(value("ha.3.1", "vqxScsiCntlrCondition"), "4");
  set("0:0:4:0", "vendor_page", "yes");
  EXPECT_EQ(poll().size(), 1u);

  // A drive busy with a backup counts as ok: no trap; its counters stay.
  set("0:0:4:0", "rewrites", "40");
  set("0:0:4:0", "open", "busy");
  EXPECT_TRUE(poll().empty());
  EXPECT_EQ(value("tapephy.3.1.4.0", "vqxTapePhyDrvStatus"), "2");
  // The simulated count is already 40, but a busy drive cannot be read, so the last value read
  // stays in the object until the drive opens again.
  EXPECT_EQ(value("tapecounter.3.1.4.0", "vqxTapeCountersReWrites"), "2");
  set("0:0:4:0", "open", "yes");
  EXPECT_TRUE(poll().empty());
  EXPECT_EQ(value("tapecounter.3.1.4.0", "vqxTapeCountersReWrites"), "40");

  // Library door 2, 3, 2: 5013 then 5014; the state: 5018; the move counter.
  set("1:0:4:0", "door", "open");
  t = poll();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].id, 5013);
  EXPECT_EQ(t[0].text, "Tape library LIB0042 door opened");
  EXPECT_EQ(t[0].values["vqxTapeLibrarySerialNumber"], "LIB0042");
  set("1:0:4:0", "door", "closed");
  t = poll();
  ASSERT_EQ(t.size(), 1u);
  // The trap depends on the previous door value as well as the new one: 3 to 2 is a closing, while
  // the steps through 4 below are silent.
  EXPECT_EQ(t[0].id, 5014);
  set("1:0:4:0", "door", "none");  // 2 to 4: no trap, nor 4 to 3
  EXPECT_TRUE(poll().empty());
  set("1:0:4:0", "door", "open");
  EXPECT_TRUE(poll().empty());
  set("1:0:4:0", "state", "degraded");
  set("1:0:4:0", "moves", "9");
  t = poll();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].id, 5018);
  // Library and tape status traps give the number of the state, where the disk trap gives its
  // name.
  EXPECT_EQ(t[0].text, "Tape Library Status Changed: Status is now 3\n");
  EXPECT_EQ(t[0].values["vqxTapeLibraryName"], "TORVEX  SSL2020 LIBRARY ");
  EXPECT_EQ(value("tapelib.3.2.4.0", "vqxTapeLibraryStatMoves"), "9");
  // Libraries take no part in the controller's condition.
  EXPECT_EQ(value("ha.3.2", "vqxScsiCntlrCondition"), "2");
}

// The machine's one PCI device has a network class code, so init() must stop early. The empty
// directory made by start() has to stay empty.
TEST_F(ScsiAgentTest, NoControllerMeansNoObject) {
  start("[system]\nname = bare\n[pci 00:02.0]\nvendor = 0x8086\ndevice = 0x1229\nclass = 0x020000\n");
  EXPECT_EQ(agent_->init(), Agent::Start::kNoController);
  EXPECT_TRUE(files().empty());
}

// Covers both outcomes for the shared "stsys" directory: kept while another agent's file is in it,
// removed once it is empty.
TEST_F(ScsiAgentTest, CleanupRemovesTheObjectsAndLeavesOtherAgentsFiles) {
  start(kMachine);
  ASSERT_EQ(agent_->init(), Agent::Start::kReady);
  fs::create_directories("stsys");
  // The temporary stream closes at the end of the statement, so the file is complete before
  // cleanup() looks at the directory.
  std::ofstream("stsys/box.1") << "x";
  EXPECT_EQ(agent_->cleanup(), 0);
  EXPECT_FALSE(fs::exists("scsi"));
  EXPECT_TRUE(fs::exists("stsys/box.1"));
  fs::remove("stsys/box.1");
  // This second call also runs with the agent's own directory already gone, which must not make it
  // fail.
  ASSERT_EQ(agent_->cleanup(), 0);
  EXPECT_FALSE(fs::exists("stsys"));
}

}  // namespace
}  // namespace zagscsid
