#include "storage/agents/zageventd/event_msg.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>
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
    // A receive a signal interrupted, or one that finds nothing without
    // waiting, is no error.
    if (e != EINTR && !(nowait && e == ENOMSG)) std::fputs("msgrcv error\n", stderr);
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

namespace {

bool queue_gone(int e) { return e == EIDRM || e == EINVAL; }

// SysV queues have no timed wait: the calls do not block, and between tries
// the client yields for the first 2 ms (a daemon that runs answers within
// them), then sleeps 1 ms doubling up to 20 ms.
class Pause {
 public:
  void operator()() {
    if (std::chrono::steady_clock::now() < spin_until_) {
      std::this_thread::yield();
      return;
    }
    std::this_thread::sleep_for(pause_);
    pause_ = std::min(pause_ * 2, std::chrono::milliseconds(20));
  }

 private:
  std::chrono::steady_clock::time_point spin_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
  std::chrono::milliseconds pause_{1};
};

}  // namespace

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

void EventClient::forget_queue_state() {
  qid_ = -1;
  unanswered_ = 0;
  stalled_ = false;
}

EventClient::Kind EventClient::classify(const Mesg& m) const {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "process %d register OK\n", pid_);
  if (m.mesg_len == n && std::memcmp(m.mesg_data, text, static_cast<std::size_t>(n)) == 0) return Kind::kRegistered;
  return m.mesg_len > kNoEventMax ? Kind::kEvent : Kind::kNone;
}

EventClient::Kind EventClient::take(const Mesg& m) {
  // Replies come in the order of the requests: each one answers the oldest.
  if (unanswered_ > 0) --unanswered_;
  stalled_ = false;
  const Kind k = classify(m);
  if (k == Kind::kRegistered) {
    std::fputs("register event done\n", stderr);
  } else if (k == Kind::kEvent) {
    std::array<unsigned char, kNotifyEventSize> e{};
    std::memcpy(e.data(), m.mesg_data, std::min<std::size_t>(static_cast<std::size_t>(m.mesg_len), e.size()));
    held_.push_back(e);
    ID_NOTIFY_EVENT_DATA rec;
    std::memcpy(&rec, e.data(), sizeof rec);
    std::fprintf(stderr, "received event %d bytes\n", m.mesg_len);
    std::fprintf(stderr, "value: %d %d %d\n", rec.usEventClass, rec.usEventSubClass, rec.usEventDetail);
  }
  return k;
}

EventClient::Outcome EventClient::collect() {
  for (;;) {
    Mesg m;
    m.mesg_type = pid_;
    if (mesg_recv(qid_, m, true) < 0) return queue_gone(errno) ? Outcome::kQueueGone : Outcome::kOk;
    take(m);
  }
}

EventClient::Outcome EventClient::send_if_due(const char* op, std::chrono::steady_clock::time_point deadline,
                                              bool always) {
  const bool outstanding = unanswered_ > 0;
  if (!always && outstanding && std::chrono::steady_clock::now() - last_sent_ < resend) return Outcome::kOk;
  const Mesg req = request(pid_, op);
  Pause pause;
  while (mesg_send(qid_, req, true) != 0) {
    if (queue_gone(errno)) return Outcome::kQueueGone;
    if (errno != EAGAIN || std::chrono::steady_clock::now() >= deadline) return Outcome::kTimeout;
    pause();
  }
  // A read asked again stands for the one left unanswered (its reply could
  // not be queued, or the daemon put the newer reply in its place): one
  // reply answers both.
  if (always || !outstanding) ++unanswered_;
  last_sent_ = std::chrono::steady_clock::now();
  return Outcome::kOk;
}

EventClient::Outcome EventClient::await(Kind want, std::chrono::steady_clock::time_point deadline, Kind* got) {
  Pause pause;
  for (;;) {
    Mesg m;
    m.mesg_type = pid_;
    if (mesg_recv(qid_, m, true) >= 0) {
      const Kind k = take(m);
      // A read is answered by an event, or by "no event" once nothing of
      // ours is outstanding; an older request's "no event" is not its answer.
      if (k == want || (want == Kind::kEvent && unanswered_ == 0)) {
        *got = k;
        return Outcome::kOk;
      }
      continue;
    }
    if (queue_gone(errno)) return Outcome::kQueueGone;
    if (errno != ENOMSG || std::chrono::steady_clock::now() >= deadline) return Outcome::kTimeout;
    pause();
  }
}

void EventClient::note_stall() {
  if (stalled_) return;
  stalled_ = true;
  std::fprintf(stderr, "zageventd did not answer within %lld ms\n", static_cast<long long>(wait.count()));
}

bool EventClient::pop_held(unsigned char out[kNotifyEventSize]) {
  if (held_.empty()) return false;
  std::memcpy(out, held_.front().data(), kNotifyEventSize);
  held_.pop_front();
  return true;
}

EventClient::Outcome EventClient::exchange(const char* op, Kind want, bool* waited) {
  const bool patient = !stalled_;
  *waited = patient;
  Outcome o = collect();
  // An event that came after its exchange gave up is this read's answer.
  if (o == Outcome::kOk && want == Kind::kEvent && !held_.empty()) return o;
  const auto deadline = std::chrono::steady_clock::now() + (patient ? wait : std::chrono::milliseconds(0));
  if (o == Outcome::kOk) o = send_if_due(op, deadline, want == Kind::kRegistered);
  Kind got = Kind::kNone;
  if (o == Outcome::kOk && patient) o = await(want, deadline, &got);
  if (o == Outcome::kTimeout) note_stall();
  if (o == Outcome::kQueueGone) {
    forget_queue_state();
    missed_ = true;
  }
  return o;
}

bool EventClient::register_client() {
  for (int round = 0; round < 2; ++round) {
    if (qid_ < 0 && !lookup(round > 0)) return false;
    bool waited = false;
    const Outcome o = exchange("register", Kind::kRegistered, &waited);
    // The daemon was restarted: its new queue.
    if (o == Outcome::kQueueGone) continue;
    // Without waiting, the answer is taken by a later exchange.
    return o == Outcome::kOk && waited;
  }
  return false;
}

int EventClient::read_event(unsigned char out[kNotifyEventSize]) {
  std::memset(out, 0, kNotifyEventSize);
  for (int round = 0; round < 2; ++round) {
    if (qid_ < 0 && !lookup()) break;
    bool waited = false;
    // The daemon was restarted: its new queue, and a new registration there.
    if (exchange("read", Kind::kEvent, &waited) == Outcome::kQueueGone && round == 0 && lookup(true) &&
        register_client())
      continue;
    break;
  }
  pop_held(out);
  return 0;
}

}  // namespace eventq
