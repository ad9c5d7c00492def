// The processor power modules against a simulated first-generation ASIC on the
// image kernel: modules parsed from a health-hardware table, started as the
// driver starts them, their signals moved on the ASIC's GPI lines, the event
// log and the shutdown scheduler replaced by fakes that record what they get.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/common/asic.h"
#include "driver/common/asmdata.h"
#include "driver/common/dt.h"
#include "driver/common/features.h"
#include "driver/common/osc.h"
#include "driver/common/shaft.h"
#include "driver/testing/fixture.h"
#include "sim/health/asic_model.h"
#include "sim/health/shaft_image.h"

namespace vqxasm {
namespace {

struct Seen {
  struct Entry {
    std::uint16_t cls, code;
    std::uint8_t severity;
  };
  std::vector<Entry> log;
  std::vector<std::uint32_t> shutdowns;
  std::uint8_t eaas = 0;
};
Seen* seen = nullptr;

std::int32_t iml_log(EventLogEntry* e, std::uint16_t) {
  seen->log.push_back({e->event_class, e->code, e->severity});
  e->number = static_cast<std::uint32_t>(seen->log.size());
  return 0;
}
std::int32_t iml_modify(EventLogEntry*) { return -1; }
void schedule(std::uint32_t, std::uint32_t reason) { seen->shutdowns.push_back(reason); }
std::uint8_t eaas() { return seen->eaas; }

// A module of a test table: monitor and interrupt on `line` (working while
// low), presence on `detect` (present while low, as on the shipped machine;
// -1: none, always present).
std::string vrm(int id, int line, int detect, const char* redundancy, const char* reaction,
                const char* events = "0x00 0x00") {
  char text[512];
  std::snprintf(text, sizeof text,
                "[shaft vrm]\nid = %d\ndevice = 1\nflags = 0x41\nlocation = 0x0003\nredundancy = %s\nreaction = %s\n"
                "events = %s\nfields = 00 00 %02x 01 01\nmechanism = monitor 20 02 %02x 00 00 00 00\n",
                id, redundancy, reaction, events, id, line);
  std::string s = text;
  if (detect >= 0) {
    std::snprintf(text, sizeof text,
                  "mechanism = detect 20 02 %02x 00 00 00 00\nmechanism = interrupt 20 01 05 00\n"
                  "mechanism = enable 20 01 05 00\n",
                  detect);
  } else {
    std::snprintf(text, sizeof text, "mechanism = interrupt 20 02 %02x 00 00 00 00\nmechanism = enable 20 01 01 00\n",
                  line);
  }
  return s + text;
}

class Vrms : public ::testing::Test {
 protected:
  Vrms() {
    manual.set(std::chrono::seconds(1000));
    torvex::clock::set_clock(&manual);
    testing::attach_asic(k.machine, model);
    OSC_AbstractOSFuncs();
    k.instance->io_base = testing::kAsicIoBase;
    fresh();
    seen = &fake;
    OSPtrs.ImlLog = iml_log;
    OSPtrs.ImlModify = iml_modify;
    OSPtrs.ScheduleOSShutdown = schedule;
    OSPtrs.GetEAAS = eaas;
  }
  ~Vrms() override {
    torvex::clock::set_clock(nullptr);
    seen = nullptr;
  }
  void fresh() {
    testing::reset_on_asic_window(a);
    fake = Seen();
    for (auto& e : entry) e = nullptr;
  }
  // The table parsed with the module family registered, then every module's
  // Init (once per list entry, as the driver walks its lists) and Enable.
  void load(const std::string& modules, const std::string& head = "[shaft]\nversion = 1.0\n") {
    RegisterVrmFamilies();
    auto table = torvex::sim::health::shaft_from_profile(torvex::sim::Profile::parse(head + modules));
    ASSERT_EQ(ParseSHAFT(table.data(), table.size(), &a), 1) << k.kern_log();
    ClearFamilyHandlers();
    std::vector<FtrEntry*> all;
    for (FtrEntry* e : a.asic.interrupt_lists)
      for (; e != nullptr; e = e->next)
        if (e->ReadStatus == HandlerReadStatusBasicVrm) all.push_back(e);
    for (FtrEntry* e : all) {
      if (e->index < kDtVrmCount && entry[e->index] == nullptr) entry[e->index] = e;
      e->Init(&a, e->index);
    }
    for (FtrEntry* e : all) e->Enable(&a, e->index, 1, 1, 1);
  }
  FtrDispatchRecord poll(int n) { return testing::run_pass(a, *entry[n]); }
  void level(int line, bool high) {
    model.set_gpi(static_cast<std::uint8_t>(line), high);
    manual.advance(std::chrono::seconds(100));
  }
  std::size_t r(int n) const { return kDtVrmRecords + static_cast<std::size_t>(n) * kDtVrmRecordSize; }
  std::uint16_t status(int n) const { return a.table.u16(r(n) + 1); }
  std::uint16_t reaction(int n) const { return a.table.u16(r(n) + 11); }
  std::vector<std::uint16_t> codes() const {
    std::vector<std::uint16_t> c;
    for (auto& l : fake.log) c.push_back(l.code);
    return c;
  }
  // A kdt query as the data-table node makes it (index i asks for ID i + 1):
  // the reply's data bytes, empty when it fails.
  std::vector<std::uint8_t> dt(std::uint16_t type, std::uint8_t index, std::uint16_t size) {
    std::uint8_t request[16] = {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8),
                                static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8)};
    request[8] = static_cast<std::uint8_t>(index + 1);
    std::vector<std::uint8_t> reply(size + 2u, 0);
    if (DtAcquireBuffer(&a, request, sizeof request, reply.data(), reply.size()) != 0) return {};
    return std::vector<std::uint8_t>(reply.begin() + 2, reply.end());
  }
  std::string kdt_rows() {
    std::string s;
    char hex[4];
    auto row = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
      s += name;
      for (std::uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, " %02x", b);
        s += hex;
      }
      s += "\n";
    };
    row("451:", dt(451, 0, 3));
    row("453/0:", dt(453, 0, 6));
    row("453/1:", dt(453, 1, 6));
    row("456/0:", dt(456, 0, 13));
    row("456/1:", dt(456, 1, 13));
    return s;
  }

  torvex::clock::ManualClock manual;  // before the kernel, whose threads read it
  testing::ImageKernel k;
  AsmData& a = *k.instance->asm_data;
  torvex::sim::health::AsicModel model{1};
  Seen fake;
  FtrEntry* entry[kDtVrmCount] = {};
};


