// The fan controllers against simulated controllers on the ASIC's IIC bus:
// the Ruxt controller's fan data block, its fans' events, redundancy and
// shutdown requests, and its speed bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/common/asic.h"
#include "driver/common/asmdata.h"
#include "driver/common/features.h"
#include "driver/common/iic.h"
#include "driver/common/osc.h"
#include "driver/common/proc.h"
#include "driver/common/shaft.h"
#include "driver/include/vqxfanctl_regs.h"
#include "driver/testing/fixture.h"
#include "sim/health/asic_model.h"
#include "sim/health/fan_controllers.h"
#include "sim/health/shaft_image.h"

namespace vqxasm {
namespace {

namespace rx = vqxfanctl;
using torvex::sim::health::IicDevice;

struct Seen {
  std::vector<std::uint16_t> codes;
  std::vector<std::uint32_t> shutdowns;
  std::uint8_t eaas = 0;
};
Seen* seen = nullptr;
std::int32_t iml_log(EventLogEntry* e, std::uint16_t) {
  seen->codes.push_back(e->code);
  e->number = static_cast<std::uint32_t>(seen->codes.size());
  return 0;
}
std::int32_t iml_modify(EventLogEntry*) { return -1; }
void schedule(std::uint32_t, std::uint32_t reason) { seen->shutdowns.push_back(reason); }
std::uint8_t eaas() { return seen->eaas; }

// A table of controllers and fans parsed and started as the driver starts
// them, the controllers' chips on the simulated ASIC's bus.
class FanControllers : public ::testing::Test {
 protected:
  FanControllers() {
    seen = &log;
    OSPtrs.ImlLog = iml_log;
    OSPtrs.ImlModify = iml_modify;
    OSPtrs.ScheduleOSShutdown = schedule;
    OSPtrs.GetEAAS = eaas;
  }
  ~FanControllers() override { seen = nullptr; }

  // A fresh AsmData on the window, its IIC master started, nothing logged.
  void fresh() {
    polled.clear();
    blowouts.clear();
    bus.reset();
    log = Seen();
  }
  void load(const std::string& sections) {
    bool parsed = false;
    polled = testing::start_polled(a, sections, HandlerReadStatusRuxtController, &parsed);
    ASSERT_TRUE(parsed) << k.kern_log();
    for (FtrEntry* e = a.asic.blowout_list; e != nullptr; e = e->next)
      if (e->Blowout == HandlerBlowoutRuxtController) blowouts.push_back(e);
  }
  void pass(FtrEntry* e, std::uint8_t start = NEW_FTR_STATE) {
    FtrDispatchRecord r;
    r.entry = e;
    r.data = &a;
    a.work = FtrWorkBuffer();
    r.work = &a.work;
    FtrRunPass(&r, start);
  }
  void poll() {
    for (FtrEntry* e : polled) pass(e);
  }
  void change(std::uint8_t address, const std::vector<std::string>& words) {
    model.iic_device(address, [&](IicDevice& d) { EXPECT_EQ(torvex::sim::health::ruxt_change(d, words), ""); });
  }
  std::vector<std::uint8_t> writes(std::uint8_t address) {
    std::vector<std::uint8_t> w;
    model.iic_device(address, [&](IicDevice& d) { w = d.writes; });
    return w;
  }
  std::size_t r(int n) const { return kDtFanRecords + static_cast<std::size_t>(n) * kDtFanRecordSize; }
  std::uint16_t status(int n) const { return a.table.u16(r(n) + 1); }
  std::uint8_t speed_state(int n) const { return a.table.u8(r(n) + 19); }

