#include "deploy/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/testing/temp_root.h"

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

}  // namespace
}  // namespace torvex::deploy
