// The controller event queue: the SysV message queue with key 1234 between
// the event daemon zageventd and its clients (the fibre-channel array agent).
//
// A message is the type (1: to the daemon; a client's process id: a reply to
// that client) followed by exactly mesg_len bytes of data, without a NUL.
// Requests are the texts "<pid> register all" and "<pid> read all"; replies
// are "process <pid> register OK\n", a 512-byte event record
// (platform/array/notify_event.h) or "null" (a reply of at most 10 bytes
// means no event). The daemon's owner record (kOwnerType) stays first.
//
// This unit is built into the daemon and into its clients.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "platform/array/notify_event.h"

namespace eventq {

inline constexpr key_t kEventQueueKey = 1234;
inline constexpr std::size_t kMesgData = 1008;
inline constexpr long kDaemonType = 1;
// The daemon's owner record: the first message on its queue, of a type no
// process id can be (process ids stay below 2^22), naming the daemon that
// made the queue (storage/agents/zageventd/eventd.h). No client takes it.
inline constexpr long kOwnerType = 0x7fffffffL;
// A reply longer than this is an event.
inline constexpr int kNoEventMax = 10;

struct Mesg {
  int mesg_len = 0;   // bytes of mesg_data to send; after a receive, the bytes received (or -1)
  long mesg_type = 0; // the kernel's message type (a long)
  unsigned char mesg_data[kMesgData] = {};
};

// Sends the type and mesg_len bytes of mesg_data. 0, or -1 after "msgsnd
// error\n" on standard error. nowait: a full queue fails at once with errno
// EAGAIN (and no text) instead of blocking.
int mesg_send(int qid, const Mesg& m, bool nowait = false);
// Receives the first message of type m.mesg_type: at most 1008 data bytes
// (the rest of a longer message is cut off, so it cannot block the queue).
// The count, also in m.mesg_len; -1 after "msgrcv error\n". nowait: no
// message fails at once with errno ENOMSG (and no text); a wait a signal
// interrupts fails with errno EINTR (and no text).
int mesg_recv(int qid, Mesg& m, bool nowait = false);

// A request text "%d %s all" in a message of type 1.
Mesg request(int pid, const char* op);

// The client side. A reply is known by its content: the registration's
// text, an event (more than 10 bytes), or "no event". Replies are never
// thrown away: an event that arrives after its exchange gave up waiting is
// kept and is the answer of the next read, in the order the daemon sent them.
//
// An exchange waits at most `wait` (TORVEX_EVENTQ_WAIT_MS, default 5000 ms)
// for its reply. When the wait runs out the daemon counts as stalled (one
// line on standard error) and its request stays outstanding: until the
// daemon answers, exchanges take what came in meanwhile without waiting and
// send no further request, so a stalled daemon costs one bound, not one per
// exchange. A request left unanswered for `resend` (60 s) is asked again (the
// daemon could not queue its reply); the request asked again stands for the
// unanswered one, so its reply leaves nothing outstanding (the daemon keeps
// at most one reply waiting per process). When the daemon was restarted (the
// queue it held was removed), the next exchange looks the key up again and
// registers again, and says once (take_missed) that what the old daemon held
// is lost.
class EventClient {
 public:
  explicit EventClient(int pid = 0);  // 0: the own process id

  // The registration exchange: true when the daemon answered it in time.
  bool register_client();
  // One "read": fills out (512 bytes) with the next event, or with zeros
  // when there is none (also after a failure or a stalled daemon). Returns 0.
  int read_event(unsigned char out[kNotifyEventSize]);

  // Whether an exchange found the daemon restarted (the queue it held
  // removed) since the last call: the replies and events it held for this
  // client went with it. The call clears it.
  bool take_missed() { return std::exchange(missed_, false); }

  int pid() const { return pid_; }
  int queue_id() const { return qid_; }
  // Requests sent and not answered yet; whether the last wait ran out.
  int unanswered() const { return unanswered_; }
  bool stalled() const { return stalled_; }
  std::chrono::milliseconds wait;
  std::chrono::milliseconds resend{60000};

 private:
  enum class Kind { kRegistered, kEvent, kNone };
  enum class Outcome { kOk, kNoQueue, kQueueGone, kTimeout };
  bool lookup(bool again = false);
  // A new queue: nothing is outstanding there.
  void forget_queue_state();
  Kind classify(const Mesg& m) const;
  // One reply received: bookkeeping, events kept in arrival order.
  Kind take(const Mesg& m);
  // The replies already waiting, without waiting.
  Outcome collect();
  // Sends op's request unless one is outstanding and not due to be asked again.
  Outcome send_if_due(const char* op, std::chrono::steady_clock::time_point deadline, bool always);
  // Waits for a reply of the wanted kind (kEvent: a read's answer).
  Outcome await(Kind want, std::chrono::steady_clock::time_point deadline, Kind* got);
  // The wait ran out: the daemon counts as stalled (one line).
  void note_stall();
  bool pop_held(unsigned char out[kNotifyEventSize]);
  // One exchange: the replies that came in meanwhile, then op's request
  // unless one is outstanding, then (the daemon not stalled) the wait for
  // the wanted reply. *waited: whether it waited.
  Outcome exchange(const char* op, Kind want, bool* waited);

  int pid_;
  int qid_ = -1;
  bool lookup_said_ = false;
  int unanswered_ = 0;
  bool stalled_ = false;
  bool missed_ = false;
  std::chrono::steady_clock::time_point last_sent_{};
  std::deque<std::array<unsigned char, kNotifyEventSize>> held_;
};

}  // namespace eventq
