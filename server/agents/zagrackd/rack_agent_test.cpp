// The rack agent through a fake library binding: options, start-up attempts,
// the poll, the alert decoders and their traps, the poll-frequency SET.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/root.h"
#include "platform/testing/temp_root.h"
#include "platform/testing/wait.h"
#include "server/agents/zagrackd/rack_agent.h"
#include "server/agents/zagrackd/rack_bind.h"
#include "server/agents/zagrackd/testing/rack_fixture.h"

namespace zagrackd {
namespace {

std::map<std::string, std::vector<std::uint8_t>> g_items;
int g_run_result = 0;
std::atomic<int> g_runs{0};
// Results of the next client starts, in order, before g_run_result.
std::deque<int> g_run_results;
// What the library says of the started client (0 works; a start that
// succeeds makes it 0), the looks at it and the client ends asked for. The
// client watch reads them from its own thread.
std::atomic<int> g_client_state{0}, g_state_reads{0}, g_ends{0};
// Reads of a supply's record ('H', type 3) that still find it at 0x80 (being
// inserted); -1: it stays there.
int g_inserting_reads = 0;

// Reads that fail for want of an answer (a time-out) before the item is
// found, by key; reads of each key.
std::map<std::string, int> g_unanswered, g_reads;
// The rack's own address is known once a rack list with entries was read
// (as the library learns it), unless it is known from the start.
bool g_address_from_list = false, g_list_read = false;
// The agent has been asked to stop; by the fake library once it has been
// asked for this many items (-1: never).
bool g_stop = false;
int g_stop_after_reads = -1;

using testing::key;
int get_item(char letter, uint16_t address, uint8_t sub, int type, data_item_t* item, int) {
  const std::string k = key(letter, address, sub, type);
  ++g_reads[k];
  if (g_stop_after_reads > 0 && --g_stop_after_reads == 0) g_stop = true;
  if (auto u = g_unanswered.find(k); u != g_unanswered.end() && u->second > 0) {
    --u->second;
    return -IPMB_TRANSACTION_TIMEOUT;
  }
  auto it = g_items.find(k);
  // An object the rack does not have: answered with a completion code.
  if (it == g_items.end()) return -(IPMB_MIB_DATA | 0xCB);
  // As the library: the address is learnt from a list with entries.
  if (letter == 'D' && type == 1 && !it->second.empty() && it->second[0] != 0) g_list_read = true;
  item->type = type;
  item->size = 12 + static_cast<int>(it->second.size());
  std::memcpy(item->data, it->second.data(), it->second.size());
  if (letter == 'H' && type == 3 && g_inserting_reads != 0) {
    item->data[18] = 0x80;
    if (g_inserting_reads > 0) --g_inserting_reads;
  }
  return 0;
}
int run(int) {
  ++g_runs;
  int r = g_run_result;
  if (!g_run_results.empty()) {
    r = g_run_results.front();
    g_run_results.pop_front();
  }
  if (r == 0) g_client_state = 0;
  return r;
}
void bind(RackBindings& b) {
  testing::bind_fake(b, get_item, run);
  b.dispatch_client_state = [] {
    ++g_state_reads;
    return g_client_state.load();
  };
  b.end_dispatch_client = [] {
    ++g_ends;
    return 0;
  };
  b.start_failure_text = [](int status) { return "words for " + std::to_string(status); };
  b.get_local_addresses = [](uint16_t* rack, uint8_t* own) {
    testing::fake_addresses(rack, own);
    if (g_address_from_list && !g_list_read && rack) *rack = 0;
  };
}

struct Trap {
  int id;
  std::string object;
};

class Agent : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<torvex::testing::TempRoot>();
    setenv("TORVEX_RACK_FETCH_RETRY_MS", "0", 1);
    unbind_rack_library();
    set_rack_binder(bind);
    g_run_result = 0;
    g_runs = 0;
    g_run_results.clear();
    g_client_state = 0;
    g_ends = 0;
    g_inserting_reads = 0;
    g_unanswered.clear();
    g_reads.clear();
    g_address_from_list = g_list_read = false;
    g_stop = false;
    g_stop_after_reads = -1;
    set_rack_stopping([] { return g_stop; });
    alert_pending = 0;
    g_items = testing::shipped_rack();
    dir_ = torvex::root_path("/var/spool/torvex/server/registry/rack");
    Env env;
    env.trap = [this](obj_t* obj, const int*, int, const char*, int id) {
      traps_.push_back({id, obj->name});
      return 0;
    };
    env.poll_time = [this] { return poll_; };
    env.set_poll = [this](unsigned s) { poll_ = s; };
    env.sleep_ms = [this](int ms) {
      slept_ += ms;
      if (stop_after_ms_ >= 0 && slept_ >= stop_after_ms_) g_stop = true;
    };
    env.random = [] { return 149; };
    env.log = [this](const char* line) {
      std::lock_guard<std::mutex> lk(log_mu_);
      log_ += line;
    };
    env_ = env;
    agent_ = std::make_unique<RackAgent>(&list_, dir_, env);
  }
  void TearDown() override {
    agent_.reset();
    delete_obj(&list_, nullptr, 0);
    unbind_rack_library();
    set_rack_binder(nullptr);
    set_rack_stopping(nullptr);
    root_.reset();
  }
  bool exists(const std::string& file) const {
    struct stat st;
    return stat((dir_ + "/" + file).c_str(), &st) == 0;
  }
  // An alert as the library delivers it: channel, net function, checksum,
  // controller, sequence, command, then c[1]..c[9].
  static AlertRecord alert(int command, std::vector<int> c) {
    AlertRecord a;
    const int head[6] = {0, 0xC0, 0, 0x20, 0, command};
    for (int i = 0; i < 6; ++i) a.data[i] = static_cast<std::uint8_t>(head[i]);
    for (std::size_t i = 0; i < c.size(); ++i) a.data[6 + i] = static_cast<std::uint8_t>(c[i]);
    a.length = 6 + static_cast<int>(c.size());
    return a;
  }

