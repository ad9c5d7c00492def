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
#include <climits>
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
#include "server/agents/zaghealthd/health_util.h"
#include "server/agents/zaghealthd/testing/kdt_standin.h"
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

// kcsm as the driver answers it: 49, 34 and 35 fail, 51 answers 0, 54 the
// driver's state flag. A test can make 34 (the fan fault word), 35 (the
// temperature state) and 49 (the fan configuration) answer, and set 51.
struct KcsmStandin : NodeHandler {
  std::atomic<std::uint32_t> state{1}, status{0};
  std::atomic<std::int64_t> fan_faults{-1}, temperature{-1};  // -1: the command fails
  std::array<std::uint8_t, 16> fan_config{};
  bool fan_config_answers = false;
  // 50: the EISA block; 52: the PCI block of the size announced (-1: fails).
  std::mutex mu;
  std::vector<std::uint8_t> eisa_block, pci_block;
  std::int64_t pci_size = -1;
  int pci_fills = 0;
  long ioctl(File& f, unsigned long cmd, std::uint64_t arg) override {
    if (cmd == CSM_GET_CSM_STATUS) return f.put_user(arg, status.load());
    if (cmd == CSM_GET_STATE) return f.put_user(arg, state.load());
    if (cmd == 34 && fan_faults >= 0) return f.put_user(arg, static_cast<std::uint32_t>(fan_faults.load()));
    if (cmd == 35 && temperature >= 0) return f.put_user(arg, static_cast<std::uint32_t>(temperature.load()));
    if (cmd == 49 && fan_config_answers) return f.copy_to_user(arg, fan_config.data(), 16) ? -EFAULT : 0;
    std::lock_guard g(mu);
    if (cmd == 50 && !eisa_block.empty()) return f.copy_to_user(arg, eisa_block.data(), eisa_block.size()) ? -EFAULT : 0;
    if (cmd == 52 && pci_size >= 0) {
      std::uint32_t first = 0;
      if (f.get_user(first, arg)) return -EFAULT;
      if (first == 0xFFFFFFFF) return f.put_user(arg, static_cast<std::uint32_t>(pci_size));
      ++pci_fills;
      const std::size_t n = std::min<std::size_t>(pci_block.size(), static_cast<std::size_t>(pci_size));
      return n && f.copy_to_user(arg, pci_block.data(), n) ? -EFAULT : 0;
    }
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
  std::string obj;         // the trap's object by name, empty without one
  std::vector<int> items;  // the items' values in the order sent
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
    if (serve_kdt_) nodes_.add_node(VQXHEALTH_KDT, kdt_, {.root_only = true});
    nodes_.start();
    kdt_->set(1071, 0, {0, 0});  // no management display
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
      env.trap = [this](obj_t* o, const int* items, int count, const char* t, int id) {
        Trap trap{id, t ? t : "", o ? o->name : "", {}};
        for (int i = 0; i < count && o; ++i)
          trap.items.push_back(o->info()[items[i]].type == ITEM_SIGNED ? obj_get_int(o, items[i]) : 0);
        traps_.push_back(trap);
        return 0;
      };
      env.poll_time = [] { return 30u; };
      env.set_poll = [this](unsigned s) { poll_ = s; };
      env.sleep_ms = [this](int ms) { slept_.push_back(ms); };
      env.log = [this](const char* line) { log_ += line; };
      env.stopping = [this] { return stopping_; };
      env.now = [this] { return now_; };
      env.debug = [this] { return debug_; };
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
  bool debug_ = false;
  torvex::testing::TempRoot root_;
  std::unique_ptr<torvex::testing::KromServer> krom_;
  std::shared_ptr<KasrStandin> kasr_ = std::make_shared<KasrStandin>();
  std::shared_ptr<KcsmStandin> kcsm_ = std::make_shared<KcsmStandin>();
  std::shared_ptr<testing::KevtStandin> kevt_ = std::make_shared<testing::KevtStandin>();
  std::shared_ptr<KeccStandin> kecc_ = std::make_shared<KeccStandin>();
  std::shared_ptr<testing::KdtStandin> kdt_ = std::make_shared<testing::KdtStandin>();
  bool serve_kdt_ = true;
  std::int64_t now_ = 1000;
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
  EXPECT_EQ(log_.find("WARNING: Cannot open"), std::string::npos);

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

// The SET actions' "entering" lines are trace lines: printed only at the
// debug level (the skeleton's debug flag), never at the normal one.
TEST_F(Health, SetActionsTraceOnlyAtTheDebugLevel) {
  ASSERT_EQ(agent().init(), 0);
  for (bool on : {false, true}) {
    debug_ = on;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(set_int("asr", 6, on ? 2 : 3), 0);
    EXPECT_EQ(set_int("OsCommon", 0, on ? 30 : 60), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (on) {
      EXPECT_NE(out.find("Entering set_action \n"), std::string::npos) << out;
      EXPECT_NE(out.find("entering: OsCommon's set_action\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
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
    EXPECT_EQ(irc_status([fd](unsigned long cmd, void* arg) { return torvex::dev_ioctl(fd, cmd, arg); }), c.want) << i;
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

// The standard-equipment agent restarts while the event log holds an
// unrepaired processor entry: its new segment starts with the marks taken and
// empty, and the next poll marks the processor again though the log did not
// change.
TEST_F(Health, EventLogMarksReachARestartedStandardEquipmentAgent) {
  root_.write_file("/opt/torvex/server/.keep", "");
  kevt_->present = 1;
  kevt_->add(5, 1, 9, {1, 2});  // socket 1, slot 2
  const std::uint8_t id[5] = {};
  auto owner = std::make_unique<seheshm::Owner>();
  ASSERT_EQ(owner->attach(0, 0, id), 0);
  owner->register_cpu(0, 2, 1, 2);
  ASSERT_EQ(agent().init(), 0);
  EXPECT_EQ(owner->segment()->threshold_passed[0], 1);
  owner->detach();  // the last instance: the segment goes
  owner = std::make_unique<seheshm::Owner>();
  ASSERT_EQ(owner->attach(0, 0, id), 0);
  owner->register_cpu(0, 2, 1, 2);
  ASSERT_EQ(owner->segment()->threshold_passed[0], 0);
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(agent().event_log().last_refresh(), 0) << "nothing read";
  EXPECT_EQ(owner->segment()->threshold_passed[0], 1);
  EXPECT_EQ(owner->segment()->cpu_flags_consumed, 0);
  owner->detach();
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

// The driver restarted while the agent runs: the first request on a node of
// the old driver fails with ENODEV, every node is opened again on the new
// one and the request made once more, so the poll goes on. The new driver
// counts its events afresh (here to the very count the agent saw): the log
// is read whole all the same, its rows and condition are the new driver's,
// and what the start read of the driver is read of the new one (here its
// controller state). A driver that is not back makes the poll fail (the
// agent ends).
TEST_F(Health, ARestartedDriverIsReachedAndItsLogReadWhole) {
  kevt_->present = 1;
  kevt_->add(2, 1, 2, {1, 0, 0, 2, 8, 40});
  ASSERT_EQ(agent().init(), 0);
  EXPECT_EQ(item("event_log_status", 1), 2);
  ASSERT_TRUE(exists("event_log.1"));
  ASSERT_EQ(agent().driver().controller_state, 1u);
  const std::string paths[] = {VQXHEALTH_KASR, VQXHEALTH_KCSM, VQXHEALTH_KEVT, VQXHEALTH_KECC, VQXHEALTH_KDT};
  for (const std::string& p : paths) nodes_.remove_node(p);
  // The new driver: one entry (number 1 again), past its threshold.
  kevt_ = std::make_shared<testing::KevtStandin>();
  kevt_->present = 1;
  kevt_->add(3, 1, 9, {2, 1, 0});
  kdt_ = std::make_shared<testing::KdtStandin>();
  kdt_->set(1071, 0, {0, 0});
  kcsm_ = std::make_shared<KcsmStandin>();
  kcsm_->state = 0;
  nodes_.add_node(VQXHEALTH_KASR, kasr_, {.root_only = true});
  nodes_.add_node(VQXHEALTH_KCSM, kcsm_, {.root_only = true});
  nodes_.add_node(VQXHEALTH_KEVT, kevt_, {.root_only = true});
  nodes_.add_node(VQXHEALTH_KECC, kecc_, {.root_only = true});
  nodes_.add_node(VQXHEALTH_KDT, kdt_, {.root_only = true});
  ASSERT_EQ(agent().poll(), 0) << log_;
  EXPECT_EQ(agent().driver_restarts(), 1u);
  EXPECT_EQ(agent().event_log().last_refresh(), 2) << "read whole";
  EXPECT_EQ(obj_get_int(obj("event_log.1"), 2), 3) << "the new driver's entry";
  EXPECT_EQ(item("event_log_status", 1), 3);
  EXPECT_EQ(item("health", 0), 3);
  EXPECT_EQ(agent().driver().controller_state, 0u);
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(agent().driver_restarts(), 1u) << "opened again once";
  // Gone for good: the poll fails.
  for (const std::string& p : paths) nodes_.remove_node(p);
  EXPECT_EQ(agent().poll(), -1);
  EXPECT_NE(log_.find("WARNING: Cannot open /dev/vqxhealth/kevt.\n"), std::string::npos) << log_;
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

// ---- environment modules on the data table ----

Bytes words(std::size_t size, std::initializer_list<std::pair<std::size_t, std::uint32_t>> at) {
  Bytes b(size, 0);
  for (const auto& [offset, value] : at) std::memcpy(&b[offset], &value, 4);
  return b;
}

class HealthEnv : public Health {
 protected:
  // Sensor s (from 1) in the newer table form.
  void sensor(int s, int celsius, int threshold, int flags, int alarm, int locale = 2) {
    const auto at = static_cast<std::uint8_t>(s - 1);
    kdt_->set(253, at, {1, 0, 0, static_cast<std::uint8_t>(alarm), 0});
    kdt_->set(254, at, {1, 1, static_cast<std::uint8_t>(celsius), 1, static_cast<std::uint8_t>(threshold), 0});
    Bytes r(13, 0);
    r[0] = 1, r[7] = static_cast<std::uint8_t>(locale), r[11] = static_cast<std::uint8_t>(flags);
    kdt_->set(256, at, r);
  }
  // Converter j (from 1): flags of type 456, its group and bits 1-5 of byte 9.
  void converter(int j, int flags, int group = 1, int byte9 = 0, int slot = 0, int socket = 0) {
    const auto at = static_cast<std::uint8_t>(j - 1);
    kdt_->set(453, at, {1, 0, 0, 0, static_cast<std::uint8_t>(slot), static_cast<std::uint8_t>(socket)});
    Bytes r = words(13, {{8, static_cast<std::uint32_t>(group) << 14 | static_cast<std::uint32_t>(byte9) << 9}});
    r[0] = 1, r[1] = static_cast<std::uint8_t>(flags);
    kdt_->set(456, at, r);
  }
  // The traps sent since the last call, without the start-up traps of the
  // recovery timer and the POST messages.
  // Bay n (from 0): a supply with the flags of type 162, or an empty bay.
  void supply(int n, bool present, int flags = 0x05, int severity = 2, int status = 0) {
    const auto at = static_cast<std::uint8_t>(n);
    kdt_->set(158, at, {static_cast<std::uint8_t>(present), 0, 0, 0, 0});
    Bytes d = words(136, {{1, 12000}, {5, 500000}, {9, 250000}});
    d[17] = static_cast<std::uint8_t>(severity), d[22] = static_cast<std::uint8_t>(status);
    std::memcpy(&d[67], "SER-1", 5);
    std::memcpy(&d[99], "Supply 460W", 11);
    d[131] = 1, d[132] = 2, d[133] = 3, d[134] = 2, d[135] = 10;
    kdt_->set(156, at, d);
    Bytes f(13, 0);
    f[0] = 1, f[1] = static_cast<std::uint8_t>(flags);
    kdt_->set(162, at, f);
    kdt_->set(159, at, {0, 1, 0});
  }
  // The standard-equipment agent's `sinfo` with a value area of size bytes
  // and the system id at its place when it fits.
  void sinfo(const char* id, unsigned size) {
    const std::string path = std::string(registry_root_path()) + "/stdeq/sinfo";
    obj_t* o = create_obj(nullptr, get_id(), path.c_str(), 0, size, 1);
    ASSERT_NE(o, nullptr);
    init_info(0, &o->info()[0], "vqxSiServerSystemId", 9, ITEM_STRING, ACCESS_RD, STATE_ENABLED,
              o->data() + (size >= 1402 ? 1393 : 0), nullptr);
    if (size >= 1402) std::memcpy(o->data() + 1393, id, std::strlen(id));
    ASSERT_EQ(log_data(o), 0);
    free_obj(o);
  }
  std::string text_item(const std::string& leaf, int i) {
    obj_t* o = get_obj(root_.path("/var/spool/torvex/server/registry/health/" + leaf).c_str());
    if (!o) return "(none)";
    std::string v(o->info()[i].value());
    free_obj(o);
    return v;
  }
  // Fan n (from 0) in the newer form: its flags and its group.
  void fan(int n, bool present, bool failed, int group, int needed, bool member = true, int locale = 2) {
    const auto at = static_cast<std::uint8_t>(n);
    kdt_->set(353, at, {1, 4, 0, 1, 1, 1, 2, 0, 0, 0, 0});
    const std::uint32_t w = (member ? 1u << 8 : 0u) | static_cast<std::uint32_t>(needed) << 9 |
                            static_cast<std::uint32_t>(group) << 14;
    Bytes r = words(13, {{8, w}});
    r[0] = 1, r[1] = static_cast<std::uint8_t>((present ? 1 : 0) | (failed ? 2 : 0) | 4);
    r[7] = static_cast<std::uint8_t>(locale);
    kdt_->set(356, at, r);
  }
  // Fan n (from 0) in the older form.
  void old_fan(int n, bool present, int partner, int severity = 2) {
    const auto at = static_cast<std::uint8_t>(n);
    kdt_->set(353, at, Bytes(11, 0));
    Bytes r(47, 0);
    r[0] = present, r[5] = static_cast<std::uint8_t>(severity), r[10] = 2, r[43] = 1, r[44] = 2, r[45] = 1;
    r[46] = static_cast<std::uint8_t>(partner);
    kdt_->set(352, at, r);
  }
  std::vector<int> ids() {
    std::vector<int> out;
    for (const auto& t : traps_)
      if (t.id != 6025 && t.id != 6027) out.push_back(t.id);
    traps_.clear();
    return out;
  }
  const Trap* trap(int id) {
    for (const auto& t : traps_)
      if (t.id == id) return &t;
    return nullptr;
  }
  std::vector<int> items(const std::string& leaf, int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(item(leaf, i));
    return v;
  }
};

TEST_F(HealthEnv, DisplayTypeAndTheLightWithItsSet) {
  kdt_->set(1071, 0, {1, 1});
  kdt_->set(1072, 0, Bytes(9, 1));
  kdt_->set(1500, 0, {1, 1, 0});
  kdt_->set(1503, 0, {0, 0, 0, 0, 0}, 1, 4);  // off
  ASSERT_EQ(agent().init(), 0);
  EXPECT_EQ(item("mgmt_info", 0), 3);
  EXPECT_EQ(item("mgmt_info", 2), 4);
  // The switch command does not reach the driver: checked, not applied.
  EXPECT_EQ(set_int("mgmt_info", 2, 3), -1);
  EXPECT_EQ(item("mgmt_info", 2), 4);
  for (int command : {1, 2, 3}) kdt_->set(1503, 0, {0, 0, 0, 0, 0}, 1, static_cast<std::uint8_t>(command));
  kdt_->take_asked();
  EXPECT_EQ(set_int("mgmt_info", 2, 3), 0);
  EXPECT_EQ(item("mgmt_info", 2), 3);
  const auto asked = kdt_->take_asked();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), (testing::KdtStandin::Key{1503, 0, 1, 1})) << "one write, in the apply phase";
  int writes = 0;
  for (const auto& k : asked) writes += std::get<0>(k) == 1503 && std::get<3>(k) != 4;
  EXPECT_EQ(writes, 1);
  for (int refused : {0, 1, 2, 6, -1}) EXPECT_EQ(set_int("mgmt_info", 2, refused), -1) << refused;
  kdt_->set(1503, 0, {0, 2, 0, 0, 0}, 1, 4);
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(item("mgmt_info", 2), 5);
  // A light that cannot be controlled reads 2 and refuses every SET.
  kdt_->set(1500, 0, {1, 0, 0});
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(item("mgmt_info", 2), 2);
  EXPECT_EQ(set_int("mgmt_info", 2, 3), -1);
  // A failed display query fails the poll (the object is still written).
  kdt_->fail(1072);
  EXPECT_EQ(agent().poll(), -1);
  EXPECT_EQ(item("mgmt_info", 0), 1);
}

// The driver away (every node gone, krom too) under the running agent. A SET
// that needs it is accepted by its check phase and fails its apply phase (a
// station reads commitFailed, never a legal value called illegal), its item
// unchanged: the light, the degraded action, the recovery timer, an entry's
// severity. What the driver says refuses in the check as before (a value the
// light's state cannot take, a variable the last poll could not read). The
// nodes closed meanwhile are opened again at the next request once the
// driver is back, on every route: a SET, a poll. A driver not back by a poll
// is waited for as at start (six tries); the poll then fails, saying why.
TEST_F(HealthEnv, SetsWithTheDriverAwayFailTheirApplyAndItsNodesOpenAgainOnEveryRoute) {
  kdt_->set(1071, 0, {1, 1});
  kdt_->set(1072, 0, Bytes(9, 1));
  kdt_->set(1500, 0, {1, 1, 0});
  for (int command : {1, 2, 3, 4}) kdt_->set(1503, 0, {0, 0, 0, 0, 0}, 1, static_cast<std::uint8_t>(command));
  krom_->rom->set("JXHCSM", {0, 0, 0, 0, 0, 0});
  kcsm_->status = 1;  // the thermal group through the controller
  kcsm_->fan_faults = 0;
  kcsm_->temperature = 0;
  kcsm_->pci_size = 0;
  kevt_->present = 1;
  const auto entry = kevt_->add(3, 1, 9, {2, 1, 0});
  const std::string row = "event_log." + std::to_string(entry);
  ASSERT_EQ(agent().init(), 0);
  ASSERT_EQ(item("mgmt_info", 2), 4);
  ASSERT_EQ(item("thermal", 1), 2);
  ASSERT_EQ(item("asr", 0), 4);
  ASSERT_EQ(item(row, 1), 9);
  const std::string nodes[] = {VQXHEALTH_KASR, VQXHEALTH_KCSM, VQXHEALTH_KEVT, VQXHEALTH_KECC, VQXHEALTH_KDT};
  auto away = [&] {
    for (const std::string& p : nodes) nodes_.remove_node(p);
    krom_->server.remove_node(VQXHEALTH_KROM);
  };
  auto back = [&] {
    nodes_.add_node(VQXHEALTH_KASR, kasr_, {.root_only = true});
    nodes_.add_node(VQXHEALTH_KCSM, kcsm_, {.root_only = true});
    nodes_.add_node(VQXHEALTH_KEVT, kevt_, {.root_only = true});
    nodes_.add_node(VQXHEALTH_KECC, kecc_, {.root_only = true});
    nodes_.add_node(VQXHEALTH_KDT, kdt_, {.root_only = true});
    krom_->server.add_node(VQXHEALTH_KROM, krom_->rom, {.root_only = true});
  };
  // (check, apply) of one SET; the apply phase only after an accepted check.
  auto phases = [&](const std::string& leaf, int i, std::int32_t v) {
    obj_t* o = obj(leaf);
    info_t* in = &o->info()[i];
    const int check = item_action(in)(1, o, in, reinterpret_cast<char*>(&v), 4);
    return std::pair{check, check == 0 ? item_action(in)(2, o, in, reinterpret_cast<char*>(&v), 4) : 0};
  };
  struct Case {
    const char* leaf;
    int item;
    std::int32_t value;
  } needs_driver[] = {{"mgmt_info", 2, 3}, {"thermal", 1, 3}, {"asr", 0, 3}, {"", 1, 6}};

  log_.clear();
  away();
  for (const auto& c : needs_driver) {
    const std::string leaf = *c.leaf ? c.leaf : row;
    SCOPED_TRACE(leaf);
    const int before = item(leaf, c.item);
    EXPECT_EQ(phases(leaf, c.item, c.value), (std::pair{0, -1}));
    EXPECT_EQ(item(leaf, c.item), before);
  }
  EXPECT_EQ(var("JXHCSM"), std::string(6, '\0'));
  EXPECT_EQ(agent().nodes().krom, -1) << "closed for the absent driver";
  EXPECT_EQ(std::count(log_.begin(), log_.end(), '\n'), 1) << "its absence said once: " << log_;

  // Back: a SET opens the nodes again and is applied; then two polls.
  back();
  EXPECT_EQ(phases("mgmt_info", 2, 3), (std::pair{0, 0}));
  EXPECT_EQ(item("mgmt_info", 2), 3);
  EXPECT_EQ(agent().driver_restarts(), 1u);
  ASSERT_EQ(agent().poll(), 0) << log_;
  ASSERT_EQ(agent().poll(), 0) << log_;
  // Away for a SET again, back before the poll: the poll opens them.
  away();
  EXPECT_EQ(phases(row, 1, 6), (std::pair{0, -1}));
  back();
  ASSERT_EQ(agent().poll(), 0) << log_;
  EXPECT_EQ(agent().driver_restarts(), 2u);
  EXPECT_EQ(phases(row, 1, 6), (std::pair{0, 0}));
  ASSERT_EQ(agent().poll(), 0) << log_;
  EXPECT_EQ(item(row, 1), 6);

  // What the driver answers still refuses in the check.
  EXPECT_EQ(phases("mgmt_info", 2, 2).first, -1);
  kdt_->set(1500, 0, {1, 0, 0});
  EXPECT_EQ(phases("mgmt_info", 2, 4).first, -1) << "the driver says the light cannot be controlled";
  krom_->rom->erase("JXHCSM");
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(item("thermal", 1), 1);
  EXPECT_EQ(phases("thermal", 1, 3).first, -1) << "JXHCSM unreadable at the last poll";

  // Not back by a poll: six tries, then the poll fails and says why.
  away();
  slept_.clear();
  log_.clear();
  EXPECT_EQ(agent().poll(), -1);
  EXPECT_EQ(slept_.size(), 5u);
  EXPECT_EQ(log_.find("ERROR: Failed to open /dev/vqxhealth/krom.\n"), 0u) << log_;
  EXPECT_NE(log_.find("ERROR: The health driver is not back (/dev/vqxhealth/krom does not open): the agent ends.\n"),
            std::string::npos)
      << log_;
}

TEST_F(HealthEnv, WithoutTheDisplayQueryTheAgentDoesNotStart) {
  kdt_->fail(1071);
  EXPECT_EQ(agent().init(), -1);
}

class HealthWithoutKdt : public Health {
 protected:
  HealthWithoutKdt() { serve_kdt_ = false; }
};

TEST_F(HealthWithoutKdt, TheAgentDoesNotStart) {
  EXPECT_EQ(agent().init(), -1);
  EXPECT_NE(log_.find("WARNING: Cannot open /dev/vqxhealth/kdt.\n"), std::string::npos);
}

TEST_F(HealthEnv, ResilientMemoryValuesAndEngagement) {
  struct Case {
    Bytes config;  // empty: the query fails
    Bytes state;
    std::vector<int> want;  // active, available, status, condition
  } cases[] = {
      {{}, {}, {1, 0, 1, 1}},
      {words(100, {{28, 1}, {88, 1}}), words(24, {{0, 1}}), {3, 0, 3, 2}},
      {words(100, {{16, 1}, {92, 1}}), words(24, {{0, 0}}), {2, 17, 2, 1}},
      {words(100, {{88, 1}, {84, 1}, {20, 1}}), words(24, {{0, 4}, {4, 1}}), {5, 12, 2, 2}},
      {words(100, {{32, 1}}), words(24, {{0, 3}}), {6, 0, 4, 3}},
      {words(100, {{96, 1}}), words(24, {{0, 12}}), {7, 0, 1, 1}},
  };
  ASSERT_EQ(agent().init(), 0);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    kdt_->fail(1700, c.config.empty());
    kdt_->fail(1701, c.state.empty());
    if (!c.config.empty()) kdt_->set(1700, 0, c.config);
    if (!c.state.empty()) kdt_->set(1701, 0, c.state);
    ASSERT_EQ(agent().poll(), 0);
    EXPECT_EQ(items("res_mem", 4), c.want) << i;
  }
  // Online spare engaged: 6047 once; disengaged and engaged again: once more.
  // Mirrored memory engaged: 6051.
  kdt_->set(1700, 0, words(100, {{28, 1}}));
  traps_.clear();
  for (std::uint32_t code : {2u, 6u, 0u, 8u}) {
    kdt_->set(1701, 0, words(24, {{0, code}}));
    ASSERT_EQ(agent().poll(), 0);
  }
  EXPECT_EQ(ids(), (std::vector<int>{6047, 6047}));
  kdt_->set(1700, 0, words(100, {{96, 1}}));
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(ids(), (std::vector<int>{6051}));
}

TEST_F(HealthEnv, TemperatureSensorsTrapsAndASensorThatAppearsLater) {
  krom_->rom->set("JXHCSM", {1, 0, 0, 0, 0, 0});
  kdt_->set(251, 0, {3, 1, 0});
  sensor(1, 30, 60, 0x02, 0, 2);
  kdt_->set(253, 1, {1, 0, 0, 0, 0});
  kdt_->set(254, 1, {0, 0, 0, 0, 0, 0});  // sensor 2 not there yet
  sensor(3, 40, 70, 0x20, 0, 31);
  ASSERT_EQ(agent().init(), 0);
  EXPECT_EQ(items("temperature.1.1", 7), (std::vector<int>{1, 1, 5, 30, 60, 2, 9}));
  EXPECT_EQ(items("temperature.1.3", 7), (std::vector<int>{1, 3, 1, 40, 70, 2, 15}));
  EXPECT_FALSE(exists("temperature.1.2"));
  EXPECT_EQ(ids(), std::vector<int>{}) << "ok at start sends nothing";
  // Sensor 2 appears past its threshold; sensor 3 fails.
  sensor(2, 55, 50, 0x01, 1, 4);
  sensor(3, 90, 70, 0x20, 1, 31);
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(items("temperature.1.2", 7), (std::vector<int>{1, 2, 7, 55, 50, 3, 9}));
  const Trap* degraded = trap(6041);
  ASSERT_NE(degraded, nullptr);
  EXPECT_EQ(degraded->obj, "health/trap_6041.1.2");
  EXPECT_EQ(degraded->items, (std::vector<int>{3, 1, 7})) << "action, chassis, locale";
  EXPECT_EQ(degraded->text, "The temperature status is degraded.\n");
  EXPECT_TRUE(exists("trap_6041.1.2"));
  ASSERT_NE(trap(6040), nullptr);
  EXPECT_EQ(trap(6040)->items, (std::vector<int>{1, 1}));
  // The thermal group sums the sensors up in the same poll.
  EXPECT_EQ(item("thermal", 2), 4);
  EXPECT_NE(trap(6017), nullptr);
  traps_.clear();
  sensor(2, 45, 50, 0x01, 0, 4);
  ASSERT_EQ(agent().poll(), 0);
  ASSERT_NE(trap(6042), nullptr);
  EXPECT_EQ(trap(6042)->obj, "health/temperature.1.2");
  EXPECT_EQ(trap(6041), nullptr);
  // A failed query ends the module's poll quietly.
  traps_.clear();
  kdt_->fail(253);
  EXPECT_EQ(agent().poll(), 0);
  EXPECT_EQ(item("temperature.1.3", 5), 4);
}

TEST_F(HealthEnv, FanGroupTrapsAndTheThermalGroupOnePollLater) {
  kdt_->set(351, 0, {2, 1, 0, 0});
  fan(0, true, false, 0, 2);
  fan(1, true, false, 0, 2);
  ASSERT_EQ(agent().init(), 0);
  EXPECT_EQ(items("redundantfan.1.1", 10), (std::vector<int>{1, 1, 5, 3, 2, 3, 3, 2, 2, 3}));
  EXPECT_EQ(item("redundantfan.1.2", 7), 1);
  EXPECT_EQ(ids(), std::vector<int>{});
  struct Step {
    bool present1, failed1, present2, failed2;
    std::vector<int> traps;  // the thermal group's first: it reads the previous poll's fan files
  } steps[] = {
      {true, true, true, false, {6035, 6037}},
      {true, true, true, false, {6021}},
      {true, true, true, true, {6036}},
      {true, false, true, false, {6020}},
      {true, false, false, false, {6022, 6037, 6039}},
      {true, false, true, false, {6038}},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    fan(0, s.present1, s.failed1, 0, 2);
    fan(1, s.present2, s.failed2, 0, 2);
    ASSERT_EQ(agent().poll(), 0);
    if (i == 0) {
      ASSERT_NE(trap(6037), nullptr);
      EXPECT_EQ(trap(6037)->obj, "health/redundantfan.1.1") << "through the group's first member";
      EXPECT_EQ(item("redundantfan.1.1", 8), 3);
    }
    EXPECT_EQ(ids(), s.traps) << i;
    if (i == 2) {
      EXPECT_EQ(item("redundantfan.1.1", 8), 3) << "the last failed member fails";
      EXPECT_EQ(item("redundantfan.1.2", 8), 4);
    }
  }
  // A fan that appears later gets its object and compares with an ok,
  // present fan.
  kdt_->set(351, 0, {3, 1, 0, 0});
  fan(2, true, false, 1, 1);
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(items("redundantfan.1.3", 10), (std::vector<int>{1, 3, 5, 3, 2, 3, 3, 3, 2, 3}));
  EXPECT_EQ(ids(), std::vector<int>{});
}

// A fan's row is published whole, after the grouping pass gave it its partner
// and condition: a station walking the table while the agent still reads the
// next fans, or after a read that failed, never sees the raw record (partner 0).
TEST_F(HealthEnv, FanRowsArePublishedOnlyOnceTheGroupIsRead) {
  kdt_->set(351, 0, {2, 1, 0, 0});
  fan(0, true, false, 0, 2);
  fan(1, true, false, 0, 2);
  ASSERT_EQ(agent().init(), 0);
  const std::vector<int> before = items("redundantfan.1.1", 10);
  ASSERT_EQ(before[7], 2) << "the group's partner ring";
  fan(0, true, true, 0, 2);
  {
    std::lock_guard g(kdt_->mu);
    kdt_->records.erase({356, 1, 0, 0});
  }
  EXPECT_EQ(agent().poll(), 0) << "a failed query ends the module's poll quietly";
  EXPECT_EQ(items("redundantfan.1.1", 10), before) << "nothing of a poll whose reads failed";
  fan(1, true, false, 0, 2);
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(items("redundantfan.1.1", 10), (std::vector<int>{1, 1, 5, 3, 2, 3, 3, 2, 3, 3}));
}

TEST_F(HealthEnv, OlderFanFormLosesRedundancyThroughItsPartner) {
  kdt_->set(351, 0, {2, 1, 0, 0});
  old_fan(0, true, 2);
  old_fan(1, true, 1);
  ASSERT_EQ(agent().init(), 0);
  EXPECT_EQ(items("redundantfan.1.2", 10), (std::vector<int>{1, 2, 5, 3, 2, 3, 3, 1, 2, 1}));
  EXPECT_EQ(ids(), std::vector<int>{});
  const std::pair<bool, std::vector<int>> steps[] = {
      {false, {6039, 6037}}, {false, {}}, {true, {6038}}, {false, {6039, 6037}}};
  for (const auto& [present, traps] : steps) {
    old_fan(1, present, 1);
    ASSERT_EQ(agent().poll(), 0);
    std::vector<int> fans;
    for (int id : ids())
      if (id >= 6035 && id <= 6039) fans.push_back(id);
    EXPECT_EQ(fans, traps) << present;
  }
}

TEST_F(HealthEnv, SupplyBaysStatusTrapsWithTheSystemIdAndLostRedundancy) {
  sinfo("SYS-4711", 1402);
  kdt_->set(151, 0, {3, 1, 0, 1, 0});
  supply(0, true);
  supply(1, true);
  supply(2, false);
  ASSERT_EQ(agent().init(), 0);
  EXPECT_EQ(items("ps.0.1", 9), (std::vector<int>{0, 1, 3, 2, 1, 12, 250, 500, 3}));
  EXPECT_EQ(text_item("ps.0.1", 9), "Supply 460W");
  EXPECT_EQ(text_item("ps.0.1", 13), "2.10");
  EXPECT_EQ(item("ps.0.1", 12), 3);
  EXPECT_EQ(items("ps.0.3", 5), (std::vector<int>{0, 3, 2, 1, 1}));
  EXPECT_EQ(item("ps.0.3", 12), 1);
  EXPECT_EQ(ids(), std::vector<int>{}) << "an empty bay and ok supplies send nothing at start";
  struct Step {
    bool present;
    int flags, status;
    int trap;                // the bay's own trap
    std::vector<int> all;    // with the summary's 6028 before it
  } steps[] = {
      {true, 0x07, 4, 6049, {6028, 6049}},  // not ok but redundant: degraded
      {true, 0x03, 5, 6050, {6050}},        // not ok, not redundant: failed
      {true, 0x05, 0, 6048, {6048}},
      {false, 0x05, 0, 6034, {6034}},       // removed: condition 1 sends nothing more
      {true, 0x05, 0, 6033, {6033, 6048}},  // inserted, then ok
  };
  for (const auto& st : steps) {
    supply(1, st.present, st.flags, 2, st.status);
    ASSERT_EQ(agent().poll(), 0);
    const Trap* t = trap(st.trap);
    ASSERT_NE(t, nullptr) << st.trap;
    if (st.trap >= 6048) {
      EXPECT_EQ(t->obj, "health/trap_" + std::to_string(st.trap) + ".0.2");
      ASSERT_EQ(t->items.size(), 9u);
      EXPECT_EQ(t->items[2], st.flags == 0x05 ? 1 : st.status + 2);
      EXPECT_EQ(text_item("trap_" + std::to_string(st.trap) + ".0.2", 8), "SYS-4711");
    }
    EXPECT_EQ(ids(), st.all) << st.trap;
  }
  EXPECT_EQ(items("ftps", 2), (std::vector<int>{2, 1})) << "condition, status";
  EXPECT_EQ(item("ps.0.2", 3), 2);
  // Redundancy ends: 6032 once, with the last bay's object; back: nothing.
  for (int redundant : {0, 0, 1}) {
    kdt_->set(151, 0, {3, 1, 0, static_cast<std::uint8_t>(redundant), 0});
    ASSERT_EQ(agent().poll(), 0);
  }
  ASSERT_EQ(ids(), std::vector<int>{6032});
  // A short `sinfo` is one that cannot be read: no status trap.
  sinfo("SYS-4711", 1401);
  supply(1, true, 0x07, 2, 4);
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(ids(), std::vector<int>{6028}) << "the summary's trap only";
  EXPECT_NE(log_.find("Error in trap 6049 - could not read sinfo\n"), std::string::npos);
  // A bay that appears later gets its object.
  kdt_->set(151, 0, {4, 1, 0, 1, 0});
  supply(3, true);
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(item("ps.0.4", 2), 3);
}

TEST_F(HealthEnv, ConvertersTrapsRedundancyAndTheLaggingSummary) {
  kdt_->set(451, 0, {3, 1, 11});
  converter(1, 0x05, 2, 0, 1, 2);  // present, ok, redundant
  converter(2, 0x03, 2, 1, 3, 4);  // not ok, byte 9 value 1: degraded
  for (int j = 3; j <= 11; ++j) converter(j, 0x05);
  ASSERT_EQ(agent().init(), 0);
  EXPECT_EQ(items("power_conv.0.1", 8), (std::vector<int>{0, 1, 3, 1, 2, 3, 2, 2}));
  EXPECT_EQ(item("power_conv.0.2", 7), 3);
  EXPECT_EQ(items("power_conv_status", 2), (std::vector<int>{3, 2})) << "one poll behind";
  ASSERT_NE(trap(6043), nullptr);
  EXPECT_EQ(trap(6043)->items, (std::vector<int>{0, 3, 4}));
  EXPECT_EQ(ids(), std::vector<int>{6043}) << "no redundancy trap on the first poll";
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(item("power_conv_status", 1), 3);
  EXPECT_EQ(ids(), std::vector<int>{});
  // Any other value in byte 9 is a failure; redundancy lost once; back
  // to redundant sends nothing; converter 11 never traps.
  converter(2, 0x03, 2, 5);
  converter(1, 0x01, 2);
  converter(11, 0x03, 1, 7);
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(ids(), (std::vector<int>{6045, 6044}));
  EXPECT_EQ(item("power_conv.0.11", 7), 4);
  ASSERT_EQ(agent().poll(), 0);
  converter(1, 0x05, 2);
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(ids(), std::vector<int>{});
  EXPECT_EQ(item("power_conv_status", 1), 4);
  // A converter that appears later gets its object.
  kdt_->set(451, 0, {3, 1, 12});
  converter(12, 0x05);
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_TRUE(exists("power_conv.0.12"));
}

TEST_F(HealthEnv, ThermalGroupThroughTheControllerAndItsSet) {
  krom_->rom->set("JXHCSM", {0xF0, 0, 0, 0, 0x05, 0});
  kcsm_->status = 1;
  kcsm_->fan_config_answers = true;
  kcsm_->fan_config[3] = 0x01;  // fan 1 required
  kcsm_->fan_config[4] = 0x05;  // fans 1 and 3 present
  kcsm_->fan_config[5] = 0x04;  // fan 3 cools a processor
  kcsm_->fan_faults = 0;
  kcsm_->temperature = 0;
  kcsm_->pci_size = 0;  // no PCI figures
  ASSERT_EQ(agent().init(), 0);
  EXPECT_EQ(ids(), std::vector<int>{6026});
  EXPECT_EQ(krom_->rom->get("JXHCSM")[4], 0);
  EXPECT_EQ(items("thermal", 5), (std::vector<int>{2, 2, 2, 2, 2}));
  EXPECT_EQ(items("fan.1", 5), (std::vector<int>{1, 3, 3, 2, 2}));
  EXPECT_EQ(items("fan.3", 5), (std::vector<int>{3, 2, 3, 3, 2}));
  EXPECT_FALSE(exists("fan.2"));
  struct Step {
    std::int64_t temperature, faults;
    std::vector<int> traps;
    std::vector<int> thermal;
  } steps[] = {
      {5, 0, {6018}, {3, 2, 3, 2, 2}},
      {0, 0x02, {6019, 6021}, {3, 2, 2, 3, 2}},
      {-1, 0x01, {6020}, {4, 2, 1, 4, 2}},  // the temperature unknown: no trap
      {0x80, 0x04, {6017, 6021, 6023}, {4, 2, 4, 3, 4}},
      {0, 0, {6019, 6022, 6024}, {2, 2, 2, 2, 2}},
  };
  for (const auto& s : steps) {
    kcsm_->temperature = s.temperature;
    kcsm_->fan_faults = s.faults;
    ASSERT_EQ(agent().poll(), 0);
    EXPECT_EQ(ids(), s.traps) << s.temperature << " " << s.faults;
    EXPECT_EQ(items("thermal", 5), s.thermal) << s.temperature << " " << s.faults;
  }
  EXPECT_EQ(set_int("thermal", 1, 3), 0);
  EXPECT_EQ(krom_->rom->get("JXHCSM")[0], 0x01);
  EXPECT_EQ(item("thermal", 1), 3);
  EXPECT_EQ(set_int("thermal", 1, 1), -1);
  kcsm_->temperature = 1;
  ASSERT_EQ(agent().poll(), 0);
  ASSERT_NE(trap(6018), nullptr);
  EXPECT_EQ(trap(6018)->text,
            "The server's temperature is outside of normal operating range.\nThe system will be shutdown.\n");
  EXPECT_EQ(trap(6018)->items, std::vector<int>{3});
  // The fault word failing: the fans read 1 from then on.
  kcsm_->fan_faults = -1;
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(items("fan.1", 5), (std::vector<int>{1, 1, 1, 1, 1}));
}

TEST(HealthUtil, EisaMinuteRingAndPciArithmetic) {
  auto eisa = [](std::uint32_t count, std::uint32_t a, std::uint32_t b, std::int32_t e, std::int32_t d) {
    Bytes block = words(util::kEisaBlock, {{0, static_cast<std::uint32_t>(e)}, {4, static_cast<std::uint32_t>(d)},
                                           {8, count}});
    for (int i = 0; i < 60; ++i) {
      std::memcpy(&block[16 + 4 * static_cast<std::size_t>(i)], &a, 4);
      std::memcpy(&block[256 + 4 * static_cast<std::size_t>(i)], &b, 4);
    }
    return block;
  };
  struct Case {
    Bytes block;
    bool measured;
    int value;
  } cases[] = {
      {eisa(60, 1000, 100, 1000000000, 3), true, 70},
      {eisa(60, 1000, 100, 1000000000, 20), true, -99},  // truncated toward zero
      {eisa(59, 1000, 100, 1000000000, 3), false, 0},    // not a full block
      {eisa(60, 0, 100, 1000000000, 3), false, 0},       // an A sum of 0 divides nothing
      {eisa(60, 1, 0xFFFFFFFF, 2000000000, 2000000000), true, INT_MIN},  // held at the end of the range
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    int v = 0;
    EXPECT_EQ(util::eisa_minute(cases[i].block.data(), cases[i].block.size(), &v), cases[i].measured) << i;
    if (cases[i].measured) {
      EXPECT_EQ(v, cases[i].value) << i;
    }
  }
  util::MinuteRing ring;
  for (int v = 1; v <= 5; ++v) ring.push(v);
  EXPECT_EQ(ring.average(5, 6), -1);
  ring.push(6);
  EXPECT_EQ(ring.average(5, 6), 4) << "(2 + 3 + 4 + 5 + 6 + 2) / 5";
  for (int v = 0; v < 60; ++v) ring.push(v < 30 ? 0 : 90);
  EXPECT_EQ(ring.average(30, 31), 90) << "the newest values";
  EXPECT_EQ(ring.average(60, 60), 45);

  EXPECT_EQ(util::percent(1.37), 100u);
  EXPECT_EQ(util::percent(-0.2), 0u);
  EXPECT_EQ(util::percent(0.509), 50u);
  // One bus, interval 2 s (30 samples a minute), a count worth 1 s.
  Bytes block = words(28 + 4 * 40, {{4, 2}, {8, 1000000000}, {12, 1}, {16, 40}, {20, 5}});
  for (int k = 0; k < 40; ++k) {
    const std::uint32_t sample = k <= 5 || k >= 30 ? 2 : 0;  // the newest 16: busy
    std::memcpy(&block[24 + 4 * static_cast<std::size_t>(k)], &sample, 4);
  }
  std::string log;
  auto logger = [&](const char* l) { log += l; };
  EXPECT_NEAR(util::pci_bus_util(block, 0, logger), 14.0 / 30, 1e-9) << "6 + 10 wrapped samples of 30 at 0";
  std::uint32_t bad = 40;
  std::memcpy(&block[20], &bad, 4);
  EXPECT_EQ(util::pci_bus_util(block, 0, logger), 0);
  EXPECT_NE(log.find("current index greater than number of samples"), std::string::npos);
  bad = 0;
  std::memcpy(&block[4], &bad, 4);
  EXPECT_EQ(util::pci_bus_util(block, 0, logger), 0);
  EXPECT_NE(log.find("sampling_interval is zero"), std::string::npos);
}

TEST_F(HealthEnv, EisaAveragesFollowTheClock) {
  kcsm_->status = 1;
  Bytes block = words(util::kEisaBlock, {{0, 1000000000}, {4, 3}, {8, 60}});
  for (int i = 0; i < 60; ++i) {
    const std::uint32_t a = 1000, b = 100;
    std::memcpy(&block[16 + 4 * static_cast<std::size_t>(i)], &a, 4);
    std::memcpy(&block[256 + 4 * static_cast<std::size_t>(i)], &b, 4);
  }
  kcsm_->eisa_block = block;
  kcsm_->pci_size = 0;  // no PCI figures
  krom_->rom->set("JXPHOB", {0x10, 0x27, 0, 0});
  ASSERT_EQ(agent().init(), 0);
  EXPECT_EQ(items("sysutil", 5), (std::vector<int>{10000, -1, -1, -1, -1}));
  for (int minute = 1; minute <= 60; ++minute) {
    now_ += 60;
    ASSERT_EQ(agent().poll(), 0);
    const std::vector<int> v = items("sysutil", 5);
    ASSERT_EQ(v[1], 70) << minute;
    EXPECT_EQ(v[2], minute >= 6 ? 70 : -1) << minute;
    EXPECT_EQ(v[3], minute >= 31 ? 70 : -1) << minute;
    EXPECT_EQ(v[4], minute >= 60 ? 70 : -1) << minute;
  }
}

TEST_F(HealthEnv, PciBusesFromTheListAndTheirMinuteRings) {
  kcsm_->status = 1;
  // Three buses, interval 1 s, 60 samples; bus 0 idle, bus 1 busy, bus 2
  // busy half the time.
  Bytes block = words(28 + 4 * 3 * 60, {{4, 1}, {8, 1000000000}, {12, 3}, {16, 60}, {20, 59}});
  for (int a = 0; a < 3; ++a)
    for (int k = 0; k < 60; ++k) {
      const std::uint32_t sample = a == 1 ? 1 : a == 2 ? static_cast<std::uint32_t>(k % 2) : 0;
      std::memcpy(&block[24 + 4 * static_cast<std::size_t>(a * 60 + k)], &sample, 4);
    }
  kcsm_->pci_block = block;
  kcsm_->pci_size = static_cast<std::int64_t>(block.size());
  // Without the standard-equipment agent's list no object is made; the list
  // is asked again on the next poll.
  ASSERT_EQ(agent().init(), 0);
  EXPECT_FALSE(exists("sysutilpci.0"));
  agent().utilisation().set_bus_source([](int after) {
    for (int bus : {0, 3, 7})
      if (bus > after) return bus;
    return -2;
  });
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(items("sysutilpci.1", 7), (std::vector<int>{1, 3, -1, -1, -1, -1, -1}));
  EXPECT_EQ(item("sysutilpci.2", 1), 7);
  const int want[3] = {100, 0, 50};
  for (int minute = 1; minute <= 5; ++minute) {
    now_ += 60;
    ASSERT_EQ(agent().poll(), 0);
    for (int a = 0; a < 3; ++a) {
      const std::string leaf = "sysutilpci." + std::to_string(a);
      EXPECT_EQ(item(leaf, 3), want[a]) << minute;
      EXPECT_EQ(item(leaf, 4), minute >= 5 ? want[a] : -1) << minute;
      EXPECT_EQ(item(leaf, 5), -1);
    }
  }
  // Not a minute yet: nothing computed.
  for (int k = 0; k < 60; ++k) std::memset(&block[24 + 4 * static_cast<std::size_t>(k)], 1, 1);
  {
    std::lock_guard g(kcsm_->mu);
    kcsm_->pci_block = block;
  }
  now_ += 59;
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(item("sysutilpci.0", 3), 100);
  // A block claiming more samples than the driver's size holds: nothing.
  std::uint32_t more = 61;
  std::memcpy(&block[16], &more, 4);
  {
    std::lock_guard g(kcsm_->mu);
    kcsm_->pci_block = block;
  }
  now_ += 60;
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(item("sysutilpci.0", 3), 100);
  // The samples inside the copy again: bus 0 now busy.
  more = 60;
  std::memcpy(&block[16], &more, 4);
  {
    std::lock_guard g(kcsm_->mu);
    kcsm_->pci_block = block;
  }
  now_ += 60;
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_EQ(item("sysutilpci.0", 3), 0);
}

TEST_F(HealthEnv, PciBlockSizeZeroSwitchesThePciFiguresOffForGood) {
  kcsm_->status = 1;
  kcsm_->pci_size = 0;
  ASSERT_EQ(agent().init(), 0);
  agent().utilisation().set_bus_source([](int after) { return after < 0 ? 0 : -2; });
  kcsm_->pci_block = Bytes(28 + 4 * 60, 0);
  kcsm_->pci_size = 28 + 4 * 60;
  now_ += 60;
  ASSERT_EQ(agent().poll(), 0);
  EXPECT_FALSE(exists("sysutilpci.0"));
  EXPECT_EQ(kcsm_->pci_fills, 0);
}

TEST_F(HealthEnv, APciSizeQueryThatFailsEndsTheStart) {
  kcsm_->status = 1;  // the controller is there, its command 52 is not
  EXPECT_EQ(agent().init(), -1);
  EXPECT_NE(log_.find("PCI BUS Util Size ioctl failed!"), std::string::npos);
}
}  // namespace
}  // namespace zaghealthd