  testing::BusKernel bus;
  testing::ImageKernel& k = bus.k;
  AsmData& a = bus.a;
  torvex::sim::health::AsicModel& model = bus.model;
  Seen log;
  std::vector<FtrEntry*> polled, blowouts;
};

std::string controller(int id, int address, int type = 4) {
  char t[512];
  std::snprintf(t, sizeof t,
                "[shaft fan_controller]\nid = %d\ndevice = %d\nflags = 0x01\nfields = 00 00 00 00 00 00\n"
                "mechanism = interrupt 20 01 40 00\nmechanism = enable 20 01 40 00\n"
                "mechanism = extra4 22 02 %02x 00 00 00 00\nmechanism = polling 20 05 05 00 00\n"
                "mechanism = blowout 20 06 00\n",
                id, type, address);
  return t;
}
// A controller fan: hot-pluggable, group 1 needing `needed` working members.
std::string fan(int id, int controller_id, int slot, int needed = 2, const char* reaction = "0x0001 0x0008",
                int type = 4) {
  char t[512];
  std::snprintf(t, sizeof t,
                "[shaft fan]\nid = %d\ndevice = %d\nlocation = 0x0022\nredundancy = 0x%04x\nreaction = %s\n"
                "fields = 04 00 00 00 00\nmechanism = extra4 25 01 %x%x\n",
                id, type, 0x40 | needed << 1 | 1, reaction, controller_id, slot);
  return t;
}

// ---- the record rules ----

TEST(RuxtRecord, FaultRule) {
  struct Case {
    std::uint8_t status;
    bool good, faulty;
  };
  const Case cases[] = {
      {0x04, true, false},  {0x00, false, false}, {0x0C, false, true},  {0x14, false, true},
      {0x24, false, true},  {0x44, true, false},  {0x84, true, false},  {0x8C, false, true},
      {0x94, false, false}, {0xA4, false, false}, {0x9C, false, false}, {0xBC, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    EXPECT_EQ(rx::ruxt_good(c.status), c.good);
    EXPECT_EQ(rx::ruxt_faulty(c.status), c.faulty);
  }
}

TEST(RuxtRecord, BuddyStaysInsideTheBytesRead) {
  FanControllerState s;
  const std::uint8_t block[] = {3, 3, 3, 0x04, 0x00, 0x80, 0x04, 0x10, 0x80, 0x04, 0x10, 0x80};
  std::memcpy(s.block, block, sizeof block);
  s.data_length = sizeof block;
  EXPECT_FALSE(FanCheckBuddy(s, 3)) << "record 0 looking backwards: outside the block";
  EXPECT_TRUE(FanCheckBuddy(s, 6)) << "record 1 looks at record 2";
  EXPECT_FALSE(FanCheckBuddy(s, 9)) << "record 2 looks past the bytes read";
  s.data_length = 8;
  EXPECT_FALSE(FanCheckBuddy(s, 6)) << "a record cut by the read is not looked at";
  s.block[3] = 0x0C;
  s.block[7] = 0x00;
  s.data_length = sizeof block;
  EXPECT_FALSE(FanCheckBuddy(s, 6)) << "record 1 looks back at a faulty record 0";
}

// ---- the controller on the bus ----

TEST_F(FanControllers, StartUpReadsTheHeaderAndPlacesTheFans) {
  model.add_iic_device(0x50, torvex::sim::health::make_ruxt(3));
  load(controller(1, 0x50) + fan(3, 1, 0) + fan(4, 1, 1) + fan(5, 1, 2) + fan(6, 1, 7));
  ASSERT_EQ(polled.size(), 1u);
  const FanControllerState& s = a.controllers[0];
  EXPECT_EQ(s.handling, 7) << "configured, initialised, enabled";
  EXPECT_EQ(s.data_offset, 0x40);
  EXPECT_EQ(s.data_length, 3 * 3 + 3);
  EXPECT_EQ(s.data_valid, 1);
  EXPECT_EQ(s.slot_fan[2], 2);
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(status(n) & 1, 1) << "present";
    EXPECT_EQ(a.table.u8(r(n) + 3) & 6, 6) << "initialised and enabled";
  }
  EXPECT_EQ(a.table.u8(r(3) + 3) & 6, 0) << "slot 7 is not placed";
  EXPECT_NE(k.kern_log().find("Fan 6 names slot 7 of fan controller 1, which has four: not placed."),
            std::string::npos)
      << k.kern_log();
  EXPECT_TRUE(log.codes.empty()) << "the first pass reports nothing";
  EXPECT_EQ(a.table.u8(r(1) + 26), 1) << "partners paired with the group's first fan";
  EXPECT_EQ(a.table.u8(r(1) + 27), 3);
  EXPECT_EQ(a.table.u8(r(0) + 27), 5) << "which keeps the last one paired with it";
}

TEST_F(FanControllers, DutyCycleLimitsAndTheFirstLevel) {
  model.add_iic_device(0x50, torvex::sim::health::make_ruxt(1));
  load(controller(1, 0x50) + fan(3, 1, 0));
  struct Case {
    int duty;
    std::uint8_t state;
  };
  const Case cases[] = {{224, 1}, {225, 2}, {255, 2}, {15, 3}, {16, 1}, {0, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duty);
    change(0x50, {"0", "duty", std::to_string(c.duty)});
    poll();
    EXPECT_EQ(speed_state(0), c.state);
  }
  EXPECT_EQ(a.fans[0].speed_level, 0x80) << "the first non-zero duty cycle is kept";
}

// The second speed byte drives slot 2; slots 1 and 3 get none. A slot
// without a fan (or a level) gets 0xBF.
TEST_F(FanControllers, BlowoutWritesFullSpeedAndTheNormalBytesAfter) {
  model.add_iic_device(0x50, torvex::sim::health::make_ruxt(4));
  change(0x50, {"0", "duty", "0x61"});
  change(0x50, {"1", "duty", "0x62"});
  change(0x50, {"2", "duty", "0x63"});
  change(0x50, {"3", "duty", "0x64"});
  load(controller(1, 0x50) + fan(3, 1, 0, 4) + fan(4, 1, 1, 4) + fan(5, 1, 2, 4) + fan(6, 1, 3, 4));
  ASSERT_EQ(blowouts.size(), 1u);
  const std::size_t before = writes(0x50).size();
  a.blowout.active = 1;
  pass(blowouts[0], BLOWOUT_NEW_FTR_STATE);
  auto w = writes(0x50);
  ASSERT_EQ(w.size(), before + 2);
  EXPECT_EQ(w[before], 0xFE);
  EXPECT_EQ(w[before + 1], 0xFE);
  for (int n = 0; n < 4; ++n) EXPECT_EQ(speed_state(n), 2);
  a.blowout.active = 0;
  pass(blowouts[0], BLOWOUT_NEW_FTR_STATE);
  w = writes(0x50);
  ASSERT_EQ(w.size(), before + 4);
  EXPECT_EQ(w[before + 2], 0x61) << "slot 0's level";
  EXPECT_EQ(w[before + 3], 0x63) << "slot 2's level, not slot 1's";
  for (int n = 0; n < 4; ++n) EXPECT_EQ(speed_state(n), 1);

  model.add_iic_device(0x52, torvex::sim::health::make_ruxt(1));
  fresh();
  load(controller(2, 0x52) + fan(3, 2, 0));
  ASSERT_EQ(blowouts.size(), 1u);
  pass(blowouts[0], BLOWOUT_NEW_FTR_STATE);
  w = writes(0x52);
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[w.size() - 2], 0x80);
  EXPECT_EQ(w.back(), 0xBF) << "no fan in slot 2";
}

// Two controllers of two fans each, all four in one group needing four: a
// redundant fan pulled reports its removal and the lost redundancy but asks
// for nothing; its buddy pulled next (no redundancy left, buddy absent) asks
// for a shutdown once; putting either back withdraws it.
TEST_F(FanControllers, PulledFansRedundancyAndTheShutdownRequest) {
  model.add_iic_device(0x50, torvex::sim::health::make_ruxt(2));
  model.add_iic_device(0x52, torvex::sim::health::make_ruxt(2));
  load(controller(1, 0x50) + controller(2, 0x52) + fan(3, 1, 0, 4) + fan(4, 1, 1, 4) + fan(5, 2, 0, 4) +
       fan(6, 2, 1, 4));
  for (int n = 0; n < 4; ++n) EXPECT_EQ(status(n), 0x05) << n << ": present and redundant";
  EXPECT_EQ(a.table.u16(r(0) + 11), 0x0008) << "the redundant reaction word";

  change(0x50, {"0", "remove"});
  poll();
  EXPECT_EQ(log.codes, (std::vector<std::uint16_t>{4, 6})) << "removed, redundancy lost";
  EXPECT_TRUE(log.shutdowns.empty());
  EXPECT_EQ(status(1), 0x01);
  EXPECT_EQ(a.table.u16(r(1) + 11), 0x0001) << "the base reaction word now";
  poll();
  EXPECT_EQ(log.codes.size(), 2u) << "nothing new";

  change(0x50, {"1", "remove"});
  poll();
  EXPECT_EQ(log.codes.back(), 4);
  EXPECT_EQ(log.shutdowns, (std::vector<std::uint32_t>{1}));
  poll();
  EXPECT_EQ(log.shutdowns.size(), 1u) << "asked once";

  change(0x50, {"0", "insert"});
  poll();
  EXPECT_EQ(log.shutdowns, (std::vector<std::uint32_t>{1, 0x82})) << "its partner back: withdrawn";
  EXPECT_EQ(log.codes.back(), 5);
  change(0x50, {"1", "insert"});
  poll();
  EXPECT_EQ(log.codes.back(), 6) << "redundancy regained";
  EXPECT_EQ(status(0), 0x05);
  EXPECT_EQ(log.shutdowns.size(), 2u);
}

// A fan failing without redundancy asks for a shutdown when its reaction word
// allows it (bit 0, or bit 1 with the EAAS answer); a redundant one reports
// action 6 and the group's loss instead.
TEST_F(FanControllers, FailureReactions) {
  struct Case {
    const char* name;
    int needed;
    const char* reaction;
    std::uint8_t eaas;
    std::vector<std::uint16_t> codes;
    std::vector<std::uint32_t> shutdowns;
  };
  const Case cases[] = {
      {"redundant", 2, "0x0001 0x0008", 0, {6, 2}, {}},
      {"alone, bit 0", 3, "0x0001 0x0008", 0, {2}, {1}},
      {"alone, bit 1 without EAAS", 3, "0x0002 0x0008", 0, {2}, {}},
      {"alone, bit 1 with EAAS", 3, "0x0002 0x0008", 1, {2}, {1}},
      {"alone, no shutdown bits", 3, "0x0008 0x0008", 0, {2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    log.eaas = c.eaas;
    model.add_iic_device(0x50, torvex::sim::health::make_ruxt(2));
    load(controller(1, 0x50) + fan(3, 1, 0, c.needed, c.reaction) + fan(4, 1, 1, c.needed, c.reaction));
    change(0x50, {"0", "fail"});
    poll();
    EXPECT_EQ(log.codes, c.codes);
    EXPECT_EQ(log.shutdowns, c.shutdowns);
    EXPECT_EQ(status(0) & 2, 2) << "failed";
    change(0x50, {"0", "repair"});
    poll();
    EXPECT_EQ(status(0) & 2, 0) << "repaired";
    EXPECT_EQ(status(1) & 4, c.needed == 2 ? 4 : 0) << "a redundant group is redundant again";
    EXPECT_EQ(log.codes.size(), c.codes.size() + (c.needed == 2 ? 2u : 1u)) << "the repair (and the regained redundancy)";
    if (!c.shutdowns.empty()) {
      EXPECT_EQ(log.shutdowns.back(), 0x82u) << "the request withdrawn";
    }
  }
}

// The controller says its block is 243 bytes long: the read stops at the
// copy, and records outside the bytes read are never looked at.
TEST_F(FanControllers, BlockLongerThanTheCopyIsReadOnlyToItsEnd) {
  IicDevice d = torvex::sim::health::make_ruxt(4);
  d.reg[rx::kRuxtDeviceCount] = 80;
  d.reg[0x41] = 80;  // the block's own header says 80 records too
  model.add_iic_device(0x50, d);
  load(controller(1, 0x50) + fan(3, 1, 0, 4) + fan(4, 1, 1, 4));
  const FanControllerState& s = a.controllers[0];
  EXPECT_EQ(s.data_length, 243);
  EXPECT_EQ(s.data_valid, 1);
  EXPECT_EQ(status(0) & 1, 1);
  poll();
  EXPECT_TRUE(log.codes.empty());
}

TEST_F(FanControllers, ControllerThatDoesNotAnswerKeepsItsFansUnprocessed) {
  IicDevice d = torvex::sim::health::make_ruxt(2);
  d.present = false;
  model.add_iic_device(0x50, d);
  load(controller(1, 0x50) + fan(3, 1, 0) + fan(4, 1, 1));
  EXPECT_EQ(a.controllers[0].data_valid, 0);
  poll();
  EXPECT_EQ(status(0) & 1, 0) << "never seen";
  EXPECT_TRUE(log.codes.empty());
  EXPECT_TRUE(log.shutdowns.empty());
}

// ---- temperature-driven fan speed ----

TEST(FanSpeed, SensorStateRule) {
  struct Case {
    std::uint8_t t, last, hysteresis, limit, demand, action;
  };
  const Case cases[] = {
      {60, 58, 5, 60, 0, 4},  // at the limit and rising: one step faster
      {60, 60, 5, 60, 0, 0},  // at the limit, not rising
      {61, 70, 5, 60, 1, 0},  // above the limit, falling: stay
      {50, 58, 5, 60, 0, 0},  // below the limit without demand
      {54, 58, 5, 60, 1, 1},  // below limit minus hysteresis: back to normal
      {55, 58, 5, 60, 1, 3},  // within the hysteresis, more than 2 below the last
      {56, 58, 5, 60, 1, 0},  // exactly 2 below the last: stay
      {2, 9, 5, 3, 1, 3},     // limit minus hysteresis below zero compares signed
      {0, 0, 0, 0, 0, 0},     // at a limit of 0, not rising
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.t) << " " << int(c.last) << " " << int(c.limit));
    EXPECT_EQ(FanCtlCheckState(c.t, c.last, c.hysteresis, c.limit, c.demand), c.action);
  }
}

// The speed code's three bits go to the mask's three clear bits, lowest first.
TEST(FanSpeed, SpeedBitsFollowTheMask) {
  struct Case {
    std::uint8_t mask;
    std::uint8_t bits[7];
  };
  const Case cases[] = {
      {0xF8, {4, 3, 6, 2, 1, 5, 0}},
      {0x1F, {0x80, 0x60, 0xC0, 0x40, 0x20, 0xA0, 0}},
      {0xD6, {0x20, 0x09, 0x28, 0x08, 0x01, 0x21, 0}},  // clear bits 0, 3 and 5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mask));
    std::uint8_t shifts[3];
    DhfCalculateShifts(c.mask, shifts);
    for (std::uint8_t level = 0; level < 7; ++level) EXPECT_EQ(DhfMorphSpeed(level, shifts), c.bits[level]) << int(level);
    EXPECT_EQ(DhfMorphSpeed(7, shifts), 255) << "no level 7";
  }
}

// Sensors and fans placed straight into the data table.
class ZoneActions : public ::testing::Test {
 protected:
  void sensor(std::uint8_t i, std::uint8_t zone, std::uint8_t t, std::uint8_t threshold, bool enabled = true) {
    const std::size_t r = kDtTempRecords + i * kDtTempRecordSize;
    a->table.set_u8(r, 1);
    a->table.set_u8(r + 3, enabled ? 7 : 3);
    a->table.set_u8(r + 7, zone);
    a->table.set_u8(r + 19, t);
    a->table.set_u8(r + 21, threshold);
  }
  void fan(std::uint8_t i, std::uint8_t zone) {
    const std::size_t r = kDtFanRecords + i * kDtFanRecordSize;
    a->table.set_u8(r, 1);
    a->table.set_u8(r + 7, zone);
  }
  std::uint8_t ask(std::uint8_t fan, std::uint8_t key, std::uint8_t hysteresis = 5, std::uint8_t offset = 10) {
    return FanCtlDetermineActionForController(hysteresis, offset, key, fan, 0, a.get());
  }
  void new_pass() {
    for (auto& e : a->blowout.actions) e = BlowoutState::FanCtlAction();
  }
  std::unique_ptr<AsmData> a = std::make_unique<AsmData>();
};

TEST_F(ZoneActions, FullSpeedNearTheThresholdOncePerKey) {
  sensor(0, 2, 40, 70);
  sensor(1, 2, 67, 70);  // within 3 degrees of its threshold
  sensor(2, 3, 90, 70);  // another zone
  fan(0, 2);
  fan(1, 2);
  fan(2, 2);
  EXPECT_EQ(ask(0, 7), 6);
  EXPECT_EQ(a->blowout.actions[2].sensor, 1) << "the sensor that set it";
  EXPECT_EQ(ask(1, 8), 6) << "another controller of the zone gets the same action";
  EXPECT_EQ(ask(2, 7), 0) << "the controller with that key has had its turn";
  EXPECT_EQ(a->sensors[1].blowout, 1) << "full speed raises its demand";
  new_pass();
  sensor(1, 2, 30, 70, false);  // disabled: not looked at
  EXPECT_EQ(ask(0, 7), 0);
}

TEST_F(ZoneActions, ZoneKindZeroAndZoneKindsAboveSeven) {
  sensor(0, 3, 69, 70);
  fan(0, 0);
  fan(1, 20);
  EXPECT_EQ(ask(0, 1), 6) << "a fan of zone kind 0 looks at every sensor";
  sensor(1, 20, 68, 70);
  EXPECT_EQ(ask(1, 1), 6) << "zone kind 20 has its own entry";
  EXPECT_EQ(a->blowout.actions[20].computed, 1);
  EXPECT_EQ(a->blowout.actions[20].sensor, 1);
}

// Rising at or above the limit steps up; falling more than 2 degrees below
// the last action temperature steps down each pass (action 3 keeps that
// temperature); below the limit minus the hysteresis, back to normal.
TEST_F(ZoneActions, DemandFollowsTheTemperature) {
  fan(0, 2);
  a->sensors[0].last_action = 50;  // the sensor's first reading
  const std::uint8_t seq[] = {50, 62, 64, 64, 60, 57, 57, 53, 44, 44};
  const std::uint8_t want[] = {0, 4, 4, 0, 0, 3, 3, 1, 0, 0};
  for (std::size_t k = 0; k < sizeof seq; ++k) {
    SCOPED_TRACE(::testing::Message() << "pass " << k << " at " << int(seq[k]));
    new_pass();
    sensor(0, 2, seq[k], 70);  // limit 60
    EXPECT_EQ(ask(0, 1), want[k]);
  }
  EXPECT_EQ(a->sensors[0].blowout, 0) << "back to normal clears the demand";
}

// The speed-level fan on the simulated ASIC: level 0 at start, the blowout
// runs in every pass; its output bits and duty follow the zone's actions.
TEST_F(FanControllers, SpeedLevelFanFollowsItsZone) {
  a.table.set_u8(kDtTempRecords, 1);
  a.table.set_u8(kDtTempRecords + 3, 7);
  a.table.set_u8(kDtTempRecords + 7, 5);
  a.table.set_u8(kDtTempRecords + 19, 40);
  a.table.set_u8(kDtTempRecords + 21, 70);
  a.sensors[0].last_action = 40;
  // Apply the AND mask 0xF8 to scan-chain output 3; highest level 5;
  // hysteresis 5, offset 10, key 7, polled every 5 s.
  load("[shaft fan]\nid = 1\ndevice = 1\nlocation = 0x0005\n"
       "mechanism = blowout 27 02 01 03 f8 00 00 05 00 05 0a 07 05\n");
  FtrEntry* e = a.asic.blowout_list;
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->Blowout, HandlerBlowoutDhf);
  EXPECT_EQ(e->poll_interval, 5);
  EXPECT_EQ(status(0) & 1, 0);
  e->Init(&a, e->index);
  EXPECT_EQ(a.blowout.state, 3) << "the blowout handlers run in every pass";
  EXPECT_EQ(status(0) & 3, 1) << "no presence signal: present once its output lines took level 0";
  EXPECT_EQ(BlowoutCheckState(&a), 1);
  auto out = [&] {
    auto w = model.scan_writes();
    return w.empty() ? -1 : int(w.back().second & 7);
  };
  auto duty = [&] { return a.table.u8(kDtFanRecords + 21); };
  EXPECT_EQ(out(), 4) << "level 0's code";
  EXPECT_EQ(duty(), 20);
  struct Step {
    std::uint8_t t;
    int bits, duty, speed_state;
  };
  const Step steps[] = {
      {61, 3, 30, 1},  // at the limit (60) and rising: level 1
      {63, 6, 40, 1},  // level 2
      {64, 2, 50, 1},  // level 3
      {67, 5, 80, 2},  // within 3 degrees of the threshold: the highest level, 5
      {68, 5, 80, 2},  // stays at the highest
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(static_cast<int>(s.t));
    a.table.set_u8(kDtTempRecords + 19, s.t);
    BlowoutCheckState(&a);
    pass(e, BLOWOUT_NEW_FTR_STATE);
    EXPECT_EQ(out(), s.bits);
    EXPECT_EQ(duty(), s.duty);
    EXPECT_EQ(speed_state(0), s.speed_state);
  }
  // Falling more than 2 degrees below 67 (within the hysteresis): one level
  // down each pass, normal speed state below the highest level.
  a.table.set_u8(kDtTempRecords + 19, 57);
  BlowoutCheckState(&a);
  pass(e, BLOWOUT_NEW_FTR_STATE);
  EXPECT_EQ(a.fans[0].speed_level, 4);
  EXPECT_EQ(duty(), 60);
  EXPECT_EQ(speed_state(0), 1);
  BlowoutCheckState(&a);
  pass(e, BLOWOUT_NEW_FTR_STATE);
  EXPECT_EQ(a.fans[0].speed_level, 3) << "the last action temperature stayed at 67";
  // Below the limit minus the hysteresis: back to normal (the level stays).
  a.table.set_u8(kDtTempRecords + 19, 44);
  BlowoutCheckState(&a);
  pass(e, BLOWOUT_NEW_FTR_STATE);
  EXPECT_EQ(a.fans[0].speed_level, 3);
  EXPECT_EQ(out(), 2);
}