  std::unique_ptr<torvex::testing::TempRoot> root_;
  std::string dir_;
  Q_NODE* list_ = nullptr;
  Env env_;
  std::unique_ptr<RackAgent> agent_;
  std::vector<Trap> traps_;
  unsigned poll_ = 30;
  int slept_ = 0;
  // A stop is asked for once this much was slept (-1: never).
  int stop_after_ms_ = -1;
  // Written by the client watch too.
  std::mutex log_mu_;
  std::string log_;
  std::string log() {
    std::lock_guard<std::mutex> lk(log_mu_);
    return log_;
  }
  // A fuse alert (kind 14, bay 3) as the library's alert thread queues it.
  static void queue_fuse_alert() {
    static const unsigned char fuse3[15] = {0, 0xC0, 0, 0x20, 0, 0x22, 3, 7, 0, 15, 0, 0x01, 0x10, 3, 14};
    alert_callback(15, fuse3);
  }
  int fuse_traps() const {
    int n = 0;
    for (const Trap& t : traps_) n += t.id == 22027;
    return n;
  }
};

TEST(RackOptions, Table) {
  struct Case {
    std::vector<const char*> argv;
    bool run;
    const char* message;
  } cases[] = {
      {{"zagrackd"}, false, "zagrackd: Insufficient parameters  (PEER3001)\n"},
      {{"zagrackd", "-p", "30"}, true, nullptr},
      {{"zagrackd", "-p", "-5"}, false, "zagrackd: Invalid polling rate  (PEER3002)\n"},
      {{"zagrackd", "-s", "MAYBE"}, false, "zagrackd: Bad set argument: MAYBE  (PEER3005)\n"},
      {{"zagrackd", "-t", "NOT_OK"}, true, nullptr},
      {{"zagrackd", "-z"}, false, "zagrackd: Unknown command line option: z  (PEER3022)\n"},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    const Options o = parse_options(static_cast<int>(c.argv.size()), argv.data());
    EXPECT_EQ(o.run, c.run) << c.argv.size();
    if (c.message) {
      ASSERT_FALSE(o.messages.empty());
      EXPECT_EQ(o.messages[0], c.message);
    }
  }
  char a0[] = "zagrackd", a1[] = "-p", a2[] = "0", a3[] = "-t", a4[] = "NOT_OK";
  char* argv[] = {a0, a1, a2, a3, a4, nullptr};
  const Options o = parse_options(5, argv);
  EXPECT_EQ(*o.poll, 1u);
  EXPECT_EQ(*o.trap_state, -1);
}

