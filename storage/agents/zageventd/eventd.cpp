#include "storage/agents/zageventd/eventd.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/process.h"
#include "platform/trust.h"

namespace eventd {

std::optional<Request> parse_request(const unsigned char* data, std::size_t n) {
  // The received bytes and nothing beyond them, as a terminated text.
  char text[eventq::kMesgData + 1];
  n = std::min(n, eventq::kMesgData);
  std::memcpy(text, data, n);
  text[n] = '\0';
  Request r;
  char op[10] = {}, third[10] = {};
  if (std::sscanf(text, "%d %9s %9s", &r.pid, op, third) != 3) return std::nullopt;
  r.op = op;
  return r;
}

// ------------------------------------------------------------------ clients

bool ClientTable::register_client(int pid, long now) {
  if (num_user_ >= kSlots) return false;
  slots_[static_cast<std::size_t>(num_user_)] = {pid, now};
  ++num_user_;
  return true;
}

void ClientTable::touch(int pid, long now) {
  for (Slot& s : slots_)
    if (s.pid == pid) s.time_stamp = now;
}

std::vector<std::string> ClientTable::check(long now) {
  std::vector<std::string> lines;
  for (Slot& s : slots_) {
    if (s.pid <= 0 || now - s.time_stamp <= kSilence) continue;
    char line[80];
    std::snprintf(line, sizeof line, "pid = %d %ld  %ld\n", s.pid, s.time_stamp, now);
    lines.push_back(line);
    s.pid = -1;
  }
  return lines;
}

// ------------------------------------------------------------------ events

EventStore::EventStore(std::size_t max_events, std::size_t max_readers)
    : max_events_(std::max<std::size_t>(max_events, 1)), max_readers_(std::max<std::size_t>(max_readers, 1)) {}

bool EventStore::insert(const ID_NOTIFY_EVENT_DATA& e) {
  bool dropped = false;
  if (events_.size() >= max_events_) {
    events_.pop_front();
    ++first_seq_;
    dropped = true;
  }
  events_.push_back(e);
  return dropped;
}

std::optional<ID_NOTIFY_EVENT_DATA> EventStore::take(int pid) {
  auto it = readers_.find(pid);
  if (it == readers_.end()) {
    if (readers_.size() >= max_readers_) {
      auto oldest = std::min_element(readers_.begin(), readers_.end(),
                                     [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
      readers_.erase(oldest);
    }
    it = readers_.emplace(pid, Reader{first_seq_, 0}).first;
  }
  Reader& r = it->second;
  r.last_use = ++tick_;
  if (r.next < first_seq_) r.next = first_seq_;  // events it missed were dropped
  const std::uint64_t end = first_seq_ + events_.size();
  if (r.next >= end) return std::nullopt;
  const ID_NOTIFY_EVENT_DATA e = events_[static_cast<std::size_t>(r.next - first_seq_)];
  ++r.next;
  return e;
}

void EventStore::give_back(int pid) {
  const auto it = readers_.find(pid);
  if (it != readers_.end() && it->second.next > first_seq_) --it->second.next;
}

// ------------------------------------------------------------------ scan

int Scanner::scan(Controllers& c, EventStore& store, std::FILE* out, std::FILE* err) {
  int added = 0;
  for (int i = 0; i < limit_; ++i) {
    const int fd = c.open(i);
    if (fd < 0) {
      // Controllers behind the first missing node are not looked for again.
      limit_ = i;
      break;
    }
    if (const int st = c.pci_info(fd); st != 0) {
      std::fprintf(out, "Status = %d\n", st);
      c.close(fd);
      continue;
    }
    if (const int st = c.report_luns(fd); st != 0) std::fprintf(out, "\n  ReportLuns error: %#x", st);
    added += read_events(c, i, fd, store, err);
    c.close(fd);
  }
  std::fflush(out);
  return added;
}

int Scanner::read_events(Controllers& c, int index, int fd, EventStore& store, std::FILE* err) {
  int taken = 0, dropped = 0;
  for (;;) {
    if (taken == kPerScan) {
      std::fprintf(err, "controller %d: %d events taken in one scan, the rest at the next\n", index, kPerScan);
      break;
    }
    ID_NOTIFY_EVENT_DATA e{};
    if (c.notify_event(fd, e) != 0 || is_no_event(e)) break;
    std::fprintf(err, "receive event at time: %ld seconds\n", static_cast<long>(e.ulRelativeCtrlTime));
    std::fprintf(err, "Class code %02x Sub-Class code %02x Detail Code %02x\n", e.usEventClass, e.usEventSubClass,
                 e.usEventDetail);
    if (store.insert(e)) ++dropped;
    ++taken;
  }
  if (dropped > 0)
    std::fprintf(err, "event queue full (%zu events): the %d oldest dropped\n", store.size(), dropped);
  return taken;
}

// ------------------------------------------------------------------ requests

Server::Server(EventStore& store, std::function<long()> now) : store_(store), now_(std::move(now)) {}

std::optional<eventq::Mesg> Server::handle(const eventq::Mesg& request, std::FILE* err, int qid) {
  std::optional<eventq::Mesg> reply;
  const auto req = parse_request(request.mesg_data, request.mesg_len < 0 ? 0 : static_cast<std::size_t>(request.mesg_len));
  const long now = now_();
  if (qid >= 0) sweep(qid);
  if (req && req->pid >= 2 && (req->op == "register" || req->op == "read")) {
    // The reply still waiting for it is replaced by this one. A process whose
    // last reply is no longer there took it: it reads.
    const bool answered = std::any_of(answered_.begin(), answered_.end(),
                                      [&](const Waiting& w) { return w.pid == req->pid; });
    const int left = qid >= 0 ? withdraw(qid, req->pid) : 0;
    asking_ = req->pid;
    asking_reads_ = qid >= 0 && answered && left == 0;
    std::erase_if(answered_, [&](const Waiting& w) { return w.pid == req->pid; });
    eventq::Mesg m;
    m.mesg_type = req->pid;
    if (req->op == "register") {
      table_.register_client(req->pid, now);
      const int n = std::snprintf(reinterpret_cast<char*>(m.mesg_data), eventq::kMesgData, "process %d register OK\n",
                                  req->pid);
      m.mesg_len = std::min(n, static_cast<int>(eventq::kMesgData) - 1);
    } else {
      table_.touch(req->pid, now);
      if (const auto e = store_.take(req->pid)) {
        std::memcpy(m.mesg_data, &*e, kNotifyEventSize);
        m.mesg_len = static_cast<int>(kNotifyEventSize);
      } else {
        std::memcpy(m.mesg_data, "null", 4);
        m.mesg_len = 4;
      }
    }
    if (qid >= 0) make_room(qid, m.mesg_len);
    reply = m;
  }
  for (const std::string& line : table_.check(now)) std::fputs(line.c_str(), err);
  return reply;
}

void Server::sent(const eventq::Mesg& reply) {
  const int pid = static_cast<int>(reply.mesg_type);
  std::erase_if(answered_, [&](const Waiting& w) { return w.pid == pid; });
  answered_.push_back({pid, torvex::process_start_stamp(pid), reply.mesg_len, pid == asking_ && asking_reads_});
}

void Server::not_sent(const eventq::Mesg& reply) {
  if (reply.mesg_len == static_cast<int>(kNotifyEventSize)) store_.give_back(static_cast<int>(reply.mesg_type));
}

int Server::withdraw(int qid, int pid) {
  for (int n = 0;; ++n) {
    eventq::Mesg m;
    m.mesg_type = pid;
    if (eventq::mesg_recv(qid, m, true) < 0) return n;
    // The replies still waiting are the last ones sent: their events are
    // again the process's next, in order.
    not_sent(m);
  }
}

void Server::sweep(int qid) {
  std::erase_if(answered_, [&](const Waiting& w) {
    if (torvex::process_alive(static_cast<pid_t>(w.pid), w.stamp)) return false;
    withdraw(qid, w.pid);
    return true;
  });
}

void Server::make_room(int qid, int bytes) {
  msqid_ds ds{};
  if (::msgctl(qid, IPC_STAT, &ds) != 0) return;
  // Live processes that ask and never read (one reply each) must not fill
  // the queue: the other half stays for requests and for the replies the
  // clients that read take at once. The replies counted are those that may
  // still wait, and no more than the queue holds (a reader's reply is mostly
  // taken already).
  const std::size_t share = ds.msg_qbytes / 2 - kOwnerRecordBytes;
  std::size_t waiting = 0;
  for (const Waiting& w : answered_) waiting += static_cast<std::size_t>(w.bytes);
  std::size_t held = std::min<std::size_t>(waiting, ds.__msg_cbytes) + static_cast<std::size_t>(std::max(bytes, 0));
  // Those of processes not seen to read first; a reader's only when that is
  // not enough. Each group longest waiting first.
  for (const bool readers : {false, true}) {
    for (auto it = answered_.begin(); it != answered_.end() && held > share;) {
      if (it->reader != readers) {
        ++it;
        continue;
      }
      withdraw(qid, it->pid);
      held -= std::min(held, static_cast<std::size_t>(it->bytes));
      it = answered_.erase(it);
    }
  }
}

namespace {

// The kernel's message: its type, then the data.
struct Wire {
  long type;
  char data[eventq::kMesgData];
};

bool parse_owner(const Wire& w, ssize_t n, QueueOwner& out) {
  if (n <= 0 || w.type != eventq::kOwnerType) return false;
  char text[kOwnerRecordBytes + 1] = {};
  std::memcpy(text, w.data, static_cast<std::size_t>(std::min<ssize_t>(n, kOwnerRecordBytes)));
  int pid = 0;
  unsigned stamp = 0;
  if (std::sscanf(text, "zageventd %d %u", &pid, &stamp) != 2 || pid <= 0) return false;
  out.pid = pid;
  out.stamp = stamp;
  return true;
}

// Puts this process's owner record on the queue (made a moment ago: it is
// the first message).
bool mark_queue(int qid) {
  Wire w{};
  w.type = eventq::kOwnerType;
  std::snprintf(w.data, kOwnerRecordBytes, "zageventd %d %u", static_cast<int>(::getpid()),
                static_cast<unsigned>(torvex::process_start_stamp(::getpid())));
  return ::msgsnd(qid, &w, kOwnerRecordBytes, IPC_NOWAIT) == 0;
}

// The queue under key 1234 that this daemon may serve: its own (the record
// names it), or one whose owner has ended or that has no record, removed
// and made afresh (mode 0600, with this process's record); fresh: any queue
// but a live owner's is made afresh. A queue another user made there is
// removed (logged), never used. -1 when none could be made (said), or when
// the queue is another live daemon's (*live_owner: that process).
int claim_queue(std::FILE* err, bool fresh, pid_t* live_owner) {
  const auto said = [err](const std::string& line) { std::fputs(line.c_str(), err); };
  // (An untrusted queue is logged once, by the claim that removes it.)
  const int found = torvex::sysv_find(torvex::SysvKind::queue, eventq::kEventQueueKey, 0, [](const std::string&) {});
  if (found >= 0) {
    if (const auto owner = queue_owner(found)) {
      if (owner->pid == ::getpid()) {
        if (!fresh) return found;
      } else if (torvex::process_alive(owner->pid, owner->stamp)) {
        if (live_owner != nullptr) *live_owner = owner->pid;
        return -1;
      }
    }
  }
  const int qid =
      torvex::sysv_claim(torvex::SysvKind::queue, eventq::kEventQueueKey, 0, 0600, true, said).id;
  if (qid < 0 || !mark_queue(qid)) {
    std::fputs("can't get message queue\n", err);
    return -1;
  }
  return qid;
}

}  // namespace

std::optional<QueueOwner> queue_owner(int qid) {
  msqid_ds ds{};
  if (::msgctl(qid, IPC_STAT, &ds) != 0) return std::nullopt;
  Wire w{};
  QueueOwner owner;
  // Looked at without taking it off: the record is the first message unless
  // a daemon had to put it back.
  bool copies = true;
  for (unsigned long i = 0; i < ds.msg_qnum && i < 64 && copies; ++i) {
    const ssize_t n = ::msgrcv(qid, &w, sizeof w.data, static_cast<long>(i), IPC_NOWAIT | MSG_COPY | MSG_NOERROR);
    if (n < 0 && errno == ENOSYS) copies = false;
    else if (n < 0) return std::nullopt;
    else if (parse_owner(w, n, owner)) return owner;
  }
  if (copies) return std::nullopt;
  // A kernel that cannot copy a message: the record is taken and put back.
  const ssize_t n = ::msgrcv(qid, &w, sizeof w.data, eventq::kOwnerType, IPC_NOWAIT | MSG_NOERROR);
  if (n < 0) return std::nullopt;
  ::msgsnd(qid, &w, static_cast<std::size_t>(n), IPC_NOWAIT);
  if (!parse_owner(w, n, owner)) return std::nullopt;
  return owner;
}

int recreate_queue(std::FILE* err, pid_t* live_owner) { return claim_queue(err, true, live_owner); }

bool serve_one(int& qid, Server& server, std::FILE* err, long pause_ms) {
  eventq::Mesg in;
  in.mesg_type = eventq::kDaemonType;
  const int n = eventq::mesg_recv(qid, in);
  // A signal (a stop) ended the wait: the caller looks at why.
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    std::fprintf(err, "server: read error n= %d \n", n);
    // No usable queue (removed, or never made): wait, then make or find it.
    if (n < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      pid_t other = 0;
      qid = claim_queue(err, false, &other);
      if (other != 0) {
        std::fprintf(err, "the event queue (key %d) is now served by zageventd (pid %d): this one ends\n",
                     static_cast<int>(eventq::kEventQueueKey), static_cast<int>(other));
        return false;
      }
    }
    return true;
  }
  const auto reply = server.handle(in, err, qid);
  if (!reply) return true;
  if (eventq::mesg_send(qid, *reply, true) == 0) {
    server.sent(*reply);
  } else {
    const bool full = errno == EAGAIN;
    server.not_sent(*reply);
    if (full)
      std::fprintf(err, "reply to process %ld not sent: the queue is full%s\n", reply->mesg_type,
                   reply->mesg_len == static_cast<int>(kNotifyEventSize) ? " (its event stays for it)" : "");
  }
  return true;
}

}  // namespace eventd
