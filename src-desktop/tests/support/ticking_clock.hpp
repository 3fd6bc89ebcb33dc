#pragma once

// A clock for tests of code that records many events in a row: every reading of wall time is one
// step later than the one before, so each event gets a time of its own and their order shows in
// their times, without a test sleeping. Monotonic time moves with it. Safe to read from any thread.
// A test that needs time to stand still uses base::ManualClock instead.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/clock.hpp"

namespace support {

class TickingClock final : public base::Clock {
 public:
  TickingClock(std::chrono::system_clock::time_point start, std::chrono::milliseconds step)
      : start_(start), step_(step) {}

  std::chrono::system_clock::time_point system_now() const override { return start_ + step_ * readings_++; }
  std::chrono::steady_clock::time_point steady_now() const override {
    return steady_start_ + step_ * readings_.load();
  }

 private:
  std::chrono::system_clock::time_point start_;
  std::chrono::steady_clock::time_point steady_start_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds step_;
  mutable std::atomic<std::int64_t> readings_{0};
};

}  // namespace support
