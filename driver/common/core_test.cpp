// The common layer's core: the ASIC record and its services against the
// simulated ASIC on a recording bus, the IIC engine against the simulated
// bus, the dispatch state machine, lists and insertion, event windows, poll
// intervals and blowout, the start-up walkers, the interrupt handler and the
// NMI decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "driver/common/asic.h"
#include "driver/common/asmdata.h"
#include "driver/common/ftr.h"
#include "driver/common/iic.h"
#include "driver/common/kasmc.h"
#include "driver/common/kthread.h"
#include "driver/common/nmi.h"
#include "driver/common/osc.h"
#include "driver/common/proc.h"
#include "driver/common/shaft.h"
#include "driver/testing/fixture.h"
#include "sim/health/asic_model.h"
#include "driver/common/evtlog.h"
#include "sim/health/shaft_image.h"

namespace vqxasm {
namespace {

using testing::gpi;

using torvex::sim::health::AsicModel;
using torvex::sim::health::IicDevice;
using torvex::sim::health::IicFault;

// The simulated ASIC answers on the 256 ports from here, 0x1800 to 0x18FF.
constexpr std::uint16_t kIoBase = 0x1800;

// Offsets are relative to kIoBase. The defaulted comparison lets a test compare a whole sequence
// of accesses, including order and width.
struct Access {
  char op;  // 'r' or 'w'
  std::uint32_t offset;
  int width;
  std::uint32_t value;
  bool operator==(const Access&) const = default;
};

// The driver's AsmData on an image kernel whose I/O ports reach a simulated
// ASIC; every access is recorded.
class AsicBench : public ::testing::Test {
 protected:
  void SetUp() override { use(1); }
  // Rebuilds the bench for one ASIC generation. A test may call it midway; the model, the driver's
  // data and the log then all start afresh.
  void use(int generation) {
    model = std::make_unique<AsicModel>(generation);
    k.machine.in = [this](std::uint16_t port, int width) -> std::uint32_t {
      // Ports outside the window read as all ones and are not logged, so the log holds ASIC
      // traffic only.
      if (port < kIoBase || port >= kIoBase + 256) return 0xFFFFFFFFu;
      const std::uint32_t v = model->read(port - kIoBase, width);
      log.push_back({'r', static_cast<std::uint32_t>(port - kIoBase), width, v});
      return v;
    };
    k.machine.out = [this](std::uint16_t port, int width, std::uint32_t v) {
      if (port < kIoBase || port >= kIoBase + 256) return;
      log.push_back({'w', static_cast<std::uint32_t>(port - kIoBase), width, v});
      model->write(port - kIoBase, width, v);
    };
    OSC_AbstractOSFuncs();
    // The instance owns this object and the fixture holds a reference to it, so it is destroyed
    // and built again at the same address; both stay valid while the old generation's state is
    // gone.
    a.~AsmData();
    new (&a) AsmData();
    a.asic.io_present = 1;
    a.asic.io_base = kIoBase;
    a.asic.second_generation = generation == 2 ? 1 : 0;
    // The window is worked out from the I/O fields set above, so they must be filled first.
    ASSERT_EQ(OsasmCalcWindow(&a.asic), 1);
    a.asic.pOSadvsm = OsasmSyncHardwareAccess;
    // Drops anything logged during set-up, so a test can count its accesses from zero.
    log.clear();
  }
  std::vector<Access> writes(std::uint32_t offset) const {
    std::vector<Access> out;
    for (auto& x : log)
      if (x.op == 'w' && x.offset == offset) out.push_back(x);
    return out;
  }
  // Sends a type 1 request, which switches one interrupt line on or off, through the installed
  // access routine as the driver does.
  std::uint8_t request(std::uint8_t type, std::uint8_t line, std::uint8_t enable) {
    HwAccessRequest r;
    r.type = type;
    r.ucIntIndx = line;
    r.bEnable = enable;
    r.asic = &a.asic;
    r.data_block = &a;
    return a.asic.pOSadvsm(&r);
  }

