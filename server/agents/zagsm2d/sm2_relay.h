// The SNMP relay between the management board and the machine's SNMP daemon:
// the board hands each SNMP message a station sent to its network port to the
// host; the relay passes it to snmpd over UDP and sends the daemon's answer
// (or, without one, the message itself with status 0xFFFFFFFF) back to the
// board as a 0x800D packet. It runs in a child process of the agent, with its
// own board channel or event-device descriptor, one thread per message.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/agents/zagsm2d/sm2_link.h"

namespace zagsm2d {

inline constexpr std::size_t kRelayMessageMax = 4096;    // each way
inline constexpr std::size_t kRelayReceiveSize = 4104;   // header + message
inline constexpr std::uint16_t kRelayAnswerCommand = 0x800D;
inline constexpr std::uint16_t kPassThroughCommand = 0x4F;
inline constexpr std::uint32_t kRelayNoAnswer = 0xFFFFFFFF;
inline constexpr int kRelayMaxThreads = 32;
inline constexpr int kRelayGetpktFailures = 30;

// Waits of the relay (milliseconds), with their test-only overrides:
//   TORVEX_SM2_RELAY_ALARM_MS   RJB_GETPKT is issued again after this (10 s)
//   TORVEX_SM2_RELAY_REOPEN_MS  pause before reopening the event device (1 s)
struct RelayTiming {
  unsigned alarm_ms = 10000;
  unsigned reopen_ms = 1000;
  unsigned answer_ms = 5000;        // the daemon's answer
  unsigned registration_ms = 5000;  // the board's answer to the pass-through registration
  unsigned send_ms = 5000;          // a free descriptor of a full channel send ring
  static RelayTiming from_env();
};

// A packet the board handed to the host: the header's sequence and the SNMP
// message behind it. Nothing when it is shorter than 8 bytes or its length
// exceeds what arrived or 8 + 4096 bytes.
struct BoardMessage {
  std::uint16_t sequence = 0;
  std::vector<std::uint8_t> message;
};
std::optional<BoardMessage> parse_board_packet(const std::uint8_t* packet, std::size_t got);

// The relay answer: {m + 12, sequence, 0x800D, 0}, the status word, m bytes.
std::vector<std::uint8_t> relay_answer(std::uint16_t sequence, std::uint32_t status, const std::uint8_t* body,
                                       std::size_t m);

// snmpd's address: zag.conf zagSnmpAgent "host[:port]" (a dotted address or
// localhost), default 127.0.0.1:161.
std::optional<sockaddr_in> parse_agent_address(const std::string& text);
sockaddr_in snmpd_address();

// Hands messages to snmpd and answers to the board. `send` delivers one
// answer to the board: 1 sent, 9 not.
class Relay {
 public:
  using Sender = std::function<int(const std::vector<std::uint8_t>& answer)>;
  Relay(sockaddr_in snmpd, Sender send, RelayTiming timing);
  ~Relay();  // waits for the threads in flight
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // One packet as received: sends its message to snmpd from a socket bound
  // to 127.0.0.1 and connected to snmpd (so only snmpd's answer is taken),
  // then a detached thread waits for the answer and sends it back. Beyond
  // kRelayMaxThreads in flight the board gets the no-answer echo at once.
  // false when the packet was dropped.
  bool relay_packet(const std::uint8_t* packet, std::size_t got);
  int in_flight() const { return in_flight_.load(); }
  // Waits until no thread is in flight (at most ms); true when idle.
  bool wait_idle(unsigned ms) const;

 private:
  void answer_thread(int sock, bool sent, BoardMessage msg);

  sockaddr_in snmpd_;
  Sender send_;
  RelayTiming timing_;
  std::atomic<int> in_flight_{0};
};

// Sends one answer to the board: 1 sent, 9 not. On a
// channel the answers of many threads can hold every descriptor of the send
// ring until the board takes them: a full ring is tried again until one comes
// free, at most timing.send_ms.
int packet_snd(Link& link, const std::vector<std::uint8_t>& answer, const RelayTiming& timing);

// The relay child's loop: its own board detection, the pass-through
// registration of a channel board, then one relayed message per received
// packet. Returns when the relay gives up.
void run_relay(bool verbose);

}  // namespace zagsm2d
