// The recovery timer, memory-error correction, resilient memory, SMBIOS
// access, indicators and the system features against a simulated ASIC on the
// image kernel, with the ROM services (variables, CRU, D8A3h, shutdown
// scheduler, event log) replaced by small fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/common/asic.h"
#include "driver/common/asmdata.h"
#include "driver/common/dt.h"
#include "driver/common/features.h"
#include "driver/common/iic.h"
#include "driver/common/kthread.h"
#include "driver/common/mca.h"
#include "driver/common/nodes.h"
#include "driver/common/osc.h"
#include "driver/common/proc.h"
#include "driver/common/shaft.h"
#include "driver/common/smbios.h"
#include "driver/include/vqxhealth_ioctl.h"
#include "driver/testing/fixture.h"
#include "sim/health/asic_model.h"
#include "sim/health/shaft_image.h"

namespace vqxasm {
namespace {

using testing::gpi;

// What the fakes answer and what they saw.
struct Rom {
  // ROM variables.
  bool have_cpr = true;
  std::uint8_t cpr[8] = {1, 0, 0};
  bool have_sts = true;
  std::uint8_t sts = 1;
  // D8A3h sub-function 1: queued error records.
  std::vector<std::vector<std::uint8_t>> ecc;
  // CRU class 2 by sub-function: eax/ebx answers; missing: carry.
  std::map<int, std::pair<std::uint32_t, std::uint32_t>> cru2;
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> board_status, module_status;  // key: ebx
  std::uint8_t cru_state = 0;  // AL of the other CRU functions
  bool cru_fails = false;
  std::vector<std::uint32_t> switchovers;
  std::uint32_t event_ecx = 0;
  // Event log and shutdowns.
  struct Logged {
    std::uint16_t cls, code;
    std::uint8_t severity;
  };
  std::vector<Logged> log;
  std::vector<std::uint32_t> shutdowns;
  std::uint8_t eaas = 0;
  // SMBIOS.
  std::vector<std::uint8_t> smbios;
};
Rom* rom = nullptr;

std::uint8_t get_cpr(void* b, std::uint32_t n) {
  if (!rom->have_cpr) return 0;
  std::memcpy(b, rom->cpr, n < 8 ? n : 8);
  return 1;
}
std::uint8_t get_sts(std::uint8_t* out) {
  if (!rom->have_sts) return 0;
  *out = rom->sts;
  return 1;
}
std::uint8_t ecc_call(std::uint8_t sub, void* b, std::uint32_t n) {
  if (sub != 1 || rom->ecc.empty()) return 0;
  std::memcpy(b, rom->ecc.front().data(), std::min<std::size_t>(n, rom->ecc.front().size()));
  rom->ecc.erase(rom->ecc.begin());
  return 1;
}
std::uint8_t cru_call(RomCallRegs* r) {
  r->eflags |= 1;
  if (rom->cru_fails) return 1;
  const int fn = r->ah(), sub = r->al();
  if (fn != 2) {
    r->eax = rom->cru_state;  // AH 0: success; AL the state
    r->eflags &= ~1u;
    return 1;
  }
  std::pair<std::uint32_t, std::uint32_t> a;
  if (sub == 4 || sub == 5) {
    auto& m = sub == 4 ? rom->board_status : rom->module_status;
    auto it = m.find(r->ebx & 0xFFFF);
    if (it == m.end()) return 1;
    a = it->second;
  } else if (sub == 6) {
    a = {0, 0x40 + ((r->ebx >> 16) & 0xFF)};  // SPD byte k reads 0x40 + k
    if (rom->cru2.count(6)) a = rom->cru2[6];
  } else {
    auto it = rom->cru2.find(sub);
    if (it == rom->cru2.end()) return 1;
    a = it->second;
    if (sub == 2) rom->switchovers.push_back(r->ebx);
  }
  r->eax = a.first;
  r->ebx = a.second;
  if (sub == 8) r->ecx = rom->event_ecx;
  r->eflags &= ~1u;
  return 1;
}
std::int32_t iml_log(EventLogEntry* e, std::uint16_t) {
  rom->log.push_back({e->event_class, e->code, e->severity});
  e->number = static_cast<std::uint32_t>(rom->log.size());
  return 0;
}
std::int32_t iml_modify(EventLogEntry*) { return -1; }
void schedule(std::uint32_t, std::uint32_t reason) { rom->shutdowns.push_back(reason); }
std::uint8_t eaas() { return rom->eaas; }
std::uint8_t smb_available() { return rom->smbios.empty() ? 0 : 1; }
std::uint8_t smb_count(std::uint8_t type) {
  std::uint8_t n = 0;
  const std::uint8_t* c = nullptr;
  while (n < 9 && SmbiosNext(rom->smbios.data(), rom->smbios.size(), &c))
    if (c[0] == type) ++n;
  return n;
}
std::uint8_t smb_get(std::uint8_t type, std::uint16_t n, const std::uint8_t** out) {
  const std::uint8_t* c = nullptr;
  while (SmbiosNext(rom->smbios.data(), rom->smbios.size(), &c))
    if (c[0] == type && n-- == 0) {
      *out = c;
      return 1;
    }
  return 0;
}

// One SMBIOS structure: formatted area (header included) and strings.
void add_structure(std::vector<std::uint8_t>& t, std::vector<std::uint8_t> formatted,
                   const std::vector<std::string>& strings = {}) {
  formatted[1] = static_cast<std::uint8_t>(formatted.size());
  t.insert(t.end(), formatted.begin(), formatted.end());
  for (auto& s : strings) {
    t.insert(t.end(), s.begin(), s.end());
    t.push_back(0);
  }
  if (strings.empty()) t.push_back(0);
  t.push_back(0);
}
std::vector<std::uint8_t> memory_array(std::uint8_t location, std::uint16_t sockets) {
  std::vector<std::uint8_t> f(15, 0);
  f[0] = 16;
  f[4] = location;
  f[7] = 0x00;
  f[8] = 0x00;
  f[9] = 0x10;  // maximum capacity 0x100000 KB
  f[13] = static_cast<std::uint8_t>(sockets);
  f[14] = static_cast<std::uint8_t>(sockets >> 8);
  return f;
}
std::vector<std::uint8_t> memory_device(std::uint16_t mb, std::uint16_t speed = 133) {
  std::vector<std::uint8_t> f(23, 0);
  f[0] = 17;
  f[12] = static_cast<std::uint8_t>(mb);
  f[13] = static_cast<std::uint8_t>(mb >> 8);
  f[14] = 9;   // form factor
  f[15] = 1;   // device set
  f[18] = 7;   // memory type
  f[21] = static_cast<std::uint8_t>(speed);
  f[22] = static_cast<std::uint8_t>(speed >> 8);
  return f;
}

AccessDescriptor group(std::uint16_t flags) {
  AccessDescriptor d;
  d.b[0] = kKindAsic;
  d.b[1] = 1;
  d.b[7] = static_cast<std::uint8_t>(flags);
  d.b[8] = static_cast<std::uint8_t>(flags >> 8);
  return d;
}

// A manual clock that, once told to, lets the test's own thread wait without
// hanging: a wait nothing would end moves the clock to its deadline (the IIC
// engine's pauses between bus phases). Other threads wait as on a manual clock.
class TestClock : public torvex::clock::ManualClock {
 public:
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, torvex::clock::Duration deadline,
                  const std::function<bool()>& pred) override {
    if (!step_waits || std::this_thread::get_id() != owner_) return ManualClock::wait_until(lock, cv, deadline, pred);
    if (pred()) return true;
    if (now() < deadline) set(deadline);
    return pred();
  }
  std::atomic<bool> step_waits{false};

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
};

// AsmData on an image kernel whose ports reach a simulated first-generation
// ASIC (writes recorded), a manual clock, and the fakes in OSPtrs.
class Families : public ::testing::Test {
 protected:
  Families() {
    manual.set(std::chrono::seconds(1000));
    torvex::clock::set_clock(&manual);
    testing::attach_asic(k.machine, model, [this](std::uint32_t at, std::uint32_t v) { writes.push_back({at, v}); });
    OSC_AbstractOSFuncs();
    k.instance->io_base = testing::kAsicIoBase;
    fresh();
    rom = &fake;
    OSPtrs.GetEvAsrStruct = get_cpr;
    OSPtrs.GetEvAsrEnable = get_sts;
    OSPtrs.EccNmiRomCall = ecc_call;
    OSPtrs.CRURequest = cru_call;
    OSPtrs.ImlLog = iml_log;
    OSPtrs.ImlModify = iml_modify;
    OSPtrs.ScheduleOSShutdown = schedule;
    OSPtrs.GetEAAS = eaas;
    OSPtrs.SMBIOSIsAvailable = smb_available;
    OSPtrs.CountSMBIOSRecordsByType = smb_count;
    OSPtrs.GetSMBIOSRecordByType = smb_get;
  }
  ~Families() override {
    torvex::clock::set_clock(nullptr);
    rom = nullptr;
  }
  // AsmData as the load leaves it on the ASIC's I/O window, the fakes reset.
  void fresh() {
    testing::reset_on_asic_window(a);
    fake = Rom();
  }
  // A feature of a class as the parser leaves it: configured, with its item.
  FeatureRecord& configure(int cls, std::size_t record, const HealthItem& item) {
    a.table.set_u8(record + 3, 1);
    FeatureRecord& f = a.records[cls][0];
    f.item = item;
    return f;
  }
  // The recovery timer as the parser leaves it, driven through the ASIC and
  // polled at `interval` (a ScaledCount): its polling entry.
  FtrEntry& insert_asr(std::uint8_t interval) {
    HealthItem item;
    item.slot[kSlotInterrupt] = group(0x40);
    item.slot[kSlotEnable] = group(0x40);
    item.slot[kSlotPolling].b[0] = kKindAsic;
    item.slot[kSlotPolling].b[1] = 5;
    item.slot[kSlotPolling].b[20] = interval;
    configure(kClassAsr, kDtAsrRecord, item);
    FtrEntry templ;
    EXPECT_EQ(HandlerInsrtAsr(&a, 0, &templ), 0);
    EXPECT_NE(a.asic.polling_list, nullptr);
    return *a.asic.polling_list;
  }
  std::vector<std::uint32_t> written(std::uint32_t offset) const {
    std::vector<std::uint32_t> out;
    for (auto& [o, v] : writes)
      if (o == offset) out.push_back(v);
    return out;
  }
  // A pass of an entry filled by an insertion handler, the work buffer fresh.
  FtrDispatchRecord pass(FtrEntry& e) { return testing::run_pass(a, e); }
  void advance(int s) { manual.advance(std::chrono::seconds(s)); }
  // The codes of the event-log entries so far.
  std::vector<std::uint16_t> codes() const {
    std::vector<std::uint16_t> c;
    for (auto& l : fake.log) c.push_back(l.code);
    return c;
  }

  TestClock manual;
  testing::ImageKernel k;
  AsmData& a = *k.instance->asm_data;
  torvex::sim::health::AsicModel model{1};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  Rom fake;
};

// ---- recovery timer ----

TEST_F(Families, AsrTicksFromTheVariableAndTheClamp) {
  struct Case {
    bool readable;
    std::uint8_t minutes;
    std::uint8_t timeout;
    std::uint32_t ticks;
  } cases[] = {{true, 0, 10, 4687}, {true, 5, 5, 2343}, {false, 5, 10, 4687}, {true, 140, 140, 0xFFFF},
               {true, 255, 255, 0xFFFF}};
  for (const Case& c : cases) {
    fake.have_cpr = c.readable;
    fake.cpr[2] = c.minutes;
    AsrRetrieveEvInfo(&a, 0);
    EXPECT_EQ(a.table.u8(kDtAsrRecord + 14), c.timeout) << int(c.minutes);
    EXPECT_EQ(a.table.u8(kDtAsrRecord + 13), 1);
    EXPECT_EQ(AsrTicks(&a), c.ticks) << int(c.minutes);
  }
  EXPECT_EQ(AsrTicksOfSeconds(3), 23u);
  EXPECT_EQ(AsrTicksOfSeconds(300), 2343u);
  const std::string log = k.kern_log();
  const auto first = log.find("ASR timeout above the timer's range");
  ASSERT_NE(first, std::string::npos) << "a timeout past 139 minutes is clamped with a warning";
  EXPECT_EQ(log.find("ASR timeout above the timer's range", first + 1), std::string::npos) << "only once";
}

TEST_F(Families, AsrRunsIsReloadedStoppedByTheVariableAndAccelerated) {
  FtrEntry& e = insert_asr(0x1E);
  fake.cpr[2] = 5;
  ASSERT_EQ(e.Init(&a, 0), 1);
  AsrSetPrivNmiCntrlFlg(&a, 1, 0);
  writes.clear();
  ASSERT_EQ(e.Enable(&a, 0, 1, 1, 1), 1);
  EXPECT_EQ(a.table.u8(kDtAsrRecord + 3), 7) << "configured, initialised, enabled";
  EXPECT_EQ(written(0x5B), std::vector<std::uint32_t>{1});
  EXPECT_EQ(written(0x58), (std::vector<std::uint32_t>{2343 & 0xFF, 2343 >> 8})) << "reload low byte first";
  EXPECT_EQ(written(0x5C), std::vector<std::uint32_t>{4}) << "NMI before the reset";
  // Every poll reloads.
  writes.clear();
  pass(e);
  EXPECT_EQ(written(0x58).size(), 2u);
  // Shortened by a path that shuts down: 3 s.
  writes.clear();
  HandlerAsrAccelerate(&a, 3);
  EXPECT_EQ(written(0x58), (std::vector<std::uint32_t>{23, 0}));
  // kasr turns JXHSTS off: the next poll stops the timer and marks it disabled.
  fake.sts = 0;
  HandlerSetCheckEVFlg(&a);
  writes.clear();
  pass(e);
  EXPECT_EQ(written(0x5B), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(written(0x58).empty()) << "a stop writes no reload";
  EXPECT_EQ(written(0x5C), std::vector<std::uint32_t>{0x0C}) << "NMI off first (bit 3 added to what it read)";
  EXPECT_EQ(a.table.u8(kDtAsrRecord + 3) & 4, 0);
  // A disabled timer is not accelerated.
  writes.clear();
  HandlerAsrAccelerate(&a, 3);
  EXPECT_TRUE(writes.empty());
  // Back on: re-read variables, started with the configured ticks again.
  fake.sts = 1;
  HandlerSetCheckEVFlg(&a);
  pass(e);
  EXPECT_EQ(a.table.u8(kDtAsrRecord + 3) & 4, 4);
  EXPECT_EQ(written(0x58), (std::vector<std::uint32_t>{2343 & 0xFF, 2343 >> 8}));
  // The reboot notifier's stop.
  writes.clear();
  EXPECT_EQ(kasmc_asr_timer_killed(k.instance), 0);
  EXPECT_EQ(written(0x5B), std::vector<std::uint32_t>{1});
}

// The recovery timer's reload in a polling pass with slow entries ahead of
// it: the due reload comes before them, and one falling due while they run
// comes before the next of them, not after the whole pass.
namespace slow {
std::vector<std::size_t>* reloads_seen = nullptr;  // the reloads written when each slow entry ran
std::function<std::size_t()> reloads;
FtrEntry* recovery = nullptr;
void process(FtrDispatchRecord* r) {
  reloads_seen->push_back(reloads());
  r->handled = 1;
  recovery->run_state |= kRunDue;  // the polling tick comes while this device is read
}
}  // namespace slow

TEST_F(Families, AsrReloadComesBeforeSlowEntriesOfItsPass) {
  FtrEntry& asr = insert_asr(0x3C);
  ASSERT_EQ(asr.Init(&a, 0), 1);
  ASSERT_EQ(asr.Enable(&a, 0, 1, 1, 1), 1);
  std::vector<std::size_t> seen;
  slow::reloads_seen = &seen;
  slow::reloads = [this] { return written(0x58).size() / 2; };
  slow::recovery = &asr;
  FtrEntry first, second;
  for (FtrEntry* e : {&first, &second}) {
    ClearHandlerSlots(e);
    e->Process = slow::process;
    e->valid = 1;
  }
  first.next = &second;
  second.next = &asr;  // the slow devices come first in the list
  a.asic.polling_list = &first;
  writes.clear();
  kasmc_poll_pass(k.instance);
  a.asic.polling_list = &asr;
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2})) << "reloaded before the first slow entry and again between them";
  EXPECT_EQ(written(0x58).size() / 2, 3u) << "and once more after the last";
}

