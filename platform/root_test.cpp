/*
 * Checks how paths and tools are placed under TORVEX_ROOT, that TempRoot puts the variable back,
 * and that quoted words survive a real shell. The cases change the environment of the test process
 * itself, so each leaves TORVEX_ROOT unset or restored at its end.
 */
#include "platform/root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "platform/shell_quote.h"
#include "platform/testing/temp_root.h"

namespace {

TEST(SystemRoot, PrefixesAbsolutePathsOnly) {
  struct Case {
    const char* root;
    const char* in;
    const char* out;
  } cases[] = {
      {nullptr, "/opt/torvex/zag.conf", "/opt/torvex/zag.conf"},
      {"", "/dev/vqxci", "/dev/vqxci"},
      {"/", "/proc/vqxpci", "/proc/vqxpci"},
      {"/tmp/r", "/etc/snmp/snmpd.conf", "/tmp/r/etc/snmp/snmpd.conf"},
      {"/tmp/r/", "/var/spool/torvex", "/tmp/r/var/spool/torvex"},
      {"/tmp/r", "cntrl.0", "cntrl.0"},
      {"/tmp/r", "", ""},
  };
  for (const auto& c : cases) {
    // A null root stands for an unset variable, which is a different case from one set to the
    // empty string.
    if (c.root)
      setenv("TORVEX_ROOT", c.root, 1);
    else
      unsetenv("TORVEX_ROOT");
    EXPECT_EQ(torvex::root_path(c.in), c.out) << "root=" << (c.root ? c.root : "(unset)") << " in=" << c.in;
  }
  unsetenv("TORVEX_ROOT");
}

TEST(SystemRoot, ToolsAreFoundUnderTheRootFirst) {
  torvex::testing::TempRoot root;
  // The fresh root is empty, so no tool can be found until the test writes one.
  EXPECT_EQ(torvex::find_tool("lspci-none"), "");
  root.write_file("/usr/sbin/reboot", "#!/bin/sh\nexit 0\n", 0755);
  EXPECT_EQ(torvex::find_tool("reboot"), root.dir() + "/usr/sbin/reboot");
  // A tool that exists only on the real machine is not used under a test root.
  EXPECT_EQ(torvex::find_tool("sh"), "");
  // Refused for its slash, before any directory is searched.
  EXPECT_EQ(torvex::find_tool("../bin/sh"), "");
}

TEST(SystemRoot, TempRootRestoresEnvironment) {
  unsetenv("TORVEX_ROOT");
  std::string dir;
  {
    torvex::testing::TempRoot root;
    // The name is copied out because root is gone when the directory is looked for again below.
    dir = root.dir();
    EXPECT_EQ(torvex::system_root(), dir);
    struct stat st;
    EXPECT_EQ(stat(dir.c_str(), &st), 0);
  }
  EXPECT_EQ(std::getenv("TORVEX_ROOT"), nullptr);
  struct stat st;
  EXPECT_NE(stat(dir.c_str(), &st), 0);
}

}  // namespace

namespace {

// A quoted word comes back from the shell as exactly the word.
TEST(ShellQuote, ShellReadsBackTheSameWord) {
  const char* words[] = {"plain", "", "two words", "it's", "'", "$(reboot) `x` ; | & > *", "a\\b\"c"};
  for (const char* w : words) {
    // The %s format adds no newline, so the output must equal the word itself; the empty word must
    // still arrive as an argument and print nothing.
    const std::string cmd = "printf '%s' " + torvex::shell_quote(w);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(buf, n), w);
  }
}

}  // namespace
