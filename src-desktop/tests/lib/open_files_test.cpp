/*
 * Tests run::open_file_target, the pure rule that picks a new soft RLIMIT_NOFILE from the current
 * soft and hard limits, and run::raise_open_file_limit, which applies that rule to the running
 * process. The first test is a table of limit pairs. The second test forks, so that the setrlimit
 * calls change only the child, and the child reports each failed step through its own exit code.
 */
#include "lib/open_files.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

namespace lib_open_files_test {

namespace {

// expected is nullopt when the rule should leave the soft limit as it is.
struct LimitCase {
  const char* name;
  rlim_t soft;
  rlim_t hard;
  std::optional<rlim_t> expected;
};

TEST(OpenFileLimit, TargetIsTheSmallerOfHardAndGoalAndNeverLowers) {
  // Each expected value is the smaller of hard and the goal, e.g. soft 256 with hard 4096 gives
  // 4096, and soft 10239 with hard 20000 gives 10240; a soft limit already at the goal or at the
  // hard limit gives nullopt.
  const LimitCase cases[] = {
      {"usual limits", 1024, 524288, 10240},
      {"hard below the goal", 256, 4096, 4096},
      {"soft already at the hard limit below the goal", 4096, 4096, std::nullopt},
      {"unlimited hard", 1024, RLIM_INFINITY, 10240},
      {"soft at the goal", 10240, 524288, std::nullopt},
      {"soft above the goal", 65536, 524288, std::nullopt},
      {"soft unlimited", RLIM_INFINITY, RLIM_INFINITY, std::nullopt},
      {"soft just below the goal", 10239, 20000, 10240},
      {"hard exactly the goal", 1, 10240, 10240},
  };
  for (const auto& c : cases) EXPECT_EQ(run::open_file_target(c.soft, c.hard), c.expected) << c.name;
}

// Runs in a child so that the test binary keeps its own limits.
TEST(OpenFileLimit, RaisesTheSoftLimitOfTheProcess) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The child lowers its soft limit to 256, which setrlimit refuses above the hard limit, so a
  // very low hard limit skips the test.
  if (before.rlim_max < 512) GTEST_SKIP() << "hard limit too low to lower the soft limit first";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit lowered = before;
    lowered.rlim_cur = 256;
    // Exit codes 2 to 5 each mark a different failed step, and the parent sees them through
    // WEXITSTATUS.
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(2);
    const auto now = run::raise_open_file_limit();
    struct rlimit after {};
    if (::getrlimit(RLIMIT_NOFILE, &after) != 0) ::_exit(3);
    // The soft limit should end at the smaller of hard and open_file_goal, with the hard limit
    // unchanged, and the returned value should match it.
    const rlim_t expected = before.rlim_max < run::open_file_goal ? before.rlim_max : run::open_file_goal;
    if (after.rlim_cur != expected || after.rlim_max != before.rlim_max) ::_exit(4);
    if (now != expected) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal fails here rather than through its exit code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

}  // namespace lib_open_files_test
