// zagstdeqd: the standard-equipment agent's hooks on the collector-agent skeleton.
//
//   zagstdeqd [-f] [-i] [-a] [-p seconds] [-s OK|NOT_OK] [-t OK|NOT_OK] [-r OK|NOT_OK] [-e n] [-o n] [-h]
//
// Starts without any option. Remote reboot is allowed unless -r says
// otherwise.
#include <unistd.h>

#include <memory>

#include "framework/agent.h"
#include "framework/lib.h"
#include "server/agents/zagstdeqd/stdeq_agent.h"
#include "server/rom/rom.h"

namespace {

// Null until init_agent builds it and again after cleanup_agent, so the later hooks test it before
// use.
std::unique_ptr<zagstdeqd::Agent> stdeq;

// A plain function, because rom_set_log takes a bare function pointer; the "%s" keeps a percent
// sign in the line from being read as a format.
void log_line(const char* line) { agentlog_fprintf(stderr, "%s", line); }

}  // namespace

int init_agent(int argc, char** argv) {
  ignore_peer_stop = 1;
  const zagstdeqd::Options o = zagstdeqd::parse_options(argc, argv);
  for (const auto& m : o.messages) agentlog_fprintf(stderr, "%s", m.c_str());
  if (o.help)
    for (const auto& l : zagstdeqd::usage_lines(agent != nullptr && *agent ? agent : "zagstdeqd"))
      agentlog_fprintf(stderr, "%s", l.c_str());
  // Messages and help are already out by now; stdeq stays null on this path.
  if (!o.run) return -1;
  if (o.poll) set_poll_time(*o.poll);
  if (o.set_state) cfg_set_state(*o.set_state);
  if (o.trap_state) cfg_trap_state(*o.trap_state);
  // Both ROM hooks go in before the agent starts, so a stop request can end the retries and pauses
  // of a ROM node that won't open.
  rom_set_log(log_line);
  rom_set_stopping([] { return stop_request != 0; });

  zagstdeqd::Env env;
  env.command = [](const std::string& command, int room) {
    std::string out(static_cast<std::size_t>(room), '\0');
    int len = room;
    process_linux_cmd(command.c_str(), out.data(), &len);
  };
  env.set_poll = [](unsigned seconds) { set_poll_time(seconds); };
  env.poll_time = [] { return poll_time; };
  env.alarm = [](unsigned seconds) { alarm(seconds); };
  // Only raises the flag; nothing is gathered inside this call.
  env.poll_now = [] { gather_data = 1; };
  env.sets_allowed = [] { return set_state == 0; };
  env.read_cmos = zagstdeqd::cmos_through_port_node;
  env.is_root = [] { return geteuid() == 0; };
  env.log = [](const std::string& line) { agentlog_fprintf(stderr, "%s", line.c_str()); };
  env.print = [](const std::string& line) {
    std::fputs(line.c_str(), stdout);
    // Flushed per line, since stdout is fully buffered when it is a pipe or a file.
    std::fflush(stdout);
  };
  env.run = zagstdeqd::run_tool;
  env.port_in = zagstdeqd::port_in_through_node;
  env.port_out = zagstdeqd::port_out_through_node;
  env.trap = send_trap;
  env.pci_config = zagstdeqd::pci_config_through_bios;
  env.pci_routing = zagstdeqd::pci_routing_through_bios;
  stdeq = std::make_unique<zagstdeqd::Agent>(&obj_Q, env);
  // The agent stays in place whatever init returns, so cleanup_agent still reaches it after a
  // failure.
  return stdeq->init(o);
}

int get_data() { return stdeq ? stdeq->poll() : 0; }

int cleanup_agent() {
  if (stdeq) stdeq->cleanup();
  // Reset leaves the pointer null: a second cleanup does nothing and a late get_data returns 0.
  stdeq.reset();
  return 0;
}
