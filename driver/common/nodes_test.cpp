// The node command sets on the simulated machine, through the device seam as
// programs call them; the data-table queries and the event records on an
// image kernel.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "driver/common/dt.h"
#include "driver/common/evtlog.h"
#include "driver/common/features.h"
#include "driver/common/kthread.h"
#include "driver/common/nodes.h"
#include "driver/common/osc.h"
#include "driver/common/osiml.h"
#include "driver/common/proc.h"
#include "driver/common/shaft.h"
#include "driver/testing/fixture.h"
#include "platform/devseam/devseam.h"

namespace vqxasm {
namespace {

struct Nodes : ::testing::Test {
  Nodes() : s(testing::profile_text("default")) {
    EXPECT_EQ(s.load(), 0);
    gpInstanceData->set(kFlagRunning);  // ordinary commands go ahead
    // The log as the start-up sequence leaves it once it found the ROM's service.
    DataTable& t = gpInstanceData->asm_data->table;
    t.set_u8(12, t.u8(12) | 0x05);
    s.sim->run_command({"health", "iml", "clear"});
  }
  ~Nodes() override { gpInstanceData->clear(kFlagRunning); }
  int open(const char* node) { return torvex::dev_open(node, O_RDWR); }
  testing::SimKernel s;
};

registers_t pointer(void* p, std::uint32_t length) {
  registers_t r{};
  r.data = reinterpret_cast<std::uint64_t>(p);
  r.opcode = REG_OPCODE_POINTER;
  r.length = length;
  return r;
}

TEST_F(Nodes, KromReadsAVariableThroughOneBufferOfSlices) {
  const int fd = open(VQXHEALTH_KROM);
  ASSERT_GE(fd, 0);
  char name[7] = "JXHCPR";
  std::uint8_t value[64];
  std::memset(value, 0xEE, sizeof value);
  all_reg_t b{};
  b.eax.data = 0xD8A4;
  b.ecx.data = 64;
  b.esi = pointer(name, 7);
  b.edi = pointer(value, 64);
  ASSERT_EQ(torvex::dev_ioctl(fd, KROM_CALL_INT15, &b), 0);
  EXPECT_EQ(b.esi.data, reinterpret_cast<std::uint64_t>(name)) << "the program's pointers come back";
  EXPECT_EQ(b.edi.data, reinterpret_cast<std::uint64_t>(value));
  EXPECT_EQ(b.esi.length, 7u);
  EXPECT_EQ(b.eflags.data & 1, 0u) << "no carry";
  EXPECT_EQ(b.ecx.data & 0xFFFF, 4u) << "the variable's size";
  EXPECT_EQ(value[0], 0x01);
  EXPECT_EQ(value[2], 0x0A);
  EXPECT_EQ(value[4], 0xEE) << "only the variable's bytes";
  // A write, read back by the simulator's NVRAM.
  std::uint8_t now[4] = {2, 0, 0x0B, 0};
  b = all_reg_t{};
  b.eax.data = 0xD8A5;
  b.ecx.data = 4;
  b.esi = pointer(name, 7);
  b.edi = pointer(now, 4);
  ASSERT_EQ(torvex::dev_ioctl(fd, KROM_CALL_INT15, &b), 0);
  EXPECT_EQ(s.sim->run_command({"health", "ev", "JXHCPR"}), "JXHCPR 02 00 0b 00\n");
  // A missing variable: carry and the ROM's status in AH.
  char missing[7] = "NOSUCH";
  b = all_reg_t{};
  b.eax.data = 0xD8A4;
  b.ecx.data = 4;
  b.esi = pointer(missing, 7);
  b.edi = pointer(value, 4);
  ASSERT_EQ(torvex::dev_ioctl(fd, KROM_CALL_INT15, &b), 0) << "a failing ROM call is not a failing command";
  EXPECT_EQ(b.eflags.data & 1, 1u);
  EXPECT_EQ((b.eax.data >> 8) & 0xFF, 0x88u);
  torvex::dev_close(fd);
}

TEST_F(Nodes, KromRefusalsAndTheOtherCommands) {
  const int fd = open(VQXHEALTH_KROM);
  ASSERT_GE(fd, 0);
  std::uint8_t buf[16] = {1, 2, 3};
  struct Case {
    const char* name;
    all_reg_t block;
    unsigned long command;
    int result;
  };
  all_reg_t e800{};
  e800.eax.data = 0xE800;
  all_reg_t in_eax{};
  in_eax.eax = pointer(buf, 16);
  in_eax.eax.data |= 0;
  all_reg_t huge{};
  huge.eax.data = 0xD8A4;
  huge.esi = pointer(buf, 40000);
  huge.edi = pointer(buf, 40000);
  const Case cases[] = {
      {"AX E800: bit 7 of AL clear, no call", e800, KROM_CALL_INT15, -1},
      {"a buffer in EAX", in_eax, KROM_CALL_INT15, -1},
      {"buffers above 64 KiB", huge, KROM_CALL_INT15, -1},
  };
  for (auto c : cases) EXPECT_EQ(torvex::dev_ioctl(fd, c.command, &c.block), c.result) << c.name;
  // KROM_CALL_OTHER: the block comes back as it was, buffers copied through.
  all_reg_t other{};
  other.eax.data = 0x1234;
  other.ebx.data = 0x5678;
  other.esi = pointer(buf, 16);
  all_reg_t copy = other;
  ASSERT_EQ(torvex::dev_ioctl(fd, KROM_CALL_OTHER, &other), 0);
  EXPECT_EQ(std::memcmp(&copy, &other, sizeof other), 0);
  EXPECT_EQ(buf[2], 3);
  std::uint32_t eisa = 0;
  ASSERT_EQ(torvex::dev_ioctl(fd, KROM_EISA_SUPPORTED, &eisa), 0);
  EXPECT_EQ(eisa, 1u);
  EXPECT_EQ(torvex::dev_ioctl(fd, KROM_PROBE, 0ul), 0);
  EXPECT_EQ(torvex::dev_ioctl(fd, 0x4599, 0ul), 0) << "unknown krom commands succeed";
  EXPECT_NE(s.kern_log().find("Unknown kasmc_krom_ioctl Cmd: 0x4599"), std::string::npos);
  torvex::dev_close(fd);
}

TEST_F(Nodes, SmallNodes) {
  struct Case {
    const char* node;
    unsigned long command;
    int result;
    std::uint32_t answer;
    const char* log;
  } cases[] = {
      {VQXHEALTH_KCSM, CSM_GET_CSM_STATUS, 0, 0, nullptr},
      {VQXHEALTH_KCSM, CSM_GET_STATE, 0, 1, nullptr},
      {VQXHEALTH_KCSM, 34, -1, 0xAA, nullptr},
      {VQXHEALTH_KCSM, 49, -1, 0xAA, nullptr},
      {VQXHEALTH_KCSM, 60, -1, 0xAA, "Unknown kasmc_csm_ioctl Cmd: 0x3c"},
      {VQXHEALTH_KMCA, MCA_QUERY, 0, 0, nullptr},
      {VQXHEALTH_KMCA, 4, -1, 0xAA, "Unknown kasmc_mca_ioctl Cmd: 0x4"},
      {VQXHEALTH_KECC, ECC_PRESENT, 0, 0, nullptr},
      {VQXHEALTH_KECC, ECC_ACTIVE, 0, 0, nullptr},
      {VQXHEALTH_KECC, 22, 0, 0xAA, "Unknown kasmc_ecc_ioctl Cmd: 0x16"},
      {VQXHEALTH_KASR, ASR_QUERY_18, 0, 0, nullptr},
      {VQXHEALTH_KASR, 19, -1, 0xAA, "Unknown kasmc_asr_ioctl Cmd: 0x13"},
  };
  for (auto& c : cases) {
    const int fd = open(c.node);
    ASSERT_GE(fd, 0) << c.node;
    std::uint32_t answer = 0xAA;
    errno = 0;
    EXPECT_EQ(torvex::dev_ioctl(fd, c.command, &answer), c.result) << c.node << " " << c.command;
    if (c.result != 0) {
      EXPECT_EQ(errno, EPERM);
    }
    EXPECT_EQ(answer, c.answer) << c.node << " " << c.command;
    if (c.log != nullptr) {
      EXPECT_NE(s.kern_log().find(c.log), std::string::npos) << c.log;
    }
    torvex::dev_close(fd);
  }
  // kasr 5 without a recovery-timer feature: ten zero bytes.
  const int fd = open(VQXHEALTH_KASR);
  asr_status_t st;
  std::memset(&st, 0xFF, sizeof st);
  ASSERT_EQ(torvex::dev_ioctl(fd, ASR_STATUS, &st), 0);
  const asr_status_t zero{};
  EXPECT_EQ(std::memcmp(&st, &zero, sizeof st), 0);
  // Disable writes "0" into JXHSTS.
  ASSERT_EQ(torvex::dev_ioctl(fd, ASR_DISABLE, 0ul), 0);
  EXPECT_EQ(s.sim->run_command({"health", "ev", "JXHSTS"}), "JXHSTS 30\n");
  torvex::dev_close(fd);
}

// A pass-through block: the head, then an entry area of `area` bytes.
struct Block {
  std::vector<std::uint8_t> b;
  Block(std::uint32_t op, std::uint32_t a, std::uint32_t bb, std::size_t area, std::uint16_t length = 0)
      : b(16 + area, 0) {
    put32(0, static_cast<std::uint32_t>(b.size()));
    put32(4, op);
    put32(8, a);
    put32(12, bb);
    if (area >= 2) {
      b[16] = static_cast<std::uint8_t>(length);
      b[17] = static_cast<std::uint8_t>(length >> 8);
    }
  }
  void put32(std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); }
  std::uint32_t get32(std::size_t at) const {
    std::uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
  }
  std::uint8_t* e() { return b.data() + 16; }
  void entry(std::uint16_t cls, std::uint16_t code, std::uint8_t severity, std::uint16_t length = 32) {
    e()[0] = static_cast<std::uint8_t>(length);
    e()[1] = 0;
    e()[7] = severity;
    std::memcpy(e() + 8, &cls, 2);
    std::memcpy(e() + 10, &code, 2);
    e()[28] = 0x11;
  }
};

struct Evt : Nodes {
  Evt() { fd = open(VQXHEALTH_KEVT); }
  ~Evt() override { torvex::dev_close(fd); }
  int pass(Block& b) {
    errno = 0;
    return torvex::dev_ioctl(fd, EVT_PASSTHROUGH, b.b.data());
  }
  evt_jalog_t jalog() {
    evt_jalog_t j{};
    EXPECT_EQ(torvex::dev_ioctl(fd, EVT_JALOG, &j), 0);
    return j;
  }
  int fd = -1;
};

TEST_F(Evt, OperationsAgainstTheRomLogWithJalog) {
  std::uint32_t present = 9;
  ASSERT_EQ(torvex::dev_ioctl(fd, EVT_PRESENT, &present), 0);
  EXPECT_EQ(present, 1u);
  EXPECT_EQ(jalog().last_number, 0u);
  // Add: count 0 becomes 1, empty times get the date, the number comes back.
  Block add(EVT_OP_ADD, 0, 0, 264);
  add.entry(2, 1, 9);
  ASSERT_EQ(pass(add), 0);
  EXPECT_EQ(add.e()[6], 1);
  EXPECT_EQ(add.get32(16 + 24), 1u);
  EXPECT_NE(add.e()[12], 0);
  EXPECT_EQ(std::memcmp(add.e() + 12, add.e() + 18, 6), 0);
  Block second(EVT_OP_ADD, 0, 0, 264);
  second.entry(11, 6, 9, 40);
  ASSERT_EQ(pass(second), 0);
  EXPECT_EQ(second.get32(18), 1u);
  evt_jalog_t j = jalog();
  EXPECT_EQ(j.last_number, 1u);
  EXPECT_EQ(j.count, 2u);
  EXPECT_EQ(j.flags, 0x05);
  // Read with too little room: result 3, the length word holds what is needed.
  Block small(EVT_OP_READ, 0, 1, 30, 30);
  EXPECT_EQ(pass(small), -1);
  EXPECT_EQ(errno, 3);
  EXPECT_EQ(small.e()[0], 40);
  Block read(EVT_OP_READ, 0, 1, 296, 294);
  ASSERT_EQ(pass(read), 0);
  EXPECT_EQ(read.e()[8], 11);
  // Modify sets the update time; mark needs class and code to agree.
  read.put32(4, EVT_OP_MODIFY);
  read.e()[7] = 2;
  ASSERT_EQ(pass(read), 0);
  Block mark(EVT_OP_MARK, 6, 0, 296, 294);
  mark.entry(2, 9, 9);  // another code than entry 0's
  std::uint32_t zero = 0;
  std::memcpy(mark.e() + 2, &zero, 4);
  ASSERT_EQ(pass(mark), 0);
  EXPECT_EQ(jalog().count, 3u) << "a mismatching mark changes nothing";
  mark.entry(2, 1, 9);
  std::memcpy(mark.e() + 2, &zero, 4);
  ASSERT_EQ(pass(mark), 0);
  EXPECT_EQ(jalog().count, 4u);
  EXPECT_NE(s.sim->run_command({"health", "iml", "show"}).find("entry 0 class 2 code 1 severity 6"), std::string::npos)
      << s.sim->run_command({"health", "iml", "show"});
  // Whole log: too small gives 3 and nothing in b; room enough gives the byte count in b.
  Block all_small(EVT_OP_READ_ALL, 0, 0, 40, 38);
  EXPECT_EQ(pass(all_small), -1);
  EXPECT_EQ(errno, 3);
  EXPECT_EQ(all_small.get32(12), 0u);
  Block all(EVT_OP_READ_ALL, 0, 0, 200, 198);
  ASSERT_EQ(pass(all), 0);
  EXPECT_EQ(all.get32(12), 72u);
  // Reading past the newest: "no such entry" as result 1.
  Block past(EVT_OP_READ, 0, 5, 296, 294);
  EXPECT_EQ(pass(past), -1);
  EXPECT_EQ(errno, 1);
  // Clear: count 0, last number all ones.
  Block clear(EVT_OP_CLEAR, 0, 0, 28);
  ASSERT_EQ(pass(clear), 0);
  j = jalog();
  EXPECT_EQ(j.last_number, 0xFFFFFFFFu);
  EXPECT_EQ(j.count, 0u);
  EXPECT_EQ(s.sim->run_command({"health", "iml", "show"}), "next 0\n");
}

TEST_F(Evt, PassThroughRules) {
  struct Case {
    const char* what;
    std::uint32_t op;
    std::size_t area;
    std::uint16_t length;
    std::uint32_t total;  // 0: the block's size
    int err;
  } cases[] = {
      {"shorter than head and entry", EVT_OP_READ, 27, 20, 0, 7},
      {"above 1 MiB", EVT_OP_READ, 300, 294, 1024 * 1024 + 1, 7},
      {"add: entry below 28 bytes", EVT_OP_ADD, 264, 27, 0, 7},
      {"add: entry above 264 bytes", EVT_OP_ADD, 300, 265, 0, 7},
      {"add: entry past its area", EVT_OP_ADD, 40, 41, 0, 7},
      {"modify: entry past its area", EVT_OP_MODIFY, 40, 60, 0, 7},
      {"read: length word past the area", EVT_OP_READ, 40, 41, 0, 7},
      {"read all: length word past the area", EVT_OP_READ_ALL, 40, 41, 0, 7},
      {"an operation the log does not know", 9, 40, 40, 0, 127},
  };
  for (const Case& c : cases) {
    Block b(c.op, 0, 0, c.area, c.length);
    if (c.total != 0) b.put32(0, c.total);
    EXPECT_EQ(pass(b), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
  }
  EXPECT_EQ(jalog().count, 0u);
  EXPECT_EQ(s.sim->run_command({"health", "iml", "show"}), "next 0\n");
  // Other commands: 85 fails silently, unknown ones with a warning.
  EXPECT_EQ(torvex::dev_ioctl(fd, 85, 0ul), -1);
  EXPECT_EQ(torvex::dev_ioctl(fd, 86, 0ul), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(s.kern_log().find(" Unknown EVENT Command: 0x56"), std::string::npos);
  EXPECT_EQ(s.kern_log().find("Unknown EVENT Command: 0x55"), std::string::npos);
}

TEST_F(Evt, NotEnabledAndNotPresent) {
  DataTable& t = gpInstanceData->asm_data->table;
  t.set_u8(12, 0x01);  // present, not enabled
  Block add(EVT_OP_ADD, 0, 0, 264);
  add.entry(2, 1, 9);
  EXPECT_EQ(pass(add), -1);
  EXPECT_EQ(errno, 127);
  std::uint32_t v = 7;
  ASSERT_EQ(torvex::dev_ioctl(fd, EVT_PRESENT, &v), 0);
  EXPECT_EQ(v, 0u);
  t.set_u8(12, 0);
  EXPECT_EQ(torvex::dev_ioctl(fd, EVT_PRESENT, &v), -1);
  evt_jalog_t j;
  EXPECT_EQ(torvex::dev_ioctl(fd, EVT_JALOG, &j), -1);
}

// The start-up sequence starts the log only when the ROM's event-log service
// offers the log functions: an older ROM's service (legacy.profile) leaves it
// absent, and EVT_PRESENT fails.
TEST(EvtStart, TheLogStartsOnlyWhenTheRomOffersItsFunctions) {
  for (const auto& [profile, offered] : {std::pair{"default", true}, std::pair{"legacy", false}}) {
    SCOPED_TRACE(profile);
    testing::SimKernel s(testing::profile_text(profile));
    ASSERT_EQ(s.load(), 0);
    gpInstanceData->set(kFlagRunning);
    const std::uint8_t result = kasmi_initialize_IML(gpInstanceData);
    if (!offered) {
      EXPECT_EQ(result, 1);
    }
    EXPECT_EQ(gpInstanceData->asm_data->table.u8(12) & 0x05, offered ? 0x05 : 0);
    const int fd = torvex::dev_open(VQXHEALTH_KEVT, O_RDWR);
    ASSERT_GE(fd, 0);
    std::uint32_t v = 7;
    EXPECT_EQ(torvex::dev_ioctl(fd, EVT_PRESENT, &v), offered ? 0 : -1);
    torvex::dev_close(fd);
    gpInstanceData->clear(kFlagRunning);
  }
}

// The event records against the ROM's log of the simulated machine.
struct Repairs : Nodes {
  Repairs() { OSC_AbstractOSFuncs(); }
  // An event of a device type's part; the number logged or marked, or -1.
  std::int32_t event(std::uint16_t type, std::uint8_t action, std::uint8_t index, bool repair) {
    return event_of(a, type, action, index, repair);
  }
  static std::int32_t event_of(AsmData& d, std::uint16_t type, std::uint8_t action, std::uint8_t index, bool repair) {
    HealthEventAction act;
    act.device_type = type;
    act.action_low = action;
    act.flags = repair ? HealthEventAction::kRepair : 0;
    return OsimlLogEvent(&d, act, index, 0);
  }
  // The log emptied behind the driver's back (its numbers start again) and
  // every feature's event records as the parser leaves them.
  void fresh(AsmData* d = nullptr) {
    s.sim->run_command({"health", "iml", "clear"});
    restarted(d != nullptr ? *d : a);
  }
  // Every feature's event records as a driver starting again has them.
  static void restarted(AsmData& d) {
    for (auto& cls : d.records)
      for (FeatureRecord& f : cls) {
        f.logged = f.repaired = f.learned = f.evaluated = 0;
        f.last_entry = f.redundancy_entry = f.shared_entry = f.fan_entry = f.sensor_entry = KeptEntry();
      }
  }
  // A shipped machine's health-hardware table as the parser leaves it, in an
  // AsmData of its own (its events go to the loaded driver's log all the
  // same); the list entries the parser made are freed.
  std::unique_ptr<AsmData> shipped(const char* profile) {
    auto d = std::make_unique<AsmData>();
    RegisterHealthFamilies();
    const auto table =
        torvex::sim::health::shaft_from_profile(torvex::sim::Profile::parse(testing::profile_text(profile)));
    const std::uint8_t parsed = ParseSHAFT(table.data(), table.size(), d.get());
    ClearFamilyHandlers();
    kasmi_free_linked_list(d.get());
    EXPECT_EQ(parsed, 1) << s.kern_log();
    return d;
  }
  // An entry the ROM logs itself: class, code, severity and free data.
  void rom_entry(const std::string& cls, const std::string& code, const std::string& severity,
                 const std::string& data) {
    std::vector<std::string> command = {"health", "iml", "add", cls, code, severity};
    std::istringstream in(data);
    for (std::string byte; in >> byte;) command.push_back(byte);
    s.sim->run_command(command);
  }
  std::string show() { return s.sim->run_command({"health", "iml", "show"}); }
  bool has(const std::string& line) { return show().find(line) != std::string::npos; }
  AsmData& a = *gpInstanceData->asm_data;
  DataTable& t = a.table;
};

// Redundancy lost and regained, the event records against the ROM's log:
// each kind's repair marks its own loss entry (not the feature's last
// failure entry, nor another part's entry of the same class and code that
// holds the number it kept); when that entry left the log, or its number now
// belongs to another entry, or the driver no longer knows it (a clear through
// the driver, a restart), the repair is added instead.
TEST_F(Repairs, RedundancyRepairMarksItsLossEntryOrIsAdded) {
  struct Kind {
    const char* what;
    std::uint16_t type;
    std::size_t records, size;  // its data-table section (0: none)
    const char* cls;            // the loss entry's class and code
    const char* code;
    std::size_t part;           // a free-data byte naming the part (location, slot, board)
  } kinds[] = {
      {"fans", 32, kDtFanRecords, kDtFanRecordSize, "2", "6", 3},
      {"supplies", 64, kDtPowerRecords, kDtPowerRecordSize, "11", "6", 3},
      {"power modules", 67, kDtVrmRecords, kDtVrmRecordSize, "11", "7", 3},
      {"mirrored memory", 96, 0, 0, "3", "13", 0},
  };
  enum Between { kNothing, kCleared, kTaken, kTakenSameClass, kClearedByDriver, kRestarted };
  struct Row {
    Between between;
    const char* what;
    int repair_at;          // the entry the repair marks or adds
    const char* untouched;  // an entry that must stay as it is ("" none): "loss" for the loss's class and code
  } rows[] = {
      {kNothing, "nothing between: its loss entry marked", 1, ""},
      {kCleared, "the log cleared: added", 0, ""},
      {kTaken, "its number another class's entry now: added", 2, "entry 1 class 9 code 9 severity 2 "},
      {kTakenSameClass, "its number another part's loss now: added", 2, "entry 1 loss severity 9 "},
      {kClearedByDriver, "cleared through the driver, its part's data under the number: added", 2,
       "entry 1 loss severity 9 "},
      {kRestarted, "the driver restarted, another part's loss at entry 0: added", 1, "entry 0 loss severity 9 "},
  };
  auto add = [&](const Kind& k, const std::vector<std::string>& data) {
    std::vector<std::string> command = {"health", "iml", "add", k.cls, k.code, "9"};
    command.insert(command.end(), data.begin(), data.end());
    s.sim->run_command(command);
  };
  for (const Kind& k : kinds) {
    const std::string loss = std::string("class ") + k.cls + " code " + k.code + " ";
    for (const Row& row : rows) {
      const std::string what = std::string(k.what) + ": " + row.what;
      fresh();
      if (k.records != 0) {
        t.set_u8(k.records, 1);      // in use
        t.set_u8(k.records + 1, 1);  // present
      }
      // A failure first (its entry 0), then the loss (entry 1).
      ASSERT_EQ(event(k.type, 4, 0, false), 0) << what << show();
      ASSERT_EQ(event(k.type, 3, 0, false), 1) << what << show();
      // The loss entry's free data, and another part's.
      const std::string listed = show();
      const std::size_t at = listed.find("entry 1 " + loss);
      ASSERT_NE(at, std::string::npos) << what << listed;
      const std::string line = listed.substr(at, listed.find('\n', at) - at);
      std::istringstream in(line.substr(line.find(" data ") + 6));
      std::vector<std::string> own, other;
      for (std::string byte; in >> byte;) own.push_back(byte);
      ASSERT_GT(own.size(), k.part) << what;
      other = own;
      other[k.part] = own[k.part] == "05" ? "06" : "05";
      switch (row.between) {
        case kNothing:
          break;
        case kCleared:
          s.sim->run_command({"health", "iml", "clear"});
          break;
        case kTaken:  // two other entries: number 1 is another's now
          s.sim->run_command({"health", "iml", "clear"});
          s.sim->run_command({"health", "iml", "add", "9", "9"});
          s.sim->run_command({"health", "iml", "add", "9", "9"});
          break;
        case kTakenSameClass:  // cleared behind the driver's back: another part's loss is entry 1
          s.sim->run_command({"health", "iml", "clear"});
          s.sim->run_command({"health", "iml", "add", "9", "9"});
          add(k, other);
          break;
        case kClearedByDriver: {  // the numbers it kept name nothing it logged
          EventLogEntry e{};
          e.length = EVT_ENTRY_HEAD;
          ASSERT_EQ(kasmevt_iml_log(EVT_OP_CLEAR, 0, 0, &e), 0u) << what;
          s.sim->run_command({"health", "iml", "add", "9", "9"});
          add(k, own);
          break;
        }
        case kRestarted: {  // a new driver: the event bits as its start sets them, no numbers
          for (auto& cls : a.records)
            for (FeatureRecord& f : cls) {
              FeatureRecord fresh;
              fresh.logged = f.logged;
              fresh.repaired = f.repaired;
              f = fresh;
            }
          s.sim->run_command({"health", "iml", "clear"});
          add(k, other);
          break;
        }
      }
      EXPECT_GE(event(k.type, 3, 0, true), 0) << what;
      EXPECT_TRUE(has("entry " + std::to_string(row.repair_at) + " " + loss + "severity 6 ")) << what << "\n" << show();
      EXPECT_FALSE(has("entry " + std::to_string(row.repair_at + 1) + " ")) << "one entry: " << what << "\n" << show();
      std::string untouched = row.untouched;
      if (const std::size_t l = untouched.find("loss "); l != std::string::npos) untouched.replace(l, 5, loss);
      if (!untouched.empty()) {
        EXPECT_TRUE(has(untouched)) << "left alone: " << what << "\n" << show();
      }
      if (row.between == kNothing) {
        EXPECT_FALSE(has("entry 0 " + loss)) << "the failure entry is left alone: " << what;
      }
      EXPECT_EQ(event(k.type, 3, 0, true), -1) << "repaired once: " << what;
    }
  }
}

// A failure's repair, the same way: after a clear behind the driver's back,
// another part of the same kind fails and takes the number the first part
// kept; the first part's repair leaves that entry alone and is added. The
// parts are the shipped machine's first two of each kind as its table
// describes them: fans and supplies in one place, told apart by their
// numbers, sensors by number and place, the processor power modules by
// their slots (their other bytes alike).
TEST_F(Repairs, FailureRepairMarksOnlyItsOwnPartsEntry) {
  auto d = shipped("default");
  DataTable& st = d->table;
  struct Kind {
    const char* what;
    std::uint16_t type;
    std::uint8_t action;
    std::size_t records;  // its data-table section
    std::size_t size;
    const char* failure;
  } kinds[] = {
      {"fans", 32, 4, kDtFanRecords, kDtFanRecordSize, "class 2 code 2 "},
      {"temperature sensors", 48, 9, kDtTempRecords, kDtTempRecordSize, "class 2 code 1 "},
      {"supplies", 64, 4, kDtPowerRecords, kDtPowerRecordSize, "class 11 code 1 "},
      {"power modules", 67, 4, kDtVrmRecords, kDtVrmRecordSize, "class 11 code 3 "},
  };
  for (const Kind& k : kinds) {
    fresh(d.get());
    for (std::uint8_t i = 0; i < 2; ++i) {
      const std::size_t r = k.records + i * k.size;
      ASSERT_EQ(st.u8(r), 1) << k.what << " " << int(i) << " is in the shipped table";
      st.set_u8(r + 1, static_cast<std::uint8_t>(st.u8(r + 1) | 1));  // present (sensors log only then)
    }
    ASSERT_EQ(event_of(*d, k.type, k.action, 1, false), 0) << k.what << show();
    s.sim->run_command({"health", "iml", "clear"});
    ASSERT_EQ(event_of(*d, k.type, k.action, 0, false), 0) << k.what << show();
    EXPECT_EQ(event_of(*d, k.type, k.action, 1, true), 1) << k.what;
    EXPECT_FALSE(has(std::string("entry 0 ") + k.failure + "severity 6 ")) << "left alone: " << k.what << "\n" << show();
    EXPECT_TRUE(has(std::string("entry 1 ") + k.failure + "severity 6 ")) << "added: " << k.what << "\n" << show();
    // The other part's own repair marks its entry.
    EXPECT_EQ(event_of(*d, k.type, k.action, 0, true), 0) << k.what;
    EXPECT_TRUE(has(std::string("entry 0 ") + k.failure + "severity 6 ")) << "marked: " << k.what << "\n" << show();
    EXPECT_FALSE(has("entry 2 ")) << k.what << "\n" << show();
  }
}

// A module's entries name it by its slot, socket and number, the bytes the
// table parser keeps from its ROM record (the texts and the health agent's
// decoder read them there).
TEST_F(Repairs, PowerModuleEntriesNameTheModule) {
  auto d = shipped("default");
  fresh(d.get());
  ASSERT_EQ(event_of(*d, 67, 4, 1, false), 0) << show();
  ASSERT_EQ(event_of(*d, 67, 3, 0, false), 1) << show();
  EXPECT_TRUE(has("entry 0 class 11 code 3 severity 9 count 1 length 34 data 01 00 00 02 00 01\n")) << show();
  EXPECT_TRUE(has("entry 1 class 11 code 7 severity 9 count 1 length 35 data 01 00 00 01 00 01 00\n")) << show();
  EXPECT_NE(s.kern_log().find("A Processor Power Module(#2) has failed (slot 2,socket 0)."), std::string::npos)
      << s.kern_log();
}

// A group's regain may come from another member than its loss: the loss
// entry names the member that reported it (the second-generation machine's
// four controller fans sit in two places; the shipped machine's two modules
// in two slots). The regain marks that entry all the same, and adds none.
TEST_F(Repairs, GroupRegainFromAnotherMemberMarksItsLoss) {
  struct Row {
    const char* profile;
    std::uint16_t type;
    std::uint8_t lost_by, regained_by;  // records of one group, in other places
    const char* loss;
  } rows[] = {
      {"health-gen2", 33, 2, 5, "class 2 code 6 "},
      {"default", 67, 0, 1, "class 11 code 7 "},
  };
  for (const Row& row : rows) {
    auto d = shipped(row.profile);
    fresh(d.get());
    ASSERT_EQ(event_of(*d, row.type, 3, row.lost_by, false), 0) << row.profile << show();
    EXPECT_EQ(event_of(*d, row.type, 3, row.regained_by, true), 0) << row.profile;
    EXPECT_TRUE(has(std::string("entry 0 ") + row.loss + "severity 6 ")) << row.profile << "\n" << show();
    EXPECT_FALSE(has("entry 1 ")) << "nothing added: " << row.profile << "\n" << show();
    // A later loss and its regain, both from the second member: marked too.
    ASSERT_EQ(event_of(*d, row.type, 3, row.regained_by, false), 1) << row.profile << show();
    EXPECT_EQ(event_of(*d, row.type, 3, row.lost_by, true), 1) << row.profile << show();
    EXPECT_TRUE(has(std::string("entry 1 ") + row.loss + "severity 6 ")) << row.profile << "\n" << show();
  }
}

// The parts of the shipped machine the start-up tests use: fans 1 and 2
// (one group on the host board), the first three supplies (one group) and
// the two processor power modules (one group), with the free data of their
// entries: a failure of the first member, a failure of another part of the
// kind, the group's loss as its first member reports it, and another
// group's loss.
struct StartKind {
  const char* what;
  std::uint16_t type;
  std::size_t records, size;
  int members;
  const char* cls;
  const char* failure_code;
  const char* loss_code;
  const char* own_failure;
  const char* other_failure;
  const char* own_loss;
  const char* other_loss;
};
const StartKind kStartKinds[] = {
    {"fans", 32, kDtFanRecords, kDtFanRecordSize, 2, "2", "2", "6", "01 00 00 01 01", "01 00 00 03 02", "01 00 00 01",
     "01 00 00 02"},
    {"supplies", 64, kDtPowerRecords, kDtPowerRecordSize, 3, "11", "1", "6", "01 00 00 01 01 00", "01 00 00 05 01 00",
     "01 00 00 01", "01 00 00 05"},
    {"power modules", 67, kDtVrmRecords, kDtVrmRecordSize, 2, "11", "3", "7", "01 00 00 01 00 01",
     "01 00 00 03 00 01", "01 00 00 01 00 01", "01 00 00 03 00 01"},
};

// The start learns, before any feature reports, the newest entry of each
// part's failure and each group's loss naming it, when that entry is not
// marked repaired: the event, reported again while it holds, adds nothing,
// and its repair marks the entry. An older entry repaired since, another
// part's entry, another class's entry teach nothing: the event is then
// logged anew and the log is otherwise left as it was.
TEST_F(Repairs, OpenEntriesAreLearnedAtStart) {
  auto d = shipped("default");
  struct Row {
    const char* what;
    const char* log;  // entries in order: o open own, r repaired own, x another part's open entry, z another class
    int learned;      // the entry learned, -1 none
  } rows[] = {
      {"the newest own entry open: learned", "r x o z", 2},
      {"the newest own entry repaired: nothing", "o x r", -1},
      {"only another part's entry open: nothing", "r x z", -1},
  };
  for (const StartKind& k : kStartKinds) {
    for (const bool loss : {false, true}) {
      const std::string kind = std::string("class ") + k.cls + " code " + (loss ? k.loss_code : k.failure_code) + " ";
      const std::uint8_t action = loss ? 3 : 4;
      for (const Row& row : rows) {
        const std::string what = std::string(k.what) + (loss ? " loss: " : " failure: ") + row.what;
        fresh(d.get());
        for (const char* e = row.log; *e != 0; ++e) {
          if (*e == 'o' || *e == 'r')
            rom_entry(k.cls, loss ? k.loss_code : k.failure_code, *e == 'o' ? "9" : "6",
                      loss ? k.own_loss : k.own_failure);
          if (*e == 'x') rom_entry(k.cls, loss ? k.loss_code : k.failure_code, "9", loss ? k.other_loss : k.other_failure);
          if (*e == 'z') rom_entry("9", "9", "9", "");
        }
        OsimlLearnOpenEntries(d.get());
        const std::string before = show();
        // Reported again (by the group's second member for a loss).
        const std::int32_t again = event_of(*d, k.type, action, loss ? 1 : 0, false);
        // (Logged anew, it may be counted in an open entry of the same hour.)
        if (row.learned >= 0) {
          EXPECT_EQ(again, -1) << "still holding, not logged again: " << what << "\n" << show();
          EXPECT_EQ(show(), before) << what;
        } else {
          EXPECT_GE(again, 0) << "logged: " << what << "\n" << show();
        }
        const int marked = row.learned >= 0 ? row.learned : again;
        EXPECT_EQ(event_of(*d, k.type, action, 0, true), marked) << what << "\n" << show();
        EXPECT_TRUE(has("entry " + std::to_string(marked) + " " + kind + "severity 6 ")) << what << "\n" << show();
        EXPECT_FALSE(has("entry 4 ")) << "nothing added: " << what << "\n" << show();
        EXPECT_TRUE(has("entry 1 " + kind + "severity 9 ")) << "another part's entry stays open: " << what;
      }
    }
  }
}

// What was repaired while the driver was away: a learned failure whose part
// reads present and working, a learned loss whose group (once every member
// has been read) reads redundant, are reported as repaired at that reading,
// which marks their entries and adds none. A part still failed or absent, a
// group still short, leave the entry open for their later repair; a log
// cleared through the driver meanwhile leaves nothing to mark.
TEST_F(Repairs, RepairedWhileAwayIsMarkedAtTheFirstReading) {
  auto d = shipped("default");
  DataTable& st = d->table;
  enum State { kWorking, kFailed, kAbsent, kWhole, kShort, kWholeAfterClear };
  struct Row {
    const char* what;
    bool loss;
    State state;  // of the first member (a failure) or of the group (a loss)
    bool marked;  // at the first reading
  } rows[] = {
      {"a failed part working again", false, kWorking, true},
      {"a part still failed", false, kFailed, false},
      {"a failed part now absent", false, kAbsent, false},
      {"a group whole again", true, kWhole, true},
      {"a group still short", true, kShort, false},
      {"a group whole again, the log cleared meanwhile", true, kWholeAfterClear, false},
  };
  for (const StartKind& k : kStartKinds) {
    for (const Row& row : rows) {
      const std::string what = std::string(k.what) + ": " + row.what;
      const std::string kind =
          std::string("class ") + k.cls + " code " + (row.loss ? k.loss_code : k.failure_code) + " ";
      const std::uint8_t action = row.loss ? 3 : 4;
      fresh(d.get());
      rom_entry(k.cls, row.loss ? k.loss_code : k.failure_code, "9", row.loss ? k.own_loss : k.own_failure);
      OsimlLearnOpenEntries(d.get());
      for (int i = 0; i < k.members; ++i) {
        std::uint16_t status = 1;  // present
        if (i == 0 && row.state == kFailed) status = 3;
        if (i == 0 && row.state == kAbsent) status = 2;
        if (i == 1 && row.state == kShort) status = 2;
        if (row.state != kShort) status |= 4;  // the group redundant
        st.set_u16(k.records + static_cast<std::size_t>(i) * k.size + 1, status);
      }
      if (row.state == kWholeAfterClear) {  // as a clear through the driver counts it
        s.sim->run_command({"health", "iml", "clear"});
        d->iml_clears.fetch_add(1);
      }
      const std::string before = show();
      for (int i = 0; i < k.members; ++i) {
        if (row.loss && i == k.members - 1) {
          EXPECT_EQ(show(), before) << "a group decided once every member is read: " << what;
        }
        OsimlPartEvaluated(d.get(), k.type, static_cast<std::uint8_t>(i));
      }
      if (row.marked) {
        EXPECT_TRUE(has("entry 0 " + kind + "severity 6 ")) << what << "\n" << show();
        EXPECT_FALSE(has("entry 1 ")) << "nothing added: " << what << "\n" << show();
        EXPECT_EQ(event_of(*d, k.type, action, 0, true), -1) << "repaired once: " << what;
        continue;
      }
      EXPECT_EQ(show(), before) << "nothing marked or added: " << what;
      if (row.state == kWholeAfterClear) continue;
      // Read again later: still nothing; the repair when it comes marks it.
      OsimlPartEvaluated(d.get(), k.type, 0);
      EXPECT_EQ(show(), before) << what;
      EXPECT_EQ(event_of(*d, k.type, action, 0, true), 0) << what << "\n" << show();
      EXPECT_TRUE(has("entry 0 " + kind + "severity 6 ")) << what << "\n" << show();
    }
  }
  // The texts of the repairs found at start are the repairs' own.
  fresh(d.get());
  const std::size_t seen = s.kern_log().size();
  rom_entry("2", "6", "9", "01 00 00 01");
  rom_entry("2", "2", "9", "01 00 00 01 01");
  OsimlLearnOpenEntries(d.get());
  for (std::uint8_t i = 0; i < 2; ++i) {
    st.set_u16(kDtFanRecords + i * kDtFanRecordSize + 1, 5);
    OsimlPartEvaluated(d.get(), 32, i);
  }
  const std::string texts = s.kern_log().substr(seen);
  EXPECT_NE(texts.find("A fan (fan #1) on the Host System Board has returned to normal."), std::string::npos) << texts;
  EXPECT_NE(texts.find("The system of fans, located on the Host System Board\n<5>       is now redundant."),
            std::string::npos)
      << texts;
}

// The second-generation machine's Hollixe supply (power record 0) reports
// the failures of three parts: its own (device 64), its own fan's (fan record
// 1, device 65 action 8) and its own sensor's (sensor record 0, device 50),
// each through its family's reaction. Each failure is logged once while it
// lasts, with its text; each repair marks its own entry (never another's),
// with its text; none is left open once its part works again. A restart in
// the middle learns each open entry for its own part: a part still failed
// adds nothing and its repair marks its entry; a part repaired while the
// driver was away has its entry marked at its first reading.
TEST_F(Repairs, SupplyFanAndSensorEachKeepTheirOwnEntries) {
  auto d = shipped("health-gen2");
  DataTable& st = d->table;
  const std::size_t supply = kDtPowerRecords, fan = kDtFanRecords + kDtFanRecordSize, sensor = kDtTempRecords;
  ASSERT_EQ(st.u8(fan + 6), 7) << "fan 2 is the supply's own fan";
  ASSERT_EQ(st.u8(sensor + 6), 12) << "sensor 1 is the supply's own sensor";
  st.set_u8(sensor + 11, 0);  // its reaction: no shutdown request (the entries are looked at here)
  // Each part failed (false) or working (true), as the hardware reads.
  auto set = [&](char part, bool working) {
    if (part == 'S') st.set_u16(supply + 1, working ? 1 : 3);
    if (part == 'F') st.set_u16(fan + 1, working ? 1 : 3);
    if (part == 'T') {
      st.set_u8(sensor + 1, 1);
      st.set_u8(sensor + 16, working ? 0 : 1);
    }
  };
  auto working = [&](char part) {
    if (part == 'S') return (st.u16(supply + 1) & 2) == 0;
    if (part == 'F') return (st.u16(fan + 1) & 2) == 0;
    return st.u8(sensor + 16) == 0;
  };
  // A part's processing reports its state: the supply's and the fan's by
  // their failed bits, the sensor's by its trip.
  auto report = [&](char part) {
    if (part == 'S') {
      HealthEventAction ev;
      ev.device_type = 64;
      ev.action_low = 4;
      DealWithSingleBasicPS(d.get(), 0, ev, 0);
    }
    if (part == 'F') DealWithSingleBasicFan(d.get(), 1, 0x0008);
    if (part == 'T') DealWithBasicTemp(d.get(), 0, !working('T'));
  };
  // The log as "number:class.code.severity", entry by entry.
  auto entries = [&] {
    std::string out;
    std::istringstream in(show());
    for (std::string line; std::getline(in, line);) {
      std::istringstream w(line);
      std::string entry, number, cls_word, cls, code_word, code, severity_word, severity;
      if (w >> entry >> number >> cls_word >> cls >> code_word >> code >> severity_word >> severity && entry == "entry")
        out += (out.empty() ? "" : " ") + number + ":" + cls + "." + code + "." + severity;
    }
    return out;
  };
  // The texts a step wrote to the kernel log, in order.
  auto texts = [&](std::size_t since) {
    std::string log = s.kern_log().substr(since), flat;
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i] == '<' && (i == 0 || log[i - 1] == '\n') && i + 2 < log.size() && log[i + 2] == '>') {
        i += 2;
        continue;
      }
      const char c = log[i] == '\n' ? ' ' : log[i];
      if (c != ' ' || (!flat.empty() && flat.back() != ' ')) flat += c;
    }
    static const std::pair<const char*, const char*> kTexts[] = {
        {"Fan in Power Supply (Power Supply #1) has failed.", "fan failed"},
        {"Fan in Power Supply (Power Supply #1) has returned to normal.", "fan back"},
        {"A dangerous temperature condition has been detected by the Thermal Sensor in Power Supply (Power Supply #1).",
         "sensor tripped"},
        {"Normal conditions have returned to the Thermal sensor in Power Supply (Power Supply #1).", "sensor back"},
        {"A Power Supply (Power Supply #1) located on the Host System Board is not providing power.", "supply failed"},
        {"A redundant Power Supply (Power Supply #1) located on the Host System Board has returned normal.",
         "supply back"},
    };
    std::vector<std::pair<std::size_t, const char*>> found;
    for (const auto& [text, tag] : kTexts)
      for (std::size_t at = flat.find(text); at != std::string::npos; at = flat.find(text, at + 1))
        found.emplace_back(at, tag);
    std::sort(found.begin(), found.end());
    std::string out;
    for (const auto& [at, tag] : found) out += (out.empty() ? "" : ", ") + std::string(tag);
    return out;
  };
  // Steps: S the supply, F its fan, T its sensor; "-" fails (or trips) and
  // is reported, "+" works again and is reported, "~" works again while the
  // driver is away; "R" the driver started again (a part still failed
  // reported again by its first processing, every part read).
  struct Step {
    const char* step;
    const char* log;    // after the step
    const char* texts;  // written by the step
  };
  struct Order {
    const char* what;
    std::vector<Step> steps;
  } orders[] = {
      {"the fan, then the sensor",
       {{"F-", "0:11.1.9", "fan failed"},
        {"T-", "0:11.1.9 1:2.1.9", "sensor tripped"},
        {"T+", "0:11.1.9 1:2.1.6", "sensor back"},
        {"F+", "0:11.1.6 1:2.1.6", "fan back"}}},
      {"the sensor, then the fan",
       {{"T-", "0:2.1.9", "sensor tripped"},
        {"F-", "0:2.1.9 1:11.1.9", "fan failed"},
        {"F+", "0:2.1.9 1:11.1.6", "fan back"},
        {"T+", "0:2.1.6 1:11.1.6", "sensor back"}}},
      {"the supply itself while its fan is failed",
       {{"F-", "0:11.1.9", "fan failed"},
        {"S-", "0:11.1.9 1:11.1.9", "supply failed"},
        {"S+", "0:11.1.9 1:11.1.6", "supply back"},
        {"F+", "0:11.1.6 1:11.1.6", "fan back"}}},
      {"the fan back while the supply is failed",
       {{"S-", "0:11.1.9", "supply failed"},
        {"F-", "0:11.1.9 1:11.1.9", "fan failed"},
        {"F+", "0:11.1.9 1:11.1.6", "fan back"},
        {"S+", "0:11.1.6 1:11.1.6", "supply back"}}},
      {"all three, each reported again while it lasts",
       {{"F-", "0:11.1.9", "fan failed"},
        {"T-", "0:11.1.9 1:2.1.9", "sensor tripped"},
        {"S-", "0:11.1.9 1:2.1.9 2:11.1.9", "supply failed"},
        {"F-", "0:11.1.9 1:2.1.9 2:11.1.9", ""},
        {"S-", "0:11.1.9 1:2.1.9 2:11.1.9", ""},
        {"S+", "0:11.1.9 1:2.1.9 2:11.1.6", "supply back"},
        {"T+", "0:11.1.9 1:2.1.6 2:11.1.6", "sensor back"},
        {"F+", "0:11.1.6 1:2.1.6 2:11.1.6", "fan back"},
        {"F+", "0:11.1.6 1:2.1.6 2:11.1.6", ""}}},
      {"the fan failing again after its repair",
       {{"F-", "0:11.1.9", "fan failed"},
        {"F+", "0:11.1.6", "fan back"},
        {"T-", "0:11.1.6 1:2.1.9", "sensor tripped"},
        {"F-", "0:11.1.6 1:2.1.9 2:11.1.9", "fan failed"},
        {"F+", "0:11.1.6 1:2.1.9 2:11.1.6", "fan back"},
        {"T+", "0:11.1.6 1:2.1.6 2:11.1.6", "sensor back"}}},
      {"a restart with all three still failed",
       {{"F-", "0:11.1.9", "fan failed"},
        {"T-", "0:11.1.9 1:2.1.9", "sensor tripped"},
        {"S-", "0:11.1.9 1:2.1.9 2:11.1.9", "supply failed"},
        {"R", "0:11.1.9 1:2.1.9 2:11.1.9", ""},
        {"S+", "0:11.1.9 1:2.1.9 2:11.1.6", "supply back"},
        {"T+", "0:11.1.9 1:2.1.6 2:11.1.6", "sensor back"},
        {"F+", "0:11.1.6 1:2.1.6 2:11.1.6", "fan back"}}},
      {"a restart after the fan came back while the driver was away",
       {{"F-", "0:11.1.9", "fan failed"},
        {"T-", "0:11.1.9 1:2.1.9", "sensor tripped"},
        {"F~", "0:11.1.9 1:2.1.9", ""},
        {"R", "0:11.1.6 1:2.1.9", "fan back"},
        {"T+", "0:11.1.6 1:2.1.6", "sensor back"}}},
      {"a restart after the supply came back while the driver was away, its fan still failed",
       {{"S-", "0:11.1.9", "supply failed"},
        {"F-", "0:11.1.9 1:11.1.9", "fan failed"},
        {"S~", "0:11.1.9 1:11.1.9", ""},
        {"R", "0:11.1.6 1:11.1.9", "supply back"},
        {"F+", "0:11.1.6 1:11.1.6", "fan back"}}},
      {"a restart after the sensor's trip ended while the driver was away, the fan still failed",
       {{"F-", "0:11.1.9", "fan failed"},
        {"T-", "0:11.1.9 1:2.1.9", "sensor tripped"},
        {"T~", "0:11.1.9 1:2.1.9", ""},
        {"R", "0:11.1.9 1:2.1.6", "sensor back"},
        {"F+", "0:11.1.6 1:2.1.6", "fan back"}}},
  };
  for (const Order& order : orders) {
    fresh(d.get());
    for (const char part : {'S', 'F', 'T'}) set(part, true);
    std::string done;
    for (const Step& step : order.steps) {
      done += (done.empty() ? "" : " ") + std::string(step.step);
      const std::string what = std::string(order.what) + ": after " + done;
      const std::size_t since = s.kern_log().size();
      const char part = step.step[0];
      if (part == 'R') {
        restarted(*d);
        OsimlLearnOpenEntries(d.get());
        for (const char p : {'S', 'F', 'T'})
          if (!working(p)) report(p);
        OsimlPartEvaluated(d.get(), 64, 0);
        OsimlPartEvaluated(d.get(), 32, 1);
        OsimlPartEvaluated(d.get(), 48, 0);
      } else {
        set(part, step.step[1] != '-');
        if (step.step[1] != '~') report(part);
      }
      EXPECT_EQ(entries(), step.log) << what << "\n" << show();
      EXPECT_EQ(texts(since), step.texts) << what << "\n" << s.kern_log().substr(since);
    }
  }
  // The fan's entry names the supply and carries the fan's reason byte; the
  // supply's own carries none.
  fresh(d.get());
  set('F', false);
  report('F');
  set('S', false);
  report('S');
  EXPECT_TRUE(has("entry 0 class 11 code 1 severity 9 count 1 length 34 data 01 00 00 01 01 02\n")) << show();
  EXPECT_TRUE(has("entry 1 class 11 code 1 severity 9 count 1 length 34 data 01 00 00 01 01 00\n")) << show();
}

