// zaghealthd: the health agent's hooks on the collector-agent skeleton.
//
//   zaghealthd [-f] [-i] [-p seconds] [-s OK|NOT_OK] [-t OK|NOT_OK] [-x arg] [-h]
//
// At least one argument is required.
#include <unistd.h>

#include <memory>

#include "framework/agent.h"
#include "framework/lib.h"
#include "server/agents/options/apply.h"
#include "server/agents/zaghealthd/health_agent.h"
#include "server/rom/rom.h"

namespace {

// Connects the health agent to the framework's start, poll and clean-up hooks, which share this
// one pointer. It stays null until init_agent has accepted the options, so the other two hooks
// check it first. The alarm is off while a hook works and is armed again only after success.
std::unique_ptr<zaghealthd::HealthAgent> health;

}  // namespace

int init_agent(int argc, char** argv) {
  ignore_peer_stop = 0;
  const torvex::server::OptionRules rules{.name = "zaghealthd"};
  const torvex::server::AgentOptions o = torvex::server::parse_agent_options(argc, argv, rules);
  if (!torvex::server::start_agent_options(o, agent != nullptr && *agent ? agent : rules.name, rules)) return -1;
  // Set only once the options are accepted; a refused start leaves it 0.
  ignore_peer_stop = o.ignore_peer_stop ? 1 : 0;
  zaghealthd::Env env;
  env.trap = [](obj_t* obj, const int* items, int n, const char* text, int id) {
    return send_trap(obj, items, n, text, id);
  };
  env.set_poll = [](unsigned seconds) { set_poll_time(seconds); };
  // Reads the global at each call, so the agent sees later changes too.
  env.poll_time = [] { return poll_time; };
  env.stopping = [] { return stop_request != 0; };
  env.debug = [] { return debug != 0; };
  rom_set_stopping([] { return stop_request != 0; });
  health = std::make_unique<zaghealthd::HealthAgent>(&obj_Q, zaghealthd::health_dir(), env);
  alarm(0);
  if (health->init() != 0) return -1;
  alarm(poll_time);
  return 0;
}

int get_data() {
  alarm(0);
  if (!health || health->poll() != 0) return -1;
  // A failed poll returns before this and leaves no alarm pending.
  alarm(poll_time);
  return 0;
}

int cleanup_agent() {
  alarm(0);
  if (health) health->cleanup();
  return 0;
}