// The shipped machine's two modules, one group redundant while both work.
// Module 2 (its words ask for no shutdown) fails and heals; module 1, whose
// words carry bit 0, fails: the immediate shutdown, withdrawn when it heals.
// The kdt rows the health agent reads follow every step.
TEST_F(Vrms, ShippedModulesFailHealAndShutDown) {
  load(testing::profile_text("default"), "");
  EXPECT_EQ(status(0), 0x05) << "present and redundant";
  EXPECT_EQ(status(1), 0x05);
  EXPECT_EQ(reaction(0), 0x0001) << "the redundant words apply";
  EXPECT_EQ(reaction(1), 0x0008);
  EXPECT_TRUE(fake.log.empty()) << "redundant from the start without an event";
  EXPECT_EQ(kdt_rows(),
            "451: 02 01 02\n"
            "453/0: 01 00 00 01 01 00\n"
            "453/1: 01 00 00 01 02 00\n"
            "456/0: 01 05 00 07 00 01 01 01 00 45 00 01 00\n"
            "456/1: 01 05 00 07 00 02 01 02 00 45 00 08 00\n");

  level(18, true);  // module 2 fails
  EXPECT_EQ(poll(1).handled, 0);
  EXPECT_EQ(status(1), 0x03) << "failed, no longer redundant";
  EXPECT_EQ(status(0), 0x01);
  EXPECT_EQ(reaction(0), 0x0001) << "the base words now";
  EXPECT_EQ(reaction(1), 0x0004);
  EXPECT_EQ(codes(), (std::vector<std::uint16_t>{3, 7})) << "the failure, then the redundancy lost";
  EXPECT_EQ(fake.log[0].cls, 11);
  EXPECT_TRUE(fake.shutdowns.empty());
  EXPECT_EQ(kdt_rows(),
            "451: 02 01 02\n"
            "453/0: 01 00 00 01 01 00\n"
            "453/1: 01 00 00 01 02 00\n"
            "456/0: 01 01 00 07 00 01 01 01 00 45 00 01 00\n"
            "456/1: 01 03 00 07 00 02 01 02 00 45 00 04 00\n");
  poll(1);
  EXPECT_EQ(fake.log.size(), 2u) << "still failed: nothing new";

  level(18, false);  // and heals, under its base word (bit 2): logged all the same
  EXPECT_EQ(poll(1).handled, 1);
  EXPECT_EQ(status(1), 0x05);
  EXPECT_EQ(status(0), 0x05);
  EXPECT_EQ(codes(), (std::vector<std::uint16_t>{3, 7, 3, 7})) << "the repair, then the redundancy regained";
  EXPECT_EQ(fake.log[2].severity, 6);
  EXPECT_EQ(fake.log[3].severity, 6);
  EXPECT_EQ(a.blowout.count, 0u) << "a module never raises the blowout demand";
  EXPECT_TRUE(fake.shutdowns.empty());

  level(17, true);  // module 1 fails under its redundant word 0x0001
  EXPECT_EQ(poll(0).handled, 0);
  EXPECT_EQ(fake.shutdowns, (std::vector<std::uint32_t>{kShutdownVrm})) << "the immediate module shutdown";
  EXPECT_EQ(codes(), (std::vector<std::uint16_t>{3, 7, 3, 7, 3, 7}));
  EXPECT_EQ(kdt_rows(),
            "451: 02 01 02\n"
            "453/0: 01 00 00 01 01 00\n"
            "453/1: 01 00 00 01 02 00\n"
            "456/0: 01 03 00 07 00 01 01 01 00 45 00 01 00\n"
            "456/1: 01 01 00 07 00 02 01 02 00 45 00 04 00\n");
  level(17, false);
  poll(0);
  EXPECT_EQ(fake.shutdowns, (std::vector<std::uint32_t>{kShutdownVrm, kShutdownNormal1})) << "withdrawn on the repair";
  EXPECT_EQ(status(0), 0x05);
}

