#include "deploy/runner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "deploy/wait.h"
#include "platform/process.h"
#include "platform/testing/temp_root.h"

namespace torvex::deploy {
namespace {

TEST(ToolRunner, LinesAsALineBufferReadsThem) {
  struct {
    const char* text;
    std::size_t max;
    std::vector<std::string> lines;
  } const cases[] = {
      {"a\nbc\n", 10, {"a", "bc"}},
      {"last", 10, {"last"}},
      {"\n\nx", 10, {"", "", "x"}},
      {"abcdefg\n", 3, {"abc", "def", "g"}},
      {"abcdef\n", 3, {"abc", "def", ""}},  // exactly full: the line end comes on its own
      {"", 3, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text, c.max), c.lines) << c.text;
}

TEST(ToolRunner, RunsByArgumentVectorUnderTheRoot) {
  torvex::testing::TempRoot root;
  root.write_file("/sbin/echoargs", "#!/bin/sh\nfor a in \"$@\"; do echo \"<$a>\"; done\nexit 3\n", 0755);
  const ToolOutput out = tools().run("echoargs", {"a b", "$(id)", ";x"}, 100);
  EXPECT_TRUE(out.started);
  EXPECT_EQ(out.exit_code(), 3);
  EXPECT_EQ(out.lines, (std::vector<std::string>{"<a b>", "<$(id)>", "<;x>"}));

  const ToolOutput missing = tools().run("no-such-tool", {}, 100);
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.exit_code(), -1);
  EXPECT_FALSE(tools().run("../sbin/echoargs", {}, 100).started);

  const ToolOutput env = run_program("/bin/sh", {"sh", "-c", "echo $TORVEX_X; pwd"}, true, 100, {"TORVEX_X=1"}, "/");
  EXPECT_EQ(env.lines, (std::vector<std::string>{"1", "/"}));
}

// Polls pred every 10 ms for up to a minute (an event wait, not a timing).
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST(ToolRunner, AStopEndsAWorkOrdersWholeProcessGroup) {
  torvex::testing::TempRoot root;
  const std::string pids = root.path("/pids");
  // A child of the command's own with TERM's default, then the leader turns
  // deaf to TERM: TERM ends the child, only KILL the leader.
  const std::string script = "sleep 300 & echo $! >'" + pids + "'; trap '' TERM; echo $$ >>'" + pids +
                             "'; exec sleep 300";
  struct ClearStop {
    ~ClearStop() { g_bExitProgramFlag = 0; }
  } clear_stop;
  pid_t child = 0, leader = 0;
  std::thread stopper([&] {
    eventually([&] {
      std::ifstream in(pids);
      return static_cast<bool>(in >> child >> leader);
    });
    g_bExitProgramFlag = 1;
  });
  const ToolOutput out = run_command("/bin/sh", {"sh", "-c", script});
  stopper.join();
  ASSERT_GT(leader, 0);
  EXPECT_TRUE(out.started);
  ASSERT_TRUE(WIFSIGNALED(out.status)) << out.status;
  EXPECT_EQ(WTERMSIG(out.status), SIGKILL);
  EXPECT_TRUE(eventually([&] { return !torvex::process_alive(child); })) << "the command's other process lives on";
  // Once a stop was asked for, no command starts.
  EXPECT_FALSE(run_command("/bin/true", {"true"}).started);
  // A program the agent waits for to the end (the self-update's script) is
  // not a work order's command: a stop does not end it.
  const ToolOutput waited = run_program("/bin/sh", {"sh", "-c", "sleep 0.2; exit 4"}, false, 100);
  EXPECT_EQ(waited.exit_code(), 4);
  g_bExitProgramFlag = 0;

  // Without a stop: the command's own status.
  EXPECT_EQ(run_command("/bin/sh", {"sh", "-c", "exit 5"}).exit_code(), 5);
}

struct Canned : ToolRunner {
  ToolOutput run(const std::string& tool, const std::vector<std::string>&, std::size_t) override {
    ToolOutput o;
    o.started = true;
    o.status = 0;
    o.lines = {"canned " + tool};
    return o;
  }
};

TEST(ToolRunner, ReplaceableForTests) {
  Canned canned;
  set_tools(&canned);
  EXPECT_EQ(tools().run("lspci", {}, 10).lines.front(), "canned lspci");
  set_tools(nullptr);
  torvex::testing::TempRoot root;
  EXPECT_FALSE(tools().run("lspci", {}, 10).started);
}

}  // namespace
}  // namespace torvex::deploy