// A reload later than the poll interval, one polling period and a second's
// jitter allow is reported with how late it came; one in time is not.
TEST_F(Families, AsrLateReloadIsReportedWithItsDelay) {
  FtrEntry& e = insert_asr(0x1E);  // polled every 30 s
  k.instance->polling_period = 5;
  ASSERT_EQ(e.Init(&a, 0), 1);
  ASSERT_EQ(e.Enable(&a, 0, 1, 1, 1), 1);
  pass(e);
  manual.advance(std::chrono::milliseconds(36000));  // the interval, the tick, a second's jitter: in time
  pass(e);
  EXPECT_EQ(k.kern_log().find("reloaded"), std::string::npos) << k.kern_log();
  manual.advance(std::chrono::milliseconds(36000 + 2500));
  pass(e);
  EXPECT_NE(k.kern_log().find("<1>WARNING: kasm: The ASR timer was reloaded 2500 ms late."), std::string::npos)
      << k.kern_log();
  // Kept alive in between (a long hold of the loop), it is never late.
  const std::string before = k.kern_log();
  for (int i = 0; i < 10; ++i) {
    advance(10);
    AsrKeepAlive(&a);
  }
  pass(e);
  EXPECT_EQ(k.kern_log(), before);
  EXPECT_EQ(written(0x58).size(), 2u * 15) << "every reload written";
}

TEST_F(Families, AsrVariableSayingDisabledLeavesTheTimerStopped) {
  HealthItem item;
  item.slot[kSlotInterrupt] = group(0x40);
  item.slot[kSlotEnable] = group(0x40);
  item.slot[kSlotPolling].b[0] = kKindAsic;
  item.slot[kSlotPolling].b[1] = 5;
  configure(kClassAsr, kDtAsrRecord, item);
  fake.sts = 0;
  ASSERT_EQ(HandlerInitAsr(&a, 0), 1);
  writes.clear();
  EXPECT_EQ(HandlerEnableAsr(&a, 0, 1, 1, 1), 0);
  EXPECT_EQ(a.table.u8(kDtAsrRecord + 3) & 4, 0);
  EXPECT_EQ(written(0x5B), std::vector<std::uint32_t>{1}) << "stopped";
  EXPECT_TRUE(written(0x58).empty());
  HealthItem none;
  EXPECT_EQ(HandlerInsrtAsr(&a, 0, &*std::make_unique<FtrEntry>()), 0);
  a.records[kClassAsr][0].item = none;
  FtrEntry t;
  EXPECT_EQ(HandlerInsrtAsr(&a, 0, &t), 1) << "a timer without a polling descriptor is refused";
}

// ---- memory-error correction ----

class Ecc : public Families {
 protected:
  void SetUp() override {
    HealthItem item;
    item.slot[kSlotInterrupt] = gpi(32);
    item.slot[kSlotEnable] = group(0x40);
    FeatureRecord& f = configure(kClassEcc, kDtEccRecord, item);
    f.events.limit = 2;     // a third error within the window trips
    f.events.window = 0x7C;  // 600 s
    FtrEntry templ;
    templ.flags = 1 | kFtrKeepArmed;
    ASSERT_EQ(HandlerInsrtEcc(&a, 0, &templ), 0);
    ASSERT_NE(a.asic.ecc_list, nullptr);
    e = a.asic.ecc_list;
    e->Init(&a, 0);
    ASSERT_EQ(e->Enable(&a, 0, 1, 1, 1), 1);
  }
  FtrDispatchRecord error(std::uint8_t b4, std::uint8_t b5, std::uint8_t b6, std::uint8_t b7 = 0) {
    fake.ecc.push_back({1, 0, 0, 0, b4, b5, b6, b7});
    return pass(*e);
  }
  FtrEntry* e = nullptr;
};

TEST_F(Ecc, ErrorsCountPerUnitUntilTheRateTripsWithoutASpare) {
  EXPECT_EQ(a.table.u8(kDtEccRecord + 1) & 1, 1) << "kecc 20";
  EXPECT_EQ(error(1, 2, 3, 9).handled, 1) << "byte 7 set: handled, not counted";
  EXPECT_EQ(a.ecc.slots[0].in_use, 0);
  EXPECT_EQ(error(1, 2, 3).handled, 1);
  EXPECT_EQ(error(1, 2, 4).handled, 1) << "byte 6 differs: the same slot";
  EXPECT_EQ(a.ecc.slots[1].in_use, 0);
  EXPECT_EQ(error(5, 6, 7).handled, 1) << "another unit: its own slot";
  EXPECT_EQ(a.ecc.slots[1].in_use, 1);
  const FtrDispatchRecord r = error(1, 2, 3);
  EXPECT_EQ(r.handled, 0) << "past the rate and no spare: the line stays off";
  EXPECT_EQ(e->flags & kFtrKeepArmed, 0);
  EXPECT_EQ(a.table.u8(kDtEccRateByte), 1) << "kecc 21 answers 0";
  EXPECT_EQ(a.ecc.slots[0].tripped, 1);
  ASSERT_EQ(fake.log.size(), 1u);
  EXPECT_EQ(fake.log[0].cls, 3);
  EXPECT_TRUE(fake.switchovers.empty());
  EXPECT_EQ(error(1, 2, 3).handled, 0) << "a tripped slot takes nothing more";
  EXPECT_EQ(fake.log.size(), 1u);
}

TEST_F(Ecc, OnlineSpareTakesOverAndKeepsTheLineArmed) {
  fake.cru2[1] = {0, 0};  // query: 0
  fake.cru2[3] = {2, 0};  // subsystem status 2
  fake.cru2[2] = {0, 0};  // switch-over succeeds
  for (int i = 0; i < 2; ++i) error(1, 2, 3);
  const FtrDispatchRecord r = error(1, 2, 3);
  EXPECT_EQ(r.handled, 1);
  EXPECT_NE(e->flags & kFtrKeepArmed, 0);
  EXPECT_EQ(a.table.u8(kDtEccRateByte), 0) << "kecc 21 answers 1";
  EXPECT_EQ(fake.switchovers, std::vector<std::uint32_t>{1}) << "the board of the failing unit";
  EXPECT_EQ(a.ecc.slots[0].window.count, 0u);
  EXPECT_NE(k.kern_log().find("Online Spare Memory has been engaged"), std::string::npos) << k.kern_log();
}

TEST_F(Ecc, SpareSwitchOverStopsAtTheFirstStepThatDoesNotHold) {
  struct Case {
    std::uint32_t query, subsystem;
    bool switch_ok;
    std::uint8_t result;
  } cases[] = {{0, 2, true, 1}, {1, 2, true, 0}, {0, 1, true, 0}, {0, 2, false, 0}};
  for (const Case& c : cases) {
    fake.cru2.clear();
    fake.cru2[1] = {c.query, 0};
    fake.cru2[3] = {c.subsystem, 0};
    if (c.switch_ok) fake.cru2[2] = {0, 0};
    fake.switchovers.clear();
    EXPECT_EQ(ResMemOnlineSpareMemorySwitchover(2), c.result) << c.query << " " << c.subsystem;
    EXPECT_EQ(fake.switchovers.size(), c.query == 0 && c.subsystem == 2 && c.switch_ok ? 1u : 0u);
  }
}

// ---- SMBIOS ----

TEST(Smbios, WalkStringsAndCountsStayInsideTheCopy) {
  std::vector<std::uint8_t> t;
  add_structure(t, {4, 0, 1, 0, 0, 0, 0, 2}, {"Torvex", "Second"});
  for (int i = 0; i < 10; ++i) add_structure(t, memory_device(64));
  rom = nullptr;
  Rom fake;
  fake.smbios = t;
  rom = &fake;
  EXPECT_EQ(smb_count(17), 9) << "counting stops at 9";
  const std::uint8_t* first = nullptr;
  ASSERT_EQ(SmbiosNext(t.data(), t.size(), &first), 1);
  EXPECT_STREQ(SmbiosString(t.data(), t.size(), first, 0), "");
  EXPECT_STREQ(SmbiosString(t.data(), t.size(), first, 1), "Torvex");
  EXPECT_STREQ(SmbiosString(t.data(), t.size(), first, 2), "Second");
  EXPECT_STREQ(SmbiosString(t.data(), t.size(), first, 3), "");
  // A copy cut inside the second string: no string runs past it, and the
  // record whose strings are not ended ends the walk.
  const std::size_t cut = 8 + 7 + 3;
  EXPECT_STREQ(SmbiosString(t.data(), cut, first, 2), "");
  const std::uint8_t* c = nullptr;
  EXPECT_EQ(SmbiosNext(t.data(), cut, &c), 0);
  // A formatted length past the end.
  std::vector<std::uint8_t> bad = {17, 40, 0, 0, 0, 0};
  c = nullptr;
  EXPECT_EQ(SmbiosNext(bad.data(), bad.size(), &c), 0);
  // A length below the header's 4 bytes.
  std::vector<std::uint8_t> tiny = {17, 2, 0, 0, 0, 0};
  c = nullptr;
  EXPECT_EQ(SmbiosNext(tiny.data(), tiny.size(), &c), 0);
  rom = nullptr;
}

// ---- resilient memory ----

class ResMem : public Families {
 protected:
  // Two boards of two sockets; board numbers from 1 unless the first array
  // is on the system board.
  void machine(std::uint8_t location = 4, int boards = 2) {
    fake.smbios.clear();
    for (int b = 0; b < boards; ++b) add_structure(fake.smbios, memory_array(location, 2));
    for (int i = 0; i < 2 * boards; ++i) add_structure(fake.smbios, memory_device(static_cast<std::uint16_t>(256 << (i % 2)), 133));
    fake.cru2[9] = {0x13, 0};  // capabilities: bits 0, 1, 4
    fake.cru2[1] = {0, 0};
    fake.cru2[3] = {1, 0};
    const std::uint32_t first = location == 3 ? 0 : 1;
    for (int b = 0; b < boards; ++b) {
      fake.board_status[first + b] = {0, 0x2};
      for (std::uint32_t d = 1; d <= 2; ++d) fake.module_status[(first + b) | d << 8] = {0, (d == 2 ? 1u : 2u) << 8};
    }
    HealthItem item;
    item.slot[kSlotInterrupt] = gpi(20);
    item.slot[kSlotMonitor] = gpi(20);
    item.slot[4].b[0] = kKindAsic;
    item.slot[4].b[1] = 4;
    item.slot[4].b[15] = 3;
    item.slot[4].b[16] = 5;
    item.slot[4].b[17] = 0xFE;
    item.slot[4].b[18] = 0x01;
    configure(kClassResMem, kDtResMemRecord, item);
    ASSERT_EQ(HandlerInitMem(&a, 0), 1);
  }
  std::vector<std::uint8_t> reply(int type, std::uint32_t board, std::uint32_t dimm = 0, std::uint8_t* result = nullptr) {
    static const std::map<int, std::size_t> kSize = {{1700, 100}, {1701, 24}, {1702, 152},
                                                     {1705, 60},  {1706, 382}, {1707, 56}};
    std::vector<std::uint8_t> r(kSize.at(type), 0);
    std::memcpy(r.data(), &board, 4);
    std::memcpy(r.data() + 4, &dimm, 4);
    std::uint8_t (*fn[])(AsmData*, std::uint8_t*) = {ResMemGetConfig, ResMemGetStatus, ResMemGetCartridgeConfig,
                                                      ResMemGetCartridgeStatus, ResMemGetDimmConfig, ResMemGetDimmStatus};
    const int i = type <= 1702 ? type - 1700 : type - 1702;
    const std::uint8_t x = fn[i](&a, r.data());
    if (result != nullptr) *result = x;
    return r;
  }
  static std::uint32_t u32(const std::vector<std::uint8_t>& r, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, r.data() + at, 4);
    return v;
  }
  // An event: the CRU answer (the removal's detail byte is ECX's low byte)
  // and the asserted signal.
  void event(std::uint32_t flags, std::uint32_t ebx, std::uint8_t detail4 = 0) {
    fake.cru2[8] = {flags, ebx};
    fake.event_ecx = detail4;
    model.set_gpi(20, true);
    FtrEntry e;
    FtrDispatchRecord r;
    r.entry = &e;
    r.data = &a;
    r.work = &a.work;
    HandlerProcessMemEvent(&r);
  }
};

