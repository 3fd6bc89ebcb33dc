// Helper processes of the agent services: registered while they run, killed at exit, and killed
// at once when they register after the exit began.

#include <gtest/gtest.h>

#include "agent/services/services_support.hpp"
#include "support/agent_error.hpp"
#include "os/process.hpp"
#include "support/processes.hpp"

namespace agent_services_helper_processes_test {

namespace {

using namespace services_test;
using namespace std::chrono_literals;

os::Child sleeper() {
  auto child = os::Command("sleep").arg("30").own_process_group().kill_on_drop().spawn();
  if (!child) throw std::runtime_error(child.error().message());
  return std::move(*child);
}

bool ends(os::Child& child) {
  for (int i = 0; i < 300; ++i) {
    auto status = child.try_wait();
    if (status && *status) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class Helpers : public ServicesTest {};

TEST_F(Helpers, TheExitKillsRegisteredGroupsOnly) {
  auto agents = open();
  auto registered = sleeper();
  auto finished = sleeper();
  agents.helpers.register_helper(static_cast<std::uint32_t>(registered.pid()));
  agents.helpers.register_helper(static_cast<std::uint32_t>(finished.pid()));
  agents.helpers.finish_helper(static_cast<std::uint32_t>(finished.pid()));
  agents.helpers.register_helper(0);  // unknown: recorded, never signalled (0 would be our own group)

  agents.helpers.stop_all_blocking();
  EXPECT_TRUE(agents.helpers.closing());
  EXPECT_TRUE(ends(registered));
  EXPECT_FALSE(finished.try_wait().value().has_value());

  // From now on a helper dies as it registers.
  auto late = sleeper();
  agents.helpers.register_helper(static_cast<std::uint32_t>(late.pid()));
  EXPECT_TRUE(ends(late));
  agents.helpers.register_helper(0);
  (void)finished.kill_group();
}

}  // namespace

}  // namespace agent_services_helper_processes_test
