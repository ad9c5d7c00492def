// zagscsid: the SCSI agent's hooks on the collector-agent skeleton.
//
//   zagscsid [-f] [-d] [-i] [-p seconds] [-s OK|NOT_OK] [-t OK|NOT_OK] [-h]
//
// At least one option is required. Start-up waits 15 seconds before the
// discovery (TORVEX_SCSI_START_DELAY, in seconds, shortens it for tests).
// Without a SCSI controller the agent prints "No SCSI controller found" and
// ends with status 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "framework/agent.h"
#include "framework/clean_start.h"
#include "framework/lib.h"
#include "platform/override.h"
#include "server/rom/rom.h"
#include "storage/agents/zagscsid/scsi_agent.h"

namespace {

std::unique_ptr<zagscsid::Agent> scsi;

unsigned start_delay() {
  return static_cast<unsigned>(torvex::env_override("TORVEX_SCSI_START_DELAY", 15, 3600));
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
  clean_start(zagscsid::kRegistryDir);
  create_dir(zagscsid::kRegistryDir, 1);
  rom_set_stopping([] { return stop_request != 0; });
  scsi = std::make_unique<zagscsid::Agent>(send_trap);
  sleep(start_delay());
  if (scsi->init() == zagscsid::Agent::Start::kNoController) std::exit(0);
  alarm(poll_time);
  return 0;
}

int get_data() {
  alarm(0);
  if (scsi) scsi->poll();
  alarm(poll_time);
  return 0;
}

int cleanup_agent() {
  if (scsi) scsi->cleanup();
  chdir("/");
  return 0;
}
