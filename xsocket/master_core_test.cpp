#include "xsocket/master_core.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <functional>
#include <thread>

#include "platform/testing/temp_root.h"

namespace torvex::xsock {
namespace {

using V = std::vector<std::uint32_t>;

V oid(const char* t) { return parse_oid(t).value(); }

TEST(ObjectFiles, LineParsing) {
  struct Case {
    const char* line;
    bool ok;
    V name;
    std::uint8_t type;
    bool writable;
  };
  const Case cases[] = {
      {"11.2.4.1.1.2 STRING READWRITE", true, {11, 2, 4, 1, 1, 2}, kAsnOctetStr, true},
      {"3.1.1 INTEGER READONLY\n", true, {3, 1, 1}, kAsnInteger, false},
      {"3.1.1 GAUGE READWRITE\r\n", true, {3, 1, 1}, kAsnGauge, true},
      // Only the first 7 sub-ids name the row.
      {"3.2.3.1.1.1.9.9 COUNTER READONLY", true, {3, 2, 3, 1, 1, 1, 9}, kAsnCounter, false},
      {"9.1 OCTET READONLY", true, {9, 1}, kAsnOctetStr, false},
      {"9.1 BOOLEAN READONLY", true, {9, 1}, kAsnBoolean, false},
      {"9.1 OID X", true, {9, 1}, kAsnObjectId, false},
      {"9.1 IPADDRESS READONLY", true, {9, 1}, kAsnIpAddress, false},
      // Words are compared exactly.
      {"9.1 INTEGER readwrite", true, {9, 1}, kAsnInteger, false},
      {"9.1 integer READONLY", false, {}, 0, false},
      {"9.1 INTEGER", false, {}, 0, false},
      {"9.x INTEGER READONLY", false, {}, 0, false},
      {"", false, {}, 0, false},
  };
  for (const Case& c : cases) {
    auto r = parse_object_line(c.line);
    ASSERT_EQ(r.has_value(), c.ok) << c.line;
    if (!r) continue;
    EXPECT_EQ(r->name, c.name) << c.line;
    EXPECT_EQ(r->type, c.type) << c.line;
    EXPECT_EQ(r->writable, c.writable) << c.line;
  }
}

TEST(ObjectFiles, LoadsListedFilesUnderTheRootSortedAndDeduplicated) {
  testing::TempRoot root;
  root.write_file("/opt/torvex/a.obj", "10.1.1 INTEGER READONLY\n9.2 STRING READWRITE\n");
  // The last line has no newline: its last character is kept.
  root.write_file("/opt/torvex/b.obj",
                  "9.2 INTEGER READONLY\nbroken line\n4294967295.1 GAUGE READONLY\n9.10 OID READWRITE");
  root.write_file("/opt/torvex/zagobjects.conf",
                  "/opt/torvex/a.obj\n/opt/torvex/missing.obj\n\n/opt/torvex/b.obj\n");
  std::vector<std::string> logged;
  auto list = load_object_files(root.path("/opt/torvex/zagobjects.conf"),
                                [&](int, const std::string& s) { logged.push_back(s); });
  ASSERT_TRUE(list.opened);
  ASSERT_EQ(list.rows.size(), 4u);
  EXPECT_EQ(list.rows[0].name, (V{9, 2}));
  EXPECT_EQ(list.rows[0].type, kAsnOctetStr);  // the first of two equal names stays
  EXPECT_EQ(list.rows[1].name, (V{9, 10}));
  EXPECT_TRUE(list.rows[1].writable);
  EXPECT_EQ(list.rows[2].name, (V{10, 1, 1}));
  EXPECT_EQ(list.rows[3].name, (V{4294967295u, 1}));
  EXPECT_EQ(list.subtrees, (std::set<std::int32_t>{9, 10, -1}));
  EXPECT_EQ(logged.size(), 2u);  // the missing file and the broken line

  EXPECT_FALSE(load_object_files(root.path("/opt/torvex/none.conf"), [](int, const std::string&) {}).opened);
}

TEST(ClientTable, FirstRegisteredServesAndSamePortReplaces) {
  ClientTable t;
  t.add({25378, "Storage_Peer", 3, 100});
  t.add({25400, "Other", 3, 200});
  ASSERT_NE(t.find(3), nullptr);
  EXPECT_EQ(t.find(3)->port, 25378);
  // The same client registering again (new process) replaces its entry in place.
  t.add({25378, "Storage_Peer", 3, 101});
  EXPECT_EQ(t.entries().size(), 2u);
  EXPECT_EQ(t.find(3)->pid, 101);
  // An unregister removes the sender's own entry, not the first one.
  EXPECT_TRUE(t.remove(3, 25400));
  EXPECT_EQ(t.find(3)->port, 25378);
  EXPECT_FALSE(t.remove(3, 1));  // another port cannot give the subtree up
  EXPECT_EQ(t.find(3)->port, 25378);
  EXPECT_TRUE(t.remove(3, 25378));
  EXPECT_EQ(t.find(3), nullptr);
  EXPECT_FALSE(t.remove(3, 25378));
}

TEST(ReplyCache, AnswersEveryRequestInTheAnsweredGap) {
  using namespace std::chrono_literals;
  const auto t0 = ReplyCache::Clock::time_point{} + 100s;
  auto answer = [](const char* o) {
    Message m;
    m.type = XSOCK_REPLY;
    m.oid = oid(o);
    m.value_type = XSOCK_VT_INTEGER;
    m.int_value = 5;
    return m;
  };
  // "answer": GETNEXT(q) is the stored answer; "empty": nothing up to the
  // range's end; "ask": not known.
  struct Case {
    const char* start;
    const char* end;
    bool with_answer;
    const char* q;
    int port;
    std::chrono::milliseconds age;
    const char* result;
  };
  const Case cases[] = {
      {"1.5", "1.9.0", true, "1.5", 1, 0ms, "answer"},        // the request again (a retry)
      {"1.5", "1.9.0", true, "1.7.3.3", 1, 0ms, "answer"},    // a row between
      {"1.5", "1.9.0", true, "1.9", 1, 0ms, "answer"},        // the answer's row itself
      {"1.5", "1.9.0", true, "1.9.0", 1, 0ms, "ask"},         // the answer itself
      {"1.5", "1.9.0", true, "1.9.0.1", 1, 0ms, "ask"},       // beyond the answer
      {"1.5", "1.9.0", true, "1.4.9", 1, 0ms, "ask"},         // before the request
      {"1.5", "1.9.0", true, "1.8.99", 1, 2900ms, "answer"},  // still fresh
      {"1.5", "1.9.0", true, "1.8.99", 1, 3000ms, "ask"},     // expired after 3 s
      {"1.5", "1.9.0", true, "1.8", 2, 0ms, "ask"},           // another client's rows
      {"1.9", "1.5", true, "1.7", 1, 0ms, "ask"},             // an answer below the request is not kept
      {"1.5", "1.5", true, "1.5", 1, 0ms, "ask"},
      {"1.5", "2", false, "1.5", 1, 0ms, "empty"},            // nothing up to the branch end
      {"1.5", "2", false, "1.99.1.0", 1, 0ms, "empty"},
      {"1.5", "2", false, "2", 1, 0ms, "ask"},
  };
  for (const Case& c : cases) {
    ReplyCache cache;
    if (c.with_answer) cache.store(1, oid(c.start), answer(c.end), t0);
    else cache.store_empty(1, oid(c.start), oid(c.end), t0);
    auto r = cache.next_of(c.port, oid(c.q), t0 + c.age);
    std::string got = !r ? "ask" : *r ? "answer" : "empty";
    EXPECT_EQ(got, c.result) << "[" << c.start << ", " << c.end << ") q=" << c.q << " port " << c.port;
    if (r && *r) {
      EXPECT_EQ(format_oid((*r)->oid), c.end);
    }
  }
  // One range per client; a new answer replaces the client's range.
  ReplyCache cache;
  cache.store(1, oid("1.5"), answer("1.9"), t0);
  cache.store(2, oid("1.5"), answer("1.7"), t0);
  EXPECT_TRUE(cache.next_of(1, oid("1.8"), t0));
  EXPECT_FALSE(cache.next_of(2, oid("1.8"), t0));
  cache.store(1, oid("1.9"), answer("1.10"), t0);
  EXPECT_FALSE(cache.next_of(1, oid("1.8"), t0));
  cache.clear();
  EXPECT_FALSE(cache.next_of(1, oid("1.9"), t0));
  // An error reply is no answer to keep.
  cache.store(1, oid("1.5"), Message{}, t0);
  EXPECT_FALSE(cache.next_of(1, oid("1.5"), t0));
  // The client's last answer in its branch: after it nothing up to the end
  // of the branch, and not beyond.
  cache.store(1, oid("1.5"), answer("1.9.0"), t0, oid("2"));
  EXPECT_EQ(format_oid((*cache.next_of(1, oid("1.8"), t0))->oid), "1.9.0");
  for (const char* q : {"1.9.0", "1.9.0.1", "1.99"}) {
    auto r = cache.next_of(1, oid(q), t0);
    ASSERT_TRUE(r) << q;
    EXPECT_EQ(*r, nullptr) << q;
  }
  EXPECT_FALSE(cache.next_of(1, oid("2"), t0));
  EXPECT_FALSE(cache.next_of(1, oid("1.99"), t0 + std::chrono::seconds(3)));
  // A new range forgets the empty one.
  cache.store(1, oid("1.5"), answer("1.9.0"), t0);
  EXPECT_FALSE(cache.next_of(1, oid("1.9.0"), t0));

  EXPECT_EQ(format_oid(branch_end(oid("1.3.6.1.4.1.232.5.2.2.1"))), "1.3.6.1.4.1.232.6");
  EXPECT_EQ(format_oid(branch_end(oid("1.3.6.1.4.1.232.5"))), "1.3.6.1.4.1.232.6");
  EXPECT_TRUE(branch_end(oid("1.3.6.1.4.1.232")).empty());
  EXPECT_TRUE(branch_end(oid("1.3.6.1.4.1.231.5")).empty());
}

TEST(ReplyFits, OnlyAnAnswerToThisRequest) {
  Message err;
  err.type = XSOCK_REPLY;
  auto reply = [](const char* o) {
    Message m;
    m.type = XSOCK_REPLY;
    m.oid = oid(o);
    m.value_type = XSOCK_VT_INTEGER;
    return m;
  };
  EXPECT_TRUE(reply_fits(XSOCK_GET, oid("1.3.1.0"), reply("1.3.1.0")));
  EXPECT_FALSE(reply_fits(XSOCK_GET, oid("1.3.1.0"), reply("1.3.2.0")));
  EXPECT_TRUE(reply_fits(XSOCK_GETNEXT, oid("1.3.1"), reply("1.3.1.0")));
  EXPECT_FALSE(reply_fits(XSOCK_GETNEXT, oid("1.3.1.0"), reply("1.3.1.0")));
  EXPECT_FALSE(reply_fits(XSOCK_GETNEXT, oid("1.3.2"), reply("1.3.1.0")));
  EXPECT_TRUE(reply_fits(XSOCK_COMMIT, oid("1.3.1.0"), reply("1.3.1.0")));
  EXPECT_FALSE(reply_fits(XSOCK_COMMIT, oid("1.3.1.0"), reply("1.3.1.1")));
  EXPECT_TRUE(reply_fits(XSOCK_GET, oid("1.3.1.0"), err));
}

// A GETNEXT of an OID longer than a datagram carries is asked by its first
// 30 sub-ids: no object the client can name lies between the two, so the
// answer is the object after the long OID, in its row or after it.
TEST(NextRequestOid, LongOidsAreCutWhereNothingLiesBetween) {
  using L = std::vector<unsigned long>;
  auto of = [](L v) { return next_request_oid(std::span<const unsigned long>(v)); };
  L base = {1, 3, 6, 1, 4, 1, 232, 14};
  L l30 = base, l31 = base, l40 = base;
  l30.resize(30, 2);
  l31.resize(31, 2);
  l40.resize(40, 7);
  EXPECT_EQ(of(base), V(base.begin(), base.end()));
  EXPECT_EQ(of(l30), V(l30.begin(), l30.end()));
  EXPECT_EQ(of(l31), V(l30.begin(), l30.end()));
  EXPECT_EQ(of(l40), V(l40.begin(), l40.begin() + 30));
  // A sub-id above 32 bits lies after every 32-bit one at its place.
  L wide = base;
  wide.push_back(0x100000000UL);
  wide.push_back(1);
  V cut(base.begin(), base.end());
  cut.resize(30, UINT32_MAX);
  EXPECT_EQ(of(wide), cut);
  EXPECT_EQ(of(L{}), V{});
}

TEST(UdpOwner, ReadsTheKernelTable) {
  const char* udp =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "  1: 0100007F:6321 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 100 2 0 0\n"
      "  2: 00000000:6322 00000000:0000 07 00000000:00000000 00:00000000 00000000   104        0 101 2 0 0\n"
      "  3: 0200007F:6323 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 102 2 0 0\n"
      "  4: 0100007F:6324 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 103 2 0 0\n"
      "  5: 00000000:6324 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 104 2 0 0\n";
  EXPECT_EQ(udp_owner_from_table(udp, 0x6321, false), std::optional<uid_t>(0));
  EXPECT_EQ(udp_owner_from_table(udp, 0x6322, false), std::optional<uid_t>(104));
  EXPECT_EQ(udp_owner_from_table(udp, 0x6323, false), std::nullopt);  // 127.0.0.2 cannot send as .1
  EXPECT_EQ(udp_owner_from_table(udp, 0x6324, false), std::optional<uid_t>(1000));  // shared port
  EXPECT_EQ(udp_owner_from_table(udp, 0x9999, false), std::nullopt);
  const char* udp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "  1: 0000000000000000FFFF00000100007F:6325 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 1 2 0 0\n"
      "  2: 00000000000000000000000001000000:6326 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 1 2 0 0\n";
  EXPECT_EQ(udp_owner_from_table(udp6, 0x6325, true), std::optional<uid_t>(0));
  EXPECT_EQ(udp_owner_from_table(udp6, 0x6326, true), std::nullopt);  // ::1 sends from ::1
}

// Both lookups against real sockets: one of root, one of another user.
TEST(UdpOwner, KernelLookupsSeeTheRealOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to open a socket as another user";
  int root_fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(25500);
  ASSERT_EQ(bind(root_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl(INADDR_ANY);
    b.sin_port = htons(25501);
    if (bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) _exit(1);
    char c = 'r';
    if (write(pipefd[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(pipefd[0], &c, 1), 1);
  UdpOwnerLookup quick;
  EXPECT_EQ(quick(25500, 25375), std::optional<uid_t>(0));
  EXPECT_EQ(quick(25501, 25375), std::optional<uid_t>(65534));
  EXPECT_EQ(quick(25502, 25375), std::nullopt);
  EXPECT_EQ(udp_port_owner(25500), std::optional<uid_t>(0));
  EXPECT_EQ(udp_port_owner(25501), std::optional<uid_t>(65534));
  EXPECT_EQ(udp_port_owner(25502), std::nullopt);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(root_fd);
  close(pipefd[0]);
  close(pipefd[1]);
}

TEST(RateLimitedLog, OneLinePerIntervalWithCount) {
  using namespace std::chrono_literals;
  RateLimitedLog log(5s);
  auto t = std::chrono::steady_clock::time_point{} + 10s;
  EXPECT_EQ(log.filter("a", "x\n", t), "x\n");
  EXPECT_EQ(log.filter("a", "x\n", t + 1s), "");
  EXPECT_EQ(log.filter("b", "y\n", t + 1s), "y\n");
  EXPECT_EQ(log.filter("a", "x\n", t + 2s), "");
  EXPECT_EQ(log.filter("a", "x\n", t + 5s), "x (2 more suppressed)\n");
}

// The master's exchange over real loopback sockets (private network namespace).
class MasterExchange : public ::testing::Test {
 protected:
  static constexpr std::uint16_t kMaster = 25375, kClient = 25474;
  void SetUp() override {
    MasterOptions o;
    o.port = kMaster;
    o.wait = std::chrono::milliseconds(400);
    o.owner_of = [](std::uint16_t) { return std::optional<uid_t>(0); };
    o.quick_owner_of = o.owner_of;
    master = std::make_unique<Master>(o, [this](int, const std::string& s) { logged += s; });
    ASSERT_TRUE(master->open());
    client = socket_on(kClient);
  }
  void TearDown() override {
    if (client >= 0) close(client);
  }
  static int socket_on(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  static void send_from(int fd, const Datagram& d, std::uint16_t to = kMaster) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  static Message receive_request(int fd) {
    std::uint8_t buf[1500];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    auto d = decode(std::span<const std::uint8_t>(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
    EXPECT_TRUE(d && d.value->msg);
    return d && d.value->msg ? *d.value->msg : Message{};
  }
  Datagram int_reply(const char* o, int v) { return *encode_reply(oid(o), XSOCK_VT_INTEGER, v); }

  std::unique_ptr<Master> master;
  int client = -1;
  std::string logged;
  const Client me{kClient, "T", 99, 1};
};

TEST_F(MasterExchange, LateAndStrayRepliesAreNeverTheAnswer) {
  // A stray reply that names another OID is never the answer.
  send_from(client, int_reply("1.3.6.1.4.1.232.99.1.0", 1));
  int other = socket_on(kClient + 1);
  std::thread peer([&] {
    Message req = receive_request(client);
    EXPECT_EQ(req.request, XSOCK_GET);
    EXPECT_EQ(format_oid(req.oid), "1.3.6.1.4.1.232.99.2.0");
    send_from(other, int_reply("1.3.6.1.4.1.232.99.2.0", 66));   // wrong port
    send_from(client, int_reply("1.3.6.1.4.1.232.99.3.0", 77));  // wrong OID
    send_from(client, Datagram(403, 8));                          // not a datagram
    send_from(client, int_reply("1.3.6.1.4.1.232.99.2.0", 2));
  });
  auto r = master->forward(me, XSOCK_GET, oid("1.3.6.1.4.1.232.99.2.0"));
  peer.join();
  close(other);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->int_value, 2);
  EXPECT_NE(logged.find("does not answer"), std::string::npos) << logged;
  EXPECT_NE(logged.find("not 404 bytes"), std::string::npos) << logged;
}

TEST_F(MasterExchange, NoReplyEndsAfterTheWaitAndRegistersStillCount) {
  std::thread peer([&] {
    receive_request(client);
    // While the master waits, a register arrives: it is handled, not lost.
    send_from(client, *encode_register(Register{"T", kClient, 98, 7}));
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = master->forward(me, XSOCK_GETNEXT, oid("1.3.6.1.4.1.232.99"));
  auto took = std::chrono::steady_clock::now() - t0;
  peer.join();
  EXPECT_FALSE(r);
  EXPECT_GE(took, std::chrono::milliseconds(390));
  ASSERT_NE(master->clients().find(98), nullptr);

  // The late reply to the request that gave up arrives; the next request for
  // the same OID must get its own answer, not the late one.
  send_from(client, int_reply("1.3.6.1.4.1.232.99.1.0", 1));
  usleep(20000);
  std::thread again([&] {
    receive_request(client);
    send_from(client, int_reply("1.3.6.1.4.1.232.99.1.0", 2));
  });
  auto r2 = master->forward(me, XSOCK_GETNEXT, oid("1.3.6.1.4.1.232.99"));
  again.join();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->int_value, 2);
}

// A request goes to a client as the table lists it; while the master waits
// for the reply, the registrations and unregistrations that come are
// handled, and the table may grow (its entries move) or drop an entry (the
// later ones shift into its place). The request keeps its own copy of the
// client: its reply is still matched against the port it went to.
TEST_F(MasterExchange, RegistrationsWhileARequestWaitsLeaveItsClientWhole) {
  const char* object = "1.3.6.1.4.1.232.99.1.0";
  int other = socket_on(kClient + 1);
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
  } cases[] = {
      {"forty more subtrees registered",
       [&] {
         for (int subtree = 100; subtree < 140; ++subtree)
           send_from(client, *encode_register(Register{"T", kClient, subtree, 7}));
       }},
      {"the client's own subtree unregistered, another client's after it in the table",
       [&] { send_from(client, encode_unregister(99)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    send_from(client, *encode_register(Register{"T", kClient, 99, 7}));
    send_from(other, *encode_register(Register{"U", kClient + 1, 97, 8}));
    usleep(20000);
    master->on_readable();
    const Client* listed = master->clients().find(99);
    ASSERT_NE(listed, nullptr);
    std::thread peer([&] {
      receive_request(client);
      c.meanwhile();
      send_from(client, int_reply(object, 42));
    });
    auto r = master->forward(*listed, XSOCK_GET, oid(object));
    peer.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->int_value, 42);
  }
  close(other);
  EXPECT_NE(master->clients().find(139), nullptr);
  EXPECT_EQ(master->clients().find(99), nullptr);
}

TEST_F(MasterExchange, ALateReplyNeverAnswersALaterRequestAndALostOneCostsOneExchange) {
  const char* object = "1.3.6.1.4.1.232.99.1.0";
  // A SET phase the client answers only after the master gave up on it: the
  // acknowledgement comes once the next phase on the same object went out,
  // and that phase's own answer (a refusal) is what counts. Taken for the
  // commit's answer, it would report a SET the agent never applied as done.
  std::thread slow([&] { receive_request(client); });
  EXPECT_FALSE(master->forward(me, XSOCK_ACTION, oid(object), 5));
  slow.join();
  std::thread late([&] {
    Message req = receive_request(client);
    EXPECT_EQ(req.request, XSOCK_COMMIT);
    send_from(client, int_reply(object, 0));        // the ACTION's acknowledgement
    send_from(client, encode_error_reply(5));       // the COMMIT's refusal
  });
  auto r = master->forward(me, XSOCK_COMMIT, oid(object), 5);
  late.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error_reply()) << "the late acknowledgement answered the commit";

  // A reply that never comes: the exchange after it may go with it, never
  // every later one.
  std::thread silent([&] { receive_request(client); });
  EXPECT_FALSE(master->forward(me, XSOCK_GET, oid(object)));
  silent.join();
  for (int i = 1; i <= 3; ++i) {
    std::thread answer([&] {
      receive_request(client);
      send_from(client, int_reply(object, 10 + i));
    });
    auto a = master->forward(me, XSOCK_GET, oid(object));
    answer.join();
    if (i == 1) continue;  // may be taken for the lost reply
    ASSERT_TRUE(a) << "exchange " << i;
    EXPECT_EQ(a->int_value, 10 + i);
  }
}

// A reply read from the daemon's loop passes the same owner check as one read
// while a request waits: one from a socket not owned by root is dropped and
// does not stand for the reply a request that gave up is still owed.
TEST_F(MasterExchange, AnOwedReplyCountsOnlyFromARootSocket) {
  uid_t owner = 0;
  MasterOptions o;
  o.port = kMaster + 2;
  o.wait = std::chrono::milliseconds(200);
  o.owner_of = [&owner](std::uint16_t) { return std::optional<uid_t>(owner); };
  o.quick_owner_of = o.owner_of;
  Master m(o, [&](int, const std::string& s) { logged += s; });
  ASSERT_TRUE(m.open());
  const char* object = "1.3.6.1.4.1.232.99.1.0";
  std::thread silent([&] { receive_request(client); });
  EXPECT_FALSE(m.forward(me, XSOCK_GET, oid(object)));  // a reply is owed now
  silent.join();
  owner = 1000;  // the client's port now sends as another user
  send_from(client, int_reply(object, 1), kMaster + 2);
  usleep(50000);
  m.on_readable();
  EXPECT_NE(logged.find("reply from port " + std::to_string(kClient) + " dropped: sending socket is not owned by root"),
            std::string::npos)
      << logged;
}

TEST_F(MasterExchange, RegisterChecks) {
  // Declared port other than the source port: dropped.
  send_from(client, *encode_register(Register{"T", kClient + 5, 99, 7}));
  // Owned by someone else: dropped.
  MasterOptions o;
  o.port = kMaster + 1;
  o.owner_of = [](std::uint16_t) { return std::optional<uid_t>(1000); };
  o.quick_owner_of = o.owner_of;
  Master strict(o, [&](int, const std::string& s) { logged += s; });
  ASSERT_TRUE(strict.open());
  send_from(client, *encode_register(Register{"T", kClient, 99, 7}), kMaster + 1);
  usleep(50000);
  master->on_readable();
  strict.on_readable();
  EXPECT_EQ(master->clients().find(99), nullptr);
  EXPECT_EQ(strict.clients().find(99), nullptr);
  EXPECT_NE(logged.find("declared port"), std::string::npos) << logged;
  EXPECT_NE(logged.find("not owned by root"), std::string::npos) << logged;

  send_from(client, *encode_register(Register{"T", kClient, 99, 7}));
  usleep(50000);
  master->on_readable();
  ASSERT_NE(master->clients().find(99), nullptr);
  // Another socket (root's too) cannot give the subtree up.
  int other = socket_on(kClient + 1);
  send_from(other, encode_unregister(99));
  usleep(50000);
  master->on_readable();
  close(other);
  ASSERT_NE(master->clients().find(99), nullptr);
  EXPECT_NE(logged.find("another port registered it"), std::string::npos) << logged;
  send_from(client, encode_unregister(99));
  usleep(50000);
  master->on_readable();
  EXPECT_EQ(master->clients().find(99), nullptr);
}

// A stopping client may close its socket as soon as it has sent its
// unregister, before the master reads it: the subtree is given up all the
// same, by the port that registered it. A port held by another user's socket
// gives up nothing. Asked of the kernel, as the daemon asks it.
TEST_F(MasterExchange, AnUnregisterFromAClosedSocketCountsFromAnotherUsersNever) {
  MasterOptions o;
  o.port = kMaster + 3;
  Master m(o, [&](int, const std::string& s) { logged += s; });
  ASSERT_TRUE(m.open());
  auto register_from = [&](int fd) {
    send_from(fd, *encode_register(Register{"T", kClient, 97, static_cast<std::int32_t>(getpid())}), kMaster + 3);
    usleep(50000);
    m.on_readable();
    ASSERT_NE(m.clients().find(97), nullptr) << logged;
  };
  register_from(client);
  send_from(client, encode_unregister(97), kMaster + 3);
  close(client);
  client = -1;
  usleep(50000);
  m.on_readable();
  EXPECT_EQ(m.clients().find(97), nullptr) << logged;
  EXPECT_EQ(logged.find("not owned by root"), std::string::npos) << logged;

  // Registered again, its socket gone; then another user binds the port and
  // sends an unregister from it, keeping the socket while the master reads.
  int again = socket_on(kClient);
  register_from(again);
  close(again);
  int sent[2], done[2];
  ASSERT_EQ(pipe(sent), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c = 0;
    close(done[1]);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kClient);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
    send_from(fd, encode_unregister(97), kMaster + 3);
    if (write(sent[1], &c, 1) != 1) _exit(4);
    const ssize_t end = read(done[0], &c, 1);  // until the master has read it
    _exit(end < 0 ? 5 : 0);
  }
  close(sent[1]);
  close(done[0]);
  char c = 0;
  const bool ready = read(sent[0], &c, 1) == 1;
  if (ready) {
    usleep(50000);
    m.on_readable();
  }
  close(done[1]);  // the child ends
  close(sent[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(ready && status == 0) << "the other user's sender: status " << status;
  EXPECT_NE(m.clients().find(97), nullptr);
  EXPECT_NE(logged.find("unregister from port " + std::to_string(kClient) +
                        " dropped: sending socket is not owned by root"),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace torvex::xsock
