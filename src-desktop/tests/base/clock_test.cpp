/*
 * Tests ManualClock through the base::Clock interface. Its time stands still until advance is
 * called, and each advance moves the system and steady readings by the same amount. It starts at
 * default_start or at a wall time passed in.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace base_clock_test {

namespace {

using namespace std::chrono_literals;

TEST(ManualClock, StandsStillUntilAdvancedAndMovesBothReadingsTogether) {
  base::ManualClock manual;
  const base::Clock& clock = manual;
  const auto wall = clock.system_now();
  const auto mono = clock.steady_now();
  EXPECT_EQ(wall, base::ManualClock::default_start);

  // A real sleep shows that neither reading follows the real clocks.
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(clock.system_now(), wall);
  EXPECT_EQ(clock.steady_now(), mono);

  manual.advance(90s);
  manual.advance(250ms);
  // The two advances add up: 90s plus 250ms is 90250ms on both readings.
  EXPECT_EQ(clock.system_now() - wall, 90250ms);
  EXPECT_EQ(clock.steady_now() - mono, 90250ms);
}

TEST(ManualClock, StartsWhereItIsTold) {
  const std::chrono::system_clock::time_point start{std::chrono::seconds(86'400)};
  base::ManualClock clock(start);
  EXPECT_EQ(clock.system_now(), start);
  // Durations may be subtracted from monotonic "now" without passing its epoch.
  EXPECT_GT(clock.steady_now() - 30min, std::chrono::steady_clock::time_point{});
}

}  // namespace

}  // namespace base_clock_test
