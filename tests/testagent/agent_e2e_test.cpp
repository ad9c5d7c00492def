// The agent skeleton end to end: zagtestd against zagfakepeer, as separate
// processes on the storage queue. Runs in a private IPC namespace.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/obj.h"
#include "platform/instance.h"
#include "platform/testing/temp_root.h"
#include "platform/testing/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using torvex::testing::Child;
using torvex::testing::wait_until;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lines of a file containing every one of the given words.
std::vector<std::string> lines_with(const std::string& path, const std::vector<std::string>& words) {
  std::vector<std::string> out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const std::string& w : words) all = all && line.find(w) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

// A private root with the storage package's key path and registry, and a
// mail stand-in that appends what it is given to <root>/mail.out.
class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root.path("/opt/torvex/storage"));
    fs::create_directories(root.path("/opt/torvex/server"));
    fs::create_directories(root.path("/var/spool/torvex/storage/registry"));
    root.write_file("/usr/bin/mailx", "#!/bin/sh\ncat >> '" + root.path("/mail.out") + "'\n", 0755);
    peer_log = root.path("/peer.log");
    agent_log = root.path("/agent.log");
    fifo = root.path("/peer.cmd");
  }

  void TearDown() override {
    // Neither program may have reported a sanitizer finding.
    for (const std::string& f : {agent_log, peer_log, root.path("/peer.out")}) {
      const std::string text = read_file(f);
      EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << f << ":\n" << text;
      EXPECT_EQ(text.find("runtime error"), std::string::npos) << f << ":\n" << text;
    }
  }

  std::unique_ptr<Child> start_peer(const std::string& package = "storage") {
    const size_t ready = lines_with(peer_log, {"READY"}).size();
    auto p = std::make_unique<Child>(
        std::vector<std::string>{ZAGFAKEPEER_PATH, "-P", package, "-l", peer_log, "-c", fifo},
        root.path("/peer.out"));
    EXPECT_TRUE(wait_until([&] { return lines_with(peer_log, {"READY"}).size() > ready; }));
    return p;
  }
  std::unique_ptr<Child> start_agent(std::vector<std::string> args,
                                    const char* program = ZAGTESTD_PATH) {
    args.insert(args.begin(), program);
    return std::make_unique<Child>(args, agent_log,
                                  std::vector<std::string>{"TORVEX_AGENT_BACKOFF_MAX=1"});
  }
  void command(const std::string& line) {
    const int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string l = line + "\n";
    ASSERT_EQ(write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    close(fd);
  }
  // Sends a command that awaits an answer and returns the answer's word.
  std::string ask(const std::string& line) {
    const size_t before = lines_with(peer_log, {"ANSWER"}).size();
    command(line);
    if (!wait_until([&] { return lines_with(peer_log, {"ANSWER"}).size() > before; })) return "timeout";
    const std::string a = lines_with(peer_log, {"ANSWER"}).back();
    const size_t at = a.find(" cmd=");
    return a.substr(at + 5, a.find(' ', at + 5) - at - 5);
  }
  size_t connects(pid_t pid, const char* name = "zagtestd") {
    return lines_with(peer_log, {"cmd=CONNECT", "rettype=" + std::to_string(pid) + " ",
                                 std::string("agent=") + name})
        .size();
  }
  obj_t* read_obj(const std::string& name) {
    return get_obj(root.path("/var/spool/torvex/storage/registry/" + name).c_str());
  }
  // Atomically drops a trigger file for zagtestd.
  void trigger(const std::string& text) {
    root.write_file("/opt/torvex/zagtestd.trap.new", text);
    fs::rename(root.path("/opt/torvex/zagtestd.trap.new"), root.path("/opt/torvex/zagtestd.trap"));
  }

  torvex::testing::TempRoot root;
  std::string peer_log, agent_log, fifo;
};

