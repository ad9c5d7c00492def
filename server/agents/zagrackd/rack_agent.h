// The rack agent: options, start-up, the poll, the clean-up, the `rev` and
// `stat` objects, the poll-frequency SET (rack_agent.cpp) and the alert
// dispatcher with its three decoders (rack_alerts.cpp). The skeleton's hooks (zagrackd_main.cpp) call it; tests
// drive it with a fake library binding and their own trap sender.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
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

class RackAgent {
 public:
  RackAgent(Q_NODE** objects, std::string dir, Env env);
  ~RackAgent();

  // Start-up after the options: fresh directory, the client (7 attempts),
  // rev, stat, one poll. 0 or -1 (also when a stop is asked for meanwhile).
  int init();
  // One poll; the seconds until the next one. While the agent is stopping it
  // neither starts the client again nor reloads the topology (the clean-up
  // removes what that would write): it still turns queued alerts into traps.
  unsigned poll();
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

 private:
  // Sleeps ms in short steps, ending early once the agent is stopping.
  void pause(int ms);
  // How a failed start is tried again, for what the agent logs.
  enum class Retry { start_up, each_poll };
  int start_client(Retry retry);
  // One line on the agent's log: "zagrackd: TEXT".
  void log(const std::string& text) const;
  int stop_client();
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
  bool client_started_ = false;
  alert_handler_t* alert_handle_ = nullptr;
  bool topology_stale_ = true;
  int condition_ = 1;
  // The client start's refusal last logged (0: none since the last start).
  int said_refusal_ = 0;
  unsigned poll_freq_ = 30;
};

}  // namespace zagrackd
