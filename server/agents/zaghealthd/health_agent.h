// The health agent: start-up with the driver's nodes and its probe, the poll
// in its fixed order of modules, the agent's own objects (OsCommon,
// OsCommonModule.0, health, health_rev), the condition roll-up and the
// clean-up. The skeleton's hooks (zaghealthd_main.cpp) call it; tests drive
// it with their own trap sender and stand-in nodes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/obj.h"

namespace zaghealthd {

class AsrModule;
class PostModule;
class CritLogModule;
class CorrLogModule;
class EventLogModule;
class EnvModule;
class UtilModule;

using TrapSender = std::function<int(obj_t* obj, const int* items, int count, const char* text, int id)>;

struct Env {
  TrapSender trap;
  std::function<void(unsigned seconds)> set_poll;
  std::function<unsigned()> poll_time;
  std::function<void(int ms)> sleep_ms;        // the node-open retries' pauses
  std::function<void(const char* line)> log;  // the agent's log stream (standard error)
  // True once the agent was asked to stop: a start still waiting for the
  // driver gives up (null: never).
  std::function<bool()> stopping;
  std::function<std::int64_t()> now;          // seconds of a steady clock (the bus figures)
  // True while the skeleton's debug flag is on: trace lines are printed
  // then only (null: never).
  std::function<bool()> debug;
};

// Descriptors of the health driver's nodes (-1: not open).
struct Nodes {
  int krom = -1, kcsm = -1, kecc = -1, kasr = -1, kevt = -1, kdt = -1;
};

// A command on the driver's krom node, as dev_ioctl answers it.
using KromCall = std::function<int(unsigned long cmd, void* arg)>;

// What get_driver_variables learnt of the driver at start-up.
struct DriverVariables {
  std::uint32_t event_log_present = 0;
  std::uint32_t controller_status = 0;
  int controller_present = 0;
  std::uint32_t controller_state = 0;  // kcsm 54
  std::array<std::uint8_t, 16> fan_config{};
  int temperature_probe = -1, fan_probe = -1, power_supply_probe = -1;
  int power_supply_reprobes = 0;
};

// Roll-up slots: one per reporting group.
enum Slot { kCritLog = 0, kCorrLog, kAsr, kThermal, kFtps, kPost, kEventLog, kSlots };

// The worst of the slots (0 and 1 change nothing): 1 when none holds 2, 3 or 4.
int rollup(const std::array<int, kSlots>& slots);

class HealthAgent {
 public:
  HealthAgent(Q_NODE** objects, std::string dir, Env env);
  ~HealthAgent();

  // Start-up after the options: fresh directory, nodes, driver probe,
  // start-up objects, one poll. 0 or -1.
  int init();
  // One poll: the modules in their fixed order. 0, or -1 when a module failed.
  int poll();
  // One last poll (after a completed start), nodes closed, the directory
  // (and an empty registry root) removed.
  int cleanup();

  // Stores condition in slot and rewrites `health` with the roll-up; -1 when
  // the object is not in the queue.
  int update_health_condition(int condition, int slot);
  // The roll-up pattern of a module: conditions 1, 3 and 4 every poll, 2
  // only after a poll that was not ok (*was_ok keeps the module's state).
  void report_condition(int condition, int slot, bool* was_ok);
  // SET of vqxHeOsCommonPollFreq.
  int set_poll_freq(int phase, obj_t* obj, info_t* info, void* value);
  // Processors past their corrected-error threshold, by (slot, socket), for
  // the standard-equipment agent: written into the shared segment only while
  // it has taken the previous marks (then handed over); nothing without it.
  void post_cpu_marks(const std::vector<std::pair<int, int>>& marks);
  void log_line(const char* line) const { log(line); }
  // A trace line (standard output), printed only at the debug level.
  void trace(const char* line) const;

  // The ROM's memory configuration (record 12): type code and the
  // error-count threshold.
  int memory_type() const { return memory_type_; }
  int memory_threshold() const { return memory_threshold_; }