TEST_F(ResMem, BoardsSocketsAndSumsFromSmbiosAndTheCru) {
  machine();
  const ResMemFeature& m = a.resmem;
  EXPECT_EQ(m.board_count, 2u);
  EXPECT_EQ(m.boards[0].number, 1u) << "arrays off the system board are numbered from 1";
  EXPECT_EQ(m.total_mb, 2 * (256u + 512u));
  EXPECT_EQ(m.active_mb, 2 * 256u);
  EXPECT_EQ(m.spare_mb, 2 * 512u);
  EXPECT_EQ(m.boards[1].sockets[1].spare, 1);
  auto config = reply(1700, 0);
  EXPECT_EQ(u32(config, 0), 2u);
  EXPECT_EQ(u32(config, 4), 2u);
  EXPECT_EQ(u32(config, 16), 1u) << "capability bit 0";
  EXPECT_EQ(u32(config, 20), 1u) << "capability bit 4";
  EXPECT_EQ(u32(config, 92), 1u) << "capability bit 1";
  EXPECT_EQ(u32(config, 28), 1u) << "query answer 0";
  EXPECT_EQ(u32(config, 84), 1u) << "protected mode";
  auto status = reply(1701, 0);
  EXPECT_EQ(u32(status, 0), 7u) << "subsystem 1 with the first configuration flag";
  EXPECT_EQ(u32(status, 4), 133u);
  EXPECT_EQ(u32(status, 16), 1536u);
  auto board = reply(1702, 2);
  EXPECT_EQ(u32(board, 4), 2u);
  EXPECT_EQ(u32(board, 140), 512u);
  EXPECT_EQ(u32(board, 144), 256u);
  std::uint8_t result = 0;
  reply(1702, 7, 0, &result);
  EXPECT_EQ(result, 1) << "no such board";
  auto bstat = reply(1705, 1);
  EXPECT_EQ(u32(bstat, 4), 2u);
  EXPECT_EQ(u32(bstat, 16), 1u) << "board flag bit 1";
  EXPECT_EQ(bstat[56], 0xFF);
  auto dimm = reply(1706, 1, 2);
  EXPECT_EQ(u32(dimm, 62), 512u);
  EXPECT_EQ(u32(dimm, 122), 1u);
  EXPECT_EQ(dimm[126], 0x40);
  EXPECT_EQ(dimm[126 + 255], static_cast<std::uint8_t>(0x40 + 255));
  EXPECT_EQ(u32(dimm, 82), 0x40u + 14);
  EXPECT_EQ(u32(dimm, 74), 0x40u + 17);
  fake.cru2[6] = {1, 0};  // SPD reads answer a non-zero status
  dimm = reply(1706, 1, 2);
  EXPECT_EQ(u32(dimm, 122), 0u);
  EXPECT_EQ(dimm[126], 0);
  auto dstat = reply(1707, 1, 1);
  EXPECT_EQ(u32(dstat, 12), 2u);
  EXPECT_EQ(u32(dstat, 8), 1u);
}

TEST_F(ResMem, NumberingAbsentModulesAndPlainMode) {
  machine(3, 1);
  EXPECT_EQ(a.resmem.boards[0].number, 0u) << "system-board array: from 0";
  fake.module_status[0 | 2 << 8] = {2, 0};  // socket 2 empty
  GetSocketInfo(&a);
  GetMemoryCapacities(&a);
  EXPECT_EQ(a.resmem.boards[0].sockets[1].present, 0);
  EXPECT_EQ(a.resmem.total_mb, 256u) << "an absent module is in no sum";
  EXPECT_EQ(a.resmem.spare_mb, 0u);
  // The ECC feature's initialisation leaves plain mode behind.
  ResMemPlainModeConfig(&a);
  auto status = reply(1701, 0);
  EXPECT_EQ(u32(status, 4), 133u);
  EXPECT_EQ(u32(status, 16), 0u) << "plain mode reports no sums";
  std::uint8_t result = 0;
  reply(1705, 0, 0, &result);
  EXPECT_EQ(result, 1) << "board replies need protected mode";
}