// An entry's data may name more than one part or group: two fan groups in
// one place share the free data of their loss entries (the shipped
// machine's table with fans 3 and 4 moved to the host board beside fans 1
// and 2), and a Pemu sensor given the number and place of the
// second-generation machine's Hollixe supply names that supply's own
// sensor's trips (logged under the supply, class 2 code 1). Such an entry is
// kept by each of them; it is marked only once all of them have been read
// and read whole; otherwise those still short keep it (their event reported
// again adds nothing, their repair marks it, the last of them when both are
// short) and the others let it go (their next event is logged anew).
TEST_F(Repairs, AnEntryNamingSeveralPartsIsDecidedWhenAllReadWhole) {
  struct Part {
    std::uint16_t type;   // its reading
    std::uint8_t index;
    std::uint16_t event;  // the device type and action its events are logged with, and their index
    std::uint8_t action, logged_as;
  };
  struct Case {
    const char* what;
    const char* profile;
    const char* cls;
    const char* code;
    const char* data;
    Part parts[2];
  } cases[] = {
      {"two fan groups on the host board", "default", "2", "6", "01 00 00 01",
       {{32, 0, 32, 3, 0}, {32, 2, 32, 3, 2}}},
      {"a Pemu sensor and the supply's own sensor", "health-gen2", "2", "1", "01 00 00 01 01 ff",
       {{48, 0, 50, 8, 0}, {48, 1, 48, 9, 1}}},
  };
  for (const Case& c : cases) {
    auto d = shipped(c.profile);
    DataTable& st = d->table;
    if (std::string(c.profile) == "default") {
      for (std::size_t i = 2; i < 4; ++i) st.set_u16(kDtFanRecords + i * kDtFanRecordSize + 7, 0x0021);
    } else {
      const std::size_t pemu = kDtTempRecords + kDtTempRecordSize;
      ASSERT_EQ(st.u8(pemu + 6), 7) << "sensor 2 is the Pemu chip's";
      ASSERT_EQ(st.u8(kDtTempRecords + 6), 12) << "sensor 1 is the supply's own";
      st.set_u8(pemu + 5, 1);
      st.set_u16(pemu + 7, 0x0021);
      st.set_u16(kDtPowerRecords + 1, 1);  // the supply present (its sensor logs only then)
    }
    // Whole: a group of two members present and redundant; a sensor present
    // below its limit. Short: a member absent, the group not redundant; a
    // sensor over its limit.
    auto read = [&](const Part& p, bool whole) {
      if (p.type == 32) {
        for (std::size_t i = p.index; i < p.index + 2u; ++i)
          st.set_u16(kDtFanRecords + i * kDtFanRecordSize + 1, whole ? 5 : i == p.index ? 0 : 1);
        OsimlPartEvaluated(d.get(), 32, p.index);
        OsimlPartEvaluated(d.get(), 32, static_cast<std::uint8_t>(p.index + 1));
      } else {
        const std::size_t r = kDtTempRecords + p.index * kDtTempRecordSize;
        st.set_u8(r + 1, 1);
        st.set_u8(r + 16, whole ? 0 : 1);
        OsimlPartEvaluated(d.get(), 48, p.index);
      }
    };
    struct Row {
      bool first_whole, second_whole;
    } rows[] = {{true, true}, {false, true}, {true, false}, {false, false}};
    for (const Row& row : rows) {
      const bool whole[2] = {row.first_whole, row.second_whole};
      const std::string what = std::string(c.what) + (whole[0] ? ": first whole" : ": first short") +
                               (whole[1] ? ", second whole" : ", second short");
      fresh(d.get());
      rom_entry(c.cls, c.code, "9", c.data);
      OsimlLearnOpenEntries(d.get());
      const std::string open = "entry 0 class " + std::string(c.cls) + " code " + c.code + " severity 9 ";
      const std::string marked = "entry 0 class " + std::string(c.cls) + " code " + c.code + " severity 6 ";
      // Each short one reports its event again: nothing is added.
      for (int k = 0; k < 2; ++k)
        if (!whole[k]) {
          EXPECT_EQ(event_of(*d, c.parts[k].event, c.parts[k].action, c.parts[k].logged_as, false), -1)
              << "counted once: " << what << "\n" << show();
        }
      read(c.parts[0], whole[0]);
      EXPECT_TRUE(has(open)) << "the other not read yet: " << what << "\n" << show();
      read(c.parts[1], whole[1]);
      EXPECT_EQ(has(marked), whole[0] && whole[1]) << what << "\n" << show();
      EXPECT_FALSE(has("entry 1 ")) << "nothing added: " << what << "\n" << show();
      if (whole[0] && whole[1]) continue;
      for (int k = 0; k < 2; ++k) {
        const Part& p = c.parts[k];
        if (whole[k]) {
          // Let go: its next event is logged (the log may count it in the
          // open entry of the same hour and data).
          EXPECT_GE(event_of(*d, p.event, p.action, p.logged_as, false), 0) << "logged: " << what << "\n" << show();
          EXPECT_TRUE(has(open)) << what << "\n" << show();
        }
      }
      // The short ones' repairs, each once it reads whole: the last of them
      // marks the entry (while the other is still short it stays open).
      int short_left = whole[0] ? 1 : whole[1] ? 1 : 2;
      for (int k = 0; k < 2; ++k) {
        if (whole[k]) continue;
        const Part& p = c.parts[k];
        read(p, true);
        --short_left;
        EXPECT_EQ(event_of(*d, p.event, p.action, p.logged_as, true), short_left == 0 ? 0 : -1)
            << "its repair: " << what << "\n" << show();
        EXPECT_EQ(has(marked), short_left == 0) << what << "\n" << show();
      }
    }
  }
}

