// A box filled and refreshed through its route against the simulated
// controllers (served in the test process): a box with new-style backplanes
// on a command-interface controller, an older box whose state comes from the
// enclosure pages, and control commands seen at the next refresh.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/temp_root.h"
#include "sim/array/drivers.h"
#include "sim/simulator.h"
#include "storage/agents/zagfcad/fca_access.h"
#include "storage/agents/zagfcad/fca_box.h"

namespace {

// Drives the box fill and refresh against simulated hardware: the profile text puts two boxes
// behind one controller, one with new-style backplanes and one older. The fixture starts the
// simulator, runs the discovery calls and opens the controller; each test then fills a box by its
// address, refreshes it and compares the record. Between refreshes a simulator command changes a
// part, so the next values show that the refresh read the hardware again.
const char* kProfile = R"(
[system]
name = fc box test
devmem_size = 0x1000000
bios32 = 0xFD6A0
pcibios_base = 0xF0000
pcibios_length = 0x10000
pcibios_offset = 0xE1A0

[pci 00:0c.0]
vendor = 0x0e11
device = 0x0046
class = 0x010400
subvendor = 0x7200
subdevice = 0x0e11
slot = 6
link = 0x63

[array cmd0]
driver = kdxis
pci = 00:0c.0
boxes = newbox oldbox

[array newbox]
driver = none
board = 0xE0100E11
chassis_serial = NEW-BOX
box_name = Shelf one
large_map = yes
buses = 2
drives_per_bus = 14

[array-box newbox.0]
model = VBX1000
id = 1XEE DT
new_style = yes
serial = BP-N0

[array-box newbox.1]
model = VBX1000
id = 1XEE DB
new_style = yes
serial = BP-N1

[array oldbox]
driver = none
board = 0xE0010E11
chassis_serial = OLD-BOX

[array-box oldbox.0]
model = VBX700
id = 1X7E DB
serial = BP-O0
)";

class FcaBoxFill : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<torvex::sim::Simulator>(torvex::sim::Profile::parse(kProfile),
                                                    std::vector<std::string>{"array", "pci"});
    // Must run before the discovery calls, which look for the simulated devices.
    sim_->start();
    ASSERT_EQ(GetNumBox(), 0);
    ASSERT_EQ(GetSlotInfo(), 0);
    ASSERT_EQ(GetDxisSlotInfo(), 0);
    ASSERT_EQ(OpenFcaHostCntlrHandle(0, &host_), 0);
  }
  // Goes backwards through the set-up: the handle and the access state are let go while the
  // simulator still exists, and it is destroyed last.
  void TearDown() override {
    CloseFcaHandle(host_);
    FcaResetAccess();
    sim_.reset();
  }
  // A box handle and its first fill.
  std::unique_ptr<LL_SS2_BOX> fill(uint32_t address, UW_FCA_HANDLE** h, FcaBoxShape* shape) {
    auto box = std::make_unique<LL_SS2_BOX>();
    std::memset(box.get(), 0, sizeof *box);
    // DefaultSs2Box expects the chassis index to be set, and InitSs2Box copies it into the parts.
    box->ChassisReg.chassisIndex = 1;
    DefaultSs2Box(box.get());
    // EXPECT rather than ASSERT here: a fatal check can only return from a void function, and this
    // one hands back the box.
    EXPECT_EQ(OpenFcaBoxHandle2(host_, address, h), 0);
    uint8_t ssi[512] = {}, id[512] = {};
    int not_ready = 0;
    EXPECT_EQ(GetSubSystemInfo(*h, ssi, &not_ready), 0);
    EXPECT_EQ(IdentifyController(*h, id), 0);
    EXPECT_EQ(InitSs2Box(*h, box.get(), ssi, 0, id, shape), 0);
    return box;
  }
  void run(std::vector<std::string> argv) { sim_->run_command(argv); }

  torvex::testing::TempRoot root_;
  std::unique_ptr<torvex::sim::Simulator> sim_;
  UW_FCA_HANDLE* host_ = nullptr;
};

