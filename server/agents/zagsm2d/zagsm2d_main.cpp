// zagsm2d: the management-board agent's hooks on the collector-agent skeleton.
//
//   zagsm2d [-f] [-i] [-p seconds] [-s OK|NOT_OK] [-t OK|NOT_OK] [-d OK|NOT_OK] [-h]
//
// At least one option is required. The poll period is 1 second unless -p is
// given, and never more than 60 seconds.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <memory>

#include "framework/agent.h"
#include "framework/lib.h"
#include "server/agents/options/apply.h"
#include "server/agents/zagsm2d/sm2_agent.h"
#include "server/agents/zagsm2d/sm2_relay.h"

namespace {

zagsm2d::Link board_link;
std::unique_ptr<zagsm2d::Agent> sm2;

}  // namespace

int init_agent(int argc, char** argv) {
  set_poll_time(1);
  const zagsm2d::Options o = zagsm2d::parse_options(argc, argv);
  const char* prog = agent != nullptr && *agent ? agent : zagsm2d::kOptionRules.name;
  if (!torvex::server::start_agent_options(o, prog, zagsm2d::kOptionRules)) return -1;
  if (o.verbose) board_link.verbose = *o.verbose;
  // A stop ends the board's pauses (30 s without a board, 2 min of recovery).
  zagsm2d::set_pause_stopping([] { return stop_request != 0; });

  zagsm2d::Env env;
  // The board traps are sent even when traps were switched off with -t.
  env.trap = [](obj_t* obj, const int* items, int n, const char* text, int id) {
    cfg_trap_state(0);
    return send_trap(obj, items, n, text, id);
  };
  env.set_poll = [](unsigned seconds) {
    set_poll_time(seconds);
    alarm(seconds);
  };
  env.poll_time = [] { return poll_time; };
  // The relay child: forked before the skeleton installs its signal handlers;
  // it ends with the agent (the clean-up's SIGTERM, or the parent's death)
  // and leaves through _exit, never through the agent's clean-up.
  env.start_relay = [] {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid > 0 ? static_cast<int>(pid) : 0;
    // The skeleton catches SIGINT and SIGTERM from its start on; the relay
    // is ended by them.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(0);
    if (board_link.verbose) agentlog_fprintf(stderr, "getpkt() routine is going to be called \n");
    zagsm2d::run_relay(board_link.verbose);
    _exit(0);
  };
  sm2 = std::make_unique<zagsm2d::Agent>(board_link, &obj_Q, env);
  return sm2->init();
}

int get_data() {
  alarm(0);  // a slow board is never cut short by the next poll
  const int r = sm2 ? sm2->poll() : -1;
  alarm(poll_time);
  return r;
}

int cleanup_agent() {
  alarm(0);
  if (sm2) sm2->cleanup();
  return 0;
}
