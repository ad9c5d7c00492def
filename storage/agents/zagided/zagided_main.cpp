// zagided: the IDE agent's hooks on the collector-agent skeleton.
//
//   zagided [-f] [-d] [-i] [-p seconds] [-s OK|NOT_OK] [-t OK|NOT_OK] [-h]
//
// At least one option is required. Start-up waits 15 seconds before the first
// objects are made (TORVEX_IDE_START_DELAY, in seconds, shortens it for tests).
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "framework/agent.h"
#include "framework/lib.h"
#include "storage/agents/zagided/ide_agent.h"

namespace {

std::unique_ptr<zagided::Agent> ide;

unsigned start_delay() {
  const char* env = std::getenv("TORVEX_IDE_START_DELAY");
  if (env != nullptr && *env != '\0') {
    char* end = nullptr;
    const unsigned long v = std::strtoul(env, &end, 10);
    if (end != env && *end == '\0' && v <= 3600) return static_cast<unsigned>(v);
  }
  return 15;
}

int trap(obj_t* obj, const int* items, int count, const char* text, int id) {
  return send_trap(obj, items, count, text, id);
}

}  // namespace

int init_agent(int argc, char** argv) {
  const char* program = (agent != nullptr && *agent != '\0') ? agent : argv[0];
  if (argc < 2) {
    std::fprintf(stderr, "%s: insufficient arguments\n", program);
    return -1;
  }
  ignore_peer_stop = 0;
  optind = 1;
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, ":dhp:s:t:i")) != -1) {
    switch (c) {
      case 'd':
        break;
      case 'h':
        usage(program);
        return -1;
      case 'i':
        ignore_peer_stop = 1;
        break;
      case 'p': {
        const int n = std::atoi(optarg);
        if (n < 0) {
          std::fprintf(stderr, "%s: Bad poll time argument\n", program);
          return -1;
        }
        set_poll_time(static_cast<unsigned>(n));
        break;
      }
      case 's':
      case 't': {
        int state;
        if (std::strcmp(optarg, "OK") == 0)
          state = 0;
        else if (std::strcmp(optarg, "NOT_OK") == 0)
          state = -1;
        else {
          std::fprintf(stderr, c == 's' ? "%s: Bad set argument: %s\n" : "%s: Bad trap argument: %s\n",
                       program, optarg);
          return -1;
        }
        if (c == 's')
          cfg_set_state(state);
        else
          cfg_trap_state(state);
        break;
      }
      default:
        std::fprintf(stderr, "%s: Unknown command line option: %c\n", program, optopt);
        usage(program);
        return -1;
    }
  }
  // The agent works in the registry root and names its objects "ide/...".
  if (chdir(registry_root_path()) != 0) {
    agentlog_fprintf(stderr, "cannot change to the registry root %s\n", registry_root_path());
    return -1;
  }
  ide = std::make_unique<zagided::Agent>(trap);
  sleep(start_delay());
  if (ide->init() != 0) agentlog_fprintf(stderr, "cannot write the ide/mib object\n");
  alarm(poll_time);
  return 0;
}

int get_data() {
  alarm(0);
  const int r = ide ? ide->poll() : 0;
  alarm(poll_time);
  return r == 0 ? 0 : -1;
}

int cleanup_agent() {
  if (ide) ide->cleanup();
  return 0;
}