TEST_F(AgentE2E, ConnectsServesSetsInBothPhasesAndReconnectsAfterStops) {
  auto peer = start_peer();
  auto agent = start_agent({"-f", "-p", "1"});
  const pid_t pid = agent->pid();
  ASSERT_TRUE(wait_until([&] { return connects(pid) == 1; })) << read_file(peer_log);
  const std::string to = std::to_string(pid);

  // test/mib: 0 ro int, 1 ro text, 2 int with callback, 3 rw text[16], 4 disabled.
  struct Step {
    std::string cmd;
    const char* answer;
  } steps[] = {
      {"set " + to + " test/mib 2 1 int 25", "ACK"},   // check phase, callback accepts
      {"set " + to + " test/mib 2 2 int 25", "ACK"},   // apply phase, callback stores
      {"set " + to + " test/mib 2 1 int -5", "NAK"},   // callback refuses
      {"set " + to + " test/mib 3 1 str newlabel", "ACK"},
      {"set " + to + " test/mib 3 2 str newlabel", "ACK"},  // taken in the apply phase
      {"set " + to + " test/mib 0 2 int 7", "NAK"},    // read-only
      {"set " + to + " test/mib 4 2 int 7", "NAK"},    // disabled
      {"set " + to + " test/mib 5 2 int 7", "NAK"},    // item number = item count
      {"set " + to + " test/nothing 0 2 int 7", "NAK"},
      {"ping " + to, "ACK"},
      {"setstate " + to + " 0", "NAK"},
      {"set " + to + " test/mib 2 1 int 30", "NAK"},   // SETs now refused
      {"setstate " + to + " 1", "ACK"},
  };
  for (const Step& s : steps) EXPECT_EQ(ask(s.cmd), s.answer) << s.cmd;

  // The accepted SETs rewrote the object file.
  obj_t* mib = read_obj("test/mib");
  ASSERT_NE(mib, nullptr);
  int32_t threshold;
  std::memcpy(&threshold, mib->info()[2].value(), 4);
  EXPECT_EQ(threshold, 25);
  EXPECT_STREQ(mib->info()[3].value(), "newlabel");
  EXPECT_EQ(mib->mbox, pid);
  free_obj(mib);

  // Traps disabled by the peer are dropped, enabled ones delivered.
  EXPECT_EQ(ask("trapstate " + to + " 0"), "NAK");
  trigger("9100 - - dropped\n");
  EXPECT_TRUE(wait_until([&] { return !fs::exists(root.path("/opt/torvex/zagtestd.trap")); }));
  EXPECT_EQ(ask("trapstate " + to + " 1"), "ACK");
  trigger("9101 - - sent\n");
  EXPECT_TRUE(wait_until([&] { return lines_with(peer_log, {"trap=9101"}).size() == 1; }));
  EXPECT_TRUE(lines_with(peer_log, {"trap=9100"}).empty());
  EXPECT_FALSE(fs::exists(root.path("/mail.out")));

  // Stop, stop-all and an unknown command each drop the connection; the
  // agent keeps running and connects again.
  command("stop " + to);
  EXPECT_TRUE(wait_until([&] { return connects(pid) == 2; })) << read_file(peer_log);
  command("stopall");
  EXPECT_TRUE(wait_until([&] { return connects(pid) == 3; })) << read_file(peer_log);
  command("raw " + to + " 99");
  EXPECT_TRUE(wait_until([&] { return connects(pid) == 4; })) << read_file(peer_log);
  EXPECT_NE(read_file(agent_log).find("Unknown mail command: 99  (PEER3006)"), std::string::npos);
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(ask("set " + to + " test/mib 2 2 int 26"), "ACK");  // served after reconnecting

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0);
}

TEST_F(AgentE2E, StopWithIgnoreOptionStillDropsAndReconnects) {
  auto peer = start_peer();
  auto agent = start_agent({"-f", "-p", "1", "-i"});
  ASSERT_TRUE(wait_until([&] { return connects(agent->pid()) == 1; }));
  command("stop " + std::to_string(agent->pid()));
  EXPECT_TRUE(wait_until([&] { return connects(agent->pid()) == 2; })) << read_file(peer_log);
}

TEST_F(AgentE2E, SetsRefusedWhenStartedWithNotOk) {
  auto peer = start_peer();
  auto agent = start_agent({"-p", "1", "-s", "NOT_OK", "-f"});
  ASSERT_TRUE(wait_until([&] { return connects(agent->pid()) == 1; }));
  const std::string to = std::to_string(agent->pid());
  EXPECT_EQ(ask("set " + to + " test/mib 2 1 int 5"), "NAK");
  EXPECT_EQ(ask("set " + to + " test/mib 3 2 str x"), "NAK");
  obj_t* mib = read_obj("test/mib");
  ASSERT_NE(mib, nullptr);
  EXPECT_STREQ(mib->info()[3].value(), "label");
  free_obj(mib);
}

