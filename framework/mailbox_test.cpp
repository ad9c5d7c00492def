// Package queue tests. The executable runs in a private IPC namespace.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "framework/cipc.h"
#include "framework/package.h"
#include "platform/testing/temp_root.h"

namespace {

// Gives each test a new queue for package_storage under a temporary root of its own. The directory
// is made first because the queue key depends on that path, and no queue can be made without it.
class MailboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root.path("/opt/torvex/storage"));
    queue = vqx_msgget_for(package_storage);
    ASSERT_GE(queue, 0);
  }
  void TearDown() override {
    // System V queues outlive the process, so the queue must be removed by hand. Tests that
    // replace or remove the queue keep this member in step; -1 means that nothing is left to
    // remove.
    if (queue >= 0) msgctl(queue, IPC_RMID, nullptr);
  }
  // Asks the kernel directly, so counts are checked independently of the vqx_ calls under test. A
  // queue that is gone fails the calling test here.
  msqid_ds stat() const {
    msqid_ds ds{};
    EXPECT_EQ(msgctl(queue, IPC_STAT, &ds), 0);
    return ds;
  }

  torvex::testing::TempRoot root;
  int queue = -1;
};

TEST_F(MailboxTest, HeaderOnlyPacketQueuesTwentyBytesAndArrivesWhole) {
  set_own_mbox(4242);
  packet_t out{};
  ASSERT_EQ(send_msg(queue, C_PING, &out, PKT_HDR_LEN, 77, 1234), 0);
  // Exactly the stated length is queued as message text.
  EXPECT_EQ(stat().msg_cbytes, 20u);

  packet_t in;
  // The 0xAB fill ensures that the values checked below come from the receive and not from zeroed
  // memory.
  std::memset(&in, 0xAB, sizeof in);
  ASSERT_EQ(vqx_msgrcv(queue, 1234, &in, AGENT_RCV_TEXT, VQX_NOWAIT), 20);
  EXPECT_EQ(in.type, 1234);
  EXPECT_EQ(in.mbox, queue);
  EXPECT_EQ(in.rettype, 4242);
  EXPECT_EQ(in.msgseqid, 77u);
  int32_t op;
  // Reads the opcode by offset to pin the packet layout: bytes 16 to 19 are the last of the 20
  // header bytes.
  std::memcpy(&op, reinterpret_cast<char*>(&in) + 16, 4);
  EXPECT_EQ(op, C_PING);
  // The override is process-wide, so it is undone here for later tests; -1 makes own_mbox() answer
  // the process id again.
  set_own_mbox(-1);
  EXPECT_EQ(own_mbox(), getpid());
}

TEST_F(MailboxTest, PayloadBytesTravelAtTheirOffsets) {
  packet_t out{};
  const char name[] = "zagtestd";
  std::memcpy(out.msg, name, sizeof name);
  // The 8 characters plus 21 give 29 bytes: 20 of header, 8 of text and 1 for the NUL.
  const int len = static_cast<int>(std::strlen(name)) + 21;
  ASSERT_EQ(send_msg(queue, C_CONNECT, &out, len, 1, PEER_MBOX), 0);
  packet_t in{};
  ASSERT_EQ(vqx_msgrcv(queue, PEER_MBOX, &in, PEER_RCV_TEXT, VQX_NOWAIT), len);
  EXPECT_STREQ(in.msg, "zagtestd");
  EXPECT_EQ(in.opcode, C_CONNECT);
}

TEST_F(MailboxTest, EachReceiverTakesOnlyItsOwnMailbox) {
  packet_t p{};
  // The packet for the other mailbox is queued first, so a receive that went by arrival order
  // would fetch C_TRAP and fail.
  ASSERT_EQ(send_msg(queue, C_TRAP, &p, PKT_HDR_LEN, 1, PEER_MBOX), 0);
  ASSERT_EQ(send_msg(queue, C_SET, &p, PKT_HDR_LEN, 2, 555), 0);
  packet_t in{};
  ASSERT_EQ(vqx_msgrcv(queue, 555, &in, AGENT_RCV_TEXT, VQX_NOWAIT), 20);
  EXPECT_EQ(in.opcode, C_SET);
  EXPECT_EQ(vqx_msgrcv(queue, 555, &in, AGENT_RCV_TEXT, VQX_NOWAIT), 0);
  // The peer's packet is still there for the peer.
  EXPECT_EQ(stat().msg_qnum, 1u);
  ASSERT_EQ(vqx_msgrcv(queue, PEER_MBOX, &in, PEER_RCV_TEXT, VQX_NOWAIT), 20);
  EXPECT_EQ(in.opcode, C_TRAP);
}

// The handler must exist although it does nothing: by default SIGALRM ends the process, and an
// ignored signal would not interrupt the wait.
void on_alarm(int) {}