// The log counts an event in an open entry of the same class, code, hour,
// severity and free data: two groups in one place (or two parts whose
// entries carry the same number and place) that fall short in one hour share
// one entry, counted twice. While the driver runs, the first of them whole
// again writes its repair's text but leaves the entry open; the last one's
// repair marks it. A restart between the events decides the same way, and
// losses in different hours have entries of their own, each marked by its
// own repair. Each case is two parties of one feature, with how each reads
// short or whole and how its event is reported.
namespace shared_entry {
std::uint8_t g_hour = 10;
std::uint8_t date(std::uint8_t* out) {
  const std::uint8_t d[6] = {20, 26, 3, 14, g_hour, 5};
  std::memcpy(out, d, sizeof d);
  return 1;
}
}  // namespace shared_entry

TEST_F(Repairs, AnEntryTwoGroupsShareIsMarkedOnlyOnceBothAreWhole) {
  struct Party {
    std::uint16_t reads;              // the device type its readings are evaluated as
    std::vector<std::uint8_t> records;  // the records read
    std::uint16_t event;              // its event's device type, action and index
    std::uint8_t action, index;
    std::size_t section, size;        // the records' data-table section
    std::uint16_t short_status, whole_status;  // status word (sensors: the tripped byte short or not)
    const char* repair;                        // its repair's text
  };
  struct Case {
    const char* what;
    const char* profile;
    const char* entry;  // the shared entry's class and code
    std::function<void(DataTable&)> setup;
    Party parties[2];
  };
  auto at = [](std::size_t section, std::size_t size, std::size_t i) { return section + i * size; };
  const Case cases[] = {
      {"two fan groups in one place", "default", "class 2 code 6 ",
       [&](DataTable& st) {
         for (std::size_t i = 2; i < 4; ++i) st.set_u16(at(kDtFanRecords, kDtFanRecordSize, i) + 7, 0x0021);
       },
       {{32, {0, 1}, 32, 3, 0, kDtFanRecords, kDtFanRecordSize, 0x01, 0x05,
         "The system of fans, located on the Host System Board\n<5>       is now redundant."},
        {32, {2, 3}, 32, 3, 2, kDtFanRecords, kDtFanRecordSize, 0x01, 0x05,
         "The system of fans, located on the Host System Board\n<5>       is now redundant."}}},
      {"two shared fan groups in one place", "default", "class 2 code 7 ",
       [&](DataTable& st) {
         // Fans 1-2 also in shared group 3, fans 3-4 (moved to the host
         // board) in shared group 4, each needing both.
         for (std::size_t i = 0; i < 4; ++i) {
           const std::size_t r = at(kDtFanRecords, kDtFanRecordSize, i);
           st.set_u16(r + 7, 0x0021);
           st.set_u16(r + 14, static_cast<std::uint16_t>(st.u16(r + 14) | 0x10));
           st.set_u16(r + 22, static_cast<std::uint16_t>((i < 2 ? 3 : 4) << 6 | 2 << 1 | 1));
         }
       },
       {{32, {0, 1}, 32, 20, 0, kDtFanRecords, kDtFanRecordSize, 0x05, 0x0D,
         "The system of fans, located on the Host System Board\n<5>       is now redundant."},
        {32, {2, 3}, 32, 20, 2, kDtFanRecords, kDtFanRecordSize, 0x05, 0x0D,
         "The system of fans, located on the Host System Board\n<5>       is now redundant."}}},
      {"two supply groups in one place", "default", "class 11 code 6 ",
       [&](DataTable& st) {
         // Supplies 1-2 one group needing both, supply 3 a group of its own.
         for (std::size_t i = 0; i < 3; ++i)
           st.set_u16(at(kDtPowerRecords, kDtPowerRecordSize, i) + 9,
                      static_cast<std::uint16_t>((i < 2 ? 1 : 2) << 6 | (i < 2 ? 2 : 1) << 1 | 1));
       },
       {{64, {0, 1}, 64, 3, 0, kDtPowerRecords, kDtPowerRecordSize, 0x01, 0x05,
         "Power Supply system located on the Host System Board\n<5>        is now redundant."},
        {64, {2}, 64, 3, 2, kDtPowerRecords, kDtPowerRecordSize, 0x03, 0x05,
         "Power Supply system located on the Host System Board\n<5>        is now redundant."}}},
      {"two power module groups naming one slot", "default", "class 11 code 7 ",
       [&](DataTable& st) {
         // Each module a group of its own, module 2 given module 1's slot.
         for (std::size_t i = 0; i < 2; ++i)
           st.set_u16(at(kDtVrmRecords, kDtVrmRecordSize, i) + 9, static_cast<std::uint16_t>((i + 1) << 6 | 1 << 1 | 1));
         st.set_u8(at(kDtVrmRecords, kDtVrmRecordSize, 1) + 17, 1);
       },
       {{67, {0}, 67, 3, 0, kDtVrmRecords, kDtVrmRecordSize, 0x03, 0x05,
         "Processor Power Module sub-system \n<5>located in (slot 1, socket 0)is now redundant."},
        {67, {1}, 67, 3, 1, kDtVrmRecords, kDtVrmRecordSize, 0x03, 0x05,
         "Processor Power Module sub-system \n<5>located in (slot 1, socket 0)is now redundant."}}},
      {"two sensors with one number and place", "default", "class 2 code 1 ",
       [&](DataTable& st) {
         const std::size_t r = at(kDtTempRecords, kDtTempRecordSize, 1);
         st.set_u8(r + 5, 1);
         st.set_u16(r + 7, 0x0003);
       },
       {{48, {0}, 48, 9, 0, kDtTempRecords, kDtTempRecordSize, 1, 0,
         "Normal conditions have returned to a Thermal sensor (#1) located in the Processor area."},
        {48, {1}, 48, 9, 1, kDtTempRecords, kDtTempRecordSize, 1, 0,
         "Normal conditions have returned to a Thermal sensor (#1) located in the Processor area."}}},
      {"a Pemu sensor and a supply's own sensor", "health-gen2", "class 2 code 1 ",
       [&](DataTable& st) {
         const std::size_t pemu = at(kDtTempRecords, kDtTempRecordSize, 1);
         st.set_u8(pemu + 5, 1);
         st.set_u16(pemu + 7, 0x0021);
         st.set_u16(kDtPowerRecords + 1, 1);  // the supply present (its sensor logs only then)
       },
       {{48, {0}, 50, 8, 0, kDtTempRecords, kDtTempRecordSize, 1, 0,
         "to the Thermal sensor in Power Supply \n<5>       (Power Supply #1)."},
        {48, {1}, 48, 9, 1, kDtTempRecords, kDtTempRecordSize, 1, 0,
         "Normal conditions have returned to a Thermal sensor (#1)"}}},
  };
  enum Restart { kNone, kAfterLosses, kAfterFirstRepair, kFirstWholeAway };
  struct Row {
    const char* what;
    int first_lost, first_repaired;
    bool one_hour;
    Restart restart;
  } rows[] = {
      {"A lost first, A whole first", 0, 0, true, kNone},
      {"A lost first, B whole first", 0, 1, true, kNone},
      {"B lost first, A whole first", 1, 0, true, kNone},
      {"B lost first, B whole first", 1, 1, true, kNone},
      {"a restart after both losses", 0, 0, true, kAfterLosses},
      {"a restart after the first repair", 1, 0, true, kAfterFirstRepair},
      {"the first whole again while the driver was away", 0, 0, true, kFirstWholeAway},
      {"the losses in different hours: entries of their own", 0, 0, false, kNone},
      {"entries of their own, the first whole again while the driver was away", 0, 0, false, kFirstWholeAway},
  };
  for (const Case& c : cases) {
    auto d = shipped(c.profile);
    DataTable& st = d->table;
    c.setup(st);
    auto set = [&](const Party& p, bool whole) {
      for (const std::uint8_t i : p.records) {
        const std::size_t r = at(p.section, p.size, i);
        if (p.reads == 48) {
          st.set_u8(r + 1, 1);
          st.set_u8(r + 16, static_cast<std::uint8_t>(whole ? p.whole_status : p.short_status));
        } else {
          // A group short: its first member out (or failed), the others present.
          st.set_u16(r + 1, whole ? p.whole_status : i == p.records[0] ? p.short_status : 0x01);
        }
      }
    };
    auto report = [&](const Party& p, bool repair) { return event_of(*d, p.event, p.action, p.index, repair); };
    auto restart = [&] {
      restarted(*d);
      OsimlLearnOpenEntries(d.get());
      for (const Party& p : c.parties)
        for (const std::uint8_t i : p.records) OsimlPartEvaluated(d.get(), p.reads, i);
    };
    OSPtrs.ImlGetDate = shared_entry::date;
    for (const Row& row : rows) {
      const std::string what = std::string(c.what) + ": " + row.what;
      shared_entry::g_hour = 10;
      fresh(d.get());
      for (const Party& p : c.parties) set(p, true);
      const Party& a = c.parties[row.first_lost];
      const Party& b = c.parties[1 - row.first_lost];
      set(a, false);
      ASSERT_EQ(report(a, false), 0) << what << "\n" << show();
      if (!row.one_hour) shared_entry::g_hour = 11;
      set(b, false);
      ASSERT_EQ(report(b, false), row.one_hour ? 0 : 1) << what << "\n" << show();
      if (row.one_hour) {
        ASSERT_TRUE(has("entry 0 " + std::string(c.entry) + "severity 9 count 2 ")) << "counted in one entry: " << what
                                                                                    << "\n" << show();
      }
      if (row.restart == kAfterLosses) restart();
      const Party& first = c.parties[row.first_repaired];
      const Party& last = c.parties[1 - row.first_repaired];
      std::size_t seen = s.kern_log().size();
      auto count = [&](const std::string& what) {
        const std::string log = show();
        int n = 0;
        for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
      };
      auto texts = [&](const Party& p) {
        const std::string log = s.kern_log().substr(seen);
        int n = 0;
        for (std::size_t at = log.find(p.repair); at != std::string::npos; at = log.find(p.repair, at + 1)) ++n;
        seen = s.kern_log().size();
        return n;
      };
      set(first, true);
      const std::string marked = std::string(c.entry) + "severity 6 ";
      if (row.restart == kFirstWholeAway) {
        // Decided at the start: one entry shared, it stays open; entries of
        // their own, one of them is marked (which party's the log cannot
        // tell) with the repair's text.
        restart();
        EXPECT_EQ(count(marked), row.one_hour ? 0 : 1) << "the first one whole at a start: " << what << "\n" << show();
        EXPECT_EQ(texts(first), row.one_hour ? 0 : 1) << "its repair's text: " << what << "\n" << s.kern_log();
      } else {
        const int first_entry = row.one_hour ? 0 : row.first_repaired == row.first_lost ? 0 : 1;
        EXPECT_EQ(report(first, true), row.one_hour ? -1 : first_entry) << what << "\n" << show();
        EXPECT_EQ(has("entry " + std::to_string(first_entry) + " " + marked), !row.one_hour)
            << "the first one whole: " << what << "\n" << show();
        EXPECT_EQ(texts(first), 1) << "its repair's text: " << what << "\n" << s.kern_log();
      }
      if (row.restart == kAfterFirstRepair) {
        restart();
        EXPECT_TRUE(has("entry 0 " + std::string(c.entry) + "severity 9 ")) << "still open after a restart: " << what
                                                                            << "\n" << show();
      }
      const int open = has("entry 0 " + std::string(c.entry) + "severity 9 ") ? 0 : 1;
      EXPECT_EQ(report(first, true), -1) << "repaired once: " << what;
      set(last, true);
      EXPECT_EQ(report(last, true), open) << what << "\n" << show();
      EXPECT_TRUE(has("entry 0 " + std::string(c.entry) + "severity 6 ")) << "the last one whole: " << what << "\n"
                                                                          << show();
      EXPECT_EQ(has("entry 1 " + std::string(c.entry) + "severity 6 "), !row.one_hour) << what << "\n" << show();
      EXPECT_FALSE(has(row.one_hour ? "entry 1 " : "entry 2 ")) << "nothing added: " << what << "\n" << show();
      EXPECT_EQ(texts(last), 1) << "its repair's text: " << what << "\n" << s.kern_log();
    }
  }
  OSPtrs.ImlGetDate = OSC_ImlGetDate;
}