// Seven attempts 5 s apart, then the start-up gives up saying why, in one
// line (its clean-up says nothing more). A full
// client table is no missing server: a place frees when any client ends, so
// such refusals are not counted; the start-up says once that it waits, and
// that it got in.
TEST_F(Agent, StartUpAttemptsAndWhatTheLogSays) {
  const int full = -IPMB_CLIENT_TABLE_FULL;
  const std::string waits =
      "zagrackd: the IPMB dispatch client did not start: words for -131072; trying again every 5 s until a place "
      "frees\n";
  const std::string started = "zagrackd: the IPMB dispatch client started\n";
  struct Case {
    const char* what;
    std::vector<int> results;  // then 0
    int last;                  // the result of every later start
    int init, runs;
    std::string log;
  } cases[] = {
      {"no server", {}, -1, -1, 7, "zagrackd: the IPMB dispatch client did not start (7 attempts): words for -1\n"},
      {"a full table, then a place", std::vector<int>(10, full), 0, 0, 11, waits + started},
      {"no server, then a full table", {-1, -1, -1, full, full, full, full, full, full, full, full, full}, 0, 0, 13,
       waits + started},
      {"started at once", {}, 0, 0, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_run_results.assign(c.results.begin(), c.results.end());
    g_run_result = c.last;
    g_runs = slept_ = 0;
    log_.clear();
    agent_.reset();
    delete_obj(&list_, nullptr, 0);
    agent_ = std::make_unique<RackAgent>(&list_, dir_, env_);
    EXPECT_EQ(agent_->init(), c.init);
    EXPECT_EQ(g_runs, c.runs);
    EXPECT_EQ(slept_, (c.runs - 1) * 5000);
    EXPECT_EQ(log_, c.log);
    // The clean-up (after a failed start-up too) starts no client and adds no line.
    agent_->cleanup();
    EXPECT_EQ(g_runs, c.runs);
    EXPECT_EQ(log_, c.log);
  }
}

// A client that has to start again in a poll (the dispatch server restarted or
// marked dead) and is refused says why once, not at every poll, and says when
// it got in.
TEST_F(Agent, ARefusedRestartInThePollsIsLoggedOnce) {
  ASSERT_EQ(agent_->init(), 0);
  log_.clear();
  g_client_state = -1;
  g_run_results = {-255, -255, -IPMB_CLIENT_TABLE_FULL, -IPMB_CLIENT_TABLE_FULL};
  for (int i = 0; i < 4; ++i) {
    agent_->poll();
    g_client_state = 0;
    EXPECT_FALSE(agent_->client_started());
  }
  agent_->poll();
  EXPECT_TRUE(agent_->client_started());
  EXPECT_EQ(log_,
            "zagrackd: the IPMB dispatch client did not start: words for -255; trying again every 1 s\n"
            "zagrackd: the IPMB dispatch client did not start: words for -131072; trying again every 1 s until a "
            "place frees\n"
            "zagrackd: the IPMB dispatch client started\n");
}

// Between polls the client watch ends a client the library reports lost (its
// server killed, restarted or stopping) and starts it again: at once, then,
// while refused, at the restart pace, each refusal said once. No poll is
// needed for it. The alerts the lost client queued stay: the next poll turns
// each into one trap and reads the rack again.
TEST_F(Agent, TheClientWatchStartsALostClientAgainWithoutAPoll) {
  setenv("TORVEX_RACK_RESTART_PAUSE_MS", "300", 1);
  const int full = -IPMB_CLIENT_TABLE_FULL;
  const std::string started = "zagrackd: the IPMB dispatch client started\n";
  struct Case {
    const char* what;
    int lost;                   // what the library says of the lost client
    std::vector<int> refusals;  // the starts refused before one succeeds
    std::string log;
  } cases[] = {
      {"a new server already serves", -1, {}, ""},
      {"the library took the client for not started", -2, {}, ""},
      {"no server for a while",
       -1,
       {-1, -1, -1},
       "zagrackd: the IPMB dispatch client did not start: words for -1; trying again every 0.3 s\n" + started},
      {"a server that is still starting, then a full table",
       -1,
       {-255, full, full},
       "zagrackd: the IPMB dispatch client did not start: words for -255; trying again every 0.3 s\n"
       "zagrackd: the IPMB dispatch client did not start: words for -131072; trying again every 0.3 s until a place "
       "frees\n" +
           started},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    ASSERT_EQ(agent_->init(), 0);
    traps_.clear();
    log_.clear();
    const int runs = g_runs;
    g_run_results.assign(c.refusals.begin(), c.refusals.end());
    agent_->start_watch();
    queue_fuse_alert();  // taken by the client before it was lost
    const auto lost_at = std::chrono::steady_clock::now();
    g_client_state = c.lost;
    const int starts = runs + 1 + static_cast<int>(c.refusals.size());
    ASSERT_TRUE(torvex::testing::wait_until([&] { return g_runs == starts && agent_->client_started(); }));
    // Each refusal is followed by the pause (a refusal tried again at every
    // look would take 100 ms).
    EXPECT_GE(std::chrono::steady_clock::now() - lost_at, std::chrono::milliseconds(300) * c.refusals.size());
    agent_->stop_watch();
    EXPECT_EQ(g_ends, 1);
    EXPECT_EQ(g_runs, starts);
    EXPECT_EQ(log(), c.log);
    EXPECT_TRUE(agent_->topology_stale());
    const int list_reads = g_reads[key('D', 0, 0, 1)];
    agent_->poll();
    EXPECT_EQ(fuse_traps(), 1);
    EXPECT_GT(g_reads[key('D', 0, 0, 1)], list_reads) << "the rack is read again";
  }
  unsetenv("TORVEX_RACK_RESTART_PAUSE_MS");
}

// A client under a segment marked dead is kept: the server that counts it
// clears the mark once it hears the board again and hands it the alerts it
// fetches then (ended, the client would miss them). The agent says so once
// and says when the mark is gone; an alert then becomes one trap.
TEST_F(Agent, AClientUnderADeadMarkIsKept) {
  ASSERT_EQ(agent_->init(), 0);
  traps_.clear();
  const int runs = g_runs;
  log_.clear();
  agent_->start_watch();
  g_client_state = -3;
  const int reads = g_state_reads;
  ASSERT_TRUE(torvex::testing::wait_until([&] { return g_state_reads >= reads + 5; }));
  agent_->poll();  // a poll's look at the client, too
  EXPECT_TRUE(agent_->client_started());
  EXPECT_EQ(g_ends, 0);
  EXPECT_EQ(g_runs, runs);
  g_client_state = 0;
  ASSERT_TRUE(torvex::testing::wait_until([&] { return log().find("hears the board again") != std::string::npos; }));
  agent_->stop_watch();
  EXPECT_EQ(log(),
            "zagrackd: the IPMB dispatch server has heard nothing from the board for a while; its client is kept for "
            "the alerts it fetches once it hears it again\n"
            "zagrackd: the IPMB dispatch server hears the board again\n");
  queue_fuse_alert();
  agent_->poll();
  EXPECT_EQ(fuse_traps(), 1);
  EXPECT_EQ(g_ends, 0);
}

// A stop while the watch waits to try a refused start again ends the watch
// at once: the clean-up neither waits out the pause nor starts the client.
TEST_F(Agent, AStopDuringTheRestartPauseEndsTheWatchAtOnce) {
  setenv("TORVEX_RACK_RESTART_PAUSE_MS", "120000", 1);
  ASSERT_EQ(agent_->init(), 0);
  const int runs = g_runs;
  g_run_result = -1;
  agent_->start_watch();
  g_client_state = -1;
  ASSERT_TRUE(torvex::testing::wait_until([&] { return g_runs == runs + 1; }));
  g_stop = true;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(agent_->cleanup(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(60));
  EXPECT_EQ(g_runs, runs + 1);
  EXPECT_FALSE(agent_->client_started());
  unsetenv("TORVEX_RACK_RESTART_PAUSE_MS");
}

// A stop asked for while the start-up waits for the dispatch server ends the
// start at once (the framework serves a stop only once init returns); the
// clean-up then starts nothing again and removes the directory.
TEST_F(Agent, AStopEndsTheStartUpAttempts) {
  struct Case {
    int stop_after_ms;  // 0: asked for before the start-up
    int runs;
  } cases[] = {{0, 0}, {2500, 1}, {12300, 3}};
  for (const auto& c : cases) {
    g_run_result = -1;
    g_runs = slept_ = 0;
    g_stop = c.stop_after_ms == 0;
    stop_after_ms_ = c.stop_after_ms;
    EXPECT_EQ(agent_->init(), -1) << c.stop_after_ms;
    EXPECT_EQ(g_runs, c.runs) << c.stop_after_ms;
    EXPECT_EQ(slept_, c.stop_after_ms) << c.stop_after_ms;
    EXPECT_EQ(agent_->cleanup(), 0);
    EXPECT_EQ(g_runs, c.runs) << c.stop_after_ms;
    EXPECT_EQ(slept_, c.stop_after_ms) << c.stop_after_ms;
    struct stat st;
    EXPECT_NE(stat(dir_.c_str(), &st), 0) << c.stop_after_ms;
  }
  // Started, a stop still ends the start-up before its first poll.
  g_run_result = 0;
  g_stop = true;
  EXPECT_EQ(agent_->init(), -1);
  EXPECT_TRUE(g_reads.empty());
  // A stop landing in the first poll's walk of the rack ends the walk: each
  // further request could wait for its time-out on a busy dispatch service.
  // What was read is not built on (no rows, no traps).
  g_stop = false;
  g_stop_after_reads = 3;
  EXPECT_EQ(agent_->init(), 0);
  int reads = 0;
  for (const auto& r : g_reads) reads += r.second;
  EXPECT_EQ(reads, 3);
  EXPECT_FALSE(exists("table.1.1"));
  EXPECT_TRUE(traps_.empty());
}

// The clean-up's poll while stopping: queued alerts still become traps, but
// nothing waits (no reload of the stale topology, no decoder pause, no second
// try of a fetch that failed).
TEST_F(Agent, TheCleanUpPollWhileStoppingWaitsForNothing) {
  ASSERT_EQ(agent_->init(), 0);
  g_reads.clear();
  // An enclosure inserted (a random pause of up to 15 s) and the rack's name
  // changed (a 2 s pause, then a fetch the rack does not answer).
  const unsigned char inserted[15] = {0, 0xC0, 0, 0x20, 0, 0x22, 10, 1, 0, 0, 0, 0x01, 0x20, 0, 0};
  const unsigned char renamed[15] = {0, 0xC0, 0, 0x20, 0, 0x22, 11, 2, 0, 0, 0, 0x01, 0x10, 2, 0};
  alert_callback(15, inserted);
  alert_callback(15, renamed);
  g_stop = true;
  EXPECT_EQ(agent_->cleanup(), 0);
  ASSERT_EQ(traps_.size(), 1u);
  EXPECT_EQ(traps_[0].id, 22004);
  EXPECT_EQ(slept_, 0);
  EXPECT_EQ(g_reads[testing::key('D', 0, 0, 1)], 0);
  EXPECT_EQ(g_reads[testing::key('S', 0x0110, 3, 11)], 1);
  EXPECT_FALSE(agent_->client_started());
}

TEST_F(Agent, FirstPollWritesTheRackAndAFuseAlertItsTrap) {
  ASSERT_EQ(agent_->init(), 0);
  EXPECT_TRUE(exists("rev"));
  EXPECT_TRUE(exists("table.1.3"));
  EXPECT_TRUE(exists("enc-power.1.5"));
  EXPECT_TRUE(exists("rack-server.1.1.3"));
  EXPECT_EQ(agent_->condition(), 4);  // fuse 11 open
  EXPECT_FALSE(agent_->topology_stale());

  // A fuse of kind 14, bay 3: element 2 (fuse.1.1.3) fails.
  int delay = 1000;
  agent_->dispatch(alert(0x22, {3, 7, 0, 15, 0, 0x01, 0x10, 3, 14}), delay);
  EXPECT_EQ(delay, 2000);
  ASSERT_EQ(traps_.size(), 1u);
  EXPECT_EQ(traps_[0].id, 22027);
  EXPECT_EQ(traps_[0].object, "rack/fuse.1.1.3");
  EXPECT_EQ(get_int(agent_->records().records[0].fuses[2], fuse::kCondition), 4);
  EXPECT_EQ(get_int(agent_->records().records[0].fuses[2], fuse::kTrapSeq), 7);

  // A failed supply: 22013 on its row; an unknown command only raises the delay.
  agent_->dispatch(alert(0x0b, {1, 8, 0, 15, 0, 0x01, 0x20, 2, 4}), delay);
  ASSERT_EQ(traps_.size(), 2u);
  EXPECT_EQ(traps_[1].id, 22013);
  EXPECT_EQ(traps_[1].object, "rack/rack-power.1.3.2");
  agent_->dispatch(alert(0x02, {1}), delay);
  EXPECT_EQ(traps_.size(), 2u);

  // An enclosure removed at an unknown address: a trap object of its own.
  agent_->dispatch(alert(0x22, {9, 9, 0, 0, 0, 0x01, 0x99, 0, 0}), delay);
  ASSERT_EQ(traps_.size(), 3u);
  EXPECT_EQ(traps_[2].id, 22003);
  EXPECT_EQ(traps_[2].object, "rack/trap_22003.1.0");
  EXPECT_TRUE(exists("trap_22003.1.0"));
  EXPECT_EQ(slept_, 149 % 150 * 100);
  // Inserted: the delay becomes at least 30 s.
  agent_->dispatch(alert(0x22, {10, 10, 0, 0, 0, 0x01, 0x20, 0, 0}), delay);
  EXPECT_EQ(traps_.back().id, 22004);
  EXPECT_EQ(traps_.back().object, "rack/table.1.3");
  EXPECT_EQ(delay, 30000);
}

// An inserted supply: its record is read every 2 s until it leaves 0x80 (at
// most 30 times, or until a stop), then 22017 goes out on its row, present
// and ok.
TEST_F(Agent, InsertedSupplyWaitsForItsRecord) {
  struct Case {
    int inserting_reads;
    int stop_after_ms;  // -1: no stop
    int slept_ms;
  } cases[] = {{0, -1, 2000}, {3, -1, 8000}, {-1, -1, 60000}, {-1, 4300, 4300}};
  ASSERT_EQ(agent_->init(), 0);
  for (const auto& c : cases) {
    traps_.clear();
    slept_ = 0;
    g_inserting_reads = c.inserting_reads;
    stop_after_ms_ = c.stop_after_ms;
    g_stop = false;
    int delay = 1000;
    agent_->dispatch(alert(0x0b, {5, 21, 0, 0, 0, 0x01, 0x30, 4, 0}), delay);
    ASSERT_EQ(traps_.size(), 1u) << c.inserting_reads;
    EXPECT_EQ(traps_[0].id, 22017);
    EXPECT_EQ(traps_[0].object, "rack/rack-power.1.5.4");
    EXPECT_EQ(slept_, c.slept_ms) << c.inserting_reads;
    const auto& s = agent_->records().records[2].supplies[3];
    EXPECT_EQ(get_int(s, supply::kPresent), 3);
    EXPECT_EQ(get_int(s, supply::kCondition), 2);
    EXPECT_EQ(get_int(s, supply::kTrapSeq), 21);
  }
  // A bay no supply row has: nothing.
  traps_.clear();
  int delay = 1000;
  agent_->dispatch(alert(0x0b, {5, 22, 0, 0, 0, 0x01, 0x30, 7, 0}), delay);
  EXPECT_TRUE(traps_.empty());
}

TEST_F(Agent, QueuedAlertsDelayTheNextPollAndReloadIt) {
  ASSERT_EQ(agent_->init(), 0);
  const unsigned char bytes[15] = {0, 0xC0, 0, 0x20, 0, 0x22, 10, 1, 0, 0, 0, 0x01, 0x20, 0, 0};
  alert_callback(15, bytes);
  const unsigned next = agent_->poll();
  // poll time + (149 % 150 * 100 + 30000 + 1000) / 1000
  EXPECT_EQ(next, 30u + (14900 + 30000 + 1000) / 1000);
  EXPECT_TRUE(agent_->topology_stale());
  EXPECT_EQ(agent_->poll(), 30u);
  EXPECT_FALSE(agent_->topology_stale());
  // Tests shorten the pause; the reload still follows.
  setenv("TORVEX_RACK_ALERT_PAUSE_MS", "2000", 1);
  alert_callback(15, bytes);
  EXPECT_EQ(agent_->poll(), 32u);
  unsetenv("TORVEX_RACK_ALERT_PAUSE_MS");
  EXPECT_TRUE(agent_->topology_stale());
}

// A rack list that could not be fetched (a restarted dispatch server, a lost
// transaction) is fetched again on the next poll, not only after an alert.
TEST_F(Agent, ARackListThatCouldNotBeFetchedIsFetchedAgainNextPoll) {
  const auto list = g_items.extract(testing::key('D', 0, 0, 1));
  ASSERT_FALSE(list.empty());
  ASSERT_EQ(agent_->init(), 0);
  EXPECT_TRUE(agent_->topology_stale());
  EXPECT_FALSE(exists("table.1.3"));
  agent_->poll();
  EXPECT_TRUE(agent_->topology_stale());
  g_items.insert({list.key(), list.mapped()});
  agent_->poll();
  EXPECT_FALSE(agent_->topology_stale());
  EXPECT_TRUE(exists("table.1.3"));
  EXPECT_EQ(agent_->condition(), 4);  // fuse 11 open, as read
}

// Any object that went unread for want of an answer is read again on the
// next poll; one the rack answers it does not have is not read on every
// poll. The rack's own address, which the library learns from the list
// (a dispatch server that has just started has not read it yet), is taken
// after the list: taken before, the local controller's objects were asked
// for under address 0 and never read again.
TEST_F(Agent, WhatWentUnansweredIsReadAgainNextPoll) {
  const std::string name = key('S', 0x0110, 2, 11), chassis = key('D', 0x0110, 0, 2),
                    bay = key('H', 0x0130, 4, 3), absent = key('S', 0x0110, 3, 11);
  struct Case {
    const char* what;
    bool address_from_list;
    std::string unanswered;
  } cases[] = {{"the address learnt from the list", true, ""},
               {"the rack's name timed out", false, name},
               {"the local chassis timed out", false, chassis},
               {"a supply's record timed out", false, bay}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    g_address_from_list = c.address_from_list;
    // Both of a fetch's attempts go unanswered.
    if (!c.unanswered.empty()) g_unanswered[c.unanswered] = 2;
    ASSERT_EQ(agent_->init(), 0);
    EXPECT_EQ(agent_->topology_stale(), !c.unanswered.empty());
    const int name_reads = g_reads[name];
    agent_->poll();
    EXPECT_FALSE(agent_->topology_stale());
    EXPECT_EQ(g_reads[name] > name_reads, !c.unanswered.empty());
    EXPECT_TRUE(exists("rack-server.1.1.3"));
    // Never there: read once per reload, not again on every poll.
    const int absent_reads = g_reads[absent];
    EXPECT_GE(absent_reads, 1);
    agent_->poll();
    EXPECT_EQ(g_reads[absent], absent_reads);
  }
}

// A rack list with no entry is an answer: the reload is complete, not read
// again on every poll.
TEST_F(Agent, AnEmptyRackListIsAnAnswer) {
  g_items[key('D', 0, 0, 1)][0] = 0;
  g_address_from_list = true;
  ASSERT_EQ(agent_->init(), 0);
  EXPECT_FALSE(agent_->topology_stale());
}

TEST_F(Agent, PollFrequencySet) {
  ASSERT_EQ(agent_->init(), 0);
  obj_t* stat = find_obj(&list_, 0, "rack/stat");
  ASSERT_NE(stat, nullptr);
  std::int32_t v = 60;
  EXPECT_EQ(agent_->set_poll_freq(1, stat, &stat->info()[1], &v), 0);
  EXPECT_EQ(poll_, 30u);  // the check phase changes nothing
  EXPECT_EQ(agent_->set_poll_freq(2, stat, &stat->info()[1], &v), 0);
  EXPECT_EQ(poll_, 60u);
  agent_->poll();
  EXPECT_EQ(obj_get_int(stat, 1), 60);
  // 0 would stop polling and a value above an hour would silence the agent:
  // both refused in either phase, the interval in force kept.
  struct Case {
    std::int32_t value;
    int result;
  } cases[] = {{0, -1}, {-1, -1}, {3601, -1}, {2147483647, -1}, {3600, 0}, {1, 0}};
  for (const auto& c : cases) {
    for (int phase : {1, 2}) {
      v = c.value;
      EXPECT_EQ(agent_->set_poll_freq(phase, stat, &stat->info()[1], &v), c.result) << c.value << "/" << phase;
    }
    if (c.result != 0) {
      EXPECT_EQ(obj_get_int(stat, 1), 60) << c.value;
    } else {
      EXPECT_EQ(poll_, static_cast<unsigned>(c.value));
    }
  }
  v = 60;
  EXPECT_EQ(agent_->set_poll_freq(2, stat, &stat->info()[0], &v), -1);
}

// The flag is cleared before the queue is drained: an alert that the
// library's alert thread queues just as the drain finds the queue empty sets
// it again and is handled by the next poll.
TEST_F(Agent, AnAlertQueuedAsTheDrainEndsIsHandledNextPoll) {
  ASSERT_EQ(agent_->init(), 0);
  traps_.clear();
  static const unsigned char fuse3[15] = {0, 0xC0, 0, 0x20, 0, 0x22, 3, 7, 0, 15, 0, 0x01, 0x10, 3, 14};
  static const unsigned char fuse4[15] = {0, 0xC0, 0, 0x20, 0, 0x22, 3, 8, 0, 15, 0, 0x01, 0x10, 4, 14};
  static bool armed;
  armed = true;
  set_empty_queue_hook([] {
    if (armed) alert_callback(15, fuse4);
    armed = false;
  });
  alert_callback(15, fuse3);
  agent_->poll();
  set_empty_queue_hook(nullptr);
  ASSERT_EQ(traps_.size(), 1u);
  EXPECT_EQ(traps_[0].object, "rack/fuse.1.1.3");
  EXPECT_EQ(alert_pending, 1);
  agent_->poll();
  ASSERT_EQ(traps_.size(), 2u);
  EXPECT_EQ(traps_[1].object, "rack/fuse.1.1.4");
}

// -x above 8: the object routines and the SET action write trace lines to
// the agent's log, never to standard output.
TEST_F(Agent, TraceLevelAboveEightLogsTheObjectRoutines) {
  struct Case {
    int level;
    bool traced;
  } cases[] = {{0, false}, {8, false}, {9, true}};
  for (const auto& c : cases) {
    agent_.reset();
    delete_obj(&list_, nullptr, 0);
    std::string log;
    Env env = env_;
    env.trace = c.level;
    env.log = [&log](const char* line) { log += line; };
    agent_ = std::make_unique<RackAgent>(&list_, dir_, env);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(agent_->init(), 0);
    agent_->poll();
    obj_t* stat = find_obj(&list_, 0, "rack/stat");
    ASSERT_NE(stat, nullptr);
    std::int32_t v = 60;
    EXPECT_EQ(agent_->set_poll_freq(2, stat, &stat->info()[1], &v), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.level;
    EXPECT_EQ(log.find("do_misc()\n") != std::string::npos, c.traced) << c.level;
    EXPECT_EQ(log.find("do_status()\n") != std::string::npos, c.traced) << c.level;
    EXPECT_EQ(log.find("set_action()\n") != std::string::npos, c.traced) << c.level;
    agent_->cleanup();
  }
}

}  // namespace
}  // namespace zagrackd
