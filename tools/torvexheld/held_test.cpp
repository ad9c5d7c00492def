// The run command's judgement of who holds what the suite takes: its own
// processes known from its records, ports judged by the kernel's bind, and
// System V objects judged as the daemon that owns each key judges them
// (another user's holds nothing; the event queue and the dispatch segment
// are held by their live owner; shared ones are never held).
#include "tools/torvexheld/held.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/testing/as_user.h"
#include "platform/testing/wait.h"
#include "storage/agents/zageventd/event_msg.h"
#include "storage/agents/zageventd/eventd.h"
#include "vqxchif/ipmb/ipmb_internal.h"

namespace torvex::held {
namespace {

// ------------------------------------------------------- records

// A made-up machine: pid -> (stamp, session), each process root's unless
// `users` names another user for it.
struct FakeMachine {
  std::map<pid_t, std::pair<std::uint32_t, pid_t>> procs;
  std::map<pid_t, long> users = {};
  ProcessView view() const {
    return {[this](pid_t p) {
              const auto it = procs.find(p);
              return it == procs.end() ? 0u : it->second.first;
            },
            [this](pid_t p) {
              const auto it = procs.find(p);
              return it == procs.end() ? pid_t{0} : it->second.second;
            },
            [this](pid_t p) {
              if (procs.count(p) == 0) return -1L;
              const auto it = users.find(p);
              return it == users.end() ? 0L : it->second;
            }};
  }
};

TEST(Records, ParsedWithAndWithoutStamps) {
  const std::vector<Entry> e = parse_pids(
      "agent zagscsid 120 110 57 9001 9000\n"
      "daemon snmpd 200 190 1403\n"
      "nonsense\n"
      "agent broken x 1 2\n");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].name, "zagscsid");
  EXPECT_EQ(e[0].pid, 120);
  EXPECT_EQ(e[0].group, 110);
  EXPECT_EQ(e[0].stamp, 9001u);
  EXPECT_EQ(e[0].group_stamp, 9000u);
  EXPECT_TRUE(e[0].stamped);
  EXPECT_EQ(e[1].log_size, 1403);
  EXPECT_FALSE(e[1].stamped) << "a list written before the stamps were recorded";
}

TEST(Records, OwnProcessesAreTheRecordedOnesAndTheirSessions) {
  // The run recorded zagscsid 120 (stamp 9001) under its waiter 110 (9000)
  // and zagwebd 300, whose session 290 was led by a process that had ended
  // when it was recorded (stamp 0).
  const std::vector<Entry> entries =
      parse_pids("agent zagscsid 120 110 0 9001 9000\nweb zagwebd 300 290 0 9100 0\n");
  struct Case {
    const char* what;
    std::map<pid_t, std::pair<std::uint32_t, pid_t>> procs;
    pid_t asked;
    bool own;
    std::map<pid_t, long> users = {};
  };
  const Case cases[] = {
      {"the recorded process", {{120, {9001, 110}}, {110, {9000, 110}}}, 120, true},
      {"the recorded waiter", {{110, {9000, 110}}}, 110, true},
      {"its id given to another process", {{120, {9500, 500}}}, 120, false},
      {"a process of the recorded session", {{110, {9000, 110}}, {130, {9050, 110}}}, 130, true},
      {"a process of the session once its leader ended", {{130, {9050, 110}}}, 130, true},
      {"a session of that number led by another process", {{110, {9400, 110}}, {130, {9450, 110}}}, 130, false},
      {"the leader that took the number", {{110, {9400, 110}}}, 110, false},
      {"the session of a leader that had ended when recorded", {{310, {9200, 290}}}, 310, true},
      {"...while a process of that number leads it now", {{290, {9300, 290}}, {310, {9350, 290}}}, 310, false},
      // The session emptied, its number given to another user's process,
      // which led a session of it and left it to a child of theirs.
      {"another user's process in a session of that number, its leader gone", {{130, {9450, 110}}}, 130, false,
       {{130, 65534}}},
      {"...of the session of a leader that had ended when recorded", {{310, {9350, 290}}}, 310, false,
       {{310, 65534}}},
      {"another user's process while the recorded leader leads it (snmpd)", {{110, {9000, 110}}, {130, {9050, 110}}},
       130, true, {{130, 65534}}},
      {"the recorded process of another user's, its leader gone (snmpd)", {{120, {9001, 110}}}, 120, true,
       {{120, 65534}}},
      {"a process of no recorded session", {{700, {9600, 700}}}, 700, false},
      {"a process that has ended", {}, 120, false},
  };
  for (const Case& c : cases) {
    FakeMachine m{c.procs, c.users};
    const Records run(entries, m.view());
    EXPECT_EQ(run.own(c.asked), c.own) << c.what;
  }
  FakeMachine none;
  const Records run(entries, none.view());
  EXPECT_TRUE(run.recorded(120)) << "recorded, though it has ended";
  EXPECT_TRUE(run.recorded(110));
  EXPECT_FALSE(run.recorded(130));
}