  // A test that installs this clock leaves it installed until the kernel below
  // has stopped: the kernel's threads read the clock until then.
  testing::FastClock fast;
  testing::ImageKernel k;
  AsmData& a = *k.instance->asm_data;
  std::unique_ptr<AsicModel> model;
  std::vector<Access> log;
};

// Subtype 7 carries a 32-bit line mask in bytes 24 to 27 and a setting in byte 28. In the setting
// the low three bits are the configuration and the next two the mapping: 0x1A is 11 010 in binary,
// mapping 3 and configuration 2.
AccessDescriptor group_mask(std::uint32_t mask, std::uint8_t config = 0) {
  AccessDescriptor d;
  d.b[0] = kKindAsic;
  d.b[1] = 7;
  std::memcpy(d.b + 24, &mask, 4);
  d.b[28] = config;
  return d;
}

// The log the ASIC keeps in its memory, through its paged window.
TEST_F(AsicBench, AsicKeptLogThroughThePagedWindow) {
  std::uint32_t ebx = 0, ecx = 0, edx = 0;
  EXPECT_EQ(ImlEventLog(&a, 0, 0xE804, &ebx, &ecx, &edx, nullptr, 0), 0x89u) << "not started";
  ImlRecord& r = a.iml[0];
  r.present = 1;
  r.state = kImlConfigured;
  r.interface_type = 1;
  a.asic.log_start = 0x1000;
  a.asic.log_end = 0x1400;
  // The layout runs from 0x1000 to 0x1400, 1024 bytes, and must be in place before ImlInit judges
  // its size.
  ASSERT_EQ(ImlInit(&a, 0), 1);
  ImlFullValidateLog(&a, 0);  // fresh memory: no signature, cleared
  EXPECT_EQ(r.state, kImlConfigured | kImlLayoutSet | kImlValidated);
  EXPECT_EQ(model->log_byte(0x1000 + 14), 'L');
  EXPECT_EQ(model->log_byte(0x1000 + 16), 0x31);
  // The first byte of an entry is its length, the same 40 that goes into ecx.
  std::uint8_t e[40] = {40};
  e[8] = 2;
  ecx = 40;
  ASSERT_EQ(ImlEventLog(&a, 0, 0xE800, &ebx, &ecx, &edx, e, sizeof e), 0u);
  EXPECT_EQ(edx, 0u);
  // The header takes 19 bytes, so byte 8 of the first entry lies at 0x1000 + 19 + 8 = 0x101B.
  EXPECT_EQ(model->log_byte(0x1000 + 19 + 8), 2) << "the entry lies behind the header";
  EXPECT_FALSE(writes(0xA6).empty()) << "pages selected through 0xA6";
  std::uint8_t all[64] = {};
  // ecx goes in as the room in the buffer and comes back as the bytes delivered: 64 in, 40 out for
  // the single entry. It must be set again before each read.
  ecx = sizeof all;
  ASSERT_EQ(ImlEventLog(&a, 0, 0xE804, &ebx, &ecx, &edx, all, sizeof all), 0u);
  EXPECT_EQ(ecx, 40u);
  // A version word other than 0x3131 clears the log at the next function.
  model->set_log_byte(0x1000 + 16, 0x30);
  ecx = sizeof all;
  ASSERT_EQ(ImlEventLog(&a, 0, 0xE804, &ebx, &ecx, &edx, all, sizeof all), 0u);
  EXPECT_EQ(ecx, 0u);
  // A layout too small for the largest entry is not started.
  a.asic.log_end = 0x1100;
  // The state goes back to configured only, so that ImlInit examines the new layout of 256 bytes
  // from the beginning.
  r.state = kImlConfigured;
  EXPECT_EQ(ImlInit(&a, 0), 0);
}

TEST_F(AsicBench, InterruptEnableUnderSemaphoreB) {
  a.asic.pending_low = 1u << 5;
  ASSERT_EQ(request(1, 5, 1), 1);
  EXPECT_EQ(model->read(0x44, 4), 1u << 5);
  EXPECT_EQ(a.asic.pending_low, 0u);
  // Semaphore B taken first, released last; the model saw balanced use.
  ASSERT_GE(log.size(), 2u);
  // The read that returns 0 at 0xE3 takes the semaphore and the final write of 0 gives it back;
  // every other access of the request must fall between the two.
  EXPECT_EQ(log.front(), (Access{'r', 0xE3, 1, 0}));
  EXPECT_EQ(log.back(), (Access{'w', 0xE3, 1, 0}));
  // First generation: line 32 through 0xC4, line 40 refused.
  log.clear();
  ASSERT_EQ(request(1, 32, 1), 1);
  ASSERT_EQ(request(1, 32, 0), 1);
  EXPECT_EQ(writes(0xC4), (std::vector<Access>{{'w', 0xC4, 1, 0x10}, {'w', 0xC4, 1, 0x20}}));
  EXPECT_EQ(request(1, 40, 1), 0);
  // Second generation: disabling line 40 clears bit 8 of 0x64.
  use(2);
  // All bits start set, so the check shows that only bit 40 - 32 = 8 was cleared and its
  // neighbours were left alone.
  model->write(0x64, 4, 0xFFFFFFFFu);
  ASSERT_EQ(request(1, 40, 0), 1);
  EXPECT_EQ(model->read(0x64, 4), ~(1u << 8));
  // The model notes misuse of its registers. The first note is fetched only when the check fails,
  // so front() is not called on an empty list.
  EXPECT_TRUE(model->notes().empty()) << model->notes().front();
}

TEST_F(AsicBench, LineProgrammingScanChainAndWindowChoice) {
  // A GPI group with lines 0 and 31: both programmed, configuration through
  // 0x4C and interrupt mapping through 0x4E.
  AccessDescriptor g = group_mask(0x80000001u, 0x1A);  // configuration 2, mapping 3
  ASSERT_EQ(OsasmInitGPIO(&a, &g), 1);
  EXPECT_EQ(writes(0x4C), (std::vector<Access>{{'w', 0x4C, 2, 0x0200}, {'w', 0x4C, 2, 0x021F}}));
  EXPECT_EQ(writes(0x4E), (std::vector<Access>{{'w', 0x4E, 2, 0x0300}, {'w', 0x4E, 2, 0x031F}}));
  // Line 40: only its mapping; line 50: left alone.
  log.clear();
  AccessDescriptor d = gpi(40, 0x08);
  ASSERT_EQ(OsasmInitGPIO(&a, &d), 1);
  EXPECT_TRUE(writes(0x4C).empty());
  EXPECT_EQ(writes(0x4E), (std::vector<Access>{{'w', 0x4E, 2, 0x0128}}));
  // A scan-chain read of 4 bytes: one word write of 0, four word reads.
  for (int i = 0; i < 4; ++i) model->set_scan(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(0xA0 + i));
  log.clear();
  std::uint8_t image[4] = {};
  HwAccessRequest r;
  r.type = 2;
  r.length = 4;
  r.data = image;
  r.asic = &a.asic;
  ASSERT_EQ(OsasmSyncHardwareAccess(&r), 1);
  int word_reads = 0;
  // Each matching access adds one; the width is tested too, so a byte read at 0xB8 would not be
  // counted.
  for (auto& x : log) word_reads += x.op == 'r' && x.offset == 0xB8 && x.width == 2;
  EXPECT_EQ(writes(0xB8), (std::vector<Access>{{'w', 0xB8, 2, 0}}));
  EXPECT_EQ(word_reads, 4);
  EXPECT_EQ(image[3], 0xA3);
  // Scan-chain output: AND then OR on 0xB0 + n.
  model->write(0xB2, 1, 0xF0);
  HwAccessRequest out;
  out.type = 3;
  out.reg_index = 2;
  out.and_mask = 0x3F;
  out.or_mask = 0x01;
  out.apply_and = out.apply_or = 1;
  out.asic = &a.asic;
  ASSERT_EQ(OsasmSyncHardwareAccess(&out), 1);
  // 0xF0 and 0x3F leave 0x30, and the OR with 0x01 gives 0x31.
  EXPECT_EQ(model->read(0xB2, 1), 0x31u);
  // A memory window that must not be used: I/O mode.
  AsicRecord rec;
  rec.mem_present = 1;
  rec.mem_base = 0xFEBF0000u;
  rec.flags = 1;
  rec.io_present = 1;
  rec.io_base = kIoBase;
  ASSERT_EQ(OsasmCalcWindow(&rec), 1);
  EXPECT_EQ(rec.io_mode, 1);
  AsicRecord none;
  // A record that has neither a memory nor an I/O window gives no way to reach the ASIC and is
  // refused.
  EXPECT_EQ(OsasmCalcWindow(&none), 0);
}

TEST_F(AsicBench, StartSavesAndStopRestoresTheRomsSettings) {
  use(2);
  // The values vary with the line number, so a setting restored to the wrong line is likely to
  // show. All are written before OsasmInit, because that is when the driver saves them.
  for (std::uint32_t l = 0; l < 48; ++l) model->write(0x4E, 2, (l % 4) << 8 | l);
  for (std::uint32_t l = 0; l < 32; ++l) model->write(0x4C, 2, (l % 8) << 8 | l);
  model->write(0x44, 4, 0x00F0u);
  model->write(0x64, 4, 0x0003u);
  ASSERT_EQ(OsasmInit(&a.asic, &a), 1);
  EXPECT_EQ(a.iic[0].registered, 1);
  // The driver changes lines; the stop puts the ROM's settings back.
  AccessDescriptor g = group_mask(0xFFFFFFFFu, 0x1F);
  // Setting 0x1F gives all 32 lines configuration 7 and mapping 3, which differs from the saved
  // pattern on most of them.
  OsasmInitGPIO(&a, &g);
  model->write(0x44, 4, 0xFFFFFFFFu);
  // The enable registers and the line settings are checked only after both calls, since together
  // they make up the stop.
  OsasmRestoreIntMapping(&a.asic);
  OsasmDelete(&a.asic, &a);
  for (std::uint32_t l = 0; l < 48; ++l) {
    // Writing one byte selects the line without changing it; the word read then returns that
    // line's setting in the high byte.
    model->write(0x4E, 1, l);
    EXPECT_EQ(model->read(0x4E, 2) >> 8, l % 4) << "mapping of line " << l;
  }
  for (std::uint32_t l = 0; l < 32; ++l) {
    model->write(0x4C, 1, l);
    EXPECT_EQ(model->read(0x4C, 2) >> 8, l % 8) << "configuration of line " << l;
  }
  EXPECT_EQ(model->read(0x44, 4), 0x00F0u);
  EXPECT_EQ(model->read(0x64, 4), 0x0003u);
}

// ---- the IIC engine against the simulated bus ----

TEST_F(AsicBench, IicReadsWithVerification) {
  torvex::clock::ManualClock manual;
  IicDevice dev;
  dev.reg[3] = 0x4A;
  model->add_iic_device(0x90, dev);
  InitIICMaster(&a.iic[0], &a.asic, 1, 0);
  IicMaster& m = a.iic[0];
  const std::uint8_t addr = 0x90;
  // A verified read repeats until two successive values agree. For 4A, 4B, 4B the first pair
  // differs and the second agrees, so 4B is returned with one mismatch. For 1, 2, 3, 4 three pairs
  // differ and the read gives up with 1.
  struct Case {
    std::vector<std::uint8_t> script;
    int result;
    std::uint8_t value;
    std::uint32_t mismatches;
  } cases[] = {
      {{0x4A, 0x4A}, 0, 0x4A, 0},
      {{0x4A, 0x4B, 0x4B}, 0, 0x4B, 1},
      {{0x01, 0x02, 0x03, 0x04}, 1, 0, 3},
  };
  for (auto& c : cases) {
    model->iic_device(0x90, [&](IicDevice& d) { d.script.assign(c.script.begin(), c.script.end()); });
    // The counters add up over calls, so they are cleared for each case to make its mismatch count
    // exact.
    m.counters = IicCounters();
    std::uint8_t out = 0;
    EXPECT_EQ(IICGenericRead(&m, &addr, 3, &out, false, true), c.result);
    if (c.result == 0) {
      EXPECT_EQ(out, c.value);
    }
    EXPECT_EQ(m.counters.verify_mismatches, c.mismatches);
    // Mismatches have a counter of their own and do not enter the total, not even when the read
    // fails because of them.
    EXPECT_EQ(IICGetTotalErrors(&m), 0u);
  }
  // Without a script the register answers; a write then a read back.
  std::uint8_t out = 0;
  // The last case used up its four scripted values, so this read reaches the register set to 0x4A
  // at the start.
  ASSERT_EQ(IICGenericRead(&m, &addr, 3, &out, false, false), 0);
  EXPECT_EQ(out, 0x4A);
  ASSERT_EQ(IICGenericWrite(&m, &addr, 7, 0x55, false), 0);
  model->iic_device(0x90, [](IicDevice& d) { EXPECT_EQ(d.reg[7], 0x55); });
  // An absent device: no acknowledge, counted, the read fails.
  const std::uint8_t absent = 0x9E;
  // Nothing was added to the model at 0x9E, so no device acknowledges the address.
  EXPECT_EQ(IICGenericRead(&m, &absent, 0, &out, false, false), 1);
  EXPECT_GT(m.counters.no_acknowledge, 0u);
  // Address byte 0: fails without bus traffic.
  log.clear();
  const std::uint8_t zero = 0;
  // The address is rejected before the ASIC is touched, as the empty log shows for both read
  // functions.
  EXPECT_EQ(IICGenericRead(&m, &zero, 0, &out, false, false), 1);
  EXPECT_EQ(IICSimpleRead(&m, &zero, &out, false, false), 1);
  EXPECT_TRUE(log.empty());
}

TEST_F(AsicBench, HungBusIsResetOnce) {
  torvex::clock::set_clock(&fast);
  InitIICMaster(&a.iic[0], &a.asic, 1, 0);
  IicMaster& m = a.iic[0];
  model->set_iic_fault(IicFault::kHung);
  // The first wait times out, counts it and pulses 0xE6 with 1 and then 0, but still answers 1;
  // only the next call reports the freed bus.
  EXPECT_EQ(WaitForBusToFree(&m), 1);
  EXPECT_EQ(m.counters.bus_free_timeouts, 1u);
  EXPECT_EQ(writes(0xE6), (std::vector<Access>{{'w', 0xE6, 1, 1}, {'w', 0xE6, 1, 0}}));
  EXPECT_EQ(WaitForBusToFree(&m), 0) << "the reset pulse freed the bus";
  torvex::clock::set_clock(nullptr);
}

// ---- the dispatch state machine ----

struct Stub {
  // The handler slots are plain function pointers without a context, so the stub keeps its results
  // in static members. They survive from test to test, and a test must call reset before it relies
  // on them.
  static inline int reads, verifies, processes, setups, sets, blowouts;
  static inline std::vector<std::uint32_t> readings;  // reading per read
  static inline std::uint8_t check_answer;
  static inline std::vector<std::uint8_t> lines;
  static void reset() {
    reads = verifies = processes = setups = sets = blowouts = 0;
    readings.clear();
    check_answer = 0;
    lines.clear();
  }
  static void read(FtrDispatchRecord* r) {
    // Readings are consumed in order, and a read past the end of the list yields 0.
    const std::uint32_t v = reads < static_cast<int>(readings.size()) ? readings[static_cast<std::size_t>(reads)] : 0;
    r->work->set_first(v);
    ++reads;
    lines.push_back(r->line);
  }
  // Verifies against the next reading.
  static std::uint8_t verify(FtrDispatchRecord* r) {
    ++verifies;
    // reads has already moved on, so this looks at the reading after the one in the work buffer
    // without consuming it. A pass therefore needs one more reading than it has reads.
    const std::uint32_t v = reads < static_cast<int>(readings.size()) ? readings[static_cast<std::size_t>(reads)] : 0;
    return r->work->first() == v ? 1 : 0;
  }
  static void process(FtrDispatchRecord* r) {
    ++processes;
    r->handled = 1;
  }
  static void setup(FtrDispatchRecord*) { ++setups; }
  static void set(FtrDispatchRecord*) { ++sets; }
  static void blowout(FtrDispatchRecord*) { ++blowouts; }
  static std::uint8_t check(FtrDispatchRecord*) { return check_answer; }
};

// An entry with every stub in place. Without verification the slot is null and the pass accepts
// what it reads.
FtrEntry stub_entry(std::uint8_t count, bool verify = true) {
  FtrEntry e;
  e.ReadStatus = Stub::read;
  e.VerifyStatus = verify ? Stub::verify : nullptr;
  e.Process = Stub::process;
  e.Setup = Stub::setup;
  e.Set = Stub::set;
  e.Blowout = Stub::blowout;
  e.ThresholdCheck = Stub::check;
  // The number of reads in a pass is taken from the flags.
  e.flags = count;
  e.valid = 1;
  return e;
}

TEST(Dispatch, ReadVerifyProcessTable) {
  testing::ImageKernel k;
  // The steady case reads three times although the first value already verifies: the count is
  // always read out in full. In 1, 2, 3, 3 only the third read matches its successor, and that is
  // enough. In 1, 2, 3, 4 none does, so neither Process nor Set runs.
  struct Case {
    const char* name;
    std::uint8_t count;
    bool verify;
    std::vector<std::uint32_t> readings;
    std::uint8_t check;
    int reads, processes, sets;
  } cases[] = {
      {"count 0: processed without reading", 0, true, {}, 0, 0, 1, 1},
      {"count 3, steady", 3, true, {7, 7, 7, 7}, 0, 3, 1, 1},
      {"count 3, settles on the last read", 3, true, {1, 2, 3, 3}, 0, 3, 1, 1},
      {"count 3, never verifies", 3, true, {1, 2, 3, 4}, 0, 3, 0, 0},
      {"count 2, no verification", 2, false, {1, 2}, 0, 2, 1, 1},
      {"threshold check ends the pass", 3, true, {7, 7, 7, 7}, 1, 0, 0, 0},
  };
  for (auto& c : cases) {
    Stub::reset();
    Stub::readings = c.readings;
    Stub::check_answer = c.check;
    FtrEntry e = stub_entry(c.count, c.verify);
    FtrWorkBuffer w;
    FtrDispatchRecord r;
    r.entry = &e;
    r.work = &w;
    r.data = k.instance->asm_data;
    FtrRunPass(&r, NEW_FTR_STATE);
    EXPECT_EQ(r.state, END_FTR_STATE) << c.name;
    EXPECT_EQ(Stub::reads, c.reads) << c.name;
    EXPECT_EQ(Stub::processes, c.processes) << c.name;
    EXPECT_EQ(Stub::sets, c.sets) << c.name;
    // The process stub sets handled to 1, so the flag must be 1 exactly in the cases that were
    // processed.
    EXPECT_EQ(r.handled, c.processes) << c.name;
    // Setup runs in every case, even where the threshold check then ends the pass before the first
    // read.
    EXPECT_EQ(Stub::setups, 1) << c.name;
  }
  // Blowout pass: Setup and Blowout only.
  Stub::reset();
  FtrEntry e = stub_entry(1);
  FtrWorkBuffer w;
  FtrDispatchRecord r;
  r.entry = &e;
  r.work = &w;
  FtrRunPass(&r, BLOWOUT_NEW_FTR_STATE);
  EXPECT_EQ(r.state, BLOWOUT_END_FTR_STATE);
  EXPECT_EQ(Stub::blowouts, 1);
  EXPECT_EQ(Stub::reads, 0);
  // A state above 15 ends the pass with handled cleared.
  r.state = 16;
  // Set beforehand so that the clearing by the dispatcher can be seen.
  r.handled = 1;
  EXPECT_EQ(FtrDispatch(&r), 1);
  EXPECT_EQ(r.handled, 0);
}

TEST(Dispatch, PausesReturnWithTheNextState) {
  testing::ImageKernel k;
  // The state names checked at the end reach the kernel log only as trace output, which this
  // option turns on.
  k.instance->options |= kOptTrace;
  Stub::reset();
  // One value for the read and an equal one for the verification, so the pass ends in Process.
  Stub::readings = {5, 5};
  FtrEntry e = stub_entry(1);
  e.read_delay = 2000;
  FtrWorkBuffer w;
  FtrDispatchRecord r;
  r.entry = &e;
  r.work = &w;
  r.state = NEW_FTR_STATE;
  // The call returns once the pause is taken, with the state already at the read, and the caller
  // must dispatch again to go on. FtrRunPass spares the other tests this by running a pass to its
  // end.
  FtrDispatch(&r);
  EXPECT_EQ(r.state, READ_FTR_STATE) << "the pause was taken; the pass goes on at the read";
  EXPECT_EQ(Stub::reads, 0);
  FtrDispatch(&r);
  EXPECT_EQ(r.state, END_FTR_STATE);
  EXPECT_EQ(Stub::processes, 1);
  const std::string log = k.kern_log();
  EXPECT_NE(log.find("Pausing for 2000 microseconds"), std::string::npos) << log;
  EXPECT_NE(log.find("READ_DELAY_FTR_STATE"), std::string::npos);
  EXPECT_EQ(log.find("CHECK_FTR_STATE"), std::string::npos) << "the check state writes no trace";
}

// ---- windows, poll intervals, blowout ----

class Clocked : public ::testing::Test {
 protected:
  Clocked() {
    // Time starts at 1000 s, not 0, and moves only when a test advances it.
    manual.set(std::chrono::seconds(1000));
    torvex::clock::set_clock(&manual);
    OSC_AbstractOSFuncs();
  }
  ~Clocked() override { torvex::clock::set_clock(nullptr); }
  void advance(int s) { manual.advance(std::chrono::seconds(s)); }
  // Declared first, so the clock outlives the kernel whose threads read it.
  torvex::clock::ManualClock manual;
  testing::ImageKernel k;
};

TEST_F(Clocked, EventWindowAndPollInterval) {
  // The low six bits are a number and the top two choose its factor: 0x7C is 60 times 10, 0x41 is
  // 1 times 10 and 0xC2 is 2 times 1000. With the top bits clear the number stands for seconds, as
  // in 0x1E for 30.
  EXPECT_EQ(ConvertMultiplyerToUlong(0x7C), 600u);
  EXPECT_EQ(ConvertMultiplyerToUlong(0x41), 10u);
  EXPECT_EQ(ConvertMultiplyerToUlong(0xC2), 2000u);
  // Limit 2, window 10 s.
  EventWindow ew;
  // Each call reports one event against the same window, so the count builds up from call to call.
  auto event = [&] { return ThresholdExceeded(2, &ew.count, &ew.last, &ew.accumulated, 0x0A); };
  EXPECT_EQ(event(), 0);
  EXPECT_EQ(ew.count, 1u) << "the first event starts the clock and counts";
  advance(1);
  EXPECT_EQ(event(), 0);
  advance(1);
  // Two events are within the limit of 2; only a count above it exceeds.
  EXPECT_EQ(event(), 1) << "the third event within the window exceeds";
  EventWindow later;
  EXPECT_EQ(ThresholdExceeded(2, &later.count, &later.last, &later.accumulated, 0x0A), 0);
  advance(11);
  EXPECT_EQ(ThresholdExceeded(2, &later.count, &later.last, &later.accumulated, 0x0A), 0);
  // The late event opens a new window but is not counted in it, unlike the very first event, which
  // left the count at 1.
  EXPECT_EQ(later.count, 0u) << "after the window the count restarts";
  EXPECT_EQ(ThresholdExceeded(0, &later.count, &later.last, &later.accumulated, 0x0A), 0) << "limit 0";
  // Poll interval 30 s: the first check only starts the clock.
  std::uint32_t last = 0, acc = 0;
  // Zero in last marks a clock that has not started. Taken as a time it would make the interval
  // long overdue at 1000 s.
  EXPECT_EQ(ThresholdPollingExceeded(0x1E, &last, &acc), 0);
  advance(29);
  EXPECT_EQ(ThresholdPollingExceeded(0x1E, &last, &acc), 0);
  // The interval is due at exactly 30 s, no longer wait is needed.
  advance(1);
  EXPECT_EQ(ThresholdPollingExceeded(0x1E, &last, &acc), 1);
  EXPECT_EQ(ThresholdPollingExceeded(0, &last, &acc), 0) << "interval 0 never comes due";
}

TEST_F(Clocked, BlowoutInTheDefaultMode) {
  AsmData& a = *k.instance->asm_data;
  BlowoutState& b = a.blowout;
  EXPECT_EQ(BlowoutCheckState(&a), 0) << "no condition";
  // The count is the number of blowout conditions present. A pass is asked for when it leaves 0,
  // not for each further condition.
  b.count = 1;
  EXPECT_EQ(BlowoutCheckState(&a), 1) << "a condition appears: one pass";
  b.count = 2;
  EXPECT_EQ(BlowoutCheckState(&a), 0) << "a second condition: none";
  b.count = 0;
  EXPECT_EQ(BlowoutCheckState(&a), 0) << "cleared: the restore clock starts";
  advance(300);
  EXPECT_EQ(BlowoutCheckState(&a), 0);
  // The condition returns after 300 s, while the earlier blowout is still in force, so no new pass
  // is asked for.
  b.count = 1;
  EXPECT_EQ(BlowoutCheckState(&a), 0) << "a return within 600 s cancels the restore";
  b.count = 0;
  EXPECT_EQ(BlowoutCheckState(&a), 0);
  // The restore clock started again when the count last fell to 0, so the 300 s from before do not
  // help: 599 s is still too early and 600 s is due.
  advance(599);
  EXPECT_EQ(BlowoutCheckState(&a), 0);
  advance(1);
  EXPECT_EQ(BlowoutCheckState(&a), 1) << "clear for the restore interval (0 = 600 s): one more pass";
  EXPECT_EQ(b.active, 0);
  EXPECT_EQ(b.state, 0);
  b.state = 4;
  b.count = 1;
  EXPECT_EQ(BlowoutCheckState(&a), 1);
  b.count = 0;
  EXPECT_EQ(BlowoutCheckState(&a), 0);
  // No time has passed since the count fell to 0, yet state 3 gives the pass at once.
  b.state = 3;
  EXPECT_EQ(BlowoutCheckState(&a), 1);
}

// ---- lists and insertion ----

int count(const FtrEntry* head) {
  // An empty list is a null head and counts as 0.
  int n = 0;
  for (; head != nullptr; head = head->next) ++n;
  return n;
}

TEST(Insertion, Placement) {
  testing::ImageKernel k;
  AsmData& a = *k.instance->asm_data;
  // The hooks stay empty, since only the choice of list is tested and no handler runs.
  FtrInsertOps ops;
  struct Case {
    const char* name;
    int generation;
    HealthItem item;
    std::uint8_t result;
    std::vector<int> lists;  // interrupt lists that got the entry; 48 = ECC, 49 = polling, 50 = blowout
  };
  std::vector<Case> cases;
  {
    // Mask 5 has bits 0 and 2 set, and each set bit puts an entry on the list of that line.
    Case c{"GPI group mask 5", 1, {}, 0, {0, 2}};
    c.item.slot[kSlotInterrupt] = group_mask(5);
    cases.push_back(c);
  }
  {
    Case c{"line 32, first generation: the ECC list", 1, {}, 0, {48}};
    c.item.slot[kSlotInterrupt] = gpi(32);
    cases.push_back(c);
  }
  {
    Case c{"line 32, second generation", 2, {}, 0, {32}};
    c.item.slot[kSlotInterrupt] = gpi(32);
    cases.push_back(c);
  }
  {
    // Byte 7 is 0, so the group names no members. That is accepted with 0 and inserts nothing,
    // unlike a bad line number, which is refused with 1.
    Case c{"ASIC group without members", 1, {}, 0, {}};
    c.item.slot[kSlotInterrupt].b[0] = kKindAsic;
    c.item.slot[kSlotInterrupt].b[1] = 1;
    cases.push_back(c);
  }
  {
    Case c{"group with monitor and detect members", 1, {}, 0, {2, 7}};
    c.item.slot[kSlotInterrupt].b[0] = kKindAsic;
    c.item.slot[kSlotInterrupt].b[1] = 1;
    // 0x05 selects both members. Their lines are expected as 2 and 7 because the lists are
    // gathered in ascending order, whatever the order of insertion.
    c.item.slot[kSlotInterrupt].b[7] = 0x05;
    c.item.slot[kSlotMonitor] = gpi(7);
    c.item.slot[kSlotDetect] = gpi(2);
    cases.push_back(c);
  }
  {
    Case c{"line above 47 refused", 2, {}, 1, {}};
    c.item.slot[kSlotInterrupt] = gpi(48);
    cases.push_back(c);
  }
  {
    Case c{"polling and blowout", 1, {}, 0, {5, 49, 50}};
    c.item.slot[kSlotInterrupt] = gpi(5);
    c.item.slot[kSlotPolling].b[0] = kKindAsic;
    c.item.slot[kSlotPolling].b[1] = 5;
    // Byte 20 of the polling slot is the poll interval, which the check further down expects to
    // find in the inserted entry.
    c.item.slot[kSlotPolling].b[20] = 0x1E;
    c.item.slot[kSlotBlowout].b[0] = kKindAsic;
    c.item.slot[kSlotBlowout].b[1] = 6;
    cases.push_back(c);
  }
  for (auto& c : cases) {
    a.asic.second_generation = c.generation == 2 ? 1 : 0;
    FtrEntry t;
    EXPECT_EQ(OsHndHandlerInsrt(&a, &c.item, 3, &t, &ops), c.result) << c.name;
    std::vector<int> got;
    for (int l = 0; l < 48; ++l)
      if (count(a.asic.interrupt_lists[l]) > 0) got.push_back(l);
    if (a.asic.ecc_list != nullptr) got.push_back(48);
    if (a.asic.polling_list != nullptr) {
      got.push_back(49);
      EXPECT_EQ(a.asic.polling_list->poll_interval, 0x1E) << c.name;
    }
    if (a.asic.blowout_list != nullptr) got.push_back(50);
    EXPECT_EQ(got, c.lists) << c.name;
    // Entries left over would be counted in the next case, so every list is emptied here.
    kasmi_free_linked_list(&a);
  }
  // The refused line must also leave a message, since the caller gets only a 1.
  EXPECT_NE(k.kern_log().find("GPI line 48"), std::string::npos) << k.kern_log();
  // Appended at the tail; collapsing drops entries that left service.
  FtrEntry e;
  e.index = 1;
  // The list takes a copy of the entry, which is why one local variable can be changed and
  // inserted three times.
  OsasmInsrtListFtr(&a.asic.interrupt_lists[0], &e);
  e.index = 2;
  OsasmInsrtListFtr(&a.asic.interrupt_lists[0], &e);
  e.index = 3;
  OsasmInsrtListFtr(&a.asic.interrupt_lists[0], &e);
  // Taking the middle entry out of service makes the collapse join its neighbours, so 1 must then
  // be followed directly by 3.
  a.asic.interrupt_lists[0]->next->valid = 0;
  OsasmCollapseFtrTable(&a.asic.interrupt_lists[0]);
  ASSERT_EQ(count(a.asic.interrupt_lists[0]), 2);
  EXPECT_EQ(a.asic.interrupt_lists[0]->index, 1);
  EXPECT_EQ(a.asic.interrupt_lists[0]->next->index, 3);
  kasmi_free_linked_list(&a);
}

// ---- start-up ----

std::uint8_t stub_init(AsmData*, std::uint8_t) { return 1; }

TEST(StartUp, PollingPeriodRule) {
  testing::ImageKernel k;
  AsmData& a = *k.instance->asm_data;
  // The period becomes the smallest interval among entries that have an Init handler. Only the low
  // six bits count here: 0x41 gives 1, although as a poll interval it stands for 10 seconds.
  // Without an eligible entry the 60 stays, and an interval of 0 gives 0.
  struct Case {
    std::vector<std::uint8_t> intervals;
    bool with_init;
    std::uint32_t period;
  } cases[] = {{{0x1E, 0x0A}, true, 10}, {{0x41}, true, 1}, {{0x1E}, false, 60}, {{}, true, 60}, {{0x00}, true, 0}};
  for (auto& c : cases) {
    // Set again for every case, because the rule only lowers the period and an earlier result
    // would carry over.
    k.instance->polling_period = 60;
    for (auto i : c.intervals) {
      FtrEntry e;
      e.poll_interval = i;
      e.Init = c.with_init ? stub_init : nullptr;
      OsasmInsrtListFtr(&a.asic.polling_list, &e);
    }
    kasmi_init_all_features(k.instance);
    EXPECT_EQ(k.instance->polling_period, c.period);
    kasmi_free_linked_list(&a);
  }
}

TEST(StartUp, RunthroughsReadEveryInterruptFeatureTwice) {
  testing::ImageKernel k;
  AsmData& a = *k.instance->asm_data;
  Stub::reset();
  // Enough readings for all reads of both passes. The entry reads once and does not verify, so
  // each run adds exactly one line number to the record.
  Stub::readings.assign(16, 0);
  FtrEntry e = stub_entry(1, false);
  OsasmInsrtListFtr(&a.asic.interrupt_lists[5], &e);
  OsasmInsrtListFtr(&a.asic.event_group_list, &e);
  kasmi_perform_runthroughs(k.instance);
  // Each pass: the event-group list first (line 0), then list 5.
  EXPECT_EQ(Stub::lines, (std::vector<std::uint8_t>{0, 5, 0, 5}));
  kasmi_free_linked_list(&a);
}

// A family insertion that puts sensors on their interrupt lines with the
// stub handler set (the families of later work do the same).
std::uint8_t insert_stub_sensor(AsmData* data, std::uint8_t index, FtrEntry* entry) {
  FtrInsertOps ops;
  // Only the interrupt hook is filled; the entry receives its read and process stubs when it is
  // put on an interrupt line.
  ops.interrupt = [](FtrEntry* t) {
    t->ReadStatus = Stub::read;
    t->Process = Stub::process;
  };
  return OsHndHandlerInsrt(data, &data->records[kClassSensor][index].item, index, entry, &ops);
}

TEST(StartUp, FailedInitialisationIsRolledBack) {
  testing::FastClock fast;
  torvex::clock::set_clock(&fast);
  const std::string profile = testing::profile_text("default");
  // The shipped profile with a duplicate sensor ID at the end of the table.
  const std::string broken = profile + "\n[shaft sensor]\nid = 1\ndevice = 1\n";
  // Loading succeeds with the broken table; the duplicate is found only when kasmc_kthread_init
  // parses it.
  testing::SimKernel s(broken);
  ASSERT_EQ(s.load(), 0);
  InstanceData* inst = gpInstanceData;
  // 0x30 and 1 are the first two bytes of a sensor record, the same pair searched for below. With
  // this handler entries are inserted before the parser meets the duplicate, so there is something
  // to roll back.
  RegisterFamilyHandler(0x30, 1, insert_stub_sensor);
  // Taken after the load and before the start, so that an equal figure afterwards shows that the
  // failed start gave back all it allocated.
  const std::size_t before = torvex::kernel::allocated_bytes();
  EXPECT_EQ(kasmc_kthread_init(inst), 1);
  EXPECT_NE(s.kern_log().find("SHAFT Parsing failed!!"), std::string::npos);
  AsmData& a = *inst->asm_data;
  EXPECT_EQ(a.asic.interrupt_lists[6], nullptr) << "entries inserted before the failure are freed";
  EXPECT_EQ(a.table.u8(kDtTempHeader), 0u) << "the table as the load left it";
  EXPECT_EQ(a.parsed[kClassSensor], 0u);
  EXPECT_EQ(inst->mca_memory, nullptr);
  EXPECT_FALSE(inst->has(kFlagRunning | kFlagAsicReady));
  EXPECT_EQ(torvex::kernel::allocated_bytes(), before);
  // Mend the copy (the last sensor gets ID 9): the next INIT starts clean.
  RomInterfaces& rom = *inst->rom;
  std::uint8_t* last = nullptr;
  // Each match overwrites the one before, so the search ends at the last sensor with ID 1, the
  // duplicate appended to the profile. The bound keeps byte i + 4 inside the copy.
  for (std::size_t i = 0; i + 5 < rom.shaft_size; ++i)
    if (rom.shaft_copy[i] == 0x30 && rom.shaft_copy[i + 1] == 1 && rom.shaft_copy[i + 4] == 1) last = &rom.shaft_copy[i + 4];
  ASSERT_NE(last, nullptr);
  *last = 9;
  EXPECT_EQ(kasmc_kthread_init(inst), 0) << s.kern_log();
  // One entry and not two shows that the failed attempt left nothing on the list.
  EXPECT_EQ(count(a.asic.interrupt_lists[6]), 1) << "no second insertion";
  EXPECT_EQ(a.table.u8(kDtTempHeader), 5u);
  EXPECT_TRUE(inst->has(kFlagRunning));
  // Both runthroughs read sensor 1 with its line.
  ClearFamilyHandlers();
  // The thread's work is ended before the module is unloaded, in the reverse order of the start.
  kasmc_kthread_term(inst);
  s.unload();
  torvex::clock::set_clock(nullptr);
}

TEST(StartUp, WithoutTableNoTickIsArmed) {
  testing::ImageKernel k;
  // This kernel has no table in its ROM, so the start must fail before either timer is armed; a
  // tick would otherwise run on features that were never set up.
  EXPECT_EQ(kasmc_kthread_init(k.instance), 1);
  EXPECT_NE(k.kern_log().find("There is no SHAFT Record in this ROM!"), std::string::npos);
  EXPECT_FALSE(k.instance->has(kFlagRunning));
  OsData* os = k.instance->os_data;
  EXPECT_FALSE(torvex::kernel::timer_pending(&os->timers[kTimerPolling].timer));
  EXPECT_FALSE(torvex::kernel::timer_pending(&os->timers[kTimerMinute].timer));
}

// ---- the interrupt handler ----

TEST_F(AsicBench, InterruptWhileALineIsProcessedIsDeferred) {
  InstanceData& inst = *k.instance;
  // Without this flag the handler counts the interrupt and does nothing more, as the end of the
  // test shows.
  inst.set(kFlagAsicReady);
  model->write(0x44, 4, (1u << 5) | (1u << 12));
  // Line 12's interrupt is being processed.
  inst.gpi_pending_low = 1u << 12;
  inst.request = kRequestGpi;
  model->set_gpi(5, true);
  EXPECT_EQ(kasmc_common_intr(&inst), 1);
  EXPECT_EQ(inst.gpi_deferred_low, 1u << 5);
  EXPECT_EQ(inst.deferred_request, kRequestGpi);
  EXPECT_EQ(inst.gpi_pending_low, 1u << 12);
  EXPECT_EQ(model->read(0x44, 4), 1u << 12) << "line 5 masked";
  EXPECT_EQ(model->read(0x48, 4), 0u) << "status acknowledged";
  EXPECT_FALSE(model->irq());
  // First generation memory error: line 32 disabled and latched once.
  model->write(0xC4, 1, 0x10);
  model->set_gpi(32, true);
  EXPECT_EQ(kasmc_common_intr(&inst), 1);
  // Tested with a mask because the unfinished GPI request may still stand beside the memory
  // error's.
  EXPECT_EQ(inst.request & kRequestEcc, kRequestEcc);
  EXPECT_EQ(a.asic.pending32, 1);
  EXPECT_FALSE(model->irq()) << "line 32 disabled";
  // Before the features are initialised interrupts are only counted.
  inst.clear(kFlagAsicReady);
  const std::uint32_t seen = gulInterruptCounter;
  // The answer 0 says that the interrupt was not handled, yet the counter still moves.
  EXPECT_EQ(kasmc_common_intr(&inst), 0);
  EXPECT_EQ(gulInterruptCounter, seen + 1);
}

// ---- NMI decoding ----

TEST(Nmi, DatesAndCodes) {
  // Fields are packed from the low end of byte 1: five bits of hour, five of day, four of month,
  // then the year. 0x25 and 0x24 give hour 5, day 1 and month 9, with year 0 read as 2000.
  const std::uint8_t date[8] = {2, 0x25, 0x24, 0x00};
  const NmiDate d = nmi_date(date);
  EXPECT_EQ(d.hour, 5u);
  EXPECT_EQ(d.day, 1u);
  EXPECT_EQ(d.month, 9u);
  EXPECT_EQ(d.year, 2000u);
  const std::uint8_t old[8] = {2, 0x25, 0xA4, 0x18};  // year 98 -> 1998
  // The year's two low bits are the top of 0xA4, which are 2, and byte 3 supplies the rest: 0x18
  // times 4 plus 2 is 98.
  EXPECT_EQ(nmi_date(old).year, 1998u);
  const std::uint8_t no_day[8] = {2, 0x05, 0x24, 0x01};  // day 0: the raw year
  // Byte 3 is 1, so the year is 1 times 4, given without a century because the day is 0.
  EXPECT_EQ(nmi_date(no_day).year, 4u);

  testing::ImageKernel k;
  // Byte 0 is the code, bytes 1 to 3 the date and bytes 4 to 7 depend on the code. Code 40 prints
  // them as one number with the lowest byte first, 0x12345678; code 6 prints processor byte 1 as
  // CPU 2. Known codes give verdict 2, the unknown 50 and 0xFF give 0.
  struct Case {
    std::vector<std::uint8_t> record;
    int verdict;
    const char* text;
  } cases[] = {
      {{1, 0x25, 0x24, 0, 3, 2, 0, 0}, 2, "NMI - Uncorrectable memory error - Hour 5 - 9/1/2000"},
      {{2, 0x25, 0x24, 0, 0, 0, 0, 3}, 2, "NMI - Expansion bus master timeout (Slot 3) Hour 5 - 9/1/2000"},
      {{6, 0x25, 0x24, 0, 0, 0, 0, 1}, 2, "NMI - Processor cache parity error (CPU 2) Hour 5 - 9/1/2000"},
      {{15, 0x25, 0x24, 0, 0, 0, 0, 0}, 2, "NMI - Processor address error 1 (CPU 1) Hour 5"},
      {{32, 0x25, 0x24, 0, 0, 0, 0x02, 4}, 2, "NMI - PCI Bus parity error (Bus 4, dev 0, func 2)"},
      {{35, 0x25, 0x24, 0, 1, 0, 0, 0}, 2, "NMI (BERR) - Data Parity Error  - Hour 5"},
      {{40, 0x25, 0x24, 0, 0x78, 0x56, 0x34, 0x12}, 2, "NMI - Intermodule Bus Error (0x12345678) Hour 5"},
      {{8, 0x25, 0x24, 0, 0, 0, 0, 0}, 2, "NMI - System concurrency error - Hour 5 - 9/1/2000"},
      {{39, 0x25, 0x24, 0, 0, 0, 0, 0}, 2, "NMI - Dump Switch has been pressed - Hour 5 - 9/1/2000"},
      {{0xFF, 0, 0, 0, 0, 0, 0, 0}, 0, "Unrecoverable Non-Maskable Interrupt (NMI) error"},
      {{50, 0x25, 0x24, 0, 0, 0, 0, 0}, 0, "Unknown Non-Maskable Interrupt (NMI) error (0x32) Hour 5 - 9/1/2000"},
      {{27, 0x25, 0x24, 0, 1, 0, 0, 0}, 2, "ASR is configured to perform a System Dump!Hour 5 - 9/1/2000"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(kasmc_log_nmi_error(c.record.data(), k.instance), c.verdict) << c.text;
    // The log grows over the cases and is searched as a whole, so each expected text should be
    // distinct from those before it.
    EXPECT_NE(k.kern_log().find(c.text), std::string::npos) << c.text << "\n" << k.kern_log();
  }
  // Comes from the first record, whose bytes 4 and 5 are 3 and 2.
  EXPECT_NE(k.kern_log().find("Slot:  3   Module  2"), std::string::npos);
  // A recovery-timer shutdown under way: continue at once.
  k.instance->set(kFlagAsrShutdown);
  // Code 2 gave verdict 2 in the table above; with the shutdown flag set the same code gives 1.
  const std::uint8_t any[8] = {2};
  EXPECT_EQ(kasmc_log_nmi_error(any, k.instance), 1);
}

}  // namespace
}  // namespace vqxasm
