#include "server/rom/rom.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/deadline.h"
#include "platform/devseam/devseam.h"
#include "platform/testing/temp_root.h"
#include "server/rom/testing/krom_standin.h"

namespace {

using torvex::testing::KromServer;

class GetEv : public ::testing::Test {
 protected:
  void SetUp() override {
    close_krom();
    setenv("TORVEX_ROM_RETRY_MS", "20", 1);
  }
  void TearDown() override {
    close_krom();
    unsetenv("TORVEX_ROM_RETRY_MS");
  }
  torvex::testing::TempRoot root;
};

TEST_F(GetEv, ReadsVariablesIntoTheCallersBuffer) {
  KromServer krom;
  krom.rom->set("JXHSTS", {'1'});
  krom.rom->set("JXHSPT", {1, 3, 0x70, 2, 3, 0x71, 5, 17, 0x80});
  krom.rom->set("JXHEMP", {});
  struct Case {
    const char* name;
    int size;             // buffer size passed in *length
    int result;
    int length;           // *length afterwards
    std::vector<unsigned char> value;  // expected start of the buffer
  } cases[] = {
      {"JXHSTS", 1, 0, 1, {'1'}},                                         // exact fit
      {"JXHSPT", 255, 0, 9, {1, 3, 0x70, 2, 3, 0x71, 5, 17, 0x80, 0xEE}}, // rest untouched
      {"JXHSPT", 8, -1, 9, {0xEE}},       // refused: too small, full size reported
      {"JXHXXX", 16, -1, 0, {0xEE}},      // unknown: carry set, nothing written
      {"JXHEMP", 4, 0, 0, {0xEE}},        // empty value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> buffer(c.size + 1, 0xEE);
    int length = c.size;
    EXPECT_EQ(get_ev(c.name, buffer.data(), &length), c.result);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + c.value.size()), c.value);
    EXPECT_EQ(buffer[c.size], 0xEE) << "written past the buffer";
    EXPECT_EQ(krom.rom->last_name(), c.name);
  }
  // One descriptor for the whole process.
  EXPECT_EQ(krom.server.open_count(), 1u);
}

TEST_F(GetEv, FailedRequestLeavesLengthAndKeepsTheNode) {
  KromServer krom;
  krom.rom->set("JXHSTS", {'1'});
  krom.rom->fail_errno = EIO;
  unsigned char b = 0;
  int length = 1;
  EXPECT_EQ(get_ev("JXHSTS", &b, &length), -1);
  EXPECT_EQ(length, 1);
  krom.rom->fail_errno = 0;
  length = 7;
  unsigned char buffer[7] = {};
  EXPECT_EQ(get_ev("JXHSTS", buffer, &length), 0);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(krom.rom->calls(), 2);
  EXPECT_EQ(krom.server.open_count(), 1u);
}

TEST_F(GetEv, WithoutTheNodeGivesUpAfterSixTries) {
  unsigned char b;
  int length = 1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get_ev("JXHSTS", &b, &length), -1);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(length, 1);
  // Five pauses between six tries.
  EXPECT_GE(waited, std::chrono::milliseconds(5 * 20));
}

// A stop asked for ends the retries: the call fails after the next look at
// the question, with no more pauses (here 10 minutes each).
TEST_F(GetEv, AStopEndsTheRetries) {
  setenv("TORVEX_ROM_RETRY_MS", "600000", 1);
  static int asked;
  asked = 0;
  rom_set_stopping([] { return ++asked >= 2; });
  unsigned char b;
  int length = 1;
  EXPECT_EQ(get_ev("JXHSTS", &b, &length), -1);
  int fd = -1;
  EXPECT_EQ(open_file("/dev/vqxhealth/kmca", O_RDONLY, &fd), -1);
  rom_set_stopping(nullptr);
  EXPECT_GE(asked, 2);
}

