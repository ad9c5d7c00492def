// The X-socket client: base port, registration datagrams, and which senders
// it answers.
#include "peer/xsockclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/testing/temp_root.h"

namespace torvex::peer {
namespace {

TEST(XsockBaseTest, ZagConfLines) {
  if (geteuid() != 0) GTEST_SKIP() << "zag.conf is read only when it belongs to root";
  struct bcase {
    const char* text;  // null: no file
    int largest;       // the largest subtree of the client
    int base;
  };
  const bcase cases[] = {
      {nullptr, 22, 25375},
      {"  ZAGXSOCKETBASE 26000\n", 22, 26000},
      {"trapemail x\nzagXSocketBase\t  27000 \n", 22, 27000},
      {"zagXSocketBase nonsense\n", 22, 25375},
      {"# zagXSocketBase 1\n", 22, 25375},
      {"zagXSocketBase 65513\n", 22, 65513},  // 65513 + 22 is the last port
      {"zagXSocketBase 65514\n", 22, 25375},  // a client port beyond 65535
      {"zagXSocketBase 0\n", 22, 25375},
      {"zagXSocketBase -5\n", 22, 25375},
      {"zagXSocketBase 99999999999999999999\n", 0, 25375},
  };
  for (const auto& c : cases) {
    torvex::testing::TempRoot root;
    if (c.text) root.write_file("/opt/torvex/zag.conf", c.text);
    EXPECT_EQ(read_xsocket_base(root.path("/opt/torvex/zag.conf"), c.largest), c.base)
        << (c.text ? c.text : "none");
  }
}

constexpr const char* kProcHead =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";

TEST(XsockBaseTest, SocketOwnerFromProcNetUdp) {
  torvex::testing::TempRoot root;
  root.write_file("/udp", std::string(kProcHead) +
                              "  1: 0100007F:631F 00000000:0000 07 00000000:00000000 00:00000000 00000000   "
                              "108        0 1 2 0000000000000000 0\n"
                              "  2: 0100000A:0044 00000000:0000 07 00000000:00000000 00:00000000 00000000     "
                              "0        0 3 2 0000000000000000 0\n");
  EXPECT_EQ(udp_socket_owner(root.path("/udp"), 25375), std::optional<uid_t>(108));
  EXPECT_EQ(udp_socket_owner(root.path("/udp"), 68), std::nullopt);  // not on 127.0.0.1
  EXPECT_EQ(udp_socket_owner(root.path("/udp"), 161), std::nullopt);
}

// A stand-in master: a UDP socket on 127.0.0.1 at the base port.
struct fake_master {
  int fd = -1;
  int port = 0;
  fake_master() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~fake_master() { close(fd); }
  std::optional<xsock::Decoded> recv(int ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return std::nullopt;
    std::uint8_t b[1500];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    auto d = xsock::decode(std::span<const std::uint8_t>(b, n));
    if (!d) return std::nullopt;
    return *d.value;
  }
  static void send_from(int fd, int to_port, const xsock::Datagram& d) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
};

std::string proc_line(int port, int uid) {
  char b[256];
  std::snprintf(b, sizeof b,
                "  1: 0100007F:%04X 00000000:0000 07 00000000:00000000 00:00000000 00000000 %5d        0 1 2 "
                "0000000000000000 0\n",
                port, uid);
  return std::string(kProcHead) + b;
}

// A client registered with subtree 3 at a master served by root, answering
// through `answer`; its wait awake after each answer as `awake_us` says
// (nullptr: the default).
struct registered_client {
  torvex::testing::TempRoot root;
  fake_master m;
  xsock_client c;
  registered_client(const char* awake_us, xsock_client::callback answer) : c(port_with_awake(awake_us, m.port)) {
    unsetenv("TORVEX_PEER_AWAKE_US");
    c.set_proc_net_udp(root.path("/udp"));
    root.write_file("/udp", proc_line(m.port, 0));
    EXPECT_TRUE(c.xsock_register("Storage_Peer", {3, 0}, std::move(answer)));
    EXPECT_TRUE(m.recv());  // the registration
  }
  // The awake window is read when the client is made.
  static int port_with_awake(const char* awake_us, int port) {
    if (awake_us) {
      setenv("TORVEX_PEER_AWAKE_US", awake_us, 1);
    } else {
      unsetenv("TORVEX_PEER_AWAKE_US");
    }
    return port;
  }
};

TEST(XsockClientTest, RegistersEachSubtreeAndAnswersOnlyTheMaster) {
  torvex::testing::TempRoot root;
  fake_master m;
  // Base + 3 must be a free port too; retry with another master if not.
  xsock_client c(m.port);
  c.set_proc_net_udp(root.path("/udp"));
  root.write_file("/udp", proc_line(m.port, 0));
  int calls = 0;
  ASSERT_TRUE(c.xsock_register("Storage_Peer", {3, 5, 0}, [&](const xsock::Message& r) {
    ++calls;
    return *xsock::encode_reply(r.oid, xsock::XSOCK_VT_INTEGER, 41);
  }));
  EXPECT_EQ(c.port(), m.port + 3);
  for (int s : {3, 5}) {
    auto d = m.recv();
    ASSERT_TRUE(d && d->reg);
    EXPECT_EQ(d->reg->name, "Storage_Peer");
    EXPECT_EQ(d->reg->port, m.port + 3);
    EXPECT_EQ(d->reg->subtree, s);
    EXPECT_EQ(d->reg->pid, getpid());
  }
  const std::vector<std::uint32_t> oid = {1, 3, 6, 1, 4, 1, 232, 3, 1, 1, 0};
  auto request = *xsock::encode_request(c.port(), xsock::XSOCK_GET, oid);

  fake_master::send_from(m.fd, c.port(), request);
  auto r = m.recv();
  ASSERT_TRUE(r && r->msg);
  EXPECT_EQ(r->msg->int_value, 41);
  EXPECT_EQ(r->msg->oid, oid);

  // From another port: dropped.
  fake_master other;
  fake_master::send_from(other.fd, c.port(), request);
  EXPECT_FALSE(other.recv(300));
  EXPECT_FALSE(m.recv(100));
  // A malformed datagram from the master: dropped.
  fake_master::send_from(m.fd, c.port(), xsock::Datagram(100, 0));
  EXPECT_FALSE(m.recv(300));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(c.dropped(), 2u);

  // The master's socket owned by a user other than root or snmpd's: dropped;
  // allowed once that user is snmpd's.
  root.write_file("/udp", proc_line(m.port, 4321));
  sleep(1);  // the verdict on the owner is kept for a second
  fake_master::send_from(m.fd, c.port(), request);
  EXPECT_FALSE(m.recv(300));
  c.set_allowed_uids({4321});
  sleep(1);
  fake_master::send_from(m.fd, c.port(), request);
  EXPECT_TRUE(m.recv());
  c.close();
}

// After an answer the receive thread waits awake for the next request:
// requests inside that window, after it (asleep again) and a stranger's
// datagram inside it are each handled as ever, and a close inside it ends the
// thread at once.
TEST(XsockClientTest, RequestsInAndAfterTheAwakeWindowAreAnsweredAndCloseEndsIt) {
  std::atomic<int> calls{0};
  registered_client rc("10000", [&](const xsock::Message& r) {
    return *xsock::encode_reply(r.oid, xsock::XSOCK_VT_INTEGER, ++calls);
  });
  fake_master& m = rc.m;
  xsock_client& c = rc.c;
  const std::vector<std::uint32_t> oid = {1, 3, 6, 1, 4, 1, 232, 3, 1, 1, 0};
  auto request = *xsock::encode_request(c.port(), xsock::XSOCK_GET, oid);
  fake_master other;
  for (int pause_ms : {0, 0, 2, 50, 0, 30}) {
    if (pause_ms) usleep(pause_ms * 1000);
    if (pause_ms == 2) fake_master::send_from(other.fd, c.port(), request);  // inside the window
    fake_master::send_from(m.fd, c.port(), request);
    auto r = m.recv();
    ASSERT_TRUE(r && r->msg) << "after a pause of " << pause_ms << " ms";
    EXPECT_EQ(r->msg->int_value, calls.load());
  }
  EXPECT_EQ(calls.load(), 6);
  EXPECT_FALSE(other.recv(50));
  EXPECT_EQ(c.dropped(), 1u);
  fake_master::send_from(m.fd, c.port(), request);
  ASSERT_TRUE(m.recv());
  const auto t0 = std::chrono::steady_clock::now();
  c.close();  // inside the window that answer opened
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

// By default the receive thread goes back to sleep as soon as it has
// answered, so an idle client takes no processor time (a wait awake after
// each answer cost far more than the wake-up it spared: the road benchmark's
// processor-time section measures both). The wait awake is a test setting,
// 0 to 10000 us; anything else leaves the default.
TEST(XsockClientTest, TheClientWaitsAwakeAfterAnAnswerOnlyWhenSetTo) {
  const struct {
    const char* setting;  // nullptr: not set
    long us;
  } cases[] = {
      {nullptr, 0}, {"0", 0},      {"1", 1},      {"1000", 1000}, {"10000", 10000}, {"10001", 0},
      {"-1", 0},    {"", 0},       {"500us", 0},  {" 500", 500},  {"abc", 0},
  };
  for (const auto& c : cases) {
    registered_client rc(c.setting, [](const xsock::Message& r) {
      return *xsock::encode_reply(r.oid, xsock::XSOCK_VT_INTEGER, 1);
    });
    EXPECT_EQ(rc.c.awake_window().count(), c.us) << (c.setting ? c.setting : "(not set)");
  }
}

// A port taken by someone else: the client says so with the right port,
// sends nothing while it is not bound, binds it once it is free, and
// registers then.
TEST(XsockClientTest, ATakenPortIsBoundOnceFreeAndThenRegistered) {
  setenv("TORVEX_PEER_BIND_RETRY_MS", "100", 1);
  fake_master m;
  int squat = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(m.port + 5));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(squat, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  xsock_client c(m.port);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(c.xsock_register("Server_Peer", {5, 0}, [](const xsock::Message& r) {
    return *xsock::encode_reply(r.oid, xsock::XSOCK_VT_INTEGER, 1);
  }));
  EXPECT_FALSE(m.recv(300));  // no registration from a socket that is not bound
  // Nor an unregister from a socket of the moment (the master takes none:
  // nothing was registered).
  c.xsock_unregister({5, 0});
  EXPECT_FALSE(m.recv(300));
  close(squat);
  auto d = m.recv(3000);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(d && d->reg);
  EXPECT_EQ(d->reg->port, m.port + 5);
  EXPECT_NE(err.find("sin_port=" + std::to_string(m.port + 5)), std::string::npos) << err;
  c.close();
  unsetenv("TORVEX_PEER_BIND_RETRY_MS");
}

}  // namespace
}  // namespace torvex::peer
