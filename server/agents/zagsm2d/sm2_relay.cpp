// The SNMP relay between the management board and the machine's SNMP daemon.
#include "server/agents/zagsm2d/sm2_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "framework/lib.h"
#include "framework/zagconf.h"
#include "platform/devseam/devseam.h"
#include "vqxci/linux/smif.h"

namespace zagsm2d {
namespace {

using Clock = std::chrono::steady_clock;

// A UDP socket bound to 127.0.0.1 and connected to snmpd; -1 on failure.
int open_agent_socket(const sockaddr_in& snmpd) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, so each message has a socket of its own and answers
  // of concurrent messages cannot mix.
  if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      connect(s, reinterpret_cast<const sockaddr*>(&snmpd), sizeof snmpd) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Waits (bounded) for snmpd's answer on the connected socket; its length, or
// -1 when none came. A refusal (nothing listens) does not end the wait: the
// board learns of it when the time is up, as with a silent daemon.
long recv_from_agent(int s, std::uint8_t* buf, std::size_t room, unsigned wait_ms) {
  // One deadline covers the whole wait, so retries after a signal or a refusal do not extend it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The remaining time is cut to whole milliseconds, so less than 1 ms counts as expired; a
    // negative value must not reach poll, which would then wait without limit.
    if (left <= 0) return -1;
    pollfd p{s, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    const ssize_t n = recv(s, buf, room, 0);
    // An empty datagram is an answer too and returns 0, distinct from -1.
    if (n >= 0) return n;
    // Reading the refusal also clears it from the socket, so the next poll waits again instead of
    // returning at once.
    if (errno != ECONNREFUSED && errno != EINTR) return -1;
  }
}

}  // namespace

RelayTiming RelayTiming::from_env() {
  RelayTiming t;
  t.alarm_ms = env_ms("TORVEX_SM2_RELAY_ALARM_MS", t.alarm_ms);
  t.reopen_ms = env_ms("TORVEX_SM2_RELAY_REOPEN_MS", t.reopen_ms);
  return t;
}

std::optional<BoardMessage> parse_board_packet(const std::uint8_t* p, std::size_t got) {
  if (p == nullptr || got < 8) return std::nullopt;
  const Reply r(p, got);
  const std::size_t length = r.u16(0);
  // The lower bound is tested first because length - 8 is unsigned and would wrap. With 20 bytes
  // received and length 12, the message is the 4 bytes from offset 8 and the rest is ignored.
  if (length < 8 || length > got || length - 8 > kRelayMessageMax) return std::nullopt;
  BoardMessage m;
  m.sequence = r.u16(2);
  // Copies the bytes, so the caller may reuse its receive buffer while a thread still works on the
  // message.
  m.message.assign(p + 8, p + length);
  return m;
}

std::vector<std::uint8_t> relay_answer(std::uint16_t sequence, std::uint32_t status, const std::uint8_t* body,
                                       std::size_t m) {
  // The cap keeps the total at 4108 at most, well within the 16-bit length field.
  if (m > kRelayMessageMax) m = kRelayMessageMax;
  std::vector<std::uint8_t> a(12 + m, 0);
  put16(a.data(), static_cast<std::uint16_t>(12 + m));
  put16(a.data() + 2, sequence);
  put16(a.data() + 4, kRelayAnswerCommand);
  put32(a.data() + 8, status);
  // An empty body may come with a null pointer, which memcpy must not be given.
  if (m) std::memcpy(a.data() + 12, body, m);
  return a;
}

std::optional<sockaddr_in> parse_agent_address(const std::string& text) {
  std::string host = text;
  unsigned long port = 161;
  const auto colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    const std::string p = text.substr(colon + 1);
    char* end = nullptr;
    port = std::strtoul(p.c_str(), &end, 10);
    // The end pointer catches trailing characters as in "161x"; a bare "host:" is refused because
    // of its empty port.
    if (p.empty() || *end != '\0' || port == 0 || port > 65535) return std::nullopt;
  }
  if (host == "localhost" || host.empty()) host = "127.0.0.1";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return std::nullopt;
  return a;
}