// ---- the Pemu chip ----

TEST(PemuStep, PercentToIncrement) {
  const std::pair<int, int> cases[] = {{0, 0}, {10, 25}, {50, 128}, {99, 253}, {100, 0}};
  for (auto [percent, step] : cases)
    EXPECT_EQ(PemuConvertDeltaToIncrement(static_cast<std::uint8_t>(percent)), step) << percent;
}

// A Pemu sensor at 0x2e (alert on GPI line 9) and the fan it drives.
class Pemu : public FanControllers {
 protected:
  void start(std::uint8_t threshold, const char* sensor_flags = "0x0000", int minimum = 0x20, bool answers = true) {
    IicDevice chip = torvex::sim::health::make_pemu(9);
    chip.present = answers;
    model.add_iic_device(0x2e, chip);
    char t[1024];
    std::snprintf(t, sizeof t,
                  "[shaft sensor]\nid = 2\ndevice = 7\nlocation = 0x0005\nflags = 0x01\nreaction = 0x0008 0x0008\n"
                  "fields = %02x %02x %02x\nmechanism = extra4 22 02 2e 00 00 00 00\n"
                  "mechanism = enable 20 01 40 00\nmechanism = polling 20 05 0a 00 00\n"
                  "[shaft fan]\nid = 9\ndevice = 1\nlocation = 0x0005\nfields = 00 00 %02x 00 00\n"
                  "mechanism = blowout 27 01 2e 00 0a 03 0a 07 05\n",
                  std::stoi(sensor_flags, nullptr, 0) & 0xFF, std::stoi(sensor_flags, nullptr, 0) >> 8, threshold,
                  minimum);
    RegisterHealthFamilies();
    auto table = torvex::sim::health::shaft_from_profile(torvex::sim::Profile::parse(std::string("[shaft]\nversion = 1.0\n") + t));
    ASSERT_EQ(ParseSHAFT(table.data(), table.size(), &a), 1) << k.kern_log();
    ClearFamilyHandlers();
    sensor = a.asic.polling_list;
    fan = a.asic.blowout_list;
    ASSERT_NE(sensor, nullptr);
    ASSERT_NE(fan, nullptr);
    ASSERT_EQ(fan->Blowout, HandlerBlowoutPemu);
    sensor->Init(&a, sensor->index);
    fan->Init(&a, fan->index);
    sensor->Enable(&a, sensor->index, 1, 1, 1);
  }
  void reading(int t) {
    model.iic_device(0x2e, [&](IicDevice& d) {
      EXPECT_EQ(torvex::sim::health::pemu_change(d, {"local", std::to_string(t)}), "");
    });
  }
  std::uint8_t reg(std::uint8_t r) {
    std::uint8_t v = 0;
    model.iic_device(0x2e, [&](IicDevice& d) { v = d.reg[r]; });
    return v;
  }
  bool alert() {
    bool on = false;
    model.iic_device(0x2e, [&](IicDevice& d) { on = d.pemu_alert(); });
    return on;
  }
  std::uint8_t temp(std::size_t off) const { return a.table.u8(kDtTempRecords + off); }
  FtrEntry* sensor = nullptr;
  FtrEntry* fan = nullptr;
};

