// The fibre-channel array agent's trap checks and trap objects: which status
// changes raise which trap (first-seen thresholds, one-way rules), the trap
// objects' names, running numbers, sizes and values, the texts and item
// lists, and the numbers the senders drop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/lib.h"
#include "platform/testing/temp_root.h"
#include "storage/agents/zagfcad/fca_objects.h"
#include "storage/agents/zagfcad/fca_traps.h"

namespace {

namespace fs = std::filesystem;

// What the sender received, held as copies because the trap object is freed as soon as the sender
// returns.
struct Sent {
  int trap;
  std::string name;
  std::vector<int> items;
  std::string text;
  unsigned data_size;
};

// Puts one box with one entity of each kind into the global box list and records every trap that
// reaches the sender. Tests change a field and run another check.
class FcaTraps : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(std::string(registry_root_path()) + "/fca");
    // The relative paths used by the tests, such as "fca/traphost.0", resolve from here.
    ASSERT_EQ(chdir(registry_root_path()), 0);
    // The numbers are global and would otherwise run on from the test before, so that no name
    // could be expected to end in .0.
    FcaResetTrapNumbers();
    // The lambda holds this fixture's address, so it must be taken out again before the fixture
    // goes.
    FcaSetTrapSender([this](obj_t* o, const int* items, int n, const char* text, int trap) {
      sent_.push_back({trap, o->name, std::vector<int>(items, items + n), text, o->data_size});
      return 0;
    });
    // Zeroed memory makes every old value 0, which the checks take as not yet seen. It runs no
    // constructors, hence the lists are created one by one below.
    box_ = static_cast<FCA_LL_FCA_BOX*>(std::calloc(1, sizeof(FCA_LL_FCA_BOX)));
    box_->pLogDrvList = new std::vector<std::unique_ptr<FCA_LL_LOG_DRV>>;
    box_->pPhysDrvList = new std::vector<std::unique_ptr<FCA_LL_PHYS_DRV>>;
    box_->pSpareDrvList = new std::vector<std::unique_ptr<FCA_LL_SPARE_DRV>>;
    box_->Box.ChassisReg.chassisIndex = 1;
    DefaultSs2Box(&box_->Box);
    std::strcpy(box_->Box.ChassisReg.chassisName, "Shelf one");
    box_->pArrayData[0] = new FCA_LL_ARRAY_DATA;
    box_->pLogDrvList->push_back(std::make_unique<FCA_LL_LOG_DRV>());
    box_->pPhysDrvList->push_back(std::make_unique<FCA_LL_PHYS_DRV>());
    box_->pSpareDrvList->push_back(std::make_unique<FCA_LL_SPARE_DRV>());
    // CheckFcaTraps takes its boxes from list 1, so only an inserted box is seen.
    LlInsertSs2Box(1, &box_->Box);
    // Every entity in a good state, as a refresh leaves it.
    log().logDrvStatus = 2, log().logDrvIndex = 1;
    phy().phyDrvStatus = 2;
    spare().spareStatus = 2;
    cntlr().cntlrStatus = 2, cntlr().cntlrCurrentRole = 3;
    // 3 is the highest accelerator status that is silent at first sight. Bad data and battery
    // stand on values other than 3 and 4, the two that raise their traps.
    accel().accelStatus = 3, accel().accelBadData = 2, accel().accelBatteryStatus = 2;
    for (auto& p : box_->Box.PwrBayReg) p.powerSupplyStatus = 3;
    box_->Box.FanReg[0].fanModuleStatus = 3;
    for (auto& t : box_->Box.TempReg) t.tempSensorStatus = 2;
    box_->Box.ChassisReg.chassisRsoStatus = 2;
    box_->Box.BackplaneReg[0].backplaneIsNotPresent = 0;
    box_->Box.BackplaneReg[0].backplaneFanStatus = 3;
    // With no host controllers, that loop has nothing to do in these tests.
    head_.HostCntlrList.clear();
  }
  void TearDown() override {
    // Cleared first, so that nothing can call into the fixture while it is being taken apart.
    FcaSetTrapSender(nullptr);
    // The list is global, so the box leaves it before its memory is released.
    LlRemoveSs2Box(1, &box_->Box);
    delete box_->pArrayData[0];
    delete box_->pLogDrvList;
    delete box_->pPhysDrvList;
    delete box_->pSpareDrvList;
    // Matches the calloc in SetUp, while the parts made with new are deleted above.
    std::free(box_);
    // Leaves the directory before root_ is destroyed, which happens after TearDown.
    chdir("/");
  }
  // The accessors return references into the live box, so an assignment through them is what the
  // next check sees.
  VQX_FCA_LOGICAL& log() { return box_->pLogDrvList->front()->LogDrvReg; }
  VQX_FCA_PHYSICAL& phy() { return box_->pPhysDrvList->front()->PhysDrvReg; }
  VQX_FCA_SPARE& spare() { return box_->pSpareDrvList->front()->SpareDrvReg; }
  VQX_FCA_CNTLR& cntlr() { return box_->pArrayData[0]->ArrayReg; }
  VQX_FCA_ACCEL& accel() { return box_->pArrayData[0]->AccelReg; }
  // Returns the numbers of one pass in sending order. Traps dropped by the senders do not appear,
  // and sent_ keeps the details until the next call.
  std::vector<int> check() {
    sent_.clear();
    CheckFcaTraps(&head_);
    std::vector<int> out;
    for (const auto& s : sent_) out.push_back(s.trap);
    return out;
  }

  torvex::testing::TempRoot root_;
  FCA_LL_HEAD head_;
  FCA_LL_FCA_BOX* box_ = nullptr;
  std::vector<Sent> sent_;
};

