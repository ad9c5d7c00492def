/*
 * Keeps one deadline in two plain globals that answer_deadline objects save, narrow and restore,
 * so nested objects must end in reverse order of creation.
 */
#include "platform/deadline.h"

namespace torvex {
namespace {

using steady = std::chrono::steady_clock;

bool g_set = false;
steady::time_point g_when;

}  // namespace

std::uint32_t steady_stamp_ms(long after_ms) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now().time_since_epoch()).count();
  const auto stamp = static_cast<std::uint32_t>(ms + after_ms);
  return stamp == 0 ? 1 : stamp;
}

std::int32_t ms_until_stamp(std::uint32_t stamp) {
  // Unsigned subtraction wraps: a stamp of 5 read when the clock gives 4294967290 yields 11, not a
  // large negative distance.
  return static_cast<std::int32_t>(stamp - steady_stamp_ms());
}

answer_deadline::answer_deadline(steady::time_point when) : had_(g_set), before_(g_when) {
  // A deadline inside another keeps the nearer one.
  g_when = g_set && g_when < when ? g_when : when;
  g_set = true;
}

answer_deadline::~answer_deadline() {
  g_set = had_;
  g_when = before_;
}

bool answer_deadline_set() { return g_set; }

long answer_ms_left() {
  if (!g_set) return kNoAnswerDeadline;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(g_when - steady::now()).count();
  if (left <= 0) return 0;
  // Capped one below kNoAnswerDeadline, so a set deadline, however distant, cannot read as none.
  return left > kNoAnswerDeadline - 1 ? kNoAnswerDeadline - 1 : static_cast<long>(left);
}

bool answer_deadline_passed() { return g_set && steady::now() >= g_when; }

bool answer_wait_fits(long ms) { return !g_set || ms < answer_ms_left(); }

}  // namespace torvex
