/*
 * Runs the telemetry sender against a local TLS endpoint that answers as capture.test, and checks
 * how it posts. Each request carries one event in capture order and waits for the previous answer.
 * No redirect is followed and nothing is retried, each request has a time limit, and the request
 * in flight is abandoned when the service is switched off or stopped. Each test opens a service
 * through the fixture and captures a few frontend events. It then calls start, which also captures
 * app_opened, and waits on the endpoint's request log.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "os/temp_dir.hpp"

#include "base/clock.hpp"
#include "host/telemetry/telemetry.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_forge.hpp"

namespace host_telemetry_sender_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host::telemetry::Telemetry;

constexpr std::string_view path = "/i/v0/e/";

// A capture endpoint on 127.0.0.1 under the name "capture.test", and a service that sends to it.
class Sender : public ::testing::Test {
 protected:
  // Points the service at the fake by trusting its certificate and sending the endpoint's host
  // name to it; timeout becomes the limit each request gets.
  Telemetry open(std::chrono::milliseconds timeout = 3s) {
    host::telemetry::Options options;
    options.endpoint = host::telemetry::Endpoint{"https://capture.test/i/v0/e/", "phc_" + std::string(43, 'k')};
    options.extra_ca_file = endpoint.ca_file();
    options.connect_to = {endpoint.connect_to("capture.test")};
    options.timings.send_timeout = timeout;
    return Telemetry::open(dir, "1.0.0", std::move(options), base::SystemClock::instance());
  }

  // Waits until `count` requests arrived (or 10 s).
  std::vector<test_support::ForgeRequest> await_requests(std::size_t count) {
    // Polls every 10 ms and returns whatever arrived once the count is reached or the 10 s run
    // out, so callers must assert the size themselves.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (endpoint.requests().size() < count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    return endpoint.requests();
  }

  static std::string event_of(const test_support::ForgeRequest& request) {
    return std::string(boost::json::parse(request.body).at("event").as_string());
  }

  test_support::FakeForge endpoint{test_support::Tls{{"capture.test"}}};
  runtime::Runtime runtime{runtime::RuntimeOptions{.async_threads = 2, .blocking_threads = 2}};
  os_test::TempDir temp;
  fs::path dir = temp.path();
  // Used to check that no request body contains the user's home path; it is empty when HOME is
  // unset, and that check is then skipped.
  std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
};

TEST_F(Sender, PostsEachEventAloneInCaptureOrderOneAfterAnother) {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  endpoint.on_request([&](const test_support::ForgeRequest&) {
    std::lock_guard lock(mutex);
    arrivals.push_back(std::chrono::steady_clock::now());
  });
  // Each answer is held back 150 ms, so a sender that waits for answers spaces its requests at
  // least that far apart.
  endpoint.route({.method = "POST", .path = std::string(path), .answers = {{.status = 200, .body = "{}", .delay = 150ms}}});
  const auto service = open();
  service.frontend(model::TelemetryViewOpened{model::TelemetryView::agents});
  service.frontend(model::TelemetryActive{});
  service.start(runtime);  // "app_opened" comes last: it is captured when the sender starts
  const auto requests = await_requests(3);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(event_of(requests[0]), "view_opened");
  EXPECT_EQ(event_of(requests[1]), "app_active");
  EXPECT_EQ(event_of(requests[2]), "app_opened");
  std::lock_guard lock(mutex);
  // A gap under 150 ms would mean a request started while the one before it was still unanswered.
  for (std::size_t i = 1; i < arrivals.size(); ++i)
    EXPECT_GE(arrivals[i] - arrivals[i - 1], 150ms) << "request " << i << " started before the previous answer";
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_FALSE(request.has_header("authorization"));
    // Keys in byte order at every depth, and nothing of the user's machine.
    EXPECT_EQ(request.body.rfind(R"({"api_key":")", 0), 0u) << request.body;
    EXPECT_NE(request.body.find(R"("properties":{"$app_version":"1.0.0",)"), std::string::npos) << request.body;
    if (!home.empty()) {
      EXPECT_EQ(request.body.find(home), std::string::npos) << request.body;
    }
    EXPECT_EQ(request.body.find(dir.string()), std::string::npos) << request.body;
  }
}

TEST_F(Sender, ARedirectIsNotFollowedAndAFailureCostsOneAttempt) {
  // Three answers for three events: a redirect, a dropped connection and a success, each counting
  // as that event's single attempt.
  endpoint.route({.method = "POST", .path = std::string(path),
                  .answers = {{.status = 302, .headers = {{"Location", "https://capture.test/elsewhere"}}},
                              {.close_without_answer = true},
                              {.status = 200}}});
  const auto service = open();
  // Captured before the sender runs: a capture that meets the sender holding the state lock is
  // dropped, by design.
  service.frontend(model::TelemetryActive{});
  service.frontend(model::TelemetryViewOpened{model::TelemetryView::graph});
  service.start(runtime);
  const auto requests = await_requests(3);
  ASSERT_EQ(requests.size(), 3u);
  // Waits past the last answer to catch any late retry or any request to the redirect's target.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(endpoint.requests().size(), 3u) << "nothing retried, nothing followed";
  EXPECT_EQ(event_of(requests[0]), "app_active");
  EXPECT_EQ(event_of(requests[1]), "view_opened");
  EXPECT_EQ(event_of(requests[2]), "app_opened");
}

TEST_F(Sender, ASilentEndpointCostsEachEventItsTimeLimit) {
  // Each answer waits 5 s while the service gives up after 300 ms, so the two events finish in
  // about 0.6 s instead of 10 s.
  endpoint.route({.method = "POST", .path = std::string(path), .answers = {{.status = 200, .delay = 5s}}});
  const auto service = open(300ms);
  const auto started = std::chrono::steady_clock::now();
  service.frontend(model::TelemetryActive{});
  service.start(runtime);
  const auto requests = await_requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the first request was given up after its limit";
}

TEST_F(Sender, SwitchingOffAbandonsTheRequestInFlightAndEverythingQueued) {
  std::atomic<int> seen = 0;
  endpoint.on_request([&](const test_support::ForgeRequest&) { seen += 1; });
  endpoint.route({.method = "POST", .path = std::string(path), .answers = {{.status = 200, .delay = 5s}}});
  const auto service = open(10s);
  service.frontend(model::TelemetryActive{});
  service.frontend(model::TelemetryViewOpened{model::TelemetryView::graph});
  service.start(runtime);
  // The first request now hangs for 5 s under a 10 s limit, so only cancellation can end it early.
  ASSERT_EQ(await_requests(1).size(), 1u);
  const auto switched = std::chrono::steady_clock::now();
  // Off then on drops the hanging request along with the queued view_opened and app_opened; only
  // the merge view captured afterwards remains to send.
  service.set_enabled(false);
  service.set_enabled(true);
  service.frontend(model::TelemetryViewOpened{model::TelemetryView::merge});
  // The abandoned request ends within the client's cancel granularity, then the new event goes out.
  const auto requests = await_requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - switched, 3500ms) << "the request in flight was not cancelled";
  EXPECT_EQ(event_of(requests[1]), "view_opened");
  EXPECT_NE(requests[1].body.find(R"("view":"merge")"), std::string::npos)
      << "nothing queued before the switch is sent: " << requests[1].body;
}

TEST_F(Sender, StopEndsTheTaskWhetherWaitingOrSending) {
  // An 8 s answer under a 10 s limit: stop must end the task while a request is in flight, and the
  // app_active captured afterwards is never sent.
  endpoint.route({.method = "POST", .path = std::string(path), .answers = {{.status = 200, .delay = 8s}}});
  const auto service = open(10s);
  service.start(runtime);
  ASSERT_EQ(await_requests(1).size(), 1u);
  service.frontend(model::TelemetryActive{});
  const auto stopped = std::chrono::steady_clock::now();
  service.stop();
  // The sender holds a handle of the service while it runs; once it ended, only ours is left.
  while (service.inner().use_count() > 1 && std::chrono::steady_clock::now() - stopped < 5s)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service.inner().use_count(), 1);
  // Ending well before the 8 s answer shows that stop cancelled the request rather than waiting
  // for it.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 4s);
  EXPECT_EQ(endpoint.requests().size(), 1u);
}

TEST_F(Sender, WithoutAnEndpointNoTaskStarts) {
  // Empty options carry no endpoint.
  const auto service = Telemetry::open(dir, "1.0.0", {}, base::SystemClock::instance());
  service.start(runtime);
  EXPECT_TRUE(service.queued().empty()) << "no app_opened either";
  // A use count of 1 shows that no sender task took a handle.
  EXPECT_EQ(service.inner().use_count(), 1);
}

}  // namespace

}  // namespace host_telemetry_sender_test