TEST(FcaTrapRule, DueWhenChangedAndKnownOrBadAtFirstSight) {
  EXPECT_FALSE(FcaTrapDue(2, 2, false));
  EXPECT_FALSE(FcaTrapDue(3, 3, true));
  EXPECT_FALSE(FcaTrapDue(2, 0, false)) << "first seen in a good state";
  EXPECT_TRUE(FcaTrapDue(3, 0, true)) << "first seen in a bad state";
  EXPECT_TRUE(FcaTrapDue(2, 3, false)) << "a change back to good";
}

TEST_F(FcaTraps, GoodAtFirstSightRaisesNothing) {
  // The first pass stores the good values as old ones, the second finds them equal: two different
  // reasons for silence.
  EXPECT_EQ(check(), std::vector<int>{});
  EXPECT_EQ(check(), std::vector<int>{}) << "a poll with no change";
}

TEST_F(FcaTraps, BadAtFirstSightRaisesByEachThreshold) {
  // No check has run yet, so the old values are 0 and only the thresholds decide. Each value is
  // one above its limit, apart from the physical drive, which sits on it.
  log().logDrvStatus = 3;
  phy().phyDrvStatus = 3;  // not above 3: nothing
  spare().spareStatus = 3;
  box_->Box.TempReg[1].tempSensorStatus = 3;
  box_->Box.PwrBayReg[0].powerSupplyStatus = 4;
  box_->Box.FanReg[0].fanModuleStatus = 4;
  box_->Box.ChassisReg.chassisRsoStatus = 7;
  accel().accelStatus = 4;
  // The order is that of the walk through the box: accelerator, logical drive, spare, power
  // supply, fan, temperature, and the server option last.
  EXPECT_EQ(check(), (std::vector<int>{16017, 16022, 16002, 8021, 8020, 8019, 8025}));
  EXPECT_EQ(log().logDrvOldStatus, 3) << "the old value follows";
  EXPECT_EQ(log().logDrvStatusTrapCount, 1);
}

