// The management-board agent against the simulated board, served in this
// process through the device seam: start-up on each board class, the
// controller items, traps, condition, SETs (through the skeleton's SET
// handling) and the board transaction's retries and recovery.
#include "server/agents/zagsm2d/sm2_agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/agent.h"
#include "framework/lib.h"
#include "framework/obj.h"
#include "platform/deadline.h"
#include "platform/testing/temp_root.h"
#include "sim/simulator.h"
#include "vqxci/linux/smif.h"

// The skeleton's hooks (its SET handling is used, not its main loop).
int init_agent(int, char**) { return 0; }
int get_data() { return 0; }
int cleanup_agent() { return 0; }

namespace zagsm2d {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kJuly4 = (7u << 22) | (4u << 17) | (10u << 26);

std::string board_profile(int board_class, const char* generation, const std::string& extra = "") {
  return "[board]\nclass = " + std::to_string(board_class) + "\ngeneration = " + generation +
         "\nfirmware_date = " + std::to_string(kJuly4) + "\nfirmware_version = 0x0105\n" + extra;
}

struct Trap {
  int id;
  std::string object;
  std::vector<int> items;
  std::string text;
};

class Sm2AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TORVEX_SM2_RECOVERY_MS", "10", 1);
    setenv("TORVEX_SM2_REOPEN_MS", "10", 1);
    setenv("TORVEX_SM2_NOBOARD_MS", "10", 1);
    setenv("TORVEX_SM2_REPLY_MS", "400", 1);
  }
  void start(const std::string& profile, bool run_init = true) {
    sim_ = std::make_unique<torvex::sim::Simulator>(torvex::sim::Profile::parse(profile),
                                                    std::vector<std::string>{"board"});
    sim_->start();
    fs::create_directories(registry_root_path());
    ASSERT_EQ(chdir(registry_root_path()), 0);
    link_ = Link{};
    Env env;
    env.trap = [this](obj_t* obj, const int* items, int n, const char* text, int id) {
      traps_.push_back({id, obj ? obj->name : "", std::vector<int>(items, items + n), text});
      return 0;
    };
    env.set_poll = [this](unsigned s) { poll_ = s; };
    env.poll_time = [this] { return poll_; };
    env.command_line = [](const char* command, int) -> std::optional<std::string> {
      return std::string(command)[0] == 'h' ? "sim-host.example\n" : "5.0.0\n";
    };
    agent_ = std::make_unique<Agent>(link_, &obj_Q, env);
    if (run_init) {
      ASSERT_EQ(agent_->init(), 0);
    }
  }
  void TearDown() override {
    if (agent_) agent_->cleanup();
    agent_.reset();
    if (sim_) sim_->stop();
    chdir("/");
  }

  std::string ctl(std::vector<std::string> args) { return sim_->run_command(args); }
  std::string show() { return ctl({"show", "board"}); }
  int log_count(const std::string& text) {
    const std::string log = ctl({"board", "log"});
    int n = 0;
    for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
  }

  static std::string value(const std::string& file, const std::string& item) {
    obj_t* obj = get_obj(file.c_str());
    if (obj == nullptr) return "<no file " + file + ">";
    const int i = get_item_num(item.c_str(), obj);
    std::string v = "<no item>";
    if (i >= 0) {
      const info_t& info = obj->info()[i];
      if (info.type == ITEM_STRING) {
        v = std::string(info.value(), strnlen(info.value(), info.size));
      } else if (info.type == ITEM_RAW || info.type == ITEM_IPADDR) {
        v.clear();
        for (int k = 0; k < info.size; ++k) v += (k ? " " : "") + std::to_string(uint8_t(info.value()[k]));
      } else {
        std::int32_t n;
        std::memcpy(&n, info.value(), 4);
        v = std::to_string(n);
      }
    }
    free_obj(obj);
    return v;
  }
  static std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(kRegistryDir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A SET through the skeleton: the check phase, then the apply phase.
  int set(const std::string& object, int item, const void* value, unsigned length) {
    std::vector<char> rec(REC_VALUE_OFFSET + length + 1, 0);
    auto* s = reinterpret_cast<set_t*>(rec.data());
    std::snprintf(s->name, sizeof s->name, "%s", object.c_str());
    s->item_count = static_cast<std::uint32_t>(item);
    s->data_size = length;
    std::memcpy(set_value(s), value, length);
    for (unsigned phase : {SET_PHASE_CHECK, SET_PHASE_APPLY}) {
      s->id = phase;
      if (do_set(s, static_cast<int>(length)) != 0) return -1;
    }
    return 0;
  }
  int set_int(const std::string& object, int item, std::int32_t v) { return set(object, item, &v, 4); }
  // One request of `command` through the board transaction on descriptor fd,
  // with room for a reply of `room` bytes: its result, and the reply's length
  // in *got. seq and reserved fill the request's two spare words (the
  // channel path clears them).
  int request(std::uint16_t command, int fd, std::size_t room = 100, int* got = nullptr, std::uint8_t seq = 0,
              std::uint8_t reserved = 0) {
    std::uint8_t req[8] = {8, 0, seq, seq, static_cast<std::uint8_t>(command), static_cast<std::uint8_t>(command >> 8),
                           reserved, 0};
    std::vector<std::uint8_t> reply(room);
    ioctl_arg_type a{};
    a.in_cmd = req;
    a.cmd_length = 8;
    a.resp_cmd = reply.data();
    a.resp_length = static_cast<std::uint16_t>(room);
    const int r = sm2_ioctl(link_, fd, RJB_SENDPKT, &a);
    if (got) *got = a.resp_length;
    return r;
  }
  int set_text(const std::string& object, int item, const std::string& v) {
    return set(object, item, v.c_str(), static_cast<unsigned>(v.size()));
  }
  std::vector<int> trap_ids() {
    std::vector<int> ids;
    for (const auto& t : traps_) ids.push_back(t.id);
    return ids;
  }

  torvex::testing::TempRoot root_;
  std::unique_ptr<torvex::sim::Simulator> sim_;
  Link link_;
  std::unique_ptr<Agent> agent_;
  std::vector<Trap> traps_;
  unsigned poll_ = 30;
};

