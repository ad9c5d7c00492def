// Channel calls against the simulated board.
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sim/board/board_fixture.h"
#include "vqxci/linux/smif.h"
#include "vqxci/linux/vqxci.h"

namespace {

using torvex::sim::board::Bytes;
using torvex::sim::board::Path;
using torvex::sim::board::testing::BoardTest;

// Runs the library's public calls against the board supplied by BoardTest. Tests start from
// create, which leaves the channel's key in key_ so that a second handle can be opened on it.
class ChannelTest : public BoardTest {
 protected:
  // A failed create is recorded as a test failure and gives back null, so tests that go on to use
  // the handle may assert on it. Each call overwrites key_ with the newest channel's key.
  VQXCIHANDLE create(uint32_t sends = 10, uint32_t size = 4096, uint32_t recvs = 10) {
    VQXCIHANDLE h = nullptr;
    EXPECT_EQ(VqxCiCreate(&key_, &h, sends, size, recvs, size, VqxCiPriorityNormal, nullptr), VqxCiSuccess);
    return h;
  }
  // Waits for one answer (the board works asynchronously).
  VQXCILENGTH recv(VQXCIHANDLE h, void* buf, VQXCILENGTH len, VQXCISTATUS* st) {
    // An upper bound in milliseconds for the single wait that VqxCiRecv makes; an answer already
    // on the ring is returned without waiting.
    VQXCITIMEOUT wait = 2000;
    return VqxCiRecv(h, buf, len, st, &wait);
  }
  VQXCIKEY key_{};
};

TEST_F(ChannelTest, StatusRequestRoundTripAndASecondProcessOpensTheChannelByKey) {
  VQXCIHANDLE h = create();
  ASSERT_NE(h, nullptr);
  // The 7 is the sequence number that the reply is expected to carry back.
  smif_pkthdr req{8, 7, SMIF_CMD_STATUS, 0};
  // 99 is no defined status, so the success seen below must have been written by the call.
  VQXCISTATUS st = 99;
  EXPECT_EQ(VqxCiSend(h, &req, sizeof req, &st, nullptr), 8u);
  EXPECT_EQ(st, VqxCiSuccess);
  // The ring counts lengths in 8-byte units: the 100-byte answer arrives as
  // 104 bytes.
  union {
    // Lets the received bytes be read as a reply while leaving room for the rounding: (100 + 7) /
    // 8 = 13 units, or 104 bytes.
    pkt_8002 reply;
    uint8_t bytes[104];
  } u{};
  pkt_8002& reply = u.reply;
  EXPECT_EQ(recv(h, u.bytes, sizeof u.bytes, &st), 104u);
  EXPECT_EQ(st, VqxCiSuccess);
  // Polls without a wait: one request gives exactly one answer, so the ring is empty again.
  EXPECT_EQ(VqxCiRecv(h, u.bytes, 100, &st, nullptr), 0u);
  EXPECT_EQ(st, VqxCiErrFifoEmpty);
  EXPECT_EQ(reply.header.command, SMIF_CMD_STATUS | SMIF_REPLY_BIT);
  EXPECT_EQ(reply.header.sequence, 7);
  EXPECT_STREQ(reply.board_serial_number, "TVXSIM000001");

  // The key opens the same channel: what one handle sends the other can read.
  VQXCIHANDLE h2 = nullptr;
  ASSERT_EQ(VqxCiOpen(&key_, &h2), VqxCiSuccess);
  EXPECT_EQ(h2->Ccb.ChannelNumber, h->Ccb.ChannelNumber);
  EXPECT_EQ(VqxCiSend(h2, &req, sizeof req, &st, nullptr), 8u);
  // The same 104-byte answer into a 100-byte buffer is cut, and is read through the handle that
  // did not send the request.
  EXPECT_EQ(recv(h, u.bytes, 100, &st), 100u);
  EXPECT_EQ(st, VqxCiErrPartialTransfer);
  EXPECT_EQ(board().open_channels(), 1u);
  VqxCiClose(h);
  EXPECT_EQ(board().open_channels(), 1u) << "still open through the second handle";
  VqxCiClose(h2);
  // The board notices the last close on its own time, so this polls for up to 2000 * 5 ms = 10
  // seconds.
  for (int i = 0; i < 2000 && board().open_channels() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(board().open_channels(), 0u);

  // A key whose channel is gone, or a made-up one, does not open.
  EXPECT_EQ(VqxCiOpen(&key_, &h2), VqxCiErrBadConnection);
  // connect clears the handle before it tries anything, so the old value of h2 does not survive a
  // failed open.
  EXPECT_EQ(h2, nullptr);
}

TEST_F(ChannelTest, OversizedSendIsCutToTheDescriptorAndReports22) {
  VQXCIHANDLE h = create(10, 4096, 10);
  std::vector<uint8_t> big(5000, 0);
  // Byte 4 is the low byte of the command; 0x77 is the 119 in the log line checked below.
  big[4] = 0x77;  // an unknown command: the board answers with an error reply
  VQXCISTATUS st = 0;
  EXPECT_EQ(VqxCiSend(h, big.data(), 5000, &st, nullptr), 4096u);
  EXPECT_EQ(st, VqxCiErrPartialTransfer);
  uint8_t answer[12];
  // The answer itself is not checked. Waiting for it gives the board time to handle the packet
  // before its log is read.
  recv(h, answer, sizeof answer, &st);
  EXPECT_EQ(log_count("cmd 119 len 0 (4096 bytes)"), 1);
  VqxCiClose(h);
}

TEST_F(ChannelTest, ShortReceiveBufferCutsThePacketAndReturnsTheWholeDescriptor) {
  board().add_command(0x40, "forty", [](const Bytes& req, Path) -> std::optional<Bytes> {
    // The 28 payload bytes follow a 12-byte reply header.
    return torvex::sim::board::make_reply(req, 0x8040, 0, Bytes(28, 0xAB));  // 40 bytes
  });
  // Two receive descriptors: more exchanges than that only work when every
  // descriptor goes back to the ring.
  VQXCIHANDLE h = create(2, 128, 2);
  for (int i = 0; i < 6; ++i) {
    smif_pkthdr req{8, 0, 0x40, 0};
    VQXCISTATUS st = 0;
    ASSERT_EQ(VqxCiSend(h, &req, sizeof req, &st, nullptr), 8u) << i;
    uint8_t buf[12];
    // Of the 40 bytes offered, 12 fit the buffer, just enough for the header whose command is
    // checked below.
    EXPECT_EQ(recv(h, buf, sizeof buf, &st), 12u) << i;
    EXPECT_EQ(st, VqxCiErrPartialTransfer) << i;
    // The command is stored low byte first at offsets 4 and 5.
    EXPECT_EQ(buf[4] | (buf[5] << 8), 0x8040) << i;
  }
  VqxCiClose(h);
}

TEST_F(ChannelTest, PollingOnlyAndEmptyRing) {
  VQXCIHANDLE h = create();
  smif_pkthdr req{8, 0, SMIF_CMD_STATUS, 0};
  VQXCISTATUS st = 0;
  VQXCITIMEOUT wait = 100;
  // A non-null wait time is enough to have the send refused; its value is not looked at.
  EXPECT_EQ(VqxCiSend(h, &req, sizeof req, &st, &wait), 0u);
  EXPECT_EQ(st, VqxCiErrUnableToWait);

  uint8_t buf[16];
  EXPECT_EQ(VqxCiRecv(h, buf, sizeof buf, &st, nullptr), 0u);
  EXPECT_EQ(st, VqxCiErrFifoEmpty);
  const auto t0 = std::chrono::steady_clock::now();
  wait = 150;
  EXPECT_EQ(VqxCiRecv(h, buf, sizeof buf, &st, &wait), 0u);
  EXPECT_EQ(st, VqxCiErrFifoEmpty);
  // Slightly below the 150 ms asked for, to leave room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140)) << "one wait was made";
  // Checked after the wait above, so a packet sent by mistake would have had time to show up in
  // the log.
  EXPECT_EQ(log_count("cmd 2 "), 0) << "the send with a wait time sent nothing";
  VqxCiClose(h);
}

TEST_F(ChannelTest, AdapterResetDisconnectsTheChannelUntilItIsCreatedAgain) {
  VQXCIHANDLE h = create();
  board().reset_adapter();
  smif_pkthdr req{8, 0, SMIF_CMD_STATUS, 0};
  VQXCISTATUS st = 0;
  EXPECT_EQ(VqxCiSend(h, &req, sizeof req, &st, nullptr), 0u);
  EXPECT_EQ(st, VqxCiErrChannelDisconnected);
  uint8_t buf[16];
  // Receive also prints a line on stderr after a reset, which send does not, so only this call is
  // captured.
  testing::internal::CaptureStderr();
  VqxCiRecv(h, buf, sizeof buf, &st, nullptr);
  EXPECT_EQ(st, VqxCiErrChannelDisconnected);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "***Channel Reset\n");
  VQXCIHANDLE h2 = nullptr;
  // The key still names the channel from before the reset, and opening it reports the reset rather
  // than a bad connection.
  EXPECT_EQ(VqxCiOpen(&key_, &h2), VqxCiErrChannelDisconnected);
  VqxCiClose(h);

  VQXCIHANDLE fresh = create();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(VqxCiSend(fresh, &req, sizeof req, &st, nullptr), 8u);
  EXPECT_EQ(st, VqxCiSuccess);
  VqxCiClose(fresh);
}

TEST_F(ChannelTest, CreateAndOpenFailures) {
  // A non-null start value, so that the null checks below prove the failed create cleared it.
  VQXCIHANDLE h = reinterpret_cast<VQXCIHANDLE>(0x1);
  struct Case {
    uint32_t sends, send_size, recvs, recv_size;
    // Each row has one value out of range: a count of 0 or above 4096, or a size of 0 or above
    // 4096.
    VQXCISTATUS status;
  } cases[] = {
      {0, 4096, 10, 4096, VqxCiErrBadDescriptorCount},
      {4097, 128, 10, 4096, VqxCiErrBadDescriptorCount},
      {10, 4097, 10, 4096, VqxCiErrBadDescriptorSize},
      {10, 4096, 10, 0, VqxCiErrBadDescriptorSize},
  };
  const int fds = settled_fds();
  for (const auto& c : cases) {
    EXPECT_EQ(VqxCiCreate(nullptr, &h, c.sends, c.send_size, c.recvs, c.recv_size, 0, nullptr), c.status);
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_EQ(settled_fds(), fds) << "a failed create closes the device";

  // The missing key is reported before the device is opened, so this result does not depend on the
  // driver.
  EXPECT_EQ(VqxCiOpen(nullptr, &h), VqxCiErrNoKeySpecified);
  // From here on the device cannot be opened, and both calls stop before making any request.
  board().set_nodes(false, false);
  EXPECT_EQ(VqxCiCreate(nullptr, &h, 10, 4096, 10, 4096, 0, nullptr), VqxCiErrNoDriver);
  EXPECT_EQ(VqxCiOpen(&key_, &h), VqxCiErrNoDriver);
  EXPECT_EQ(VqxCiClose(nullptr), VqxCiSuccess);
}

// Shared memory segments mapped into this process (the library's and the
// board's mappings of each channel).
int mapped_segments() {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  // Linux lists System V segments in this file under names that contain SYSV; each matching line
  // adds one.
  for (std::string line; std::getline(maps, line);) n += line.find("SYSV") != std::string::npos;
  return n;
}

TEST_F(ChannelTest, ManyChannelsComeAndGoWithoutLeavingDescriptorsOrSegments) {
  // Both counts are taken before the first channel exists and serve as the baseline for the end of
  // the test.
  const int fds = settled_fds();
  const int segments = mapped_segments();
  for (int i = 0; i < 50; ++i) {
    VQXCIHANDLE h = create(3, 4096, 3);
    ASSERT_NE(h, nullptr);
    VqxCiClose(h);
  }
  // Closing a handle closes its device descriptor within the call, whereas the channel and the
  // board's mapping go away later and are polled for.
  EXPECT_EQ(settled_fds(), fds);
  // Generous bounds: on a loaded machine the board's worker runs late.
  for (int i = 0; i < 2000 && board().open_channels() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(board().open_channels(), 0u);
  // The board's worker lets go of a closed channel's mapping after its last look.
  for (int i = 0; i < 2000 && mapped_segments() != segments; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(mapped_segments(), segments);
}

}  // namespace
