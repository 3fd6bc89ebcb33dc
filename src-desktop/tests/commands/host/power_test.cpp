#include "commands/host/power.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/app_fixture.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"

namespace commands_host_power_test {

namespace {

using commands_test::Call;

// Through the router the command answers an object whose one key is always there, whatever this
// machine's power supplies say.
TEST(HostPowerCommand, AnswersTheOneKey) {
  commands_test::AppFixture fixture;
  commands::Router router;
  commands::register_all(router);
  Call call("host_power");
  ASSERT_TRUE(router.dispatch(fixture.app(), call.invocation));
  const auto answer = call.get().answer;
  ASSERT_TRUE(answer.has_value());
  const auto& object = answer->as_object();
  ASSERT_EQ(object.size(), 1u);
  const auto* on_battery = object.if_contains("onBattery");
  ASSERT_NE(on_battery, nullptr);
  EXPECT_TRUE(on_battery->is_bool() || on_battery->is_null()) << boost::json::serialize(*answer);
}

}  // namespace

}  // namespace commands_host_power_test
