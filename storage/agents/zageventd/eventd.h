// The controller event daemon's core: the controller scan, the event store,
// the client table and the handling of one request. No I/O but through the
// Controllers interface and the queue id handed in, so that tests and the
// fuzz target drive it directly.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/array/notify_event.h"
#include "storage/agents/zageventd/event_msg.h"

namespace eventd {

// A parsed request: the process id and the operation word (cut to 9
// characters, as read by "%d %9s %9s"; the third word is not used).
struct Request {
  int pid = 0;
  std::string op;
};
// None when the text (the received bytes only) does not yield the three parts.
std::optional<Request> parse_request(const unsigned char* data, std::size_t n);

// The client table: 20 slots filled in order and never reused. A slot's pid
// is 0 when never used, -1 when dropped by the silence rule.
class ClientTable {
 public:
  static constexpr int kSlots = 20;
  static constexpr long kSilence = 60;  // seconds
  struct Slot {
    int pid = 0;
    long time_stamp = 0;
  };
  // Records the client in the next slot; a registration beyond the 20th is
  // not recorded (false).
  bool register_client(int pid, long now);
  // The time stamp of every slot holding pid.
  void touch(int pid, long now);
  // Drops every slot silent for more than 60 seconds; the lines to log.
  std::vector<std::string> check(long now);
  const std::array<Slot, kSlots>& slots() const { return slots_; }
  int num_user() const { return num_user_; }

 private:
  std::array<Slot, kSlots> slots_{};
  int num_user_ = 0;
};

// Every event read from the controllers, oldest first, each handed once to
// each process id that reads. A process id seen for the first time gets
// every event still held. Bounded: beyond max_events the oldest is dropped;
// beyond max_readers the reader not heard from longest is forgotten.
class EventStore {
 public:
  explicit EventStore(std::size_t max_events = 16384, std::size_t max_readers = 65536);
  // Appends an event; true when the oldest had to be dropped for it.
  bool insert(const ID_NOTIFY_EVENT_DATA& e);
  // The oldest event pid has not received yet (now marked received), or none.
  std::optional<ID_NOTIFY_EVENT_DATA> take(int pid);
  // Undoes pid's last take (its reply could not be sent, or was taken off the
  // queue unread): that event is pid's next again, unless it was dropped
  // meanwhile.
  void give_back(int pid);
  std::size_t size() const { return events_.size(); }

 private:
  struct Reader {
    std::uint64_t next = 0;      // sequence number of the next event for it
    std::uint64_t last_use = 0;
  };
  std::size_t max_events_, max_readers_;
  std::deque<ID_NOTIFY_EVENT_DATA> events_;
  std::uint64_t first_seq_ = 0;  // sequence number of events_.front()
  std::unordered_map<int, Reader> readers_;
  std::uint64_t tick_ = 0;
};

// Access to the controllers on the command-interface driver.
class Controllers {
 public:
  virtual ~Controllers() = default;
  // The node of controller index ("/dev/kdxis/c%dd0"): a descriptor, or
  // negative when it cannot be opened.
  virtual int open(int index) = 0;
  // PCI-information request (a presence test): 0 or the failure.
  virtual int pci_info(int fd) = 0;
  // Report physical LUNs (8008 bytes): 0 or the failure.
  virtual int report_luns(int fd) = 0;
  // Notify-on-event to the controller itself: 0 and the record, or the failure.
  virtual int notify_event(int fd, ID_NOTIFY_EVENT_DATA& out) = 0;
  virtual void close(int fd) = 0;
};

// The scan over the controllers: from index 0 while below the limit (8 at
// first); the first node that does not open lowers the limit for good.
// At most per_scan events are taken from one controller in one scan.
class Scanner {
 public:
  static constexpr int kMaxControllers = 8;
  static constexpr int kPerScan = 256;
  // Events added (dropped ones counted too).
  int scan(Controllers& c, EventStore& store, std::FILE* out, std::FILE* err);
  int limit() const { return limit_; }

