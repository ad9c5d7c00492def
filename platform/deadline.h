// The time by which the request a process is serving must be answered: a
// collector agent's SET phase, whose answer the peer waits for only so long.
// While one is set, every step with retries, pauses or waits on another
// process (a device node's open retries, a board exchange, a wait for a
// daemon, a semaphore) ends in time instead of waiting past it: a step cut
// short fails, so the SET is refused while the peer still listens, and what
// the station is told is what happened. No new request to a device starts
// once it has passed.
//
// Process-wide, one at a time: the agents serve their SETs on their one
// thread. Without one set, nothing changes.
#pragma once

#include <chrono>
#include <cstdint>

namespace torvex {

// The steady clock's milliseconds after_ms from now, low 32 bits: how a
// deadline travels between processes of one machine (a SET record). 0 is
// never given (it means "none" there).
std::uint32_t steady_stamp_ms(long after_ms = 0);
// Milliseconds from now to such a stamp, negative once it has passed (right
// for stamps within 24 days either way).
std::int32_t ms_until_stamp(std::uint32_t stamp);

// Sets the deadline for its own life; the one before it is back afterwards.
class answer_deadline {
 public:
  explicit answer_deadline(std::chrono::steady_clock::time_point when);
  ~answer_deadline();
  answer_deadline(const answer_deadline&) = delete;
  answer_deadline& operator=(const answer_deadline&) = delete;

 private:
  bool had_;
  std::chrono::steady_clock::time_point before_;
};

// Whether a deadline is set.
bool answer_deadline_set();
// Milliseconds left before it (0 once it has passed); kNoAnswerDeadline when
// none is set.
inline constexpr long kNoAnswerDeadline = 0x7FFFFFFFL;
long answer_ms_left();
// True when a deadline is set and has passed.
bool answer_deadline_passed();
// True when a wait of ms milliseconds ends before the deadline (always when
// none is set): a step that would wait longer gives up instead.
bool answer_wait_fits(long ms);

}  // namespace torvex
