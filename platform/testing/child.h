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

#include <sys/types.h>

#include <string>

namespace torvex::testing {

// Starts the case NAME ("Suite.Case") of this binary in a new process; its
// standard output and error are this process's. The pid, or -1.
pid_t start_case(const std::string& name);
// Waits for a process start_case started: its status as waitpid gives it, or
// -1.
int wait_case(pid_t pid);
// True in a process start_case started for the running case.
bool child_case();

}  // namespace torvex::testing