TEST_F(FcaTraps, LaterChangesAndOneWayRules) {
  // Makes the good values known, so the changes below are due because of a known old value and not
  // because of a threshold.
  check();
  log().logDrvStatus = 3;
  EXPECT_EQ(check(), std::vector<int>{16022});
  // 2 is a good status, yet the change from 3 is reported because the old value is not 0.
  log().logDrvStatus = 2;
  EXPECT_EQ(check(), std::vector<int>{16022}) << "and back";
  EXPECT_EQ(log().logDrvStatusTrapCount, 2);

  phy().phyDrvStatus = 4;
  EXPECT_EQ(check(), std::vector<int>{16016});
  EXPECT_EQ(box_->pPhysDrvList->front()->bDataStatus, 0) << "the check ends the poll's statistics";

  accel().accelBatteryStatus = 4;
  EXPECT_EQ(check(), std::vector<int>{16019});
  accel().accelBatteryStatus = 2;
  EXPECT_EQ(check(), std::vector<int>{}) << "the battery trap only towards 4";
  accel().accelBadData = 3;
  EXPECT_EQ(check(), std::vector<int>{16018});

  // Role 4 to 3 is counted; its trap is one of those the sender drops.
  cntlr().cntlrCurrentRole = 4;
  // This pass is needed to store 4 as the old role. Without it the next one would see no step from
  // 4 to 3.
  check();
  cntlr().cntlrCurrentRole = 3;
  EXPECT_EQ(check(), std::vector<int>{});
  EXPECT_EQ(cntlr().cntlrActiveTrapCount, 1);
  cntlr().cntlrCurrentRole = 4;
  check();
  EXPECT_EQ(cntlr().cntlrActiveTrapCount, 1) << "3 to 4 is no trap";

  // A backplane's fan: counted, then dropped by the storage-box sender.
  ::testing::internal::CaptureStderr();
  box_->Box.BackplaneReg[0].backplaneFanStatus = 4;
  EXPECT_EQ(check(), std::vector<int>{});
  // 0x1f56 is 8022, the number for a backplane's fan.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Trap 0x1f56 not sent \n");
  EXPECT_EQ(box_->Box.BackplaneReg[0].backplaneFanStatusTrapCount, 1);
  box_->Box.BackplaneReg[1].backplaneFanStatus = 5;  // not present: never checked
  EXPECT_EQ(check(), std::vector<int>{});
}

TEST_F(FcaTraps, TrapObjectsTextsAndItems) {
  // Stores the good values first, so the next pass holds just the two changes made below.
  check();
  log().logDrvStatus = 3;
  std::strcpy(log().logDrvSsBoxName, "Shelf one");
  log().logDrvSsBoxTime = 77;
  phy().phyDrvStatus = 6, phy().phyDrvBusNumber = 2, phy().phyDrvBay = 5;
  std::strcpy(phy().phyDrvModel, "TORVEX BD03695A27");
  check();
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].name, "fca/trapldstatus.0");
  EXPECT_EQ(sent_[0].data_size, 536u);
  EXPECT_EQ(sent_[0].items, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sent_[0].text, "Logical drive status change.\nStatus is now 3 for logical drive 1\n");
  EXPECT_EQ(sent_[1].name, "fca/trapphysstatus.0");
  // Four texts and five numbers: 4 * 256 + 5 * 4 = 1044.
  EXPECT_EQ(sent_[1].data_size, 1044u);
  EXPECT_EQ(sent_[1].items, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(sent_[1].text, "Physical drive status change.\nStatus is now 6 for a physical drive on bus 2, bay 5\n");
  // The object's file stays after the send, with the values.
  obj_t* o = get_obj("fca/trapldstatus.0");
  // The sent object was already freed, so this one is read back and must be freed separately.
  ASSERT_NE(o, nullptr);
  EXPECT_STREQ(o->info()[0].value(), "Shelf one");
  // Items 1 and 4 are the box time and the drive status, so this also tests that rows and values
  // are paired in the same order.
  EXPECT_EQ(obj_get_int(o, 1), 77);
  EXPECT_EQ(obj_get_int(o, 4), 3);
  free_obj(o);
  // The physical drive stays at 6, so the only trap of this pass is the logical drive's second
  // one.
  log().logDrvStatus = 2;
  check();
  EXPECT_EQ(sent_.at(0).name, "fca/trapldstatus.1") << "one running number per name";

  // The sizes follow from the rows alone: trapss2fan has three texts and three numbers, 3 * 256 +
  // 3 * 4 = 780.
  struct {
    const char* name;
    unsigned size;
  } sizes[] = {{"trapsparestatus", 272}, {"trapaccel", 536},  {"traparraystatus", 532},
               {"trapss2pwr", 1040},     {"trapss2fan", 780}, {"trapss2temp", 272}, {"trapss2rso", 268}};
  // One zeroed buffer serves as every record type, as the builder only reads fields from it. It
  // must stay at least as large as the largest record.
  const uint8_t record[4096] = {};
  for (const auto& s : sizes) {
    obj_t* t = FcaMakeTrapObject(s.name, record);
    ASSERT_NE(t, nullptr) << s.name;
    EXPECT_EQ(t->data_size, s.size) << s.name;
    // These objects are in no list, so nobody else releases them.
    free_obj(t);
  }

  // Texts of the storage-box senders, and the numbers they drop.
  sent_.clear();
  VQX_SS2_CHASSIS c{};
  // 1 lies below the first known text and gives empty brackets, while 12 picks the eleventh text,
  // at index 10.
  c.chassisRsoStatus = 1;
  SendSs2Trap(8025, &c);
  c.chassisRsoStatus = 12;
  SendSs2Trap(8025, &c);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].text, "Redundant Server Option Status Change.\nStorage system redundant server option status changed to <>");
  EXPECT_NE(sent_[1].text.find("<standby server is running after the failure of primary>"), std::string::npos);
  VQX_SS2_PWR p{};
  p.powerSupplyStatus = 4;
  SendSs2Trap(8021, &p);
  // Item 3, the UPS status, is missing because this trap is about the supply's own status.
  EXPECT_EQ(sent_.back().items, (std::vector<int>{0, 1, 2, 4, 5, 6, 7}));
  ::testing::internal::CaptureStderr();
  sent_.clear();
  SendFcaTrap(16021, record);
  SendFcaTrap(16014, record);
  SendSs2Trap(8023, record);
  // Only 8023, which is 0x1f57, leaves a line. The two array numbers before it are dropped
  // silently.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Trap 0x1f57 not sent \n");
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(fs::exists("fca/traphost.0"));
}

