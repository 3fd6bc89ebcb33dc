#include "base/clock.hpp"

namespace base {

std::chrono::system_clock::time_point SystemClock::system_now() const { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

// Monotonic time starts an hour after its epoch so that tests may subtract modest durations from
// "now" without landing before the epoch.
ManualClock::ManualClock(std::chrono::system_clock::time_point start)
    : system_(start), steady_(std::chrono::hours(1)) {}

std::chrono::system_clock::time_point ManualClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void ManualClock::advance(std::chrono::steady_clock::duration by) {
  std::lock_guard lock(mutex_);
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  steady_ += by;
}

}  // namespace base
