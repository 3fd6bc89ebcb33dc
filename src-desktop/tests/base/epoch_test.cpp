/*
 * Tests epoch_ms and epoch_seconds, which turn a system_clock time_point into unsigned whole
 * counts since 1970. Both truncate toward zero, and any time before 1970 reads as 0, so the
 * unsigned result never wraps.
 */
#include "base/epoch.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace base_epoch_test {

namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

const Time epoch{};
// 2024-01-01T00:00:00Z.
const Time new_year_2024{std::chrono::seconds(1'704'067'200)};

TEST(Epoch, CountsWholeUnitsSince1970AndNothingBeforeIt) {
  struct Case {
    const char* name;
    Time time;
    std::uint64_t ms;
    std::uint64_t seconds;
  };
  // Example: epoch + 1'999'999ns is 1.999999 ms, giving 1 ms and 0 s. Likewise, epoch - 1us would
  // be -1 ms if floored, yet it reads 0.
  const Case cases[] = {
      {"1970 itself", epoch, 0, 0},
      {"a part of a millisecond is dropped", epoch + 999us, 0, 0},
      {"nanoseconds past a millisecond are dropped", epoch + 1'999'999ns, 1, 0},
      {"a part of a second is dropped", epoch + 1999ms, 1999, 1},
      {"a known date", new_year_2024 + 250ms, 1'704'067'200'250, 1'704'067'200},
      {"a moment before 1970 reads as 1970", epoch - 5ms, 0, 0},
      {"less than a unit before 1970 is not rounded below it", epoch - 1us, 0, 0},
      {"long before 1970 reads as 1970", epoch - std::chrono::hours(24 * 365 * 30), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::epoch_ms(c.time), c.ms) << c.name;
    EXPECT_EQ(base::epoch_seconds(c.time), c.seconds) << c.name;
  }
}

// Time::max() checks that the largest representable time converts without overflow. It also checks
// that seconds equal the millisecond count divided by 1000, so both functions truncate alike.
TEST(Epoch, TheLatestWallTimeFitsWithoutWrapping) {
  const Time latest = Time::max();
  const std::uint64_t ms = base::epoch_ms(latest);
  EXPECT_GT(ms, base::epoch_ms(new_year_2024));
  EXPECT_EQ(base::epoch_seconds(latest), ms / 1000);
}

}  // namespace

}  // namespace base_epoch_test