TEST_F(MailboxTest, ReceiveInterruptedBySignalReturnsNothingNotError) {
  struct sigaction sa{}, old{};
  sa.sa_handler = on_alarm;  // no SA_RESTART: the receive is interrupted
  sigaction(SIGALRM, &sa, &old);
  itimerval t{};
  // Fires once after 50 ms. Nothing is sent to mailbox 999, so only the signal can end the waiting
  // receive.
  t.it_value.tv_usec = 50000;
  setitimer(ITIMER_REAL, &t, nullptr);
  packet_t in{};
  EXPECT_EQ(vqx_msgrcv(queue, 999, &in, AGENT_RCV_TEXT, VQX_WAIT), 0);
  sigaction(SIGALRM, &old, nullptr);
}

TEST_F(MailboxTest, SendKeepsThePendingAlarm) {
  alarm(100);
  packet_t p{};
  ASSERT_EQ(send_msg(queue, C_PING, &p, PKT_HDR_LEN, 1, 5), 0);
  // alarm(0) cancels the alarm and returns its remaining seconds. Near 100 means the send neither
  // replaced nor cancelled it; the margin covers elapsed time and rounding.
  const unsigned left = alarm(0);
  EXPECT_GE(left, 98u);
  EXPECT_LE(left, 100u);
}

TEST_F(MailboxTest, LengthsOutsideWhatAnyoneReceivesAreRefused) {
  packet_t p{};
  p.type = 7;
  // 19 is one byte short of the header and PKT_MAX_LEN + 1 is one byte too long. errno is cleared
  // each round so that an earlier EINVAL cannot satisfy the check.
  for (int len : {-1, 0, 19, PKT_MAX_LEN + 1}) {
    errno = 0;
    EXPECT_EQ(vqx_msgsnd(queue, &p, len), -1) << len;
    EXPECT_EQ(errno, EINVAL) << len;
  }
  EXPECT_EQ(stat().msg_qnum, 0u);
  ASSERT_EQ(vqx_msgsnd(queue, &p, PKT_MAX_LEN), PKT_MAX_LEN);
  packet_t in{};
  EXPECT_EQ(vqx_msgrcv(queue, 7, &in, PEER_RCV_TEXT, VQX_NOWAIT), PKT_MAX_LEN);
}

TEST_F(MailboxTest, SendToAFullQueueGivesUpAfterItsWait) {
  packet_t p{};
  p.type = 3;
  // Stops as soon as one more packet of full length would exceed the byte limit, so the filling
  // itself does not have to wait for room.
  while (stat().msg_cbytes + PKT_MAX_LEN <= stat().msg_qbytes)
    ASSERT_EQ(vqx_msgsnd(queue, &p, PKT_MAX_LEN), PKT_MAX_LEN);
  setenv("TORVEX_MSGSND_WAIT_MS", "100", 1);
  const auto t0 = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(vqx_msgsnd(queue, &p, PKT_MAX_LEN), -1);
  EXPECT_EQ(errno, EAGAIN);
  const auto waited = std::chrono::steady_clock::now() - t0;
  unsetenv("TORVEX_MSGSND_WAIT_MS");
  // The lower bound proves that the send waited for its 100 ms instead of failing at once, the
  // upper one that it did not block for good.
  EXPECT_GE(waited, std::chrono::milliseconds(95));
  EXPECT_LT(waited, std::chrono::seconds(3));
}

TEST_F(MailboxTest, OversizedMessageFailsTheReceiveAndDoesNotBlockTheMailbox) {
  packet_t p{};
  // One byte more than the agent's receive accepts. The packet with sequence number 2 behind it
  // must still arrive, so the failed receive has to take the long one off the queue.
  ASSERT_EQ(send_msg(queue, C_SET, &p, AGENT_RCV_TEXT + 1, 1, 9), 0);
  ASSERT_EQ(send_msg(queue, C_PING, &p, PKT_HDR_LEN, 2, 9), 0);
  packet_t in{};
  errno = 0;
  EXPECT_EQ(vqx_msgrcv(queue, 9, &in, AGENT_RCV_TEXT, VQX_NOWAIT), -1);
  EXPECT_EQ(errno, E2BIG);
  ASSERT_EQ(vqx_msgrcv(queue, 9, &in, AGENT_RCV_TEXT, VQX_NOWAIT), 20);
  EXPECT_EQ(in.msgseqid, 2u);
}

TEST_F(MailboxTest, ControlCommandsOtherThanRemoveDoNothing) {
  EXPECT_EQ(vqx_msgctl(queue, 2), 0);
  stat();  // still there
  EXPECT_EQ(vqx_msgctl(queue, 1), 0);
  msqid_ds ds{};
  EXPECT_EQ(msgctl(queue, IPC_STAT, &ds), -1);
  // The queue is already removed, so TearDown must not try again.
  queue = -1;
}