TEST_F(ResMem, EventTable) {
  struct Case {
    const char* name;
    int boards;
    std::uint32_t flags;
    std::uint32_t ebx;
    std::uint8_t detail4;
    std::uint32_t state_before;
    std::vector<std::uint16_t> codes;  // event-log codes in order
    int board;                         // index of the board to check
    std::uint32_t state_after;
    std::uint8_t present_after;
  } cases[] = {
      {"correctable threshold, board 1 module 2", 2, 0x01, 0x42, 0, 0, {1}, 0, 1, 1},
      {"same with bit 5: action 13", 2, 0x01, 0x62, 0, 0, {10}, 0, 1, 1},
      {"multi-bit, mirror engaged, then no longer mirrored", 2, 0x02, 0x4100, 0, 0, {9, 13}, 0, 1, 1},
      {"spare engaged", 2, 0x04, 0x810000, 0, 0, {8}, 1, 1, 1},
      {"removal of a board in state 0 also logs the lost mirror", 2, 0x10, 0, 2, 0, {4, 13}, 1, 0, 0},
      {"removal of a board in state 1 logs only the removal", 2, 0x10, 0, 2, 1, {4}, 1, 1, 0},
      {"insertion with a configuration error", 2, 0x08, 0x0A000000, 0, 1, {4, 6}, 1, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    machine(4, c.boards);
    a.resmem.boards[c.board].event_state = c.state_before;
    event(c.flags, c.ebx, c.detail4);
    EXPECT_EQ(codes(), c.codes);
    EXPECT_EQ(a.resmem.boards[c.board].event_state, c.state_after);
    EXPECT_EQ(a.resmem.boards[c.board].present, c.present_after);
  }
}

TEST_F(ResMem, RemovedBoardComesBackMirroredAndTheOutputIsReset) {
  machine();
  event(0x10, 0, 2);
  EXPECT_EQ(a.resmem.boards[1].mirror_lost, 1);
  fake.log.clear();
  writes.clear();
  event(0x08, 0x02000000);
  EXPECT_EQ(codes(), (std::vector<std::uint16_t>{4, 13})) << "inserted, then mirrored again";
  EXPECT_EQ(fake.log.back().severity, 6) << "the mirror event is a repair";
  EXPECT_EQ(a.resmem.boards[1].present, 1);
  EXPECT_EQ(a.resmem.boards[1].mirror_lost, 0);
  EXPECT_EQ(written(0xB5), std::vector<std::uint32_t>{0x01}) << "the latch reset through the scan chain";
  // No signal: nothing logged, the latch left alone.
  model.set_gpi(20, false);
  fake.log.clear();
  writes.clear();
  FtrEntry e;
  FtrDispatchRecord r;
  r.entry = &e;
  r.data = &a;
  r.work = &a.work;
  fake.cru2[8] = {0x10, 0};
  HandlerProcessMemEvent(&r);
  EXPECT_TRUE(fake.log.empty());
  EXPECT_TRUE(written(0xB5).empty());
}

TEST_F(ResMem, TablesKeepFiveBoardsOfEightSockets) {
  fake.smbios.clear();
  for (int b = 0; b < 7; ++b) add_structure(fake.smbios, memory_array(4, 12));
  fake.cru2[1] = {0, 0};
  for (std::uint32_t b = 1; b <= 7; ++b) fake.board_status[b] = {0, 0};
  HealthItem item;
  item.slot[kSlotInterrupt] = gpi(20);
  configure(kClassResMem, kDtResMemRecord, item);
  ASSERT_EQ(HandlerInitMem(&a, 0), 1);
  EXPECT_EQ(a.resmem.board_count, 5u);
  EXPECT_EQ(a.resmem.boards[4].socket_count, 8u);
  EXPECT_EQ(a.resmem.largest_sockets, 8u);
  const std::string log = k.kern_log();
  const auto at = log.find("Resilient memory: only 5 boards of 8 sockets");
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(log.find("Resilient memory: only 5 boards", at + 1), std::string::npos);
}

// ---- indicators ----

TEST_F(Families, IndicatorStateSequenceAndRateLimit) {
  HealthItem item;
  item.slot[kSlotInterrupt] = gpi(3);
  item.slot[kSlotMonitor] = gpi(3);
  item.slot[kSlotEnable] = group(0x40);
  FeatureRecord& f = configure(kClassIndicator, kDtIndcRecords, item);
  f.events.limit = 3;
  f.events.window = 10;
  a.table.set_u8(kDtIndcRecords + 6, 2);  // state through the CRU
  FtrEntry templ;
  templ.flags = 1 | kFtrKeepArmed;
  ASSERT_EQ(HandlerInsrtBasicIndc(&a, 0, &templ), 0);
  FtrEntry& e = *a.asic.interrupt_lists[3];
  ASSERT_EQ(e.Init(&a, 0), 1);
  EXPECT_EQ(a.table.u8(kDtIndcRecords + 1) & 1, 1) << "present";
  ASSERT_EQ(e.Enable(&a, 0, 1, 1, 1), 1);
  for (std::uint8_t s : {0, 1, 1, 0, 2}) {
    fake.cru_state = s;
    advance(20);  // outside the rate window
    pass(e);
    EXPECT_EQ(a.table.u8(kDtIndcRecords + 14), s);
  }
  fake.cru_fails = true;
  advance(20);
  pass(e);
  EXPECT_EQ(a.table.u8(kDtIndcRecords + 14), 0) << "a failed CRU request reads as 0";
  EXPECT_NE(k.kern_log().find("CRU - Unable to get current Indicator State."), std::string::npos);
  fake.cru_fails = false;
  // Limit 3, window 10 s: the fourth interrupt within it ends monitoring.
  f.events = EventWindow();
  f.events.limit = 3;
  f.events.window = 10;
  FtrDispatchRecord r;
  for (int i = 0; i < 3; ++i) {
    r = pass(e);
    EXPECT_EQ(r.handled, 1);
  }
  EXPECT_EQ(a.table.u8(kDtIndcRecords + 1) & 2, 0);
  r = pass(e);
  EXPECT_EQ(a.table.u8(kDtIndcRecords + 1) & 2, 2);
  EXPECT_NE(e.run_state & kRunMonitoringOff, 0);
  EXPECT_EQ(r.handled, 0);
}

// ---- system features ----

class SysFeature : public Families {
 protected:
  FtrEntry& install(int cls, std::size_t record, std::uint8_t (*insert)(AsmData*, std::uint8_t, FtrEntry*),
                    std::uint8_t line, std::uint8_t polarity = 0, std::uint16_t reaction = 0) {
    HealthItem item;
    item.slot[kSlotInterrupt] = gpi(line);
    item.slot[kSlotMonitor] = gpi(line, static_cast<std::uint8_t>(polarity << 5));
    item.slot[kSlotEnable] = group(0x40);
    configure(cls, record, item);
    a.table.set_u16(record + 11, reaction);
    FtrEntry templ;
    templ.flags = 1 | kFtrKeepArmed;
    EXPECT_EQ(insert(&a, 0, &templ), 0);
    FtrEntry& e = *a.asic.interrupt_lists[line];
    e.Init(&a, 0);
    e.Enable(&a, 0, 1, 1, 1);
    return e;
  }
  void level(std::uint8_t line, bool high) {
    model.set_gpi(line, high);
    advance(100);
  }
  // Flaps GPI line 0 under `e` (`first` its level at the first pass): three
  // events the event-rate guard allows, then the fourth pass trips it: not
  // handled, monitoring off and no longer kept armed, `disabled` logged.
  void expect_rate_guard_trips(FtrEntry& e, bool first, const std::string& disabled) {
    for (int i = 0; i < 3; ++i) {
      model.set_gpi(0, (i % 2 == 0) == first);
      pass(e);
    }
    EXPECT_EQ(e.run_state & kRunMonitoringOff, 0) << "three events within the window are allowed";
    EXPECT_EQ(pass(e).handled, 0);
    EXPECT_EQ(e.run_state & kRunMonitoringOff, kRunMonitoringOff);
    EXPECT_EQ(e.flags & kFtrKeepArmed, 0);
    EXPECT_NE(k.kern_log().find(disabled), std::string::npos) << k.kern_log();
  }
};

TEST_F(SysFeature, ShutdownReactions) {
  struct Case {
    const char* name;
    std::uint16_t reaction;
    std::uint8_t eaas;
    std::uint8_t polarity;
    std::vector<std::uint32_t> shutdowns;  // after the signal goes active, then back
    std::uint8_t stored_active;
  } cases[] = {
      {"bit 0: immediate shutdown, then the return to normal", 0x01, 0, 0, {0x87, 0x81}, 1},
      {"bit 0, inverted input", 0x01, 0, 1, {0x87, 0x81}, 1},
      {"bits 0 and 2 (not logged) still shut down", 0x05, 0, 0, {0x87, 0x81}, 1},
      {"bit 1 with the automatic-action setting off", 0x02, 0, 0, {}, 0},
      {"bit 1 with it on", 0x02, 1, 0, {0x87, 0x81}, 1},
      {"bit 3 only: reported, no shutdown", 0x08, 0, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    fake.eaas = c.eaas;
    model.set_gpi(8, c.polarity == 1);
    FtrEntry& e = install(kClassShutdown, kDtShutdownRecord, HandlerInsrtBasicShutDown, 8, c.polarity, c.reaction);
    EXPECT_EQ(a.table.u8(kDtShutdownRecord + 3), 7);
    pass(e);
    EXPECT_TRUE(fake.shutdowns.empty()) << "the idle input does nothing";
    level(8, c.polarity == 0);
    pass(e);
    EXPECT_EQ(a.table.u8(kDtShutdownRecord + 14), c.stored_active);
    level(8, c.polarity == 1);
    pass(e);
    EXPECT_EQ(fake.shutdowns, c.shutdowns);
    EXPECT_EQ(a.table.u8(kDtShutdownRecord + 14), 0);
    EXPECT_TRUE(fake.log.empty()) << "the shutdown input has no event-log entry";
  }
}

TEST_F(SysFeature, HealthRequestPowerStateAndCrashCart) {
  // The request input is two lines (10 and 11) read as one value.
  HealthItem item;
  item.slot[kSlotInterrupt] = gpi(10);
  item.slot[kSlotMonitor].b[0] = kKindAsic;
  item.slot[kSlotMonitor].b[1] = 7;
  const std::uint32_t mask = 0xC00;
  std::memcpy(item.slot[kSlotMonitor].b + 24, &mask, 4);
  item.slot[kSlotEnable] = group(0x40);
  configure(kClassHealthRequest, kDtHealthReqRecord, item);
  FtrEntry templ;
  templ.flags = 1 | kFtrKeepArmed;
  ASSERT_EQ(HandlerInsrtBasicHealthRequest(&a, 0, &templ), 0);
  FtrEntry& hr = *a.asic.interrupt_lists[10];
  hr.Init(&a, 0);
  EXPECT_EQ(a.table.u8(kDtSysFeatEntries + 1), 1) << "value 1 after Init";
  auto value = [&](int v) {
    model.set_gpi(10, (v & 1) != 0);
    model.set_gpi(11, (v & 2) != 0);
    advance(100);
    pass(hr);
  };
  value(1);
  EXPECT_TRUE(fake.log.empty()) << "equal to the stored value: nothing";
  // 1 -> 2 action 5 plain, 2 -> 3 action 5 with modifier and repair, 3 -> 1
  // action 3 with repair (a repair of a redundancy event never logged: the
  // event records drop it), 1 -> 0 action 3 with modifier.
  struct Step {
    int v;
    int entries;
    std::uint8_t severity;
  } steps[] = {{2, 1, 15}, {3, 1, 6}, {1, 0, 0}, {0, 1, 9}};
  for (const Step& st : steps) {
    fake.log.clear();
    value(st.v);
    EXPECT_EQ(a.table.u8(kDtSysFeatEntries + 1), st.v);
    ASSERT_EQ(fake.log.size(), static_cast<std::size_t>(st.entries)) << st.v;
    if (st.entries == 0) continue;
    EXPECT_EQ(fake.log[0].cls, 34);
    EXPECT_EQ(fake.log[0].code, 14);
    EXPECT_EQ(fake.log[0].severity, st.severity) << st.v;
  }
  EXPECT_EQ(a.table.u8(kDtSysFeatEntries), 1) << "changed";

  FtrEntry& ps = install(kClassPowerState, kDtPowerStateRecord, HandlerInsrtBasicPowerState, 9);
  EXPECT_EQ(a.table.u8(kDtPowerMgmtRecords + 2), 3) << "3 after Init";
  a.table.set_u8(kDtPowerMgmtRecords, 0);
  level(9, true);
  pass(ps);
  EXPECT_EQ(a.table.u8(kDtPowerMgmtRecords + 2), 1);
  EXPECT_EQ(a.table.u8(kDtPowerMgmtRecords), 1);
  a.table.set_u8(kDtPowerMgmtRecords, 0);
  pass(ps);
  EXPECT_EQ(a.table.u8(kDtPowerMgmtRecords), 0) << "an equal reading writes nothing";

  FtrEntry& cc = install(kClassCrashCart, kDtCrashCartRecord, HandlerInsrtBasicCrashCart, 11, 1);
  level(11, false);
  pass(cc);
  EXPECT_EQ(a.table.u8(kDtSysFeatEntries + 2), 1) << "inverted input low: attached";
  level(11, true);
  pass(cc);
  EXPECT_EQ(a.table.u8(kDtSysFeatEntries + 2), 0);
}

// ---- machine checks ----

namespace mca {

// Processors of a test machine: CPUID answers and model-specific registers;
// a bank's status register hands out queued errors one read after another.
struct Cpu {
  std::uint32_t edx = 0x0383FBFF;  // MCA, MCE, MSR, APIC
  std::uint32_t ebx = 0;           // bits 24-31 the APIC id, 16-23 logical processors
  std::map<std::uint32_t, std::uint64_t> msr;
  std::map<std::uint32_t, std::vector<std::uint64_t>> errors;  // bank status register -> queued
};
std::vector<Cpu>* cpus = nullptr;
std::vector<std::pair<std::uint32_t, std::uint32_t>> flagged;  // CRU function 4: EBX

}  // namespace mca

class Mca : public Families {
 protected:
  Mca() {
    mca::cpus = &procs;
    mca::flagged.clear();
    k.machine.cpus = 2;
    k.instance->cpu_count = 2;
    k.machine.cpuid_fn = [](unsigned cpu, std::uint32_t leaf, torvex::kernel::CpuidRegs& r) {
      if (leaf == 0) {
        r.eax = 2;
        std::memcpy(&r.ebx, "Genu", 4);
        std::memcpy(&r.edx, "ineI", 4);
        std::memcpy(&r.ecx, "ntel", 4);
      } else if (leaf == 1) {
        r.eax = 0x683;
        r.ebx = (*mca::cpus)[cpu].ebx;
        r.edx = (*mca::cpus)[cpu].edx;
      }
      return true;
    };
    k.machine.rdmsr_fn = [](unsigned cpu, std::uint32_t msr, std::uint64_t& v) {
      mca::Cpu& c = (*mca::cpus)[cpu];
      if (auto q = c.errors.find(msr); q != c.errors.end() && !q->second.empty()) {
        v = q->second.front();
        return true;
      }
      auto it = c.msr.find(msr);
      if (it == c.msr.end()) return false;
      v = it->second;
      return true;
    };
    k.machine.wrmsr_fn = [](unsigned cpu, std::uint32_t msr, std::uint64_t v) {
      mca::Cpu& c = (*mca::cpus)[cpu];
      if (auto q = c.errors.find(msr); q != c.errors.end() && !q->second.empty()) {
        q->second.erase(q->second.begin());
        return true;
      }
      c.msr[msr] = v;
      return true;
    };
    for (auto& c : procs) {
      c.msr[0x179] = 2;  // two banks
      c.msr[0x401] = c.msr[0x405] = 0;
    }
    OSPtrs.CRURequest = [](RomCallRegs* r) -> std::uint8_t {
      if (r->ah() == 4) mca::flagged.push_back({r->ah(), r->ebx});
      r->eax &= 0xFF;
      r->eflags &= ~1u;
      return 1;
    };
    k.instance->mca_memory = memory;
    std::memset(memory, 0, sizeof memory);
    m().threshold = 6;
  }
  ~Mca() override {
    k.instance->mca_memory = nullptr;
    mca::cpus = nullptr;
  }
  McaMemory& m() { return *reinterpret_cast<McaMemory*>(memory); }
  // A description: speed, the bootstrap bit, slot and socket.
  void describe(int i, std::uint16_t mhz, bool bsp, std::uint8_t slot) {
    m().descriptions[i][0] = static_cast<std::uint8_t>(mhz);
    m().descriptions[i][1] = static_cast<std::uint8_t>(mhz >> 8);
    m().descriptions[i][5] = bsp ? 0x80 : 0;
    m().descriptions[i][12] = static_cast<std::uint8_t>(slot << 4);
  }
  // A corrected cache error in bank 0 of a processor.
  void cache_error(unsigned cpu) { procs[cpu].errors[0x401].push_back(0x8000000000000000ull | 0x0119); }
  std::uint8_t poll(unsigned cpu) {
    torvex::kernel::CpuScope scope(cpu);
    return kasmmca_poll(&m().states[cpu], k.instance);
  }

  std::vector<mca::Cpu> procs = std::vector<mca::Cpu>(2);
  alignas(8) std::uint8_t memory[425];
};

TEST(McaTables, SitRecordsFillTheDescriptionsWithinTheirRoom) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> records;  // after "!SIT"
    std::uint16_t threshold;
    std::uint8_t available;
    std::size_t described;  // description bytes filled with 0x11
  } cases[] = {
      {"two processor records, a system record with threshold 9", {13, 13, /*13 x*/ 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 15, 9, 0, 0, 0, 0, 0, 0, 0x10, 9, 0}, 9, 1, 13},
      {"threshold 0 reads as 6", {15, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 6, 0, 0},
      {"a system record of 7 bytes is not read", {15, 7, 0, 0, 0, 0, 0, 0x10, 9}, 0, 0, 0},
      {"a record past the end ends the walk", {13, 200, 0x11, 0x11}, 0, 0, 0},
      {"type 0 ends the walk", {0, 2, 15, 9, 0, 0, 0, 0, 0, 0x10, 9, 0}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McaMemory m{};
    std::vector<std::uint8_t> t(4 + c.records.size());
    std::memcpy(t.data(), "!SIT", 4);
    std::copy(c.records.begin(), c.records.end(), t.begin() + 4);
    kasmsit_McaDetectReadSITableBytes(&m, t.data(), t.size());
    EXPECT_EQ(m.threshold, c.threshold);
    EXPECT_EQ(m.available, c.available);
    std::size_t described = 0;
    for (std::uint8_t b : std::vector<std::uint8_t>(&m.descriptions[0][0], &m.descriptions[0][0] + 104))
      described += b == 0x11;
    EXPECT_EQ(described, c.described);
  }
  // Processor records beyond the room of eight descriptions are cut there.
  McaMemory m{};
  std::vector<std::uint8_t> t = {'!', 'S', 'I', 'T'};
  for (int r = 0; r < 3; ++r) {
    t.push_back(13);
    t.push_back(52);
    t.insert(t.end(), 52, 0x11);
  }
  std::memset(&m.apic_ids, 0xEE, sizeof m.apic_ids);
  kasmsit_McaDetectReadSITableBytes(&m, t.data(), t.size());
  EXPECT_EQ(m.descriptions[7][12], 0x11);
  EXPECT_EQ(m.apic_ids[0], 0xEE) << "nothing past the descriptions";
}

// Two processor sockets (the first populated, with its second-level cache).
std::vector<std::uint8_t> smbios_processors() {
  std::vector<std::uint8_t> t;
  auto maker = [&](std::uint16_t type4, std::uint8_t apic, std::uint8_t bsp) {
    add_structure(t, {197, 0, 0x40, 0, static_cast<std::uint8_t>(type4), static_cast<std::uint8_t>(type4 >> 8), apic, bsp, 0x03, 0x02});
  };
  auto processor = [&](std::uint16_t handle, bool populated, std::uint16_t l2) {
    std::vector<std::uint8_t> f(0x20, 0);
    f[0] = 4;
    f[2] = static_cast<std::uint8_t>(handle);
    f[3] = static_cast<std::uint8_t>(handle >> 8);
    f[6] = 0x11;  // family: code 7
    f[7] = 1;     // maker string
    f[0x12] = 133;
    f[0x16] = 0xE8;
    f[0x17] = 0x03;  // 1000 MHz
    f[0x18] = populated ? 0x41 : 0x00;
    f[0x1C] = static_cast<std::uint8_t>(l2);
    f[0x1D] = static_cast<std::uint8_t>(l2 >> 8);
    f[0x1E] = f[0x1F] = 0xFF;
    add_structure(t, f, {"Intel(R) Corporation"});
  };
  maker(0x0400, 0, 1);
  maker(0x0401, 6, 0);
  processor(0x0400, true, 0x0700);
  processor(0x0401, false, 0xFFFF);
  std::vector<std::uint8_t> cache(0x13, 0);
  cache[0] = 7;
  cache[2] = 0x00;
  cache[3] = 0x07;
  cache[6] = 0x01;  // operational mode write-back (bits 8-9 of the word at 5)
  cache[9] = 0x00;
  cache[10] = 0x81;  // 256 with bit 15 set: bit 15 ignored
  cache[0x0F] = 10;
  add_structure(t, cache);
  return t;
}

TEST(McaTables, SmbiosProcessors) {
  const std::vector<std::uint8_t> t = smbios_processors();
  McaMemory m{};
  EXPECT_EQ(SmbiosProcessorInfo(&m, t.data(), t.size()), 1);
  const std::uint8_t* e = m.descriptions[0];
  EXPECT_EQ(e[0] | e[1] << 8, 1000);
  EXPECT_EQ(e[2], 133);
  EXPECT_EQ(e[4] & 7, 0) << "Intel";
  EXPECT_EQ(e[5], 0x87) << "family code 7, the maker's bootstrap bit";
  EXPECT_EQ(e[6], 0x25) << "present, not write-through, bit 5";
  EXPECT_EQ(e[7], 0x00);
  EXPECT_EQ(e[8], 10);
  EXPECT_EQ(e[9], 0) << "no third-level cache";
  EXPECT_EQ(e[12], 0x23);
  EXPECT_EQ(m.apic_ids[1], 6) << "an unpopulated socket still takes its number";
  EXPECT_EQ(m.descriptions[1][0], 0);
  // A maker's record naming no processor record.
  std::vector<std::uint8_t> bad;
  add_structure(bad, {197, 0, 0x40, 0, 0x99, 0x09, 0, 0, 0, 0});
  McaMemory n{};
  EXPECT_EQ(SmbiosProcessorInfo(&n, bad.data(), bad.size()), 0);
}

// The start's machine-check description from SMBIOS: the usual threshold 6
// only when the processors were described; none (machine checks stay off)
// when the table did not describe them.
TEST_F(Families, MachineCheckThresholdOnlyAfterADescribedSmbios) {
  std::vector<std::uint8_t> unusable;
  add_structure(unusable, {197, 0, 0x40, 0, 0x99, 0x09, 0, 0, 0, 0});  // names no processor record
  struct Case {
    const char* what;
    std::vector<std::uint8_t> table;
    std::uint16_t threshold;
  } cases[] = {{"processors described", smbios_processors(), 6}, {"no processor record", unusable, 0}};
  for (auto& c : cases) {
    InstanceData& inst = *k.instance;
    inst.rom->sit_address = 0;
    inst.rom->table_flags = kTableSmbios;
    inst.smbios_length = static_cast<std::uint32_t>(c.table.size());
    inst.smbios_copy = static_cast<std::uint8_t*>(kasmw_malloc(c.table.size()));
    std::memcpy(inst.smbios_copy, c.table.data(), c.table.size());
    kasmi_init_mca_memory(&inst);
    ASSERT_NE(inst.mca_memory, nullptr);
    EXPECT_EQ(kasmmca_memory(&inst)->threshold, c.threshold) << c.what;
    kasmw_free(inst.mca_memory, 425);
    inst.mca_memory = nullptr;
    kasmsmb_deinit_SMB_table(&inst);
  }
}

TEST_F(Mca, CorrectedErrorsTripTheProcessorWithinAnHourOnly) {
  describe(0, 800, true, 3);
  describe(1, 800, false, 4);
  ASSERT_EQ(kasmmca_init_structs(k.instance), 0);
  EXPECT_EQ(m().states[0].description, 0);
  EXPECT_EQ(m().states[1].description, 1);
  {
    torvex::kernel::CpuScope scope(0);
    ASSERT_EQ(kasmmca_this_proc_init(k.instance, 0), 0);
  }
  EXPECT_EQ(m().states[0].banks, 2);
  // Five errors in ten minutes: nothing; the sixth within the hour flags it.
  for (int i = 0; i < 5; ++i) {
    cache_error(0);
    advance(120);
    EXPECT_EQ(poll(0), 0) << i;
  }
  cache_error(0);
  EXPECT_EQ(poll(0), 1);
  ASSERT_EQ(mca::flagged.size(), 1u);
  EXPECT_EQ(mca::flagged[0].second, 3u) << "the processor's slot";
  EXPECT_NE(k.kern_log().find("Processor in Location 3 FAILED."), std::string::npos);
  // Processor 1: six errors over more than an hour restart the window.
  {
    torvex::kernel::CpuScope scope(1);
    ASSERT_EQ(kasmmca_this_proc_init(k.instance, 1), 0);
  }
  for (int i = 0; i < 6; ++i) {
    cache_error(1);
    advance(800);
    EXPECT_EQ(poll(1), 0) << i;
  }
  EXPECT_EQ(mca::flagged.size(), 1u);
  // Errors other than cache-hierarchy errors are counted but never trip.
  for (int i = 0; i < 8; ++i) procs[1].errors[0x405].push_back(0x8000000000000000ull | 0x0800);
  EXPECT_EQ(poll(1), 0);
  EXPECT_EQ(m().states[1].errors, 6 + 8);
}

TEST_F(Mca, ProcessorsWithoutTheFeaturesOrAnEntry) {
  k.instance->options |= kOptTrace;  // the not-polled line is a trace
  m().smbios_matching = 1;
  std::memset(m().apic_ids, 0xFF, sizeof m().apic_ids);
  m().apic_ids[0] = 0;
  describe(0, 800, true, 1);
  ASSERT_EQ(kasmmca_init_structs(k.instance), 0);
  // Processor 1: a second logical processor of a Hyper-Threading core.
  procs[1].ebx = 1u << 24 | 2u << 16;
  procs[1].edx |= 1u << 28;
  {
    torvex::kernel::CpuScope scope(1);
    EXPECT_EQ(kasmmca_this_proc_init(k.instance, 1), 1);
  }
  EXPECT_EQ(m().states[1].not_polled, 1);
  EXPECT_NE(k.kern_log().find("Jackson core (CPU 1) not being polled"), std::string::npos);
  // Processor 0 matches its entry by APIC id; old errors are cleared.
  procs[0].errors[0x401] = {0x8000000000000000ull | 0x0119, 0x8000000000000000ull | 0x0119};
  {
    torvex::kernel::CpuScope scope(0);
    EXPECT_EQ(kasmmca_this_proc_init(k.instance, 0), 0);
  }
  EXPECT_TRUE(procs[0].errors[0x401].empty());
  EXPECT_EQ(m().states[0].description, 0);
  // Without the machine-check features: not initialised.
  McaProcessorState& s = m().states[1];
  s = McaProcessorState{};
  procs[1] = mca::Cpu();
  procs[1].edx &= ~(1u << 14);
  torvex::kernel::CpuScope scope(1);
  EXPECT_EQ(kasmmca_this_proc_init(k.instance, 1), 1);
}

TEST_F(Mca, BinitWithoutTheRomsRecordLogsNoBogusEntry) {
  procs[0].msr[0x401] = 0x8000000000000000ull | 0x0003;
  OSPtrs.EccNmiRomCall = nullptr;
  torvex::kernel::CpuScope scope(0);
  EXPECT_EQ(kasmc_common_mca_hndlr(k.instance), 2);
  EXPECT_NE(k.kern_log().find("(MCA) Processor BINIT in progress!"), std::string::npos);
  EXPECT_TRUE(fake.log.empty());
}

}  // namespace
}  // namespace vqxasm