TEST_F(Pemu, StartSetsTheChipUpAndTheFanToItsMinimum) {
  start(65);
  EXPECT_EQ(temp(3), 7) << "configured, initialised, enabled";
  EXPECT_EQ(temp(19), 25);
  EXPECT_EQ(reg(rx::kPemuConfig) & rx::kPemuInterruptsOn, rx::kPemuInterruptsOn);
  EXPECT_EQ(reg(rx::kPemuMask) & rx::kPemuLocalInt, 0) << "the local reading unmasked";
  EXPECT_EQ(reg(rx::kPemuMask) & 0x94, 0x94);
  EXPECT_EQ(reg(rx::kPemuLocalLow), 22) << "the window: 25 - 3";
  EXPECT_EQ(reg(rx::kPemuLocalHigh), 28);
  EXPECT_EQ(reg(rx::kPemuFanSpeed), 0x20) << "the fan's minimum";
  EXPECT_FALSE(alert());
}

// The fan has no presence signal: the chip taking its minimum speed makes it
// present (and working), so /proc/vqxfan lists it with its speed; a chip that
// does not answer leaves it absent.
TEST_F(Pemu, FanIsPresentWhenItsChipAnswers) {
  start(65);
  EXPECT_EQ(status(0) & 3, 1) << "present, not failed";
  EXPECT_EQ(a.fans[0].latch, 1);
  const std::string row = kasmproc_get_data(kProcFan, k.instance);
  EXPECT_NE(row.find(" 1  Basic Fan    "), std::string::npos) << row;
  EXPECT_EQ(row.find("Absent"), std::string::npos) << row;
  reading(57);
  pass(sensor);
  pass(fan, BLOWOUT_NEW_FTR_STATE);
  EXPECT_NE(kasmproc_get_data(kProcFan, k.instance).find("Nominal    N/A     Low"), std::string::npos)
      << "its duty shown: " << kasmproc_get_data(kProcFan, k.instance);

  fresh();
  start(65, "0x0000", 0x20, false);
  EXPECT_EQ(status(0) & 1, 0) << "a chip that does not answer: absent";
  EXPECT_NE(kasmproc_get_data(kProcFan, k.instance).find("Absent"), std::string::npos);
}

