// The rack agent: options, start-up, the poll, the clean-up, the `rev` and
// `stat` objects, the poll-frequency SET (rack_agent.cpp) and the alert
// dispatcher with its three decoders (rack_alerts.cpp). The skeleton's hooks (zagrackd_main.cpp) call it; tests
// drive it with a fake library binding and their own trap sender.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/agent.h"
#include "framework/obj.h"
#include "server/agents/options/agent_options.h"
#include "server/agents/zagrackd/rack_alerts.h"
#include "server/agents/zagrackd/rack_objects.h"
#include "server/agents/zagrackd/rack_records.h"
#include "server/agents/zagrackd/rack_view.h"

namespace zagrackd {

// The options shared with the health and management-board agents.
using Options = torvex::server::AgentOptions;
inline constexpr torvex::server::OptionRules kOptionRules{.name = "zagrackd",
                                                          .ignore_line = "  -i     : Ignore Peer stop message\n"};
Options parse_options(int argc, char** argv);

struct Env {
  TrapSender trap;
  std::function<void(unsigned seconds)> set_poll;
  std::function<unsigned()> poll_time;
  std::function<void(int ms)> sleep_ms;  // one step of the decoders' and start-up's waits
  std::function<int()> random;           // rand()
  int trace = 0;                         // -x: above 8 the object routines log trace lines
  std::function<void(const char* line)> log;  // the agent's log stream
};

// A shipped wait in milliseconds, or its test-only override `name`.
int wait_ms(const char* name, int shipped);
// The pause between two start-up attempts of the dispatch client.
int start_pause_ms();
// The pause between two starts of a lost dispatch client that were refused.
int restart_pause_ms();

class RackAgent {
 public:
  RackAgent(Q_NODE** objects, std::string dir, Env env);
  ~RackAgent();

  // Start-up after the options: fresh directory, the client (7 attempts),
  // rev, stat, one poll. 0 or -1 (also when a stop is asked for meanwhile).
  int init();
  // One poll; the seconds until the next one. While the agent is stopping
  // (or in its clean-up) it neither starts the client again nor reloads the
  // topology (the clean-up removes what that would write): it still turns
  // queued alerts into traps.
  unsigned poll();
  // The client watch, started once init has succeeded: a thread that looks
  // at the dispatch client every kWatchStepMs. A lost client (the server
  // killed, restarted or stopping: its alerts would reach nobody until the
  // next poll) is ended and started again at once, and a refused start is
  // tried again every restart_pause_ms(). A client under a segment marked
  // dead is kept: the server that counts it clears the mark and hands it
  // the alerts fetched then. The clean-up (or the destructor) ends it.
  void start_watch();
  void stop_watch();
  int cleanup();
  // SET of the poll frequency (framework action).
  int set_poll_freq(int phase, obj_t* obj, info_t* info, void* value);

  // The alert dispatcher (tests): raises delay_ms to at least 2000.
  void dispatch(const AlertRecord& alert, int& delay_ms);

  int condition() const { return condition_; }
  const RackRecords& records() const { return records_; }
  const RackView& view() const { return *view_; }
  bool client_started() const { return client_started_; }
  bool topology_stale() const { return topology_stale_; }

  static constexpr int kWatchStepMs = 100;

 private:
  // Sleeps ms in short steps, ending early once the agent is stopping.
  void pause(int ms);
  // How a failed start is tried again, for what the agent logs.
  enum class Retry { start_up, again };
  int start_client(Retry retry);
  // One line on the agent's log: "zagrackd: TEXT".
  void log(const std::string& text) const;
  // Ends the client; its alert handler and the alerts queued so far stay
  // (the clean-up's `final` end removes the handler and discards the queue).
  int stop_client(bool final = false);
  // Under client_mu_: ends a started client the library reports lost (and
  // marks the topology stale); says once when its segment is marked dead and
  // when the mark is gone. True when it ended one.
  bool end_lost_client();
  void watch();
  void trace(const char* line) const;
  int do_misc();
  int do_status();
  int rollup();
  void reload();
  void power_alert(const std::uint8_t* c, int n);
  void blade_alert(const std::uint8_t* c, int n);
  void rack_alert(const std::uint8_t* c, int n, int& delay_ms);
  void enclosure_change(const std::uint8_t* c, int n, bool inserted);
  EnclosureRecord* record_by_address(std::uint16_t address);
  Bytes<supply::kSize>* supply_by(std::uint16_t address, int bay, EnclosureRecord** owner = nullptr);
  void invalidate_component(std::uint16_t address);

  Q_NODE** objects_;
  std::string dir_;
  Env env_;
  std::unique_ptr<RackView> view_;
  RackRecords records_;
  RackObjects groups_;
  obj_t* rev_ = nullptr;
  obj_t* stat_ = nullptr;
  // The client's state and what was said of it: under client_mu_ (the
  // poll and the client watch both end and start the client).
  std::mutex client_mu_;
  std::atomic<bool> client_started_{false};
  alert_handler_t* alert_handle_ = nullptr;
  bool said_marked_ = false;
  std::atomic<bool> topology_stale_{true};
  std::thread watch_;
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool watch_stop_ = false;
  bool ending_ = false;  // the clean-up has begun
  int condition_ = 1;
  // The client start's refusal last logged (0: none since the last start);
  // under client_mu_ once the watch runs.
  int said_refusal_ = 0;
  unsigned poll_freq_ = 30;
};

}  // namespace zagrackd