// One module on its own (no group): reactions, removal and insertion. Each
// case starts from a fresh table; every step is followed by a pass.
TEST_F(Vrms, SingleModuleCases) {
  struct Step {
    int line;
    bool high;
  };
  struct Case {
    const char* name;
    const char* reaction;
    std::uint8_t eaas;
    bool present_at_start;
    std::vector<Step> steps;
    std::vector<std::uint16_t> codes;
    std::vector<std::uint32_t> shutdowns;
    std::uint16_t status;
    std::uint8_t handled;  // of the last pass
  } cases[] = {
      {"bit 0: a failure shuts down at once, the repair withdraws it", "0x0001 0x0001", 0, true,
       {{0, true}, {0, false}}, {3, 3}, {kShutdownVrm, kShutdownNormal1}, 0x01, 1},
      {"bit 1 without the automatic-shutdown setting: no request", "0x0002 0x0002", 0, true, {{0, true}}, {3}, {},
       0x03, 0},
      {"bit 1 with it: a request", "0x0002 0x0002", 1, true, {{0, true}}, {3}, {kShutdownVrm}, 0x03, 0},
      {"bit 2: the event is logged all the same, no shutdown", "0x0004 0x0004", 0, true, {{0, true}}, {3}, {}, 0x03, 0},
      {"pulled while working: no entry, absent and failed", "0x0001 0x0001", 0, true, {{1, true}}, {}, {}, 0x02, 1},
      {"pulled and put back working: insertion only", "0x0001 0x0001", 0, true, {{1, true}, {1, false}}, {}, {},
       0x01, 1},
      {"put back not working: insertion only, failed", "0x0001 0x0001", 0, true,
       {{1, true}, {0, true}, {1, false}}, {}, {}, 0x03, 1},
      {"absent at start: failed at its first pass without an event", "0x0001 0x0001", 0, false, {{0, false}}, {}, {},
       0x02, 1},
      {"absent at start, inserted working", "0x0001 0x0001", 0, false, {{1, false}}, {}, {}, 0x01, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    fake.eaas = c.eaas;
    model.set_gpi(0, false);
    model.set_gpi(1, !c.present_at_start);
    load(vrm(1, 0, 1, "0x0000", c.reaction));
    EXPECT_EQ(status(0), c.present_at_start ? 0x01 : 0x00);
    FtrDispatchRecord last;
    for (const Step& s : c.steps) {
      level(s.line, s.high);
      last = poll(0);
    }
    EXPECT_EQ(codes(), c.codes);
    EXPECT_EQ(fake.shutdowns, c.shutdowns);
    EXPECT_EQ(status(0), c.status);
    EXPECT_EQ(last.handled, c.handled);
    EXPECT_EQ(a.blowout.count, 0u) << "a module never raises the blowout demand";
  }
}

// Redundancy by the group descriptor: what start-up leaves, and what one
// failure reports (the failure first, then the redundancy lost).
TEST_F(Vrms, GroupRedundancy) {
  struct Case {
    const char* name;
    const char* first, * second;  // the two modules' descriptors
    std::uint16_t status_at_start;
    std::uint16_t reaction_at_start;
    std::vector<std::uint16_t> codes;  // module 1 failing, then healing
    // Its shutdown requests: a module that failed under the redundant word
    // asked for none, so its repair under the base word withdraws none.
    std::vector<std::uint32_t> shutdowns;
  } cases[] = {
      {"two of two needed: redundant, then lost and regained", "0x0045", "0x0045", 0x05, 0x0008, {3, 7, 3, 7}, {}},
      {"one of two needed: still redundant with one failed", "0x0043", "0x0043", 0x05, 0x0008, {3, 3}, {}},
      {"none needed: never redundant", "0x0041", "0x0041", 0x01, 0x0001, {3, 3}, {3, 129}},
      {"three needed of two: never redundant", "0x0047", "0x0047", 0x01, 0x0001, {3, 3}, {3, 129}},
      {"not taking part: the group's state never changes its bit", "0x0044", "0x0045", 0x01, 0x0001, {3, 3}, {3, 129}},
      {"another group of its own", "0x0085", "0x0045", 0x01, 0x0001, {3, 3}, {3, 129}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    model.set_gpi(0, false);
    model.set_gpi(1, false);
    load(vrm(1, 0, -1, c.first, "0x0001 0x0008") + vrm(2, 1, -1, c.second, "0x0001 0x0008"));
    EXPECT_EQ(status(0), c.status_at_start);
    EXPECT_EQ(reaction(0), c.reaction_at_start);
    EXPECT_TRUE(fake.log.empty());
    level(0, true);
    poll(0);
    level(0, false);
    poll(0);
    EXPECT_EQ(codes(), c.codes);
    EXPECT_EQ(fake.shutdowns, c.shutdowns);
    EXPECT_EQ(status(0), c.status_at_start);
  }
}

// The section holds 32 modules: record 31 is processed; an index of 32 or
// more is ignored by every handler and touches nothing; a 33rd module in the
// table is left out with the parser's warning.
TEST_F(Vrms, Record31ProcessedAnd32Ignored) {
  std::string table;
  for (int id = 1; id <= 33; ++id) table += vrm(id, 5, -1, "0x0000", "0x0008 0x0008");
  load(table);
  EXPECT_EQ(a.table.u8(kDtVrmHeader), 32);
  EXPECT_NE(k.kern_log().find("The number of VRMs present: 33 is more than the maximum allowed: 32"),
            std::string::npos)
      << k.kern_log();
  ASSERT_NE(entry[31], nullptr);
  EXPECT_EQ(status(31), 0x01);
  level(5, true);
  EXPECT_EQ(poll(31).handled, 0);
  EXPECT_EQ(status(31), 0x03);
  EXPECT_EQ(codes(), std::vector<std::uint16_t>{3});

  const std::vector<std::uint8_t> before(reinterpret_cast<const std::uint8_t*>(&a.records[kClassVrm]),
                                         reinterpret_cast<const std::uint8_t*>(&a.records[kClassVrm + 1]));
  std::uint8_t table_before[kDtSize];
  a.table.read(0, table_before, kDtSize);
  for (std::uint8_t index : {32, 33, 255}) {
    SCOPED_TRACE(int(index));
    FtrEntry outside = *entry[31];
    outside.index = index;
    FtrDispatchRecord rec;
    rec.entry = &outside;
    rec.data = &a;
    a.work = FtrWorkBuffer();
    a.work.set_first(0x5A);
    rec.work = &a.work;
    rec.handled = 1;
    HandlerReadStatusBasicVrm(&rec);
    EXPECT_EQ(a.work.first(), 0x5Au) << "nothing read";
    HandlerProcessBasicVrm(&rec);
    EXPECT_EQ(rec.handled, 0);
    EXPECT_EQ(HandlerBasicVrmThresholdCheck(&rec), 0);
    EXPECT_EQ(HandlerInitBasicVrm(&a, index), 0);
    EXPECT_EQ(HandlerEnableBasicVrm(&a, index, 1, 1, 1), 0);
    EXPECT_EQ(HandlerDisableBasicVrm(&a, index, 1, 1, 1), 0);
    DealWithRedundantBasicVrm(&a, index, true);
    DealWithSingleBasicVrm(&a, index, HealthEventAction{}, 0x0001);
    FtrEntry templ;
    EXPECT_EQ(HandlerInsrtBasicVrm(&a, index, &templ), 1);
  }
  std::uint8_t table_after[kDtSize];
  a.table.read(0, table_after, kDtSize);
  EXPECT_EQ(std::vector<std::uint8_t>(table_before, table_before + kDtSize),
            std::vector<std::uint8_t>(table_after, table_after + kDtSize));
  EXPECT_EQ(before, std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&a.records[kClassVrm]),
                                              reinterpret_cast<const std::uint8_t*>(&a.records[kClassVrm + 1])));
  EXPECT_EQ(fake.log.size(), 1u);
  EXPECT_TRUE(fake.shutdowns.empty());
}

