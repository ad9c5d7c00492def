// zagfcad's command line: every refused option ends the start-up with its
// message before anything is created.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/testing/temp_root.h"

namespace {

std::string run(const std::string& args, int* status) {
  const std::string cmd = "TORVEX_FCA_START_DELAY=0 " + std::string(ZAGFCAD_BIN) + " -f " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

TEST(ZagidedOptions, RefusedCommandLines) {
  torvex::testing::TempRoot root;
  std::filesystem::create_directories(root.path("/var/spool/torvex/storage/registry"));
  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {"", "zagfcad: insufficient arguments\n"},
      {"-p -1", "zagfcad: Bad poll time argument\n"},
      {"-s maybe", "zagfcad: Bad set argument: maybe\n"},
      {"-t ok", "zagfcad: Bad trap argument: ok\n"},
      {"-z", "zagfcad: Unknown command line option: z\n"},
      {"-h", "USAGE zagfcad"},
  };
  for (const auto& c : cases) {
    int status = -1;
    const std::string out = run(c.args, &status);
    EXPECT_NE(out.find(c.message), std::string::npos) << c.args << ": " << out;
    EXPECT_EQ(status, 0) << c.args;  // the skeleton's cleanup ends the process
    EXPECT_FALSE(std::filesystem::exists(root.path("/var/spool/torvex/storage/registry/fca")))
        << c.args;
  }
}

}  // namespace
