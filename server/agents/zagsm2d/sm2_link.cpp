// The management-board agent's board transaction on both ways to the board.
#include "server/agents/zagsm2d/sm2_link.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "framework/lib.h"
#include "platform/deadline.h"
#include "platform/devseam/devseam.h"
#include "vqxci/linux/smif.h"

namespace zagsm2d {
namespace {

using Clock = std::chrono::steady_clock;

// Does a reply of n bytes answer a request of `command`? (Its command with
// bit 15 set, or an error reply.) Too short to tell counts as an answer.
bool answers(const void* reply, std::size_t n, std::uint16_t command) {
  if (n < 6) return true;
  const std::uint16_t c = Reply(reply, n).command();
  return c == (command | SMIF_REPLY_BIT) || c == SMIF_ERROR_REPLY;
}

int channel_ioctl(Link& link, ioctl_arg_type* arg);

// The event-device path.
int krid_ioctl(Link& link, int fd, unsigned long request, ioctl_arg_type* arg) {
  const std::uint16_t resp_room = arg ? arg->resp_length : 0;
  int rc = -1;
  for (int tries = 0; tries < kBusyTries; ++tries) {
    if (arg) arg->resp_length = resp_room;
    rc = torvex::dev_ioctl(fd, request, static_cast<void*>(arg));
    if (rc >= 0 || errno != EBUSY) break;
  }
  if (rc < 0) {
    // The board does not answer: give it time, then try to bring its
    // interface back. A board that takes the interface word again is
    // reported as an error reply (no reply data). A SET's exchange, whose
    // answer is awaited for less than that, fails at once: the next poll
    // recovers the board.
    if (arg) arg->resp_length = 0;
    if (!torvex::answer_wait_fits(link.timing.recovery_ms)) return 0;
    pause_ms(link.timing.recovery_ms);
    if (set_smif(link, 1) != 0) return 2;
    return reset_board(link) == 1 ? 2 : 0;
  }
  if (request != RJB_SENDPKT || arg == nullptr || resp_room == 0) return 1;
  const Reply reply(arg->resp_cmd, arg->resp_length);
  if (reply.command() == SMIF_ERROR_REPLY || reply.error_code() != 0) {
    if (reply.command() == (SMIF_CMD_NIC_STATS | SMIF_REPLY_BIT) && reply.error_code() == 62) return 1;
    return 2;
  }
  return 1;
}

// The channel path: send, then wait (bounded) for the reply; a channel
// disconnected by an adapter reset is reopened and the request sent again.
int channel_ioctl(Link& link, ioctl_arg_type* arg) {
  if (arg == nullptr || arg->in_cmd == nullptr || arg->cmd_length < 8) return 0;
  auto* req = static_cast<std::uint8_t*>(arg->in_cmd);
  put16(req + 2, 0);  // sequence
  put16(req + 6, 0);  // reserved
  const std::uint16_t command = Reply(req, arg->cmd_length).command();
  const std::uint16_t room = arg->resp_length;
  // A SET's exchange waits for the board no longer than its answer is
  // awaited, and leaves a reopening of the channel, with its pauses, to the
  // next poll.
  const bool reopen_fits = torvex::answer_wait_fits(link.timing.reopen_ms);
  for (;;) {
    VQXCISTATUS status = VqxCiSuccess;
    VqxCiSend(link.channel, req, arg->cmd_length, &status, nullptr);
    if (status != VqxCiSuccess) {
      std::printf("sm2_ioctl: VqxCiSend FAILED - error = %d\n", status);
      std::fflush(stdout);
      if (!reopen_fits) return 0;
      link.board_class = reopen_channel(link, status);
      if (link.board_class == 0) return 0;
      if (link.board_class != 5) return krid_ioctl(link, link.krid_fd, RJB_SENDPKT, arg);
      continue;
    }
    const long reply_ms = std::min<long>(link.timing.reply_ms, torvex::answer_ms_left());
    const auto deadline = Clock::now() + std::chrono::milliseconds(reply_ms);
    bool resend = false;
    while (!resend) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        agentlog_fprintf(link.log, "zagsm2d : no reply from the board to command 0x%x within %ld ms\n", command,
                         reply_ms);
        arg->resp_length = 0;
        return 0;
      }
      VQXCITIMEOUT wait = static_cast<VQXCITIMEOUT>(left < kChannelReplyWaitMs ? left : kChannelReplyWaitMs);
      if (room) std::memset(arg->resp_cmd, 0, room);
      const VQXCILENGTH n = VqxCiRecv(link.channel, arg->resp_cmd, room, &status, &wait);
      if (status == VqxCiErrFifoEmpty) continue;
      if (status == VqxCiSuccess || status == VqxCiErrPartialTransfer) {
        if (!answers(arg->resp_cmd, n, command)) {
          agentlog_fprintf(link.log, "zagsm2d : dropped a board reply that does not answer command 0x%x\n", command);
          continue;
        }
        arg->resp_length = static_cast<std::uint16_t>(n);
        return 1;  // the error code is not examined on this path
      }
      std::printf("sm2_ioctl: VqxCiRecv FAILED - error = %d\n", status);
      std::fflush(stdout);
      if (!reopen_fits) return 0;
      link.board_class = reopen_channel(link, status);
      if (link.board_class == 0) return 0;
      if (link.board_class != 5) {
        arg->resp_length = room;
        return krid_ioctl(link, link.krid_fd, RJB_SENDPKT, arg);
      }
      resend = true;  // the request went with the old channel: send it again
    }
    arg->resp_length = room;
  }
}

}  // namespace

