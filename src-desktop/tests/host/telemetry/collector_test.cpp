/*
 * Checks the process-wide telemetry collector in one pass: calls made before install are dropped,
 * install hooks the fault reporter once, and afterwards faults, agent turns and reported crashes
 * arrive in the service's queue. Faults shrink to one event per key, and turn values are bounded.
 * An unhandled fault carries no message text, yet it still reaches the hook that was in place
 * before install.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "base/clock.hpp"
#include "base/fault.hpp"
#include "host/telemetry/telemetry.hpp"

namespace host_telemetry_collector_test {

namespace {

namespace fs = std::filesystem;
using host::telemetry::FaultKind;

// Gives the name the assertions compare: an exception event is told apart by its properties'
// error_code, and any other event by its event name.
std::string type_of(const boost::json::object& event) {
  const auto& properties = event.at("properties").as_object();
  if (event.at("event").as_string() == "$exception") return std::string(properties.at("error_code").as_string());
  return std::string(event.at("event").as_string());
}

// The process-wide slot is filled once in a process, so one test walks through its whole life.
TEST(Collector, ReportsNothingBeforeInstallThenReachesTheService) {
  // The process id keeps runs of this binary that overlap in time from sharing a folder.
  const auto dir = fs::temp_directory_path() / ("vantrel-collector-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto service = host::telemetry::Telemetry::open(
      dir, "1.0.0", {.endpoint = host::telemetry::Endpoint{"https://capture.test/i/v0/e/", "phc_key"}},
      base::SystemClock::instance());

  // Records what the previously installed fault hook receives, so the test can see that install
  // chains to it rather than replacing it.
  std::vector<std::string> chained;
  (void)base::replace_fault_hook([&chained](const base::Fault& fault) { chained.emplace_back(fault.what); });

  host::telemetry::fault(FaultKind::agent_storage);
  host::telemetry::agent_turn("codex", "completed", 5);
  EXPECT_FALSE(host::telemetry::collector().has_value());
  EXPECT_TRUE(service.queued().empty()) << "before install nothing reaches the service";

  host::telemetry::install(service);
  host::telemetry::install(service);  // a second install adds no second hook

  // The key is the type, the source and the last frame: one place (and here every place, since a
  // test file gives no frame) is one event.
  for (int i = 0; i < 2; ++i) host::telemetry::fault(FaultKind::agent_storage);
  // The three agent_storage faults share one key, since each has the same empty frame list, so
  // together they yield one event.
  host::telemetry::fault(FaultKind::agent_storage);
  host::telemetry::fault(FaultKind::git_parse);
  host::telemetry::agent_turn("cursor", "failed", 100'000'000);
  host::telemetry::agent_turn("claude", "completed", std::nullopt);
  base::report_fault("the text of the exception");

  const auto events = service.queued();
  // Five events: one AgentStorage, one GitParse, two turns and the crash from report_fault.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(type_of(events[0]), "AgentStorage");
  EXPECT_EQ(type_of(events[1]), "GitParse");
  const auto& handled = events[0].at("properties").at("$exception_list").at(0);
  EXPECT_EQ(boost::json::serialize(handled.at("mechanism")), R"({"handled":true,"synthetic":false})");
  EXPECT_EQ(handled.at("stacktrace").at("frames").as_array().size(), 0u) << "a test file is not the core's own";
  EXPECT_EQ(events[0].at("properties").at("error_source").as_string(), "cpp");

  const auto& turn = events[2].at("properties").as_object();
  EXPECT_EQ(turn.at("provider").as_string(), "other");
  EXPECT_EQ(turn.at("outcome").as_string(), "failed");
  // The 100'000'000 ms turn is clamped to 86'400'000, and a provider such as cursor is sent as
  // other.
  EXPECT_EQ(turn.at("duration_ms").to_number<std::uint64_t>(), 86'400'000u);
  EXPECT_TRUE(events[3].at("properties").at("duration_ms").is_null());

  EXPECT_EQ(type_of(events[4]), "InternalFault");
  const auto& crash = events[4].at("properties").at("$exception_list").at(0);
  EXPECT_EQ(boost::json::serialize(crash.at("mechanism")), R"({"handled":false,"synthetic":false})");
  EXPECT_EQ(boost::json::serialize(events[4]).find("the text of the exception"), std::string::npos)
      << "no message text is sent";
  EXPECT_EQ(chained, std::vector<std::string>{"the text of the exception"}) << "the previous hook runs once";

  EXPECT_EQ(host::telemetry::fault_kind_named("GitParse"), FaultKind::git_parse);
  EXPECT_FALSE(host::telemetry::fault_kind_named("Other").has_value());
  fs::remove_all(dir);
}

}  // namespace

}  // namespace host_telemetry_collector_test
