/*
 * Scales monotonic time by a factor from the environment and sends readings, waits and sleeps
 * through the clock current() picks. The factor and both start times are captured together on the
 * first use of base(), so scaled time counts from that moment. Deadlines stay in machine time
 * until the scaled clock converts what remains into a steady_clock time. An installed override
 * replaces now() and the waits, while to_real, to_machine and real_ms keep using the factor.
 */
#include "platform/clock.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace torvex::clock {
namespace {

struct Base {
  double factor = 1.0;
  std::int64_t start_real = 0;  // seconds since 1970 at the first call
  std::int64_t start_mono = 0;  // CLOCK_MONOTONIC nanoseconds at the first call
};

std::int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

const Base& base() {
  // The language runs this initialiser once even when threads race to it, so they share one factor
  // and one origin.
  static const Base b = [] {
    Base r;
    const char* env = std::getenv("TORVEX_TIME_SCALE");
    if (env != nullptr && *env != '\0') {
      char* end = nullptr;
      const double v = std::strtod(env, &end);
      // The whole string must parse: for "2x" strtod stops at the x and the factor stays 1.
      // isfinite turns away "inf" and "nan".
      if (end != env && *end == '\0' && std::isfinite(v) && v > 0) r.factor = v;
    }
    r.start_real = static_cast<std::int64_t>(std::time(nullptr));
    r.start_mono = mono_ns();
    return r;
  }();
  return b;
}

// The real clock sped up by TORVEX_TIME_SCALE.
class ScaledClock : public Clock {
 public:
  Duration now() override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration deadline,
                  const std::function<bool()>& pred) override {
    // At factor 50, a deadline 10 s ahead waits 200 ms.
    const auto real_deadline = std::chrono::steady_clock::now() + to_real(deadline - now());
    return cv.wait_until(lock, real_deadline, pred);
  }
  Duration real(Duration machine) override { return to_real(machine); }
};

std::atomic<Clock*> g_override{nullptr};

ScaledClock& scaled() {
  static ScaledClock* c = new ScaledClock;
  return *c;
}

}  // namespace

double scale() { return base().factor; }

void set_clock(Clock* c) { g_override = c; }

Clock& current() {
  Clock* c = g_override.load();
  return c != nullptr ? *c : scaled();
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration deadline,
                             const std::function<bool()>& pred) {
  for (;;) {
    if (pred()) return true;
    if (now() >= deadline) return pred();
    // advance() does not notify cv, so the loop polls; each slice releases the lock, letting other
    // threads change what pred() reads.
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
}

bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration deadline,
                const std::function<bool()>& pred) {
  return current().wait_until(lock, cv, deadline, pred);
}

bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
              const std::function<bool()>& pred) {
  // One clock gives both the start and the wait, even if set_clock runs in between.
  Clock& c = current();
  return c.wait_until(lock, cv, c.now() + d, pred);
}

Duration to_real(Duration machine) {
  return Duration(static_cast<std::int64_t>(static_cast<double>(machine.count()) / base().factor));
}

Duration to_machine(Duration real) {
  return Duration(static_cast<std::int64_t>(static_cast<double>(real.count()) * base().factor));
}

Duration ScaledClock::now() { return to_machine(Duration(mono_ns() - base().start_mono)); }

Duration now() { return current().now(); }

std::int64_t seconds() {
  const Base& b = base();
  if (Clock* c = g_override.load(); c != nullptr) return b.start_real + c->now().count() / 1000000000;
  const double elapsed = static_cast<double>(mono_ns() - b.start_mono) * b.factor / 1e9;
  return b.start_real + static_cast<std::int64_t>(elapsed);
}

void sleep_for(Duration machine) {
  if (machine.count() <= 0) return;
  if (g_override.load() != nullptr) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    // Nothing notifies this local cv, so only the installed clock reaching the deadline ends the
    // sleep.
    wait_for(lock, cv, machine, [] { return false; });
    return;
  }
  const std::int64_t real = to_real(machine).count();
  timespec ts{static_cast<time_t>(real / 1000000000), static_cast<long>(real % 1000000000)};
  // An interrupted nanosleep writes the remaining time back to ts, so the retry does not start
  // over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int real_ms(std::int64_t machine_ms) {
  if (machine_ms <= 0) return 0;
  const double r = static_cast<double>(machine_ms) / base().factor;
  // Capped before the cast, since converting an out-of-range double to int is undefined.
  if (r >= 2147483647.0) return 2147483647;
  const int v = static_cast<int>(std::ceil(r));
  return v < 1 ? 1 : v;
}

}  // namespace torvex::clock