// An unusable setting is logged and replaced by the default, so the relay still starts.
sockaddr_in snmpd_address() {
  const auto conf = torvex::zag_conf_setting("zagSnmpAgent");
  if (conf) {
    if (auto a = parse_agent_address(*conf)) return *a;
    agentlog_fprintf(stderr, "zagsm2d : zagSnmpAgent \"%s\" is not an address; using 127.0.0.1:161\n",
                     conf->c_str());
  }
  return *parse_agent_address("127.0.0.1:161");
}

// ------------------------------------------------------------------- Relay

Relay::Relay(sockaddr_in snmpd, Sender send, RelayTiming timing)
    : snmpd_(snmpd), send_(std::move(send)), timing_(timing) {}

// The detached threads use this object, so destruction waits for them: with the default timing up
// to 5000 + 2000 ms.
Relay::~Relay() { wait_idle(timing_.answer_ms + 2000); }

// Polls the counter every 2 ms. It is tested before the deadline, so an idle relay returns true
// even with ms 0.
bool Relay::wait_idle(unsigned ms) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (in_flight_.load() != 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool Relay::relay_packet(const std::uint8_t* packet, std::size_t got) {
  auto msg = parse_board_packet(packet, got);
  if (!msg) return false;
  // Answered on the caller's thread without opening a socket, so a silent daemon cannot pile up
  // threads.
  if (in_flight_.load() >= kRelayMaxThreads) {
    send_(relay_answer(msg->sequence, kRelayNoAnswer, msg->message.data(), msg->message.size()));
    return true;
  }
  const int s = open_agent_socket(snmpd_);
  // A failed socket or a partial send does not end the work here: the thread still starts and
  // returns the no-answer echo.
  const bool sent = s >= 0 && send(s, msg->message.data(), msg->message.size(), MSG_NOSIGNAL) ==
                                  static_cast<ssize_t>(msg->message.size());
  // Counted before the thread starts; otherwise a quick thread could decrement first, or wait_idle
  // could see 0 with a thread about to run.
  ++in_flight_;
  try {
    std::thread(&Relay::answer_thread, this, s, sent, std::move(*msg)).detach();
  } catch (const std::system_error&) {
    // No thread: the message gets no answer.
    if (s >= 0) close(s);
    --in_flight_;
  }
  return true;
}

// Owns the socket and the message. Any answer, even an empty one, goes back with status 0; without
// one the original message is echoed with kRelayNoAnswer.
void Relay::answer_thread(int s, bool sent, BoardMessage msg) {
  std::vector<std::uint8_t> buf(kRelayMessageMax);
  const long m = sent ? recv_from_agent(s, buf.data(), buf.size(), timing_.answer_ms) : -1;
  if (s >= 0) close(s);
  const auto answer = m >= 0 ? relay_answer(msg.sequence, 0, buf.data(), static_cast<std::size_t>(m))
                             : relay_answer(msg.sequence, kRelayNoAnswer, msg.message.data(), msg.message.size());
  if (send_(answer) == 9) agentlog_fprintf(stderr, "Unable to send the SNMP pass thru response\n");
  // Must stay the last use of the object: once the count is 0, the destructor may finish.
  --in_flight_;
}

// ------------------------------------------------------------- relay child

namespace {

// Written by the signal handler, which does nothing else, and read by the receive loop to tell an
// alarm from a real failure.
volatile sig_atomic_t g_interrupted = 0;
void relay_alarm(int) { g_interrupted = 1; }

// Sets the handler before starting the timer, as an unhandled SIGALRM would end the process. The
// interval stays zero, so it fires once and must be armed again; 1500 ms becomes 1 s and 500000
// us.
void arm_alarm(unsigned ms) {
  struct sigaction sa{};
  sa.sa_handler = relay_alarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the alarm ends the board wait
  sigaction(SIGALRM, &sa, nullptr);
  itimerval t{};
  t.it_value.tv_sec = ms / 1000;
  t.it_value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  // An all-zero timer value would disarm the timer, so 0 becomes 1 ms.
  if (ms == 0) t.it_value.tv_usec = 1000;
  setitimer(ITIMER_REAL, &t, nullptr);
}

}  // namespace

int packet_snd(Link& link, const std::vector<std::uint8_t>& answer, const RelayTiming& timing) {
  if (link.board_class == 5) {
    // The ring signals no free descriptor: it is looked at again every millisecond.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timing.send_ms);
    VQXCISTATUS status = VqxCiSuccess;
    for (;;) {
      VqxCiSend(link.channel, answer.data(), static_cast<VQXCILENGTH>(answer.size()), &status, nullptr);
      // Only a full ring is worth another try; the deadline is tested after the send, so at least
      // one attempt is made.
      if (status != VqxCiErrFifoFull || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (status != VqxCiSuccess) {
      std::printf("packet_snd: VqxCiSend FAILED - error = %d\n", status);
      std::fflush(stdout);
      return 9;
    }
    return 1;
  }
  // The whole answer travels (its length is in its header); no reply is awaited.
  ioctl_arg_type rec{};
  // The request record takes a non-const pointer, hence the cast.
  rec.in_cmd = const_cast<std::uint8_t*>(answer.data());
  rec.cmd_length = static_cast<std::uint16_t>(answer.size());
  for (int tries = 0; tries < 4; ++tries)
    if (torvex::dev_ioctl(link.krid_fd, RJB_SENDPKT, static_cast<void*>(&rec)) >= 0) return 1;
  // After four failed attempts the pending request is cancelled; the reset is used only if that
  // fails too.
  if (torvex::dev_ioctl(link.krid_fd, RJB_CANCEL, 0ul) < 0) torvex::dev_ioctl(link.krid_fd, RJB_RESET, 0ul);
  return 9;
}

namespace {

// The pass-through registration of a channel board (command 0x4F): 0, or
// -1 when no channel is left. The board's answer is waited for a bounded
// time; without one the registration is sent again.
int process_packets(Link& link, const RelayTiming& timing) {
  for (;;) {
    std::uint8_t reg[12] = {};
    put16(reg, 8);
    put16(reg + 4, kPassThroughCommand);
    put32(reg + 8, 1);
    VQXCISTATUS status = VqxCiSuccess;
    VqxCiSend(link.channel, reg, sizeof reg, &status, nullptr);
    if (status != VqxCiSuccess) {
      std::printf("ProcessPackets: VqxCiSend FAILED - error = %d\n", status);
      std::fflush(stdout);
      // The class may change when the channel is reopened; only class 5 still has a channel to
      // register on.
      link.board_class = reopen_channel(link, status);
      if (link.board_class != 5) return -1;
      continue;
    }
    std::uint8_t reply[kRelayReceiveSize];
    VQXCITIMEOUT wait = timing.registration_ms;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timing.registration_ms);
    for (;;) {
      VqxCiRecv(link.channel, reply, sizeof reply, &status, &wait);
      // The reply's content is not examined: any answer, even one too long for the buffer,
      // confirms the registration.
      if (status == VqxCiSuccess || status == VqxCiErrPartialTransfer) return 0;
      if (status == VqxCiErrFifoEmpty) {
        if (Clock::now() < deadline) continue;
        break;  // no answer: register again
      }
      std::printf("ProcessPackets: VqxCiRecv FAILED - error = %d\n", status);
      std::fflush(stdout);
      link.board_class = reopen_channel(link, status);
      if (link.board_class != 5) return -1;
      // Leaves only the receive loop, so the registration is sent again on the reopened channel.
      break;
    }
  }
}

}  // namespace

// link and timing are declared before the relay, whose sender refers to both; they are therefore
// destroyed after its destructor has waited for the threads.
void run_relay(bool verbose) {
  Link link;
  link.verbose = verbose;
  const RelayTiming timing = RelayTiming::from_env();
  link.board_class = DetermineRJBClass(&link.channel, &link.krid_fd);
  if (link.board_class == 0) return;

  std::uint8_t in[4] = {};
  std::vector<std::uint8_t> buf(kRelayReceiveSize);
  ioctl_arg_type rec{};
  rec.in_cmd = in;
  rec.cmd_length = sizeof in;
  rec.resp_cmd = buf.data();

  Relay relay(
      snmpd_address(), [&link, &timing](const std::vector<std::uint8_t>& a) { return packet_snd(link, a, timing); },
      timing);
  if (link.board_class == 5 && process_packets(link, timing) != 0) return;

  for (;;) {
    std::size_t got = 0;
    if (link.board_class == 5) {
      VQXCISTATUS status = VqxCiErrFifoEmpty;
      VQXCILENGTH n = 0;
      while (status == VqxCiErrFifoEmpty) {
        // Set again on each pass because the call gets it by pointer.
        VQXCITIMEOUT wait = kChannelReplyWaitMs;
        n = VqxCiRecv(link.channel, buf.data(), kRelayMessageMax, &status, &wait);
      }
      if (status == VqxCiErrPartialTransfer) continue;  // longer than 4096 bytes: dropped
      if (status != VqxCiSuccess) {
        std::printf("ProcessPacket: VqxCiRecv FAILED - error = %d\n", status);
        std::fflush(stdout);
        link.board_class = reopen_channel(link, status);
        // A reopened channel has to be registered again before packets are awaited on it.
        if (link.board_class != 5 || process_packets(link, timing) != 0) return;
        continue;
      }
      got = n;
    } else {
      // Starts at 0 for each packet, so only failures in a row add up.
      int failures = 0;
      arm_alarm(timing.alarm_ms);
      for (;;) {
        // Cleared before each call, so that an earlier alarm is not taken for the reason of this
        // failure.
        g_interrupted = 0;
        // The field is also read back as the received length, so the full room is restored before
        // every attempt.
        rec.resp_length = static_cast<std::uint16_t>(buf.size());
        const int rc = torvex::dev_ioctl(link.krid_fd, RJB_GETPKT, static_cast<void*>(&rec));
        if (rc != -1) break;
        // An alarm is the normal end of a quiet wait: it is not counted as a failure, and the
        // one-shot timer is armed again.
        if (g_interrupted) {
          arm_alarm(timing.alarm_ms);
          continue;
        }
        // Saved first, since closing and reopening the device can change errno.
        const int e = errno;
        const int before = failures++;
        // Reopens on the 1st, 11th, 21st and 31st failure in a row. The failures between them are
        // simply retried until the 32nd, where failures is above 30 and no reopen is due, ends the
        // relay.
        if (before % 10 == 0) {
          torvex::dev_close(link.krid_fd);
          pause_ms(timing.reopen_ms);
          link.krid_fd = torvex::dev_open(kKridDevice, O_RDWR);
          if (link.krid_fd < 0) {
            std::printf("zagsm2 Get RJB packet returned: %d errno = %d - EXITING (2) \n", rc, e);
            std::fflush(stdout);
            return;
          }
        } else if (failures > kRelayGetpktFailures) {
          std::printf("zagsm2 Get RJB packet returned: %d errno = %d - EXITING (2) \n", rc, e);
          std::fflush(stdout);
          torvex::dev_close(link.krid_fd);
          return;
        }
      }
      // Keeps the length within the buffer, whatever the driver reported.
      got = rec.resp_length > buf.size() ? buf.size() : rec.resp_length;
    }
    // A dropped packet needs no action, so the result is not used and the loop goes on to the next
    // one.
    relay.relay_packet(buf.data(), got);
  }
}

}  // namespace zagsm2d
