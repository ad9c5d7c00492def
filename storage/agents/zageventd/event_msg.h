// The controller event queue: the SysV message queue with key 1234 between
// the event daemon zageventd and its clients (the fibre-channel array agent).
//
// A message is the type (1: to the daemon; a client's process id: a reply to
// that client) followed by exactly mesg_len bytes of data, without a NUL.
// Requests are the texts "<pid> register all" and "<pid> read all"; replies
// are "process <pid> register OK\n", a 512-byte event record
// (platform/array/notify_event.h) or "null" (a reply of at most 10 bytes
// means no event).
//
// This unit is built into the daemon and into its clients.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/array/notify_event.h"

namespace eventq {

inline constexpr key_t kEventQueueKey = 1234;
inline constexpr std::size_t kMesgData = 1008;
inline constexpr long kDaemonType = 1;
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
// message fails at once with errno ENOMSG (and no text).
int mesg_recv(int qid, Mesg& m, bool nowait = false);

// A request text "%d %s all" in a message of type 1.
Mesg request(int pid, const char* op);

// The client side. Each exchange waits at most wait (TORVEX_EVENTQ_WAIT_MS,
// default 5000 ms) for its reply and reads a timeout as "no event"; replies
// of its own type left from an earlier exchange are dropped before a
// request. When the daemon was restarted (the queue it held was removed),
// the next exchange looks the key up again and registers again.
class EventClient {
 public:
  explicit EventClient(int pid = 0);  // 0: the own process id

  // The registration exchange: true when the daemon answered.
  bool register_client();
  // One "read": fills out (512 bytes) with the next event, or with zeros
  // when there is none (also after a failure). Returns 0.
  int read_event(unsigned char out[kNotifyEventSize]);

  int pid() const { return pid_; }
  int queue_id() const { return qid_; }
  std::chrono::milliseconds wait;

 private:
  enum class Outcome { kReply, kNoQueue, kQueueGone, kTimeout };
  bool lookup(bool again = false);
  Outcome exchange(const char* op, Mesg& reply);

  int pid_;
  int qid_ = -1;
  bool lookup_said_ = false;
};

}  // namespace eventq
