// The health agent against stand-in nodes of the health driver served in the
// test (krom with its ROM variables and memory logs, kasr, kcsm, kecc, kevt
// with a log) and a /dev/mem image holding the ROM's "!SIT" table: start-up,
// the roll-up, the recovery-timer group with its SETs and the vqxasrd start,
// POST messages, the IRC status, the ROM's memory logs and the integrated
// management log's mirror.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/include/vqxhealth_ioctl.h"
#include "framework/lib.h"
#include "platform/devseam/devseam.h"
#include "platform/devseam/devserve.h"
#include "platform/testing/temp_root.h"
#include "server/agents/zaghealthd/health_agent.h"
#include "server/agents/zaghealthd/health_asr.h"
#include "server/agents/zaghealthd/health_evtlog.h"
#include "server/agents/zaghealthd/health_irc.h"
#include "server/agents/zaghealthd/health_post.h"
#include "server/agents/zaghealthd/testing/kevt_standin.h"
#include "server/rom/rom.h"
#include "server/rom/testing/krom_standin.h"
#include "server/seheshm/seheshm.h"

namespace zaghealthd {
namespace {

using torvex::devserve::File;
using torvex::devserve::NodeHandler;

// kasr: the enable state (6), the status record (5), enable and disable
// (4, 3); command 9 fails as the driver's does.
struct KasrStandin : NodeHandler {
  std::atomic<std::int32_t> enabled{1};
  std::atomic<int> last{0}, calls{0};
  long ioctl(File& f, unsigned long cmd, std::uint64_t arg) override {
    last = static_cast<int>(cmd);
    ++calls;
    switch (cmd) {
      case ASR_DISABLE:
      case ASR_ENABLE:
        enabled = cmd == ASR_ENABLE ? 1 : 0;
        return 0;
      case ASR_STATUS: {
        const std::uint8_t record[10] = {0, 1, 2, 10, 0, 0x34, 0x12, 0, 0, 0};
        return f.copy_to_user(arg, record, sizeof record) ? -EFAULT : 0;
      }
      case ASR_GET_ENABLE:
        return f.put_user(arg, enabled.load());
      default:
        return -EPERM;
    }
  }
};

// kcsm: 49 fails, 51 answers 0, 54 the driver's state flag.
struct KcsmStandin : NodeHandler {
  std::atomic<std::uint32_t> state{1};
  long ioctl(File& f, unsigned long cmd, std::uint64_t arg) override {
    if (cmd == CSM_GET_CSM_STATUS) return f.put_user(arg, std::uint32_t{0});
    if (cmd == CSM_GET_STATE) return f.put_user(arg, state.load());
    return -EPERM;
  }
};

// kecc: 20 the feature, 21 active; 37 and 38 (the repairs) recorded with
// their argument.
struct KeccStandin : NodeHandler {
  std::atomic<std::uint32_t> present{1}, active{1};
  std::atomic<int> last{0};
  std::atomic<std::uint64_t> last_arg{0};
  long ioctl(File& f, unsigned long cmd, std::uint64_t arg) override {
    if (cmd == ECC_PRESENT) return f.put_user(arg, present.load());
    if (cmd == ECC_ACTIVE) return f.put_user(arg, active.load());
    last = static_cast<int>(cmd);
    last_arg = arg;
    return 0;
  }
};

using Bytes = std::vector<unsigned char>;
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

struct Trap {
  int id;
  std::string text;
};

class Health : public ::testing::Test {
 protected:
  void SetUp() override {
    close_krom();
    setenv("TORVEX_ROM_RETRY_MS", "1", 1);
    krom_ = std::make_unique<torvex::testing::KromServer>(std::map<std::string, Bytes>{
        {"JXHSTS", text("1")}, {"JXHRST", text("1")}, {"JXHBOS", text("0")}, {"JXHRLM", text("3")},
        {"JXHRCN", text("1")}, {"JXHPGN", text("1")}, {"JXHPNM", text("5551234")}, {"JXHMSG", text("12#")},
        {"JXHCOM", text("1")}, {"JXHBPS", text("4")}, {"JXHDIS", text("0")}, {"JXHDOS", text("0")},
        {"JXHDON", text("5559876")}, {"JXHNET", text("1")}, {"JXHPMS", Bytes(9, 0)}});
    nodes_.add_node(VQXHEALTH_KASR, kasr_, {.root_only = true});
    nodes_.add_node(VQXHEALTH_KCSM, kcsm_, {.root_only = true});
    nodes_.add_node(VQXHEALTH_KEVT, kevt_, {.root_only = true});
    nodes_.add_node(VQXHEALTH_KECC, kecc_, {.root_only = true});
    nodes_.start();
    rom_table({{12, Bytes{4, 6}}, {15, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1}}});
  }
  void TearDown() override {
    agent_.reset();
    delete_obj(&list_, nullptr, 0);
    close_krom();
    unsetenv("TORVEX_ROM_RETRY_MS");
  }
  // The ROM area of /dev/mem: the "!SIT" table at F1000h with these records.
  void rom_table(const std::vector<std::pair<int, Bytes>>& records) {
    std::string mem(0x100000, '\0');
    mem[0xF8026] = 0x00, mem[0xF8027] = 0x10;
    std::string t = "!SIT";
    for (const auto& [type, data] : records) {
      t += static_cast<char>(type);
      t += static_cast<char>(data.size());
      t.append(data.begin(), data.end());
    }
    mem.replace(0xF1000, t.size(), t);
    root_.write_file("/dev/mem", mem);
  }
  HealthAgent& agent() {
    if (!agent_) {
      Env env;
      env.trap = [this](obj_t*, const int*, int, const char* t, int id) {
        traps_.push_back({id, t ? t : ""});
        return 0;
      };
      env.poll_time = [] { return 30u; };
      env.set_poll = [this](unsigned s) { poll_ = s; };
      env.sleep_ms = [this](int ms) { slept_.push_back(ms); };
      env.log = [this](const char* line) { log_ += line; };
      env.stopping = [this] { return stopping_; };
      agent_ = std::make_unique<HealthAgent>(&list_, root_.path("/var/spool/torvex/server/registry/health"), env);
    }
    return *agent_;
  }
  obj_t* obj(const std::string& leaf) { return agent().find(leaf); }
  int item(const std::string& leaf, int i) { return obj_get_int(obj(leaf), i); }
  bool exists(const std::string& leaf) {
    struct stat st;
    return stat(root_.path("/var/spool/torvex/server/registry/health/" + leaf).c_str(), &st) == 0;
  }
  std::string var(const char* name) {
    const Bytes v = krom_->rom->get(name);
    return std::string(v.begin(), v.end());
  }
  // A SET through the item's action, both phases as the framework runs them.
  int set(const std::string& leaf, int i, const void* value, unsigned length) {
    obj_t* o = obj(leaf);
    info_t* in = &o->info()[i];
    item_action_t action = item_action(in);
    if (!action) return -2;
    std::vector<char> v(static_cast<const char*>(value), static_cast<const char*>(value) + length);
    if (action(1, o, in, v.data(), length) != 0) return -1;
    return action(2, o, in, v.data(), length);
  }
  int set_int(const std::string& leaf, int i, std::int32_t v) { return set(leaf, i, &v, 4); }
  int set_text(const std::string& leaf, int i, const char* t) { return set(leaf, i, t, static_cast<unsigned>(std::strlen(t))); }

