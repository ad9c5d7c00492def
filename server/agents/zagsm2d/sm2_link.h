// The management-board agent's way to the board: one transaction routine
// over the board channel (class 5) or the board event device (every other
// class), with the event device's busy retries and recovery and the
// channel's reopen after an adapter reset; the interface word and the
// generation (set_smif), the interface reset.
#pragma once

#include <cstdio>

#include "server/agents/zagsm2d/sm2_layout.h"
#include "vqxci/linux/board_abi.h"
#include "vqxci/linux/vqxci.h"

namespace zagsm2d {

// The bound on waiting for one reply on the channel (the channel library's
// wait value, in milliseconds): a board that stays silent this long fails
// the transaction.
inline constexpr unsigned kChannelReplyWaitMs = 50000;
inline constexpr int kBusyTries = 5;
inline constexpr int kReopenTries = 6;

// Pauses, with their test-only overrides (milliseconds):
//   TORVEX_SM2_RECOVERY_MS  pause before the event device's recovery (120 s)
//   TORVEX_SM2_REOPEN_MS    pause before each channel reopen attempt (60 s)
//   TORVEX_SM2_NOBOARD_MS   pause before giving up without a board (30 s)
//   TORVEX_SM2_REPLY_MS     bound on a channel reply (kChannelReplyWaitMs)
struct Timing {
  unsigned recovery_ms = 120000;
  unsigned reopen_ms = 60000;
  unsigned noboard_ms = 30000;
  unsigned reply_ms = kChannelReplyWaitMs;
  static Timing from_env();
};

struct Link {
  int board_class = 0;            // 0, 3 or 4: event device; 5: channel
  int krid_fd = -1;               // /dev/vqxhealth/krid as detection left it
  VQXCIHANDLE channel = nullptr;  // class 5
  int generation = kPzk;
  bool verbose = false;
  FILE* log = stderr;             // the agent's log lines
  Timing timing = Timing::from_env();
};

// One board transaction: 1 good, 2 error reply (or a failed exchange the
// board interface survived), 0 failed. Under an answer deadline (a SET,
// platform/deadline.h) it waits for the reply no longer than the deadline,
// fails instead of starting the recovery or the channel's reopening (the
// next poll does them), and starts nothing once the deadline has passed. On both paths arg->resp_length holds
// the reply's length afterwards; fd and request are used on the event-device
// path only.
int sm2_ioctl(Link& link, int fd, unsigned long request, ioctl_arg_type* arg);
// Interface word and generation: mode 0 ORs in 0x15, mode 1 0x40, other
// modes only read. 1 done, 0 failed, 3 the firmware flags name no generation.
int set_smif(Link& link, int mode);
// RJB_RESET: 1 when it returned 0 or more, else 0.
int reset_board(Link& link);
// After a channel failure: status 38 closes the channel and detects the board
// again (up to 6 times, each after a pause); the new class, 0 when none.
int reopen_channel(Link& link, VQXCISTATUS status);
// Closes the channel and the event device.
void close_link(Link& link);

// Sleeps for ms milliseconds: a signal does not shorten it, unless the stop
// question then answers true (the agent was asked to stop).
void pause_ms(unsigned ms);
// That question (null, the start value: never).
void set_pause_stopping(bool (*asked)());
// A test-only override in milliseconds from the environment, else fallback.
unsigned env_ms(const char* name, unsigned fallback);

}  // namespace zagsm2d
