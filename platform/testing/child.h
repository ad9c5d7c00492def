// Test support: a case whose work runs in another process.
//
// A test process that runs threads (a simulator, a served node) must not fork
// and go on running ordinary code in the child: a lock another thread held at
// the fork (the sanitizer's allocator, a stream, a logger) is never released
// there and the child can hang for good. Such a case puts its child's work in
// a case of its own and starts it in a new program: start_case runs this test
// binary again with --gtest_filter=NAME and TORVEX_TEST_CHILD=NAME set, and
// the child case does its work only when child_case() says it was started so
// (in the ordinary run it is skipped).
#pragma once

#include <memory>
#include <string>

#include "platform/testing/wait.h"

namespace torvex::testing {

// Starts the case NAME ("Suite.Case") of this binary in a new process, its
// output this process's; wait() gives its exit status (0: the case passed).
std::unique_ptr<Child> start_case(const std::string& name);
// True in a process start_case started for the running case.
bool child_case();

}  // namespace torvex::testing
