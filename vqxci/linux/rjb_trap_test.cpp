// Board trap packet and its delivery in each board class.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/board/board_fixture.h"
#include "vqxci/linux/rjb_trap.h"
#include "vqxci/linux/smif.h"

namespace {

using torvex::sim::board::testing::BoardTest;
using vqxci::BoardTrapResult;
using vqxci::TrapVarbind;

// Guards g_lines, which the log callback appends to and the tests search and clear.
std::mutex g_mu;
std::vector<std::string> g_lines;
void capture(const char* line) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_lines.push_back(line);
}
int captured(const std::string& text) {
  std::lock_guard<std::mutex> lk(g_mu);
  int n = 0;
  // The comparison adds 1 for each line holding the text, however often it occurs within that
  // line.
  for (const auto& l : g_lines) n += l.find(text) != std::string::npos;
  return n;
}

uint32_t u32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// The two varbinds every peer trap starts with.
std::vector<TrapVarbind> peer_varbinds(const std::string& sysname, int flags) {
  TrapVarbind name;
  name.type = vqxci::kAsnOctetString;
  name.oid = {1, 3, 6, 1, 2, 1, 1, 5};
  name.bytes = sysname;
  TrapVarbind fl;
  fl.type = vqxci::kAsnInteger;
  fl.oid = {1, 3, 6, 1, 4, 1, 232, 11, 2, 11, 1};
  fl.integer = flags;
  return {name, fl};
}

TEST(RjbTrapPack, HeaderAndRecordsByteForByte) {
  auto vbs = peer_varbinds("srv", 5);
  TrapVarbind oidv;
  oidv.type = vqxci::kAsnObjectId;
  oidv.oid = {1, 2};
  oidv.oid_value = {1, 3, 6, 1, 4, 1, 232, 1};
  TrapVarbind ip;  // no record, not counted
  ip.type = vqxci::kAsnIpAddress;
  ip.oid = {1, 3};
  // The length is given because the zero bytes would otherwise end the string after its first
  // byte.
  ip.bytes = std::string("\x7f\0\0\x01", 4);
  TrapVarbind gauge;
  gauge.type = vqxci::kAsnGauge;
  gauge.oid = {9};
  // Fits the 64-bit field as a positive number; the low 32 bits must reach the packet unchanged.
  gauge.integer = 0xFFFFFFFF;
  TrapVarbind ticks;
  ticks.type = vqxci::kAsnTimeTicks;
  ticks.oid = {8};
  ticks.integer = 1234;
  vbs.insert(vbs.end(), {oidv, ip, gauge, ticks});

  uint8_t buf[vqxci::kTrapPacketBuffer];
  vqxci::TrapPackResult r;
  // An assertion that stops the test, since everything after it reads the packed buffer.
  ASSERT_TRUE(vqxci::rjb_trap_pack(6, 3041, vbs, buf, sizeof buf, &r));
  // sysName: 12 + 32 + 3; flags: 12 + 44 + 4; oid: 12 + 8 + 32; gauge, ticks: 12 + 4 + 4
  const size_t want = 52 + 47 + 60 + 52 + 20 + 20;
  EXPECT_EQ(r.length, want);
  EXPECT_EQ(r.records, 5);
  EXPECT_EQ(r.skipped, 1);
  // The length is 251, which fits in the low byte, and specific trap 3041 is 0x0BE1, hence E1 0B.
  // The count is 5 although six varbinds went in, as the address has no record.
  const uint8_t head[24] = {uint8_t(want), uint8_t(want >> 8), 0, 0, 14, 0, 0, 0, 6, 0, 0, 0,
                            0xE1, 0x0B, 0, 0, 5, 0, 0, 0, 7, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(buf, head, sizeof head));
  const uint32_t ent[7] = {1, 3, 6, 1, 4, 1, 232};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(u32(buf + 24 + 4 * i), ent[i]);
  const uint8_t* p = buf + 52;
  EXPECT_EQ(u32(p), 4u);
  EXPECT_EQ(u32(p + 4), 8u);
  EXPECT_EQ(u32(p + 8), 3u);
  EXPECT_EQ(u32(p + 12 + 4 * 7), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 44), 3), "srv");
  // Records are not padded: the 3-byte name makes this one 47 bytes long, so the next starts at
  // odd offset 99. That is why values are read byte by byte through u32.
  p += 47;
  EXPECT_EQ(u32(p), 2u);
  EXPECT_EQ(u32(p + 56), 5u);
  p += 60;
  EXPECT_EQ(u32(p), 6u);
  EXPECT_EQ(u32(p + 8), 32u);
  // The value starts after the 12-byte head and two sub-ids, at 20; index 6 of it is 232.
  EXPECT_EQ(u32(p + 20 + 4 * 6), 232u);
  p += 52;
  EXPECT_EQ(u32(p), 2u) << "a gauge travels as INTEGER";
  EXPECT_EQ(u32(p + 16), 0xFFFFFFFFu);
  p += 20;
  EXPECT_EQ(u32(p), 67u) << "time ticks keep their type";
  EXPECT_EQ(u32(p + 16), 1234u);
}

