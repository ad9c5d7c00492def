#include "platform/deadline.h"

#include <gtest/gtest.h>

#include <chrono>

namespace torvex {
namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

// A stamp names a time within 24 days of now, on either side of the 32-bit
// wrap of the clock's milliseconds.
TEST(AnswerDeadline, StampsReadTheirDistanceAcrossTheWrap) {
  for (long ms : {0L, 1500L, -10L, 86400000L, -86400000L}) {
    const std::int32_t left = ms_until_stamp(steady_stamp_ms(ms));
    EXPECT_LE(left, ms) << ms;
    EXPECT_GT(left, ms - 1000) << ms;
  }
  EXPECT_NE(steady_stamp_ms(0), 0u);
}

// Set for its scope: an inner one keeps the nearer time, and the outer one is
// back afterwards; without one every wait fits.
TEST(AnswerDeadline, ScopesNestAndKeepTheNearerTime) {
  EXPECT_FALSE(answer_deadline_set());
  EXPECT_EQ(answer_ms_left(), kNoAnswerDeadline);
  EXPECT_TRUE(answer_wait_fits(3600000));
  {
    answer_deadline outer(steady::now() + milliseconds(60000));
    EXPECT_FALSE(answer_wait_fits(61000));
    EXPECT_TRUE(answer_wait_fits(1000));
    {
      answer_deadline later(steady::now() + milliseconds(120000));
      EXPECT_LE(answer_ms_left(), 60000) << "the nearer time stays";
    }
    {
      answer_deadline passed(steady::now() - milliseconds(1));
      EXPECT_TRUE(answer_deadline_passed());
      EXPECT_EQ(answer_ms_left(), 0);
      EXPECT_FALSE(answer_wait_fits(0));
    }
    EXPECT_FALSE(answer_deadline_passed());
    EXPECT_GT(answer_ms_left(), 50000);
  }
  EXPECT_FALSE(answer_deadline_set());
}

}  // namespace
}  // namespace torvex
