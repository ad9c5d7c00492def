/*
 * Runs the current test binary again for a single case, which recognises through an environment
 * variable that it was started this way.
 */
#include "platform/testing/child.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace torvex::testing {

namespace {
constexpr const char* kVariable = "TORVEX_TEST_CHILD";
}

std::unique_ptr<Child> start_case(const std::string& name) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return nullptr;
  // readlink does not terminate the string.
  self[n] = '\0';
  return std::make_unique<Child>(std::vector<std::string>{self, "--gtest_filter=" + name}, std::string(),
                                 std::vector<std::string>{std::string(kVariable) + "=" + name});
}

bool child_case() {
  const char* named = std::getenv(kVariable);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (named == nullptr || info == nullptr) return false;
  // An inherited variable is not enough: it must name the running case in full.
  return std::string(info->test_suite_name()) + "." + info->name() == named;
}

}  // namespace torvex::testing