// A step out of the window raises the alert and the blowout count; the
// fan's pass steps its speed up and narrows the window to 1 around the new
// reading; full speed near the threshold.
TEST_F(Pemu, TemperatureStepsMoveTheWindowAndTheSpeed) {
  start(65);
  a.table.set_u8(kDtTempRecords + 19, 25);
  reading(27);
  EXPECT_FALSE(alert()) << "inside its window";
  reading(57);  // above the limit 65 - 10
  EXPECT_TRUE(alert()) << "out of its window";
  pass(sensor);
  EXPECT_FALSE(alert()) << "the status read clears it";
  EXPECT_EQ(temp(19), 57);
  EXPECT_EQ(a.blowout.count, 1u);
  for (auto& e : a.blowout.actions) e = BlowoutState::FanCtlAction();
  pass(fan, BLOWOUT_NEW_FTR_STATE);
  EXPECT_EQ(a.blowout.count, 0u);
  EXPECT_EQ(reg(rx::kPemuFanSpeed), 0x20 + 25) << "one step of 10 %";
  EXPECT_EQ(reg(rx::kPemuLocalLow), 56) << "window of 1";
  EXPECT_EQ(reg(rx::kPemuLocalHigh), 58);
  EXPECT_EQ(a.table.u8(kDtFanRecords + 21), 22) << "duty (0x39 * 100 / 255)";
  reading(58);
  EXPECT_FALSE(alert()) << "inside the new window";
  reading(63);
  pass(sensor);
  for (auto& e : a.blowout.actions) e = BlowoutState::FanCtlAction();
  pass(fan, BLOWOUT_NEW_FTR_STATE);
  EXPECT_EQ(reg(rx::kPemuFanSpeed), 255) << "within 3 degrees of 65";
  EXPECT_EQ(a.table.u8(kDtFanRecords + 19), 2) << "high";
  EXPECT_EQ(a.table.u8(kDtFanRecords + 21), 100);
  EXPECT_EQ(reg(rx::kPemuLocalLow), 60) << "full speed keeps the width of byte 9";
  EXPECT_EQ(reg(rx::kPemuLocalHigh), 65) << "the threshold inside the window";
}