// The show text's line that begins with `key`.
std::string line_of(const std::string& text, const std::string& key) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind(key, 0) == 0) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

TEST_F(Sm2AgentTest, StartsOnEveryBoardClass) {
  const int year = [] {
    std::time_t now = std::time(nullptr);
    std::tm lt{};
    localtime_r(&now, &lt);
    return lt.tm_year + 1900;
  }();
  struct Case {
    const char* name;
    std::string profile;
    int board_class, generation;
    const char* rom_date;
    const char* model;
    const char* video;          // 1 on an extended board
    const char* driver_name;    // common row 2
    int clock_offset;           // -1: the clock is not set
    std::vector<std::string> files;
  } cases[] = {
      // Extended boards have no communication rows; tvb boards their NIC rows.
      {"class 4 tvb", board_profile(4, "tvb"), 4, kTvb, "07/04/2010", "6", "1", "vqxrid", year - 2000,
       {"common.1", "common.2", "ctlr", "entries", "misc", "niccfg.2", "nicstat.2"}},
      // A pzk board's 60-byte status answer carries no class byte: detection
      // reports class 0 with the event device open, served as classes 3 and 4.
      {"class 3 pzk", board_profile(3, "pzk"), 0, kPzk, "07/04/2000", "2", "2", "vqxrid", year - 1990,
       {"comm.1", "comm.2", "common.1", "common.2", "ctlr", "entries", "misc"}},
      {"class 5", board_profile(5, "tvb"), 5, kTvb, "07/04/2000", "5", "1", "", -1,
       {"common.1", "common.2", "ctlr", "entries", "misc", "niccfg.2", "nicstat.2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    traps_.clear();
    obj_Q = nullptr;
    start(c.profile);
    EXPECT_EQ(link_.board_class, c.board_class);
    EXPECT_EQ(link_.generation, c.generation);
    EXPECT_EQ(files(), c.files);
    EXPECT_EQ(value("krjb/ctlr", "vqxSm2CntlrRomDate"), c.rom_date);
    EXPECT_EQ(value("krjb/ctlr", "vqxSm2CntlrRomRevision"), "1.05");
    EXPECT_EQ(value("krjb/ctlr", "vqxSm2CntlrModel"), c.model);
    EXPECT_EQ(value("krjb/ctlr", "vqxSm2CntlrVideoStatus"), c.video);
    EXPECT_EQ(value("krjb/ctlr", "vqxSm2CntlrInterfaceStatus"), "2");
    EXPECT_EQ(value("krjb/ctlr", "vqxSm2CntlrBoardSerialNumber"), "TVXSIM000001");
    EXPECT_EQ(value("krjb/misc", "vqxSm2MibRevMajor"), "1");
    EXPECT_EQ(value("krjb/misc", "vqxSm2MibRevMinor"), "6");
    EXPECT_EQ(value("krjb/misc", "vqxSm2MibCondition"), "2");
    EXPECT_EQ(value("krjb/misc", "vqxSm2OsCommonPollFreq"), "30");
    EXPECT_EQ(value("krjb/common.1", "vqxSm2OsCommonModuleName"), "Torvex Remote Vistrel Board Agent");
    EXPECT_EQ(value("krjb/common.1", "vqxSm2OsCommonModuleVersion"), "5.0.0");
    EXPECT_EQ(value("krjb/common.1", "vqxSm2OsCommonModuleDate"), "7 206 1 23 0 0 0");
    EXPECT_EQ(value("krjb/common.2", "vqxSm2OsCommonModuleIndex"), "2");
    EXPECT_EQ(value("krjb/common.2", "vqxSm2OsCommonModuleName"), c.driver_name);
    const std::string board = show();
    if (c.clock_offset >= 0) {
      EXPECT_NE(line_of(board, "interface word").find("0x00000015"), std::string::npos) << board;
      EXPECT_NE(line_of(board, "clock").find("year offset " + std::to_string(c.clock_offset) + " "),
                std::string::npos)
          << board;
      EXPECT_EQ(value("krjb/common.2", "vqxSm2OsCommonModuleVersion"), "1.0.0");
    } else {
      EXPECT_EQ(line_of(board, "clock"), "clock not set");
      // A channel board gets the host's name (newline kept) on the first poll.
      EXPECT_NE(board.find("server name \"sim-host.example\n\" system id \"\""), std::string::npos) << board;
    }
    EXPECT_TRUE(traps_.empty());
    ASSERT_EQ(agent_->poll(), 0);
    agent_->cleanup();
    EXPECT_FALSE(fs::exists(kRegistryDir)) << "the directory goes with the objects";
    agent_.reset();
    sim_->stop();
    sim_.reset();
  }
}

TEST_F(Sm2AgentTest, CommunicationRowsAndTheEventLog) {
  start(board_profile(3, "pzk", "event = first\nevent = second\nevent = third\n"));
  EXPECT_EQ(value("krjb/comm.1", "vqxSm2CommBaudRate"), "2400");
  EXPECT_EQ(value("krjb/comm.1", "vqxSm2CommParity"), "3");
  EXPECT_EQ(value("krjb/comm.1", "vqxSm2CommPortInit"), "NULL");
  EXPECT_EQ(value("krjb/comm.2", "vqxSm2CommType"), "3");
  EXPECT_EQ(value("krjb/comm.2", "vqxSm2CommModemInit"), "AT&F1E0");
  EXPECT_EQ(value("krjb/entries", "vqxSm2EventTotalEntries"), "3");
  EXPECT_EQ(value("krjb/event.0", "vqxSm2EventLogMessage"), "third") << "newest first";
  EXPECT_EQ(value("krjb/event.2", "vqxSm2EventLogMessage"), "first");
  EXPECT_EQ(value("krjb/event.2", "vqxSm2EventLogNumber"), "1");

  // Nothing changed: one one-entry request per poll.
  ctl({"board", "clear-log"});
  ASSERT_EQ(agent_->poll(), 0);
  EXPECT_EQ(log_count("cmd 15 len 14"), 1);

  // The log grows from 3 to 4: rows 0 to 3 in the reply's order.
  ctl({"board", "event", "add", "fourth"});
  ASSERT_EQ(agent_->poll(), 0);
  EXPECT_EQ(value("krjb/entries", "vqxSm2EventTotalEntries"), "4");
  EXPECT_EQ(value("krjb/event.0", "vqxSm2EventLogMessage"), "fourth");
  EXPECT_EQ(value("krjb/event.3", "vqxSm2EventLogMessage"), "first");

  // A SET of 5 is refused; 0 clears the log with a write-back carrying 0x0200.
  EXPECT_EQ(set_int("krjb/entries", 0, 5), -1);
  ctl({"board", "clear-log"});
  ASSERT_EQ(set_int("krjb/entries", 0, 0), 0);
  EXPECT_EQ(log_count("event log cleared"), 1);
  EXPECT_EQ(value("krjb/entries", "vqxSm2EventTotalEntries"), "0");
  EXPECT_EQ(files(), (std::vector<std::string>{"comm.1", "comm.2", "common.1", "common.2", "ctlr", "entries",
                                               "misc"}));
  // An empty log is a good poll.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(agent_->poll(), 0) << i;
  ctl({"board", "event", "add", "again"});
  ASSERT_EQ(agent_->poll(), 0);
  EXPECT_EQ(value("krjb/event.0", "vqxSm2EventLogMessage"), "again");
}

TEST_F(Sm2AgentTest, TvbCardRowAndBoardNic) {
  // A tvb board that is not extended (its status names no known class):
  // the PCMCIA card of instance 3 gives comm.2 only.
  start(board_profile(3, "tvb", "rjbclass = 7\npcmcia_instance = 3\nnic_ip = 192.168.2.1\n"));
  EXPECT_EQ(link_.board_class, 0);
  EXPECT_FALSE(agent_->extended_board());
  EXPECT_EQ(files(), (std::vector<std::string>{"comm.2", "common.1", "common.2", "ctlr", "entries", "misc",
                                               "niccfg.2", "nicstat.2"}));
  EXPECT_EQ(value("krjb/comm.2", "vqxSm2CommPort"), "2");
  EXPECT_EQ(value("krjb/comm.2", "vqxSm2CommPcmciaModel"), "Simulated PCMCIA V.90 modem card");
  EXPECT_EQ(value("krjb/niccfg.2", "vqxSm2NicIpAddress"), "192 168 2 1");
  EXPECT_EQ(value("krjb/niccfg.2", "vqxSm2NicRjbFullQualDnsName"), "") << "not extended";
  EXPECT_EQ(value("krjb/niccfg.2", "vqxSm2NicSpeed"), "100");
  EXPECT_EQ(value("krjb/nicstat.2", "vqxSm2NicXmitBytes"), "123456");

  // The board NIC condition turns 3: niccfg.2 is rewritten at once, the
  // board's condition follows at the next poll.
  EXPECT_EQ(value("krjb/misc", "vqxSm2MibCondition"), "2");
  ctl({"board", "set", "nic_condition", "3"});
  ASSERT_EQ(agent_->poll(), 0);
  EXPECT_EQ(value("krjb/niccfg.2", "vqxSm2NicCondition"), "3");
  ASSERT_EQ(agent_->poll(), 0);
  EXPECT_EQ(value("krjb/misc", "vqxSm2MibCondition"), "3");
  ctl({"board", "set", "nic_condition", "2"});
  ASSERT_EQ(agent_->poll(), 0);
  ASSERT_EQ(agent_->poll(), 0);
  EXPECT_EQ(value("krjb/misc", "vqxSm2MibCondition"), "2");
}

TEST_F(Sm2AgentTest, NoBoardAndUnknownGeneration) {
  start("[board]\nclass = 0\n", false);
  EXPECT_EQ(agent_->init(), -1) << "no board";
  agent_.reset();
  sim_->stop();
  obj_Q = nullptr;
  start(board_profile(4, "tvb", "fwflags = none\n"), false);
  EXPECT_EQ(agent_->init(), -1) << "firmware flags naming no generation";
  agent_.reset();
  sim_->stop();
  obj_Q = nullptr;
  start(board_profile(4, "tvb", "fwflags = both\n"));
  EXPECT_EQ(link_.generation, kTvb);
}

// Without a board the start-up pauses (30 s) before it gives up; a stop asked
// for ends that pause, and so the start.
TEST_F(Sm2AgentTest, AStopEndsTheNoBoardPause) {
  setenv("TORVEX_SM2_NOBOARD_MS", "600000", 1);
  start("[board]\nclass = 0\n", false);
  set_pause_stopping([] { return true; });
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> result = done->get_future();
  // Detached: without the stop it would sleep the whole pause.
  std::thread([this, done] { done->set_value(agent_->init()); }).detach();
  const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  set_pause_stopping(nullptr);
  ASSERT_TRUE(ended) << "the pause without a board did not end on a stop";
  EXPECT_EQ(result.get(), -1);
}

TEST_F(Sm2AgentTest, ControllerTrapsAndCondition) {
  start(board_profile(3, "pzk", "post_errcode = 5\n"));
  // Self-test errors present at start: one 9005 on the first poll, with item 8.
  ASSERT_EQ(trap_ids(), std::vector<int>{9005});
  EXPECT_EQ(traps_[0].object, "krjb/ctlr");
  EXPECT_EQ(traps_[0].items, std::vector<int>{kSelfTestErrors});
  EXPECT_EQ(value("krjb/misc", "vqxSm2MibCondition"), "3");
  traps_.clear();

  ASSERT_EQ(agent_->poll(), 0);
  EXPECT_TRUE(traps_.empty()) << "nothing changed";
  ctl({"board", "set", "post_errcode", "9"});
  ASSERT_EQ(agent_->poll(), 0);
  EXPECT_EQ(trap_ids(), std::vector<int>{9005}) << "a change to another non-zero value";
  ctl({"board", "set", "post_errcode", "0"});
  ASSERT_EQ(agent_->poll(), 0);
  EXPECT_EQ(value("krjb/misc", "vqxSm2MibCondition"), "2") << "recovered: ok again";
  traps_.clear();

  // The battery fails between two polls: 9004 once, degraded.
  ctl({"board", "set", "cable_status", "0x8000"});
  ASSERT_EQ(agent_->poll(), 0);
  ASSERT_EQ(agent_->poll(), 0);
  EXPECT_EQ(trap_ids(), std::vector<int>{9004});
  EXPECT_EQ(value("krjb/ctlr", "vqxSm2CntlrBatteryStatus"), "3");
  EXPECT_EQ(value("krjb/misc", "vqxSm2MibCondition"), "3");
  ctl({"board", "set", "cable_status", "0x4064"});
  ASSERT_EQ(agent_->poll(), 0);
  EXPECT_EQ(trap_ids(), (std::vector<int>{9004, 9007}));
  traps_.clear();

  // Keyboard cable off (sw bit 0x20 cleared) and the bad-login bit set: the
  // agent clears the bit with a write-back and sends 9003 with item 13.
  ctl({"board", "set", "status_word", "0x0059"});
  ctl({"board", "set", "badlogin_thresh", "7"});
  ASSERT_EQ(agent_->poll(), 0);
  EXPECT_EQ(trap_ids(), (std::vector<int>{9003, 9008}));
  EXPECT_EQ(traps_[0].items, std::vector<int>{kBadLoginThresh});
  EXPECT_EQ(value("krjb/ctlr", "vqxSm2CntlrBadLoginAttemptsThresh"), "7");
  EXPECT_NE(line_of(show(), "status word").find("0x0019"), std::string::npos) << show();
  EXPECT_EQ(log_count("write-back 60 bytes: status 0x0019"), 1);
}

TEST_F(Sm2AgentTest, BoardThatStopsAnsweringEndsThePoll) {
  for (const char* profile_class : {"3", "5"}) {
    SCOPED_TRACE(profile_class);
    obj_Q = nullptr;
    traps_.clear();
    start(board_profile(std::atoi(profile_class), "tvb"));
    // The next status request is answered, everything after it fails.
    ctl({"board", "after", "1", "fail"});
    EXPECT_EQ(agent_->poll(), -1);
    EXPECT_EQ(trap_ids(), std::vector<int>{9006});
    EXPECT_EQ(value("krjb/ctlr", "vqxSm2CntlrInterfaceStatus"), "3");
    EXPECT_EQ(value("krjb/misc", "vqxSm2MibCondition"), "4");
    agent_->cleanup();
    agent_.reset();
    sim_->stop();
    sim_.reset();
  }
}

TEST_F(Sm2AgentTest, ControllerSets) {
  start(board_profile(3, "pzk"));
  const std::string c = "krjb/ctlr";
  // Battery enabled: 3 while 2 clears bit 0x0001; 2 while 2 is refused.
  EXPECT_EQ(value(c, "vqxSm2CntlrBatteryEnabled"), "2");
  EXPECT_EQ(set_int(c, kBatteryEnabled, 2), -1);
  ASSERT_EQ(set_int(c, kBatteryEnabled, 3), 0);
  EXPECT_EQ(value(c, "vqxSm2CntlrBatteryEnabled"), "3");
  EXPECT_NE(line_of(show(), "status word").find("0x00B8"), std::string::npos) << show();
  ASSERT_EQ(agent_->poll(), 0);
  EXPECT_EQ(value(c, "vqxSm2CntlrBatteryEnabled"), "3");
  // Alert status 2 -> 3 is refused while it is 3; pending alerts only 4.
  EXPECT_EQ(value(c, "vqxSm2CntlrAlertStatus"), "3");
  EXPECT_EQ(set_int(c, kAlertStatus, 3), -1);
  ASSERT_EQ(set_int(c, kAlertStatus, 2), 0);
  EXPECT_EQ(set_int(c, kPendingAlerts, 3), -1);
  ASSERT_EQ(set_int(c, kPendingAlerts, 4), 0);
  EXPECT_NE(line_of(show(), "status word").find("0x00BE"), std::string::npos) << show();

  // A write-back the board answers with an error reply refuses the SET.
  ctl({"board", "error-for", "3", "5"});
  EXPECT_EQ(set_int(c, kBatteryEnabled, 2), -1);
  EXPECT_EQ(value(c, "vqxSm2CntlrBatteryEnabled"), "3");
  ctl({"board", "error-for", "3", "0"});

  // System id: digits reach bytes 62-71 zero-filled; a letter is refused.
  ASSERT_EQ(set_text(c, kSystemId, "12345"), 0);
  EXPECT_EQ(line_of(show(), "server name"), "server name \"\" system id \"12345\"");
  EXPECT_EQ(set_text(c, kSystemId, "12a"), -1);
  ASSERT_EQ(set_text(c, kSystemId, "12345678901"), 0);
  EXPECT_EQ(line_of(show(), "server name"), "server name \"\" system id \"1234567890\"");
  ASSERT_EQ(agent_->poll(), 0);
  EXPECT_EQ(value(c, "vqxSm2CntlrSystemId"), "123456789") << "the poll shows 9 characters";
  ctl({"board", "error-for", "5", "1"});
  EXPECT_EQ(set_text(c, kSystemId, "777"), -1) << "set request answered with an error reply";
  ctl({"board", "error-for", "5", "0"});

  // Cold reboot is refused; action 1 resets the event-device board.
  EXPECT_EQ(set_int(c, kColdReboot, 1), -1);
  EXPECT_EQ(set_int(c, kAction, static_cast<std::int32_t>(0x80000006)), -1);
  ASSERT_EQ(set_int(c, kAction, 1), 0);
  EXPECT_NE(line_of(show(), "krid resets").find("krid resets 1 "), std::string::npos) << show();
  ASSERT_EQ(set_int(c, kAction, static_cast<std::int32_t>(0x80000002)), 0) << "accepted, nothing changes";

  // Poll frequency: 1 to 60.
  for (std::int32_t bad : {61, 0, -1}) EXPECT_EQ(set_int("krjb/misc", 3, bad), -1) << bad;
  ASSERT_EQ(set_int("krjb/misc", 3, 60), 0);
  EXPECT_EQ(poll_, 60u);
  EXPECT_EQ(value("krjb/misc", "vqxSm2OsCommonPollFreq"), "60");
}

TEST_F(Sm2AgentTest, ChannelBoardActions) {
  start(board_profile(5, "tvb", "snmp_flags = 1\nsecurity_switch = 1\n"));
  const std::string c = "krjb/ctlr";
  EXPECT_EQ(value(c, "vqxSm2CntlrAction"), std::to_string(action_from_flags(1)));
  EXPECT_EQ(value(c, "vqxSm2CntlrlMXSecurityOverrideSwitchState"), "2");
  EXPECT_EQ(value(c, "vqxSm2CntlrAlertStatus"), "1");
  // Flag bit 0 already set: the configuration goes back unchanged.
  ASSERT_EQ(set_int(c, kAction, static_cast<std::int32_t>(0x80000002)), 0);
  EXPECT_EQ(log_count("flags 0x00000001 -> 0x00000001"), 1);
  EXPECT_EQ(value(c, "vqxSm2CntlrAction"), std::to_string(action_from_flags(1)));
  ASSERT_EQ(set_int(c, kAction, static_cast<std::int32_t>(0x80000004)), 0);
  EXPECT_EQ(log_count("flags 0x00000001 -> 0x00000000"), 1);
  EXPECT_EQ(value(c, "vqxSm2CntlrAction"), std::to_string(action_from_flags(0)));
  EXPECT_EQ(set_int(c, kAction, static_cast<std::int32_t>(0x80000018)), -1);
  // Reset: command 0x17 with the confirmation text.
  ASSERT_EQ(set_int(c, kAction, 1), 0);
  EXPECT_EQ(log_count("board reset by command 0x17"), 1);
  // An error reply on the channel is not detected: counted good.
  ctl({"board", "error", "9"});
  EXPECT_EQ(agent_->poll(), 0);
  ctl({"board", "error", "0"});
}

TEST_F(Sm2AgentTest, TransactionRetriesAndRecovery) {
  start(board_profile(4, "tvb"));
  auto status = [this] { return request(SMIF_CMD_STATUS, link_.krid_fd); };
  struct {
    const char* name;
    std::vector<std::string> knob;
    int result;
  } cases[] = {
      {"busy four times, then answered", {"board", "busy", "4"}, 1},
      {"busy five times: recovery, interface back", {"board", "busy", "5"}, 2},
      {"error reply", {"board", "error-for", "2", "7"}, 2},
  };
  for (const auto& c : cases) {
    ctl(c.knob);
    EXPECT_EQ(status(), c.result) << c.name;
    ctl({"board", "error-for", "2", "0"});
  }
  EXPECT_NE(line_of(show(), "interface word").find("0x00000055"), std::string::npos) << "0x40 after the recovery";

  // Error code 62 counts as good on the NIC statistics reply only.
  auto nic = [this](std::uint16_t command) { return request(command, link_.krid_fd, 156); };
  for (std::uint16_t command : {SMIF_CMD_NIC_STATS, SMIF_CMD_NIC_SETTINGS}) {
    sim_->run_command({"board", "error-for", std::to_string(command), "62"});
    EXPECT_EQ(nic(command), command == SMIF_CMD_NIC_STATS ? 1 : 2) << command;
  }

  // A board that fails with the interface too: the transaction fails.
  ctl({"board", "fail", "on"});
  EXPECT_EQ(status(), 0);
  ctl({"board", "fail", "off"});
}

// A SET's exchange is served under its answer's deadline: a board that does
// not answer is not given the recovery's pause (the next poll recovers it),
// and nothing is sent once the deadline has passed.
TEST_F(Sm2AgentTest, ASetsExchangeEndsByItsAnswersDeadline) {
  setenv("TORVEX_SM2_RECOVERY_MS", "5000", 1);
  start(board_profile(4, "tvb"));
  auto status = [this] { return request(SMIF_CMD_STATUS, link_.krid_fd); };
  const std::string word = line_of(show(), "interface word");
  ctl({"board", "busy", "5"});
  {
    torvex::answer_deadline by(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    EXPECT_EQ(status(), 0) << "failed without the recovery";
  }
  EXPECT_EQ(line_of(show(), "interface word"), word) << "the interface left to the next poll";
  ctl({"board", "clear-log"});
  {
    torvex::answer_deadline by(std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
    EXPECT_EQ(status(), 0);
  }
  EXPECT_EQ(log_count("cmd 2 "), 0) << "nothing sent past the deadline";
  EXPECT_EQ(status(), 1) << "outside a SET the exchange is as before";
  EXPECT_EQ(log_count("cmd 2 "), 1);
}

TEST_F(Sm2AgentTest, ChannelReopenAfterAdapterResetAndSilence) {
  start(board_profile(5, "tvb"));
  auto status = [this] {
    int got = 0;
    const int r = request(SMIF_CMD_STATUS, -1, 100, &got, 0x34, 0x56);
    return std::make_pair(r, got);
  };
  ctl({"board", "clear-log"});
  ctl({"board", "reset"});
  EXPECT_EQ(status(), std::make_pair(1, 100)) << "reopened and sent again";
  EXPECT_EQ(link_.board_class, 5);
  EXPECT_EQ(log_count("channel: cmd 2 "), 1) << "the old channel never saw it";

  ctl({"board", "silent", "on"});
  EXPECT_EQ(status(), std::make_pair(0, 0)) << "bounded wait";
  ctl({"board", "silent", "off"});
  EXPECT_EQ(status(), std::make_pair(1, 100));
}

}  // namespace
}  // namespace zagsm2d
