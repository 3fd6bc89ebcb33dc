// The agent services' operations on the pages of a chat thread's own browser, with the fake browser
// program as that browser: the page list with its local-server probes, views that end with their
// thread's browser, the agent browser or the quit, and the refusals of pages and threads.

#include <gtest/gtest.h>

#include <thread>

#include "agent/services/services_support.hpp"

namespace agent_services_page_views_test {
namespace {

namespace fs = std::filesystem;
using agent::AgentError;
using agent::model::BrowserPage;
using agent::model::BrowserViewPhase;
using agent::services::AgentServices;
using namespace services_test;
using namespace std::chrono_literals;

// Each test gets agent services whose browser settings point at the fake browser in serve mode,
// with short poll and shutdown timings. The destructor checks that no process is left using any
// started thread's browser profile.
class PageViews : public ServicesTest {
 protected:
  PageViews() {
    const auto program = fake_browser::program(data / "bin", "serve");
    // browser.json enables the browser and names the fake program as its executable.
    os_test::write_text(data / "agent" / "browser.json", R"({"enabled":true,"executable":")" + program.string() + R"("})");
    auto made = options();
    made.browser.resources = fake_browser::fake_tools(data / "bin");
    made.browser.timings.port_poll = 20ms;
    made.browser.timings.close_limit = 500ms;
    made.browser.timings.exit_probes = 2;
    made.browser.timings.term_grace = 300ms;
    // agents is an optional so the services can be built here, after the options are adjusted.
    agents.emplace(AgentServices::open(data.path(), "1.2.3", runtime, std::move(made)));
  }
  ~PageViews() override {
    // When the test already ran the quit, stop_all_blocking is not called a second time.
    if (!quit) agents->stop_all_blocking();
    for (const auto& thread : threads)
      EXPECT_EQ(fake_browser::left_with_profile(agents->browser.for_thread(thread).profile_dir()), std::vector<pid_t>{})
          << thread;
  }

  void start_browser(const std::string& thread) {
    threads.push_back(thread);
    // The thread is recorded before the start, so the destructor checks its profile even when the
    // start fails.
    const auto started = block_on(agents->thread_browsers.ensure(thread, worktree.path()));
    ASSERT_TRUE(started) << started.error().text;
  }
  std::string open_view(const std::string& thread) {
    // Returns the view id, or an empty string after a failed expectation so the test can go on.
    auto opened = block_on(agents->launcher.open_browser_view(thread, "page-1", false));
    EXPECT_TRUE(opened) << opened.error();
    return opened ? *opened : "";
  }

  os_test::TempDir worktree;
  std::optional<AgentServices> agents;
  std::vector<std::string> threads;
  bool quit = false;  // the test ran the quit itself
};

// The errors expected when a page or a view is not there.
const auto page_closed = std::unexpected(AgentError::code("browser_page_closed"));
const auto view_closed = std::unexpected(AgentError::code("browser_view_closed"));

TEST_F(PageViews, ListsTheThreadsPagesWithoutThoseWhoseLocalServerIsGone) {
  // A thread without a browser gets an empty listing, not an error.
  EXPECT_EQ(block_on(agents->launcher.browser_pages("t1")), agent::model::BrowserPages{})
      << "no browser: not running, no pages";
  start_browser("t1");
  const auto listed = block_on(agents->launcher.browser_pages("t1"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->running);
  // "page-1" is on 127.0.0.1:9, where nothing listens; "live-1" on the browser's own port; the blank
  // page is no web page.
  const std::string port = std::to_string(*agents->thread_browsers.get("t1")->port());
  EXPECT_EQ(listed->pages, (std::vector<BrowserPage>{{"live-1", "Live", "http://localhost:" + port + "/"},
                                                      {"outside-1", "Docs", "https://example.com/docs"}}));
  EXPECT_EQ(block_on(agents->launcher.browser_pages("t2")), agent::model::BrowserPages{}) << "another thread's";
}

TEST_F(PageViews, ViewsAndCapturesNeedAPageOfTheThreadsOwnBrowser) {
  start_browser("t1");
  struct Case {
    std::string name;
    std::string thread;
    std::string page;
  };
  // Each case fails with browser_page_closed for both the view and the capture, and nothing is
  // written under artifacts.
  const std::vector<Case> cases{
      {"a thread without a browser", "t2", "page-1"},
      {"a page the browser does not list", "t1", "page-2"},
      {"a page that is no web page", "t1", "blank-1"},
      {"an id with a dot", "t1", "a.b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(block_on(agents->launcher.open_browser_view(c.thread, c.page, false)), page_closed) << c.name;
    EXPECT_EQ(block_on(agents->launcher.capture_browser_page(c.thread, c.page)), page_closed) << c.name;
  }
  EXPECT_FALSE(fs::exists(data / "agent" / "artifacts"));

  // The fake browser lists pages but serves no DevTools socket: the view ends at once and the capture
  // answers the connection's sentence.
  const std::string view = open_view("t1");
  // Polls the view for up to 10 seconds until its phase is disconnected.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto frame = agents->launcher.read_browser_view("t1", view, 0);
  while (frame && frame->phase != BrowserViewPhase::disconnected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    frame = agents->launcher.read_browser_view("t1", view, 0);
  }
  // The disconnected frame comes at sequence 0, with no frames before it.
  EXPECT_EQ(frame, (agent::model::BrowserViewFrame{.sequence = 0, .phase = BrowserViewPhase::disconnected}));
  const auto captured = block_on(agents->launcher.capture_browser_page("t1", "page-1"));
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().kind(), AgentError::Kind::Message);
  EXPECT_TRUE(captured.error().message().starts_with("The browser connection failed")) << captured.error();

  // A view is its thread's alone.
  EXPECT_EQ(agents->launcher.read_browser_view("t2", view, 0), view_closed);
  // Closing from the wrong thread is ignored, and the view stays readable by its own thread.
  agents->launcher.close_browser_view("t2", view);
  EXPECT_TRUE(agents->launcher.read_browser_view("t1", view, 0));
  agents->launcher.close_browser_view("t1", view);
  EXPECT_EQ(agents->launcher.read_browser_view("t1", view, 0), view_closed);
}

TEST_F(PageViews, ViewsEndWithTheirBrowserTheAgentBrowserAndTheQuit) {
  start_browser("t1");
  start_browser("t2");
  const std::string first = open_view("t1");
  const std::string second = open_view("t2");
  // Stopping t1's browser closes only t1's views.
  block_on(agents->launcher.stop_thread_browser("t1"));
  EXPECT_EQ(agents->launcher.read_browser_view("t1", first, 0), view_closed);
  EXPECT_TRUE(agents->launcher.read_browser_view("t2", second, 0)) << "another thread's view stays";

  // Stopping the agent browser also closes the views of the remaining thread.
  block_on(agents->stop_browser());
  EXPECT_EQ(agents->launcher.read_browser_view("t2", second, 0), view_closed);

  start_browser("t3");
  const std::string third = open_view("t3");
  // quit is set first so the destructor does not stop the services again.
  quit = true;
  agents->stop_all_blocking();
  EXPECT_EQ(agents->launcher.read_browser_view("t3", third, 0), view_closed);
}

}  // namespace
}  // namespace agent_services_page_views_test
