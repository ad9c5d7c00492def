// The event daemon's request parser, client table, event store and scan
// (with controllers faked in the test), and the queue protocol between the
// daemon's loop and EventClient on a real message queue (the test runs in a
// private IPC namespace).
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/agents/zageventd/eventd.h"
#include "storage/agents/zageventd/event_msg.h"
#include "storage/agents/zagfcad/fca_access.h"
#include "platform/testing/as_user.h"

namespace {

using eventd::ClientTable;
using eventd::EventStore;
using eventd::Server;
using eventq::Mesg;

ID_NOTIFY_EVENT_DATA event(int cls, int sub, int detail) {
  ID_NOTIFY_EVENT_DATA e{};
  e.usEventClass = static_cast<std::uint16_t>(cls);
  e.usEventSubClass = static_cast<std::uint16_t>(sub);
  e.usEventDetail = static_cast<std::uint16_t>(detail);
  return e;
}

Mesg text_mesg(const std::string& s) {
  Mesg m;
  m.mesg_type = 1;
  m.mesg_len = static_cast<int>(std::min(s.size(), eventq::kMesgData));
  std::memcpy(m.mesg_data, s.data(), static_cast<std::size_t>(m.mesg_len));
  return m;
}

std::string reply_text(const std::optional<Mesg>& r) {
  if (!r) return "<none>";
  if (r->mesg_len == static_cast<int>(kNotifyEventSize)) {
    ID_NOTIFY_EVENT_DATA e;
    std::memcpy(&e, r->mesg_data, sizeof e);
    return std::to_string(r->mesg_type) + ": event " + std::to_string(e.usEventClass) + "." +
           std::to_string(e.usEventSubClass) + "." + std::to_string(e.usEventDetail);
  }
  return std::to_string(r->mesg_type) + ": " + std::string(reinterpret_cast<const char*>(r->mesg_data), r->mesg_len);
}

// A stream for the daemon's texts, read back by the test.
struct Capture {
  Capture() : f(std::tmpfile()) {}
  ~Capture() { std::fclose(f); }
  std::string text() {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
  std::FILE* f;
};

TEST(Requests, ParsedAsThreeWordsOfTheReceivedBytes) {
  struct Case {
    std::string text;
    std::size_t n;  // bytes received (npos: all)
    std::string reply;
  } cases[] = {
      {"4242 register all", std::string::npos, "4242: process 4242 register OK\n"},
      {"4242 read all", std::string::npos, "4242: null"},
      {"4242 read " + std::string(900, 'a'), std::string::npos, "4242: null"},  // third word of any length
      {"4242 read", std::string::npos, "<none>"},                               // no third word
      {"4242 readreadreadread all", std::string::npos, "<none>"},               // cut to 9: no operation
      {"4242 registers all", std::string::npos, "<none>"},
      {"4242 write all", std::string::npos, "<none>"},
      {"read 4242 all", std::string::npos, "<none>"},
      {"4242 read all", 9, "<none>"},  // only "4242 read" arrived
      {std::string("4242 read\0 all", 14), std::string::npos, "<none>"},
      {"1 read all", std::string::npos, "<none>"},  // type 1 is the daemon's own
      {"0 register all", std::string::npos, "<none>"},
      {"-5 read all", std::string::npos, "<none>"},
      {"", std::string::npos, "<none>"},
  };
  for (const auto& c : cases) {
    EventStore store;
    Server server(store, [] { return 1000L; });
    Mesg m = text_mesg(c.text);
    if (c.n != std::string::npos) m.mesg_len = static_cast<int>(c.n);
    Capture err;
    EXPECT_EQ(reply_text(server.handle(m, err.f)), c.reply) << c.text.substr(0, 40);
  }
}

TEST(Clients, TableSlotsAndTheSilenceRule) {
  EventStore store;
  long now = 1000;
  Server server(store, [&] { return now; });
  Capture err;
  for (int pid = 100; pid < 121; ++pid)  // 21 registrations: all answered
    EXPECT_EQ(reply_text(server.handle(text_mesg(std::to_string(pid) + " register all"), err.f)),
              std::to_string(pid) + ": process " + std::to_string(pid) + " register OK\n");
  EXPECT_EQ(server.table().num_user(), 20);
  EXPECT_EQ(server.table().slots()[19].pid, 119);

  // pid 100 reads at 1030; at 1090 the others are 90 s silent, 100 is 60 s.
  now = 1030;
  server.handle(text_mesg("100 read all"), err.f);
  now = 1060;
  server.handle(text_mesg("garbage"), err.f);  // the rule runs after any request
  EXPECT_EQ(err.text().find("pid = "), std::string::npos) << "60 s is not more than 60 s";
  now = 1061;
  server.handle(text_mesg("garbage"), err.f);
  const std::string said = err.text();
  EXPECT_NE(said.find("pid = 101 1000  1061\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("pid = 100 "), std::string::npos);
  EXPECT_EQ(server.table().slots()[1].pid, -1);
  EXPECT_EQ(server.table().slots()[0].pid, 100);
  now = 1091;
  server.handle(text_mesg("garbage"), err.f);
  EXPECT_NE(err.text().find("pid = 100 1030  1091\n"), std::string::npos);
  // Said once: a dropped slot is not dropped again, and its client is still served.
  now = 2000;
  EXPECT_EQ(reply_text(server.handle(text_mesg("101 read all"), err.f)), "101: null");
  const std::string all = err.text();
  EXPECT_EQ(all.find("pid = 101 "), all.rfind("pid = 101 "));

  // A second registration of one process takes a second slot.
  ClientTable t;
  t.register_client(7, 1);
  t.register_client(7, 2);
  EXPECT_EQ(t.num_user(), 2);
}

TEST(Events, EachProcessGetsEachEventOnceOldestFirst) {
  EventStore store;
  Server server(store, [] { return 1000L; });
  Capture err;
  auto read = [&](int pid) { return reply_text(server.handle(text_mesg(std::to_string(pid) + " read all"), err.f)); };
  EXPECT_EQ(read(50), "50: null");
  for (int i = 1; i <= 3; ++i) store.insert(event(i, 10 + i, 20 + i));
  for (int pid : {50, 51}) {
    EXPECT_EQ(read(pid), std::to_string(pid) + ": event 1.11.21");
    EXPECT_EQ(read(pid), std::to_string(pid) + ": event 2.12.22");
  }
  EXPECT_EQ(read(50), "50: event 3.13.23");
  EXPECT_EQ(read(50), "50: null");
  EXPECT_EQ(read(51), "51: event 3.13.23");
  // 25 process ids (more than any per-event record could hold): once each.
  for (int pid = 300; pid < 325; ++pid) {
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(read(pid), std::to_string(pid) + ": event " + std::to_string(i) + "." +
                                                        std::to_string(10 + i) + "." + std::to_string(20 + i));
    EXPECT_EQ(read(pid), std::to_string(pid) + ": null");
  }
}

TEST(Events, BoundedStoreDropsTheOldestAndForgetsIdleReaders) {
  EventStore store(3, 2);
  for (int i = 1; i <= 2; ++i) EXPECT_FALSE(store.insert(event(i, 0, 0)));
  ASSERT_TRUE(store.take(7));  // reader 7 took event 1
  EXPECT_FALSE(store.insert(event(3, 0, 0)));
  EXPECT_TRUE(store.insert(event(4, 0, 0)));  // event 1 dropped
  EXPECT_TRUE(store.insert(event(5, 0, 0)));  // event 2 dropped: 7 missed it
  EXPECT_EQ(store.take(7)->usEventClass, 3);
  EXPECT_EQ(store.take(8)->usEventClass, 3);  // a late reader: every event still held
  EXPECT_EQ(store.take(9)->usEventClass, 3);  // a third reader: 7 (idle longest) is forgotten
  EXPECT_EQ(store.take(8)->usEventClass, 4);
  EXPECT_EQ(store.take(7)->usEventClass, 3);  // 7 starts again from the oldest held
}

// Controllers of the test: present or not, PCI information failing, and
// their pending events; thread-safe (the daemon's loop runs in a thread).
class FakeControllers : public eventd::Controllers {
 public:
  struct One {
    bool present = true, pci_fails = false, luns_fail = false, endless = false;
    std::vector<ID_NOTIFY_EVENT_DATA> events;
  };
  std::map<int, One> c;
  std::mutex mu;
  std::vector<int> opened;

  void push(int index, const ID_NOTIFY_EVENT_DATA& e) {
    std::lock_guard<std::mutex> g(mu);
    c[index].events.push_back(e);
  }
  int open(int index) override {
    std::lock_guard<std::mutex> g(mu);
    opened.push_back(index);
    auto it = c.find(index);
    return it != c.end() && it->second.present ? index : -1;  // controller 0 opens as descriptor 0
  }
  int pci_info(int fd) override {
    std::lock_guard<std::mutex> g(mu);
    return c[fd].pci_fails ? 22 : 0;
  }
  int report_luns(int fd) override {
    std::lock_guard<std::mutex> g(mu);
    return c[fd].luns_fail ? 0x1f : 0;
  }
  int notify_event(int fd, ID_NOTIFY_EVENT_DATA& out) override {
    std::lock_guard<std::mutex> g(mu);
    One& o = c[fd];
    if (o.endless) {
      out = event(9, 9, 9);
      return 0;
    }
    out = ID_NOTIFY_EVENT_DATA{};
    if (!o.events.empty()) {
      out = o.events.front();
      o.events.erase(o.events.begin());
    }
    return 0;
  }
  void close(int) override {}
};

TEST(Scan, LimitShrinksAtTheFirstMissingNodeAndStays) {
  FakeControllers fc;
  fc.c[0].events = {event(1, 2, 3)};
  fc.c[1].luns_fail = true;
  fc.c[1].events = {event(4, 5, 6), event(7, 8, 9)};
  fc.c[3] = {};
  EventStore store;
  eventd::Scanner scanner;
  Capture out, err;
  EXPECT_EQ(scanner.scan(fc, store, out.f, err.f), 3);
  EXPECT_EQ(scanner.limit(), 2);
  EXPECT_EQ(fc.opened, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(out.text(), "\n  ReportLuns error: 0x1f");
  EXPECT_NE(err.text().find("receive event at time: 0 seconds\nClass code 04 Sub-Class code 05 Detail Code 06\n"),
            std::string::npos);
  // Controller 2 appears: it is not looked for again; a failing PCI request skips one.
  fc.c[2] = {};
  fc.c[2].events = {event(1, 1, 1)};
  fc.c[0].pci_fails = true;
  fc.push(0, event(3, 3, 3));
  fc.opened.clear();
  EXPECT_EQ(scanner.scan(fc, store, out.f, err.f), 0);
  EXPECT_EQ(fc.opened, (std::vector<int>{0, 1}));
  EXPECT_NE(out.text().find("Status = 22\n"), std::string::npos);
  // A controller that always has an event gives a bounded number per scan.
  fc.c[0].pci_fails = false;
  fc.c[1].endless = true;
  EXPECT_EQ(scanner.scan(fc, store, out.f, err.f), 1 + eventd::Scanner::kPerScan);
  EXPECT_NE(err.text().find("controller 1: 256 events taken in one scan"), std::string::npos);
}

// ------------------------------------------------------------------ protocol

// The daemon's loop in a thread: scan, then one request.
class Daemon {
 public:
  explicit Daemon(FakeControllers& fc) : fc_(fc) { start(); }
  ~Daemon() { stop(); }
  void start() {
    qid_ = eventd::recreate_queue(err_.f);
    stop_ = false;
    thread_ = std::thread([this] {
      EventStore store;
      Server server(store, [] { return static_cast<long>(std::time(nullptr)); });
      eventd::Scanner scanner;
      int q = qid_;
      while (!stop_) {
        scanner.scan(fc_, store, out_.f, err_.f);
        eventd::serve_one(q, server, err_.f, 10);
        qid_ = q;
      }
    });
  }
  // Ends the loop (a request wakes it) and leaves the queue behind.
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    const int q = qid_;
    eventq::mesg_send(q, text_mesg("junk"), true);
    thread_.join();
  }
  int qid() const { return qid_; }
  std::string err() { return err_.text(); }

 private:
  FakeControllers& fc_;
  Capture out_, err_;
  std::atomic<int> qid_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<std::string> drain(eventq::EventClient& c) {
  std::vector<std::string> got;
  for (int i = 0; i < 50; ++i) {
    unsigned char rec[kNotifyEventSize];
    c.read_event(rec);
    ID_NOTIFY_EVENT_DATA e;
    std::memcpy(&e, rec, sizeof e);
    if (is_no_event(e)) break;
    got.push_back(std::to_string(e.usEventClass) + "." + std::to_string(e.usEventSubClass) + "." +
                  std::to_string(e.usEventDetail));
  }
  return got;
}

TEST(Queue, ClientsDaemonRestartAndHostileMessages) {
  // A queue left by an earlier daemon is replaced by one only its owner can use.
  const int left = ::msgget(eventq::kEventQueueKey, IPC_CREAT | 0666);
  ASSERT_GE(left, 0);
  FakeControllers fc;
  fc.c[0] = {};
  Daemon d(fc);
  ASSERT_GE(d.qid(), 0);
  EXPECT_NE(d.qid(), left);
  msqid_ds ds{};
  ASSERT_EQ(::msgctl(d.qid(), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);

  eventq::EventClient a(4001), b(4002), never(4003);
  for (auto* c : {&a, &b, &never}) c->wait = std::chrono::milliseconds(2000);
  ASSERT_TRUE(a.register_client());
  ASSERT_TRUE(b.register_client());
  EXPECT_TRUE(drain(a).empty());
  for (int i = 1; i <= 3; ++i) fc.push(0, event(i, 0, i));
  // Events are collected in the scan before a request: the first read may
  // come before them.
  std::vector<std::string> got_a = drain(a);
  if (got_a.empty()) got_a = drain(a);
  const std::vector<std::string> three = {"1.0.1", "2.0.2", "3.0.3"};
  EXPECT_EQ(got_a, three);
  EXPECT_EQ(drain(b), three);
  EXPECT_EQ(drain(never), three) << "a client that never registered";

  // A message longer than the record, and processes that ask and never read
  // their replies (one alive, the test itself, and one that has ended), far
  // more often than the queue holds replies, leave the daemon answering the
  // others: no more than one reply waits for the live one, none for the other.
  std::vector<unsigned char> big(sizeof(long) + 2000, 'x');
  const long one = 1;
  std::memcpy(big.data(), &one, sizeof one);
  ASSERT_EQ(::msgsnd(d.qid(), big.data(), 2000, IPC_NOWAIT), 0);
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const int me = static_cast<int>(getpid());
  for (int pid : {me, static_cast<int>(gone)}) {
    const Mesg flood = eventq::request(pid, "read");
    int sent = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sent < 5000 && std::chrono::steady_clock::now() < until) {
      if (eventq::mesg_send(d.qid(), flood, true) == 0)
        ++sent;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(sent, 5000) << "the queue stays open to requests of " << pid;
  }
  fc.push(0, event(4, 0, 4));
  std::vector<std::string> got_b = drain(b);
  if (got_b.empty()) got_b = drain(b);
  EXPECT_EQ(got_b, std::vector<std::string>{"4.0.4"});
  int mine = 0;
  for (Mesg m; m.mesg_type = me, eventq::mesg_recv(d.qid(), m, true) >= 0;) ++mine;
  EXPECT_LE(mine, 1) << "replies waiting for a live process that does not read";
  Mesg waiting;
  waiting.mesg_type = gone;
  EXPECT_LT(eventq::mesg_recv(d.qid(), waiting, true), 0) << "a reply waiting for a process that has ended";

  // The daemon gone (its queue left behind): a read is "no event" within the bound.
  d.stop();
  a.wait = std::chrono::milliseconds(300);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(drain(a).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_FALSE(a.take_missed()) << "a stalled daemon keeps what it holds";
  // Restarted: the client finds the new queue and registers there again, and
  // says once that what the old daemon held is lost.
  d.start();
  a.wait = std::chrono::milliseconds(2000);
  fc.push(0, event(5, 0, 5));
  std::vector<std::string> got = drain(a);
  if (got.empty()) got = drain(a);
  EXPECT_EQ(got, std::vector<std::string>{"5.0.5"});
  EXPECT_EQ(a.queue_id(), d.qid());
  EXPECT_TRUE(a.take_missed());
  EXPECT_FALSE(a.take_missed());
  d.stop();
  ::msgctl(d.qid(), IPC_RMID, nullptr);
}

// What fn writes on standard error.
std::string stderr_of(const std::function<void()>& fn) {
  Capture c;
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(fileno(c.f), 2);
  fn();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return c.text();
}

// A queue another user made under key 1234 while no daemon runs, holding a
// forged event for a client: the client does not use it (logged once) and
// gets no event; the daemon, starting, removes it and makes its own.
TEST(Queue, AQueueAnotherUserMadeFirstIsNeitherReadNorKept) {
  if (!torvex::testing::can_switch_user()) GTEST_SKIP() << "needs root to act as another user";
  if (const int old = ::msgget(eventq::kEventQueueKey, 0); old >= 0) ::msgctl(old, IPC_RMID, nullptr);
  const int hostile = torvex::testing::make_queue_as(torvex::testing::kNobody, eventq::kEventQueueKey, 0666);
  ASSERT_GE(hostile, 0);
  Mesg forged;
  forged.mesg_type = 4201;
  const ID_NOTIFY_EVENT_DATA e = event(9, 9, 9);
  std::memcpy(forged.mesg_data, &e, sizeof e);
  forged.mesg_len = static_cast<int>(kNotifyEventSize);
  ASSERT_EQ(eventq::mesg_send(hostile, forged, true), 0);

  eventq::EventClient c(4201);
  c.wait = std::chrono::milliseconds(300);
  unsigned char rec[kNotifyEventSize];
  const std::string said = stderr_of([&] {
    EXPECT_FALSE(c.register_client());
    c.read_event(rec);
  });
  EXPECT_TRUE(std::all_of(rec, rec + kNotifyEventSize, [](unsigned char b) { return b == 0; })) << "no event";
  EXPECT_EQ(c.queue_id(), -1);
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = said.find("is not used", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << said;
  EXPECT_NE(said.find("made by user 65534"), std::string::npos) << said;
  Mesg still;
  still.mesg_type = 4201;
  EXPECT_EQ(eventq::mesg_recv(hostile, still, true), static_cast<int>(kNotifyEventSize)) << "the forgery was not read";
  ASSERT_EQ(eventq::mesg_send(hostile, forged, true), 0);

  FakeControllers fc;
  fc.c[0] = {};
  Daemon d(fc);
  ASSERT_GE(d.qid(), 0);
  EXPECT_NE(d.qid(), hostile);
  msqid_ds ds{};
  EXPECT_LT(::msgctl(hostile, IPC_STAT, &ds), 0) << "the other user's queue is gone";
  EXPECT_NE(d.err().find("was removed"), std::string::npos) << d.err();
  ASSERT_EQ(::msgctl(d.qid(), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.msg_perm.cuid, 0u);
  EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
  c.wait = std::chrono::milliseconds(2000);
  EXPECT_TRUE(c.register_client());
  EXPECT_EQ(c.queue_id(), d.qid());
  c.read_event(rec);
  EXPECT_TRUE(std::all_of(rec, rec + kNotifyEventSize, [](unsigned char b) { return b == 0; }));
  d.stop();
  ::msgctl(d.qid(), IPC_RMID, nullptr);
}

// ------------------------------------------------------------------ late replies

// Messages on the queue (all types) but the daemon's owner record.
unsigned long queued(int q) {
  msqid_ds ds{};
  if (::msgctl(q, IPC_STAT, &ds) != 0) return 9999;
  return ds.msg_qnum - (eventd::queue_owner(q) ? 1 : 0);
}
// The next reply to pid already on the queue, as reply_text gives it.
std::string next_reply(int q, int pid) {
  Mesg m;
  m.mesg_type = pid;
  if (eventq::mesg_recv(q, m, true) < 0) return "<none>";
  return reply_text(m);
}
std::string event_text(const unsigned char* rec) {
  ID_NOTIFY_EVENT_DATA e;
  std::memcpy(&e, rec, sizeof e);
  if (is_no_event(e)) return "none";
  return std::to_string(e.usEventClass) + "." + std::to_string(e.usEventSubClass) + "." +
         std::to_string(e.usEventDetail);
}

// The daemon's core on a queue served by hand. At most one reply waits for a
// process: asked again before it read, its waiting reply is replaced and the
// event it carried comes in the new one (nothing lost, nothing twice); the
// reply of a process that has ended is taken off. An event whose reply the
// full queue refused stays the client's next; the client asks again once its
// request has gone unanswered for its resend time, and that answer leaves
// nothing outstanding: the next read asks at once.
TEST(Queue, OneReplyWaitsPerProcessAndARefusedEventStaysForItsClient) {
  Capture err;
  int q = eventd::recreate_queue(err.f);
  ASSERT_GE(q, 0);
  EventStore store;
  Server server(store, [] { return 100L; });
  store.insert(event(1, 0, 1));
  store.insert(event(2, 0, 2));
  const int me = static_cast<int>(getpid());  // a process that is alive
  const auto ask = [&](int pid) { ASSERT_EQ(eventq::mesg_send(q, eventq::request(pid, "read"), true), 0); };
  for (int i = 0; i < 3; ++i) {
    ask(me);
    eventd::serve_one(q, server, err.f, 10);
  }
  EXPECT_EQ(queued(q), 1u) << "one reply waits";
  EXPECT_EQ(next_reply(q, me), std::to_string(me) + ": event 1.0.1") << "the replaced replies' event";
  ask(me);
  eventd::serve_one(q, server, err.f, 10);
  EXPECT_EQ(next_reply(q, me), std::to_string(me) + ": event 2.0.2");

  // A process killed while its reply waits: the next request takes it off.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  store.insert(event(9, 0, 9));
  ask(child);
  eventd::serve_one(q, server, err.f, 10);
  EXPECT_EQ(queued(q), 1u);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ask(me);
  eventd::serve_one(q, server, err.f, 10);
  EXPECT_EQ(next_reply(q, child), "<none>") << "the ended process's reply is gone";
  EXPECT_EQ(next_reply(q, me), std::to_string(me) + ": event 9.0.9");
  EXPECT_EQ(queued(q), 0u);

  eventq::EventClient c(me);  // it has had events 1, 2 and 9
  c.wait = std::chrono::milliseconds(100);
  c.resend = std::chrono::milliseconds(300);
  store.insert(event(3, 0, 3));
  unsigned char rec[kNotifyEventSize];
  c.read_event(rec);  // nobody serves: its request stays
  ASSERT_EQ(c.unanswered(), 1);
  // The queue filled up to the last byte: the reply does not fit.
  Mesg filler;
  filler.mesg_type = 9;
  for (int len : {1008, 1}) {
    filler.mesg_len = len;
    while (eventq::mesg_send(q, filler, true) == 0) {
    }
  }
  eventd::serve_one(q, server, err.f, 10);
  EXPECT_NE(err.text().find("reply to process " + std::to_string(me) +
                            " not sent: the queue is full (its event stays for it)"),
            std::string::npos)
      << err.text();
  Mesg out;
  out.mesg_type = 9;
  while (eventq::mesg_recv(q, out, true) >= 0) {
  }
  ASSERT_EQ(queued(q), 0u);
  c.read_event(rec);
  EXPECT_EQ(event_text(rec), "none");
  EXPECT_EQ(queued(q), 0u) << "not asked again before its resend time";
  std::this_thread::sleep_for(c.resend + std::chrono::milliseconds(50));
  c.read_event(rec);
  EXPECT_EQ(queued(q), 1u) << "asked again";
  eventd::serve_one(q, server, err.f, 10);
  c.read_event(rec);
  EXPECT_EQ(event_text(rec), "3.0.3") << "the refused event, delivered";
  EXPECT_EQ(c.unanswered(), 0) << "the answer to the request asked again leaves nothing outstanding";
  // Back to one request per read: the next event comes with the next read.
  store.insert(event(4, 0, 4));
  c.read_event(rec);
  ASSERT_EQ(queued(q), 1u) << "a request at once, not after the resend time";
  eventd::serve_one(q, server, err.f, 10);
  c.read_event(rec);
  EXPECT_EQ(event_text(rec), "4.0.4");
  EXPECT_EQ(c.unanswered(), 0);
  ::msgctl(q, IPC_RMID, nullptr);
}

// Live processes that do nothing until they are killed, at the end of the scope.
struct Sleepers {
  explicit Sleepers(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const pid_t p = fork();
      if (p == 0) {
        pause();
        _exit(0);
      }
      if (p > 0) pids.push_back(p);
    }
  }
  ~Sleepers() {
    for (pid_t p : pids) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  std::vector<pid_t> pids;
};

// The daemon's queue served by hand: a request, then one turn of its loop.
struct HandServed {
  HandServed() : q(eventd::recreate_queue(err.f)) {}
  ~HandServed() { ::msgctl(q, IPC_RMID, nullptr); }
  bool ask(int pid) {
    if (eventq::mesg_send(q, eventq::request(pid, "read"), true) != 0) return false;
    eventd::serve_one(q, server, err.f, 10);
    return true;
  }
  msqid_ds stat() const {
    msqid_ds ds{};
    ::msgctl(q, IPC_STAT, &ds);
    return ds;
  }
  Capture err;
  int q;
  EventStore store;
  Server server{store, [] { return 100L; }};
};

// Many live processes that ask and never read, one reply each, more than the
// queue holds: the replies waiting stay within half the queue (the longest
// waiting taken off, its event given back to its process), so another
// client's request goes in and is answered.
TEST(Queue, RepliesToManyProcessesThatNeverReadLeaveRoomForTheOthers) {
  HandServed h;
  ASSERT_GE(h.q, 0);
  h.store.insert(event(1, 0, 1));
  // One past the number of event replies the whole queue holds.
  Sleepers sleepers(h.stat().msg_qbytes / kNotifyEventSize + 1);
  for (pid_t p : sleepers.pids) EXPECT_TRUE(h.ask(p)) << "the request of " << p << " went in";
  msqid_ds ds = h.stat();
  EXPECT_LE(ds.__msg_cbytes, ds.msg_qbytes / 2) << ds.msg_qnum << " replies wait";
  const int me = static_cast<int>(getpid());
  EXPECT_TRUE(h.ask(me)) << "another client's request went in";
  EXPECT_EQ(next_reply(h.q, me), std::to_string(me) + ": event 1.0.1");
  const pid_t newest = sleepers.pids.back(), oldest = sleepers.pids.front();
  EXPECT_EQ(next_reply(h.q, newest), std::to_string(newest) + ": event 1.0.1") << "the newest waits";
  EXPECT_EQ(next_reply(h.q, oldest), "<none>") << "the longest waiting was taken off";
  EXPECT_TRUE(h.ask(oldest));
  EXPECT_EQ(next_reply(h.q, oldest), std::to_string(oldest) + ": event 1.0.1") << "its event was given back";
  EXPECT_EQ(h.err.text().find("not sent"), std::string::npos) << h.err.text();
}

// A client that reads (it took its last reply) has asked again and is about
// to read; meanwhile more processes that never read ask than the half of the
// queue holds replies for. Their replies are taken back to keep the bound,
// the reader's stays.
TEST(Queue, ALiveReadersNewestReplyStaysWhenTheBoundTakesRepliesBack) {
  HandServed h;
  ASSERT_GE(h.q, 0);
  h.store.insert(event(1, 0, 1));
  h.store.insert(event(2, 0, 2));
  const int me = static_cast<int>(getpid());
  ASSERT_TRUE(h.ask(me));
  ASSERT_EQ(next_reply(h.q, me), std::to_string(me) + ": event 1.0.1");
  ASSERT_TRUE(h.ask(me));  // its reply waits, the oldest of all
  Sleepers sleepers(h.stat().msg_qbytes / 2 / kNotifyEventSize + 1);
  for (pid_t p : sleepers.pids) EXPECT_TRUE(h.ask(p));
  const msqid_ds ds = h.stat();
  EXPECT_LE(ds.__msg_cbytes, ds.msg_qbytes / 2) << ds.msg_qnum << " messages wait";
  EXPECT_EQ(next_reply(h.q, me), std::to_string(me) + ": event 2.0.2") << "the reader's reply stayed";
  EXPECT_EQ(next_reply(h.q, sleepers.pids.front()), "<none>") << "a sleeper's was taken back instead";
  EXPECT_EQ(next_reply(h.q, sleepers.pids.back()), std::to_string(sleepers.pids.back()) + ": event 1.0.1");
}

// The key is the machine's: a daemon under another system root finds the
// queue of one that is alive. It neither removes it nor takes it over, at
// its start or after losing its own queue; once that daemon has ended, its
// queue is taken over (made afresh, with the new owner's record).
TEST(Queue, ALiveDaemonsQueueIsNeitherRemovedNorTakenOver) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    std::FILE* quiet = std::fopen("/dev/null", "w");
    const int q = eventd::recreate_queue(quiet);
    const char c = q >= 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reaper{first};
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  const int theirs = ::msgget(eventq::kEventQueueKey, 0);
  ASSERT_GE(theirs, 0);
  ASSERT_TRUE(eventd::queue_owner(theirs));
  EXPECT_EQ(eventd::queue_owner(theirs)->pid, first);

  Capture err;
  pid_t other = 0;
  EXPECT_EQ(eventd::recreate_queue(err.f, &other), -1);
  EXPECT_EQ(other, first);
  EXPECT_EQ(::msgget(eventq::kEventQueueKey, 0), theirs) << "its queue stays";
  // A daemon whose own queue went away finds the other's there: it ends.
  EventStore store;
  Server server(store, [] { return 100L; });
  int gone = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  ::msgctl(gone, IPC_RMID, nullptr);
  EXPECT_FALSE(eventd::serve_one(gone, server, err.f, 10));
  EXPECT_NE(err.text().find("the event queue (key 1234) is now served by zageventd (pid " + std::to_string(first) + ")"),
            std::string::npos)
      << err.text();
  EXPECT_EQ(::msgget(eventq::kEventQueueKey, 0), theirs);
  ASSERT_EQ(eventq::mesg_send(theirs, eventq::request(4400, "read"), true), 0);
  EXPECT_EQ(queued(theirs), 1u) << "its requests are left to it";

  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  reaper.pid = 0;
  other = 0;
  const int mine = eventd::recreate_queue(err.f, &other);
  EXPECT_GE(mine, 0);
  EXPECT_EQ(other, 0);
  EXPECT_NE(mine, theirs) << "made afresh";
  ASSERT_TRUE(eventd::queue_owner(mine));
  EXPECT_EQ(eventd::queue_owner(mine)->pid, getpid());
  close(ready[0]);
  close(ready[1]);
  ::msgctl(mine, IPC_RMID, nullptr);
}

// The client against a daemon that answers late (served by hand): the first
// wait runs out (one line) and the request stays; later exchanges neither
// wait nor ask again until an answer comes; every late answer is taken, the
// registration's text is not an event, and events come in order.
TEST(Queue, ALateReplyIsTheNextReadAndAStalledDaemonCostsOneWait) {
  Capture err;
  int q = eventd::recreate_queue(err.f);
  ASSERT_GE(q, 0);
  EventStore store;
  Server server(store, [] { return 100L; });
  eventq::EventClient c(4300);
  c.wait = std::chrono::milliseconds(200);
  unsigned char rec[kNotifyEventSize];
  std::string said = stderr_of([&] {
    EXPECT_FALSE(c.register_client());
    for (int i = 0; i < 3; ++i) {
      c.read_event(rec);
      EXPECT_EQ(event_text(rec), "none");
    }
  });
  EXPECT_TRUE(c.stalled());
  EXPECT_EQ(queued(q), 1u) << "one request while the daemon does not answer";
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = said.find("zageventd did not answer within 200 ms", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 1u) << said;

  store.insert(event(1, 0, 1));
  store.insert(event(2, 0, 2));
  eventd::serve_one(q, server, err.f, 10);  // the registration, late
  said = stderr_of([&] { c.read_event(rec); });
  EXPECT_EQ(event_text(rec), "none");
  EXPECT_NE(said.find("register event done"), std::string::npos) << said;
  EXPECT_EQ(said.find("received event"), std::string::npos) << "the registration's text is no event: " << said;
  EXPECT_FALSE(c.stalled());
  EXPECT_EQ(queued(q), 1u) << "its read, sent without waiting";
  eventd::serve_one(q, server, err.f, 10);
  c.read_event(rec);
  EXPECT_EQ(event_text(rec), "1.0.1") << "the late event is the next read";
  EXPECT_EQ(queued(q), 0u);
  // A daemon that answers again: reads wait for it as before.
  for (const char* want : {"2.0.2", "none"}) {
    std::thread serve([&] { eventd::serve_one(q, server, err.f, 10); });
    c.read_event(rec);
    serve.join();
    EXPECT_EQ(event_text(rec), want);
  }
  ::msgctl(q, IPC_RMID, nullptr);
}

// The agent's side: a command-interface controller's events come off the
// daemon's queue (the process registered once); another route's handle does
// not touch the queue and gets the controller's own answer.
TEST(Queue, AgentReadsCommandInterfaceEventsFromTheDaemon) {
  FakeControllers fc;
  fc.c[0] = {};
  Daemon d(fc);
  ASSERT_EQ(FcaRegisterEventClient(), 0);
  fc.push(0, event(7, 1, 2));
  UW_FCA_HANDLE dxis{};
  dxis.type = FCA_ROUTE_DXIS;
  dxis.fd = -1;
  ID_NOTIFY_EVENT_DATA e{};
  for (int i = 0; i < 2 && is_no_event(e); ++i) ASSERT_EQ(GetFcaEventNotification(&dxis, &e), 0);
  EXPECT_EQ(e.usEventClass, 7);
  EXPECT_EQ(e.usEventDetail, 2);
  e.usEventClass = 99;
  ASSERT_EQ(GetFcaEventNotification(&dxis, &e), 0);
  EXPECT_TRUE(is_no_event(e)) << "all zero once drained";

  fc.push(0, event(8, 0, 8));
  UW_FCA_HANDLE host{};
  host.type = FCA_ROUTE_HOST_ADAPTER;
  host.fd = -1;
  EXPECT_NE(GetFcaEventNotification(&host, &e), 0) << "no host-adapter node: the command fails";
  EXPECT_EQ(GetFcaEventNotification(nullptr, &e), -1);
  e = ID_NOTIFY_EVENT_DATA{};
  for (int i = 0; i < 2 && is_no_event(e); ++i) ASSERT_EQ(GetFcaEventNotification(&dxis, &e), 0);
  EXPECT_EQ(e.usEventClass, 8) << "the event stayed with the daemon";
  d.stop();
  ::msgctl(d.qid(), IPC_RMID, nullptr);
}

}  // namespace