TEST(RjbTrapPack, TrapLargerThanTheBufferIsCutAtAVarbindBoundary) {
  vqxci::set_board_log(capture);
  auto vbs = peer_varbinds("srv", 0);
  TrapVarbind text;
  text.type = vqxci::kAsnOctetString;
  text.oid = {1, 3, 6, 1, 4, 1, 232, 3, 2, 5, 1, 1, 7};
  text.bytes = std::string(1000, 'x');
  for (int i = 0; i < 6; ++i) vbs.push_back(text);
  // The 64 bytes beyond the capacity passed to rjb_trap_pack keep the 0xEE pattern unless
  // something writes past the end.
  std::vector<uint8_t> buf(vqxci::kTrapPacketBuffer + 64, 0xEE);
  vqxci::TrapPackResult r;
  EXPECT_FALSE(vqxci::rjb_trap_pack(6, 7, vbs, buf.data(), vqxci::kTrapPacketBuffer, &r));
  // header 52 + 47 + 60 = 159; each text record is 12 + 52 + 1000 = 1064: three fit.
  EXPECT_EQ(r.records, 5);
  EXPECT_EQ(r.left_out, 3);
  // A fourth text record would end at 159 + 4 * 1064 = 4415, beyond the 4104 bytes of the buffer,
  // so the packet ends at 3351.
  EXPECT_EQ(r.length, 159u + 3 * 1064);
  // The length inside the packet must describe the cut packet too, as the receiver has only that
  // to go by.
  EXPECT_EQ(buf[0] | (buf[1] << 8), int(r.length));
  EXPECT_EQ(u32(buf.data() + 16), 5u);
  for (size_t i = vqxci::kTrapPacketBuffer; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "written past the buffer";
  EXPECT_EQ(captured("3 varbind(s) do not fit"), 1);
  vqxci::set_board_log(nullptr);
  // The cut packet still decodes cleanly.
  const std::string text_out = torvex::sim::board::decode_packet(
      torvex::sim::board::Bytes(buf.begin(), buf.begin() + r.length));
  EXPECT_NE(text_out.find("varbinds=5"), std::string::npos) << text_out;
  EXPECT_EQ(text_out.find("malformed"), std::string::npos) << text_out;
}

class BoardTrapTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    setenv("TORVEX_BOARD_ANSWER_MS", "1500", 1);  // ample on a loaded machine
    vqxci::set_board_log(capture);
    // The "no board" message is written once per process, so without this an earlier test could
    // use it up.
    vqxci::reset_board_trap_state();
    std::lock_guard<std::mutex> lk(g_mu);
    g_lines.clear();
  }
  void TearDown() override {
    vqxci::set_board_log(nullptr);
    unsetenv("TORVEX_BOARD_ANSWER_MS");
    BoardTest::TearDown();
  }
  // Sends a small two-varbind trap through a fresh detection. The packet is 52 + 49 + 60 = 161
  // bytes and fits the buffer, so the pack result is used only for its length.
  BoardTrapResult send(int specific) {
    uint8_t buf[vqxci::kTrapPacketBuffer];
    vqxci::TrapPackResult r;
    vqxci::rjb_trap_pack(6, specific, peer_varbinds("tvx01", 3), buf, sizeof buf, &r);
    return vqxci::board_send_trap(buf, r.length);
  }
};

TEST_F(BoardTrapTest, ReachesTheBoardInEachClassAndLeavesNothingOpen) {
  const std::string decoded =
      "trap generic=6 specific=6001 varbinds=2 enterprise=1.3.6.1.4.1.232: "
      "1.3.6.1.2.1.1.5=STRING:\"tvx01\" 1.3.6.1.4.1.232.11.2.11.1=INTEGER:3";
  // Taken before the first send, as the baseline that the count after all sends must return to.
  const int fds = settled_fds();
  for (int cls : {3, 4, 5}) {
    board().set_class(cls);
    board().clear_log();
    EXPECT_EQ(send(6001), BoardTrapResult::kDelivered) << "class " << cls;
    // Classes 3 and 4 log the packet under the event device and class 5 under the channel. With
    // the log cleared for each class, a count of 1 shows both the right route and no duplicate.
    EXPECT_EQ(log_count((cls == 5 ? "channel: " : "krid: ") + std::string("cmd 14 len 161 (161 bytes) ") + decoded), 1)
        << "class " << cls;
  }
  // Many traps: no descriptor, channel or open of a node stays behind.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(send(6002), BoardTrapResult::kDelivered);
  // The board is still class 5 from the last pass of the class loop, so the hundred sends went
  // over channels.
  EXPECT_EQ(settled_fds(), fds);
  EXPECT_EQ(nodes().open_count(), 0u);
  EXPECT_EQ(board().open_channels(), 0u);
  // Every message of the sender begins with this prefix in these tests; a successful delivery
  // writes none.
  EXPECT_EQ(captured("do_snmp_trap"), 0);
}

