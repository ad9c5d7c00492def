#include "platform/testing/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace torvex::testing {

namespace {
constexpr const char* kVariable = "TORVEX_TEST_CHILD";
}

pid_t start_case(const std::string& name) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  // Everything the child needs is built before the fork: the child only execs.
  const std::string filter = "--gtest_filter=" + name;
  const std::string setting = std::string(kVariable) + "=" + name;
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind(std::string(kVariable) + "=", 0) != 0) env.push_back(*e);
  env.push_back(const_cast<char*>(setting.c_str()));
  env.push_back(nullptr);
  char* argv[] = {self, const_cast<char*>(filter.c_str()), nullptr};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execve(self, argv, env.data());
    _exit(127);
  }
  return pid;
}

int wait_case(pid_t pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return -1;
  }
}

bool child_case() {
  const char* named = std::getenv(kVariable);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (named == nullptr || info == nullptr) return false;
  return std::string(info->test_suite_name()) + "." + info->name() == named;
}

}  // namespace torvex::testing