TEST_F(GetEv, NodeThatAppearsDuringTheRetriesIsUsed) {
  setenv("TORVEX_ROM_RETRY_MS", "100", 1);
  std::unique_ptr<KromServer> krom;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    krom = std::make_unique<KromServer>(std::map<std::string, std::vector<unsigned char>>{{"JXHSTS", {'0'}}});
  });
  unsigned char b = 0;
  int length = 1;
  int result = get_ev("JXHSTS", &b, &length);
  later.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(b, '0');
}

// The driver stops and starts again: whatever the library is asked first,
// the request that finds the old node gone opens the new one and is made
// again there. A form-factor write after the restart keeps the ROM's other
// bits.
TEST_F(GetEv, FirstCallAfterADriverRestartReachesTheNewDriver) {
  using Vars = std::map<std::string, std::vector<unsigned char>>;
  struct Case {
    const char* what;
    std::function<int()> call;
    Vars after;  // the restarted driver's ROM afterwards
  } cases[] = {
      {"get_ev",
       [] {
         unsigned char b = 0;
         int length = 1;
         return get_ev("JXHRN5", &b, &length) == 0 && b == 'B' && length == 1 ? 0 : -1;
       },
       {{"JXHRN5", {'B'}}, {"JXHWQM", {0x41, 0x02}}}},
      {"get_ev_text",
       [] {
         std::string text;
         return get_ev_text("JXHRN5", 16, &text) == 0 && text == "B" ? 0 : -1;
       },
       {{"JXHRN5", {'B'}}, {"JXHWQM", {0x41, 0x02}}}},
      {"set_ev",
       [] {
         const unsigned char c = 'C';
         const int length = 1;
         return set_ev("JXHRN5", &c, &length);
       },
       {{"JXHRN5", {'C'}}, {"JXHWQM", {0x41, 0x02}}}},
      {"set_wqm_flag", [] { return set_wqm_flag(6); }, {{"JXHRN5", {'B'}}, {"JXHWQM", {0x40, 0x02}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    close_krom();
    std::optional<KromServer> krom(std::in_place, Vars{{"JXHRN5", {'A'}}, {"JXHWQM", {0x41, 0x22}}});
    unsigned char b = 0;
    int length = 1;
    ASSERT_EQ(get_ev("JXHRN5", &b, &length), 0);
    krom.reset();
    krom.emplace(Vars{{"JXHRN5", {'B'}}, {"JXHWQM", {0x41, 0x02}}});
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(krom->rom->all(), c.after);
    EXPECT_EQ(krom->server.open_count(), 1u);
  }
}

// A node that goes away again on the request made once more: the call fails
// (no third try); a driver that stays away fails the call after the open's
// tries, and the next call once it is back succeeds.
TEST_F(GetEv, RestartRetriedOnceAndADriverThatStaysAway) {
  std::optional<KromServer> krom(std::in_place, std::map<std::string, std::vector<unsigned char>>{{"JXHSTS", {'1'}}});
  unsigned char b = 0;
  int length = 1;
  ASSERT_EQ(get_ev("JXHSTS", &b, &length), 0);
  krom->rom->fail_errno = ENODEV;
  length = 1;
  EXPECT_EQ(get_ev("JXHSTS", &b, &length), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(krom->rom->calls(), 3) << "the first call, then the request and its one repetition";
  krom.reset();
  length = 1;
  EXPECT_EQ(get_ev("JXHSTS", &b, &length), -1);
  EXPECT_EQ(length, 1);
  krom.emplace(std::map<std::string, std::vector<unsigned char>>{{"JXHSTS", {'0'}}});
  EXPECT_EQ(get_ev("JXHSTS", &b, &length), 0);
  EXPECT_EQ(b, '0');
}

// A round of tries that finds the node absent is paid once: later calls try
// it once, without a pause (the retries' question, asked before each pause,
// is asked at most once), and the first call that finds it there opens it.
// A node that goes away again costs a round again.
TEST_F(GetEv, AnAbsentNodeCostsItsRoundOfTriesOnce) {
  static int asked;
  rom_set_stopping([] {
    ++asked;
    return false;
  });
  unsigned char b = 0;
  int length = 1;
  auto asks_during = [&](const std::function<int()>& call, int want) {
    asked = 0;
    EXPECT_EQ(call(), want);
    return asked;
  };
  const auto read = [&] {
    length = 1;
    return get_ev("JXHSTS", &b, &length);
  };
  EXPECT_GE(asks_during(read, -1), 5) << "the first round pauses between its tries";
  EXPECT_LE(asks_during(read, -1), 1) << "a later call makes one try";
  int fd = -1;
  EXPECT_LE(asks_during([&] { return open_file("/dev/vqxhealth/krom", O_RDWR, &fd); }, -1), 1)
      << "the same node through open_file";
  std::optional<KromServer> krom(std::in_place, std::map<std::string, std::vector<unsigned char>>{{"JXHSTS", {'1'}}});
  EXPECT_LE(asks_during(read, 0), 1) << "a driver that came later is found by the next call";
  EXPECT_EQ(b, '1');
  krom.reset();
  EXPECT_GE(asks_during(read, -1), 5) << "a node that went away again gets a round again";
  rom_set_stopping(nullptr);
}

// Under an answer's deadline (a SET) the retries end at the first pause
// that would end past it, and no request starts once it has passed: a
// driver that would have come during the pause is not waited for, and a
// round cut short teaches nothing.
TEST_F(GetEv, AnAnswersDeadlineEndsTheRetriesAndStartsNoLateRequest) {
  setenv("TORVEX_ROM_RETRY_MS", "3000", 1);
  std::unique_ptr<KromServer> krom;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    krom = std::make_unique<KromServer>(std::map<std::string, std::vector<unsigned char>>{{"JXHSTS", {'0'}}});
  });
  unsigned char b = 0;
  int length = 1;
  {
    torvex::answer_deadline by(std::chrono::steady_clock::now() + std::chrono::milliseconds(700));
    EXPECT_EQ(get_ev("JXHSTS", &b, &length), -1);
  }
  // Without the deadline the round waits for the driver that comes.
  length = 1;
  EXPECT_EQ(get_ev("JXHSTS", &b, &length), 0) << "the cut round did not mark the node absent";
  later.join();
  EXPECT_EQ(b, '0');

  const int calls = krom->rom->calls();
  const unsigned char c = '1';
  const int one = 1;
  {
    torvex::answer_deadline by(std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
    errno = 0;
    EXPECT_EQ(set_ev("JXHSTS", &c, &one), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(set_wqm_flag(7), -1);
  }
  EXPECT_EQ(krom->rom->calls(), calls) << "no request reached the ROM";
  EXPECT_EQ(krom->rom->get("JXHSTS"), std::vector<unsigned char>{'0'});
}

TEST_F(GetEv, TextIsCutToTheRoomTheLengthAndTheFirstNul) {
  KromServer krom;
  krom.rom->set("JXHRN5", {'S', 'N', '-', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', '3'});
  krom.rom->set("JXHMSG", {'1', '2', 0, '9'});
  krom.rom->set("JXHPNM", {'5', '5', '5'});
  struct Case {
    const char* name;
    std::size_t room;
    int result;
    std::string text;
  } cases[] = {
      {"JXHRN5", 16, 0, "SN-1234567890123"},  // exactly the room
      {"JXHRN5", 8, -1, ""},                  // larger than its item: the ROM refuses
      {"JXHMSG", 8, 0, "12"},                 // up to the NUL
      {"JXHPNM", 60, 0, "555"},               // up to the length returned
      {"JXHXXX", 60, -1, ""},                 // no such variable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.room));
    std::string out = "stale";
    EXPECT_EQ(get_ev_text(c.name, c.room, &out), c.result);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace

namespace {

using torvex::testing::KromServer;

std::vector<std::string> logged;
void keep_log(const char* line) { logged.emplace_back(line); }

class RomAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    close_krom();
    setenv("TORVEX_ROM_RETRY_MS", "1", 1);
    logged.clear();
    rom_set_log(keep_log);
    mem.assign(0x100000, '\0');
  }
  void TearDown() override {
    close_krom();
    rom_set_log(nullptr);
    unsetenv("TORVEX_ROM_RETRY_MS");
  }
  void poke(unsigned long at, const std::string& bytes) { mem.replace(at, bytes.size(), bytes); }
  void write_mem() { root.write_file("/dev/mem", mem); }
  // A "!SIT" table at F0000h + offset with the given records (type, data).
  void table(unsigned offset, const std::vector<std::pair<int, std::string>>& records) {
    poke(0xF8026, std::string{static_cast<char>(offset & 0xFF), static_cast<char>(offset >> 8)});
    std::string t = "!SIT";
    for (const auto& [type, data] : records) t += std::string{static_cast<char>(type), static_cast<char>(data.size())} + data;
    poke(0xF0000 + offset, t);
    write_mem();
  }
  torvex::testing::TempRoot root;
  std::string mem;
};

TEST_F(RomAccess, RomRecordFindsOccurrencesWithinSixteenRecords) {
  std::vector<std::pair<int, std::string>> records = {{15, "abcdefghijk"}, {128, "\x0c\x1f\xd0\x07"}, {15, "second"}};
  for (int i = 0; i < 13; ++i) records.push_back({9, "x"});
  records.push_back({77, "seventeenth"});  // the 17th record is never reached
  table(0x1000, records);
  struct Case { int type, occurrence; unsigned size; int result; unsigned length; std::string data; } cases[] = {
      {15, 0, 32, 0, 11, "abcdefghijk"},
      {15, 1, 32, 0, 6, "second"},
      {15, 2, 32, -1, 32, ""},
      {128, 0, 2, 0, 4, "\x0c\x1f"},  // smaller buffer: copied up to it, full length reported
      {77, 0, 32, -1, 32, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type * 10 + c.occurrence);
    std::vector<char> buffer(c.size, 'Z');
    unsigned size = c.size;
    EXPECT_EQ(rom_record(c.type, c.occurrence, buffer.data(), &size), c.result);
    EXPECT_EQ(size, c.length);
    EXPECT_EQ(std::string(buffer.data(), c.data.size()), c.data);
    for (std::size_t i = c.result == 0 ? std::min<unsigned>(c.length, c.size) : 0; i < c.size; ++i)
      ASSERT_EQ(buffer[i], 0) << "cleared at " << i;
  }
  EXPECT_EQ(rom_table_absent(), 0);
}

TEST_F(RomAccess, RomRecordRefusesABadSignatureAndATypeZeroEnd) {
  table(0x2000, {{3, "abc"}, {0, ""}, {4, "after the end"}});
  char b[16];
  unsigned size = sizeof b;
  EXPECT_EQ(rom_record_first(4, b, &size), -1);
  poke(0xF2000, "!SIX");
  write_mem();
  size = sizeof b;
  EXPECT_EQ(rom_record_first(3, b, &size), -1);
  EXPECT_EQ(std::string(b, sizeof b), std::string(sizeof b, '\0'));
}

TEST_F(RomAccess, PhysicalMemoryReads) {
  poke(0xFFFEA, "TORVEX");
  write_mem();
  char b[6] = {};
  EXPECT_EQ(get_mem(0xFFFEA, 6, b), 0);
  EXPECT_EQ(std::string(b, 6), "TORVEX");
  EXPECT_EQ(read_mem(0xFFFEA, 6, b), 1);
  // Past the end of the image: a short read fails, get_mem leaves the buffer cleared.
  EXPECT_EQ(get_mem(0xFFFFE, 6, b), -1);
  EXPECT_EQ(std::string(b, 6), std::string(6, '\0'));
  std::remove(root.path("/dev/mem").c_str());
  EXPECT_EQ(get_mem(0xFFFEA, 6, b), -1);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "ERROR: Failed to open /dev/vqxhealth/krom.\n");
  EXPECT_EQ(logged[1], "get_buffer: open_file: can't open /dev/mem\n");
}

TEST_F(RomAccess, SetEvAndTheFormFactorFlag) {
  KromServer krom({{"JXHWQM", {0x40, 0x22}}});
  EXPECT_EQ(set_wqm_flag(7), 0);
  EXPECT_EQ(krom.rom->get("JXHWQM"), (std::vector<unsigned char>{0x41, 0x22}));
  EXPECT_EQ(set_wqm_flag(2), 0);
  EXPECT_EQ(krom.rom->get("JXHWQM"), (std::vector<unsigned char>{0x40, 0x22}));
  krom.rom->refuse_writes = true;
  EXPECT_EQ(set_wqm_flag(7), -1);
  EXPECT_EQ(krom.rom->get("JXHWQM"), (std::vector<unsigned char>{0x40, 0x22}));
  krom.rom->refuse_writes = false;
  // Unreadable (the ROM refuses the read, or the request fails): refused,
  // and nothing is written over the bits the ROM keeps.
  krom.rom->erase("JXHWQM");
  EXPECT_EQ(set_wqm_flag(7), -1);
  EXPECT_FALSE(krom.rom->has("JXHWQM"));
  krom.rom->set("JXHWQM", {0x40, 0x22});
  krom.rom->fail_errno = EIO;
  EXPECT_EQ(set_wqm_flag(7), -1);
  krom.rom->fail_errno = 0;
  EXPECT_EQ(krom.rom->get("JXHWQM"), (std::vector<unsigned char>{0x40, 0x22}));
}

TEST_F(RomAccess, SerialNumberCall) {
  KromServer krom;
  char out[17] = "junk";
  EXPECT_EQ(get_system_serial(out), -1);  // no serial: AL 86h with the carry
  EXPECT_EQ(logged.back(), "Read Serial Number - INT 15 command not supported on this machine\n");
  krom.rom->set_serial("");
  EXPECT_EQ(get_system_serial(out), 0);
  EXPECT_STREQ(out, "");
  krom.rom->set_serial("SGH1234567XYZ0123456");  // at most 16 characters
  EXPECT_EQ(get_system_serial(out), 0);
  EXPECT_STREQ(out, "SGH1234567XYZ012");
}

TEST_F(RomAccess, EisaCallsOnlyOnTheirKindOfMachine) {
  KromServer krom;
  krom.rom->set_slot(0, {0, 0, 0, 0x1AF4, 0x0001, 0x5001});
  krom.rom->set_function(0, 1, std::vector<unsigned char>(320, 0x5A));
  const int fd = torvex::dev_open(VQXHEALTH_KROM, O_RDWR);
  ASSERT_GE(fd, 0);
  all_reg_t regs;
  clear_all_regs(&regs);
  EXPECT_EQ(read_slot_config(0, &regs, fd, false), -1);
  EXPECT_EQ(logged.back(), "read_slot_config FAILED: eisa_ok = NOT_OK");
  EXPECT_EQ(krom.rom->calls(), 0);
  EXPECT_EQ(read_slot_config(0, &regs, fd, true), 0);
  EXPECT_EQ(regs.edx.data & 0xFFFF, 0x1AF4u);
  EXPECT_EQ(regs.esi.data & 0xFFFF, 0x5001u);
  std::vector<unsigned char> record(320);
  clear_all_regs(&regs);
  EXPECT_EQ(read_function_config(0, 1, record.data(), &regs, fd, true), 0);
  EXPECT_EQ(record[319], 0x5A);
  EXPECT_EQ(read_function_config(0, 1, record.data(), &regs, fd, false), -1);
  torvex::dev_close(fd);
  // E800h lacks bit 7 of AL: the driver refuses it.
  int bx = 0, cx = 0;
  EXPECT_EQ(get_isa_system_id(&bx, &cx, false), -1);
  EXPECT_EQ(logged.back(), "ISA System ID - INT 15 command failed\n");
  EXPECT_EQ(get_isa_system_id(&bx, &cx, true), -1);
}

}  // namespace