  bool stopping_ = false;
  torvex::testing::TempRoot root_;
  std::unique_ptr<torvex::testing::KromServer> krom_;
  std::shared_ptr<KasrStandin> kasr_ = std::make_shared<KasrStandin>();
  std::shared_ptr<KcsmStandin> kcsm_ = std::make_shared<KcsmStandin>();
  std::shared_ptr<testing::KevtStandin> kevt_ = std::make_shared<testing::KevtStandin>();
  std::shared_ptr<KeccStandin> kecc_ = std::make_shared<KeccStandin>();
  torvex::devserve::NodeServer nodes_;
  Q_NODE* list_ = nullptr;
  std::unique_ptr<HealthAgent> agent_;
  std::vector<Trap> traps_;
  std::vector<int> slept_;
  std::string log_;
  unsigned poll_ = 30;
};

TEST(HealthRollup, WorstReportedCondition) {
  struct Case {
    std::array<int, kSlots> slots;
    int want;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0}, 1},  // nothing reported
      {{2, 0, 1, 0, 0, 0, 0}, 2},  // critical log ok, timer not available
      {{3, 2, 4, 2, 2, 2, 2}, 4},  {{2, 4, 3, 2, 2, 2, 2}, 4},  // 3 and 4 in either order
      {{2, 2, 2, 2, 2, 3, 2}, 3},  {{1, 1, 1, 1, 1, 1, 1}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(rollup(c.slots), c.want);
}

TEST(HealthAsrRules, NumbersSettingsAndCondition) {
  struct Num {
    const char* bytes;
    int length;
    long value;
    int low;
  } nums[] = {{"3", 1, 3, 3}, {"12x", 3, 12, 12}, {"", 0, -1, 0}, {"x1", 2, -1, 0},
              {"200", 3, 200, 0},  // bit 7 of the low byte: reported 0
              {"127", 3, 127, 127}, {"1234", 2, 12, 12}};  // only the returned length counts
  for (const auto& n : nums) {
    const long v = asr::numeric_value(reinterpret_cast<const std::uint8_t*>(n.bytes), n.length);
    EXPECT_EQ(v, n.value) << n.bytes;
    EXPECT_EQ(asr::low_byte(v), n.low) << n.bytes;
  }
  EXPECT_EQ(asr::reset_value('4'), 4);
  EXPECT_EQ(asr::reset_value('2'), 1);
  EXPECT_EQ(asr::reset_value(-1), 1);
  EXPECT_EQ(asr::baud_value('4'), 9600);
  EXPECT_EQ(asr::baud_value('5'), 0);
  EXPECT_EQ(asr::number_on_off(-1), 1);
  // status, reset, count, limit
  EXPECT_EQ(asr::condition(4, 3, 1, 2), 3);
  EXPECT_EQ(asr::condition(4, 3, 2, 2), 4);
  EXPECT_EQ(asr::condition(4, 4, 9, 2), 2);
  EXPECT_EQ(asr::condition(3, 1, 0, 2), 1);
  EXPECT_EQ(asr::condition(1, 3, 0, 2), 1);
  EXPECT_TRUE(asr::valid_pager_message("12#4"));
  EXPECT_TRUE(asr::valid_pager_message("12345678"));
  EXPECT_FALSE(asr::valid_pager_message("123456789"));
  EXPECT_FALSE(asr::valid_pager_message("12a"));
}

TEST(HealthPost, Texts) {
  EXPECT_STREQ(postmsg_text(11), "201-Memory Error");
  EXPECT_STREQ(postmsg_text(184), "A Correctable Memory Error occurred prior to this power-up");
  EXPECT_STREQ(postmsg_text(26), "");
  EXPECT_STREQ(postmsg_text(0), "");
}

TEST_F(Health, StartUpObjectsAndTheRecoveryGroup) {
  ASSERT_EQ(agent().init(), 0);
  for (const char* f : {"OsCommon", "OsCommonModule.0", "health", "health_rev", "asr", "postmsg_cond", "irc"})
    EXPECT_TRUE(exists(f)) << f;
  EXPECT_EQ(item("OsCommon", 0), 30);
  EXPECT_EQ(item("health_rev", 0), 1);
  EXPECT_EQ(item("health_rev", 1), 15);
  // JXHSTS "1" and the driver's state: enabled; reset "1" (3), count 1 below
  // limit 3: degraded, and so the whole.
  EXPECT_EQ(item("asr", 0), 4);
  EXPECT_EQ(item("asr", 5), 3);
  EXPECT_EQ(item("asr", 7), 3);
  EXPECT_EQ(item("asr", 8), 1);
  EXPECT_EQ(item("asr", 11), 2);     // JXHCOM "1" reported plus 1
  EXPECT_EQ(item("asr", 12), 9600);
  EXPECT_EQ(item("asr", 1), 1);      // the timer's record
  EXPECT_EQ(item("asr", 3), 10);
  EXPECT_EQ(item("asr", 4), 0x1234);
  EXPECT_EQ(item("asr", 14), 3);
  EXPECT_STREQ(obj("asr")->data() + 108, "12#");
  EXPECT_EQ(item("health", 0), 3);
  EXPECT_EQ(item("postmsg_cond", 0), 2);
  EXPECT_EQ(item("irc", 0), 1);  // announced, but the block came back unchanged
  // A reboot count above 0: one 6025, on the first poll only.
  ASSERT_EQ(traps_.size(), 1u);
  EXPECT_EQ(traps_[0].id, 6025);
  EXPECT_EQ(agent().poll(), 0);
  EXPECT_EQ(traps_.size(), 1u);
  // kdt is not served: its warning, the agent runs.
  EXPECT_EQ(log_.find("WARNING: Cannot open /dev/vqxhealth/kecc.\n"), std::string::npos);
  EXPECT_NE(log_.find("WARNING: Cannot open /dev/vqxhealth/kdt.\n"), std::string::npos);

  // Unchanged values: the file is not rewritten.
  struct stat before, after;
  ASSERT_EQ(stat(root_.path("/var/spool/torvex/server/registry/health/asr").c_str(), &before), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(agent().poll(), 0);
  ASSERT_EQ(stat(root_.path("/var/spool/torvex/server/registry/health/asr").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // The poll frequency: 60 accepted, 0 and -1 refused.
  EXPECT_EQ(set_int("OsCommon", 0, 60), 0);
  EXPECT_EQ(poll_, 60u);
  EXPECT_EQ(set_int("OsCommon", 0, 0), -1);
  EXPECT_EQ(set_int("OsCommon", 0, -1), -1);
  EXPECT_EQ(item("OsCommon", 0), 60);

  // Cleanup: one more poll, the directory goes.
  agent().cleanup();
  EXPECT_FALSE(exists(""));
}

TEST_F(Health, RecoverySets) {
  ASSERT_EQ(agent().init(), 0);
  struct Case {
    int item;
    std::int32_t value;
    int result;
    const char* var;   // written variable and its value afterwards
    const char* after;
  } cases[] = {
      {0, 7, -1, "JXHSTS", "1"},  {0, 4, 0, "JXHSTS", "1"},   // equal: nothing done
      {5, 2, -1, "JXHRST", "1"},  {5, 4, 0, "JXHRST", "4"},   // only 4, while reset is 3
      {5, 4, -1, "JXHRST", "4"},  {6, 3, 0, "JXHBOS", "1"},
      {8, 5, -1, "JXHRCN", "1"},  {11, 3, -1, "JXHCOM", "1"}, {11, 1, 0, "JXHCOM", "0"},
      {18, 2, 0, "JXHNET", "0"},  {7, 1, -2, "JXHRLM", "3"},  // read-only: no action
      {9, 2, 0, "JXHPGN", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item * 100 + c.value);
    EXPECT_EQ(set_int("asr", c.item, c.value), c.result);
    EXPECT_EQ(var(c.var), c.after);
  }
  // Reboot count to 0: "0" and a NUL.
  EXPECT_EQ(set_int("asr", 8, 0), 0);
  EXPECT_EQ(krom_->rom->get("JXHRCN"), (Bytes{'0', 0}));
  EXPECT_EQ(item("asr", 8), 0);
  // Texts.
  EXPECT_EQ(set_text("asr", 13, "12#4"), 0);
  EXPECT_EQ(var("JXHMSG"), "12#4");
  EXPECT_EQ(set_text("asr", 13, "12a"), -1);
  EXPECT_EQ(set_text("asr", 13, "123456789"), -1);
  EXPECT_EQ(var("JXHMSG"), "12#4");
  EXPECT_EQ(set_text("asr", 10, std::string(60, '7').c_str()), -1);
  EXPECT_EQ(set_text("asr", 10, "5550000"), 0);
  EXPECT_EQ(var("JXHPNM"), "5550000");
  // Reset 4: the condition is ok again at the next poll.
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(item("asr", 14), 2);
  EXPECT_EQ(item("health", 0), 2);
  // A failed write refuses and changes nothing.
  krom_->rom->refuse_writes = true;
  EXPECT_EQ(set_int("asr", 6, 2), -1);
  EXPECT_EQ(item("asr", 6), 3);
  krom_->rom->refuse_writes = false;
  // Disabling: JXHSTS "0", pager, dial-in and dial-out off.
  EXPECT_EQ(set_text("asr", 17, "5551111"), 0);
  EXPECT_EQ(set_int("asr", 0, 3), 0);
  EXPECT_EQ(var("JXHSTS"), "0");
  EXPECT_EQ(kasr_->last.load(), static_cast<int>(ASR_DISABLE));
  for (const char* v : {"JXHPGN", "JXHDIS", "JXHDOS"}) EXPECT_EQ(var(v), "0") << v;
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(item("asr", 0), 3);
  // Dial-out on: dial-in on too and the timer enabled again.
  EXPECT_EQ(set_int("asr", 16, 3), 0);
  EXPECT_EQ(var("JXHDIS"), "1");
  EXPECT_EQ(var("JXHSTS"), "1");
  EXPECT_EQ(item("asr", 0), 4);
}

TEST_F(Health, WithoutTheTimerNodeFixedValues) {
  nodes_.remove_node(VQXHEALTH_KASR);
  ASSERT_EQ(agent().init(), 0);
  EXPECT_EQ(item("asr", 0), 2);
  EXPECT_EQ(item("asr", 5), 1);
  EXPECT_EQ(item("asr", 12), 0);
  EXPECT_EQ(item("asr", 14), 1);
  EXPECT_STREQ(obj("asr")->data() + 40, "");
  EXPECT_EQ(set_int("asr", 0, 3), -1);
  EXPECT_NE(log_.find("WARNING: Cannot open /dev/vqxhealth/kasr.\n"), std::string::npos);
}

// The daemon is started when the driver has no controller state: ps and
// vqxasrd stand-ins under the root. ps lists the processes running this
// root's daemon program (seen from its exec on), so daemons of other tests on
// the machine are never seen.
TEST_F(Health, EnablingStartsTheRecoveryDaemon) {
  kcsm_->state = 0;
  kasr_->enabled = 0;
  krom_->rom->set("JXHSTS", text("0"));
  const std::string daemon = root_.path("/usr/bin/torvex/asr/vqxasrd");
  // The path is given to grep in a file: its own command line must not match.
  root_.write_file("/etc/asrd.pattern", daemon + "\n");
  root_.write_file("/bin/ps",
                   "#!/bin/sh\nfor f in $(/bin/grep -l -F -f " + root_.path("/etc/asrd.pattern") +
                       " /proc/[0-9]*/cmdline 2>/dev/null); do\n"
                       "  p=${f#/proc/}; echo \"${p%/cmdline} ?        00:00:00 vqxasrd\"\ndone\nexit 0\n",
                   0755);
  root_.write_file("/bin/grep", "#!/bin/sh\nexec /bin/grep \"$@\"\n", 0755);
  ASSERT_EQ(agent().init(), 0);
  ASSERT_EQ(item("asr", 0), 3);
  // No daemon program: three starts fail, the SET is refused, JXHSTS stays.
  EXPECT_EQ(set_int("asr", 0, 4), -1);
  EXPECT_EQ(var("JXHSTS"), "0");
  // A daemon that stays: found after its start.
  // It keeps its name while it runs (its sleep is a child) and goes on TERM.
  const std::string marker = root_.path("/asrd.started");
  root_.write_file("/usr/bin/torvex/asr/vqxasrd",
                   "#!/bin/sh\necho $$ >> " + marker + "\ntrap 'kill $!; exit 0' TERM\nsleep 30 &\nwait\n", 0755);
  EXPECT_EQ(set_int("asr", 0, 4), 0);
  EXPECT_EQ(var("JXHSTS"), "1");
  EXPECT_EQ(kasr_->enabled.load(), 1);
  // The daemon runs detached: its first line may come a moment later.
  for (int i = 0; i < 1000 && root_.read_file("/asrd.started").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string started = root_.read_file("/asrd.started");
  ASSERT_EQ(std::count(started.begin(), started.end(), '\n'), 1) << started;
  // Running already: not started again.
  EXPECT_EQ(set_int("asr", 0, 3), 0);
  EXPECT_EQ(set_int("asr", 0, 4), 0);
  EXPECT_EQ(root_.read_file("/asrd.started"), started);
  kill(static_cast<pid_t>(std::stol(started)), SIGTERM);
}

TEST_F(Health, PostMessages) {
  krom_->rom->set("JXHPMS", Bytes{0, 11, 0, 184, 0, 0, 0, 0, 0});
  ASSERT_EQ(agent().init(), 0);
  EXPECT_EQ(item("postmsg_cond", 0), 3);
  EXPECT_FALSE(exists("postmsg.1"));
  ASSERT_TRUE(exists("postmsg.2"));
  EXPECT_EQ(item("postmsg.2", 1), 11);
  EXPECT_STREQ(obj("postmsg.2")->data() + 8, "201-Memory Error");
  EXPECT_EQ(item("postmsg.4", 0), 4);
  int posts = 0;
  for (const auto& t : traps_) posts += t.id == 6027;
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(item("health", 0), 3);
  // The clear: any value.
  EXPECT_EQ(set_int("postmsg_cond", 1, 12345), 0);
  EXPECT_EQ(krom_->rom->get("JXHPMS"), Bytes(9, 0));
  EXPECT_FALSE(exists("postmsg.2"));
  EXPECT_FALSE(exists("postmsg.4"));
  EXPECT_EQ(item("postmsg_cond", 0), 2);
}

TEST_F(Health, PostMessagesWithTheEventLogAreUnknown) {
  kevt_->present = 1;
  krom_->rom->set("JXHPMS", Bytes{0, 11, 0, 184, 0, 0, 0, 0, 0});
  ASSERT_EQ(agent().init(), 0);
  EXPECT_EQ(item("postmsg_cond", 0), 1);
  EXPECT_FALSE(exists("postmsg.2"));
  for (const auto& t : traps_) EXPECT_NE(t.id, 6027);
}

TEST_F(Health, IrcStatus) {
  struct Case {
    std::vector<std::pair<int, Bytes>> table;
    bool answer;
    std::uint32_t eax, ebx, ecx;
    int want;
  } cases[] = {
      {{{12, {1}}}, false, 0, 0, 0, 1},                             // no record 15
      {{{15, Bytes(8, 0xFF)}}, false, 0, 0, 0, 2},                   // 8 bytes: not announced
      {{{15, {0, 0, 0, 0, 0, 0, 0, 0, 2}}}, false, 0, 0, 0, 2},      // bit 0 clear
      {{{15, {0, 0, 0, 0, 0, 0, 0, 0, 1}}}, false, 0, 0, 0, 1},      // block unchanged: AH 20h
      {{{15, {0, 0, 0, 0, 0, 0, 0, 0, 1}}}, true, 0, 0x1111, 0, 2},  // not the feature's answer
      {{{15, {0, 0, 0, 0, 0, 0, 0, 0, 1}}}, true, 0, 0x2643, 1, 4},
      {{{15, {0, 0, 0, 0, 0, 0, 0, 0, 1}}}, true, 0, 0x2643, 0, 3},
      {{{15, {0, 0, 0, 0, 0, 0, 0, 0, 1}}}, true, 0x0100, 0x2643, 0, 1},  // AH set
  };
  const int fd = torvex::dev_open(VQXHEALTH_KROM, O_RDONLY);
  ASSERT_GE(fd, 0);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    rom_table(c.table);
    if (c.answer) krom_->rom->set_other(c.eax, c.ebx, c.ecx);
    EXPECT_EQ(irc_status(fd), c.want) << i;
  }
  torvex::dev_close(fd);
}

TEST_F(Health, StartUpWithoutTheRomNode) {
  krom_.reset();
  EXPECT_EQ(agent().init(), -1);
  EXPECT_EQ(slept_.size(), 5u);  // six attempts
  EXPECT_NE(log_.find("ERROR: Failed to open /dev/vqxhealth/krom.\n"), std::string::npos);
}

// A stop asked for during the start ends it at once: nothing published, no
// last poll (whose calls could wait for a driver that does not run yet), no
// further attempts at a missing ROM node.
TEST_F(Health, AStopDuringTheStartEndsIt) {
  stopping_ = true;
  EXPECT_EQ(agent().init(), -1);
  EXPECT_EQ(obj("OsCommon"), nullptr);
  const int calls = kasr_->calls.load();
  agent().cleanup();
  EXPECT_EQ(kasr_->calls.load(), calls) << "no last poll";
  EXPECT_FALSE(exists("")) << "the directory is removed";

  agent_.reset();
  krom_.reset();
  EXPECT_EQ(agent().init(), -1);
  EXPECT_EQ(slept_.size(), 0u);
}

// ---------------------------------------------------------------- memory logs

// A ROM log entry: first byte, packed time (hour, day, month, year), the
// four information bytes.
Bytes log_entry(int first, int hour, int day, int month, int year, Bytes info) {
  Bytes e{static_cast<unsigned char>(first), static_cast<unsigned char>(hour | (day & 7) << 5),
          static_cast<unsigned char>((day >> 3) | month << 2 | (year & 3) << 6), static_cast<unsigned char>(year >> 2)};
  e.insert(e.end(), info.begin(), info.end());
  return e;
}
Bytes join(std::vector<Bytes> entries) {
  Bytes all;
  for (auto& e : entries) all.insert(all.end(), e.begin(), e.end());
  return all;
}

TEST_F(Health, RomMemoryLogsWithoutTheEventLog) {
  rom_table({{12, Bytes{0, 0, 0, 4, 10, 0, 0, 0}}});  // memory type 4, threshold 10
  // Critical log of four entries walked from index 2 back: 2, 1, 0, 3.
  krom_->rom->set_rom_log(0, join({log_entry(1, 9, 1, 2, 3, {0x03, 0x02, 0, 0}),       // memory error
                                   log_entry(12, 13, 4, 5, 6, {0, 0x01, 1, 0x0E}),     // shutdown cause
                                   log_entry(37, 1, 2, 3, 4, {2, 1, 0, 0}),            // cpu slot 2 socket 1
                                   Bytes(8, 0)}),
                          2);
  krom_->rom->set_rom_log(1, join({log_entry(10, 14, 5, 3, 1, {0x03, 0x02, 0, 0})}), 0);
  krom_->rom->set("ABEND", text("kernel panic"));
  ASSERT_EQ(agent().init(), 0);
  EXPECT_EQ(item("crit_log_status", 0), 3);
  EXPECT_EQ(item("crit_log_status", 1), 3) << "entries not repaired";
  EXPECT_STREQ(obj("crit_log_status")->data() + 8, "kernel panic");
  EXPECT_EQ(item("crit_log.1", 0), 2);
  EXPECT_STREQ(obj("crit_log.1")->data() + 19,
               "!   03/02/2004  1am A CPU has passed an internal corrected error threshold (slot 2, cpu 1).");
  EXPECT_STREQ(obj("crit_log.2")->data() + 19, "! * 05/04/2006  1pm Processor exception (CPU 2, Exception E)");
  EXPECT_STREQ(obj("crit_log.3")->data() + 19,
               "! 02/01/2003  9am   NMI - Uncorrectable memory error (Memory, Slot 3, Memory Module 2) ")
      << "after the shutdown cause, no cause column";
  EXPECT_FALSE(exists("crit_log.4")) << "an empty entry has no row";
  EXPECT_EQ(item("crit_log.2", 2), 14) << "type + 2";
  // Correctable: count at the threshold asks for a replacement; the next
  // poll's condition is degraded and trap 6029 comes once.
  EXPECT_STREQ(obj("corr_log.0")->data() + 15, "!\t03/05/2001  2pm\tMemory board slot 3, Replace Memory Module 2");
  EXPECT_EQ(item("corr_log_status", 2), 10);
  ASSERT_EQ(agent().poll(), 0);
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(item("corr_log_status", 0), 4);
  EXPECT_EQ(item("corr_log_status", 1), 3);
  int replaces = 0;
  for (const auto& t : traps_) replaces += t.id == 6029;
  EXPECT_EQ(replaces, 1);
  // SETs: a critical entry repaired (kecc 37 with its index), 1 refused; a
  // correctable count cleared (kecc 38), 3 refused.
  EXPECT_EQ(set_int("crit_log.2", 1, 1), -1);
  EXPECT_EQ(set_int("crit_log.2", 1, 2), 0);
  EXPECT_EQ(kecc_->last.load(), 37);
  EXPECT_EQ(kecc_->last_arg.load(), 1u);
  EXPECT_EQ(item("crit_log.2", 1), 2);
  EXPECT_EQ(set_int("corr_log.0", 1, 3), -1);
  EXPECT_EQ(set_int("corr_log.0", 1, 0), 0);
  EXPECT_EQ(kecc_->last.load(), 38);
  EXPECT_EQ(obj("corr_log.0")->data()[15], ' ');
}

TEST_F(Health, RomLogSizesStartIndexAndNoFeature) {
  // DH 0: an empty log (no division); a start index beyond the log starts at
  // its last entry.
  krom_->rom->set_rom_log(0, join({log_entry(30, 1, 1, 1, 1, {0, 0, 0, 0}), log_entry(31, 1, 1, 1, 1, {0, 0, 0, 0})}),
                          9);
  krom_->rom->set_rom_log(1, Bytes(16, 0), 0, 0);
  ASSERT_EQ(agent().init(), 0);
  EXPECT_EQ(item("crit_log.1", 0), 1);
  EXPECT_EQ(item("crit_log.2", 0), 0);
  EXPECT_EQ(item("corr_log_status", 0), 2);
  EXPECT_EQ(item("corr_log_status", 1), 1);
  agent_.reset();
  delete_obj(&list_, nullptr, 0);
  krom_->rom->set_rom_log(1, Bytes(16, 0), 0);
  ASSERT_EQ(agent().init(), 0);
  EXPECT_EQ(item("corr_log_status", 0), 4) << "the same log with its entry size";
  EXPECT_EQ(item("corr_log_status", 1), 2);
}

TEST_F(Health, CpuMarksOnlyWhileTheStandardEquipmentAgentTookThePrevious) {
  root_.write_file("/opt/torvex/server/.keep", "");
  seheshm::Owner owner;
  const std::uint8_t id[5] = {};
  ASSERT_EQ(owner.attach(0, 0, id), 0);
  owner.register_cpu(0, 1, 0, 2);
  owner.register_cpu(1, 2, 1, 2);
  krom_->rom->set_rom_log(0, log_entry(37, 1, 2, 3, 4, {2, 1, 0, 0}), 0);
  krom_->rom->set_rom_log(1, Bytes(8, 0), 0);
  // Marks not taken yet (byte 36 at 0): nothing is touched.
  seheshm::store_release(owner.segment()->cpu_flags_consumed, 0);
  ASSERT_EQ(agent().init(), 0);
  EXPECT_EQ(owner.segment()->threshold_passed[1], 0);
  owner.set_flags_consumed();
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(owner.segment()->threshold_passed[1], 1);
  EXPECT_EQ(owner.segment()->threshold_passed[0], 0);
  EXPECT_EQ(owner.segment()->cpu_flags_consumed, 0) << "handed over";
  owner.detach();
}

// ---------------------------------------------------------- event log

TEST_F(Health, EventLogRefreshKinds) {
  kevt_->present = 1;
  kevt_->add(2, 1, 2, {1, 0, 0, 2, 8, 40});
  kevt_->add(10, 1, 2, {0, 'x'});
  ASSERT_EQ(agent().init(), 0);
  EXPECT_EQ(agent().event_log().last_refresh(), 2);
  EXPECT_STREQ(obj("event_log.1")->data() + 32, "System Overheating (Zone 2, Location Ambient, Temperature 40C)");
  const std::uint8_t when[6] = {0x07, 0xD1, 3, 5, 14, 30};
  EXPECT_EQ(std::memcmp(obj("event_log.1")->data() + 20, when, 6), 0);
  EXPECT_EQ(item("event_log_status", 0), 3);
  EXPECT_EQ(item("event_log_status", 1), 2);
  EXPECT_FALSE(exists("crit_log.1")) << "no ROM-log rows with the event log";
  auto inode = [&](const char* leaf) {
    struct stat st {};
    stat(root_.path(std::string("/var/spool/torvex/server/registry/health/") + leaf).c_str(), &st);
    return st.st_ino;
  };
  const auto first = inode("event_log.1");
  // No change: nothing read. One added: only that entry.
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(agent().event_log().last_refresh(), 0);
  kevt_->add(4, 1, 2, {1});
  const int whole = kevt_->reads_all;
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(agent().event_log().last_refresh(), 1);
  EXPECT_EQ(kevt_->reads_all, whole);
  EXPECT_TRUE(exists("event_log.3"));
  EXPECT_EQ(inode("event_log.1"), first) << "the other entries' files stay";
  // Two added: the whole log, every file rewritten.
  kevt_->add(9, 1, 2, {0, 0, 0, 1});
  kevt_->add(9, 2, 2, {0, 0, 0, 2});
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(agent().event_log().last_refresh(), 2);
  EXPECT_NE(inode("event_log.1"), first);
  EXPECT_EQ(agent().event_log().list().size(), 5u);
  // Cleared (the counter goes back): the whole log, every row deleted.
  kevt_->clear();
  kevt_->add(33, 1, 2, {'o', 'k', 0});
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_FALSE(exists("event_log.1"));
  EXPECT_TRUE(exists("event_log.6"));
  EXPECT_EQ(agent().event_log().list().size(), 1u);
  // Too small: one entry and the whole log are asked for again, larger.
  kevt_->small_first = 1;
  kevt_->add(13, 1, 2);
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(agent().event_log().last_refresh(), 1);
  EXPECT_TRUE(exists("event_log.7"));
  kevt_->small_first = 1;
  kevt_->add(13, 3, 2);
  kevt_->add(13, 3, 2);
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(agent().event_log().last_refresh(), 2);
  EXPECT_TRUE(exists("event_log.9"));
}

TEST_F(Health, EventLogConditionTrapsAndSeveritySet) {
  kevt_->present = 1;
  krom_->rom->set("JXHPMS", Bytes{0, 11, 0, 0, 0, 0, 0, 0, 0});
  const auto post = kevt_->add(10, 1, 2, {0, 'x', 0});
  const auto a = kevt_->add(3, 1, 9, {2, 1, 0});
  ASSERT_EQ(agent().init(), 0);
  EXPECT_EQ(item("event_log_status", 1), 3);
  EXPECT_EQ(item("health", 0), 3);
  auto count = [&](int id) {
    int n = 0;
    for (const auto& t : traps_) n += t.id == id;
    return n;
  };
  EXPECT_EQ(count(6029), 1);
  const auto b = kevt_->add(3, 1, 9, {2, 2, 0});
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(count(6029), 1) << "a second such entry sends nothing";
  // Repaired by SET: 5 refused, 6 modifies the entry (the next poll reads it).
  const std::string la = "event_log." + std::to_string(a), lb = "event_log." + std::to_string(b);
  EXPECT_EQ(set_int(la, 1, 5), -1);
  EXPECT_EQ(set_int(la, 1, 6), 0);
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(set_int(lb, 1, 6), 0);
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(item("event_log_status", 1), 2);
  kevt_->add(3, 1, 15, {1, 1, 0});
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(count(6029), 2) << "a new one after all were repaired";
  EXPECT_EQ(item("event_log_status", 1), 4);
  kevt_->add(4, 1, 9, {0});
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(count(6046), 1);
  // A POST entry set to 6 clears the POST messages.
  EXPECT_EQ(set_int("event_log." + std::to_string(post), 1, 6), 0);
  EXPECT_EQ(krom_->rom->get("JXHPMS"), Bytes(9, 0));
}

TEST(HealthEventLog, WholeLogWalkStopsAtABadLengthWord) {
  Bytes area;
  for (int n : {30, 28}) {
    Bytes e(static_cast<std::size_t>(n), 0);
    e[0] = static_cast<unsigned char>(n);
    area.insert(area.end(), e.begin(), e.end());
  }
  EXPECT_EQ(split_entries(area.data(), area.size()).size(), 2u);
  EXPECT_EQ(split_entries(area.data(), area.size() - 1).size(), 1u) << "beyond the bytes returned";
  area[30] = 27;
  EXPECT_EQ(split_entries(area.data(), area.size()).size(), 1u) << "a length word below 28";
  const std::uint8_t in[6] = {19, 99, 12, 31, 23, 59}, want[6] = {0x07, 0xCF, 12, 31, 23, 59};
  std::uint8_t out[6];
  convert_time(in, out);
  EXPECT_EQ(std::memcmp(out, want, 6), 0);
}

}  // namespace
}  // namespace zaghealthd
