// The page commands of a chat's agent browser through the router, over the real chat facade and
// agent services, with the fake browser program as the thread's browser.

#include "commands/agents/browser_views.hpp"

#include <filesystem>
#include <string>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/engine/contract/thread_shell.hpp"
#include "agent/services/agent_services.hpp"
#include "agent/services/options.hpp"
#include "commands/chat_fixture.hpp"
#include "os/temp_dir.hpp"
#include "support/fake_browser.hpp"

namespace commands {
namespace commands_agents_browser_views_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using commands_test::text;
using ::testing::StartsWith;

// Where the fake browser program and its tools live; made before the fixture opens the services.
struct FakeBrowserFolder {
  // Declared as a base before ChatFixture so this folder exists when ChatFixture's constructor
  // runs the options callback below.
  os_test::TempDir bin;
};

// Base classes are built in the order listed, so bin is ready before ChatFixture opens the
// services; swapping the two bases would hand the callback an unbuilt folder.
class BrowserViewCommands : protected FakeBrowserFolder, public commands_test::ChatFixture {
 protected:
  BrowserViewCommands()
      : ChatFixture([this](agent::services::AgentServicesOptions& options) {
          options.browser.resources = fake_browser::fake_tools(bin.path());
          options.browser.timings.port_poll = 20ms;
          options.browser.timings.close_limit = 500ms;
          options.browser.timings.exit_probes = 2;
          options.browser.timings.term_grace = 300ms;
        }) {}

  // The fake browser runs as the thread's own browser.
  void start_browser(const std::string& thread) {
    const auto program = fake_browser::program(bin.path(), "serve");
    fs::create_directories(data_dir() / "agent");
    os_test::write_text(data_dir() / "agent" / "browser.json",
                        R"({"enabled":true,"executable":")" + program.string() + R"("})");
    // The settings are written first so that ensure starts the fake program as the thread's
    // browser, with the repository as its folder.
    const auto started = run(core().agents->thread_browsers.ensure(thread, repo()));
    ASSERT_TRUE(started) << started.error().text;
  }
  void stop_browser(const std::string& thread) {
    // Stopping through the launcher must end the process that holds the thread's profile; any
    // process id left over fails the test.
    run(core().agents->launcher.stop_thread_browser(thread));
    EXPECT_EQ(fake_browser::left_with_profile(core().agents->browser.for_thread(thread).profile_dir()),
              std::vector<pid_t>{});
  }

