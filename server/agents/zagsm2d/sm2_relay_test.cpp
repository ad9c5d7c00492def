// The SNMP relay's packet handling: board packets to a stand-in snmpd on a
// loopback UDP socket and the answers back to the board (a recorder, or the
// simulated channel board).
#include "server/agents/zagsm2d/sm2_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/board/board_fixture.h"
#include "vqxci/linux/smif.h"

namespace zagsm2d {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes board_packet(std::uint16_t sequence, const std::string& message, int length_delta = 0) {
  Bytes p(8 + message.size(), 0);
  put16(p.data(), static_cast<std::uint16_t>(8 + message.size() + length_delta));
  put16(p.data() + 2, sequence);
  put16(p.data() + 4, 0x0D);
  std::memcpy(p.data() + 8, message.data(), message.size());
  return p;
}

// A stand-in snmpd on 127.0.0.1 (ephemeral port).
struct StandIn {
  int fd = -1;
  sockaddr_in addr{};
  StandIn() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~StandIn() { close(fd); }
  // One request: its bytes and where it came from; empty when none within ms.
  std::string receive(sockaddr_in* from, int ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return "";
    char buf[8192];
    socklen_t len = sizeof *from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(from), &len);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  void answer(const sockaddr_in& to, const std::string& text) {
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

class RelayTest : public ::testing::Test {
 protected:
  RelayTest() { make_relay(300); }
  void make_relay(unsigned answer_ms) {
    timing_.answer_ms = answer_ms;
    relay_ = std::make_unique<Relay>(snmpd_.addr, [this](const Bytes& a) {
      std::lock_guard<std::mutex> lk(mu_);
      answers_.push_back(a);
      return 1;
    }, timing_);
  }
  std::vector<Bytes> answers() {
    std::lock_guard<std::mutex> lk(mu_);
    return answers_;
  }
  static std::string body(const Bytes& a) { return std::string(a.begin() + 12, a.end()); }
  static std::uint32_t status(const Bytes& a) { return Reply(a.data(), a.size()).u32(8); }
  static std::uint16_t sequence(const Bytes& a) { return Reply(a.data(), a.size()).u16(2); }

  StandIn snmpd_;
  RelayTiming timing_;
  std::mutex mu_;
  std::vector<Bytes> answers_;
  std::unique_ptr<Relay> relay_;
};

TEST_F(RelayTest, AnswersCarryTheirRequestsSequence) {
  for (std::uint16_t seq : {7, 8}) {
    const Bytes p = board_packet(seq, "request-" + std::to_string(seq));
    ASSERT_TRUE(relay_->relay_packet(p.data(), p.size()));
  }
  // The daemon answers the second request first.
  sockaddr_in from1{}, from2{};
  ASSERT_EQ(snmpd_.receive(&from1), "request-7");
  ASSERT_EQ(snmpd_.receive(&from2), "request-8");
  // A datagram from another socket to the relay's socket is not taken.
  StandIn stranger;
  stranger.answer(from2, "forged");
  snmpd_.answer(from2, "answer-8");
  snmpd_.answer(from1, "answer-7");
  ASSERT_TRUE(relay_->wait_idle(3000));
  const auto a = answers();
  ASSERT_EQ(a.size(), 2u);
  for (const auto& x : a) {
    EXPECT_EQ(status(x), 0u);
    EXPECT_EQ(Reply(x.data(), x.size()).u16(4), kRelayAnswerCommand);
    EXPECT_EQ(Reply(x.data(), x.size()).u16(0), x.size());
    EXPECT_EQ(body(x), "answer-" + std::to_string(sequence(x)));
  }
}

TEST_F(RelayTest, NoAnswerEchoesTheRequestAndBadPacketsAreDropped) {
  const Bytes p = board_packet(3, "lost");
  ASSERT_TRUE(relay_->relay_packet(p.data(), p.size()));
  sockaddr_in from{};
  EXPECT_EQ(snmpd_.receive(&from), "lost");
  ASSERT_TRUE(relay_->wait_idle(3000));
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_EQ(status(answers()[0]), kRelayNoAnswer);
  EXPECT_EQ(body(answers()[0]), "lost");
  EXPECT_EQ(sequence(answers()[0]), 3);

  struct {
    const char* name;
    Bytes packet;
    std::size_t got;
  } bad[] = {
      {"shorter than a header", Bytes{5, 0, 1, 0}, 4},
      {"length below 8", board_packet(1, "x", -5), 9},
      {"length beyond what arrived", board_packet(1, std::string(100, 'y'), 0), 60},
      {"longer than 4096 bytes", board_packet(1, std::string(4097, 'z')), 4105},
  };
  for (const auto& b : bad) EXPECT_FALSE(relay_->relay_packet(b.packet.data(), b.got)) << b.name;
  EXPECT_EQ(relay_->in_flight(), 0);
  EXPECT_EQ(answers().size(), 1u);
}

TEST_F(RelayTest, BeyondTheThreadLimitTheBoardIsAnsweredAtOnce) {
  // Waits long enough that none ends while the packets are handed over, even
  // on a loaded machine.
  make_relay(3000);
  for (int i = 0; i < kRelayMaxThreads + 3; ++i) {
    const Bytes p = board_packet(static_cast<std::uint16_t>(i), "m" + std::to_string(i));
    ASSERT_TRUE(relay_->relay_packet(p.data(), p.size()));
  }
  // The three over the limit got their echo before any wait ended.
  const auto early = answers();
  ASSERT_EQ(early.size(), 3u);
  for (const auto& a : early) EXPECT_EQ(status(a), kRelayNoAnswer);
  EXPECT_EQ(relay_->in_flight(), kRelayMaxThreads);
  ASSERT_TRUE(relay_->wait_idle(10000));
  EXPECT_EQ(answers().size(), static_cast<std::size_t>(kRelayMaxThreads + 3));
}

// The relay's own channel to the simulated board, as its detection makes it.
class RelayChannelTest : public torvex::sim::board::testing::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    link_.board_class = DetermineRJBClass(&link_.channel, &link_.krid_fd);
    ASSERT_EQ(link_.board_class, 5);
  }
  void TearDown() override {
    close_link(link_);
    BoardTest::TearDown();
  }
  // Waits (bounded) until the board logged n relay answers; their count.
  int relay_answers(int n) {
    for (int i = 0; i < 2000 && log_count("relay answer sequence") < n; ++i) usleep(5000);
    return log_count("relay answer sequence");
  }
  Link link_;
};

// Answers sent while the board has not yet taken the earlier ones off the
// send ring wait for a free descriptor instead of being lost.
TEST_F(RelayChannelTest, AFullSendRingDelaysAnAnswerAndLosesNone) {
  // Other answers hold every send descriptor until the board catches up.
  VQXCICCB* ccb = &link_.channel->Ccb;
  std::vector<VQXCIPACKETID> held;
  VQXCIPACKETID id = 0;
  VQXCILENGTH room = 0;
  VQXCIPACKET buffer = nullptr;
  while (VqxCiPacketDequeue(ccb, VqxCiSendQ, &id, &room, &buffer)) {
    const Bytes a = relay_answer(static_cast<std::uint16_t>(100 + held.size()), 0, nullptr, 0);
    std::memcpy(buffer, a.data(), a.size());
    held.push_back(id);
  }
  ASSERT_FALSE(held.empty());
  std::thread board_catches_up([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto h : held) VqxCiPacketEnqueue(ccb, VqxCiSendQ, h, 12);
  });
  RelayTiming timing;
  timing.send_ms = 10000;
  const std::uint8_t late[] = {'l', 'a', 't', 'e'};
  const int sent = packet_snd(link_, relay_answer(7, 0, late, sizeof late), timing);
  board_catches_up.join();
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(relay_answers(static_cast<int>(held.size()) + 1), static_cast<int>(held.size()) + 1);
  EXPECT_EQ(log_count("relay answer sequence 7 "), 1);

