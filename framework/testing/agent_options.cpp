/*
 * Runs an agent program through the shell with one bad command line after another and checks that
 * it refuses to start. Each case captures the joined output and exit status, then looks for the
 * message, status 1 and an absent registry directory.
 */
#include "framework/testing/agent_options.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "platform/testing/temp_root.h"

namespace torvex::testing {

namespace {

std::string run(const std::string& cmd, int* status) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the shell; a death by signal gives -1, which cannot pass for an exit status.
  const int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace

void ExpectRefusedCommandLines(const AgentProgram& a) {
  TempRoot root;
  const std::string registry = "/var/spool/torvex/" + a.package + "/registry";
  // The parent directory exists beforehand, so a missing agent directory afterwards cannot be
  // blamed on a missing parent.
  std::filesystem::create_directories(root.path(registry));
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"", a.name + ": insufficient arguments\n"},
      {"-p -1", a.name + ": Bad poll time argument\n"},
      {"-s maybe", a.name + ": Bad set argument: maybe\n"},
      {"-t ok", a.name + ": Bad trap argument: ok\n"},
      {"-z", a.name + ": Unknown command line option: z\n"},
      {"-h", "USAGE " + a.name},
  };
  for (const auto& c : cases) {
    int status = -1;
    const std::string cmd = (a.env.empty() ? "" : a.env + " ") + a.binary + " -f " + c.args + " 2>&1";
    const std::string out = run(cmd, &status);
    EXPECT_NE(out.find(c.message), std::string::npos) << c.args << ": " << out;
    EXPECT_EQ(status, 1) << c.args;
    EXPECT_FALSE(std::filesystem::exists(root.path(registry + "/" + a.directory))) << c.args;
  }
}

}  // namespace torvex::testing
