// The telemetry commands through the router, against a real service over the fixture's folder.

#include "commands/host/telemetry.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/clock.hpp"
#include "commands/app_fixture.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "host/telemetry/telemetry.hpp"

namespace commands_host_telemetry_test {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using commands_test::Call;

// Each test opens a real telemetry service over the fixture's folder, with a version and an
// endpoint on a test host. It is managed as application state, which is where the commands find
// it.
class TelemetryCommands : public ::testing::Test {
 protected:
  TelemetryCommands() {
    commands::register_all(*router_);
    fixture_.app().manage(std::make_shared<host::telemetry::Telemetry>(host::telemetry::Telemetry::open(
        fixture_.folder(), "1.0.0",
        {.endpoint = host::telemetry::Endpoint{"https://capture.test/i/v0/e/", "phc_key"}},
        base::SystemClock::instance())));
  }

  // Returns the same managed instance the commands use, so tests can read its queue and status
  // directly.
  const host::telemetry::Telemetry& service() { return fixture_.app().state<host::telemetry::Telemetry>(); }

  // Arguments are raw JSON text so that malformed bodies can be sent unchanged.
  shell::Answer call(const std::string& command, std::string_view args = "{}") {
    Call c(command, args);
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation)) << command;
    return c.get().answer;
  }

  commands_test::AppFixture fixture_;
  std::shared_ptr<commands::Router> router_ = std::make_shared<commands::Router>();
};

// The command answers null on success. The queued report carries the event's fields under
// "properties", here view "editor".
TEST_F(TelemetryCommands, CaptureAnswersNullAndRecordsTheReport) {
  const auto answer = call("capture_telemetry", R"({"event":{"view":"editor","kind":"viewOpened"}})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->is_null());
  ASSERT_EQ(service().queued().size(), 1u);
  EXPECT_EQ(service().queued()[0].at("properties").at("view").as_string(), "editor");

  // Also while telemetry is off: null, and nothing recorded.
  service().set_enabled(false);
  const auto off = call("capture_telemetry", R"({"event":{"kind":"active"}})");
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(service().queued().empty());
}

// An unknown kind, an extra field and a missing event are each refused, and the queue stays empty.
// The service was never reached.
TEST_F(TelemetryCommands, AMalformedReportIsRefusedBeforeTheService) {
  for (const char* args : {R"({"event":{"kind":"closed"}})", R"({"event":{"kind":"active","x":1}})", R"({})"}) {
    const auto answer = call("capture_telemetry", args);
    EXPECT_FALSE(answer.has_value()) << args;
  }
  EXPECT_TRUE(service().queued().empty());
  // A non-boolean "enabled" is refused, and the revision staying 0 shows the status never changed.
  EXPECT_FALSE(call("set_telemetry_enabled", R"({"enabled":"no"})").has_value());
  EXPECT_EQ(service().status().revision, 0u);
}

// The starting status has revision 0. A switch answers the new status with revision 1 and sends
// that same payload as one "telemetry-status" event, waited for up to 500ms.
TEST_F(TelemetryCommands, SwitchingAnswersTheNewStatusAndTellsEveryWindow) {
  const auto status = call("get_telemetry_status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(json::serialize(*status), R"({"revision":0,"available":true,"enabled":true,"settingsError":false})");

  const auto switched = call("set_telemetry_enabled", R"({"enabled":false})");
  ASSERT_TRUE(switched.has_value());
  EXPECT_EQ(json::serialize(*switched), R"({"revision":1,"available":true,"enabled":false,"settingsError":false})");
  const auto events = fixture_.event_payloads("telemetry-status", 500ms);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], *switched);
}

}  // namespace

}  // namespace commands_host_telemetry_test