// A flapping monitor line trips the event-rate guard: the module is failed
// with its reaction, its group loses redundancy, its monitoring stays off.
TEST_F(Vrms, FlappingLineTripsTheEventRateGuard) {
  k.root.write_file(torvex::kernel::kKernLog, "");
  load(vrm(1, 0, -1, "0x0045", "0x0001 0x0001", "0x03 0x3c") + vrm(2, 1, -1, "0x0045", "0x0008 0x0008"));
  ASSERT_EQ(status(0), 0x05);
  FtrEntry& e = *entry[0];
  e.flags |= kFtrKeepArmed;
  for (int i = 0; i < 3; ++i) {
    model.set_gpi(0, i % 2 == 0);
    poll(0);
  }
  EXPECT_EQ(e.run_state & kRunMonitoringOff, 0) << "three events within the window are allowed";
  fake.log.clear();
  fake.shutdowns.clear();
  EXPECT_EQ(poll(0).handled, 0);
  EXPECT_EQ(e.run_state & kRunMonitoringOff, kRunMonitoringOff);
  EXPECT_EQ(e.flags & kFtrKeepArmed, 0);
  EXPECT_EQ(status(0) & 2, 2) << "handled as failed";
  EXPECT_EQ(status(1), 0x01) << "its partner no longer redundant";
  EXPECT_EQ(fake.shutdowns, std::vector<std::uint32_t>{kShutdownVrm}) << "the failure under its reaction word";
  EXPECT_NE(k.kern_log().find("Monitoring of VRM #1 has been disabled."), std::string::npos) << k.kern_log();
}

