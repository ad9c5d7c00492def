#include "server/rom/rom.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <memory>
#include <thread>
#include <vector>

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

}  // namespace