namespace vqxasm {
namespace {

// ---- temperature sensors ----

class Sensors : public SysFeature {};

// A basic sensor's thermal signal (working while line 6 is high): the
// reaction byte decides shutdown requests, blowout demand and logging.
TEST_F(Sensors, BasicSensorTripAndRecoveryReactions) {
  struct Case {
    const char* name;
    std::uint8_t reaction, eaas;
    std::vector<std::uint32_t> shutdowns;  // at the trip, then the recovery
    std::size_t entries;                   // event-log entries of both
    std::uint32_t blowout_while_tripped;
  } cases[] = {
      {"bits 0 and 2: overheat shutdown, blowout, nothing logged", 0x05, 0, {2, 129}, 0, 1},
      {"bit 1 with automatic shutdown off: logged only", 0x02, 0, {}, 2, 0},
      {"bit 1 with it on", 0x02, 1, {2, 129}, 2, 0},
      {"no bits: logged, no shutdown", 0x00, 0, {}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    fake.eaas = c.eaas;
    model.set_gpi(6, true);
    a.table.set_u8(kDtTempRecords + 6, 1);
    FtrEntry& e = install(kClassSensor, kDtTempRecords, HandlerInsrtBasicTemp, 6, 1, c.reaction);
    EXPECT_EQ(a.table.u8(kDtTempRecords + 3), 7) << "configured, initialised, enabled";
    EXPECT_EQ(a.table.u8(kDtTempRecords + 1) & 1, 1) << "without a detect signal the sensor is present";
    level(6, false);
    FtrDispatchRecord r = pass(e);
    EXPECT_EQ(a.table.u8(kDtTempRecords + 16), 1) << "tripped";
    EXPECT_EQ(r.handled, 0) << "a trip report leaves the pass unhandled";
    EXPECT_EQ(a.blowout.count, c.blowout_while_tripped);
    pass(e);  // still tripped: no second report
    level(6, true);
    r = pass(e);
    EXPECT_EQ(r.handled, 1);
    EXPECT_EQ(a.table.u8(kDtTempRecords + 16), 0);
    EXPECT_EQ(a.blowout.count, 0u);
    EXPECT_EQ(fake.shutdowns, c.shutdowns);
    EXPECT_EQ(fake.log.size(), c.entries);
  }
}

// A power supply's own sensor (type 12) reports for the supply its zone
// number names (1-4), with its threshold copied into that supply's record;
// outside that range it reports as a sensor.
TEST_F(Sensors, SupplySensorReportsForTheSupplyOfItsZone) {
  struct Case {
    std::uint16_t zone;
    int supply;  // -1: reported as the sensor itself
  } cases[] = {{2, 1}, {1, 0}, {4, 3}, {0, -1}, {5, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    fresh();
    k.root.write_file(torvex::kernel::kKernLog, "");
    model.set_gpi(6, true);
    a.table.set_u8(kDtTempRecords + 6, 12);
    a.table.set_u16(kDtTempRecords + 7, static_cast<std::uint16_t>(c.zone << 5));
    a.table.set_u8(kDtTempRecords + 21, 55);
    for (int n = 0; n < 4; ++n) a.table.set_u8(kDtPowerRecords + n * kDtPowerRecordSize + 1, 1);  // supplies present
    FtrEntry& e = install(kClassSensor, kDtTempRecords, HandlerInsrtBasicTemp, 6, 1, 0);
    level(6, false);
    pass(e);
    EXPECT_EQ(a.table.u8(kDtTempRecords + 16), 1) << "tripped";
    EXPECT_EQ(fake.log.size(), 1u);
    for (int n = 0; n < 4; ++n)
      EXPECT_EQ(a.table.u8(kDtPowerRecords + n * kDtPowerRecordSize + 378), n == c.supply ? 55 : 0) << "supply " << n;
    const std::string text = c.supply < 0 ? "Thermal Sensor(#1)" : "(Power Supply #" + std::to_string(c.supply + 1) + ")";
    EXPECT_NE(k.kern_log().find(text), std::string::npos) << k.kern_log();
  }
}

// An IIC sensor (LM75 type 4, MAX1617 type 5) at 0x90 on master 0, polled.
class IicSensors : public Sensors {
 protected:
  IicSensors() { manual.step_waits = true; }
  FtrEntry& install_chip(std::uint8_t (*insert)(AsmData*, std::uint8_t, FtrEntry*), std::uint8_t type,
                         const torvex::sim::health::IicDevice& dev, std::uint8_t threshold, std::uint16_t flags = 0) {
    model.add_iic_device(0x90, dev);
    InitIICMaster(&a.iic[0], &a.asic, 1, 0);
    HealthItem item;
    item.slot[4].b[0] = kKindIic;
    item.slot[4].b[1] = 2;
    item.slot[4].b[2] = 0x90;
    item.slot[kSlotEnable] = group(0x40);
    item.slot[kSlotPolling].b[0] = kKindAsic;  // polled every 5 s
    item.slot[kSlotPolling].b[1] = 5;
    item.slot[kSlotPolling].b[2] = 5;
    configure(kClassSensor, kDtTempRecords, item);
    a.table.set_u8(kDtTempRecords + 6, type);
    a.table.set_u16(kDtTempRecords + 14, flags);
    a.table.set_u8(kDtTempRecords + 21, threshold);
    FtrEntry templ;
    templ.flags = 1;
    EXPECT_EQ(insert(&a, 0, &templ), 0);
    FtrEntry* e = a.asic.polling_list;
    EXPECT_NE(e, nullptr);
    e->Init(&a, 0);
    e->Enable(&a, 0, 1, 1, 1);
    return *e;
  }
  void temperature(std::uint8_t reg, std::uint8_t v) {
    model.iic_device(0x90, [&](torvex::sim::health::IicDevice& d) { d.reg[reg] = v; });
  }
  std::vector<std::uint8_t> device_writes() {
    std::vector<std::uint8_t> w;
    model.iic_device(0x90, [&](torvex::sim::health::IicDevice& d) { w = d.writes; });
    return w;
  }
};

TEST_F(IicSensors, Lm75ThresholdWrittenAndTripAboveItOnly) {
  torvex::sim::health::IicDevice dev;
  dev.chip = torvex::sim::health::IicChip::kLm75;
  dev.reg[0] = 50;
  FtrEntry& e = install_chip(HandlerInsrtLM75Temp, 4, dev, 60);
  EXPECT_EQ(device_writes(), (std::vector<std::uint8_t>{60, 0, 55, 0})) << "T_OS 60, then T_HYST 55";
  model.iic_device(0x90, [](torvex::sim::health::IicDevice& d) {
    EXPECT_EQ(d.reg[3], 60) << "T_HYST leaves T_OS alone";
    EXPECT_EQ(d.reg[2], 55);
  });
  EXPECT_EQ(a.table.u8(kDtTempRecords + 19), 50);
  temperature(0, 60);
  pass(e);
  EXPECT_EQ(a.table.u8(kDtTempRecords + 16), 0) << "at its threshold an LM75 does not trip";
  temperature(0, 61);
  pass(e);
  EXPECT_EQ(a.table.u8(kDtTempRecords + 16), 1);
  pass(e);
  ASSERT_EQ(fake.log.size(), 1u) << "one report per trip";
  temperature(0, 0xC0);  // below zero reads as 1 degree
  pass(e);
  EXPECT_EQ(a.table.u8(kDtTempRecords + 19), 1);
  EXPECT_EQ(a.table.u8(kDtTempRecords + 16), 0);
  EXPECT_EQ(fake.log.size(), 2u) << "and one when it clears";
}

TEST_F(IicSensors, Max1617TripsAtItsThresholdAndAnOpenDiodeIsMappedOut) {
  torvex::sim::health::IicDevice dev;
  dev.chip = torvex::sim::health::IicChip::kMax1617;
  dev.reg[0] = 40;
  FtrEntry& e = install_chip(HandlerInsrtMaxim1617Temp, 5, dev, 70);
  model.iic_device(0x90, [](torvex::sim::health::IicDevice& d) {
    EXPECT_EQ(d.reg[5], 70) << "the local high limit is the threshold";
    EXPECT_EQ(d.reg[6], 128) << "the low limit never alarms";
  });
  EXPECT_EQ(a.table.u8(kDtTempRecords + 3), 7);
  temperature(0, 70);
  pass(e);
  EXPECT_EQ(a.table.u8(kDtTempRecords + 16), 1) << "at its threshold a MAX1617 trips";
  EXPECT_EQ(fake.log.size(), 1u);

  fresh();
  torvex::sim::health::IicDevice open;
  open.chip = torvex::sim::health::IicChip::kMax1617;
  open.reg[1] = 30;
  open.diode_open = true;
  install_chip(HandlerInsrtMaxim1617Temp, 5, open, 70, 0x01);
  EXPECT_EQ(a.table.u8(kDtTempRecords + 1) & 1, 0) << "mapped out: absent";
  EXPECT_EQ(a.table.u8(kDtTempRecords + 3) & 6, 0) << "neither initialised nor enabled";
  const auto w = device_writes();
  ASSERT_GE(w.size(), 1u);
  EXPECT_EQ(w.back(), 127) << "its high limit never alarms";
}

// The shipped machine's LM75 and MAX1617 as its table sets them up: every
// polling pass reads the chips again (a reading per pass, both enabled), so a
// change on the bus shows in the data table and trips the sensor.
TEST_F(IicSensors, ShippedChipsAreReadAgainOnEachPollingPass) {
  using torvex::sim::health::IicChip;
  torvex::sim::health::IicDevice lm75, max;
  lm75.chip = IicChip::kLm75;
  lm75.reg[0] = 26;
  max.chip = IicChip::kMax1617;
  max.reg[0] = 28;
  model.add_iic_device(0x90, lm75);
  model.add_iic_device(0x98, max);
  InitIICMaster(&a.iic[0], &a.asic, 1, 0);
  RegisterHealthFamilies();
  auto table = torvex::sim::health::shaft_from_profile(torvex::sim::Profile::parse(testing::profile_text("default")));
  ASSERT_EQ(ParseSHAFT(table.data(), table.size(), &a), 1) << k.kern_log();
  ClearFamilyHandlers();
  std::vector<FtrEntry*> chips;
  for (FtrEntry* e = a.asic.polling_list; e != nullptr; e = e->next)
    if (e->ReadStatus == HandlerReadStatusLM75Temp || e->ReadStatus == HandlerReadStatusMaxim1617Temp) chips.push_back(e);
  ASSERT_EQ(chips.size(), 2u);
  for (FtrEntry* e : chips) {
    ASSERT_NE(e->Init, nullptr);
    e->Init(&a, e->index);
    e->Enable(&a, e->index, 1, 1, 1);
  }
  const auto current = [&](int i) { return a.table.u8(kDtTempRecords + i * kDtTempRecordSize + 19); };
  const auto tripped = [&](int i) { return a.table.u8(kDtTempRecords + i * kDtTempRecordSize + 16); };
  EXPECT_EQ(current(2), 26);
  EXPECT_EQ(current(3), 28);
  EXPECT_EQ(a.table.u8(kDtTempRecords + 3 * kDtTempRecordSize + 3), 7) << "the MAX1617 configured, initialised, enabled";
  model.iic_device(0x90, [](torvex::sim::health::IicDevice& d) { d.reg[0] = 81; });
  model.iic_device(0x98, [](torvex::sim::health::IicDevice& d) { d.reg[0] = 80; });
  for (FtrEntry* e : chips) pass(*e);
  EXPECT_EQ(current(2), 81);
  EXPECT_EQ(current(3), 80);
  EXPECT_EQ(tripped(2), 1) << "the LM75 above its threshold";
  EXPECT_EQ(tripped(3), 1) << "the MAX1617 at its threshold";
  EXPECT_EQ(fake.log.size(), 2u);
}

// A chip's trip still open from before the driver's start (learned: its
// kind outstanding, its entry kept) is decided only once the chip has given
// a temperature: silent at first, nothing is reported; read below its limit,
// the trip's end is reported once (the fake log adds it, severity 6).
TEST_F(IicSensors, OpenTripIsDecidedOnlyOnceTheChipWasRead) {
  using torvex::sim::health::IicChip;
  for (const auto& [chip, type] : {std::pair{IicChip::kLm75, 4}, std::pair{IicChip::kMax1617, 5}}) {
    SCOPED_TRACE(type);
    fresh();
    torvex::sim::health::IicDevice dev;
    dev.chip = chip;
    dev.reg[0] = 40;
    dev.present = false;
    FtrEntry& e = install_chip(type == 4 ? HandlerInsrtLM75Temp : HandlerInsrtMaxim1617Temp,
                               static_cast<std::uint8_t>(type), dev, 70);
    FeatureRecord& f = a.records[kClassSensor][0];
    f.logged = f.learned = kEvtTemperature;
    f.last_entry.number = 7;
    pass(e);
    pass(e);
    EXPECT_TRUE(fake.log.empty()) << "no temperature read: nothing decided";
    EXPECT_EQ(f.learned, kEvtTemperature);
    model.iic_device(0x90, [](torvex::sim::health::IicDevice& d) { d.present = true; });
    pass(e);
    ASSERT_EQ(fake.log.size(), 1u);
    EXPECT_EQ(fake.log[0].cls, 2);
    EXPECT_EQ(fake.log[0].code, 1);
    EXPECT_EQ(fake.log[0].severity, 6);
    pass(e);
    EXPECT_EQ(fake.log.size(), 1u) << "once";
  }
}

// ---- fans ----

// A fan of a test table: monitor (turning while the line is low) and
// interrupt on `line`, presence on `detect` (present while high; -1: none).
// The shutdown requests still pending after these calls: reasons 0x81 and
// 0x82 withdraw one, every other reason asks for one.
int pending_shutdowns(const std::vector<std::uint32_t>& reasons) {
  int pending = 0;
  for (std::uint32_t reason : reasons)
    if (reason == 0x81 || reason == 0x82) {
      EXPECT_GT(pending, 0) << "a withdrawal with nothing pending";
      if (pending > 0) --pending;
    } else {
      ++pending;
    }
  return pending;
}

std::string fan(int id, int line, int detect, const char* redundancy, const char* reaction,
                const char* capability = "00", int type = 1, const char* location = "0x0021",
                const char* events = "0x00 0x00") {
  char text[640];
  std::snprintf(text, sizeof text,
                "[shaft fan]\nid = %d\ndevice = %d\nflags = 0x41\nlocation = %s\nredundancy = %s\nreaction = %s\nevents = %s\n"
                "fields = %s 00 00 00 00\nmechanism = monitor 20 02 %02x 00 00 00 00\n"
                "mechanism = interrupt 20 02 %02x 00 00 00 00\nmechanism = enable 20 01 01 00\n",
                id, type, location, redundancy, reaction, events, capability, line, line);
  std::string s = text;
  if (detect >= 0) {
    std::snprintf(text, sizeof text, "mechanism = detect 20 02 %02x 20 00 00 00\n", detect);
    s += text;
  }
  return s;
}

// Fans parsed from a table and started as the driver starts them (Init of
// every fan, then PostInit, then Enable), the ROM services faked.
class Fans : public SysFeature {
 protected:
  void load(const std::string& fans, const std::string& head = "[shaft]\nversion = 1.0\n") {
    RegisterHealthFamilies();
    RegisterFamilyHandler(0x20, 3, HandlerInsrtHollixeFan);
    auto table = torvex::sim::health::shaft_from_profile(torvex::sim::Profile::parse(head + fans));
    ASSERT_EQ(ParseSHAFT(table.data(), table.size(), &a), 1) << k.kern_log();
    ClearFamilyHandlers();
    for (auto& e : entry) e = nullptr;
    auto collect = [&](FtrEntry* e) {
      for (; e != nullptr; e = e->next)
        if (e->ReadStatus == HandlerReadStatusBasicFan && e->index < 10 && entry[e->index] == nullptr) entry[e->index] = e;
    };
    for (FtrEntry* head_entry : a.asic.interrupt_lists) collect(head_entry);
    collect(a.asic.polling_list);
    for (FtrEntry* e : entry)
      if (e != nullptr && e->Init != nullptr) e->Init(&a, e->index);
    for (FtrEntry* e : entry)
      if (e != nullptr && e->PostInit != nullptr) e->PostInit(&a, e->index);
    for (FtrEntry* e : entry)
      if (e != nullptr && e->Enable != nullptr) e->Enable(&a, e->index, 1, 1, 1);
  }
  FtrDispatchRecord poll(int n) { return pass(*entry[n]); }
  std::size_t r(int n) const { return kDtFanRecords + static_cast<std::size_t>(n) * kDtFanRecordSize; }
  std::uint16_t status(int n) const { return a.table.u16(r(n) + 1); }
  std::uint16_t reaction(int n) const { return a.table.u16(r(n) + 11); }
  std::string proc_fan() { return kasmproc_get_data(kProcFan, k.instance); }
  FtrEntry* entry[10] = {};
};

// The shipped machine's fans: two hot-pluggable in group 1, two fixed in
// group 2 whose lost redundancy asks for a shutdown. A fixed fan fails (the
// group's reaction words switch, one shutdown request) and heals (the request
// withdrawn, redundancy back); a hot-pluggable fan is pulled and put back.
TEST_F(Fans, ShippedFansFailHealAndAreSwapped) {
  model.set_gpi(2, true);
  model.set_gpi(3, true);
  load(testing::profile_text("default"), "");
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(status(n), 0x05) << "present and redundant";
    EXPECT_EQ(a.table.u8(r(n) + 3), 7) << "configured, initialised, enabled";
    EXPECT_EQ(a.table.u8(r(n) + 25), 1) << "redundancy in effect";
    EXPECT_EQ(a.table.u8(r(n) + 26), 1) << "a partner in its group";
  }
  EXPECT_EQ(a.table.u8(r(0) + 27), 2);
  EXPECT_EQ(reaction(0), 0x0010);
  EXPECT_EQ(reaction(2), 0x0008);
  EXPECT_EQ(a.fans[2].required, 1);
  EXPECT_EQ(a.fans[2].spare, 1);

  model.set_gpi(4, true);  // fan 3 stops
  EXPECT_EQ(poll(2).handled, 0);
  EXPECT_EQ(status(2), 0x03) << "failed, no longer redundant";
  EXPECT_EQ(status(3), 0x01);
  EXPECT_EQ(reaction(3), 0x0001) << "the group's base reaction now applies";
  EXPECT_EQ(fake.shutdowns, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(codes(), (std::vector<std::uint16_t>{6, 2})) << "redundancy lost, then the failure";
  EXPECT_NE(proc_fan().find(" 3  Basic Fan    I/O Zone        Failed     No      Unknown"), std::string::npos) << proc_fan();
  EXPECT_NE(proc_fan().find(" 4  Basic Fan    I/O Zone        Caution    No      Normal"), std::string::npos) << proc_fan();
  poll(2);
  EXPECT_EQ(fake.shutdowns.size(), 1u) << "still failed: nothing new";

  model.set_gpi(4, false);  // it turns again
  EXPECT_EQ(poll(2).handled, 1);
  EXPECT_EQ(status(2), 0x05);
  EXPECT_EQ(reaction(2), 0x0008);
  EXPECT_EQ(fake.shutdowns, (std::vector<std::uint32_t>{1, 0x81})) << "the request withdrawn: none pending";
  EXPECT_EQ(codes(), (std::vector<std::uint16_t>{6, 2, 2, 6})) << "the repair, then the redundancy regained";

  model.set_gpi(2, false);  // fan 1 pulled
  EXPECT_EQ(poll(0).handled, 0);
  EXPECT_EQ(status(0) & 3, 0) << "absent";
  EXPECT_EQ(status(1), 0x01) << "its partner no longer redundant";
  EXPECT_EQ(reaction(1), 0x0008);
  EXPECT_NE(proc_fan().find(" 1  Basic Fan    System Board    Absent"), std::string::npos) << proc_fan();
  model.set_gpi(2, true);  // and put back
  EXPECT_EQ(poll(0).handled, 1);
  EXPECT_EQ(status(0), 0x05);
  EXPECT_EQ(status(1), 0x05);
  // Removed (its second report, with the reaction, is a duplicate entry),
  // redundancy lost; inserted, redundancy regained.
  EXPECT_EQ(codes(), (std::vector<std::uint16_t>{6, 2, 2, 6, 4, 6, 5, 6}));
  EXPECT_EQ(fake.shutdowns.size(), 2u) << "group 1's reactions ask for no shutdown";
}

// The single-fan cases of processing, each on a table of its own.
TEST_F(Fans, InsertionRemovalAndFailureCases) {
  struct Step {
    int line;
    bool high;
  };
  struct Case {
    const char* name;
    std::string table;
    bool detect_at_start;
    std::vector<Step> steps;  // each followed by a pass of fan 1
    std::vector<std::uint16_t> codes;
    std::vector<std::uint32_t> shutdowns;
    std::uint16_t status;
  } cases[] = {
      {"a working hot-pluggable fan pulled: removal reported twice, the second with its reaction",
       fan(1, 0, 2, "0x0000", "0x0001 0x0001", "04"), true, {{2, false}}, {4}, {1}, 0x00},
      {"a failed fan pulled: reported once, no reaction",
       fan(1, 0, 2, "0x0000", "0x0001 0x0001", "04"), true, {{0, true}, {2, false}}, {2, 4}, {1}, 0x02},
      {"a fixed fan never reports removal: losing its presence is a failure",
       fan(1, 0, 2, "0x0000", "0x0008 0x0008"), true, {{2, false}}, {2}, {}, 0x02},
      {"a fan pulled and put back not turning: inserted, then failed without reaction flags",
       fan(1, 0, 2, "0x0000", "0x0001 0x0001", "04"), true, {{2, false}, {0, true}, {2, true}}, {4, 5, 2}, {1}, 0x03},
      {"reaction bit 1 without automatic shutdown: no request",
       fan(1, 0, -1, "0x0000", "0x0002 0x0002"), true, {{0, true}}, {2}, {}, 0x03},
      {"reaction bits 0 and 1 clear: never a request", fan(1, 0, -1, "0x0000", "0x001c 0x001c"), true,
       {{0, true}, {0, false}}, {2, 2}, {}, 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    model.set_gpi(0, false);
    model.set_gpi(2, c.detect_at_start);
    load(c.table);
    fake.log.clear();
    for (const Step& s : c.steps) {
      model.set_gpi(static_cast<std::uint8_t>(s.line), s.high);
      advance(100);
      poll(0);
    }
    EXPECT_EQ(codes(), c.codes);
    EXPECT_EQ(fake.shutdowns, c.shutdowns);
    EXPECT_EQ(status(0), c.status);
  }
}

// A group that needs no working member (N = 0) is never redundant; a power
// supply's fan reports as its supply (device 65, action 8).
TEST_F(Fans, NeverRedundantWithoutANeedAndTheSupplyFan) {
  load(fan(1, 0, -1, "0x0041", "0x0001 0x0008") + fan(2, 1, -1, "0x0041", "0x0001 0x0008"));
  EXPECT_EQ(status(0), 0x01);
  EXPECT_EQ(reaction(0), 0x0001);
  EXPECT_EQ(a.table.u8(r(0) + 25), 0);

  fresh();
  k.root.write_file(torvex::kernel::kKernLog, "");
  load(fan(1, 0, -1, "0x0000", "0x0008 0x0008", "00", 7, "0x0041"));
  model.set_gpi(0, true);
  poll(0);
  ASSERT_EQ(fake.log.size(), 1u);
  EXPECT_EQ(fake.log[0].cls, 11) << "a power-supply event";
  EXPECT_EQ(a.supply_status[1], 2u) << "the supply of zone 2";
  EXPECT_NE(k.kern_log().find("(Power Supply #2)"), std::string::npos) << k.kern_log();
}

// A hot-pluggable fan missing at start while its group is short: with a
// spare left the group's spares fall and redundancy is reported lost; with
// none the group's required count falls.
TEST_F(Fans, PostInitSpareAccounting) {
  // Three fans, N 2, W 2: two required, one spare; fans 2 and 3 absent.
  const char* kDesc = "0x1045";
  model.set_gpi(3, true);
  load(fan(1, 0, 3, kDesc, "0x0008 0x0010", "04") + fan(2, 1, 4, kDesc, "0x0008 0x0010", "04") +
       fan(3, 2, 5, kDesc, "0x0008 0x0010", "04"));
  EXPECT_EQ(status(0), 0x01) << "present, not redundant";
  EXPECT_EQ(status(1) & 1, 0);
  // Fan 2's post-init took the spare (1 -> 0 for every member) and reported
  // the loss; fan 3's found no spare and lowered the required count.
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(a.fans[n].spare, 0);
    EXPECT_EQ(a.fans[n].required, 1);
  }
  // The loss of redundancy is reported for fan 2, whose redundancy event
  // was marked outstanding at start (absent): no second entry.
  EXPECT_EQ(codes(), (std::vector<std::uint16_t>{4, 4})) << "each missing fan's removal";
  EXPECT_EQ(reaction(0), 0x0008) << "fan 1 under the base reaction";
}

// Shutdown requests while a group's redundancy comes and goes (three fans,
// two needed; base reaction: shutdown, redundant reaction: caution only). Each
// fan holds at most one request and withdraws only its own, whatever word
// applies by the time it heals: the machine neither shuts down with every
// fan turning nor forgets a request while a fan is still failed.
TEST_F(Fans, ShutdownRequestsFollowTheFansThatMadeThem) {
  struct Step {
    int line;
    bool high;
    int fan;          // polled after the change
    int pending;      // shutdown requests pending after it
    bool redundant;   // fan 2's redundant bit after it
  };
  struct Case {
    const char* name;
    bool third_present;
    std::vector<Step> steps;
  } cases[] = {
      {"a fan fails, the group regains redundancy through an inserted fan, the fan heals",
       false,
       {{0, true, 0, 1, false},    // fan 1 stops: redundancy lost, its failure asks for a shutdown
        {5, true, 2, 1, true},     // fan 3 inserted turning: redundant again, caution words
        {0, false, 0, 0, true}}},  // fan 1 heals under the caution word: its request withdrawn
      {"a fan fails while the group stays redundant, a second ends it, the first heals",
       true,
       {{0, true, 0, 0, true},     // fan 1 stops: still two turning, no request
        {1, true, 1, 1, false},    // fan 2 stops: redundancy lost, a request
        {0, false, 0, 1, true},    // fan 1 heals under the shutdown word: fan 2's request stays
        {1, false, 1, 0, true}}},  // fan 2 heals: withdrawn
  };
  const char* kDesc = "0x0045";  // group 1, N 2
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    for (int line = 0; line < 6; ++line) model.set_gpi(static_cast<std::uint8_t>(line), false);
    model.set_gpi(5, c.third_present);
    load(fan(1, 0, -1, kDesc, "0x0001 0x0008") + fan(2, 1, -1, kDesc, "0x0001 0x0008") +
         fan(3, 2, 5, kDesc, "0x0001 0x0008", "04"));
    fake.shutdowns.clear();
    for (const Step& st : c.steps) {
      model.set_gpi(static_cast<std::uint8_t>(st.line), st.high);
      advance(100);
      poll(st.fan);
      EXPECT_EQ(pending_shutdowns(fake.shutdowns), st.pending) << "after line " << st.line << (st.high ? " high" : " low");
      EXPECT_EQ((status(1) & 4) != 0, st.redundant);
    }
    for (int n = 0; n < 3; ++n) EXPECT_EQ(status(n), 0x05) << "fan " << n + 1 << " present, turning and redundant";
  }
}

// A flapping fan line trips the event-rate guard: the fan is failed, its
// monitoring is switched off and stays off.
TEST_F(Fans, FlappingLineTripsTheEventRateGuard) {
  k.root.write_file(torvex::kernel::kKernLog, "");
  load(fan(1, 0, -1, "0x0000", "0x0008 0x0008", "00", 1, "0x0021", "0x03 0x3c"));
  expect_rate_guard_trips(*entry[0], true, "Monitoring of fan #1 has been disabled.");
  EXPECT_EQ(status(0) & 2, 2) << "handled as failed";
}

// Indexes outside the section are ignored, and the loops visit every record
// in use: a dropped Hollixe fan (no supply part at its place) leaves a hole,
// the count shrinks, and the last record still counts in its group.
TEST_F(Fans, OutsideIndexesAndAHoleLeftByADroppedFan) {
  load(fan(1, 6, -1, "0x0000", "0x0008 0x0008", "00", 3) + fan(2, 0, -1, "0x0045", "0x0008 0x0010") +
       fan(3, 1, -1, "0x0045", "0x0008 0x0010"));
  EXPECT_EQ(a.table.u8(kDtFanHeader), 2) << "the Hollixe fan dropped";
  EXPECT_EQ(a.table.u8(r(0)), 0);
  EXPECT_EQ(entry[0]->valid, 0) << "its list entries go";
  EXPECT_EQ(status(2), 0x05) << "the last record counts for its group";
  model.set_gpi(1, true);
  poll(2);
  EXPECT_EQ(status(1), 0x01) << "and its failure ends the group's redundancy";
  EXPECT_EQ(codes(), (std::vector<std::uint16_t>{6, 2}));

  FtrEntry outside;
  outside.index = 10;
  FtrDispatchRecord rec;
  rec.entry = &outside;
  rec.data = &a;
  rec.work = &a.work;
  const std::string before = proc_fan();
  HandlerProcessBasicFan(&rec);
  EXPECT_EQ(HandlerBasicFanThresholdCheck(&rec), 0);
  EXPECT_EQ(HandlerInitBasicFan(&a, 10), 0);
  HandlerPostInitBasicFan(&a, 200);
  EXPECT_EQ(proc_fan(), before);
  EXPECT_EQ(fake.log.size(), 2u);
}

// A temperature event told to the CRU: function 2, sub 3, its argument set
// when the reaction asks for a shutdown or carries the modifier; a CRU that
// fails the call makes it fail.
TEST_F(Families, TemperatureStateToldToTheCru) {
  static std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
  calls.clear();
  OSPtrs.CRURequest = [](RomCallRegs* r) -> std::uint8_t {
    calls.push_back({r->eax, r->ebx});
    r->eax = 0;
    r->eflags &= ~1u;
    return 1;
  };
  struct Case {
    std::uint8_t flags;
    std::uint32_t ebx;
  } cases[] = {{0, 0},
               {HealthEventAction::kShutdown, 1},
               {HealthEventAction::kModifier, 1},
               {HealthEventAction::kRepair, 0}};
  for (const Case& c : cases) {
    HealthEventAction ev;
    ev.flags = c.flags;
    calls.clear();
    EXPECT_EQ(CruSetTemperatureState(nullptr, ev, 4, 0), 1);
    EXPECT_EQ(calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x0203, c.ebx}})) << int(c.flags);
  }
  OSPtrs.CRURequest = [](RomCallRegs* r) -> std::uint8_t {
    r->eflags |= 1;
    return 1;
  };
  EXPECT_EQ(CruSetTemperatureState(nullptr, HealthEventAction{}, 4, 0), 0);
}

