#pragma once

// Times since 1970 as stored counts. A time before 1970 (a wall clock set far back) counts as 0,
// so that a stored count is never negative.

#include <chrono>
#include <cstdint>

namespace base {

// Whole milliseconds since 1970.
std::uint64_t epoch_ms(std::chrono::system_clock::time_point time);
// Whole seconds since 1970.
std::uint64_t epoch_seconds(std::chrono::system_clock::time_point time);

// The wall clock's milliseconds since 1970, for the few places that read the clock itself; services
// that compare times take a clock they can be given and pass its reading to epoch_ms.
std::uint64_t epoch_ms_now();

}  // namespace base