  // A board that never frees a descriptor: the answer fails once the wait is up.
  held.clear();
  while (VqxCiPacketDequeue(ccb, VqxCiSendQ, &id, &room, &buffer)) held.push_back(id);
  timing.send_ms = 50;
  EXPECT_EQ(packet_snd(link_, relay_answer(8, 0, nullptr, 0), timing), 9);
}

// Many station requests at once, answered by the daemon together: every one
// comes back to the board through the relay's channel.
TEST_F(RelayChannelTest, ManyAnswersAtOnceAllReachTheBoard) {
  StandIn snmpd;
  RelayTiming timing;
  timing.answer_ms = 10000;
  {
    Relay relay(snmpd.addr, [&](const Bytes& a) { return packet_snd(link_, a, timing); }, timing);
    constexpr int kMany = 30;  // three times the relay channel's send ring
    for (int i = 0; i < kMany; ++i) {
      const Bytes p = board_packet(static_cast<std::uint16_t>(i), "m" + std::to_string(i));
      ASSERT_TRUE(relay.relay_packet(p.data(), p.size()));
    }
    std::vector<sockaddr_in> from(kMany);
    for (auto& f : from) ASSERT_FALSE(snmpd.receive(&f, 5000).empty());
    for (const auto& f : from) snmpd.answer(f, "answer");
    ASSERT_TRUE(relay.wait_idle(20000));
    EXPECT_EQ(relay_answers(kMany), kMany);
    EXPECT_EQ(log_count("status 0x00000000"), kMany);
  }
}

TEST(RelayAddress, ZagConfForms) {
  struct {
    const char* text;
    const char* address;
    int port;
  } ok[] = {{"127.0.0.1:16100", "127.0.0.1", 16100}, {"localhost", "127.0.0.1", 161}, {"10.1.2.3", "10.1.2.3", 161},
            {"localhost:9", "127.0.0.1", 9}};
  for (const auto& c : ok) {
    const auto a = parse_agent_address(c.text);
    ASSERT_TRUE(a) << c.text;
    char buf[32];
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    EXPECT_STREQ(buf, c.address) << c.text;
    EXPECT_EQ(ntohs(a->sin_port), c.port) << c.text;
  }
  for (const char* bad : {"host.example:161", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:70000", "1.2.3:5"})
    EXPECT_FALSE(parse_agent_address(bad)) << bad;
}

}  // namespace
}  // namespace zagsm2d
