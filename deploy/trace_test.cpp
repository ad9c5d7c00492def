#include "deploy/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/as_user.h"
#include "platform/testing/temp_root.h"
#include "platform/trust.h"

namespace torvex::deploy {
namespace {

class TraceRouting : public ::testing::Test {
 protected:
  void SetUp() override { root.write_file("/var/log/.keep", ""); }
  std::string console(unsigned char level, const char* msg) {
    ::testing::internal::CaptureStdout();
    trace.Out(level, "%s", msg);
    return ::testing::internal::GetCapturedStdout();
  }
  torvex::testing::TempRoot root;
  CTrace trace;
};

TEST_F(TraceRouting, MasksRouteMessages) {
  // 17 (debug + file) with debug off and no debug file: nowhere.
  EXPECT_EQ(console(17, "quiet\n"), "");
  EXPECT_EQ(root.read_file("/var/log/rivagent.log"), "");

  trace.SetDebugLogFile("/var/log/rivdebug.log");
  // 1 alone (the start time): only the debug file.
  EXPECT_EQ(console(1, "started\n"), "");
  // 9 (critical + file): console with its word, the critical log, the debug file.
  const std::string out = console(9, "disk full\n");
  EXPECT_NE(out.find("] Critical: disk full\n"), std::string::npos) << out;
  EXPECT_EQ(out.front(), '[');
  EXPECT_EQ(root.read_file("/var/log/rivagent.log"), "disk full\n");
  // 17 with debug on: console and debug file.
  trace.bDebugFlag = true;
  EXPECT_NE(console(17, "debug line\n").find("] debug line\n"), std::string::npos);
  // 4: warning on the console only.
  EXPECT_NE(console(4, "odd\n").find("] Warning: odd\n"), std::string::npos);
  EXPECT_EQ(root.read_file("/var/log/rivdebug.log"), "Debug log is /var/log/rivdebug.log\nstarted\ndisk full\ndebug line\n");

  // Log files hold protocol messages: created readable by root only.
  struct stat st {};
  ASSERT_EQ(stat(root.path("/var/log/rivagent.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(root.path("/var/log/rivdebug.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceRouting, MessageLogKeepsNoSessionKey) {
  EXPECT_FALSE(trace.IPLog("Request=Ping\n"));  // no message log yet
  trace.SetIPLogFile("/var/log/rivip.log");
  EXPECT_TRUE(trace.IPLog("Request=Ping\n"));
  EXPECT_TRUE(trace.IPLog("Request=CreateSession\nSession-Key=\xC1\xC2secret\nNew-Encryption=Yes\n"));
  EXPECT_FALSE(trace.IPLog(nullptr));
  EXPECT_EQ(root.read_file("/var/log/rivip.log"),
            "Request=Ping\n\nRequest=CreateSession\nSession-Key=*\nNew-Encryption=Yes\n\n");

  // Nor does any trace line, whoever writes it.
  trace.SetDebugLogFile("/var/log/rivdebug.log");
  trace.bDebugFlag = true;
  const std::string shown = console(17, "Decrypted -- Session-Key=abc\nID=3");
  EXPECT_NE(shown.find("Decrypted -- Session-Key=*\nID=3"), std::string::npos) << shown;
  EXPECT_NE(root.read_file("/var/log/rivdebug.log").find("Decrypted -- Session-Key=*\nID=3"), std::string::npos);

  struct {
    const char* in;
    const char* out;
  } const cases[] = {
      {"Session-Key=", "Session-Key="},
      {"Session-Key=ab\r\nX=1", "Session-Key=*\r\nX=1"},
      {"A=1\nSession-Key=x\nSession-Key=y", "A=1\nSession-Key=*\nSession-Key=*"},
      {"no key here", "no key here"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.out) << c.in;
}

TEST_F(TraceRouting, LongMessagesAndNamesAreCut) {
  trace.SetDebugLogFile(std::string(2000, 'n').c_str());
  EXPECT_EQ(std::string(trace.DebugFileName()).size(), CTrace::kNameSize - 1);
  trace.SetDebugLogFile("/var/log/rivdebug.log");
  const std::string huge(CTrace::kBufferSize + 100, 'x');
  trace.Out(1, "%s", huge.c_str());
  const std::string logged = root.read_file("/var/log/rivdebug.log");
  EXPECT_EQ(logged.size() - logged.find("xxx"), CTrace::kBufferSize - 1);
}

// The message log carries every protocol message, Execute commands included:
// it is written only into a file of root's own. A link, a file another user
// made first in a world-writable directory, one the group may write or one
// with a second name gets nothing (said once on the console); a file swapped
// for another after the check leaves the other untouched.
TEST_F(TraceRouting, OnlyATrustedTraceFileIsWritten) {
  root.write_file("/tmp/.keep", "");
  chmod(root.path("/tmp").c_str(), 01777);
  chmod(root.dir().c_str(), 0755);  // another user reaches the root's /tmp
  root.write_file("/etc/secret", "keep", 0600);
  const std::string secret = root.path("/etc/secret");
  struct Case {
    const char* name;
    std::function<void(const std::string& real)> make;
    const char* why;
  };
  std::vector<Case> cases = {
      {"link", [&](const std::string& real) { ASSERT_EQ(symlink(secret.c_str(), real.c_str()), 0); },
       "a symbolic link (not followed)"},
      {"group", [&](const std::string& real) { root.write_file(real.substr(root.dir().size()), "", 0620); },
       "writable by group or others"},
      {"second", [&](const std::string& real) { ASSERT_EQ(link(secret.c_str(), real.c_str()), 0); },
       "has more than one name"},
  };
  // Made first by another user, writable by anyone.
  const auto plant = [](const std::string& real) {
    return torvex::testing::as_user(torvex::testing::kNobody, [&] {
      const int fd = open(real.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
      return fd >= 0 && fchmod(fd, 0666) == 0 ? 0 : 1;
    });
  };
  if (torvex::testing::can_switch_user())
    cases.push_back({"nobody", [&](const std::string& real) { ASSERT_EQ(plant(real), 0); }, "owned by another user"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string system_path = std::string("/tmp/") + c.name + ".log";
    const std::string real = root.path(system_path);
    c.make(real);
    trace.SetIPLogFile(system_path.c_str());
    ::testing::internal::CaptureStdout();
    trace.IPLog("Request=Execute\nCommand=rm -rf /\n");
    trace.IPLog("Request=Ping\n");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const bool own_file = c.name == std::string("group") || c.name == std::string("nobody");
    EXPECT_EQ(root.read_file(system_path), own_file ? "" : "keep") << "nothing written";
    const std::string said = system_path + " is not used for the trace: " + c.why + "\n";
    ASSERT_NE(out.find(said), std::string::npos) << out;
    EXPECT_EQ(out.find(said, out.find(said) + 1), std::string::npos) << "said once";
  }
  EXPECT_EQ(root.read_file("/etc/secret"), "keep");

  // Swapped after the check: the checked file (moved away meanwhile) gets
  // the message, the file now under the name does not.
  trace.SetIPLogFile("/var/log/rivip.log");
  trace.IPLog("first");
  const std::string ip = root.path("/var/log/rivip.log");
  torvex::set_trust_checked_hook([&](const std::string&) {
    rename(ip.c_str(), (ip + ".moved").c_str());
    root.write_file("/var/log/rivip.log", "other", 0600);
  });
  trace.IPLog("second");
  torvex::set_trust_checked_hook({});
  EXPECT_EQ(root.read_file("/var/log/rivip.log.moved"), "first\nsecond\n");
  EXPECT_EQ(root.read_file("/var/log/rivip.log"), "other");
}

// Trace files under a directory of /tmp that another user replaced with a
// link to a directory of root's: neither is made there (said once each).
TEST_F(TraceRouting, NoLinkIsFollowedInADirectoryOfATraceFile) {
  if (!torvex::testing::can_switch_user()) GTEST_SKIP() << "needs root to make another user's link";
  root.write_file("/etc/cron.d/.keep", "");
  root.write_file("/tmp/.keep", "");
  chmod(root.path("/tmp").c_str(), 01777);
  ASSERT_EQ(symlink(root.path("/etc/cron.d").c_str(), root.path("/tmp/rivlogs").c_str()), 0);
  ASSERT_EQ(lchown(root.path("/tmp/rivlogs").c_str(), torvex::testing::kNobody, torvex::testing::kNobody), 0);
  ::testing::internal::CaptureStdout();
  trace.SetIPLogFile("/tmp/rivlogs/ip.log");
  trace.SetDebugLogFile("/tmp/rivlogs/rivagent-debug");
  trace.IPLog("Reply=GetServer\n* * * * * root /tmp/evil.sh\n");
  trace.Out(1, "%s\n", "* * * * * root /tmp/evil.sh");
  trace.Out(1, "%s\n", "again");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(std::ifstream(root.path("/etc/cron.d/ip.log")).good());
  EXPECT_FALSE(std::ifstream(root.path("/etc/cron.d/rivagent-debug")).good());
  for (const char* name : {"/tmp/rivlogs/ip.log", "/tmp/rivlogs/rivagent-debug"}) {
    const std::string said = std::string(name) + " is not used for the trace: directory " + root.path("/tmp/rivlogs") +
                             ": a link or not a directory\n";
    ASSERT_NE(out.find(said), std::string::npos) << out;
    EXPECT_EQ(out.find(said, out.find(said) + 1), std::string::npos) << "said once";
  }
}

TEST(TraceText, NetworkTextStaysOnOneLine) {
  struct {
    const char* in;
    const char* out;
  } const cases[] = {
      {"Reply=GetServer\nPort=402\n", "Reply=GetServer\\nPort=402\\n"},
      {"a\r\n* * * * * root /tmp/evil.sh", "a\\r\\n* * * * * root /tmp/evil.sh"},
      {"back\\nslash", "back\\\\nslash"},  // a backslash of the text stays told apart
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OneLine(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace torvex::deploy
