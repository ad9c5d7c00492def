// zagfcad: the fibre-channel array agent's hooks on the collector-agent skeleton.
//
//   zagfcad [-f] [-i] [-p seconds] [-s OK|NOT_OK] [-t OK|NOT_OK] [-c NAME] [-h]
//
// At least one option is required. Start-up waits 5 seconds before the
// discovery (TORVEX_FCA_START_DELAY, in seconds, shortens it for tests).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "framework/agent.h"
#include "framework/clean_start.h"
#include "framework/lib.h"
#include "platform/override.h"
#include "storage/agents/zagfcad/fca_agent.h"
#include "storage/agents/zagfcad/fca_shared.h"
#include "storage/agents/zagfcad/fca_traps.h"

namespace {

std::unique_ptr<FcaAgent> fca;
std::string log_dir, full_storage_dir;
char CtlrName[256];
int failures = 0, failures_in_row = 0;

int own_option(int letter, const char* arg) {
  if (letter == 'c' && arg != nullptr) std::snprintf(CtlrName, sizeof CtlrName, "%s", arg);
  return 0;
}

}  // namespace

int init_agent(int argc, char** argv) {
  const char* program = (agent != nullptr && *agent != '\0') ? agent : argv[0];
  if (argc < 2) {
    std::fprintf(stderr, "%s: insufficient arguments\n", program);
    return -1;
  }
  sleep(static_cast<unsigned>(torvex::env_override("TORVEX_FCA_START_DELAY", 5, 3600)));
  if (read_agent_options(argc, argv, program, "c:", own_option) != 0) return -1;
  if (enter_registry_root() != 0) return -1;
  log_dir = std::string(registry_root_path()) + "/" + kFcaDir;
  full_storage_dir = std::string(registry_root_path()) + "/stsys";
  // What an earlier run left (killed, or the machine went down) goes before
  // the first object: box indexes start again at 1. Every object lives in
  // the agent's own directory.
  clean_start(log_dir.c_str());
  create_dir(log_dir.c_str(), 1);
  create_dir(full_storage_dir.c_str(), 1);
  node = 0;
  lc = 0;
  GetNumBox();
  GetSlotInfo();
  GetDxisSlotInfo();
  GetImSlotInfo();
  FcaSetTrapSender(send_trap);
  fca = std::make_unique<FcaAgent>(&obj_Q, log_dir);
  fca->set_poll_time(poll_time);
  if (fca->do_fca() != 0) return -1;
  return 0;
}

int get_data() {
  alarm(0);
  if (!fca) return -1;
  fca->set_poll_time(poll_time);
  if (fca->do_fca() != 0) {
    std::fprintf(stderr, "%s: do_fca() failed\n", agent);
    ++failures;
    ++failures_in_row;
    std::fprintf(stderr, "fail count = %d\n", failures);
  } else {
    failures_in_row = 0;
  }
  if (failures_in_row >= 5) return -1;
  alarm(poll_time);
  return 0;
}

int cleanup_agent() {
  fca.reset();
  if (!log_dir.empty()) cleanup_agent_objects(log_dir.c_str(), full_storage_dir.c_str(), &obj_Q);
  FcaResetAccess();
  return 0;
}
