/*
 * Converts wall times to whole milliseconds or seconds since 1970, dropping the fraction and
 * reading any time before 1970 as 0.
 */
#include "base/epoch.hpp"

namespace base {

std::uint64_t epoch_ms(std::chrono::system_clock::time_point time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Example: 1500 ms after the epoch gives 1500 ms and 1 s; -1500 ms gives 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t epoch_seconds(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t epoch_ms_now() { return epoch_ms(std::chrono::system_clock::now()); }

}  // namespace base