TEST_F(Pemu, TripAtTheThresholdNeverAtMinusOne) {
  struct Case {
    int t, threshold, tripped;
  };
  const Case cases[] = {{64, 65, 0}, {65, 65, 1}, {70, 65, 1}, {-1, -10, 0}, {-2, -10, 1}, {-1, 65, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.t << " against " << c.threshold);
    a.table.set_u8(kDtTempRecords + 3, 7);
    a.table.set_u8(kDtTempRecords + 6, 7);
    a.records[kClassSensor][0].item.slot[4].b[2] = 0x2e;
    a.table.set_u8(kDtTempRecords + 19, static_cast<std::uint8_t>(c.t));
    a.table.set_u8(kDtTempRecords + 21, static_cast<std::uint8_t>(c.threshold));
    a.sensors[0].reported = 0;
    FtrEntry e;
    e.index = 0;
    FtrDispatchRecord r;
    r.entry = &e;
    r.data = &a;
    HandlerProcessPemuTemp(&r);
    EXPECT_EQ(temp(16), c.tripped);
  }
}

TEST_F(Pemu, MinimumSpeedAndTheDutyOfZero) {
  start(65, "0x0000", 0x40);
  struct Case {
    int requested, written, duty, state;
  };
  const Case cases[] = {{0, 0x40, 25, 1}, {0x30, 0x40, 25, 1}, {0x80, 0x80, 50, 1}, {255, 255, 100, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    PemuSetFanSpeed(&a, 0, static_cast<std::uint8_t>(c.requested));
    EXPECT_EQ(reg(rx::kPemuFanSpeed), c.written);
    EXPECT_EQ(a.table.u8(kDtFanRecords + 21), c.duty);
    EXPECT_EQ(a.table.u8(kDtFanRecords + 19), c.state);
  }
  a.records[kClassFan][0].family[2] = 0;
  PemuSetFanSpeed(&a, 0, 0);
  EXPECT_EQ(reg(rx::kPemuFanSpeed), 0);
  EXPECT_EQ(a.table.u8(kDtFanRecords + 21), 10) << "a speed of 0 reports byte 8 as duty";
}

// Status bit 7 set means remote diode 1 missing; bit 2 remote diode 2: the
// sensor is taken out with its high limit at 127.
TEST_F(Pemu, MissingRemoteDiodeTakesTheSensorOut) {
  for (const char* which : {"diode1", "diode2"}) {
    SCOPED_TRACE(which);
    IicDevice d = torvex::sim::health::make_pemu(9);
    EXPECT_EQ(torvex::sim::health::pemu_change(d, {which, "off"}), "");
    model.add_iic_device(0x2e, d);
    const bool second = std::string(which) == "diode2";
    std::string t = std::string("[shaft]\nversion = 1.0\n[shaft sensor]\nid = 2\ndevice = 7\nlocation = 0x0005\n") +
                    "flags = 0x01\nfields = " + (second ? "09" : "01") + " 00 41\n" +
                    "mechanism = extra4 22 02 2e 00 00 00 00\nmechanism = enable 20 01 40 00\n"
                    "mechanism = polling 20 05 0a 00 00\n";
    fresh();
    RegisterHealthFamilies();
    auto table = torvex::sim::health::shaft_from_profile(torvex::sim::Profile::parse(t));
    ASSERT_EQ(ParseSHAFT(table.data(), table.size(), &a), 1);
    ClearFamilyHandlers();
    a.asic.polling_list->Init(&a, 0);
    EXPECT_EQ(temp(1) & 1, 0) << "absent";
    EXPECT_EQ(temp(3) & 6, 0) << "neither initialised nor enabled";
    EXPECT_EQ(reg(second ? rx::kPemuRemote2High : rx::kPemuRemote1High), 127);
    const std::uint8_t own = second ? rx::kPemuRemote2Int : rx::kPemuRemote1Int;
    EXPECT_EQ(reg(rx::kPemuMask) & own, own) << "its interrupt masked";
  }
}

// ---- the ADM1029 ----

// Both state machines row by row: (state, reads present, reads good) -> new
// state, present and failed bits, and the entries logged (5 inserted, 4
// removed, 2 failure or its repair). A fan in state 7 or 8 has its failure
// logged already.
TEST_F(FanControllers, Adm1029StateTables) {
  struct Row {
    bool hot;
    std::uint8_t state;
    bool P, G;
    std::uint8_t next;
    std::uint16_t bits;  // present 1, failed 2
    std::vector<std::uint16_t> codes;
  };
  const Row rows[] = {
      {true, 1, false, false, 2, 0, {4}},    {true, 1, true, false, 7, 3, {2}},      {true, 1, true, true, 1, 1, {}},
      {true, 2, false, false, 2, 0, {}},     {true, 2, true, false, 7, 3, {5, 2}},   {true, 2, true, true, 1, 1, {5}},
      {true, 7, false, false, 8, 2, {4}},    {true, 7, true, false, 7, 3, {}},       {true, 7, true, true, 7, 3, {}},
      {true, 8, false, false, 8, 2, {}},     {true, 8, true, false, 7, 3, {5}},      {true, 8, true, true, 1, 1, {5, 2}},
      {true, 9, true, true, 9, 0, {}},       {true, 0, true, true, 0, 0, {}},
      {false, 1, false, false, 2, 2, {2}},   {false, 1, true, false, 7, 3, {2}},     {false, 1, true, true, 1, 1, {}},
      {false, 2, false, false, 9, 0, {}},    {false, 2, true, true, 9, 0, {}},
      {false, 7, false, false, 9, 2, {}},    {false, 7, true, false, 7, 3, {}},      {false, 7, true, true, 1, 1, {2}},
      {false, 9, true, true, 9, 0, {}},      {false, 0, false, false, 0, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << (row.hot ? "hot-pluggable" : "fixed") << " state " << int(row.state) << " P "
                                      << row.P << " G " << row.G);
    fresh();
    a.table.set_u8(r(0), 1);
    a.table.set_u8(r(0) + 5, 7);
    a.table.set_u16(r(0) + 14, row.hot ? 0x04 : 0x00);
    a.table.set_u16(r(0) + 1, row.state == 7 ? 3 : row.state == 8 ? 2 : row.state == 1 ? 1 : 0);
    if (row.state == 7 || row.state == 8) a.records[kClassFan][0].logged = kEvtFailure;
    a.fans[0].ctl_state = row.state;
    const std::uint8_t changed =
        row.hot ? UpdateHotPlugFanState(&a, 0, row.P, row.G) : UpdateNonHotPlugFanState(&a, 0, row.P, row.G);
    EXPECT_EQ(a.fans[0].ctl_state, row.next);
    EXPECT_EQ(changed, row.next != row.state ? 1 : 0);
    if (row.state != 9 && row.state != 0 && !(row.state == 2 && !row.hot)) {
      EXPECT_EQ(status(0) & 3, row.bits);
    }
    EXPECT_EQ(log.codes, row.codes);
  }
}

// An ADM1029 at 0x5e with a hot-pluggable fan (channel 0, with tachometer),
// a fixed fan (channel 1) in one group of two, and a thermal channel (0,
// threshold 70) whose reaction asks for the blowout.
class Adm1029 : public FanControllers {
 protected:
  void start(const std::string& config = "01 30 07") {
    model.add_iic_device(0x5e, torvex::sim::health::make_adm1029(2, 0x01));
    const std::size_t n = config.size() / 3 + 1;
    char t[2048];
    std::snprintf(t, sizeof t,
                  "[shaft fan_controller]\nid = 3\ndevice = 6\nflags = 0x01\nfields = 00 00 %02zx 00 00 1a %s\n"
                  "mechanism = interrupt 20 01 40 00\nmechanism = enable 20 01 40 00\n"
                  "mechanism = extra4 22 02 5e 00 00 00 00\nmechanism = polling 20 05 05 00 00\n"
                  "mechanism = blowout 20 06 00\n"
                  "[shaft fan]\nid = 7\ndevice = 6\nlocation = 0x0004\nredundancy = 0x0085\nreaction = 0x0001 0x0008\n"
                  "fields = 0c 00 00 00 00\nmechanism = extra4 28 01 00 03 01\n"
                  "[shaft fan]\nid = 8\ndevice = 6\nlocation = 0x0004\nredundancy = 0x0085\nreaction = 0x0001 0x0008\n"
                  "fields = 00 00 00 00 00\nmechanism = extra4 28 01 01 03 01\n"
                  "[shaft sensor]\nid = 3\ndevice = 11\nlocation = 0x0004\nreaction = 0x000c 0x000c\nfields = 00 00 46\n"
                  "mechanism = extra4 28 01 00 03 02\n",
                  n, config.c_str());
    RegisterHealthFamilies();
    auto table = torvex::sim::health::shaft_from_profile(
        torvex::sim::Profile::parse(std::string("[shaft]\nversion = 1.0\n") + t));
    ASSERT_EQ(ParseSHAFT(table.data(), table.size(), &a), 1) << k.kern_log();
    ClearFamilyHandlers();
    entry = a.asic.polling_list;
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->Process, HandlerProcessADM1029Controller);
    entry->Init(&a, entry->index);
    entry->PostInit(&a, entry->index);
    entry->Enable(&a, entry->index, 1, 1, 1);
  }
  void change(const std::vector<std::string>& words) {
    model.iic_device(0x5e, [&](IicDevice& d) { EXPECT_EQ(torvex::sim::health::adm1029_change(d, words), ""); });
  }
  std::uint8_t reg(std::uint8_t at) {
    std::uint8_t v = 0;
    model.iic_device(0x5e, [&](IicDevice& d) { v = d.reg[at]; });
    return v;
  }
  FtrEntry* entry = nullptr;
};