TEST(SensorSignal, BasicWorkingTestByDescriptor) {
  struct Case {
    const char* name;
    std::uint8_t kind, subtype, config;
    std::uint32_t reading;
    std::uint8_t working;
  } cases[] = {
      {"GPI, polarity 1, line high", kKindAsic, 2, 0x20, 1, 1},
      {"GPI, polarity 1, line low", kKindAsic, 2, 0x20, 0, 0},
      {"GPI, polarity 0, line low", kKindAsic, 2, 0x00, 0, 1},
      {"GPI, polarity 0, line high", kKindAsic, 2, 0x00, 1, 0},
      {"event group subtype 1 always works", kKindEventGroup, 1, 0, 0, 1},
      {"event group of another subtype", kKindEventGroup, 2, 0, 1, 0},
      {"an empty descriptor", 0, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    AccessDescriptor d;
    d.b[0] = c.kind;
    d.b[1] = c.subtype;
    d.b[3] = c.config;
    EXPECT_EQ(BasicTempWorking(d, c.reading), c.working) << c.name;
  }
}

// ---- power supplies ----

// A supply of a test table: working while `line` is high, present while
// `detect` is high (-1: no detect signal), both lines interrupting.
std::string supply(int id, int device, int line, int detect, const char* redundancy, const char* reaction,
                   const char* capability = "01", const char* location = "0x0021", const char* events = "0x00 0x00") {
  char text[640];
  std::snprintf(text, sizeof text,
                "[shaft power_supply]\nid = %d\ndevice = %d\nflags = 0x41\nlocation = %s\nredundancy = %s\n"
                "reaction = %s\nevents = %s\nfields = %s 00\nmechanism = monitor 20 02 %02x 20 00 00 00\n",
                id, device, location, redundancy, reaction, events, capability, line);
  std::string s = text;
  if (detect >= 0) {
    std::snprintf(text, sizeof text,
                  "mechanism = detect 20 02 %02x 20 00 00 00\nmechanism = interrupt 20 01 05 00\n"
                  "mechanism = enable 20 01 05 00\n",
                  detect);
    s += text;
  } else {
    std::snprintf(text, sizeof text, "mechanism = interrupt 20 02 %02x 00 00 00 00\nmechanism = enable 20 01 01 00\n",
                  line);
    s += text;
  }
  return s;
}

// Supplies (and fans) parsed from a table and started as the driver starts
// them: Init of each of their list entries, then each PostInit, then each
// Enable.
class Supplies : public SysFeature {
 protected:
  Supplies() { manual.step_waits = true; }  // the redundancy count's pauses
  void load(const std::string& table, const std::string& head = "[shaft]\nversion = 1.0\n") {
    RegisterHealthFamilies();
    auto image = torvex::sim::health::shaft_from_profile(torvex::sim::Profile::parse(head + table));
    ASSERT_EQ(ParseSHAFT(image.data(), image.size(), &a), 1) << k.kern_log();
    ClearFamilyHandlers();
    std::vector<FtrEntry*> all;
    // The supplies' and fans' entries only: the other families need ROM
    // services these tests do not fake.
    auto mine = [](FtrEntry* e) {
      return e->ReadStatus == HandlerReadStatusBasicPS || e->ReadStatus == HandlerReadStatusBasicFan;
    };
    for (FtrEntry* l : a.asic.interrupt_lists)
      for (FtrEntry* e = l; e != nullptr; e = e->next)
        if (mine(e)) all.push_back(e);
    for (FtrEntry* e = a.asic.polling_list; e != nullptr; e = e->next)
      if (mine(e)) all.push_back(e);
    for (auto& e : entry) e = nullptr;
    for (FtrEntry* e : all)
      if (e->ReadStatus == HandlerReadStatusBasicPS && e->index < 4 && entry[e->index] == nullptr) entry[e->index] = e;
    for (FtrEntry* e : all)
      if (e->Init != nullptr) e->Init(&a, e->index);
    for (FtrEntry* e : all)
      if (e->PostInit != nullptr) e->PostInit(&a, e->index);
    for (FtrEntry* e : all)
      if (e->valid && e->Enable != nullptr) e->Enable(&a, e->index, 1, 1, 1);
  }
  FtrDispatchRecord poll(int n) { return pass(*entry[n]); }
  // Lines set, then a pass of supply n.
  FtrDispatchRecord step(int n, std::initializer_list<std::pair<int, bool>> lines) {
    for (auto [line, high] : lines) model.set_gpi(static_cast<std::uint8_t>(line), high);
    advance(100);
    return poll(n);
  }
  static std::size_t r(int n) { return kDtPowerRecords + static_cast<std::size_t>(n) * kDtPowerRecordSize; }
  std::uint16_t status(int n) const { return a.table.u16(r(n) + 1); }
  std::uint16_t reaction(int n) const { return a.table.u16(r(n) + 11); }
  // Count, data flag, alive, system redundancy.
  std::vector<int> header() const {
    return {a.table.u8(kDtPowerHeader), a.table.u8(kDtPowerHeader + 1), a.table.u8(kDtPowerHeader + 2),
            a.table.u8(kDtPowerHeader + 3)};
  }
  std::string proc_power() { return kasmproc_get_data(kProcPower, k.instance); }
  FtrEntry* entry[4] = {};
};

// The shipped machine's supplies: two working in one group (redundant while
// two work) and an empty third bay. One fails (its failure under the
// redundant reaction word, then the lost redundancy; the base word applies
// from then on) and heals; the other is pulled and put back.
TEST_F(Supplies, ShippedSuppliesFailHealAndAreSwapped) {
  for (int line : {2, 3, 10, 12, 13, 14, 15}) model.set_gpi(static_cast<std::uint8_t>(line), true);
  load(testing::profile_text("default"), "");
  EXPECT_TRUE(fake.log.empty()) << "nothing to report at start";
  EXPECT_EQ(status(0), 0x05) << "present and redundant";
  EXPECT_EQ(status(1), 0x05);
  EXPECT_EQ(status(2) & 3, 0) << "the empty bay: absent, not failed";
  for (int n = 0; n < 3; ++n) EXPECT_EQ(a.table.u8(r(n) + 3), 7) << "configured, initialised, enabled: " << n;
  EXPECT_EQ(a.table.u8(r(0) + 21), 1) << "the present bit's copy";
  EXPECT_EQ(header(), (std::vector<int>{3, 1, 2, 1}));
  EXPECT_EQ(reaction(0), 0x0008);
  EXPECT_EQ(proc_power(),
            "ID     TYPE        LOCATION      STATUS  REDUNDANT \n"
            " 1  Standard     System Board    Nominal    Yes     \n"
            " 2  Standard     System Board    Nominal    Yes     \n"
            " 3  Standard     System Board    Absent     Yes     \n");

  EXPECT_EQ(step(0, {{12, false}}).handled, 0) << "supply 1 fails";
  EXPECT_EQ(status(0), 0x03);
  EXPECT_EQ(status(1), 0x01) << "its partner no longer redundant";
  EXPECT_EQ(reaction(1), 0x0001) << "the base reaction word now applies";
  EXPECT_EQ(header(), (std::vector<int>{3, 1, 1, 0}));
  EXPECT_EQ(codes(), (std::vector<std::uint16_t>{1, 6})) << "the failure, then the redundancy lost";
  ASSERT_EQ(fake.log.size(), 2u);
  EXPECT_TRUE(fake.shutdowns.empty()) << "the failure came under the redundant word (modifier only)";
  EXPECT_NE(proc_power().find(" 1  Standard     System Board    Failed     No      \n"), std::string::npos);
  EXPECT_NE(proc_power().find(" 2  Standard     System Board    Caution    No      \n"), std::string::npos);
  step(0, {});
  EXPECT_EQ(fake.log.size(), 2u) << "still failed: nothing new";

  EXPECT_EQ(step(0, {{12, true}}).handled, 1) << "and heals";
  EXPECT_EQ(status(0), 0x05);
  EXPECT_EQ(header(), (std::vector<int>{3, 1, 2, 1}));
  EXPECT_EQ(codes(), (std::vector<std::uint16_t>{1, 6, 1, 6})) << "the repair, then the redundancy regained";
  EXPECT_TRUE(fake.shutdowns.empty()) << "its failure asked for nothing, so its repair withdraws nothing";

  fake.shutdowns.clear();
  step(1, {{15, false}});  // supply 2 pulled while working
  EXPECT_EQ(status(1) & 3, 0) << "absent, not failed";
  EXPECT_EQ(a.table.u8(r(1) + 21), 0);
  EXPECT_EQ(status(0), 0x01);
  EXPECT_EQ(header(), (std::vector<int>{3, 1, 1, 0}));
  EXPECT_EQ(codes(), (std::vector<std::uint16_t>{1, 6, 1, 6, 4, 6})) << "removed (no failure), redundancy lost";
  step(1, {{15, true}});  // and put back
  EXPECT_EQ(status(1), 0x05);
  EXPECT_EQ(status(0), 0x05);
  EXPECT_EQ(codes(), (std::vector<std::uint16_t>{1, 6, 1, 6, 4, 6, 5, 6})) << "inserted, redundancy regained";
  EXPECT_TRUE(fake.shutdowns.empty());
}

// The single-supply cases of processing, each on a table of its own (lines:
// 0 working, 1 present).
TEST_F(Supplies, InsertionRemovalFailureAndReactionCases) {
  struct Step {
    int line;
    bool high;
  };
  struct Case {
    const char* name;
    std::string table;
    bool present_at_start;
    std::vector<Step> steps;  // each followed by a pass of supply 1
    std::vector<std::uint16_t> codes;
    std::vector<std::uint32_t> shutdowns;
    std::uint16_t status;
    std::uint32_t blowout;
  } cases[] = {
      {"inserted not working: inserted, then a failure with an empty reaction word",
       supply(1, 1, 0, 1, "0x0000", "0x0001 0x0001"), false, {{0, false}, {1, true}}, {5, 1}, {}, 0x03, 0},
      {"inserted working into an empty bay: it asked for nothing, so it withdraws nothing",
       supply(1, 1, 0, 1, "0x0000", "0x0001 0x0001"), false, {{0, true}, {1, true}}, {5}, {}, 0x01, 0},
      {"pulled while working: removed once, no failure", supply(1, 1, 0, 1, "0x0000", "0x0008 0x0008"), true,
       {{1, false}}, {4}, {}, 0x00, 0},
      {"failed, then pulled and put back working: removed, inserted, repaired",
       supply(1, 1, 0, 1, "0x0000", "0x0001 0x0001"), true, {{0, false}, {1, false}, {0, true}, {1, true}},
       {1, 4, 5, 1}, {2, 129}, 0x01, 0},
      {"not hot-pluggable: no insertion or removal, judged by its working signal",
       supply(1, 1, 0, 1, "0x0000", "0x0008 0x0008", "00"), true, {{1, false}, {1, true}, {0, false}}, {1}, {},
       0x03, 0},
      {"fails and heals, then pulled and put back: one request, one withdrawal, the swap withdraws nothing",
       supply(1, 1, 0, 1, "0x0000", "0x0001 0x0001"), true, {{0, false}, {0, true}, {0, true}, {1, false}, {1, true}},
       {1, 1, 4, 5}, {2, 129}, 0x01, 0},
      {"descriptor bit 0 clear: a failure reports only the failure", supply(1, 1, 0, 1, "0x0004", "0x0001 0x0008"),
       true, {{0, false}}, {1}, {2}, 0x03, 0},
      {"reaction bit 1 with automatic shutdown off: no request", supply(1, 1, 0, 1, "0x0000", "0x0002 0x0002"),
       true, {{0, false}}, {1}, {}, 0x03, 0},
      {"reaction bit 2: the blowout demand rises once and stays after the repair",
       supply(1, 1, 0, 1, "0x0000", "0x0004 0x0004"), true, {{0, false}, {0, true}, {0, false}}, {1, 1, 1}, {},
       0x03, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    model.set_gpi(0, true);
    model.set_gpi(1, c.present_at_start);
    load(c.table);
    EXPECT_EQ(status(0) & 1, c.present_at_start ? 1 : 0);
    for (const Step& s : c.steps) step(0, {{s.line, s.high}});
    EXPECT_EQ(codes(), c.codes);
    EXPECT_EQ(fake.shutdowns, c.shutdowns);
    EXPECT_EQ(status(0), c.status);
    EXPECT_EQ(a.blowout.count, c.blowout);
  }
}

// A supply withdraws only the shutdown request it made itself: putting a
// supply in, pulling it or its repair leaves another supply's or a fan's
// pending request alone, and a supply that asked withdraws exactly its own,
// also when its group's redundancy switched its word in between.
// Supply 1: lines 0 working, 1 present; supply 2: lines 2 and 3; the fan
// turns while line 4 is low.
TEST_F(Supplies, ShutdownRequestsFollowTheSuppliesThatMadeThem) {
  struct Step {
    int line;
    bool high;
    int supply;   // polled after the change; -1 the fan
    int pending;  // shutdown requests pending after it
  };
  struct Case {
    const char* name;
    const char* desc;      // both supplies' redundancy descriptor
    const char* reaction;  // base and redundant words
    bool second_present;
    std::vector<Step> steps;
  } cases[] = {
      {"supply 2 inserted working while supply 1's request is pending",
       "0x0000", "0x0001 0x0001", false,
       {{0, false, 0, 1},    // supply 1 fails: its request
        {2, true, 1, 1},     // supply 2 put in working: leaves it
        {3, true, 1, 1},
        {0, true, 0, 0}}},   // supply 1 heals: its own withdrawn
      {"supply 2 pulled while working and put back while the fan's request is pending",
       "0x0000", "0x0001 0x0001", true,
       {{4, true, -1, 1},    // the fan stops: its request
        {3, false, 1, 1},    // supply 2 pulled
        {3, true, 1, 1},     // and put back
        {4, false, -1, 0}}}, // the fan turns again: its request withdrawn
      {"both supplies fail, each heals and withdraws its own",
       "0x0000", "0x0001 0x0001", true,
       {{0, false, 0, 1}, {2, false, 1, 2}, {2, true, 1, 1}, {0, true, 0, 0}}},
      {"a supply that failed under the redundant word heals under the base word: nothing to withdraw",
       "0x0045", "0x0001 0x0008", true,
       {{0, false, 0, 0},    // supply 1 fails while redundant: no request; redundancy lost
        {2, false, 1, 1},    // supply 2 fails under the base word: its request
        {0, true, 0, 1},     // supply 1 heals under the base word: supply 2's stays
        {2, true, 1, 0}}},   // supply 2 heals, redundant again: its own withdrawn
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    for (int line = 0; line < 5; ++line) model.set_gpi(static_cast<std::uint8_t>(line), false);
    model.set_gpi(0, true);
    model.set_gpi(1, true);
    model.set_gpi(2, c.second_present);
    model.set_gpi(3, c.second_present);
    load(supply(1, 1, 0, 1, c.desc, c.reaction) + supply(2, 1, 2, 3, c.desc, c.reaction) +
         fan(1, 4, -1, "0x0000", "0x0001 0x0001"));
    FtrEntry* fan_entry = nullptr;
    for (FtrEntry* l : a.asic.interrupt_lists)
      for (FtrEntry* e = l; e != nullptr; e = e->next)
        if (e->ReadStatus == HandlerReadStatusBasicFan && fan_entry == nullptr) fan_entry = e;
    ASSERT_NE(fan_entry, nullptr);
    fake.shutdowns.clear();
    for (const Step& st : c.steps) {
      model.set_gpi(static_cast<std::uint8_t>(st.line), st.high);
      advance(100);
      if (st.supply < 0)
        pass(*fan_entry);
      else
        poll(st.supply);
      EXPECT_EQ(pending_shutdowns(fake.shutdowns), st.pending) << "after line " << st.line << (st.high ? " high" : " low");
    }
  }
}

// Redundancy by the group's descriptor: N working members make it
// redundant, N = 0 never does, members of another group do not count.
TEST_F(Supplies, RedundancyNeedsItsNumberOfWorkingMembers) {
  struct Case {
    const char* name;
    const char* d1;
    const char* d2;
    std::uint16_t status;  // of supply 1 with both working
    int system;            // the section's redundancy flag
  } cases[] = {
      {"two needed, two working", "0x0045", "0x0045", 0x05, 1},
      {"N = 0 is never redundant", "0x0041", "0x0041", 0x01, 0},
      {"one needed", "0x0043", "0x0043", 0x05, 1},
      {"three needed", "0x0047", "0x0047", 0x01, 0},
      {"two groups of one member each", "0x0045", "0x0085", 0x01, 0},
      {"the partner takes no part", "0x0045", "0x0044", 0x01, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    for (int line = 0; line < 4; ++line) model.set_gpi(static_cast<std::uint8_t>(line), true);
    load(supply(1, 1, 0, 1, c.d1, "0x0001 0x0008") + supply(2, 4, 2, 3, c.d2, "0x0001 0x0008"));
    EXPECT_EQ(status(0), c.status);
    EXPECT_EQ(reaction(0), (c.status & 4) ? 0x0008 : 0x0001);
    EXPECT_EQ(a.table.u8(kDtPowerHeader + 3), c.system);
    EXPECT_TRUE(fake.log.empty()) << "start-up evaluates without reports";
  }
}

// Hollixe supplies are kept when some Hollixe supply at their location
// could be initialised; a dropped one leaves a hole while the count
// shrinks, its Hollixe fan goes with it, and the record after the hole is
// still watched and counted.
TEST_F(Supplies, HollixeSuppliesKeptOrDroppedAndTheHoleTheyLeave) {
  // Two at location 0x0021 (the first absent and fixed: not initialised),
  // one alone at 0x0041 (absent, fixed), a standard supply last.
  model.set_gpi(3, true);
  model.set_gpi(2, true);
  model.set_gpi(7, true);
  model.set_gpi(6, true);
  load(supply(1, 3, 0, 1, "0x0000", "0x0008 0x0008", "00", "0x0021") +
       supply(2, 3, 2, 3, "0x0000", "0x0008 0x0008", "00", "0x0021") +
       supply(3, 3, 4, 5, "0x0000", "0x0008 0x0008", "00", "0x0041") +
       supply(4, 1, 6, 7, "0x0000", "0x0008 0x0008", "01", "0x0061") +
       fan(1, 8, -1, "0x0000", "0x0008 0x0008", "00", 3, "0x0041") +
       fan(2, 9, -1, "0x0000", "0x0008 0x0008", "00", 3, "0x0021"));
  EXPECT_EQ(a.table.u8(r(0)), 1) << "the absent Hollixe supply beside an initialised one stays";
  EXPECT_EQ(status(0), 0x02) << "absent and failed";
  EXPECT_EQ(a.table.u8(r(1)), 1);
  EXPECT_EQ(a.table.u8(r(2)), 0) << "the lone one that could not be initialised is dropped";
  EXPECT_EQ(a.table.u8(r(2) + 13), 0) << "no longer listed";
  EXPECT_EQ(entry[2]->valid, 0) << "its list entries go";
  EXPECT_EQ(header(), (std::vector<int>{3, 1, 2, 0})) << "three left, the last one alive";
  EXPECT_EQ(a.table.u8(kDtFanRecords), 0) << "the Hollixe fan at its place goes too";
  EXPECT_EQ(a.table.u8(kDtFanRecords + kDtFanRecordSize), 1) << "the one beside the kept supplies stays";
  EXPECT_EQ(a.table.u8(kDtFanHeader), 1);
  EXPECT_EQ(proc_power(),
            "ID     TYPE        LOCATION      STATUS  REDUNDANT \n"
            " 1  Standard     System Board    Absent     N/A     \n"
            " 2  Standard     System Board    Nominal    N/A     \n"
            " 4  Standard     System Board    Nominal    N/A     \n");
  // The last record, behind the hole, is still processed and counted.
  step(3, {{6, false}});
  EXPECT_EQ(status(3), 0x03);
  EXPECT_EQ(header(), (std::vector<int>{3, 1, 1, 0}));
  EXPECT_EQ(codes(), (std::vector<std::uint16_t>{1}));
  // Dropping is done once, however many entries the supply has.
  HandlerPostInitHollixePS(&a, 2);
  EXPECT_EQ(a.table.u8(kDtPowerHeader), 3);
}

// Record 3 is watched; an index above 3 is ignored by every handler.
TEST_F(Supplies, FourthRecordWatchedAndOutsideIndexesIgnored) {
  for (int line = 0; line < 8; ++line) model.set_gpi(static_cast<std::uint8_t>(line), true);
  load(supply(1, 1, 0, 1, "0x0000", "0x0008 0x0008") + supply(2, 1, 2, 3, "0x0000", "0x0008 0x0008") +
       supply(3, 1, 4, 5, "0x0000", "0x0008 0x0008") + supply(4, 1, 6, 7, "0x0000", "0x0008 0x0008"));
  EXPECT_EQ(header(), (std::vector<int>{4, 1, 4, 0}));
  step(3, {{6, false}});
  EXPECT_EQ(status(3), 0x03);
  EXPECT_EQ(codes(), (std::vector<std::uint16_t>{1}));

  const std::string before = proc_power();
  FtrEntry outside;
  outside.index = 4;
  FtrDispatchRecord rec;
  rec.entry = &outside;
  rec.data = &a;
  a.work = FtrWorkBuffer();
  rec.work = &a.work;
  HandlerReadStatusBasicPS(&rec);
  HandlerProcessBasicPS(&rec);
  EXPECT_EQ(HandlerBasicPSThresholdCheck(&rec), 0);
  EXPECT_EQ(HandlerInitBasicPS(&a, 4), 0);
  EXPECT_EQ(HandlerEnableBasicPS(&a, 200, 1, 1, 1), 0);
  HandlerPostInitHollixePS(&a, 4);
  DealWithRedundantBasicPS(&a, 4, true);
  EXPECT_EQ(proc_power(), before);
  EXPECT_EQ(fake.log.size(), 1u);
}

// Run by the redundancy count's pause, once set (the kernel thread is then
// halfway through a supply's processing).
std::function<void()> g_in_redundancy_count;
void pause_in_redundancy_count(std::uint32_t) {
  if (auto hook = std::exchange(g_in_redundancy_count, nullptr)) hook();
}

// A program reading a supply's record while the kernel thread processes its
// failure sees the record before or after that processing, never between
// the failure and the group's lost redundancy (the health agent took that
// for a degraded supply and trapped it before the failed one). Each way a
// program reads the table (a typed kdt query, a raw one, the /proc text)
// asks from a thread of its own while the processing is held in the
// redundancy count; each gets its answer once the processing is done.
TEST_F(Supplies, AReaderSeesAFailureAndTheLostRedundancyTogether) {
  for (int line : {2, 3, 10, 12, 13, 14, 15}) model.set_gpi(static_cast<std::uint8_t>(line), true);
  load(testing::profile_text("default"), "");
  ASSERT_EQ(status(0), 0x05) << "present and redundant";
  ASSERT_EQ(status(1), 0x05);
  const std::uint8_t id = a.table.u8(r(0) + 5);
  // What each reader saw of supply 1: its status byte, or its /proc line.
  struct Reader {
    const char* what;
    std::function<std::string()> read;
    std::string seen;
    std::atomic<bool> answered{false};
  } readers[] = {
      {"kdt query",
       [&] {
         std::vector<std::uint8_t> rec(13, 0xEE);
         DT_IOCTL q{};
         q.hdr = {13, 162, static_cast<std::uint8_t>(id - 1), 0};
         q.pData = reinterpret_cast<std::uint64_t>(rec.data());
         EXPECT_EQ(kasmc_dt_ioctl(DT_QUERY, reinterpret_cast<unsigned long>(&q), k.instance), 0);
         return std::to_string(rec[1]);
       }},
      {"raw kdt request",
       [&] {
         dt_raw_t raw{};
         raw.request[0] = 162;
         raw.request[2] = 13;
         raw.request[8] = id;
         EXPECT_EQ(kasmc_dt_ioctl(DT_RAW, reinterpret_cast<unsigned long>(&raw), k.instance), 0);
         return std::to_string(raw.reply[3]);
       }},
      {"/proc text",
       [&] {
         const std::string text = proc_power();  // a heading, then a line per supply
         const std::size_t from = text.find('\n') + 1;
         return text.substr(from, text.find('\n', from) - from);
       }},
  };
  std::vector<std::thread> threads;
  bool held = false;
  g_in_redundancy_count = [&] {
    held = true;
    for (Reader& rd : readers)
      threads.emplace_back([&rd] {
        testing::SelfMemory mine;
        torvex::kernel::UserScope scope{&mine};
        rd.seen = rd.read();
        rd.answered = true;
      });
    // Long enough for a reader that is not kept out to have its answer.
    auto any = [&] {
      for (Reader& rd : readers)
        if (rd.answered) return true;
      return false;
    };
    for (int i = 0; i < 300 && !any(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (Reader& rd : readers) EXPECT_FALSE(rd.answered) << rd.what << " waits for the processing";
  };
  auto* const pause = OSPtrs.MicroDelay;
  OSPtrs.MicroDelay = pause_in_redundancy_count;
  step(0, {{12, false}});  // supply 1 fails: with only supply 2 left, no redundancy
  OSPtrs.MicroDelay = pause;
  g_in_redundancy_count = nullptr;
  ASSERT_TRUE(held) << "the processing counted the group's working members";
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(status(0), 0x03) << "present and failed, no longer redundant";
  EXPECT_EQ(readers[0].seen, "3") << "the failure with its lost redundancy";
  EXPECT_EQ(readers[1].seen, "3") << "the failure with its lost redundancy";
  EXPECT_EQ(readers[2].seen, " 1  Standard     System Board    Failed     No      ");
}

// A flapping supply line trips the event-rate guard: the supply is failed,
// its monitoring switched off, the message logged with its number.
TEST_F(Supplies, FlappingLineTripsTheEventRateGuard) {
  k.root.write_file(torvex::kernel::kKernLog, "");
  model.set_gpi(0, true);
  load(supply(7, 1, 0, -1, "0x0000", "0x0008 0x0008", "00", "0x0021", "0x03 0x3c"));
  expect_rate_guard_trips(*entry[0], false, "Monitoring of power supply #7 has been disabled.");
  EXPECT_EQ(status(0) & 2, 2) << "handled as failed";
}

TEST(SupplySignal, WorkingTestByDescriptor) {
  struct Case {
    const char* name;
    std::uint8_t subtype, b3, b9, b13;
    std::uint32_t reading;
    std::uint8_t working;
  } cases[] = {
      {"GPI, polarity 1, line high", 2, 0x20, 0, 0, 1, 1},
      {"GPI, polarity 1, line low", 2, 0x20, 0, 0, 0, 0},
      {"GPI, polarity 0, line low", 2, 0x00, 0, 0, 0, 1},
      {"GPI, polarity 0, line high", 2, 0x00, 0, 0, 1, 0},
      {"scan bit, polarity 1, set", 3, 0, 0x04, 0, 1, 1},
      {"scan bit, polarity 0, set", 3, 0, 0x00, 0, 1, 0},
      {"scan bit, polarity 0, clear", 3, 0, 0x00, 0, 0, 1},
      {"scan value, polarity 1, the expected value", 3, 0, 0x06, 0x5a, 0x5a, 1},
      {"scan value, polarity 1, another value", 3, 0, 0x06, 0x5a, 0x5b, 0},
      {"scan value, polarity 0, another value", 3, 0, 0x02, 0x5a, 0x01, 1},
      {"scan value, polarity 0, the expected value", 3, 0, 0x02, 0x5a, 0x5a, 0},
      {"another subtype", 4, 0x20, 0x04, 0, 1, 0},
  };
  for (const Case& c : cases) {
    AccessDescriptor d;
    d.b[0] = kKindAsic;
    d.b[1] = c.subtype;
    d.b[3] = c.b3;
    d.b[9] = c.b9;
    d.b[13] = c.b13;
    EXPECT_EQ(SupplySignalWorking(d, c.reading), c.working) << c.name;
  }
  EXPECT_EQ(SupplySignalWorking(AccessDescriptor(), 1), 0) << "an empty descriptor";
}

}  // namespace
}  // namespace vqxasm
