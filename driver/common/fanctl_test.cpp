// The fan controllers against simulated controllers on the ASIC's IIC bus:
// the Ruxt controller's fan data block, its fans' events, redundancy and
// shutdown requests, and its speed bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/common/asic.h"
#include "driver/common/asmdata.h"
#include "driver/common/features.h"
#include "driver/common/iic.h"
#include "driver/common/osc.h"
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

constexpr std::uint16_t kIoBase = 0x1800;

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

// A manual clock that moves itself to the deadline of a wait on the test's
// own thread (the IIC engine's pauses).
class StepClock : public torvex::clock::ManualClock {
 public:
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, torvex::clock::Duration deadline,
                  const std::function<bool()>& pred) override {
    if (std::this_thread::get_id() != owner_) return ManualClock::wait_until(lock, cv, deadline, pred);
    if (pred()) return true;
    if (now() < deadline) set(deadline);
    return pred();
  }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
};

// A table of controllers and fans parsed and started as the driver starts
// them, the controllers' chips on the simulated ASIC's bus.
class FanControllers : public ::testing::Test {
 protected:
  FanControllers() {
    clock.set(std::chrono::seconds(1000));
    torvex::clock::set_clock(&clock);
    k.machine.in = [this](std::uint16_t port, int width) -> std::uint32_t {
      return port >= kIoBase && port < kIoBase + 256 ? model.read(port - kIoBase, width) : 0xFFFFFFFFu;
    };
    k.machine.out = [this](std::uint16_t port, int width, std::uint32_t v) {
      if (port >= kIoBase && port < kIoBase + 256) model.write(port - kIoBase, width, v);
    };
    OSC_AbstractOSFuncs();
    k.instance->io_base = kIoBase;
    a.asic.io_present = 1;
    a.asic.io_base = kIoBase;
    OsasmCalcWindow(&a.asic);
    a.asic.pOSadvsm = OsasmSyncHardwareAccess;
    InitIICMaster(&a.iic[0], &a.asic, 1, 0);
    seen = &log;
    OSPtrs.ImlLog = iml_log;
    OSPtrs.ImlModify = iml_modify;
    OSPtrs.ScheduleOSShutdown = schedule;
    OSPtrs.GetEAAS = eaas;
  }
  ~FanControllers() override {
    torvex::clock::set_clock(nullptr);
    seen = nullptr;
  }

  void load(const std::string& sections) {
    RegisterHealthFamilies();
    auto table = torvex::sim::health::shaft_from_profile(
        torvex::sim::Profile::parse("[shaft]\nversion = 1.0\n" + sections));
    ASSERT_EQ(ParseSHAFT(table.data(), table.size(), &a), 1) << k.kern_log();
    ClearFamilyHandlers();
    for (FtrEntry* e = a.asic.polling_list; e != nullptr; e = e->next)
      if (e->ReadStatus == HandlerReadStatusRuxtController) polled.push_back(e);
    for (FtrEntry* e = a.asic.blowout_list; e != nullptr; e = e->next)
      if (e->Blowout == HandlerBlowoutRuxtController) blowouts.push_back(e);
    for (FtrEntry* e : polled) e->Init(&a, e->index);
    for (FtrEntry* e : polled) e->PostInit(&a, e->index);
    for (FtrEntry* e : polled) e->Enable(&a, e->index, 1, 1, 1);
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

  StepClock clock;
  testing::ImageKernel k;
  AsmData& a = *k.instance->asm_data;
  torvex::sim::health::AsicModel model{1};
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
  polled.clear();
  blowouts.clear();
  a.~AsmData();
  new (&a) AsmData();
  a.asic.io_present = 1;
  a.asic.io_base = kIoBase;
  OsasmCalcWindow(&a.asic);
  a.asic.pOSadvsm = OsasmSyncHardwareAccess;
  InitIICMaster(&a.iic[0], &a.asic, 1, 0);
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
    polled.clear();
    blowouts.clear();
    a.~AsmData();
    new (&a) AsmData();
    a.asic.io_present = 1;
    a.asic.io_base = kIoBase;
    OsasmCalcWindow(&a.asic);
    a.asic.pOSadvsm = OsasmSyncHardwareAccess;
    InitIICMaster(&a.iic[0], &a.asic, 1, 0);
    log = Seen();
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

}  // namespace
}  // namespace vqxasm
