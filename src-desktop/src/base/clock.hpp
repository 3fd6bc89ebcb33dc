#pragma once

// Time as services see it. A service that compares times (expiry, "last read", back-off) takes a
// `const Clock&` instead of calling the standard clocks, so that tests can move time by hand.
// Timers that a service waits on still run on real time; tests shrink those through the
// service's timings record (see runtime/runtime.hpp).

#include <chrono>
#include <mutex>

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall time: what timestamps written to files and shown to the user are made from. May jump.
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  // Monotonic time: what durations and deadlines are measured with. Never goes back.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

// The real clocks.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point system_now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;

  // One shared instance for code that has no clock of its own to pass on.
  static const SystemClock& instance();
};

// A clock that stands still until a test advances it. Both readings move together. Safe to read
// and advance from any thread.
class ManualClock final : public Clock {
 public:
  // 2024-01-01T00:00:00Z: a fixed, recognisable start for wall time.
  static constexpr std::chrono::system_clock::time_point default_start{std::chrono::seconds(1'704'067'200)};

  explicit ManualClock(std::chrono::system_clock::time_point start = default_start);

  std::chrono::system_clock::time_point system_now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;

  // Moves both readings forward by `by` (which must not be negative: monotonic time never goes back).
  void advance(std::chrono::steady_clock::duration by);

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point system_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace base