TEST_F(MailboxTest, CreatingAgainLeavesOneFreshEmptyQueueWithRaisedLimit) {
  packet_t p{};
  // The message left here makes the later count of 0 meaningful: a reused queue would still hold
  // it.
  ASSERT_EQ(send_msg(queue, C_TRAP, &p, PKT_HDR_LEN, 1, PEER_MBOX), 0);
  const int old = queue;
  ::testing::internal::CaptureStderr();
  queue = vqx_msgget();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_GE(queue, 0);
  msqid_ds ds{};
  EXPECT_EQ(msgctl(old, IPC_STAT, &ds), -1);  // the old queue is gone
  const msqid_ds now = stat();
  EXPECT_EQ(now.msg_qnum, 0u);
  // Raised by 4096 over the system default where the process may go past it
  // (CAP_SYS_RESOURCE); without that the queue keeps the default, and that is
  // no failure to log.
  unsigned long mnb = 16384;
  if (FILE* f = std::fopen("/proc/sys/kernel/msgmnb", "r")) {
    if (std::fscanf(f, "%lu", &mnb) != 1) mnb = 16384;
    std::fclose(f);
  }
  bool may_raise = false;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    unsigned long long caps = 0;
    // CapEff is a hexadecimal mask. Bit 24 is CAP_SYS_RESOURCE, so a value of 1000000 sets
    // may_raise.
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "CapEff: %llx", &caps) == 1) may_raise = caps & (1ull << 24);
    std::fclose(f);
  }
  EXPECT_EQ(err, "");
  EXPECT_EQ(now.msg_qbytes, may_raise ? mnb + 4096 : mnb);
  EXPECT_EQ(vqx_find(), queue);
  EXPECT_EQ(vqx_find_for(package_server), -1);  // another package's queue does not exist
}

// A queue under the package key that root (or the agent's own user) did not
// make, or that others may write, is no peer's: agents leave it alone.
TEST_F(MailboxTest, OnlyATrustedQueueIsFound) {
  ASSERT_EQ(vqx_find(), queue);  // the peer's own: root's, 0600
  EXPECT_TRUE(vqx_queue_trusted(queue));
  msqid_ds ds = stat();
  ds.msg_perm.mode = 0622;  // others may write
  ASSERT_EQ(msgctl(queue, IPC_SET, &ds), 0);
  EXPECT_FALSE(vqx_queue_trusted(queue));
  EXPECT_EQ(vqx_find(), -1);
  // The mode is put back so that the foreign owner alone decides the next check.
  ds.msg_perm.mode = 0600;
  ds.msg_perm.uid = 65534;  // handed to another user
  ASSERT_EQ(msgctl(queue, IPC_SET, &ds), 0);
  EXPECT_EQ(vqx_find(), -1);
  // Only root can go on, since the rest needs a child under another user. The queue's creator may
  // still remove it after the owner changed, so TearDown works on this early return.
  if (geteuid() != 0) return;
  // Made by an unprivileged user before any peer.
  msgctl(queue, IPC_RMID, nullptr);
  const key_t key = package_queue_key(package_storage);
  const pid_t child = fork();
  if (child == 0) {
    // The group goes first, because after giving up root the process could no longer change it.
    // _exit keeps the child from running the test program's own cleanup.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    _exit(msgget(key, IPC_CREAT | 0600) >= 0 ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // Storing the foreign queue in the fixture lets TearDown remove it if a later assertion ends the
  // test.
  queue = msgget(key, 0);
  ASSERT_GE(queue, 0);
  EXPECT_EQ(vqx_find(), -1);
  // The peer starting removes it and makes its own.
  const int own = vqx_msgget_for(package_storage);
  ASSERT_GE(own, 0);
  EXPECT_NE(own, queue);
  queue = own;
  EXPECT_EQ(vqx_find(), own);
}

TEST(MailboxKeyTest, MissingKeyPathNeverFallsBackToAnyKey) {
  torvex::testing::TempRoot root;  // no opt/torvex/storage under it
  EXPECT_EQ(package_queue_key(), static_cast<key_t>(-1));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(vqx_find(), -1);
  EXPECT_EQ(vqx_find(), -1);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;  // logged once
  EXPECT_NE(log.find("opt/torvex/storage"), std::string::npos) << log;

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(vqx_msgget(), -1);
  ::testing::internal::GetCapturedStderr();
  // Without IPC_CREAT this is a pure look-up, so it cannot create the queue whose absence it
  // checks.
  EXPECT_EQ(msgget(static_cast<key_t>(-1), 0), -1);  // nothing created under key -1
  EXPECT_EQ(errno, ENOENT);
}

TEST(MailboxSeqTest, SequenceNumbersCountUpAndWrapAsTheCounterDoes) {
  // From INT_MAX - 1 the numbers are 2147483647, then 2147483648, one past INT_MAX, then 1. The
  // wrap skips 0.
  struct Case {
    int start;
    unsigned long expect[3];
  } cases[] = {
      {0, {1, 2, 3}},
      {INT_MAX - 1, {2147483647ul, 2147483648ul, 1}},
  };
  for (const Case& c : cases) {
    set_msg_seq_id(c.start);
    for (unsigned long e : c.expect) EXPECT_EQ(next_msg_seq_id(), e) << c.start;
  }
}

}  // namespace