TEST_F(Adm1029, StartProgramsTheChipAndFindsItsChannels) {
  start();
  const FanControllerState& s = a.controllers[0];
  EXPECT_EQ(s.handling, 7);
  EXPECT_EQ(s.revision, 0x21);
  EXPECT_EQ(reg(rx::kAdmControl) & 0x14, 0x14) << "control bits 2 and 4";
  EXPECT_EQ(reg(0x30), 0x07) << "the register list applied";
  EXPECT_EQ(s.fan_used[0] + s.fan_used[1], 2);
  EXPECT_EQ(s.tach_limit[0], 0x80) << "the tachometer fan's limit";
  EXPECT_EQ(a.fans[0].ctl_state, 1);
  EXPECT_EQ(a.fans[1].ctl_state, 1);
  EXPECT_EQ(status(0), 0x05) << "present and redundant";
  EXPECT_EQ(a.table.u8(r(0) + 3) & 7, 7);
  EXPECT_EQ(a.table.u8(kDtTempRecords + 3) & 6, 6) << "the thermal channel initialised and enabled";
  EXPECT_EQ(a.table.u8(kDtTempRecords + 19), 30);
}

TEST_F(Adm1029, RegisterListOnlyWhenMarkedPresent) {
  start("00 30 07");
  EXPECT_EQ(reg(0x30), 0x00);
}

// Removing, failing, inserting and repairing fans: the state machines'
// events and the group's redundancy; latches written back cleared.
TEST_F(Adm1029, FanEventsRedundancyAndLatches) {
  start();
  change({"fan", "0", "remove"});
  pass(entry);
  EXPECT_EQ(log.codes, (std::vector<std::uint16_t>{4, 6})) << "removed, then the group's lost redundancy";
  EXPECT_EQ(log.shutdowns, std::vector<std::uint32_t>{}) << "the redundant reaction asks for none";
  EXPECT_EQ(reg(rx::kAdmFanStatus) & 0xCA, 0) << "the latch cleared";
  EXPECT_EQ(reg(rx::kAdmFanStatus) & 1, 1) << "the live bit stays";
  change({"fan", "0", "insert"});
  pass(entry);
  EXPECT_EQ(log.codes, (std::vector<std::uint16_t>{4, 6, 5, 6})) << "inserted, redundancy regained";
  EXPECT_EQ(status(0), 0x05) << "redundant again";
  change({"fan", "1", "fail"});
  pass(entry);
  EXPECT_EQ(a.fans[1].ctl_state, 7);
  EXPECT_EQ(log.codes.back(), 6) << "then the lost redundancy";
  change({"fan", "1", "repair"});
  pass(entry);
  EXPECT_EQ(a.fans[1].ctl_state, 1) << "spun again";
  change({"fan", "1", "remove"});
  pass(entry);
  EXPECT_EQ(a.fans[1].ctl_state, 2) << "a fixed fan reads absent: failed";
  pass(entry);
  EXPECT_EQ(a.fans[1].ctl_state, 9) << "and gone for good";
  const std::size_t before = log.codes.size();
  change({"fan", "1", "insert"});
  pass(entry);
  EXPECT_EQ(a.fans[1].ctl_state, 9);
  EXPECT_EQ(log.codes.size(), before) << "never watched again";
}