TEST(Records, AnOlderListIsJudgedByTheIdsAlone) {
  FakeMachine m{{{120, {9999, 110}}, {110, {9998, 110}}, {130, {9997, 110}}}};
  const Records run(parse_pids("agent zagscsid 120 110 57\n"), m.view());
  EXPECT_TRUE(run.own(120));
  EXPECT_TRUE(run.own(130));
  EXPECT_TRUE(run.alive(run.entries()[0]));
}

TEST(Records, MembersOfAComponent) {
  FakeMachine m{{{120, {9001, 110}}, {110, {9000, 110}}, {130, {9050, 110}}, {140, {9060, 999}}}};
  const Records run(parse_pids("agent zagscsid 120 110 0 9001 9000\n"), m.view());
  EXPECT_EQ(run.members(run.entries()[0], {110, 120, 130, 140}), (std::vector<pid_t>{120, 110, 130}));
  // Its process gone and its waiter's number taken by another session: none.
  FakeMachine later{{{110, {9900, 110}}, {130, {9950, 110}}}};
  const Records after(parse_pids("agent zagscsid 120 110 0 9001 9000\n"), later.view());
  EXPECT_TRUE(after.members(after.entries()[0], {110, 130}).empty());
  // Its process and waiter gone, the session left to a process of root's
  // (what the component started) and, its number taken since, to another
  // user's: only root's is the component's (a restart or a stop kills its
  // members).
  FakeMachine left{{{130, {9050, 110}}}};
  const Records kept(parse_pids("agent zagscsid 120 110 0 9001 9000\n"), left.view());
  EXPECT_EQ(kept.members(kept.entries()[0], {130}), (std::vector<pid_t>{130}));
  FakeMachine taken{{{150, {9950, 110}}}, {{150, 65534}}};
  const Records other(parse_pids("agent zagscsid 120 110 0 9001 9000\n"), taken.view());
  EXPECT_TRUE(other.members(other.entries()[0], {150}).empty());
}

// ------------------------------------------------------- ports

TEST(Ports, SocketTablesAreRead) {
  const std::string udp =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "  100: 0100007F:3E94 00000000:0000 07 00000000:00000000 00:00000000 00000000   110        0 4242 2 0 0\n";
  const std::vector<Socket> v4 = parse_sockets(udp, false, false);
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4[0].address, "127.0.0.1");
  EXPECT_EQ(v4[0].port, 16020);
  EXPECT_EQ(v4[0].inode, 4242u);
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:08FD 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 77 1 0 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:08FD 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 78 1 0 100 0 0 10 0\n";
  const std::vector<Socket> v6 = parse_sockets(tcp6, true, true);
  ASSERT_EQ(v6.size(), 2u);
  EXPECT_EQ(v6[0].address, "::");
  EXPECT_EQ(v6[0].port, 2301);
  EXPECT_EQ(v6[0].state, 10);
  EXPECT_EQ(v6[1].address, "::ffff:127.0.0.1");
}

