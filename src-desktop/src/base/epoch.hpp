#pragma once

// Wall times as this system stores and sends them: whole milliseconds (or seconds) since
// 1970-01-01T00:00:00Z, never negative. Every stored time, file name stamp and age comparison
// converts through these, so a clock set before 1970 reads as 1970 in one way everywhere.

#include <chrono>
#include <cstdint>

namespace base {

// Whole milliseconds since 1970, the part of a millisecond dropped; 0 for a time before 1970.
constexpr std::uint64_t epoch_ms(std::chrono::system_clock::time_point time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Whole seconds since 1970, the part of a second dropped; 0 for a time before 1970.
constexpr std::uint64_t epoch_seconds(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace base