// A shared fan group's loss (code 7) is learned and decided the same way:
// the shared fans of one shared group keep it, and it is marked once that
// group reads redundant (status bit 3).
TEST_F(Repairs, SharedGroupLossRepairedWhileAwayIsMarked) {
  auto d = shipped("default");
  DataTable& st = d->table;
  for (const bool whole : {true, false}) {
    fresh(d.get());
    // Fans 1 and 2 shared, their shared group 3 needing both.
    for (std::size_t i = 0; i < 2; ++i) {
      const std::size_t r = kDtFanRecords + i * kDtFanRecordSize;
      st.set_u16(r + 14, static_cast<std::uint16_t>(st.u16(r + 14) | 0x10));
      st.set_u16(r + 22, 3 << 6 | 2 << 1 | 1);
      st.set_u16(r + 1, static_cast<std::uint16_t>(whole ? 0x0D : 0x05));
    }
    rom_entry("2", "7", "9", "01 00 00 01");
    OsimlLearnOpenEntries(d.get());
    OsimlPartEvaluated(d.get(), 32, 0);
    EXPECT_TRUE(has("entry 0 class 2 code 7 severity 9 ")) << "one member read: " << show();
    OsimlPartEvaluated(d.get(), 32, 1);
    EXPECT_EQ(has("entry 0 class 2 code 7 severity 6 "), whole) << show();
    EXPECT_FALSE(has("entry 1 ")) << show();
    if (!whole) {
      // The regain reported by the other shared fan marks it.
      EXPECT_EQ(event_of(*d, 32, 20, 1, true), 0) << show();
      EXPECT_TRUE(has("entry 0 class 2 code 7 severity 6 ")) << show();
    }
  }
}

