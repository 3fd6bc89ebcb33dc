/*
 * Tests the telemetry service without a network. It covers how the service reads and rewrites its
 * preference file, when it records, how it shapes each event's envelope, and the limits that keep
 * the queue small. The fixture opens a service on a manual clock with a lookup for front-end
 * scripts, then inspects the file and the queued events. Besides rewriting the file, set_enabled
 * raises the status revision, empties the queue, and clears the remembered keys and the daily
 * activity mark. Statuses compare as revision, whether an endpoint is set, a third flag for the
 * choice in effect, and the settings error.
 */
#include "host/telemetry/telemetry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "os/temp_dir.hpp"

#include "base/clock.hpp"
#include "host/telemetry/preferences.hpp"

namespace host_telemetry_telemetry_test {

namespace {

namespace fs = std::filesystem;
using host::telemetry::Telemetry;

const host::telemetry::Endpoint endpoint{"https://capture.test/i/v0/e/", "phc_0123456789012345678901234567890123456789012"};

class Service : public ::testing::Test {
 protected:
  Telemetry open(bool official = true, std::string version = "1.2.3") {
    host::telemetry::Options options;
    if (official) options.endpoint = endpoint;
    // Stands in for reading a served script: app.js yields an identifier, webpack.js an empty one,
    // and any other path none; this decides whether a front-end frame is kept.
    options.chunks = [](std::string_view path) -> std::optional<std::string> {
      if (path == "/_next/static/chunks/app.js") return std::string("0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b");
      if (path == "/_next/static/chunks/webpack.js") return std::string();
      return std::nullopt;
    };
    // The manual clock lets tests cross the one-minute rate window and the daily activity boundary
    // without waiting.
    return Telemetry::open(dir, std::move(version), std::move(options), clock);
  }