  const Nodes& nodes() const { return nodes_; }
  // True when the node opened with the others: open now, or closed for a
  // driver that did not answer (the next request opens it again).
  bool has_node(int Nodes::*node) const { return nodes_.*node >= 0 || driver_away_; }
  // A command on one of the driver's nodes (`&Nodes::kdt` ...), answered as
  // dev_ioctl answers it; -1 with EBADF when the node did not open with the
  // others. When the driver was restarted since the nodes were opened (the
  // request fails with ENODEV), every node is opened again and the request
  // is made once more (dev_request_reopening): the new driver answers it. A
  // driver not back (its krom node does not open: during a poll after the
  // start's six tries, else after one) leaves every node closed and the
  // request fails with ENODEV; the next request on any route (a poll, a SET)
  // opens them again, so a driver back by then is served. A poll that fails
  // so says in the log that the driver is not back: the agent ends.
  int ioctl(int Nodes::*node, unsigned long cmd, void* arg);
  int ioctl(int Nodes::*node, unsigned long cmd, unsigned long arg);
  KromCall krom() {
    return [this](unsigned long cmd, void* arg) { return ioctl(&Nodes::krom, cmd, arg); };
  }
  // How many times the nodes were opened again for a restarted driver: what
  // was read of the old driver (its event counts, its variables) is read
  // afresh after a change.
  unsigned driver_restarts() const { return driver_restarts_; }
  const DriverVariables& driver() const { return driver_; }
  const std::string& dir() const { return dir_; }
  Q_NODE** objects() const { return objects_; }
  const Env& env() const { return env_; }
  // An object of the agent by its name in the directory ("asr", "postmsg.2").
  obj_t* find(const std::string& leaf) const;
  AsrModule& asr() { return *asr_; }
  PostModule& post() { return *post_; }
  CorrLogModule& corr_log() { return *corr_; }
  CritLogModule& crit_log() { return *crit_; }
  EventLogModule& event_log() { return *events_; }
  EnvModule& environment() { return *envmod_; }
  UtilModule& utilisation() { return *util_; }

 private:
  int poll_modules();
  // krom tried up to `attempts` times (its failure logged when log_absence),
  // then the other nodes once each. 0, or -1 without krom.
  int open_nodes(int attempts, bool log_absence);
  // Every node opened again after the driver's restart or absence; krom's
  // descriptor when its open succeeded, else -1 (then every node stays
  // closed and the driver counts as away).
  int reopen_nodes();
  void close_nodes();
  long long node_request(int Nodes::*node, const std::function<long long(int)>& request);
  // The driver variables read again when the nodes were reopened since.
  void after_driver_restart();
  void get_driver_variables();
  int create_common();
  int create_health();
  int irc_init();
  void log(const char* line) const;
  bool stopping() const { return env_.stopping && env_.stopping(); }

  Q_NODE** objects_;
  std::string dir_;  // the registry directory, "<root>/.../registry/health"
  Env env_;
  Nodes nodes_;
  DriverVariables driver_;
  std::array<int, kSlots> slots_{};
  int memory_type_ = 0, memory_threshold_ = 5;
  bool started_ = false;  // init() completed
  bool polling_ = false;      // inside poll()
  bool poll_waited_ = false;  // this poll waited for the driver in vain
  // The nodes were closed for a driver that did not answer: the next request
  // opens them again (the driver's absence logged once).
  bool driver_away_ = false;
  unsigned driver_restarts_ = 0, restarts_seen_ = 0;
  std::unique_ptr<AsrModule> asr_;
  std::unique_ptr<PostModule> post_;
  std::unique_ptr<CritLogModule> crit_;
  std::unique_ptr<CorrLogModule> corr_;
  std::unique_ptr<EventLogModule> events_;
  std::unique_ptr<EnvModule> envmod_;
  std::unique_ptr<UtilModule> util_;
};

// The path of the health directory under the system root.
std::string health_dir();

}  // namespace zaghealthd