TEST_F(AgentE2E, TrapsWithoutPeerAreMailedThenDeliveredInOrderOnceThePeerComes) {
  auto agent = start_agent({"-f", "-p", "1"});
  trigger("9001 mib 2,3 first trap\n9002 - - second trap\n");
  ASSERT_TRUE(wait_until([&] {
    return read_file(root.path("/mail.out")) ==
           "Trap-ID=9001\n\nfirst trap\nTrap-ID=9002\n\nsecond trap\n";
  })) << read_file(root.path("/mail.out")) << read_file(agent_log);

  auto peer = start_peer();
  ASSERT_TRUE(wait_until([&] { return lines_with(peer_log, {"cmd=TRAP"}).size() == 2; }))
      << read_file(peer_log);
  const auto traps = lines_with(peer_log, {"cmd=TRAP"});
  EXPECT_NE(traps[0].find("trap=9001 obj=test/mib index=- items=2,3"), std::string::npos) << traps[0];
  EXPECT_NE(traps[0].find("text=Trap-ID=9001\\n\\nfirst\\strap"), std::string::npos) << traps[0];
  EXPECT_NE(traps[1].find("trap=9002 obj=NOOBJNEEDED index=- items=-"), std::string::npos) << traps[1];
  // Connected first, then the kept traps.
  const std::string log = read_file(peer_log);
  EXPECT_LT(log.find("cmd=CONNECT"), log.find("cmd=TRAP"));

  // Connected, a new trap goes straight to the peer and is not mailed.
  trigger("9003 disk.2 1 third\n");
  EXPECT_TRUE(wait_until([&] { return lines_with(peer_log, {"trap=9003"}).size() == 1; }));
  EXPECT_NE(lines_with(peer_log, {"trap=9003"})[0].find("obj=test/disk.2 index=2 items=1"),
            std::string::npos);
  EXPECT_EQ(read_file(root.path("/mail.out")).find("9003"), std::string::npos);
}

TEST_F(AgentE2E, SigtermDuringAPollRemovesTheObjectsAndDisconnects) {
  auto peer = start_peer();
  auto agent = start_agent({"-f", "-p", "1", "-w", "400"});
  ASSERT_TRUE(wait_until([&] { return connects(agent->pid()) == 1; }));
  const std::string dir = root.path("/var/spool/torvex/storage/registry/test");
  ASSERT_TRUE(fs::exists(dir + "/mib"));
  const std::string marker = root.path("/run/zagtestd.polling");
  ASSERT_TRUE(wait_until([&] { return fs::exists(marker); }));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0);
  EXPECT_FALSE(fs::exists(marker));  // the poll ran to its end first
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(wait_until([&] {
    return lines_with(peer_log, {"cmd=DISCONNECT", "agent=zagtestd"}).size() == 1;
  })) << read_file(peer_log);
}

TEST_F(AgentE2E, PeerShutdownDropsTheAgentWhichConnectsToTheNextPeer) {
  auto peer = start_peer();
  auto agent = start_agent({"-f", "-p", "1"});
  ASSERT_TRUE(wait_until([&] { return connects(agent->pid()) == 1; }));
  command("shutdown");  // C_STOP to every agent, queue removed
  EXPECT_EQ(peer->wait(), 0);
  auto next = start_peer();
  EXPECT_TRUE(wait_until([&] { return connects(agent->pid()) == 2; })) << read_file(peer_log);
  EXPECT_TRUE(agent->running());
}

TEST_F(AgentE2E, ServerBuildUsesTheServerQueue) {
  auto peer = start_peer("server");
  auto agent = start_agent({"-f", "-p", "1"}, ZAGTESTSVRD_PATH);
  EXPECT_TRUE(wait_until([&] { return connects(agent->pid(), "zagtestsvrd") == 1; }))
      << read_file(peer_log);
  EXPECT_TRUE(fs::exists(root.path("/var/spool/torvex/server/registry/test/mib")));
}

