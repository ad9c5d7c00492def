// zagrackd: the rack agent's hooks on the collector-agent skeleton.
//
//   zagrackd [-f] [-i] [-p seconds] [-s OK|NOT_OK] [-t OK|NOT_OK] [-x level] [-h]
//
// At least one option is required.
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "framework/agent.h"
#include "framework/lib.h"
#include "server/agents/options/apply.h"
#include "server/agents/zagrackd/rack_agent.h"

namespace {

std::unique_ptr<zagrackd::RackAgent> rack;

}  // namespace

int init_agent(int argc, char** argv) {
  ignore_peer_stop = 0;
  const zagrackd::Options o = zagrackd::parse_options(argc, argv);
  const char* prog = agent != nullptr && *agent ? agent : zagrackd::kOptionRules.name;
  if (!torvex::server::start_agent_options(o, prog, zagrackd::kOptionRules)) return -1;
  ignore_peer_stop = o.ignore_peer_stop ? 1 : 0;
  zagrackd::Env env;
  env.trap = [](obj_t* obj, const int* items, int n, const char* text, int id) {
    return send_trap(obj, items, n, text, id);
  };
  env.set_poll = [](unsigned seconds) { set_poll_time(seconds); };
  env.poll_time = [] { return poll_time; };
  env.trace = o.trace;
  env.log = [](const char* line) { agentlog_fprintf(stderr, "%s", line); };
  zagrackd::set_rack_stopping([] { return stop_request != 0; });
  rack = std::make_unique<zagrackd::RackAgent>(&obj_Q, "rack", env);
  alarm(0);
  const int r = rack->init();
  // From here on a lost dispatch client is started again at once, not at the
  // next poll.
  if (r == 0) rack->start_watch();
  alarm(poll_time);
  return r;
}

int get_data() {
  alarm(0);
  const unsigned next = rack ? rack->poll() : poll_time;
  alarm(next);
  return 0;
}

int cleanup_agent() {
  alarm(0);
  if (rack) rack->cleanup();
  return 0;
}