TEST_F(FcaTraps, EverySendersObjectTextAndItems) {
  VQX_FCA_SPARE sp{};
  sp.spareStatus = 3, sp.spareBusNumber = 2;
  VQX_FCA_ACCEL ac{};
  ac.accelStatus = 4;
  VQX_FCA_CNTLR ct{};
  ct.cntlrStatus = 3;
  VQX_SS2_PWR pw{};
  pw.powerSupplyUpsStatus = 4;
  VQX_SS2_TEMP te{};
  te.tempSensorStatus = 3;
  VQX_SS2_FAN fa{};
  fa.fanModuleStatus = 4;
  // The flag box chooses the sender. The order of the cases matters: three of them share the name
  // trapaccel and must get the numbers 0, 1 and 2 in turn.
  struct {
    int trap;
    const void* record;
    bool box;
    const char* object;
    std::vector<int> items;
    const char* text;
  } cases[] = {
      {16002, &sp, false, "fca/trapsparestatus.0", {0, 1, 2, 3, 4},
       "Spare drive status change.\nSpare Status is now 3 on bus 2\n"},
      {16017, &ac, false, "fca/trapaccel.0", {0, 1, 2, 3, 4, 5, 6, 7},
       "Accelerator Board status change.\nStatus is now 4\n"},
      {16018, &ac, false, "fca/trapaccel.1", {0, 1, 2, 4, 5, 6},
       "Accelerator Board Bad Data. \nAccelerator lost battery power. Data loss possible.\n"},
      {16019, &ac, false, "fca/trapaccel.2", {0, 1, 2, 4, 5, 6}, "Accelerator Board Battery Failed. \n"},
      {16020, &ct, false, "fca/traparraystatus.0", {0, 1, 2, 3, 4, 5, 6},
       "Array Controller status change.\nStatus is now 3\n"},
      {8018, &pw, true, "fca/trapss2pwr.0", {0, 1, 2, 3},
       "Power Supply UPS Status Change.\nStorage system power supply UPS status changed to 4.\n"},
      {8019, &te, true, "fca/trapss2temp.0", {0, 1, 2, 3, 4},
       "Temperature Sensor Status Change.\nStorage system temperature sensor status changed to 3.\n"},
      {8020, &fa, true, "fca/trapss2fan.0", {0, 1, 2, 3, 4, 5},
       "Fan status change.\nStorage system fan status changed to 4.\n"},
  };
  for (const auto& c : cases) {
    sent_.clear();
    if (c.box)
      SendSs2Trap(c.trap, c.record);
    else
      SendFcaTrap(c.trap, c.record);
    // Stops the test here, since the lines below read the first entry.
    ASSERT_EQ(sent_.size(), 1u) << c.trap;
    EXPECT_EQ(sent_[0].trap, c.trap);
    EXPECT_EQ(sent_[0].name, c.object) << c.trap;
    EXPECT_EQ(sent_[0].items, c.items) << c.trap;
    EXPECT_EQ(sent_[0].text, c.text) << c.trap;
  }
}

