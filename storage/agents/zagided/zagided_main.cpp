// zagided: the IDE agent's hooks on the collector-agent skeleton.
//
//   zagided [-f] [-d] [-i] [-p seconds] [-s OK|NOT_OK] [-t OK|NOT_OK] [-h]
//
// At least one option is required. Start-up waits 15 seconds before the first
// objects are made (TORVEX_IDE_START_DELAY, in seconds, shortens it for tests).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "framework/agent.h"
#include "framework/lib.h"
#include "platform/override.h"
#include "storage/agents/zagided/ide_agent.h"

namespace {

std::unique_ptr<zagided::Agent> ide;

unsigned start_delay() {
  return static_cast<unsigned>(torvex::env_override("TORVEX_IDE_START_DELAY", 15, 3600));
}

}  // namespace

int init_agent(int argc, char** argv) {
  const char* program = (agent != nullptr && *agent != '\0') ? agent : argv[0];
  if (argc < 2) {
    std::fprintf(stderr, "%s: insufficient arguments\n", program);
    return -1;
  }
  // -d is accepted and has no effect.
  if (read_agent_options(argc, argv, program, "d", [](int, const char*) { return 0; }) != 0) return -1;
  if (enter_registry_root() != 0) return -1;
  ide = std::make_unique<zagided::Agent>(send_trap);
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