// A temperature sensor's trip (class 2 code 1, naming the sensor by its
// number and place) open from before a start is learned the same way and
// decided at the sensor's first reading: present and below its limit, the
// trip ended while the driver was away and its entry is marked; still over
// it, the trip is not logged again and its recovery marks the entry; absent,
// the entry stays open. Another sensor's entry, or an own entry repaired
// since, teach nothing. Sensor 1 of the shipped machine (number 1, the
// processor area) is looked at; sensor 2's entries are another sensor's.
TEST_F(Repairs, SensorTripEndedWhileAwayIsMarkedAtItsFirstReading) {
  auto d = shipped("default");
  DataTable& st = d->table;
  const std::size_t rec = kDtTempRecords;
  ASSERT_EQ(st.u8(rec + 5), 1);
  ASSERT_EQ(st.u8(rec + 7) & 0x1F, 3);
  enum Reading { kBelow, kOver, kAbsent };
  struct Row {
    const char* what;
    const char* log;  // o its open entry, r its entry repaired, x sensor 2's open entry
    Reading reading;  // at its first reading
    int marked;       // the entry marked at that reading, -1 none
  } rows[] = {
      {"below its limit again: marked", "x o", kBelow, 1},
      {"still over its limit: left open", "o", kOver, -1},
      {"now absent: left open", "o", kAbsent, -1},
      {"only another sensor's trip open: nothing", "x", kBelow, -1},
      {"its newest entry repaired since: nothing", "o r", kBelow, -1},
  };
  for (const Row& row : rows) {
    fresh(d.get());
    for (const char* e = row.log; *e != 0; ++e) {
      if (*e == 'o' || *e == 'r') rom_entry("2", "1", *e == 'o' ? "9" : "6", "01 00 00 01 03 ff");
      if (*e == 'x') rom_entry("2", "1", "9", "01 00 00 02 01 ff");
    }
    OsimlLearnOpenEntries(d.get());
    st.set_u8(rec + 1, row.reading == kAbsent ? 0 : 1);
    st.set_u8(rec + 16, row.reading == kOver ? 1 : 0);
    const std::string before = show();
    OsimlPartEvaluated(d.get(), 48, 0);
    if (row.marked >= 0) {
      EXPECT_TRUE(has("entry " + std::to_string(row.marked) + " class 2 code 1 severity 6 ")) << row.what << "\n" << show();
      EXPECT_FALSE(has("entry 2 ")) << "nothing added: " << row.what << "\n" << show();
      EXPECT_TRUE(has("entry 0 class 2 code 1 severity 9 ")) << "sensor 2's entry left open: " << row.what;
      EXPECT_EQ(event_of(*d, 49, 9, 0, true), -1) << "its recovery, reported later, adds nothing: " << row.what;
      continue;
    }
    EXPECT_EQ(show(), before) << "nothing marked or added: " << row.what;
    const bool learned = std::string(row.log) == "o";
    if (row.reading == kOver) {
      // Its processing reports the trip again: a duplicate; then its
      // recovery (the LM75's and MAX1617's device kind) marks the entry.
      EXPECT_EQ(event_of(*d, 48, 9, 0, false), -1) << row.what << "\n" << show();
      EXPECT_EQ(show(), before) << row.what;
      EXPECT_EQ(event_of(*d, 49, 9, 0, true), 0) << row.what << "\n" << show();
      EXPECT_TRUE(has("entry 0 class 2 code 1 severity 6 ")) << row.what << "\n" << show();
    } else if (!learned) {
      // Nothing learned: its next trip is logged anew.
      st.set_u8(rec + 1, 1);
      EXPECT_GE(event_of(*d, 48, 9, 0, false), 0) << row.what << "\n" << show();
    }
  }
}