unsigned env_ms(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v, &end, 10);
  return end != v && *end == '\0' && n <= 3600000ul ? static_cast<unsigned>(n) : fallback;
}

Timing Timing::from_env() {
  Timing t;
  t.recovery_ms = env_ms("TORVEX_SM2_RECOVERY_MS", t.recovery_ms);
  t.reopen_ms = env_ms("TORVEX_SM2_REOPEN_MS", t.reopen_ms);
  t.noboard_ms = env_ms("TORVEX_SM2_NOBOARD_MS", t.noboard_ms);
  t.reply_ms = env_ms("TORVEX_SM2_REPLY_MS", t.reply_ms);
  return t;
}

namespace {
bool (*g_pause_stopping)() = nullptr;
bool stop_asked() { return g_pause_stopping != nullptr && g_pause_stopping(); }
}  // namespace

void set_pause_stopping(bool (*asked)()) { g_pause_stopping = asked; }

void pause_ms(unsigned ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (!stop_asked() && nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int sm2_ioctl(Link& link, int fd, unsigned long request, ioctl_arg_type* arg) {
  // No board request starts once a SET's answer is no longer awaited.
  if (torvex::answer_deadline_passed()) return 0;
  if (link.board_class == 5) return channel_ioctl(link, arg);
  return krid_ioctl(link, fd, request, arg);
}

int set_smif(Link& link, int mode) {
  if (link.board_class == 5) {
    link.generation = kTvb;
    return 1;
  }
  std::uint32_t words[3] = {};
  ioctl_arg_type get{};
  get.resp_cmd = words;
  int rc = -1;
  for (int tries = 0; tries < kBusyTries && rc < 0; ++tries) {
    get.resp_length = sizeof words;
    rc = torvex::dev_ioctl(link.krid_fd, RJB_GETSMIF, static_cast<void*>(&get));
  }
  if (rc < 0) {
    agentlog_fprintf(link.log, "zagsm2d : RJB_GETSMIF ioctl failed \n");
    return 0;
  }
  const auto generation = generation_from_flags(words[2]);
  if (!generation) {
    agentlog_fprintf(link.log, "zagsm2d : set_smif : invalid f/w version\n");
    return 3;
  }
  link.generation = *generation;
  std::uint32_t word = words[0];
  if (mode == 0) word |= 0x15;
  else if (mode == 1) word |= 0x40;
  else return 1;
  ioctl_arg_type set{};
  set.in_cmd = &word;
  set.cmd_length = sizeof word;
  rc = -1;
  for (int tries = 0; tries < kBusyTries && rc < 0; ++tries)
    rc = torvex::dev_ioctl(link.krid_fd, RJB_SETSMIF, static_cast<void*>(&set));
  if (rc < 0) {
    agentlog_fprintf(link.log, "zagsm2d : RJB_SETSMIF ioctl failed\n");
    return 0;
  }
  return 1;
}

int reset_board(Link& link) {
  const int rc = torvex::dev_ioctl(link.krid_fd, RJB_RESET, 0ul);
  if (link.verbose) agentlog_fprintf(link.log, "zagsm2d : Reset KRJB ioctl issued \n");
  return rc >= 0 ? 1 : 0;
}

int reopen_channel(Link& link, VQXCISTATUS status) {
  if (status != VqxCiErrChannelDisconnected) return 0;
  if (link.channel) VqxCiClose(link.channel);
  link.channel = nullptr;
  for (int tries = 0; tries < kReopenTries; ++tries) {
    pause_ms(link.timing.reopen_ms);
    int spare = -1;
    const int cls = DetermineRJBClass(&link.channel, &spare);
    if (spare >= 0) {
      // The event device the detection opened: kept when the agent has none.
      if (cls != 0 && link.krid_fd < 0) link.krid_fd = spare;
      else torvex::dev_close(spare);
    }
    if (cls != 0) return cls;
  }
  return 0;
}

void close_link(Link& link) {
  vqxci::close_rjb(&link.channel, &link.krid_fd);
}

}  // namespace zagsm2d