  // A failure is turned into a "failed: " string so that EXPECT_EQ against an expected JSON value
  // prints the error on a mismatch.
  json::value value(const shell::Answer& answer) {
    if (!answer) return json::value("failed: " + json::serialize(answer.error()));
    return *answer;
  }
  std::string error(const shell::Answer& answer) {
    // A success is returned as a marker string, so a test expecting an error text sees what came
    // back instead.
    if (answer) return "(succeeded: " + json::serialize(*answer) + ")";
    return text(answer.error());
  }
};

TEST_F(BrowserViewCommands, AThreadWithoutABrowserHasNoPagesAndAnUnknownThreadIsRefused) {
  open_repository(repo());
  create_thread(repo(), "t1");
  // A thread whose browser never started answers an empty page list, not an error.
  EXPECT_EQ(value(call("agent_browser_pages", {{"threadId", "t1"}})), json::parse(R"({"running":false,"pages":[]})"));
  EXPECT_EQ(error(call("open_browser_view", {{"threadId", "t1"}, {"pageId", "page-1"}, {"expanded", false}})),
            "browser_page_closed");
  EXPECT_EQ(error(call("capture_browser_page", {{"threadId", "t1"}, {"pageId", "page-1"}})), "browser_page_closed");

  // Each command checks the thread before anything else, so an unknown thread gets the same
  // refusal from all three.
  for (const auto& [command, args] : std::vector<std::pair<std::string, json::object>>{
           {"agent_browser_pages", {{"threadId", "nobody"}}},
           {"open_browser_view", {{"threadId", "nobody"}, {"pageId", "page-1"}, {"expanded", true}}},
           {"capture_browser_page", {{"threadId", "nobody"}, {"pageId", "page-1"}}}})
    EXPECT_EQ(error(call(command, args)), "Unknown thread.") << command;

  // Arguments are read before anything runs.
  EXPECT_THAT(error(call("open_browser_view", {{"threadId", "t1"}, {"pageId", "page-1"}})),
              StartsWith("invalid args `expanded`"));
  // A negative sequence is refused while reading the arguments, before the view is looked up.
  EXPECT_THAT(error(call("read_browser_view", {{"threadId", "t1"}, {"viewId", "v"}, {"after", -1}})),
              StartsWith("invalid args `after`"));
  EXPECT_EQ(error(call("read_browser_view", {{"threadId", "t1"}, {"viewId", "v"}, {"after", 0}})),
            "browser_view_closed");
  // Closing a view that does not exist answers null, the same as a real close.
  EXPECT_EQ(value(call("close_browser_view", {{"threadId", "t1"}, {"viewId", "v"}})), json::value(nullptr));
}

TEST_F(BrowserViewCommands, PagesAndAViewOfTheThreadsBrowser) {
  open_repository(repo());
  create_thread(repo(), "t1");
  create_thread(repo(), "t2");
  start_browser("t1");
  const auto pages = value(call("agent_browser_pages", {{"threadId", "t1"}}));
  ASSERT_TRUE(pages.is_object()) << pages;
  EXPECT_EQ(pages.at("running"), true);
  json::array ids;
  for (const auto& page : pages.at("pages").as_array()) ids.push_back(page.at("id"));
  // The fake browser serves these two pages, in this order.
  EXPECT_EQ(ids, json::parse(R"(["live-1","outside-1"])")) << pages;
  EXPECT_EQ(pages.at("pages").at(1), json::parse(R"({"id":"outside-1","title":"Docs","url":"https://example.com/docs"})"));

  // A successful open answers the view id as a string, which later calls pass back as viewId.
  const auto view = value(call("open_browser_view", {{"threadId", "t1"}, {"pageId", "page-1"}, {"expanded", false}}));
  ASSERT_TRUE(view.is_string()) << view;
  const json::object read{{"threadId", "t1"}, {"viewId", view}, {"after", 0}};
  const auto frame = value(call("read_browser_view", read));
  ASSERT_TRUE(frame.is_object()) << frame;
  // A read after sequence 0 on a fresh view answers a frame without data.
  EXPECT_EQ(frame.at("sequence"), 0);
  EXPECT_FALSE(frame.as_object().contains("data")) << "no picture yet";

  // Another thread's view is closed to it and stays open.
  EXPECT_EQ(error(call("read_browser_view", {{"threadId", "t2"}, {"viewId", view}, {"after", 0}})),
            "browser_view_closed");
  // Closing from the wrong thread answers null too, yet the view stays open, as the next read by
  // t1 shows.
  EXPECT_EQ(value(call("close_browser_view", {{"threadId", "t2"}, {"viewId", view}})), json::value(nullptr));
  EXPECT_TRUE(value(call("read_browser_view", read)).is_object());
  EXPECT_EQ(value(call("close_browser_view", {{"threadId", "t1"}, {"viewId", view}})), json::value(nullptr));
  // After its owner closes the view, further reads are refused.
  EXPECT_EQ(error(call("read_browser_view", read)), "browser_view_closed");

  // A 129-character page id is answered like a page that is not there.
  EXPECT_EQ(error(call("capture_browser_page", {{"threadId", "t1"}, {"pageId", std::string(129, 'p')}})),
            "browser_page_closed");
  stop_browser("t1");
  // Once the browser has stopped, the thread reports no pages again.
  EXPECT_EQ(value(call("agent_browser_pages", {{"threadId", "t1"}})), json::parse(R"({"running":false,"pages":[]})"));
}

}  // namespace
}  // namespace commands_agents_browser_views_test
}  // namespace commands
