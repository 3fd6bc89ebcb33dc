#include "base/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace base_guarded_test {

namespace {

TEST(Guarded, AHolderThatFailsBreaksTheLock) {
  base::Guarded<int> value(1);
  {
    auto lock = value.lock();
    ASSERT_TRUE(lock.has_value());
    **lock = 2;
  }
  EXPECT_FALSE(value.poisoned());
  EXPECT_THROW(
      {
        auto lock = value.lock();
        **lock = 3;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_TRUE(value.poisoned());
  auto refused = value.lock();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "poisoned lock: another task failed inside");
  // The refusal released the mutex: taking it over works, from another thread too.
  std::thread([&] { EXPECT_EQ(*value.lock_anyway(), 3); }).join();
  // A lock taken while an exception is already being handled does not break it by itself.
  base::Guarded<int> other(0);
  try {
    throw std::runtime_error("elsewhere");
  } catch (const std::exception&) {
    auto lock = other.lock();
    ASSERT_TRUE(lock.has_value());
  }
  EXPECT_FALSE(other.poisoned());
}

// A moved lock breaks the Guarded once, from where it was left; the moved-from one never does.
TEST(Guarded, AMovedLockBreaksItFromItsNewHolder) {
  base::Guarded<int> value(0);
  {
    auto taken = value.lock();
    ASSERT_TRUE(taken.has_value());
    auto moved = std::move(*taken);
    *moved = 1;
  }
  EXPECT_FALSE(value.poisoned());
  try {
    auto taken = value.lock();
    [&] {
      auto moved = std::move(*taken);
      throw std::runtime_error("holder failed");
    }();
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.poisoned());
}

// Without a value: a lock around work on something outside (a file), which holders take in turn.
TEST(Guarded, WithoutAValueItStillExcludesAndRemembers) {
  base::Guarded<> lock;
  int inside = 0;
  int most = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto hold = lock.lock();
        ASSERT_TRUE(hold.has_value());
        most = std::max(most, ++inside);
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(most, 1);

  try {
    auto hold = lock.lock();
    throw std::runtime_error("the file was left half written");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.poisoned());
  EXPECT_FALSE(lock.lock().has_value());
}

}  // namespace

}  // namespace base_guarded_test