TEST_F(FcaTraps, TextsFromRecordsAreCopiedBounded) {
  // A box name that fills its 32 bytes without an end, a model of 41 and a
  // serial number longer than its bound: each item ends at its bound.
  VQX_FCA_PHYSICAL p{};
  // Filling the whole field leaves no terminating zero, so only the limit in the builder can end
  // the text.
  std::memset(p.phyDrvSsBoxName, 'N', sizeof p.phyDrvSsBoxName);
  std::memset(p.phyDrvModel, 'M', sizeof p.phyDrvModel);
  std::memset(p.phyDrvFWRev, 'F', sizeof p.phyDrvFWRev);
  obj_t* o = FcaMakeTrapObject("trapphysstatus", &p);
  ASSERT_NE(o, nullptr);
  // Exactly 32 characters show that the copy neither ran into the next field nor lost the last
  // one.
  EXPECT_EQ(std::string(o->info()[0].value()), std::string(32, 'N'));
  EXPECT_EQ(std::string(o->info()[5].value()), std::string(41, 'M'));
  EXPECT_EQ(std::string(o->info()[7].value()), std::string(9, 'F'));
  free_obj(o);
  EXPECT_EQ(FcaMakeTrapObject("traphost", &p), nullptr) << "no such trap object";
}

TEST_F(FcaTraps, TapeTrapsCarryTheDrivesOwnObject) {
  // A local list head whose address goes into a global, so it has to be withdrawn before the test
  // ends.
  Q_NODE* queue = nullptr;
  FcaSetTrapQueue(&queue);
  VQX_FC_TAPE_DRIVE d{};
  d.driveCntlrIndex = 4, d.driveScsiBus = 1, d.driveScsiTarget = 12;
  std::strcpy(d.driveModel, "TORVEX AIT 35 LVD");
  d.driveStatus = 2;
  ::testing::internal::CaptureStderr();
  // The queue is still empty, so the drive's object cannot be found and the trap is refused.
  SendFctpTrap(16023, &d);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unable to send a trap 16023\n") << "no object yet";
  FcaObjects store;
  // The store adds to the same list that the tape sender searches.
  store.queue = &queue;
  // Creates the drive's object with status 2. The change to 6 below reaches it only through the
  // first trap.
  ASSERT_EQ(do_update_fca(&store, "fca/tapedrv.4.1.12.0", MoveTapeData(d), kFcaTapeDrv, nullptr, false), 0);
  d.driveStatus = 6;
  sent_.clear();
  SendFctpTrap(16023, &d);
  SendFctpTrap(16024, &d);
  SendFctpTrap(16025, &d);
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[0].name, "fca/tapedrv.4.1.12.0");
  // Item 9, the drive status, comes last and belongs to 16023 only, as the list for 16024 shows.
  EXPECT_EQ(sent_[0].items, (std::vector<int>{0, 1, 2, 3, 5, 6, 4, 15, 9}));
  EXPECT_EQ(sent_[0].text, "Tape Drive Status Change.\nStatus is now 6 for TORVEX AIT 35 LVD on Port 1 Device 12.\n");
  EXPECT_EQ(sent_[1].items, (std::vector<int>{0, 1, 2, 3, 5, 6, 4, 15}));
  EXPECT_EQ(sent_[1].text, "Tape Drive Cleaning Required.\nCleaning is required for TORVEX AIT 35 LVD on Port 1 Device 12.\n");
  EXPECT_EQ(sent_[2].text, "Cleaning tape on Port 1 Device 12 needs replacing");
  obj_t* file = get_obj("fca/tapedrv.4.1.12.0");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(obj_get_int(file, 9), 6) << "the file holds the new status before the trap goes";
  free_obj(file);
  ::testing::internal::CaptureStderr();
  // 16026 is outside 16023 to 16025, so it is refused although the drive's object exists.
  SendFctpTrap(16026, &d);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unable to send a trap 16026\n");
  // Withdrawn before the objects are deleted, so the global does not keep the address of a local
  // variable.
  FcaSetTrapQueue(nullptr);
  delete_obj(&queue, nullptr, 0);
}

}  // namespace