// ---- data-table queries on an image kernel ----

struct Table : ::testing::Test {
  testing::ImageKernel k;
  testing::SelfMemory self;
  torvex::kernel::UserScope scope{&self};
  AsmData& a = *k.instance->asm_data;
  DataTable& t = a.table;

  void SetUp() override { OSC_AbstractOSFuncs(); }
  std::size_t sensor(int i) const { return kDtTempRecords + static_cast<std::size_t>(i) * kDtTempRecordSize; }
  // kdt 69 as a program issues it: the answer, or nothing when it failed.
  bool query(std::uint16_t type, std::uint8_t index, std::uint32_t size, std::vector<std::uint8_t>& out,
             std::uint8_t index2 = 0) {
    out.assign(size, 0xEE);
    DT_IOCTL q{};
    q.hdr = {size, type, index, index2};
    q.pData = reinterpret_cast<std::uint64_t>(out.data());
    return kasmc_dt_ioctl(DT_QUERY, reinterpret_cast<unsigned long>(&q), k.instance) == 0;
  }
};

TEST_F(Table, QueriesByIdAndPosition) {
  const std::uint8_t ids[4] = {1, 2, 5, 6};
  for (int i = 0; i < 4; ++i) {
    t.set_u8(sensor(i), 1);
    t.set_u8(sensor(i) + 5, ids[i]);
    t.set_u8(sensor(i) + 12, static_cast<std::uint8_t>(0x40 + i));
  }
  std::vector<std::uint8_t> d;
  // ID 4 matches no record: the fourth record by position.
  ASSERT_TRUE(query(256, 3, 13, d));
  EXPECT_EQ(d[5], 6);
  // ID 5 matches the third record.
  ASSERT_TRUE(query(256, 4, 13, d));
  EXPECT_EQ(d[12], 0x42);
  // 100 bytes asked, 13 answered, the rest zero.
  ASSERT_TRUE(query(256, 0, 100, d));
  EXPECT_EQ(d[12], 0x40);
  EXPECT_EQ(d[13], 0);
  EXPECT_EQ(d[99], 0);
  EXPECT_FALSE(query(256, 25, 13, d)) << "no record 26";
  EXPECT_FALSE(query(1026, 0, 4, d) || query(256, 0, 1026, d)) << "sizes above 1025";
  // The header with its highest ID refreshed.
  ASSERT_TRUE(query(251, 0, 3, d));
  EXPECT_EQ(d[2], 6);
  // Reading 0x80 answers 0xFF (254 data byte 2; 252 data byte 11).
  t.set_u8(sensor(0) + 19, 0x80);
  ASSERT_TRUE(query(254, 0, 6, d));
  EXPECT_EQ(d[2], 0xFF);
  ASSERT_TRUE(query(252, 0, 48, d));
  EXPECT_EQ(d[0], 0);
  EXPECT_EQ(d[11], 0xFF);
  // VRMs: three records of ID 1 count as one; their merged record.
  for (int i = 0; i < 3; ++i) {
    const std::size_t r = kDtVrmRecords + static_cast<std::size_t>(i) * kDtVrmRecordSize;
    t.set_u8(r, 1);
    t.set_u8(r + 5, 1);
    t.set_u8(r + 1, i == 1 ? 0x07 : 0x01);
    t.set_u8(r + 9, 3 << 1);
  }
  ASSERT_TRUE(query(451, 0, 3, d));
  EXPECT_EQ(d[0], 1);
  ASSERT_TRUE(query(456, 0, 13, d));
  EXPECT_EQ(d[1], 0x07);
  EXPECT_EQ((d[9] >> 1) & 0x1F, 1);
  // Power-supply blocks: Index2 0-3, 4 fails.
  EXPECT_TRUE(query(152, 0, 9, d, 3));
  EXPECT_FALSE(query(152, 0, 9, d, 4));
  EXPECT_FALSE(query(155, 0, 3, d, 2));
  // A supply whose record says present answers 1 in 158's first byte.
  t.set_u8(kDtPowerRecords + 1, 1);
  ASSERT_TRUE(query(158, 0, 5, d));
  EXPECT_EQ(d[0], 1);
  // Types no one serves.
  for (std::uint16_t type : {157, 160, 161, 255, 354, 355, 452, 454, 455, 751, 752, 1702})
    EXPECT_FALSE(query(type, 0, 4, d)) << type;
  // Every type the agents read answers with its size.
  const std::pair<std::uint16_t, std::uint32_t> agents[] = {
      {151, 5}, {156, 136}, {158, 5}, {159, 3}, {162, 13}, {251, 3}, {252, 48}, {253, 5}, {254, 6},
      {256, 13}, {351, 4}, {352, 47}, {353, 11}, {356, 13}, {451, 3}, {453, 6}, {456, 13}, {1071, 2},
      {1072, 9}, {1500, 3}, {1700, 100}, {1701, 24}, {2001, 4}, {2002, 4}};
  for (auto [type, size] : agents) EXPECT_TRUE(query(type, 0, size, d)) << type;
}