 private:
  int read_events(Controllers& c, int index, int fd, EventStore& store, std::FILE* err);
  int limit_ = kMaxControllers;
};

// The request side: the reply to one received request, if any; the silence
// rule runs after every request, parsed or not. A request from a process id
// below 2 gets no reply (type 1 is the daemon's own, and 0 is no type).
//
// Given the queue (qid >= 0), it also keeps the replies there bounded: at
// most one waits for each process (the one waiting is taken off when the
// process asks again, and an event it carried goes back to that process, so
// the new reply carries it), none is kept for a process that has ended, and
// all of them together take at most half the queue, so requests and the
// replies of the clients that read always have room. To keep that bound the
// replies of processes not seen to read are taken off first, longest waiting
// first, their events given back the same way; a reader's reply (its process
// took the reply before) goes only when that is not enough, again longest
// waiting first, so a live reader's newest reply, which it is about to read,
// stays.
class Server {
 public:
  explicit Server(EventStore& store, std::function<long()> now);
  std::optional<eventq::Mesg> handle(const eventq::Mesg& request, std::FILE* err, int qid = -1);
  // The reply handle gave was queued: it may wait there until its process reads it.
  void sent(const eventq::Mesg& reply);
  // A reply handle gave could not be queued: an event in it stays undelivered
  // for its process id.
  void not_sent(const eventq::Mesg& reply);
  ClientTable& table() { return table_; }

 private:
  // A reply queued for pid that may still wait there: its bytes, the
  // process's start stamp (an id the system has given to another process
  // since counts as ended), and whether the process took its reply before.
  struct Waiting {
    int pid;
    std::uint32_t stamp;
    int bytes;
    bool reader;
  };
  // Takes the replies waiting for pid off the queue; their events go back
  // to it. How many there were.
  int withdraw(int qid, int pid);
  // The replies of processes that have ended are taken off the queue.
  void sweep(int qid);
  // Before a reply of `bytes` is queued: the replies that may still wait are
  // taken off, in the order above, until with it they fit in half the queue.
  void make_room(int qid, int bytes);

  EventStore& store_;
  std::function<long()> now_;
  ClientTable table_;
  // Processes a reply was queued for and that were alive when last seen, in
  // the order their replies were sent.
  std::vector<Waiting> answered_;
  // The process handle is answering, and whether it took its last reply.
  int asking_ = 0;
  bool asking_reads_ = false;
};

// The daemon's queue has an owner record (eventq::kOwnerType, always its
// first message): "zageventd <pid> <start stamp>" naming the daemon that made
// it. The key is the machine's, whatever the system root: a daemon refuses a
// queue whose owner is alive, as the IPMB dispatch server refuses a live
// segment, and takes over only one whose owner has ended.
struct QueueOwner {
  pid_t pid = 0;
  std::uint32_t stamp = 0;
};
// The owner the queue's record names, read without taking it off; none when
// the queue has no record or cannot be read.
std::optional<QueueOwner> queue_owner(int qid);
// The bytes of the owner record on the queue.
inline constexpr int kOwnerRecordBytes = 32;

// The daemon's queue under key 1234, made afresh and exclusively (mode 0600,
// its owner record naming this process): any queue under the key is removed
// first, unless its owner record names another live process; then nothing is
// changed and -1 is returned with that process in *live_owner.
int recreate_queue(std::FILE* err, pid_t* live_owner = nullptr);

// One request off the queue (blocking) and its reply. Replies are sent
// without blocking, at most one waiting per process and half the queue for
// all (Server): a reply that does not fit is not sent (a line on err) and an
// event it carried stays undelivered for its client, whose next read gets
// it. A failed receive pauses pause_ms and takes the queue again: the
// daemon's own if it is still there, else a new one (one another user made
// meanwhile is removed). False when the queue under the key is now another
// live daemon's (said on err): the daemon leaves it alone and ends. A
// receive a signal interrupts returns true at once, saying nothing.
bool serve_one(int& qid, Server& server, std::FILE* err, long pause_ms = 1000);

}  // namespace eventd