TEST(Ports, TheSocketsThatMayHoldAPort) {
  const Port snmpd{false, "127.0.0.1", 16100, "snmpd"};
  const Port web{true, "0.0.0.0", 2301, "zagwebd"};
  struct Case {
    const char* what;
    Port port;
    Socket s;
    bool candidate;
  };
  const Case cases[] = {
      {"the same address", snmpd, {false, false, "127.0.0.1", 16100, 7, 1}, true},
      {"the IPv4 wildcard", snmpd, {false, false, "0.0.0.0", 16100, 7, 1}, true},
      {"another loopback address", snmpd, {false, false, "127.0.0.2", 16100, 7, 1}, false},
      {"another port", snmpd, {false, false, "127.0.0.1", 16101, 7, 1}, false},
      {"TCP on a UDP port", snmpd, {true, false, "127.0.0.1", 16100, 10, 1}, false},
      {"the IPv6 wildcard (perhaps dual-stack)", snmpd, {false, true, "::", 16100, 7, 1}, true},
      {"the mapped address", snmpd, {false, true, "::ffff:127.0.0.1", 16100, 7, 1}, true},
      {"the IPv6 loopback", snmpd, {false, true, "::1", 16100, 7, 1}, false},
      {"a listener on any IPv4 address of a wildcard port", web, {true, false, "127.0.0.5", 2301, 10, 1}, true},
      {"a TCP socket that does not listen", web, {true, false, "0.0.0.0", 2301, 1, 1}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(candidates(c.port, {c.s}).size(), c.candidate ? 1u : 0u) << c.what;
  // IPv4 sockets are named first.
  const auto both = candidates(snmpd, {{false, true, "::", 16100, 7, 2}, {false, false, "127.0.0.1", 16100, 7, 1}});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_FALSE(both[0].v6);
}

// A socket of this process bound as asked; -1 when it cannot be.
int bound(bool tcp, bool v6, bool v6only, const char* address, int port) {
  const int fd = socket(v6 ? AF_INET6 : AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int r;
  if (v6) {
    const int only = v6only ? 1 : 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, address, &a.sin6_addr);
    r = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    r = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (r != 0 || (tcp && listen(fd, 4) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

std::vector<Held> ports_taken(const Records& run) {
  return taken_ports(run, suite_ports(), can_bind, system_sockets(), socket_processes());
}

Records nobody_s_run() { return Records({}, system_processes()); }

// In the private network namespace of the test: the suite's ports are free
// unless the case binds them.
TEST(Ports, AV6OnlyWildcardHoldsNoIPv4Port) {
  ASSERT_TRUE(ports_taken(nobody_s_run()).empty());
  const int udp = bound(false, true, true, "::", 16100);
  const int tcp = bound(true, true, true, "::", 2301);
  ASSERT_GE(udp, 0);
  ASSERT_GE(tcp, 0);
  EXPECT_TRUE(ports_taken(nobody_s_run()).empty()) << "v6-only [::]:16100 and [::]:2301";
  close(udp);
  close(tcp);
}

TEST(Ports, AHolderIsNamedUnlessItIsTheRunsOwn) {
  struct Case {
    const char* what;
    bool tcp, v6;
    const char* address;
    int port;
    const char* held;
  };
  const Case cases[] = {
      {"snmpd's address", false, false, "127.0.0.1", 16100, "UDP port 16100 (snmpd's)"},
      {"the IPv4 wildcard", false, false, "0.0.0.0", 16200, "UDP port 16200 (snmptrapd's)"},
      {"a dual-stack [::]", false, true, "::", 25375, "UDP port 25375 (snmpd's X-socket master's)"},
      {"a listener on loopback, for a server of every address", true, false, "127.0.0.1", 2301,
       "TCP port 2301 (zagwebd's)"},
  };
  const std::string me = "pid " + std::to_string(getpid()) + " (";
  for (const Case& c : cases) {
    const int fd = bound(c.tcp, c.v6, false, c.address, c.port);
    ASSERT_GE(fd, 0) << c.what;
    const std::vector<Held> held = ports_taken(nobody_s_run());
    ASSERT_EQ(held.size(), 1u) << c.what;
    EXPECT_EQ(held[0].what, c.held) << c.what;
    EXPECT_EQ(held[0].by, getpid()) << c.what;
    EXPECT_EQ(whom(held[0].by).rfind(me, 0), 0u) << whom(held[0].by);
    // This process recorded as the run's: the port is the run's own.
    const Records mine({{"daemon", "snmpd", getpid(), getsid(0), 0, process_start_stamp(getpid()),
                     process_start_stamp(getsid(0)), true}},
                   system_processes());
    EXPECT_TRUE(ports_taken(mine).empty()) << c.what;
    close(fd);
  }
}

// A holder is said to be of a suite only when the suite could have started
// it: root's, or started by root (snmpd, under its waiter). Another user's
// process naming a root in its environment is that user's.
TEST(Holders, OnlyWhatRootStartedIsNamedOfASuite) {
  struct Case {
    const char* what;
    uid_t parent, self;
    const char* said;
  } cases[] = {
      {"root's", 0, 0, ", of the suite under /srv/a/run/root"},
      {"snmpd's user's, under root's waiter", 0, 65534, ", of the suite under /srv/a/run/root"},
      {"another user's, started by that user", 65534, 65534, ", of user 65534"},
  };
  for (const Case& c : cases) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
      close(ready[0]);
      const auto become = [](uid_t uid) {
        return uid == getuid() || (setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0);
      };
      if (!become(c.parent)) _exit(1);
      const pid_t holder = fork();
      if (holder == 0) {
        if (!become(c.self)) _exit(1);
        char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
        char* const envp[] = {const_cast<char*>("TORVEX_ROOT=/srv/a/run/root"), nullptr};
        execve("/bin/sleep", argv, envp);
        _exit(1);
      }
      const int pid = holder;
      if (write(ready[1], &pid, sizeof pid) != sizeof pid) _exit(1);
      int st;
      waitpid(holder, &st, 0);
      _exit(0);
    }
    close(ready[1]);
    int holder = 0;
    ASSERT_EQ(read(ready[0], &holder, sizeof holder), static_cast<ssize_t>(sizeof holder)) << c.what;
    close(ready[0]);
    // Named once it runs sleep with its own environment.
    std::string said;
    for (int i = 0; i < 500; ++i) {
      said = whom(holder);
      if (said.find("(sleep)") != std::string::npos) break;
      usleep(10000);
    }
    kill(holder, SIGKILL);
    torvex::testing::stop_child(middle, SIGKILL);
    EXPECT_EQ(said, "pid " + std::to_string(holder) + " (sleep)" + c.said) << c.what;
  }
}

// ------------------------------------------------------- System V objects

// A child process that runs `work` (as user `uid` unless 0), reports that it
// did, and stays until killed.
class Other {
 public:
  explicit Other(const std::function<bool()>& work, uid_t uid = 0) {
    int ready[2];
    if (pipe(ready) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
        _exit(1);
      const char ok = work() ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char c = 'n';
    ok_ = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
  }
  ~Other() { end(); }
  void end() {
    if (pid_ > 0) torvex::testing::stop_child(pid_, SIGKILL);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  bool ok() const { return ok_; }
  // The process as the run records a component of its own.
  Entry entry(const char* name) const {
    return {"daemon", name, pid_, pid_, 0, process_start_stamp(pid_), process_start_stamp(pid_), true};
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

std::vector<Key> key(key_t k) {
  std::vector<Key> out;
  for (const Key& each : suite_keys())
    if (each.key == k) out.push_back(each);
  return out;
}

void remove_all() {
  for (const Key& k : suite_keys()) {
    for (const Object& o : system_objects({k})) {
      if (k.kind == SysvKind::queue) msgctl(o.id, IPC_RMID, nullptr);
      if (k.kind == SysvKind::segment) shmctl(o.id, IPC_RMID, nullptr);
      if (k.kind == SysvKind::semaphores) semctl(o.id, 0, IPC_RMID);
    }
  }
}

class Objects : public ::testing::Test {
 protected:
  void SetUp() override { remove_all(); }
  void TearDown() override { remove_all(); }
};

// Another user's event queue, with a live process of theirs that sent to
// it (an owner record naming a live process among what it sent): zageventd
// removes it and makes its own, so it holds nothing, and the run never
// removes it either (it is not the run's).
TEST_F(Objects, AnotherUsersEventQueueHoldsNothing) {
  if (!torvex::testing::can_switch_user()) GTEST_SKIP() << "needs root";
  const pid_t live = getpid();
  const std::uint32_t stamp = process_start_stamp(live);
  Other sender(
      [live, stamp] {
        const int q = msgget(1234, IPC_CREAT | IPC_EXCL | 0600);
        struct {
          long type;
          char text[eventd::kOwnerRecordBytes];
        } m{eventq::kOwnerType, {}};
        std::snprintf(m.text, sizeof m.text, "zageventd %d %u", static_cast<int>(live), stamp);
        return q >= 0 && msgsnd(q, &m, sizeof m.text, IPC_NOWAIT) == 0;
      },
      torvex::testing::kNobody);
  ASSERT_TRUE(sender.ok());
  const std::vector<Object> objects = system_objects(key(1234));
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_FALSE(objects[0].trusted);
  EXPECT_EQ(objects[0].named, std::vector<pid_t>{sender.pid()});
  EXPECT_EQ(objects[0].holder, 0) << "its record is not read: the queue is not trusted";
  const Records run({}, system_processes());
  EXPECT_TRUE(taken_objects(run, objects).empty());
  EXPECT_TRUE(removable(run, objects, {noted_line(objects[0])}).empty());
}

// A queue zageventd made (its owner record names it): held while that
// daemon lives, unless it is the run's own; once it has ended, nothing holds
// it and the run that started it removes it.
TEST_F(Objects, TheEventQueueIsHeldByItsLiveOwner) {
  Other daemon([] { return eventd::recreate_queue(stderr) >= 0; });
  ASSERT_TRUE(daemon.ok());
  const Records nobody({}, system_processes());
  std::vector<Object> objects = system_objects(key(1234));
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].holder, daemon.pid());
  const std::vector<Held> held = taken_objects(nobody, objects);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].what, "zageventd's event queue (key 1234)");
  EXPECT_EQ(held[0].by, daemon.pid());
  EXPECT_TRUE(removable(nobody, objects, {}).empty()) << "another's live daemon's";

  const Records mine({daemon.entry("zageventd")}, system_processes());
  EXPECT_TRUE(taken_objects(mine, objects).empty());
  EXPECT_EQ(in_use(mine, objects), std::set<std::string>{noted_line(objects[0])});
  EXPECT_TRUE(in_use(nobody, objects).empty());

  daemon.end();
  objects = system_objects(key(1234));
  EXPECT_TRUE(taken_objects(nobody, objects).empty()) << "its owner has ended";
  EXPECT_EQ(removable(mine, objects, {}).size(), 1u) << "made by the run's own (ended) process";
  EXPECT_TRUE(removable(nobody, objects, {}).empty()) << "neither noted nor used by the run";
}

// The dispatch segment is held while the server that made it lives. Once
// it is killed, the agents still attached do not hold it (the next server
// replaces it): the run's own agents least of all.
TEST_F(Objects, TheDispatchSegmentOfAKilledServerIsHeldByNobody) {
  Other server([] {
    const int id = shmget(0xBBBD, ipmb::kShmSize, IPC_CREAT | IPC_EXCL | 0600);
    return id >= 0 && shmat(id, nullptr, 0) != reinterpret_cast<void*>(-1);
  });
  ASSERT_TRUE(server.ok());
  Other agent([] {
    const int id = shmget(0xBBBD, 0, 0);
    return id >= 0 && shmat(id, nullptr, 0) != reinterpret_cast<void*>(-1);
  });
  ASSERT_TRUE(agent.ok());
  const Records nobody({}, system_processes());
  const Records run({server.entry("ipmbdispatchd"), agent.entry("zagrackd")}, system_processes());
  std::vector<Object> objects = system_objects(key(0xBBBD));
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].attached.size(), 2u);
  const std::vector<Held> held = taken_objects(nobody, objects);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].by, server.pid());
  EXPECT_TRUE(taken_objects(run, objects).empty()) << "the run's own server";

  server.end();
  objects = system_objects(key(0xBBBD));
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].holder, 0);
  EXPECT_TRUE(taken_objects(nobody, objects).empty()) << "attached by an agent, its server gone";
  EXPECT_EQ(in_use(run, objects).size(), 1u);
  EXPECT_EQ(removable(run, objects, {}).size(), 1u) << "attached by the run's own agent alone";
  EXPECT_TRUE(removable(Records({server.entry("ipmbdispatchd")}, system_processes()), objects, {}).empty())
      << "attached by a live process that is not the run's";
}

// The fibre-channel plug-in's semaphore set is shared by every user of the
// plug-in: never held. The run removes the set it made only while no other
// live process uses it.
TEST_F(Objects, TheSharedSemaphoreIsNeverHeld) {
  Other user([] {
    const int id = semget(829, 1, IPC_CREAT | IPC_EXCL | 0644);
    sembuf op{0, 1, 0};
    return id >= 0 && semop(id, &op, 1) == 0;
  });
  ASSERT_TRUE(user.ok());
  std::vector<Object> objects = system_objects(key(829));
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].named, std::vector<pid_t>{user.pid()});
  const Records nobody({}, system_processes());
  EXPECT_TRUE(taken_objects(nobody, objects).empty());
  EXPECT_TRUE(removable(nobody, objects, {noted_line(objects[0])}).empty()) << "another live process uses it";
  user.end();
  objects = system_objects(key(829));
  EXPECT_EQ(removable(nobody, objects, {noted_line(objects[0])}).size(), 1u) << "noted, its user gone";
}

}  // namespace
}  // namespace torvex::held
