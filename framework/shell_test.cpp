/*
 * Exercises the command runner, the mail sender, the command lookup and the log line format
 * against real processes and files. Tests that need a file system build a temporary root, place
 * small shell scripts or output files in it, call the function and then read back what the child
 * process left there. The mail tests share a fixture whose log file records what the mail program
 * received. The log test depends on order: agentlog_init must run before the prefix is read.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "framework/lib.h"
#include "platform/root.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;

namespace {

TEST(ProcessLinuxCmd, CollectsJoinedOutput) {
  struct Case {
    const char* command;
    const char* output;
  };
  // One write per command: the runner keeps only its first read.
  const Case cases[] = {
      {"echo hello; exit 3", "hello\n"},  // the exit status is not looked at
      {"echo oops >&2", "oops\n"},        // standard error joins the pipe
      {"true", ""},
  };
  for (const Case& c : cases) {
    char out[256];
    int len = sizeof out;
    ASSERT_EQ(process_linux_cmd(c.command, out, &len), 0) << c.command;
    EXPECT_STREQ(out, c.output) << c.command;
    EXPECT_EQ(len, static_cast<int>(std::strlen(c.output))) << c.command;
  }
}

TEST(ProcessLinuxCmd, LongOutputIsCutAndTheCommandCompletes) {
  char out[256];
  // A filler that is not NUL sits in the last byte, so a full 255-byte result passes the string
  // comparison below only if the runner wrote the terminator over it.
  out[255] = 'Z';
  int len = 256;
  torvex::testing::TempRoot root;
  const std::string marker = root.path("/done");
  // The shell writes the marker only after the pipeline before it has ended. The marker is read as
  // soon as the call returns, so the runner must neither stall the 10000-byte writer nor return
  // before the command is done.
  const std::string cmd = "yes a | tr -d '\\n' | head -c 10000; echo done > " + marker;
  ASSERT_EQ(process_linux_cmd(cmd.c_str(), out, &len), 0);
  EXPECT_GT(len, 0);
  EXPECT_LE(len, 255);
  EXPECT_EQ(std::string(out), std::string(static_cast<size_t>(len), 'a'));
  std::ifstream in(marker);
  std::string word;
  in >> word;
  EXPECT_EQ(word, "done") << "the writer was not blocked on a full pipe";
}

// A daemon may run without standard streams; the command's output must
// still come back through the pipe.
TEST(ProcessLinuxCmd, WorksWithoutStandardStreams) {
  // The report pipe is opened before the child closes 0, 1 and 2. The next descriptors opened in
  // the child then take those low numbers, so the runner's own pipe can land on the very numbers
  // it redirects.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(0);
    close(1);
    close(2);
    // The preset text makes an untouched buffer show up in the parent as "unset" instead of as
    // random bytes.
    char out[64] = "unset";
    int len = sizeof out;
    process_linux_cmd("echo hi", out, &len);
    ssize_t n = write(report[1], out, std::strlen(out));
    // _exit leaves without running the exit handlers or flushing the stdio buffers that the child
    // copied from the test process.
    _exit(n < 0 ? 1 : 0);
  }
  // With the parent's write end closed, the read below sees end of file if the child dies without
  // writing, instead of waiting forever.
  close(report[1]);
  char got[64] = {};
  ssize_t n = read(report[0], got, sizeof got - 1);
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_GT(n, 0);
  EXPECT_STREQ(got, "hi\n");
}

class Mail : public ::testing::Test {
 protected:
  // Declared before log_, whose initializer calls root_.path; members are initialized in
  // declaration order.
  torvex::testing::TempRoot root_;
  std::string log_ = root_.path("/mail.log");

  // A stand-in mail program that records its arguments and its input.
  void install(const char* where) {
    root_.write_file(where,
                     "#!/bin/sh\necho \"ARGS:$*\" >> " + log_ + "\ncat >> " + log_ + "\n", 0755);
  }
  // A missing log reads as an empty string, so a test can compare with "" to show that no mail
  // program ran.
  std::string mail_log() { return fs::exists(log_) ? root_.read_file("/mail.log") : ""; }
};

// The script sits in /usr/bin while the command names /bin/mailx, so the program has to be found
// by its name under the root. The $(...) and backquotes must arrive unexpanded, and the log ends
// in a newline that the text passed in does not have.
TEST_F(Mail, TextGoesToTheStandInOnItsInput) {
  install("/usr/bin/mailx");
  char* body = format_unix_mail("Trap-ID=3\n\nDisk failed; $(touch /tmp/x) `id`");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(send_mail("/bin/mailx -s 'TORVEX Agent Trap Alert' root", body), 0);
  free(body);
  EXPECT_EQ(mail_log(),
            "ARGS:-s TORVEX Agent Trap Alert root\n"
            "Trap-ID=3\n\nDisk failed; $(touch /tmp/x) `id`\n");
  const std::string tmp_mail = "/tmp/mail." + std::to_string(getpid());
  EXPECT_FALSE(fs::exists(tmp_mail));
}

// A missing mailer still returns 0; the message on standard error is the only sign that nothing
// was sent.
TEST_F(Mail, NoMailerUnderTheRootSendsNothing) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(send_mail("mailx -s x root", "hello"), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("(PEER3021)"), std::string::npos);
  EXPECT_EQ(mail_log(), "");
}

// The redirection in this command works only if a shell runs it, unlike the mailx form.
TEST_F(Mail, OtherCommandsRunAsConfigured) {
  const std::string cmd = "cat > " + log_;
  EXPECT_EQ(send_mail(cmd.c_str(), "line\n"), 0);
  EXPECT_EQ(mail_log(), "line\n");
}

TEST(FindCommandPath, LooksUnderTheRootWithoutAShell) {
  torvex::testing::TempRoot root;
  root.write_file("/usr/sbin/lspci", "#!/bin/sh\n", 0755);
  char* p = find_command_path("lspci");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p), root.path("/usr/sbin/lspci"));
  free(p);
  // A failed lookup gives an allocated empty string, not null, so the caller frees the result in
  // both cases. The names cover an unknown tool, no name, a path that climbs out of the directory
  // and shell syntax.
  for (const char* name : {"nosuchtool", "", "../usr/sbin/lspci", "lspci; touch x"}) {
    p = find_command_path(name);
    ASSERT_NE(p, nullptr) << name;
    EXPECT_STREQ(p, "") << name;
    free(p);
  }
}

TEST(AgentLog, LineFormat) {
  ASSERT_EQ(agentlog_init("/opt/torvex/bin/zagtestd"), 0);
  const std::string prefix = agentlog_prefix;
  EXPECT_TRUE(std::regex_match(prefix, std::regex("[^ .]* zagtestd\\[" + std::to_string(getpid()) + "\\]: ")))
      << prefix;
  testing::internal::CaptureStderr();
  const int n = agentlog_fprintf(stderr, "value %d\n", 42);
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, static_cast<int>(line.size()));
  // The prefix holds brackets around the pid, which a regex would read as a character class. The
  // replacement puts a backslash before each, so zagtestd[42] becomes zagtestd\[42\].
  EXPECT_TRUE(std::regex_match(line, std::regex("[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " +
                                                std::regex_replace(prefix, std::regex("[\\[\\]]"), "\\$&") +
                                                "value 42\n")))
      << line;
  testing::internal::CaptureStderr();
  agentlog_fprintf_webd("w\n");
  EXPECT_NE(testing::internal::GetCapturedStderr().find(prefix + "w\n"), std::string::npos);
}

}  // namespace
