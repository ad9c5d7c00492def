// The peer's mailbox side with a stand-in agent on the real package queue:
// connects, a message too long for the peer, a malformed trap, stop-all, an
// agent whose process is gone. An agent's mailbox is its process id: the
// stand-in connects under the pids of idle child processes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "framework/cipc.h"
#include "framework/obj.h"
#include "framework/package.h"
#include "platform/testing/temp_root.h"
#include "platform/testing/wait.h"

namespace {

using namespace std::chrono_literals;

class PeerMailboxTest : public ::testing::Test {
 protected:
  torvex::testing::TempRoot root;
  pid_t peer = -1;
  int q = -1;
  int silent = -1;  // a "local SNMP daemon" that never answers
  std::vector<pid_t> idle;  // processes whose pids are the stand-in's mailboxes

  void SetUp() override {
    silent = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t l = sizeof a;
    getsockname(silent, reinterpret_cast<sockaddr*>(&a), &l);
    root.write_file("/opt/torvex/storage/.keep", "");
    root.write_file("/var/spool/torvex/storage/registry/.keep", "");
    root.write_file("/opt/torvex/zag.conf", "zagSnmpAgent 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\n");
    setenv("TORVEX_PEER_DEREG_PAUSE_MS", "0", 1);
    // The pause before the peer removes its queue is what lets agents read
    // their stop message: long enough here for a loaded machine.
    setenv("TORVEX_PEER_STOP_PAUSE_MS", "2000", 1);
    setenv("SNMPCONFPATH", root.path("/etc/snmp").c_str(), 1);
    peer = fork();
    if (peer == 0) {
      std::string log = root.path("/peer.log");
      freopen(log.c_str(), "w", stdout);
      dup2(fileno(stdout), 2);
      execl(ZAGSTORPEERD_PATH, "zagstorpeerd", "-f", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(torvex::testing::wait_until([&] { return (q = vqx_find_for(package_storage)) >= 0; }));
  }
  void TearDown() override {
    close(silent);
    for (pid_t p : idle) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    if (peer > 0) {
      kill(peer, SIGKILL);
      waitpid(peer, nullptr, 0);
    }
  }
  void stop_all() {
    packet_t s{};
    ASSERT_EQ(send_msg(q, C_STOP_ALL, &s, 20, 9, PEER_MBOX), 0);
  }
  // The peer's exit status, once it has ended.
  int peer_ended() {
    int status = 0;
    EXPECT_EQ(waitpid(peer, &status, 0), peer);
    peer = -1;
    return status;
  }
  // A live process to lend its pid as a mailbox.
  long idle_pid() {
    const pid_t p = fork();
    if (p == 0) {
      for (;;) pause();
    }
    idle.push_back(p);
    return p;
  }
  std::string log() {
    std::ifstream in(root.path("/peer.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Sends an agent's connect from mailbox `mbox` and returns the answer.
  packet_t connect(const char* name, long mbox, unsigned seq) {
    packet_t p{};
    std::strcpy(p.msg, name);
    set_own_mbox(mbox);
    EXPECT_EQ(send_msg(q, C_CONNECT, &p, static_cast<int>(std::strlen(name)) + 21, seq, PEER_MBOX), 0);
    return receive(mbox);
  }
  // The next packet for mbox, or opcode -1 when none came within the ceiling.
  packet_t receive(long mbox, std::chrono::milliseconds wait = torvex::testing::kWaitCeiling) {
    packet_t p{};
    auto end = std::chrono::steady_clock::now() + wait;
    do {
      int n = vqx_msgrcv(q, mbox, &p, PEER_RCV_TEXT, VQX_NOWAIT);
      if (n > 0) return p;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < end);
    p.opcode = -1;
    return p;
  }
};

TEST_F(PeerMailboxTest, ConnectsSurviveBadMessagesAndStopAllReachesEveryAgent) {
  const long first = idle_pid(), again = idle_pid(), second = idle_pid();
  packet_t a = connect("fakeagent", first, 5);
  EXPECT_EQ(a.opcode, C_ACK);
  EXPECT_EQ(a.msgseqid, 5u);
  // The same name again from another mailbox: one entry, the new mailbox.
  a = connect("fakeagent", again, 6);
  EXPECT_EQ(a.opcode, C_ACK);
  EXPECT_EQ(a.msgseqid, 6u);

  // A message longer than the peer receives, and a trap whose item count runs
  // past the message: dropped, the peer goes on.
  struct {
    long type;
    char text[5000];
  } big{};
  big.type = PEER_MBOX;
  ASSERT_EQ(msgsnd(q, &big, sizeof big.text, 0), 0);
  packet_t t{};
  auto* rec = reinterpret_cast<trap_t*>(t.msg);
  std::strcpy(rec->name, "ide/mib");
  rec->item_count = 900;
  set_own_mbox(again);
  ASSERT_EQ(send_msg(q, C_TRAP, &t, 300, 7, PEER_MBOX), 0);
  // A good trap while the local SNMP daemon does not answer: the peer's GETs
  // of sysName and the trap flags give up soon, and the mailbox is served again.
  packet_t good{};
  auto* g = reinterpret_cast<trap_t*>(good.msg);
  std::strcpy(g->name, "NOOBJNEEDED");
  g->id = 42;
  std::strcpy(trap_text(g), "Trap-ID=42\n\nx");
  ASSERT_EQ(send_msg(q, C_TRAP, &good, trap_packet_len(0, 14), 10, PEER_MBOX), 0);
  auto t0 = std::chrono::steady_clock::now();
  a = connect("second", second, 8);
  EXPECT_EQ(a.opcode, C_ACK);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4000ms);
  EXPECT_NE(log().find("trap message refused"), std::string::npos) << log();
  EXPECT_NE(log().find("dropped a message longer"), std::string::npos) << log();

  // Stop-all: relayed as 17 to every connected agent's latest mailbox; the
  // peer removes its queue and exits with status 0, as a stop asked for.
  stop_all();
  EXPECT_EQ(receive(again).opcode, C_STOP_ALL);
  EXPECT_EQ(receive(second).opcode, C_STOP_ALL);
  EXPECT_EQ(receive(first, 0ms).opcode, -1);
  const int status = peer_ended();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(vqx_find_for(package_storage), 0);
  EXPECT_NE(log().find("[zagstorpeer] Done."), std::string::npos);
}

// A message of a kind the peer does not know ends it as a failure: the same
// stop (queue removed, "Done"), but status 1.
TEST_F(PeerMailboxTest, AnUnknownMessageEndsThePeerWithStatus1) {
  packet_t p{};
  set_own_mbox(idle_pid());
  ASSERT_EQ(send_msg(q, 999, &p, 20, 1, PEER_MBOX), 0);
  const int status = peer_ended();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(log().find("Unknown mail command: 999"), std::string::npos) << log();
  EXPECT_LT(vqx_find_for(package_storage), 0);
}

// An agent killed without a disconnect: the peer sees its process gone within
// a few seconds, logs it once and drops it as a disconnect would (the stop
// reaches only the live one); the same name connects again afterwards.
TEST_F(PeerMailboxTest, AnAgentWhoseProcessIsGoneIsDroppedOnce) {
  const long live = idle_pid(), doomed = idle_pid();
  ASSERT_EQ(connect("liveagent", live, 1).opcode, C_ACK);
  ASSERT_EQ(connect("deadagent", doomed, 2).opcode, C_ACK);
  kill(static_cast<pid_t>(doomed), SIGKILL);
  idle.pop_back();
  // Ended but not yet reaped counts as gone too: reaped only after the line.
  const std::string line = "agent deadagent (pid " + std::to_string(doomed) + ") is gone";
  ASSERT_TRUE(torvex::testing::wait_until([&] { return log().find(line) != std::string::npos; })) << log();
  waitpid(static_cast<pid_t>(doomed), nullptr, 0);
  const long back = idle_pid();
  ASSERT_EQ(connect("deadagent", back, 3).opcode, C_ACK);
  stop_all();
  EXPECT_EQ(receive(live).opcode, C_STOP_ALL);
  EXPECT_EQ(receive(back).opcode, C_STOP_ALL);
  EXPECT_EQ(receive(doomed, 0ms).opcode, -1);
  peer_ended();
  const std::string all = log();
  EXPECT_EQ(all.find(line), all.rfind(line)) << all;
  EXPECT_EQ(all.find("agent liveagent"), std::string::npos) << all;
}

}  // namespace
