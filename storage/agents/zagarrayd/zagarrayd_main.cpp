// zagarrayd: the drive-array agent's hooks on the collector-agent skeleton.
//
//   zagarrayd [-f] [-i] [-p seconds] [-s OK|NOT_OK] [-t OK|NOT_OK] [-h]
//
// At least one option is required. Start-up waits 5 seconds before the first
// refresh (TORVEX_ARRAY_START_DELAY, in seconds, shortens it for tests;
// TORVEX_ARRAY_REFRESH_PERIOD sets the polls between full refreshes, 8).
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "framework/agent.h"
#include "framework/clean_start.h"
#include "framework/lib.h"
#include "storage/agents/zagarrayd/array_agent.h"
#include "storage/agents/zagfcad/fca_shared.h"

namespace {

std::unique_ptr<zagarrayd::Io> io;
std::unique_ptr<zagarrayd::ArrayAgent> array;
unsigned poll_counter = 0;
std::string agent_dir, storage_dir;

unsigned env_number(const char* name, unsigned def, unsigned max) {
  const char* env = std::getenv(name);
  if (env != nullptr && *env != '\0') {
    char* end = nullptr;
    const unsigned long v = std::strtoul(env, &end, 10);
    if (end != env && *end == '\0' && v <= max) return static_cast<unsigned>(v);
  }
  return def;
}

int trap(obj_t* obj, const int* items, int count, const char* text, int id) {
  return send_trap(obj, items, count, text, id);
}

// The start-up command of the registry root, run without a shell and only
// when root owns it and nobody else can change it.
void run_startup_command() {
  const char* cmd = "./create_qdx";
  struct stat st;
  if (lstat(cmd, &st) != 0) return;
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    agentlog_fprintf(stderr, "%s: %s skipped: not a root-owned file that only root can write\n", agent, cmd);
    return;
  }
  const pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    execl(cmd, cmd, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The text after "Release = " in the output of the system identification.
std::string read_release() {
  std::string release;
  FILE* p = popen("(uname -X) 2>&1", "r");
  if (p == nullptr) return release;
  char line[256];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (std::strncmp(line, "Release = ", 10) == 0) {
      release = line + 10;
      if (!release.empty()) release.pop_back();
    }
  }
  pclose(p);
  return release;
}

}  // namespace

int init_agent(int argc, char** argv) {
  const char* program = (agent != nullptr && *agent != '\0') ? agent : argv[0];
  if (argc < 2) {
    std::fprintf(stderr, "%s: insufficient arguments\n", program);
    return 1;
  }
  sleep(env_number("TORVEX_ARRAY_START_DELAY", 5, 3600));
  if (read_agent_options(argc, argv, program, nullptr, nullptr) != 0) return 1;
  agent_dir = std::string(registry_root_path()) + "/" + zagarrayd::kAgentDir;
  storage_dir = std::string(registry_root_path()) + "/" + zagarrayd::kStorageDir;
  clean_start(agent_dir.c_str(), storage_dir.c_str(), zagarrayd::kStorageFiles);
  create_dir(agent_dir.c_str(), 1);
  create_dir(storage_dir.c_str(), 1);
  run_startup_command();

  io = zagarrayd::system_io();
  array = std::make_unique<zagarrayd::ArrayAgent>(*io, &obj_Q, trap);
  array->set_release(read_release());
  array->set_poll_time(poll_time);
  const int period = static_cast<int>(env_number("TORVEX_ARRAY_REFRESH_PERIOD", zagarrayd::kDefaultRefreshPeriod, 64));
  array->set_default_refresh_period(period > 0 ? period : zagarrayd::kDefaultRefreshPeriod);
  array->set_refresh_period(period > 0 ? period : zagarrayd::kDefaultRefreshPeriod);
  const int r = array->do_qdx();
  if (r == zagarrayd::ArrayAgent::kNoDriver) {
    // Neither driver loaded: the agent ends with status 0 (a failed start
    // would end it with 1).
    cleanup_agent();
    std::exit(0);
  }
  if (r != 0) {
    std::printf("%s: do_qdx() failed\n", program);
    std::fflush(stdout);
    return 1;
  }
  if (array->do_misc() != 0) {
    std::printf("%s: do_misc() failed\n", program);
    std::fflush(stdout);
    return 1;
  }
  return 0;
}

int get_data() {
  alarm(0);
  if (!array) return 1;
  array->set_poll_time(poll_time);
  static int period = array->refresh_period();
  if (array->refresh_period() != period) {
    period = array->refresh_period();
    agentlog_fprintf(stderr, "%s: full refresh every %d polls\n", agent, period);
  }
  const zagarrayd::PollStep step = zagarrayd::poll_step(&poll_counter, array->refresh_period(), poll_time);
  if (step.qdx && array->do_qdx() != 0) {
    std::printf("%s: do_qdx() failed\n", agent);
    std::fflush(stdout);
    return 1;
  }
  if (step.misc && array->do_misc() != 0) {
    std::printf("%s: do_misc() failed\n", agent);
    std::fflush(stdout);
    return 1;
  }
  alarm(step.alarm);
  return 0;
}

int cleanup_agent() {
  if (!agent_dir.empty()) cleanup_agent_objects(agent_dir.c_str(), storage_dir.c_str(), &obj_Q);
  return 0;
}
