#include "deploy/runner.h"

#include <gtest/gtest.h>

#include <string>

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