TEST_F(Table, RawQueryAndThresholdExchange) {
  dt_raw_t raw{};
  raw.request[0] = 0x5F;  // 351
  raw.request[1] = 0x01;
  raw.request[2] = 0x01;
  raw.request[3] = 0x04;
  t.set_u8(kDtFanHeader, 3);
  ASSERT_EQ(kasmc_dt_ioctl(DT_RAW, reinterpret_cast<unsigned long>(&raw), k.instance), 0);
  EXPECT_EQ(raw.reply[0], 4);
  EXPECT_EQ(raw.reply[2], 3);
  raw.request[0] = 0xFF;  // an unknown type still succeeds
  EXPECT_EQ(kasmc_dt_ioctl(DT_RAW, reinterpret_cast<unsigned long>(&raw), k.instance), 0);

  t.set_u8(sensor(2) + 21, 70);
  dt_exchange_item_t item{2, 65, 0};
  dt_exchange_t x{1, 0, 0, reinterpret_cast<std::uint64_t>(&item)};
  ASSERT_EQ(kasmc_dt_ioctl(DT_EXCHANGE, reinterpret_cast<unsigned long>(&x), k.instance), 0);
  EXPECT_EQ(t.u8(sensor(2) + 21), 65);
  EXPECT_EQ(item.value, 70);
  EXPECT_EQ(item.reserved, 0);
  dt_exchange_item_t beyond{20, 1, 0};
  x.item = reinterpret_cast<std::uint64_t>(&beyond);
  EXPECT_EQ(kasmc_dt_ioctl(DT_EXCHANGE, reinterpret_cast<unsigned long>(&x), k.instance), 0);
  EXPECT_EQ(beyond.value, 1) << "index 20 changes nothing";
  EXPECT_EQ(kasmc_dt_ioctl(72, 0, k.instance), 1);
}