TEST_F(BoardTrapTest, NoBoardIsReportedOncePerProcess) {
  board().set_class(0);
  EXPECT_EQ(send(1), BoardTrapResult::kNoBoard);
  EXPECT_EQ(send(2), BoardTrapResult::kNoBoard);
  // Both sends return kNoBoard, but only the first one writes the line.
  EXPECT_EQ(captured("do_snmp_trap: Open /dev/vqxhealth/krid failed, traps will not be send over "
                     "Remote Vistrel Board.\n"),
            1);
}

TEST_F(BoardTrapTest, ErrorAnswersAndFailures) {
  struct Case {
    const char* name;
    int cls;
    void (*setup)(torvex::sim::board::Board&);
    BoardTrapResult result;
    const char* message;
  } cases[] = {
      {"channel error reply", 5, [](auto& b) { b.set_error(17); }, BoardTrapResult::kErrorReply,
       "do_snmp_trap: Error Response received from Remote Vistrel Board.\n"},
      {"event device error reply", 3, [](auto& b) { b.set_error(17); }, BoardTrapResult::kErrorReply,
       "do_snmp_trap: Error Response received from Remote Vistrel Board.\n"},
      {"event device failing", 4, [](auto& b) { b.set_fail(true); }, BoardTrapResult::kSendFailed,
       "do_snmp_trap: send trap over Remote Vistrel Board failed.\n"},
      {"channel never answers", 5, [](auto& b) { b.set_silent(true); }, BoardTrapResult::kNoAnswer,
       "do_snmp_trap: no answer from Remote Vistrel Board within 1500 ms.\n"},
      {"event device never answers", 3,
       [](auto& b) {
         b.set_silent(true);
         // Silence on the event device ends with the device's own timeout, so the sender sees a
         // failed request and returns kSendFailed. kNoAnswer is the result for a silent channel.
         b.set_krid_timeout_ms(200);
       },
       BoardTrapResult::kSendFailed, "do_snmp_trap: send trap over Remote Vistrel Board failed.\n"},
  };
  const int fds = settled_fds();
  for (const auto& c : cases) {
    board().set_class(c.cls);
    // The cases share one board, so the faults of the previous case are taken off before this case
    // sets its own.
    board().set_error(0);
    board().set_fail(false);
    board().set_silent(false);
    board().set_busy(0);
    c.setup(board());
    {
      std::lock_guard<std::mutex> lk(g_mu);
      // Some cases expect the same text, so lines kept from an earlier case would spoil the count
      // of 1.
      g_lines.clear();
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(send(9), c.result) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << c.name << ": bounded";
    EXPECT_EQ(captured(c.message), 1) << c.name;
  }
  // The failing paths must also close whatever detection opened.
  EXPECT_EQ(settled_fds(), fds);
}

TEST_F(BoardTrapTest, AdapterResetWhileWaitingForTheAnswerEndsTheWait) {
  board().set_class(5);
  board().set_silent(true);
  // Replaces the 1500 ms from SetUp, so that a wait ended by the reset can be told from one that
  // ran out; TearDown removes the variable.
  setenv("TORVEX_BOARD_ANSWER_MS", "5000", 1);
  // The reset comes once the sender's channel exists (and its packet is taken).
  std::thread resetter([&] {
    // Polls for at least 4 seconds in all, then goes on even if no channel appeared, so the thread
    // cannot hang the test.
    for (int i = 0; i < 2000 && board().open_channels() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Gives the sender time to get its packet out and begin waiting; a reset before that would
    // exercise the send instead of the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    board().reset_adapter();
  });
  const auto t0 = std::chrono::steady_clock::now();
  // A non-fatal check on purpose of control flow: returning here with the thread unjoined would
  // end the process through std::terminate.
  EXPECT_EQ(send(1), BoardTrapResult::kSendFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << "well before the 5 s bound";
  resetter.join();
  EXPECT_EQ(captured("do_snmp_trap: send trap over Remote Vistrel Board failed.\n"), 1);
}

}  // namespace
