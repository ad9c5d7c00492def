// zagided's command line: every refused option ends the start-up with its
// message before anything is created.
#include <gtest/gtest.h>

#include "framework/testing/agent_options.h"

TEST(ZagidedOptions, RefusedCommandLines) {
  torvex::testing::ExpectRefusedCommandLines({ZAGIDED_BIN, "zagided", "storage", "ide", ""});
}
