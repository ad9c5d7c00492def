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
#include "server/agents/zagrackd/rack_agent.h"

namespace {

std::unique_ptr<zagrackd::RackAgent> rack;

void print_usage(const char* prog) {
  const char* lines[] = {"  -p arg : Poll frequency (in seconds)\n", "  -i     : Ignore Peer stop message\n",
                         "  -s arg : Configure MIB item 'sets':\n", "             OK     - enable sets\n",
                         "             NOT_OK - disable sets\n", "  -t arg : Configure traps:\n",
                         "             OK     - enable traps\n", "             NOT_OK - disable traps\n"};
  agentlog_fprintf(stderr, "USAGE %s: \n", prog);
  for (const char* l : lines) agentlog_fprintf(stderr, "%s", l);
}

}  // namespace

int init_agent(int argc, char** argv) {
  const zagrackd::Options o = zagrackd::parse_options(argc, argv);
  const char* prog = agent != nullptr && *agent ? agent : "zagrackd";
  for (std::size_t i = 0; i < o.messages.size(); ++i) {
    agentlog_fprintf(stderr, "%s", o.messages[i].c_str());
    if (i == 0 && o.help) print_usage(prog);
  }
  if (o.help && o.messages.empty()) print_usage(prog);
  if (!o.run) return -1;
  ignore_peer_stop = o.ignore_peer_stop ? 1 : 0;
  if (o.poll) set_poll_time(*o.poll);
  if (o.set_state) cfg_set_state(*o.set_state);
  if (o.trap_state) cfg_trap_state(*o.trap_state);
  zagrackd::Env env;
  env.trap = [](obj_t* obj, const int* items, int n, const char* text, int id) {
    return send_trap(obj, items, n, text, id);
  };
  env.set_poll = [](unsigned seconds) { set_poll_time(seconds); };
  env.poll_time = [] { return poll_time; };
  rack = std::make_unique<zagrackd::RackAgent>(&obj_Q, "rack", env);
  alarm(0);
  const int r = rack->init();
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
