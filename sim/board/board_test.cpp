// The board's own answers: command table, malformed packets, generations.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/devseam/devseam.h"

#include "sim/board/board_fixture.h"
#include "vqxci/linux/board_abi.h"
#include "vqxci/linux/smif.h"

namespace {

using torvex::sim::board::Bytes;
using torvex::sim::board::Path;
using torvex::sim::board::testing::BoardTest;

uint16_t cmd(const Bytes& r) { return r[4] | (r[5] << 8); }
uint32_t err(const Bytes& r) { return r[8] | (r[9] << 8) | (r[10] << 16) | (uint32_t(r[11]) << 24); }

TEST_F(BoardTest, AnswersFromTheCommandTable) {
  struct Case {
    const char* name;
    Bytes request;
    uint16_t command;
    uint32_t errcode;
    size_t size;
  } cases[] = {
      {"status", {8, 0, 5, 0, 2, 0, 0, 0}, 0x8002, 0, 100},
      {"unknown command", {8, 0, 0, 0, 0x99, 0, 0, 0}, 0xFFFF, 1, 12},
      {"no header", {3, 0, 0}, 0xFFFF, 1, 12},
      // a trap whose only record claims more bytes than the packet has
      {"malformed trap",
       [] {
         Bytes t(64, 0);
         t[0] = 64; t[4] = 14; t[16] = 1; t[20] = 7; t[52] = 2; t[56] = 200;
         return t;
       }(),
       0xFFFF, 2, 12},
  };
  for (const auto& c : cases) {
    auto r = board().handle(c.request, Path::kEventDevice);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(cmd(*r), c.command) << c.name;
    EXPECT_EQ(err(*r), c.errcode) << c.name;
    EXPECT_EQ(r->size(), c.size) << c.name;
  }
  EXPECT_EQ(log_count("record 1 cut"), 1);

  board().set_tvb(false);
  EXPECT_EQ(board().handle(cases[0].request, Path::kChannel)->size(), 60u) << "pzk status answer";
  board().add_command(0x99, "test", [](const Bytes& req, Path) -> std::optional<Bytes> {
    return torvex::sim::board::make_reply(req, 0x8099, 0);
  });
  EXPECT_EQ(cmd(*board().handle(cases[1].request, Path::kChannel)), 0x8099) << "commands can be added";
  board().set_silent(true);
  EXPECT_FALSE(board().handle(cases[0].request, Path::kChannel));
}

TEST_F(BoardTest, EventDeviceInterfaceRequests) {
  board().set_class(4);
  board().set_tvb(false);
  const int fd = torvex::dev_open(kKridDevice, O_RDWR);
  ASSERT_GE(fd, 0);
  uint32_t words[3] = {};
  ioctl_arg_type a{};
  a.resp_cmd = words;
  a.resp_length = sizeof words;
  ASSERT_EQ(torvex::dev_ioctl(fd, RJB_GETSMIF, static_cast<void*>(&a)), 0);
  EXPECT_EQ(words[2], 0x10000u) << "pzk firmware flag";
  uint32_t word = words[0] | 0x15;
  ioctl_arg_type set{};
  set.in_cmd = &word;
  set.cmd_length = 4;
  ASSERT_EQ(torvex::dev_ioctl(fd, RJB_SETSMIF, static_cast<void*>(&set)), 0);
  a.resp_length = sizeof words;
  ASSERT_EQ(torvex::dev_ioctl(fd, RJB_GETSMIF, static_cast<void*>(&a)), 0);
  EXPECT_EQ(words[0], 0x15u);

  // A packet the board hands to the host is fetched with RJB_GETPKT, cut to
  // the caller's buffer.
  board().deliver_to_host(Bytes{20, 0, 0, 0, 0x21, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  uint8_t in[4] = {}, out[16] = {};
  ioctl_arg_type g{};
  g.in_cmd = in;
  g.cmd_length = 4;
  g.resp_cmd = out;
  g.resp_length = sizeof out;
  ASSERT_EQ(torvex::dev_ioctl(fd, RJB_GETPKT, static_cast<void*>(&g)), 0);
  EXPECT_EQ(g.resp_length, 16);
  EXPECT_EQ(out[4], 0x21);

  // Bad pointers fail the request, not the board.
  ioctl_arg_type bad{};
  bad.in_cmd = reinterpret_cast<void*>(0x10);
  bad.cmd_length = 8;
  EXPECT_EQ(torvex::dev_ioctl(fd, RJB_SENDPKT, static_cast<void*>(&bad)), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(torvex::dev_ioctl(fd, 0x5A06, 0ul), -1);
  torvex::dev_close(fd);
}

TEST_F(BoardTest, FirmwareWriteBackResetAndAfterCount) {
  // A write-back changes only the bits the host may change, and sets the
  // clock from a non-zero date-time word.
  Bytes wb(100, 0);
  wb[0] = 100, wb[4] = SMIF_CMD_WRITEBACK;
  wb[12] = 0x40, wb[13] = 0xFF;  // asks for every bit but 0x01, 0x02, 0x04, 0x80 ...
  wb[26] = 0x21, wb[27] = 0x43, wb[28] = 0x65, wb[29] = 0x07;
  ASSERT_EQ(cmd(*board().handle(wb, Path::kEventDevice)), 0x8003);
  EXPECT_EQ(board().firmware().status_word, 0x00F8) << "0x01 cleared, 0x40 set, the rest kept";
  EXPECT_EQ(board().firmware().clock, 0x07654321u);
  wb[26] = wb[27] = wb[28] = wb[29] = 0;
  board().handle(wb, Path::kChannel);
  EXPECT_EQ(board().firmware().clock, 0x07654321u) << "a zero word leaves the clock";

  // A reset without the confirmation text is refused.
  Bytes reset(16, 0);
  reset[0] = 16, reset[4] = SMIF_CMD_RESET;
  EXPECT_EQ(cmd(*board().handle(reset, Path::kChannel)), 0xFFFF);
  std::memcpy(reset.data() + 8, SMIF_RESET_CONFIRM, sizeof SMIF_RESET_CONFIRM);
  EXPECT_EQ(cmd(*board().handle(reset, Path::kChannel)), 0x8017);
  EXPECT_EQ(board().firmware().command_resets, 1);

  // The next two packets are answered, then the board falls silent.
  const Bytes status{8, 0, 0, 0, 2, 0, 0, 0};
  board().set_after(2, "silent");
  EXPECT_TRUE(board().handle(status, Path::kChannel));
  EXPECT_TRUE(board().handle(status, Path::kChannel));
  EXPECT_FALSE(board().handle(status, Path::kChannel));
  EXPECT_EQ(log_count("board turns silent"), 1);

  // Counted from the packet after the next DNS request (61), and only status
  // requests count: the status requests before it, the DNS request itself,
  // a packet of another command and then one status request are answered;
  // the packet after that is not.
  board().set_silent(false);
  const Bytes dns{8, 0, 0, 0, 61, 0, 0, 0}, info{8, 0, 0, 0, 4, 0, 0, 0};
  board().set_after(1, "fail", 61, 2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(board().handle(status, Path::kChannel)) << i;
  EXPECT_TRUE(board().handle(dns, Path::kChannel));
  EXPECT_TRUE(board().handle(info, Path::kChannel));
  EXPECT_TRUE(board().handle(status, Path::kChannel));
  EXPECT_FALSE(board().handle(info, Path::kChannel));
  EXPECT_EQ(log_count("board turns fail"), 1);
}

}  // namespace

namespace {

int sem(int fd, unsigned long request, vqxci_sem_arg& a) {
  return torvex::dev_ioctl(fd, request, static_cast<void*>(&a));
}

// The channel driver's counting semaphores: timed downs, lock downs given back
// when their descriptor closes, and a set that goes with its creator's
// descriptor waking its waiters.
TEST_F(BoardTest, SemaphoreSets) {
  const int creator = torvex::dev_open(kVqxciDevice, O_RDWR);
  const int user = torvex::dev_open(kVqxciDevice, O_RDWR);
  ASSERT_GE(creator, 0);
  ASSERT_GE(user, 0);
  vqxci_sem_arg a{0, 100, 0};
  ASSERT_EQ(sem(creator, VQXCI_SEM_CREATE, a), 0);
  ASSERT_EQ(a.value, 0);
  const int set = a.set;
  ASSERT_NE(set, 0);

  a = {set, 1, 0};
  ASSERT_EQ(sem(user, VQXCI_SEM_DOWN_TIMED, (a = {set, 1, 50})), 0);
  EXPECT_EQ(a.value, 1);  // nothing to take: the time limit passed
  a = {set, 1, 2};
  ASSERT_EQ(sem(creator, VQXCI_SEM_SET, a), 0);
  ASSERT_EQ(sem(user, VQXCI_SEM_DOWN, (a = {set, 1, VQXCI_SEM_LOCK})), 0);
  EXPECT_EQ(a.value, 0);
  ASSERT_EQ(sem(user, VQXCI_SEM_DOWN, (a = {set, 1, VQXCI_SEM_LOCK})), 0);
  ASSERT_EQ(sem(user, VQXCI_SEM_UP, (a = {set, 1, VQXCI_SEM_LOCK})), 0);  // one given back
  EXPECT_EQ(board().semaphore_value(set, 1), 1);
  // The holder dies: the lock it still held comes back.
  torvex::dev_close(user);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 400 && board().semaphore_value(set, 1) != 2; ++i) usleep(5000);
    return board().semaphore_value(set, 1) == 2;
  }());
  EXPECT_EQ(sem(creator, VQXCI_SEM_DOWN, (a = {set, 100, 0})), -1);  // no such index
  EXPECT_EQ(errno, EINVAL);

  // A waiter on the set wakes with a negative result when the creator goes.
  const int waiter = torvex::dev_open(kVqxciDevice, O_RDWR);
  int result = 0, rc = 0;
  std::thread t([&] {
    vqxci_sem_arg w{set, 5, 0};
    rc = sem(waiter, VQXCI_SEM_DOWN, w);
    result = w.value;
  });
  usleep(50000);
  torvex::dev_close(creator);
  t.join();
  EXPECT_EQ(rc, 0);
  EXPECT_LT(result, 0);
  EXPECT_EQ(board().semaphore_sets(), 0u);
  EXPECT_EQ(sem(waiter, VQXCI_SEM_UP, (a = {set, 1, 0})), -1);
  torvex::dev_close(waiter);
}

}  // namespace