TEST_F(AgentE2E, MissingKeyPathLeavesTheAgentDisconnectedWithOneLogLine) {
  fs::remove_all(root.path("/opt/torvex/storage"));
  // Each poll lasts 300 ms and shows itself by its marker file; with the
  // back-off held at one poll a connection is tried every other poll. Four
  // polls seen, so several attempts:
  auto agent = start_agent({"-f", "-p", "1", "-w", "300"});
  const std::string marker = root.path("/run/zagtestd.polling");
  for (int poll = 0; poll < 4; ++poll) {
    ASSERT_TRUE(wait_until([&] { return fs::exists(marker); })) << read_file(agent_log);
    ASSERT_TRUE(wait_until([&] { return !fs::exists(marker); })) << read_file(agent_log);
  }
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(lines_with(agent_log, {"no queue key"}).size(), 1u) << read_file(agent_log);
}

TEST_F(AgentE2E, FixtureFileDefinesTheObjectsAndABadLineStopsStartUp) {
  root.write_file("/opt/torvex/zagtestd.fixture",
                  "# a comment\n"
                  "\n"
                  "row.3.-1 cnt u ro on 4000000000\n"
                  "row.3.-1 temp s rw on -12\n"
                  "row.3.-1 level g ro off 7\n"
                  "row.3.-1 label str:12 rw on two words\n"
                  "row.3.-1 id oid:20 ro on 1.3.6.1.4.1.232\n"
                  "row.3.-1 addr ip ro on 10.1.2.3\n"
                  "row.3.-1 bytes raw:3 ro on 0aff10\n");
  auto agent = start_agent({"-f", "-p", "1"});
  const std::string file = "test/row.3.-1";
  ASSERT_TRUE(wait_until([&] { return fs::exists(root.path("/var/spool/torvex/storage/registry/" + file)); }))
      << read_file(agent_log);
  obj_t* o = read_obj(file);
  ASSERT_NE(o, nullptr);
  EXPECT_STREQ(o->name, "test/row.3.-1");
  ASSERT_EQ(o->index_len, 2);
  EXPECT_EQ(o->table_index[1], -1);
  ASSERT_EQ(o->item_count, 7u);
  info_t* i = o->info();
  uint32_t u;
  int32_t v;
  std::memcpy(&u, i[0].value(), 4);
  EXPECT_EQ(u, 4000000000u);
  std::memcpy(&v, i[1].value(), 4);
  EXPECT_EQ(v, -12);
  EXPECT_EQ(i[1].access, ACCESS_RDWR);
  EXPECT_EQ(i[2].type, ITEM_GAUGE);
  EXPECT_EQ(i[2].state, STATE_DISABLED);
  EXPECT_STREQ(i[3].value(), "two words");
  EXPECT_EQ(i[4].type, ITEM_OID);
  EXPECT_STREQ(i[4].value(), "1.3.6.1.4.1.232");
  EXPECT_EQ(i[5].type, ITEM_IPADDR);
  EXPECT_EQ(std::string(i[5].value(), 4), std::string("\x0a\x01\x02\x03", 4));
  EXPECT_EQ(i[6].type, ITEM_RAW);
  EXPECT_EQ(std::string(i[6].value(), 3), std::string("\x0a\xff\x10", 3));
  free_obj(o);
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0);

  root.write_file("/opt/torvex/zagtestd.fixture", "mib a s ro on 1\nmib b float ro on 2\n");
  auto bad = start_agent({"-f"});
  EXPECT_EQ(bad->wait(), 1);  // a failed start
  EXPECT_NE(read_file(agent_log).find("fixture line 2 not understood"), std::string::npos);
}

TEST_F(AgentE2E, OnlyTheFirstForegroundFlagIsTakenBySkeleton) {
  auto agent = start_agent({"-f", "-f"});
  EXPECT_EQ(agent->wait(), 1);  // start-up fails through the cleanup, status 1
  EXPECT_NE(read_file(agent_log).find("USAGE zagtestd: \n"), std::string::npos) << read_file(agent_log);
}