// The working test of the monitor signal: a GPI line by its polarity, a
// scan-chain bit by its polarity or against an expected value.
TEST(VrmSignal, WorkingByDescriptor) {
  struct Case {
    const char* name;
    std::uint8_t kind, subtype;
    std::vector<std::pair<int, std::uint8_t>> bytes;
    std::uint32_t reading;
    std::uint8_t working;
  } cases[] = {
      {"GPI, polarity 1, high", kKindAsic, 2, {{3, 0x20}}, 1, 1},
      {"GPI, polarity 1, low", kKindAsic, 2, {{3, 0x20}}, 0, 0},
      {"GPI, polarity 0, low", kKindAsic, 2, {}, 0, 1},
      {"GPI, polarity 0, high", kKindAsic, 2, {}, 1, 0},
      {"scan bit, polarity 1, set", kKindAsic, 3, {{9, 0x04}}, 1, 1},
      {"scan bit, polarity 0, set", kKindAsic, 3, {}, 1, 0},
      {"scan value, polarity 1, equal", kKindAsic, 3, {{9, 0x06}, {13, 0x3c}}, 0x3c, 1},
      {"scan value, polarity 1, other", kKindAsic, 3, {{9, 0x06}, {13, 0x3c}}, 0x3d, 0},
      {"scan value, polarity 0, other", kKindAsic, 3, {{9, 0x02}, {13, 0x3c}}, 0x3d, 1},
      {"scan value, polarity 0, equal", kKindAsic, 3, {{9, 0x02}, {13, 0x3c}}, 0x3c, 0},
      {"another ASIC subtype", kKindAsic, 5, {}, 0, 0},
      {"an IIC descriptor", kKindIic, 2, {}, 0, 0},
      {"an empty descriptor", 0, 0, {}, 0, 0},
  };
  auto* data = new AsmData();
  for (const Case& c : cases) {
    AccessDescriptor& d = data->records[kClassVrm][0].item.slot[kSlotMonitor];
    d = AccessDescriptor();
    d.b[0] = c.kind;
    d.b[1] = c.subtype;
    for (auto [at, v] : c.bytes) d.b[at] = v;
    FtrWorkBuffer work;
    work.set_first(c.reading);
    EXPECT_EQ(BasicVrmWorking(data, 0, &work), c.working) << c.name;
  }
  delete data;
}

}  // namespace
}  // namespace vqxasm
