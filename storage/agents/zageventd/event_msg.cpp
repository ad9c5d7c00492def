#include "storage/agents/zageventd/event_msg.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/override.h"
#include "platform/trust.h"

namespace eventq {

namespace {

// The kernel's message: its type, then the data.
struct Wire {
  long type;
  unsigned char data[kMesgData];
};

}  // namespace

int mesg_send(int qid, const Mesg& m, bool nowait) {
  Wire w;
  w.type = m.mesg_type;
  const std::size_t n = m.mesg_len < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(m.mesg_len), kMesgData);
  std::memcpy(w.data, m.mesg_data, n);
  if (::msgsnd(qid, &w, n, nowait ? IPC_NOWAIT : 0) != 0) {
    if (!(nowait && errno == EAGAIN)) {
      const int e = errno;
      std::fputs("msgsnd error\n", stderr);
      errno = e;
    }
    return -1;
  }
  return 0;
}

int mesg_recv(int qid, Mesg& m, bool nowait) {
  Wire w;
  const ssize_t n = ::msgrcv(qid, &w, kMesgData, m.mesg_type, MSG_NOERROR | (nowait ? IPC_NOWAIT : 0));
  if (n < 0) {
    const int e = errno;
    if (!(nowait && e == ENOMSG)) std::fputs("msgrcv error\n", stderr);
    m.mesg_len = -1;
    errno = e;
    return -1;
  }
  std::memcpy(m.mesg_data, w.data, static_cast<std::size_t>(n));
  m.mesg_len = static_cast<int>(n);
  return m.mesg_len;
}

Mesg request(int pid, const char* op) {
  Mesg m;
  m.mesg_type = kDaemonType;
  const int n = std::snprintf(reinterpret_cast<char*>(m.mesg_data), kMesgData, "%d %s %s", pid, op, "all");
  m.mesg_len = n < 0 ? 0 : std::min(n, static_cast<int>(kMesgData) - 1);
  return m;
}

// ------------------------------------------------------------------ client

EventClient::EventClient(int pid)
    : wait(std::chrono::milliseconds(torvex::env_override("TORVEX_EVENTQ_WAIT_MS", 5000, 600000))),
      pid_(pid > 0 ? pid : static_cast<int>(::getpid())) {}

bool EventClient::lookup(bool again) {
  // Again after a removal: the restarted daemon makes its queue just after.
  const auto deadline = std::chrono::steady_clock::now() + (again ? wait : std::chrono::milliseconds(0));
  // Only the daemon's queue: one another user made under the key could feed
  // forged events, so it counts as none (logged once).
  const auto said = [](const std::string& line) { std::fputs(line.c_str(), stderr); };
  while ((qid_ = torvex::sysv_find(torvex::SysvKind::queue, kEventQueueKey, 0, said)) < 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (qid_ < 0 && !lookup_said_) {
    lookup_said_ = true;
    std::fputs("can't get message queue 1\n", stderr);
  }
  if (qid_ >= 0) lookup_said_ = false;
  return qid_ >= 0;
}

EventClient::Outcome EventClient::exchange(const char* op, Mesg& reply) {
  if (qid_ < 0 && !lookup()) return Outcome::kNoQueue;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto gone = [](int e) { return e == EIDRM || e == EINVAL; };
  // Replies of an earlier exchange that timed out are no answer to this one.
  Mesg stale;
  stale.mesg_type = pid_;
  while (mesg_recv(qid_, stale, true) >= 0) {
  }
  if (gone(errno)) return Outcome::kQueueGone;

  // SysV queues have no timed wait: the calls do not block, and between
  // tries the client yields for the first 2 ms (a daemon that runs answers
  // within them), then sleeps 1 ms doubling up to 20 ms.
  const auto spin_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
  auto pause = std::chrono::milliseconds(1);
  auto wait_a_little = [&] {
    if (std::chrono::steady_clock::now() < spin_until) {
      std::this_thread::yield();
      return;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  };
  const Mesg req = request(pid_, op);
  while (mesg_send(qid_, req, true) != 0) {
    if (gone(errno)) return Outcome::kQueueGone;
    if (errno != EAGAIN || std::chrono::steady_clock::now() >= deadline) return Outcome::kTimeout;
    wait_a_little();
  }
  reply.mesg_type = pid_;
  for (;;) {
    if (mesg_recv(qid_, reply, true) >= 0) return Outcome::kReply;
    if (gone(errno)) return Outcome::kQueueGone;
    if (errno != ENOMSG || std::chrono::steady_clock::now() >= deadline) return Outcome::kTimeout;
    wait_a_little();
  }
}

bool EventClient::register_client() {
  Mesg reply;
  Outcome o = exchange("register", reply);
  if (o == Outcome::kQueueGone && lookup(true)) o = exchange("register", reply);
  // The reply's text is not looked into (nothing is written after it).
  if (o != Outcome::kReply || reply.mesg_len <= 0) return false;
  std::fputs("register event done\n", stderr);
  return true;
}

int EventClient::read_event(unsigned char out[kNotifyEventSize]) {
  std::memset(out, 0, kNotifyEventSize);
  Mesg reply;
  Outcome o = exchange("read", reply);
  if (o == Outcome::kQueueGone) {
    // The daemon was restarted: its new queue, and a new registration there.
    if (!lookup(true) || !register_client()) return 0;
    o = exchange("read", reply);
  }
  if (o != Outcome::kReply || reply.mesg_len <= kNoEventMax) return 0;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(reply.mesg_len), kNotifyEventSize);
  std::memcpy(out, reply.mesg_data, n);
  ID_NOTIFY_EVENT_DATA e;
  std::memcpy(&e, out, sizeof e);
  std::fprintf(stderr, "received event %d bytes\n", reply.mesg_len);
  std::fprintf(stderr, "value: %d %d %d\n", e.usEventClass, e.usEventSubClass, e.usEventDetail);
  return 0;
}

}  // namespace eventq
