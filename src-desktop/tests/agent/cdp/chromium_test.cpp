// The connection against a real headless Chromium: the browser's own WebSocket server, its session
// routing and its error replies.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent/cdp/cdp.hpp"
#include "os/process.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/processes.hpp"

namespace agent_cdp_chromium_test {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::cdp::Cdp;
using agent::cdp::Error;
using agent::cdp::EventQueue;
using boost::asio::awaitable;

// Every test of the fixture is skipped, rather than failed, when this path is absent.
constexpr const char* chromium = "/usr/bin/chromium";

std::vector<pid_t> processes_with_profile(const fs::path& profile) {
  // Matches the exact --user-data-dir argument, so only processes started with this fixture's
  // profile are counted.
  return test_support::processes_with_argument("--user-data-dir=" + profile.string());
}

// One headless Chromium with a profile in a temporary folder, in a process group of its own that
// the fixture kills at the end.
class RealChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(chromium)) GTEST_SKIP() << "no " << chromium << " on this machine";
    os::Command command(chromium);
    // --remote-debugging-port=0 lets the browser choose a free port and record it in
    // DevToolsActivePort, which is why the URL is read from that file.
    command.args({"--headless=new", "--remote-debugging-port=0", "--user-data-dir=" + profile().string(),
                  "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--disable-gpu"});
    // Only when running with effective uid 0 is the sandbox turned off. Other users keep it.
    if (::geteuid() == 0) command.arg("--no-sandbox");
    // Its own process group lets TearDown reach the browser and all its helper processes with one
    // signal.
    command.arg("about:blank").own_process_group();
    auto child = command.spawn();
    // A failed assert here leaves browser_ empty, so TearDown returns at once.
    ASSERT_TRUE(child.has_value()) << child.error().message();
    browser_.emplace(std::move(*child));
    // Blocks for up to 30 seconds. An empty result means the file never held a usable port and
    // path.
    url_ = wait_for_endpoint();
    ASSERT_FALSE(url_.empty()) << "the browser wrote no DevToolsActivePort";
    // The end check looks for these: it must see them while they run.
    ASSERT_FALSE(processes_with_profile(profile()).empty());
  }

  // The whole group gets SIGKILL and the main process is awaited for at most 10 s. Since only that
  // one process is awaited, any process still holding the profile is polled for up to 100 × 50 ms
  // = 5 s.
  void TearDown() override {
    if (!browser_) return;
    (void)browser_->kill_group(SIGKILL);
    (void)rt.block_on(runtime::timeout(browser_->wait(), 10s));
    auto left = processes_with_profile(profile());
    for (int i = 0; i < 100 && !left.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      left = processes_with_profile(profile());
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the test's profile are still running";
  }

  // Lies inside dir_, so each fixture instance starts from a fresh profile.
  fs::path profile() const { return dir_ / "profile"; }

  // "ws://127.0.0.1:{port}{path}" from the file the browser writes once it listens.
  std::string wait_for_endpoint() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(profile() / "DevToolsActivePort");
      std::string port;
      std::string path;
      if (std::getline(in, port) && std::getline(in, path) && !port.empty() && path.starts_with("/"))
        return "ws://127.0.0.1:" + port + path;
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  // Runs one coroutine to completion on the fixture's runtime from the test thread and returns its
  // value.
  template <class T>
  T run(awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  os_test::TempDir dir_;
  runtime::Runtime rt{{.async_threads = 2}};
  // Empty until the spawn succeeds.
  std::optional<os::Child> browser_;
  std::string url_;
};

// The first event of that method (and session, when given) within ten seconds.
awaitable<std::optional<json::value>> event_named(EventQueue& events, std::string method,
                                                  std::optional<std::string> session) {
  // Skips non-objects, other methods and, when a session is given, other sessionIds. A closed
  // queue ends the search with nothing.
  auto wanted = [&]() -> awaitable<std::optional<json::value>> {
    for (;;) {
      std::optional<json::value> event = co_await events.next();
      if (!event) co_return std::nullopt;
      const auto* object = event->if_object();
      if (object == nullptr || !object->contains("method") || object->at("method") != method.c_str()) continue;
      if (session && (!object->contains("sessionId") || object->at("sessionId") != session->c_str())) continue;
      co_return event;
    }
  };
  // timeout returns an empty outer optional after 10 s, so a timeout and a closed queue both reach
  // the caller as nullopt.
  std::optional<std::optional<json::value>> found = co_await runtime::timeout(wanted(), 10s);
  co_return found ? std::move(*found) : std::nullopt;
}

// One test runs the steps in order, because later steps need the target and session made earlier.
TEST_F(RealChromium, CallsEventsAndSessionsOverTheBrowsersOwnEndpoint) {
  auto opened = run(Cdp::connect_with_events(url_));
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  auto [cdp, events] = std::move(*opened);

  // A call with no session goes to the browser itself.
  auto version = run(cdp->call("Browser.getVersion", json::object()));
  ASSERT_TRUE(version.has_value()) << version.error().text;
  EXPECT_NE(std::string(version->at("product").as_string()).find("Chrome"), std::string::npos)
      << json::serialize(*version);

  // The browser's own error reply carries its message.
  auto unknown = run(cdp->call("Nothing.here", json::object()));
  ASSERT_FALSE(unknown.has_value());
  // The browser's error reply is reported as refused, not as a transport failure.
  EXPECT_EQ(unknown.error().kind, Error::Kind::refused);
  EXPECT_NE(unknown.error().text.find("Nothing.here"), std::string::npos) << unknown.error().text;

  auto target = run(cdp->call("Target.createTarget", json::parse(R"({"url":"about:blank"})")));
  ASSERT_TRUE(target.has_value()) << target.error().text;
  const json::value target_id = target->at("targetId");
  // flatten:true carries the page's session over this same connection, tagged with its sessionId,
  // which call_in and the event filter rely on.
  auto attached = run(cdp->call("Target.attachToTarget", json::object{{"targetId", target_id}, {"flatten", true}}));
  ASSERT_TRUE(attached.has_value()) << attached.error().text;
  const std::string session(attached->at("sessionId").as_string());
  // The attach event is browser-level, so it is awaited without a session filter.
  EXPECT_TRUE(run(event_named(events, "Target.attachedToTarget", std::nullopt)).has_value());

  // A posted command's reply is dropped; the next call still gets its own.
  ASSERT_TRUE(cdp->post(session, "Runtime.enable", json::object()));
  // This reply must be matched to this call, not to the posted command's reply. 6*7 returned by
  // value is 42.
  auto evaluated =
      run(cdp->call_in(session, "Runtime.evaluate", json::parse(R"({"expression":"6*7","returnByValue":true})")));
  ASSERT_TRUE(evaluated.has_value()) << evaluated.error().text;
  EXPECT_EQ(evaluated->at("result").at("value"), 42);

  // Events of the page's session come with its id.
  auto logged = run(cdp->call_in(session, "Runtime.evaluate", json::parse(R"js({"expression":"console.log('hi')"})js")));
  ASSERT_TRUE(logged.has_value()) << logged.error().text;
  // The Runtime.enable posted above is what makes the page emit console events.
  auto console = run(event_named(events, "Runtime.consoleAPICalled", session));
  ASSERT_TRUE(console.has_value());
  EXPECT_EQ(console->at("params").at("args").at(0).at("value"), "hi");

  // A session the browser does not know is refused.
  auto stray = run(cdp->call_in("NO-SUCH-SESSION", "Runtime.evaluate", json::parse(R"({"expression":"1"})")));
  ASSERT_FALSE(stray.has_value());
  // An unknown session gets the same refused kind as an unknown method.
  EXPECT_EQ(stray.error().kind, Error::Kind::refused);
}

}  // namespace agent_cdp_chromium_test
