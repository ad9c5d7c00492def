// zagfcad's command line: every refused option ends the start-up with its
// message before anything is created.
#include <gtest/gtest.h>

#include "framework/testing/agent_options.h"

TEST(ZagfcadOptions, RefusedCommandLines) {
  torvex::testing::ExpectRefusedCommandLines(
      {ZAGFCAD_BIN, "zagfcad", "storage", "fca", "TORVEX_FCA_START_DELAY=0"});
}