// The agent's lock is named by what it is: a copy started through a link
// named otherwise, under another argv[0] (exec -a) or as a copy of the
// program under another name is refused while the first runs, and changes
// nothing of what the first one made.
TEST_F(AgentE2E, AStartUnderAnotherNameIsRefused) {
  auto peer = start_peer();
  auto first = start_agent({"-f", "-p", "1"});
  ASSERT_TRUE(wait_until([&] { return connects(first->pid()) == 1; })) << read_file(peer_log);
  ASSERT_EQ(torvex::instance_holder("zagtestd"), first->pid());
  ASSERT_EQ(symlink(ZAGTESTD_PATH, root.path("/zagtestd-b").c_str()), 0);
  fs::copy_file(ZAGTESTD_PATH, root.path("/zagscsid"));
  fs::permissions(root.path("/zagscsid"), fs::perms::owner_all);
  struct Case {
    const char* what;
    std::vector<std::string> command;
  };
  const Case cases[] = {
      {"a link named zagtestd-b", {root.path("/zagtestd-b"), "-f", "-p", "1"}},
      {"exec -a zagscsid-x", {"/bin/bash", "-c", "exec -a zagscsid-x \"$0\" \"$@\"", ZAGTESTD_PATH, "-f", "-p", "1"}},
      {"a copy named zagscsid", {root.path("/zagscsid"), "-f", "-p", "1"}},
  };
  const std::string said = "zagtestd is already running (pid " + std::to_string(first->pid()) + ")\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = root.path("/second.out");
    fs::remove(out);
    Child second(c.command, out, {"TORVEX_AGENT_BACKOFF_MAX=1"});
    EXPECT_EQ(second.wait(60s), 1);
    EXPECT_EQ(read_file(out), said);
  }
  // The first one still serves, with its objects, and was the only one to connect.
  EXPECT_EQ(torvex::instance_holder("zagtestd"), first->pid());
  EXPECT_EQ(lines_with(peer_log, {"cmd=CONNECT"}).size(), 1u) << read_file(peer_log);
  obj_t* mib = read_obj("test/mib");
  EXPECT_NE(mib, nullptr);
  free_obj(mib);
  EXPECT_EQ(ask("ping " + std::to_string(first->pid())), "ACK");
}

// Started without -f, the command's status is the start's: it stays until
// the agent has started (0) or has ended (its own status), so a refused
// start says so to whoever started it.
TEST_F(AgentE2E, InTheBackgroundTheStartersStatusIsTheStarts) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool first_runs;  // a copy started with -f holds the lock already
    int status;
    const char* said;
  };
  const Case cases[] = {
      {"an unknown option", {"-q"}, false, 1, "USAGE zagtestd: \n"},
      {"a bad poll period", {"-p", "-5"}, false, 1, "USAGE zagtestd: \n"},
      {"a lock another copy holds", {"-p", "1"}, true, 1, "zagtestd is already running (pid "},
      {"a start that passes", {"-p", "1"}, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Child> first;
    if (c.first_runs) {
      first = start_agent({"-f", "-p", "1"});
      ASSERT_TRUE(wait_until([&] { return torvex::instance_holder("zagtestd") == first->pid(); }));
    }
    const std::string out = root.path("/starter.out");
    fs::remove(out);
    std::vector<std::string> command = {ZAGTESTD_PATH};
    command.insert(command.end(), c.args.begin(), c.args.end());
    Child starter(command, out, {"TORVEX_AGENT_BACKOFF_MAX=1"});
    EXPECT_EQ(starter.wait(60s), c.status) << read_file(out);
    if (c.said != nullptr) {
      EXPECT_NE(read_file(out).find(c.said), std::string::npos) << read_file(out);
    }
    const pid_t daemon = torvex::instance_holder("zagtestd");
    if (c.status == 0) {
      // The agent runs on in its own process, which holds the lock.
      EXPECT_GT(daemon, 0);
      EXPECT_NE(daemon, starter.pid());
      obj_t* mib = read_obj("test/mib");
      EXPECT_NE(mib, nullptr);
      free_obj(mib);
      if (daemon > 0) kill(daemon, SIGTERM);
      EXPECT_TRUE(wait_until([] { return torvex::instance_holder("zagtestd") == 0; }));
    } else {
      EXPECT_EQ(daemon, first ? first->pid() : 0);
    }
  }
}

}  // namespace