TEST_F(FcaBoxFill, NewStyleBackplanesFromTheBusInformation) {
  UW_FCA_HANDLE* h = nullptr;
  FcaBoxShape shape;
  // The address ending in 1 reaches newbox and the one ending in 2 oldbox, the order of the boxes
  // line in the profile.
  auto box = fill(0xC0000001, &h, &shape);
  EXPECT_STREQ(box->ChassisReg.chassisSerialNumber, "NEW-BOX");
  EXPECT_STREQ(box->ChassisReg.chassisName, "Shelf one");
  EXPECT_EQ(box->ChassisReg.chassisModel, 3);
  EXPECT_TRUE(shape.big_map);
  EXPECT_EQ(shape.buses, 2);
  // Bits 0 and 1, one for each bus with a new-style backplane: 1 | 2 = 3.
  EXPECT_EQ(shape.new_style_buses, 3);
  EXPECT_EQ(shape.is_dumb_backplane, 1);
  // A reference into the record, so the checks after each refresh see the new values.
  const VQX_SS2_BACKPLANE& b0 = box->BackplaneReg[0];
  EXPECT_EQ(b0.backplaneIsNotPresent, 0);
  EXPECT_STREQ(b0.backplaneSerialNumber, "BP-N0");
  EXPECT_EQ(b0.backplaneDriveBays, 14);
  EXPECT_EQ(b0.backplaneDuplexOption, 3);
  EXPECT_EQ(box->BackplaneReg[1].backplaneDuplexOption, 4);
  // The fill walks only the two buses of the shape, so the third record keeps its default.
  EXPECT_EQ(box->BackplaneReg[2].backplaneIsNotPresent, 1);

  UpdateBoxEnvironment(h, box.get(), shape);
  EXPECT_EQ(b0.backplaneFanStatus, 3);
  EXPECT_EQ(b0.backplaneCondition, 2);
  EXPECT_EQ(box->BackplaneReg[1].backplaneFanStatus, 6) << "the second backplane's parts are not watched";
  EXPECT_EQ(box->ChassisReg.chassisBackplaneCondition, 2);
  run({"array", "newbox", "box", "0", "fan", "failed"});
  UpdateBoxEnvironment(h, box.get(), shape);
  EXPECT_EQ(b0.backplaneFanStatus, 5);
  // The worst backplane decides: 4 from the failed fan beside 2 from the other one.
  EXPECT_EQ(box->ChassisReg.chassisBackplaneCondition, 4);
  CloseFcaHandle(h);
}

TEST_F(FcaBoxFill, OlderBoxFromTheEnclosurePages) {
  UW_FCA_HANDLE* h = nullptr;
  FcaBoxShape shape;
  auto box = fill(0xC0000002, &h, &shape);
  EXPECT_STREQ(box->ChassisReg.chassisName, "OLD-BOX") << "no box name: the chassis serial";
  EXPECT_EQ(box->ChassisReg.chassisModel, 2);
  EXPECT_EQ(shape.new_style_buses, 0);
  EXPECT_EQ(box->BackplaneReg[0].backplaneDriveBays, 7) << "from page 135";
  EXPECT_EQ(box->BackplaneReg[0].backplaneDuplexOption, 4);

  // No new-style bit is set, so this refresh takes supplies, fan and temperatures from the
  // enclosure pages.
  UpdateBoxEnvironment(h, box.get(), shape);
  EXPECT_EQ(box->ChassisReg.chassisPowerSupplyCondition, 2);
  EXPECT_EQ(box->ChassisReg.chassisFanCondition, 2);
  EXPECT_EQ(box->ChassisReg.chassisTemperatureCondition, 2);
  EXPECT_EQ(box->TempReg[0].tempSensorCurrentValue, 30);
  run({"array", "oldbox", "box", "0", "supply", "2", "failed"});
  run({"array", "oldbox", "box", "0", "fan", "degraded"});
  run({"array", "oldbox", "box", "0", "temp", "1", "52"});
  UpdateBoxEnvironment(h, box.get(), shape);
  EXPECT_EQ(box->PwrBayReg[1].powerSupplyStatus, 4);
  EXPECT_EQ(box->ChassisReg.chassisPowerSupplyCondition, 3) << "one failed supply beside a working one";
  EXPECT_EQ(box->FanReg[0].fanModuleStatus, 4);
  EXPECT_EQ(box->TempReg[0].tempSensorStatus, 3);
  EXPECT_EQ(box->ChassisReg.chassisTemperatureCondition, 3);
  CloseFcaHandle(h);
}

}  // namespace