// A reader waits for the kernel thread's change in progress, but not for
// one that does not end (a ROM call that hangs inside a feature's
// processing): the first reader waits 2 s and reads the table as it is, the
// readers after it only try while that hold goes on, and a reader without
// the lock writes nothing to the table (the highest IDs of kdt 351 are only
// in its reply); a threshold exchange, a change, fails instead of being made
// unlocked. Once the hold has ended, the next change is waited for again: a
// reader coming in the middle of it sees it whole. A query whose answer only
// the ROM gives never takes the lock.
TEST_F(Table, ReadersDoNotWaitForAProcessingThatDoesNotEnd) {
  t.set_u8(kDtFanHeader, 3);
  t.set_u8(kDtFanRecords + kDtFanRecordSize + 5, 9);  // the highest fan ID
  std::vector<std::uint8_t> out;
  auto reads = [&] { return query(351, 0, 4, out) && out[0] == 3 && out[3] == 9; };
  std::atomic<bool> held{false}, release{false};
  std::thread processing([&] {
    const DtTableHold table;
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(reads()) << "the first reader reads the table as it is";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "after waiting for the change";
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(reads()) << i;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "five readers, none waiting 2 s";
  EXPECT_EQ(t.u8(kDtFanHeader + 3), 0) << "no reader wrote to the table without its lock";
  t.set_u8(sensor(2) + 21, 70);
  dt_exchange_item_t item{2, 65, 0};
  dt_exchange_t x{1, 0, 0, reinterpret_cast<std::uint64_t>(&item)};
  EXPECT_NE(kasmc_dt_ioctl(DT_EXCHANGE, reinterpret_cast<unsigned long>(&x), k.instance), 0) << "the change fails";
  EXPECT_EQ(t.u8(sensor(2) + 21), 70) << "and changes nothing";
  release = true;
  processing.join();

  // The next change (no reader came while the lock was free): two fields, a
  // while apart. A reader coming in between waits for its end.
  std::atomic<bool> begun{false};
  std::thread change([&] {
    const DtTableHold table;
    t.set_u8(kDtFanHeader, 4);
    begun = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t.set_u8(kDtFanHeader + 1, 1);
  });
  while (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(query(351, 0, 4, out));
  change.join();
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], 1) << "the change seen whole, not halfway";
  t.set_u8(kDtFanHeader, 3);
  EXPECT_TRUE(reads());
  EXPECT_EQ(t.u8(kDtFanHeader + 3), 9) << "with the lock, the highest IDs are kept in the table";
  EXPECT_TRUE(DtReadLock(351).owns_lock());
  EXPECT_TRUE(DtReadLock(1503).owns_lock()) << "an indicator's CRU request is made before the lock";
  EXPECT_FALSE(DtReadLock(1700).owns_lock()) << "the resilient-memory records come from the ROM alone";
}

// The ROM calls a reader makes (the processors' power data of kdt 1902, an
// indicator's CRU request, the PCI routing text) are made without the
// table's lock: the kernel thread may take it meanwhile. Their answers are
// the ROM's all the same.
TEST_F(Table, NoRomCallUnderTheTablesLock) {
  static std::uint8_t cru_copy[64], pci_copy[64];
  RomInterfaces& rom = *k.instance->rom;
  rom.cru_copy = cru_copy;
  rom.pci_bios_entry = pci_copy;
  torvex::kernel::note_rom_copy(cru_copy, sizeof cru_copy, 0xE2000);
  torvex::kernel::note_rom_copy(pci_copy, sizeof pci_copy, 0xE3000);
  a.cru_support |= 1u << 9;
  t.set_u8(kDtIndcRecords, 1);
  t.set_u8(kDtIndcRecords + 5, 1);
  int calls = 0, locked = 0;
  k.machine.rom = [&](std::uint64_t, torvex::bios::Regs& r, std::uint32_t, std::uint32_t) {
    ++calls;
    bool free = false;
    std::thread kernel_thread([&] {
      free = DtTableLock().try_lock();
      if (free) DtTableLock().unlock();
    });
    kernel_thread.join();
    if (!free) ++locked;
    const bool pci = (r.eax >> 8 & 0xFF) == 0xB1;
    r.eax = pci ? 0x8100 : 0x0002;  // the PCI BIOS: no table; CRU: done, state 2
    r.ecx = 0x01020304;
    r.eflags = 0;
    return 0;
  };
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(query(1902, 0, 13, out));
  EXPECT_EQ(out[3], 0x04) << "sub-function 4's byte";
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 5, out.end()),
            (std::vector<std::uint8_t>{4, 3, 2, 1, 4, 3, 2, 1}));
  DT_IOCTL q{};
  std::vector<std::uint8_t> indicator(5);
  q.hdr = {5, 1503, 0, 0};
  q.Index3 = 6;
  q.Index4 = 4;
  q.pData = reinterpret_cast<std::uint64_t>(indicator.data());
  ASSERT_EQ(kasmc_dt_ioctl(DT_QUERY, reinterpret_cast<unsigned long>(&q), k.instance), 0);
  EXPECT_EQ(indicator[1], 2) << "the state the ROM gave";
  EXPECT_EQ(kasmproc_get_data(kProcPci, k.instance), "");
  EXPECT_EQ(calls, 5) << "three for kdt 1902, one for the indicator, one for the PCI text";
  EXPECT_EQ(locked, 0) << "no ROM call while the table's lock was held";
  k.machine.rom = nullptr;
  rom.cru_copy = nullptr;
  rom.pci_bios_entry = nullptr;
  torvex::kernel::forget_rom_copy(cru_copy);
  torvex::kernel::forget_rom_copy(pci_copy);
}

// ---- event records ----

std::vector<EventLogEntry> g_logged;
std::int32_t record_log(EventLogEntry* e, std::uint16_t) {
  e->number = static_cast<std::uint32_t>(g_logged.size() + 100);
  g_logged.push_back(*e);
  return static_cast<std::int32_t>(e->number);
}
std::int32_t record_modify(EventLogEntry* e) {
  g_logged.push_back(*e);
  return static_cast<std::int32_t>(e->number);
}

struct Events : Table {
  void SetUp() override {
    OSC_AbstractOSFuncs();
    OSPtrs.ImlLog = record_log;
    OSPtrs.ImlModify = record_modify;
    g_logged.clear();
    for (int i = 0; i < 10; ++i) {
      const std::size_t r = kDtFanRecords + static_cast<std::size_t>(i) * kDtFanRecordSize;
      t.set_u8(r, 1);
      t.set_u8(r + 1, 1);
      t.set_u8(r + 5, static_cast<std::uint8_t>(i + 1));
      t.set_u8(r + 7, 3);
    }
  }
  void TearDown() override { OSC_AbstractOSFuncs(); }
  std::int32_t fan(std::uint8_t action, bool repair, std::uint8_t index = 0, bool modifier = false) {
    HealthEventAction act;
    act.device_type = 32;
    act.action_low = action;
    act.flags = static_cast<std::uint8_t>((repair ? HealthEventAction::kRepair : 0) |
                                          (modifier ? HealthEventAction::kModifier : 0));
    return OsimlLogEvent(&a, act, index, 0);
  }
};

TEST_F(Events, DuplicateRules) {
  struct Case {
    bool repair;
    std::uint8_t repaired, logged;
    bool duplicate;
  } cases[] = {
      {false, 0, 0, false},                   // a first failure
      {false, 0, kEvtFailure, true},          // the same failure again
      {true, 0, kEvtFailure, false},          // its repair
      {true, kEvtFailure, kEvtFailure, true}, // a second repair
      {false, kEvtFailure, kEvtFailure, false},  // a failure after the repair
      {true, 0, 0, true},                     // a repair of nothing logged
  };
  for (const Case& c : cases)
    EXPECT_EQ(OsimlDetectDuplicate(kEvtFailure, c.repair, c.repaired, c.logged), c.duplicate)
        << c.repair << " " << int(c.repaired) << " " << int(c.logged);
  // Insert and remove alternate.
  std::uint8_t r = 0, l = 0;
  OsimlSaveEventBits(1, false, &r, &l);
  EXPECT_EQ(l, kEvtHotInsert);
  EXPECT_EQ(r, kEvtHotRemove);
  EXPECT_TRUE(OsimlDetectDuplicate(kEvtHotInsert, false, r, l));
  EXPECT_FALSE(OsimlDetectDuplicate(kEvtHotRemove, false, r, l));
}

TEST_F(Events, FanFailureRepairSequenceAndTexts) {
  EXPECT_EQ(fan(4, false), 100);
  EXPECT_EQ(fan(4, false), -1) << "the same failure again";
  ASSERT_EQ(g_logged.size(), 1u);
  const EventLogEntry& f = g_logged[0];
  EXPECT_EQ(f.event_class, 2);
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.severity, 15);
  EXPECT_EQ(f.length, 34);
  EXPECT_EQ(f.count, 1u);
  EXPECT_EQ(f.data[0], 1);
  EXPECT_EQ(f.data[3], 1) << "fan number";
  EXPECT_EQ(f.data[4], 3) << "location";
  // The repair marks the failure entry.
  EXPECT_EQ(fan(4, true), 100);
  ASSERT_EQ(g_logged.size(), 2u);
  EXPECT_EQ(g_logged[1].severity, 6);
  EXPECT_EQ(g_logged[1].number, 100u);
  EXPECT_EQ(fan(4, true), -1) << "a second repair";
  EXPECT_EQ(fan(4, false), 102) << "a new failure after the repair";
  EXPECT_EQ(fan(4, true, 1), -1) << "a repair of a fan that never failed";
  EXPECT_EQ(fan(4, false, 10), -1) << "index 10 is past the fans";
  EXPECT_EQ(t.u32(1), 102u) << "the summary's last number";
  EXPECT_EQ(t.u32(6), 3u) << "events counted";
  EXPECT_NE(k.kern_log().find("A fan (fan #1) in the Processor area has failed."), std::string::npos) << k.kern_log();
  EXPECT_NE(k.kern_log().find("A fan (fan #1) in the Processor area has returned to normal."), std::string::npos);
  // A redundant member's failure is severity 9 and its text says so.
  EXPECT_EQ(fan(6, false, 2, true), 103);
  EXPECT_EQ(g_logged.back().severity, 9);
  EXPECT_NE(k.kern_log().find("A redundant fan (fan #3)"), std::string::npos) << k.kern_log();
}

TEST_F(Events, TypesAndTheirEntries) {
  struct Case {
    std::uint16_t type;
    std::uint8_t action;
    std::uint16_t cls, code;
    std::uint8_t severity;
    std::uint16_t length;
  } cases[] = {
      {33, 3, 2, 6, 9, 33},   {64, 1, 11, 5, 3, 34},  {64, 3, 11, 6, 9, 32}, {68, 4, 11, 8, 9, 34},
      {69, 5, 11, 9, 9, 34},  {67, 3, 11, 7, 9, 35},  {67, 4, 11, 3, 9, 34}, {70, 4, 11, 2, 9, 31},
      {96, 14, 3, 8, 9, 31},  {96, 18, 3, 6, 15, 31}, {160, 4, 3, 1, 9, 31}, {226, 1, 34, 14, 15, 32},
  };
  for (const Case& c : cases) {
    g_logged.clear();
    for (auto& cls : a.records)
      for (FeatureRecord& f : cls) f.logged = f.repaired = 0;
    a.rtc_record.logged = a.rtc_record.repaired = 0;
    HealthEventAction act;
    act.device_type = c.type;
    act.action_low = c.action;
    ASSERT_GE(OsimlLogEvent(&a, act, 0, 0), 0) << c.type << "/" << int(c.action);
    ASSERT_EQ(g_logged.size(), 1u);
    const EventLogEntry& e = g_logged[0];
    EXPECT_EQ(e.event_class, c.cls) << c.type;
    EXPECT_EQ(e.code, c.code) << c.type;
    EXPECT_EQ(e.severity, c.severity) << c.type;
    EXPECT_EQ(e.length, c.length) << c.type;
  }
  // Temperature sensors need their present bit, and honour "do not log".
  HealthEventAction hot;
  hot.device_type = 48;
  hot.action_low = 9;
  EXPECT_EQ(OsimlLogEvent(&a, hot, 0, 0), -1);
  t.set_u8(sensor(0) + 1, 1);
  hot.flags = HealthEventAction::kNoLog;
  EXPECT_EQ(OsimlLogEvent(&a, hot, 0, 0), -1);
  hot.flags = 0;
  g_logged.clear();
  EXPECT_GE(OsimlLogEvent(&a, hot, 0, 0), 0);
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_EQ(g_logged[0].data[5], 0xFF);
  EXPECT_EQ(a.records[kClassSensor][0].event_severity, 9);
  EXPECT_NE(k.kern_log().find("Thermal Sensor(#1) located in the System."), std::string::npos) << k.kern_log();
}

TEST_F(Events, RedundancyEventSyncsTheGroup) {
  // Fans 0 and 2 in group 3, fan 1 in group 1.
  for (int i : {0, 1, 2}) {
    const std::size_t r = kDtFanRecords + static_cast<std::size_t>(i) * kDtFanRecordSize;
    t.set_u32(r + 8, static_cast<std::uint32_t>(i == 1 ? 1 : 3) << 14);
  }
  t.set_u8(kDtFanRecords + 1, 0x05);  // fan 0 redundant
  ASSERT_GE(fan(3, true), -1);
  ASSERT_GE(fan(3, false), 0);
  EXPECT_EQ(a.records[kClassFan][2].logged & kEvtRedundancy, kEvtRedundancy);
  EXPECT_EQ(a.records[kClassFan][1].logged & kEvtRedundancy, 0);
  EXPECT_EQ(t.u8(kDtFanRecords + 2 * kDtFanRecordSize + 1) & 0x04, 0x04);
  EXPECT_EQ(fan(3, false, 2), -1) << "the group's loss is logged once";
}

TEST(NmiEntries, ClassAndCodeBySource) {
  const std::uint8_t free[10] = {7};
  struct Case {
    std::uint8_t source;
    std::uint16_t cls, code;
  } cases[] = {{1, 3, 2}, {2, 7, 1}, {7, 5, 2}, {39, 14, 4}, {42, 14, 6}};
  for (const Case& c : cases) {
    EventLogEntry e{};
    OsimlFillInNMIData(c.source, free, &e);
    EXPECT_EQ(e.event_class, c.cls);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.severity, 15);
    EXPECT_EQ(e.length, 38);
    EXPECT_EQ(e.data[0], 7);
  }
}

}  // namespace
}  // namespace vqxasm