  void write_file(std::string_view text) { std::ofstream(dir / "telemetry.json") << text; }
  std::string file() const {
    std::ifstream in(dir / "telemetry.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> names(const Telemetry& service) const {
    std::vector<std::string> out;
    for (const auto& event : service.queued()) out.emplace_back(event.at("event").as_string());
    return out;
  }

  os_test::TempDir temp;
  fs::path dir = temp.path();
  base::ManualClock clock;
};

// ---- Preferences and the service's life ------------------------------------------------------

TEST_F(Service, FirstOfficialStartIsOnAndStoresAFreshIdentifier) {
  const auto service = open();
  // Revision 0 with no settings error: the missing file was created with the choice on and a new
  // identifier.
  EXPECT_EQ(service.status(), (model::TelemetryStatus{0, true, true, false}));
  const auto stored = host::telemetry::parse_preferences(file());
  ASSERT_TRUE(stored.has_value()) << file();
  EXPECT_TRUE(stored->enabled);
  ASSERT_TRUE(stored->installation_id.has_value());
  EXPECT_TRUE(host::telemetry::is_installation_id(*stored->installation_id));
  EXPECT_EQ(file(), R"({"version":1,"enabled":true,"installationId":")" + *stored->installation_id + R"("})");
  struct stat info{};
  ASSERT_EQ(::stat((dir / "telemetry.json").c_str(), &info), 0);
  // The file holds an identifier, so only its owner may read or write it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Service, AnotherIdentifierWritesNothingAndQueuesNothing) {
  const auto service = open(false);
  EXPECT_EQ(service.status(), (model::TelemetryStatus{0, false, true, false}));
  // Without an endpoint nothing is written at open, and captures are ignored.
  EXPECT_FALSE(fs::exists(dir / "telemetry.json"));
  service.capture("app_active", boost::json::object{});
  EXPECT_TRUE(service.queued().empty());
  // The choice is still kept, but no identifier is made for it.
  EXPECT_FALSE(service.set_enabled(true).settings_error);
  EXPECT_EQ(file(), R"({"version":1,"enabled":true,"installationId":null})");
}

TEST_F(Service, SwitchingOnAfterOffMakesANewIdentifier) {
  const std::string old_id = "3f1c2b9e-5d4a-4e8b-9c7d-1a2b3c4d5e6f";
  // A leading space and a trailing newline around the object are accepted; the stored choice is
  // off.
  write_file(R"( {"version":1,"enabled":false,"installationId":")" + old_id + "\"}\n");
  const auto service = open();
  EXPECT_EQ(service.status(), (model::TelemetryStatus{0, true, false, false}));
  service.capture("app_active", boost::json::object{});
  EXPECT_TRUE(service.queued().empty());
  EXPECT_EQ(service.set_enabled(true), (model::TelemetryStatus{1, true, true, false}));
  const auto stored = host::telemetry::parse_preferences(file());
  ASSERT_TRUE(stored && stored->installation_id);
  // Switching on made a new identifier instead of reusing the one kept while off.
  EXPECT_NE(*stored->installation_id, old_id);
  // Switching on when "app_opened" was never queued records it now, under the new identifier.
  ASSERT_EQ(names(service), std::vector<std::string>{"app_opened"});
  EXPECT_EQ(service.queued().front().at("distinct_id").as_string(), *stored->installation_id);
}

TEST_F(Service, AnInvalidFilePausesUntilTheChoiceIsWrittenAgain) {
  // Each entry is refused as a whole: another version, an unknown key, a repeated key, and
  // identifiers that differ from the accepted form in case, in one digit, by braces or by missing
  // dashes. The rest are a wrong type, a missing version, a non-object, trailing text and an empty
  // file.
  const char* files[] = {
      R"({"version":2,"enabled":true,"installationId":null})",
      R"({"version":1,"enabled":true,"installationId":null,"extra":1})",
      R"({"version":1,"enabled":true,"enabled":true})",
      R"({"version":1,"enabled":true,"installationId":"3F1C2B9E-5D4A-4E8B-9C7D-1A2B3C4D5E6F"})",
      R"({"version":1,"enabled":true,"installationId":"3f1c2b9e-5d4a-1e8b-9c7d-1a2b3c4d5e6f"})",
      R"({"version":1,"enabled":true,"installationId":"{3f1c2b9e-5d4a-4e8b-9c7d-1a2b3c4d5e6f}"})",
      R"({"version":1,"enabled":true,"installationId":"3f1c2b9e5d4a4e8b9c7d1a2b3c4d5e6f"})",
      R"({"version":1,"enabled":"yes"})",
      R"({"enabled":true})",
      R"([1,true,null])",
      R"({"version":1,"enabled":true} x)",
      "",
  };
  for (const char* text : files) {
    write_file(text);
    const auto service = open();
    // An invalid file reads as off with the settings error raised, and recording stays paused.
    EXPECT_EQ(service.status(), (model::TelemetryStatus{0, true, false, true})) << text;
    EXPECT_EQ(file(), text) << "an invalid file is left as it is until the choice is set";
    const auto on = service.set_enabled(true);
    // Writing the choice replaces the file entirely, so revision 1 clears the error and a fresh
    // identifier is stored.
    EXPECT_EQ(on, (model::TelemetryStatus{1, true, true, false})) << text;
    const auto stored = host::telemetry::parse_preferences(file());
    EXPECT_TRUE(stored && stored->enabled && stored->installation_id) << file();
  }
}

TEST_F(Service, AMissingIdentifierWhileOnIsMadeAtOpen) {
  write_file(R"({"version":1,"enabled":true})");
  // An on file without installationId gets one written at open, still at revision 0.
  const auto service = open();
  EXPECT_EQ(service.status(), (model::TelemetryStatus{0, true, true, false}));
  const auto stored = host::telemetry::parse_preferences(file());
  EXPECT_TRUE(stored && stored->installation_id);
}

TEST_F(Service, SwitchingOffForgetsTheIdentifierAndRaisesTheRevision) {
  const auto service = open();
  service.capture("app_active", boost::json::object{});
  ASSERT_EQ(service.queued().size(), 1u);
  EXPECT_EQ(service.set_enabled(false), (model::TelemetryStatus{1, true, false, false}));
  EXPECT_EQ(file(), R"({"version":1,"enabled":false,"installationId":null})");
  EXPECT_TRUE(service.queued().empty()) << "what was queued before the switch is dropped";
  // Each set_enabled raises the revision, even when the choice does not change.
  EXPECT_EQ(service.set_enabled(false).revision, 2u);
}

TEST_F(Service, StopIsFinal) {
  const auto service = open();
  // stop raises the revision too; later calls still answer with a status, but nothing is queued
  // again.
  service.stop();
  EXPECT_EQ(service.status(), (model::TelemetryStatus{1, true, true, false}));
  EXPECT_EQ(service.set_enabled(true).revision, 2u);
  service.capture("app_active", boost::json::object{});
  service.frontend(model::TelemetryViewOpened{model::TelemetryView::graph});
  EXPECT_TRUE(service.queued().empty());
}

TEST_F(Service, AFileThatCannotBeWrittenReportsTheSettingsError) {
  const auto service = open();
  // A folder in the file's place: every replacement of the file fails, whatever the process's rights.
  fs::remove(dir / "telemetry.json");
  fs::create_directories(dir / "telemetry.json" / "inside");
  const auto off = service.set_enabled(false);
  // Switching off takes effect even though the file could not be written, and the error is
  // reported with it.
  EXPECT_EQ(off, (model::TelemetryStatus{1, true, false, true}));
  // Switching on is refused while the write fails, so the third flag stays off and captures stay
  // ignored.
  const auto on = service.set_enabled(true);
  EXPECT_EQ(on, (model::TelemetryStatus{2, true, false, true})) << "enabled stays as it was";
  service.capture("app_active", boost::json::object{});
  EXPECT_TRUE(service.queued().empty());
  // Once the file can be written again, the next choice clears the error.
  fs::remove_all(dir / "telemetry.json");
  EXPECT_EQ(service.set_enabled(true), (model::TelemetryStatus{3, true, true, false}));
}

// ---- Recording --------------------------------------------------------------------------------

TEST_F(Service, TheEnvelopeCarriesOnlyTheFixedVocabulary) {
  // The version's nightly tag becomes release_channel.
  const auto service = open(true, "2.0.0-nightly.20260101");
  // A caller's $lib is overwritten by the fixed one, while an ordinary property such as provider
  // passes through.
  service.capture("agent_turn_completed", boost::json::parse(R"({"$lib":"other","provider":"codex"})"));
  service.capture("app_active", boost::json::parse(R"([1,2])"));
  const auto events = service.queued();
  ASSERT_EQ(events.size(), 2u);
  const auto& first = events[0];
  EXPECT_EQ(first.at("api_key").as_string(), endpoint.api_key);
  EXPECT_EQ(first.at("event").as_string(), "agent_turn_completed");
  EXPECT_EQ(first.at("timestamp").as_string(), "2024-01-01T00:00:00+00:00");
  const auto& properties = first.at("properties").as_object();
  EXPECT_EQ(properties.at("$lib").as_string(), "vantrel");
  EXPECT_EQ(properties.at("provider").as_string(), "codex");
  EXPECT_EQ(properties.at("release_channel").as_string(), "nightly");
  EXPECT_EQ(properties.at("$os").as_string(), "linux");
  EXPECT_TRUE(properties.at("$ip").is_null());
  EXPECT_EQ(properties.at("$process_person_profile").as_bool(), false);
  EXPECT_EQ(properties.at("schema_version").as_int64(), 1);
  // The fixed properties alone number nine: the array passed as properties adds none, whereas the
  // first event's object added provider.
  EXPECT_EQ(events[1].at("properties").as_object().size(), 9u) << "an array adds no property";
}

TEST(EventTimestamp, ShowsEveryNonZeroDigitInGroupsOfThree) {
  using namespace std::chrono;
  // The fraction is cut after its last non-zero group of three digits: 120 ms prints .120, 5 µs
  // prints .000005, and no fraction prints no point.
  const sys_seconds base{seconds(1'704'067'200)};
  EXPECT_EQ(host::telemetry::event_timestamp(base), "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(host::telemetry::event_timestamp(base + milliseconds(120)), "2024-01-01T00:00:00.120+00:00");
  EXPECT_EQ(host::telemetry::event_timestamp(base + microseconds(5)), "2024-01-01T00:00:00.000005+00:00");
  EXPECT_EQ(host::telemetry::event_timestamp(base + nanoseconds(999'999'999)), "2024-01-01T00:00:00.999999999+00:00");
}

TEST_F(Service, TheRateWindowAdmits120EventsAMinute) {
  const auto fresh = open();
  // The queue holds 64 events.
  for (int i = 0; i < 64; ++i) fresh.capture("x", nullptr);
  EXPECT_EQ(fresh.queued().size(), 64u);
  fresh.capture("y", nullptr);
  EXPECT_EQ(fresh.queued().size(), 64u) << "a full queue refuses";
  // Emptying the queue (as the sender would) leaves the window's count alone.
  fresh.set_enabled(true);
  // Trace: the first 64 used 64 of the window, the refused y used none, and set_enabled queued
  // app_opened as the 65th. So 55 of these 64 fit, leaving 56 queued.
  for (int i = 0; i < 64; ++i) fresh.capture("x", nullptr);
  EXPECT_EQ(fresh.queued().size(), 120u - 64u) << "the 121st event of the window is dropped";
  // A full minute later the window has room again.
  clock.advance(std::chrono::seconds(60));
  fresh.capture("later", nullptr);
  EXPECT_EQ(fresh.queued().back().at("event").as_string(), "later");
}

TEST_F(Service, KeysAreRememberedUpTo32UntilTheChoiceIsSet) {
  const auto service = open();
  // A third argument is a dedupe key, and a repeated key is dropped.
  service.capture("$exception", nullptr, "a");
  service.capture("$exception", nullptr, "a");
  EXPECT_EQ(service.queued().size(), 1u);
  for (int i = 0; i < 31; ++i) service.capture("$exception", nullptr, "k" + std::to_string(i));
  EXPECT_EQ(service.queued().size(), 32u);
  // The 33rd distinct key finds the set of 32 full and is dropped.
  service.capture("$exception", nullptr, "new");
  service.capture("plain", nullptr);
  EXPECT_EQ(names(service).back(), "plain") << "a full key set refuses keyed events only";
  EXPECT_EQ(service.queued().size(), 33u);
  // set_enabled empties the queue and forgets every key, so a is accepted again.
  service.set_enabled(true);
  service.capture("$exception", nullptr, "a");
  // The choice set for the first time in this process also records "app_opened".
  EXPECT_EQ(names(service), (std::vector<std::string>{"app_opened", "$exception"}));
}

TEST_F(Service, AppOpenedOnceAProcessAndAppActiveOnceADay) {
  const auto service = open();
  // app_opened is kept once per process, and app_active once per UTC day on the service's clock.
  service.capture("app_opened", nullptr);
  service.capture("app_opened", nullptr);
  service.frontend(model::TelemetryActive{});
  service.frontend(model::TelemetryActive{});
  EXPECT_EQ(names(service), (std::vector<std::string>{"app_opened", "app_active"}));
  clock.advance(std::chrono::hours(24));
  service.frontend(model::TelemetryActive{});
  EXPECT_EQ(names(service).size(), 3u) << "after midnight UTC a second app_active";
  // Setting the choice forgets the day's app_active, but not that app_opened was recorded.
  service.set_enabled(true);
  service.frontend(model::TelemetryActive{});
  EXPECT_EQ(names(service), std::vector<std::string>{"app_active"}) << "again after the choice is set, same day";
}

TEST_F(Service, AViewIsRecordedWhenItDiffersFromTheLast) {
  const auto service = open();
  // Only a change from the previous view is recorded, so the repeated graph is dropped and the
  // later graph is kept.
  for (auto view : {model::TelemetryView::graph, model::TelemetryView::graph, model::TelemetryView::merge,
                    model::TelemetryView::graph})
    service.frontend(model::TelemetryViewOpened{view});
  std::vector<std::string> views;
  for (const auto& event : service.queued())
    views.emplace_back(event.at("properties").at("view").as_string());
  EXPECT_EQ(views, (std::vector<std::string>{"graph", "merge", "graph"}));
}

// ---- Exceptions -------------------------------------------------------------------------------

TEST_F(Service, FrontEndErrorsKeepTheFirstTenKnownFramesOnce) {
  const auto service = open();
  model::TelemetryFrontendError error{model::TelemetryErrorKind::type_error, model::TelemetryErrorSource::window, {}};
  error.frames.push_back({"/_next/static/chunks/unknown.js", 5, 5});  // not a script of ours
  error.frames.push_back({"/_next/static/chunks/app.js", 0, 5});       // line 0
  error.frames.push_back({"/_next/static/chunks/app.js", 12, 1});
  error.frames.push_back({"/_next/static/chunks/webpack.js", 3, 10});
  for (int i = 0; i < 11; ++i) error.frames.push_back({"/_next/static/chunks/app.js", 100u + i, 2});
  service.frontend(error);
  // The same error a second time has the same key and adds no event.
  service.frontend(error);
  const auto events = service.queued();
  ASSERT_EQ(events.size(), 1u) << "the same error twice is one event";
  const auto& properties = events[0].at("properties").as_object();
  EXPECT_EQ(properties.at("error_code").as_string(), "TypeError");
  EXPECT_EQ(properties.at("error_source").as_string(), "window");
  const auto& entry = properties.at("$exception_list").as_array().at(0).as_object();
  EXPECT_EQ(entry.at("value").as_string(), "TypeError");
  EXPECT_EQ(boost::json::serialize(entry.at("mechanism")), R"({"handled":false,"synthetic":false})");
  const auto& frames = entry.at("stacktrace").at("frames").as_array();
  ASSERT_EQ(frames.size(), 8u) << "15 frames: the first 10 looked at, two of them dropped";
  // Columns go out one lower than given, so column 1 becomes 0.
  EXPECT_EQ(frames[0].at("colno").to_number<std::int64_t>(), 0) << "column 1 is sent as 0";
  EXPECT_EQ(frames[0].at("chunk_id").as_string(), "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b");
  EXPECT_FALSE(frames[1].as_object().contains("chunk_id")) << "a script without identifier keeps its frame";
  EXPECT_EQ(frames[7].at("lineno").to_number<std::int64_t>(), 105);
}

TEST_F(Service, AnErrorWithoutKnownFramesHasAnEmptyListAndANullKey) {
  const auto service = open();
  // A frame from an unknown script is dropped just like no frame, so both errors end up with the
  // same key and one event.
  service.frontend(model::TelemetryFrontendError{model::TelemetryErrorKind::error, model::TelemetryErrorSource::react,
                                                 {{"/elsewhere.js", 1, 1}}});
  service.frontend(model::TelemetryFrontendError{model::TelemetryErrorKind::error, model::TelemetryErrorSource::react,
                                                 {}});
  const auto events = service.queued();
  ASSERT_EQ(events.size(), 1u) << "both have the key Error:\"react\":null";
  EXPECT_TRUE(events[0].at("properties").at("$exception_list").at(0).at("stacktrace").at("frames").as_array().empty());
}

TEST(SourceFrame, NamesOnlyTheCoresOwnFilesRelativeToItsFolder) {
  // Four levels up from this test is the tree that holds src, which is the root the frame's
  // filename is relative to.
  const std::string own = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() /
                          "src/host/telemetry/telemetry.cpp";
  const auto frames = host::telemetry::source_frame(own, 42);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(boost::json::serialize(frames[0]),
            R"({"platform":"custom","lang":"cpp","function":"application","filename":"src/host/telemetry/telemetry.cpp","lineno":42,"resolved":true,"in_app":true})");
  // A system header and this test file both lie outside the core's sources and give no frame.
  EXPECT_TRUE(host::telemetry::source_frame("/usr/include/c++/12/bits/shared_ptr.h", 1).empty());
  EXPECT_TRUE(host::telemetry::source_frame(__FILE__, 1).empty()) << "tests are not the core's own";
}

}  // namespace

}  // namespace host_telemetry_telemetry_test