// Both fans of the group fail, the first while the group is still redundant
// (no request), the second after it lost redundancy (a request). Only the fan
// that asked withdraws, and only once, whatever word is in force when a fan
// comes back.
TEST_F(Adm1029, ShutdownRequestsFollowTheFansThatMadeThem) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> steps;  // fan channel, change
    std::vector<std::uint32_t> shutdowns;
  };
  const Case cases[] = {
      {"the fan that never asked comes back first",
       {{"0", "fail"}, {"1", "fail"}, {"0", "remove"}, {"0", "repair"}, {"0", "insert"}},
       {1}},
      {"then the fan that asked is repaired",
       {{"0", "fail"}, {"1", "fail"}, {"0", "remove"}, {"0", "repair"}, {"0", "insert"}, {"1", "repair"}},
       {1, 0x81}},
      {"the fan that asked comes back first, then the other",
       {{"1", "fail"}, {"0", "fail"}, {"0", "remove"}, {"0", "repair"}, {"0", "insert"}, {"1", "repair"}},
       {1, 0x81}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    start();
    for (const auto& [ch, what] : c.steps) {
      change({"fan", ch, what});
      pass(entry);
    }
    EXPECT_EQ(log.shutdowns, c.shutdowns);
  }
}

// The failure of fan 8 and the group's loss, open in the log from before the
// start (as the start learns them), were repaired while the driver was away:
// the first pass that reads both fans working and the group redundant
// reports both repairs (here added: this log marks nothing); a fan still
// failed keeps them for its own repair.
TEST_F(Adm1029, FirstPassReportsWhatWasRepairedWhileAway) {
  for (const bool repaired : {true, false}) {
    SCOPED_TRACE(repaired ? "both working" : "fan 8 still failed");
    fresh();
    start();
    for (int i = 0; i < 2; ++i) {
      FeatureRecord& f = a.records[kClassFan][i];
      f.learned = f.logged = static_cast<std::uint8_t>(kEvtRedundancy | (i == 1 ? kEvtFailure : 0));
      f.redundancy_entry.number = 0;
      if (i == 1) f.last_entry.number = 1;
    }
    if (!repaired) change({"fan", "1", "fail"});
    pass(entry);
    if (repaired) {
      EXPECT_EQ(log.codes, (std::vector<std::uint16_t>{2, 6})) << "the failure's repair, then the regain";
    } else {
      EXPECT_EQ(log.codes, std::vector<std::uint16_t>{}) << "the failure and the loss still open: nothing again";
    }
    EXPECT_EQ(a.records[kClassFan][0].learned | a.records[kClassFan][1].learned, 0) << "decided";
  }
}

TEST_F(Adm1029, ThermalChannelAboveItsThresholdOnly) {
  start();
  change({"temp", "0", "70"});
  pass(entry);
  EXPECT_EQ(a.table.u8(kDtTempRecords + 16), 0) << "at its threshold: no alarm";
  EXPECT_TRUE(log.codes.empty());
  EXPECT_EQ(reg(rx::kAdmThermalStatus) & 0x80, 0) << "its latch cleared";
  change({"temp", "0", "71"});
  pass(entry);
  EXPECT_EQ(a.table.u8(kDtTempRecords + 16), 1);
  EXPECT_EQ(a.blowout.count, 1u) << "its reaction asks for the blowout";
  change({"temp", "0", "40"});
  pass(entry);
  EXPECT_EQ(a.table.u8(kDtTempRecords + 16), 0);
  EXPECT_EQ(a.blowout.count, 0u);
  FtrEntry* blow = a.asic.blowout_list;
  ASSERT_NE(blow, nullptr);
  a.blowout.active = 1;
  pass(blow, BLOWOUT_NEW_FTR_STATE);
  EXPECT_EQ(reg(rx::kAdmAlarmSpeed), 0xFF);
  pass(entry);
  EXPECT_EQ(a.table.u8(r(0) + 19), 2) << "the main status says high speed";
}

// A group lacking fans at start: a missing fan is made present while the
// working count is below the group's minimum (W = N - 1), so that the first
// pass reports it missing through the state machine.
TEST_F(FanControllers, Adm1029MissingFanAtStartIsReportedByTheFirstPass) {
  model.add_iic_device(0x5e, torvex::sim::health::make_adm1029(1, 0));
  std::string t =
      "[shaft fan_controller]\nid = 3\ndevice = 6\nflags = 0x01\nfields = 00 00 00 00 00 00\n"
      "mechanism = interrupt 20 01 40 00\nmechanism = enable 20 01 40 00\n"
      "mechanism = extra4 22 02 5e 00 00 00 00\nmechanism = polling 20 05 05 00 00\n";
  for (int ch : {0, 1, 2, 9}) {
    char f[300];
    std::snprintf(f, sizeof f,
                  "[shaft fan]\nid = %d\ndevice = 6\nlocation = 0x0004\nredundancy = 0x0087\n"
                  "reaction = 0x0001 0x0008\nfields = 04 00 00 00 00\nmechanism = extra4 28 01 %02x 03 01\n",
                  10 + ch, ch);
    t += f;
  }
  RegisterHealthFamilies();
  auto table = torvex::sim::health::shaft_from_profile(torvex::sim::Profile::parse("[shaft]\nversion = 1.0\n" + t));
  ASSERT_EQ(ParseSHAFT(table.data(), table.size(), &a), 1);
  ClearFamilyHandlers();
  FtrEntry* e = a.asic.polling_list;
  ASSERT_NE(e, nullptr);
  e->Init(&a, 0);
  EXPECT_NE(k.kern_log().find("Fan 19 names channel 9 of fan controller 3, which has eight: not placed."),
            std::string::npos);
  EXPECT_EQ(a.fans[1].ctl_state, 2) << "absent at start";
  e->PostInit(&a, 0);
  EXPECT_EQ(a.table.u16(r(1) + 9) >> 11, 2) << "W = N - 1 written back";
  EXPECT_EQ(a.fans[1].ctl_state, 1) << "marked present: one working, two needed";
  EXPECT_EQ(a.fans[2].ctl_state, 2) << "with it counted, the minimum is met";
  e->Enable(&a, 0, 1, 1, 1);
  pass(e);
  EXPECT_EQ(log.codes, (std::vector<std::uint16_t>{4})) << "its removal reported";
  EXPECT_EQ(log.shutdowns, (std::vector<std::uint32_t>{1})) << "the base reaction word asks for a shutdown";
}

}  // namespace
}  // namespace vqxasm
