// Packets the management board hands to the host, as the management-board
// agent's relay takes them: each input is one packet as received (any length,
// any header). What the relay sends on to the stand-in snmpd (a loopback UDP
// socket of this process) must be exactly the packet's message, and what it
// answers the board must be a well-formed 0x800D packet that echoes the
// message (the stand-in never answers).
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "server/agents/zagsm2d/sm2_relay.h"

namespace {

int g_snmpd = -1;
sockaddr_in g_addr{};
std::mutex g_mu;
std::vector<std::vector<std::uint8_t>> g_answers;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_snmpd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  g_addr.sin_family = AF_INET;
  g_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (g_snmpd < 0 || bind(g_snmpd, reinterpret_cast<sockaddr*>(&g_addr), sizeof g_addr) != 0) std::abort();
  socklen_t len = sizeof g_addr;
  getsockname(g_snmpd, reinterpret_cast<sockaddr*>(&g_addr), &len);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zagsm2d::RelayTiming timing;
  timing.answer_ms = 0;  // no answer: the echo at once
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_answers.clear();
  }
  bool taken;
  {
    zagsm2d::Relay relay(g_addr, [](const std::vector<std::uint8_t>& a) {
      std::lock_guard<std::mutex> lk(g_mu);
      g_answers.push_back(a);
      return 1;
    }, timing);
    taken = relay.relay_packet(data, size);
    FUZZ_CHECK(relay.wait_idle(5000));
  }
  const auto msg = zagsm2d::parse_board_packet(data, size);
  FUZZ_CHECK(taken == msg.has_value());
  std::lock_guard<std::mutex> lk(g_mu);
  if (!msg) {
    FUZZ_CHECK(g_answers.empty());
    return 0;
  }
  // The message went to snmpd unchanged.
  std::vector<std::uint8_t> got(8192);
  pollfd p{g_snmpd, POLLIN, 0};
  FUZZ_CHECK(poll(&p, 1, 1000) == 1);
  const ssize_t n = recv(g_snmpd, got.data(), got.size(), 0);
  FUZZ_CHECK(n == static_cast<ssize_t>(msg->message.size()));
  FUZZ_CHECK(msg->message.empty() || std::memcmp(got.data(), msg->message.data(), msg->message.size()) == 0);
  // One answer: header, no-answer status, the message echoed.
  FUZZ_CHECK(g_answers.size() == 1);
  const auto& a = g_answers[0];
  const zagsm2d::Reply r(a.data(), a.size());
  FUZZ_CHECK(a.size() == 12 + msg->message.size() && r.u16(0) == a.size());
  FUZZ_CHECK(r.u16(2) == msg->sequence && r.u16(4) == zagsm2d::kRelayAnswerCommand);
  FUZZ_CHECK(r.u32(8) == zagsm2d::kRelayNoAnswer);
  FUZZ_CHECK(msg->message.empty() || std::memcmp(a.data() + 12, msg->message.data(), msg->message.size()) == 0);
  return 0;
}
