// The agent services with the chat threads' browsers: a session's browser tools, the page port and
// status, and the stops by thread, worktree and at quit. The browser is the fake browser program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/services/services_support.hpp"
#include "support/agent_error.hpp"

namespace agent_services_thread_browser_test {
namespace {

namespace fs = std::filesystem;
using agent::model::AgentHarness;
using agent::model::AgentInstance;
using agent::services::AgentServices;
using fake_agent::Scenario;
using testing::HasSubstr;
using testing::Not;
using namespace services_test;
using namespace std::chrono_literals;

// The fake Claude's opening script: wait for an initialize control request, keep its request_id,
// and answer success with that same id substituted for $request_id, no models and an empty
// account.
constexpr std::string_view claude_opening = R"(
{"expect_keep":{"type":"control_request","request":{"subtype":"initialize"}},"keep":["request_id"]}
{"send":{"type":"control_response","response":{"subtype":"success","request_id":"$request_id","response":{"models":[],"account":{}}}}}
)";

// Records every thread a test launches, so that teardown can check each thread's browser profile
// for processes that are still alive.
class ChatBrowsers : public ServicesTest {
 protected:
  // Runs after each test body, so every launched thread, including one whose browser was never
  // started, must end with no fake browser process using its profile.
  ~ChatBrowsers() override {
    for (const auto& thread : threads)
      EXPECT_EQ(fake_browser::left_with_profile(profile_of(thread)), std::vector<pid_t>{}) << thread;
  }

  // The fake browser in `mode` as the configured browser, with tools that need not run.
  agent::services::AgentServicesOptions with_browser(std::string_view mode, bool enabled = true) {
    const auto program = fake_browser::program(data / "bin", mode);
    // Writes browser.json by hand; with enabled false it reads
    // {"enabled":false,"executable":"<program>"}, so the program exists but must not be started.
    os_test::write_text(data / "agent" / "browser.json", std::string(R"({"enabled":)") + (enabled ? "true" : "false") +
                                                             R"(,"executable":")" + program.string() + R"("})");
    auto made = options();
    // Fake tools make the MCP arguments name data/bin/tools/main.js, which the first test looks
    // for in the session's configuration.
    made.browser.resources = fake_browser::fake_tools(data / "bin");
    // Short polls and limits let a browser that never opens a port, or a stop, finish within a few
    // seconds.
    made.browser.timings.port_poll = 20ms;
    made.browser.timings.start_limit = 3s;
    made.browser.timings.close_limit = 500ms;
    made.browser.timings.exit_probes = 2;
    made.browser.timings.term_grace = 300ms;
    made.timings = {.request = 10s, .write = 10s, .kill_grace = 3s};
    return made;
  }

  // Opens a second Browser view over the same data folder only to compute the thread's profile
  // folder, which is how the fake browser's processes are found.
  fs::path profile_of(const std::string& thread) {
    return agent::browser::Browser::open(data.path(), runtime).for_thread(thread).profile_dir();
  }

  // Launches a Claude session of `thread` in `worktree` and answers its MCP configuration text.
  std::string launch(AgentServices& agents, const std::string& thread, const fs::path& worktree) {
    // Recorded before anything can fail, so the destructor checks this thread even when the launch
    // breaks.
    threads.push_back(thread);
    Scenario scenario(steps(claude_opening));
    // Each thread gets its own fake Claude program folder, data/claude-<thread>, and its own
    // instance id, so two launches in one test do not share a scenario.
    const auto program = agent_program(data / ("claude-" + thread), "fake_claude", scenario);
    auto saved = agents.registry.save_instance(AgentInstance{.id = "claude-" + thread,
                                                             .harness = AgentHarness::claude,
                                                             .display_name = thread,
                                                             .executable = program.string(),
                                                             .config_dir = (data / "config").string()});
    // EXPECT rather than ASSERT because this helper returns a value; a failed launch gives an
    // empty configuration text instead.
    EXPECT_TRUE(saved) << saved.error();
    auto started = block_on(agents.launcher.launch(agent::adapter::LaunchRequest{
        .thread_id = thread, .instance_id = "claude-" + thread, .worktree = worktree}));
    EXPECT_TRUE(started) << started.error();
    if (!started) return "";
    // The session is stopped at once; the thread's browser outlives it, which the tests then rely
    // on.
    block_on(started->harness.stop());
    const auto argv = scenario.argv();
    // The bound i + 1 < size keeps the flag's value in range; a --mcp-config flag in last place is
    // ignored and "" is returned.
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "--mcp-config") return os_test::read_text(argv[i + 1]);
    return "";
  }

  // Two worktrees, so that stopping one can be shown to leave the other's browser alone.
  os_test::TempDir repo_a;
  os_test::TempDir repo_b;
  std::vector<std::string> threads;
};

TEST_F(ChatBrowsers, ASessionGetsItsThreadsBrowserFirstAndItsWorktreeStopEndsIt) {
  auto agents = AgentServices::open(data.path(), "1.2.3", runtime, with_browser("serve"));
  const std::string config = launch(agents, "thread-1", repo_a.path());
  const auto browser = agents.thread_browsers.get("thread-1");
  // Both the browser entry and its port must exist before the port is turned into text.
  ASSERT_TRUE(browser && browser->port());
  const std::string port = std::to_string(*browser->port());
  EXPECT_THAT(config, HasSubstr(R"("browser":{"args":[")" + (data / "bin/tools/main.js").string() +
                                R"(","--browserUrl","http://127.0.0.1:)" + port + "\""));
  EXPECT_THAT(config, HasSubstr("--workspace=" + repo_a.path().string())) << "the session's worktree";
  EXPECT_THAT(config, HasSubstr(R"("CHROME_DEVTOOLS_MCP_NO_UPDATE_CHECKS":"1")"));

  // The page port: only a web page the browser lists, of a thread that has a browser.
  EXPECT_EQ(block_on(agents.launcher.page_port("thread-1", "page-1")), *browser->port());
  // Only page-1 of thread-1 has a port; a blank page, a worker, an unlisted page and a thread with
  // no browser all answer browser_page_closed.
  for (const auto& [thread, page] : std::vector<std::pair<std::string, std::string>>{
           {"thread-1", "blank-1"}, {"thread-1", "worker-1"}, {"thread-1", "page-2"}, {"thread-9", "page-1"}})
    EXPECT_EQ(block_on(agents.launcher.page_port(thread, page)).error(), "browser_page_closed") << thread << page;

  // The application's browser does not run, but a chat browser does.
  const auto status = block_on(agents.launcher.browser_status());
  EXPECT_EQ(status.phase, agent::model::AgentBrowserPhase::running);
  EXPECT_EQ(status.port, browser->port());

  // A stop of repo_b must not touch thread-1, whose session ran in repo_a.
  block_on(agents.launcher.stop_worktree(repo_b.path()));
  EXPECT_TRUE(agents.thread_browsers.get("thread-1")) << "another worktree's stop";
  block_on(agents.launcher.stop_worktree(repo_a.path()));
  EXPECT_FALSE(agents.thread_browsers.get("thread-1"));
  // A 0ms wait: the processes must already be gone when stop_worktree returns.
  EXPECT_EQ(fake_browser::left_with_profile(profile_of("thread-1"), 0ms), std::vector<pid_t>{});
  EXPECT_EQ(block_on(agents.launcher.page_port("thread-1", "page-1")).error(), "browser_page_closed");
  // With no chat browser left, the status goes back to ready, since the application's browser
  // never ran.
  EXPECT_EQ(block_on(agents.launcher.browser_status()).phase, agent::model::AgentBrowserPhase::ready);
}

TEST_F(ChatBrowsers, WithoutABrowserTheSessionStillStarts) {
  {
    // Scoped so that these services are closed before a second set opens over the same data
    // folder.
    auto disabled = AgentServices::open(data.path(), "1.2.3", runtime, with_browser("serve", /*enabled=*/false));
    EXPECT_THAT(launch(disabled, "off", repo_a.path()), Not(HasSubstr("browser")));
    EXPECT_FALSE(disabled.thread_browsers.get("off"));
    EXPECT_TRUE(fake_browser::processes_with_profile(profile_of("off")).empty());
  }
  auto failing = AgentServices::open(data.path(), "1.2.3", runtime, with_browser("exit"));
  // In "exit" mode the fake browser quits without a port; the session still starts, but its
  // configuration has no browser tool.
  EXPECT_THAT(launch(failing, "broken", repo_a.path()), Not(HasSubstr("browser")));
  // The browser that did not start keeps its entry until a stop or a pruning removes it.
  EXPECT_TRUE(failing.thread_browsers.get("broken"));
  // A chat browser's failure leaves the application browser's status without a message.
  EXPECT_EQ(block_on(failing.browser.status()).message, std::nullopt) << "the application's browser was not asked";
}

TEST_F(ChatBrowsers, StoppingAThreadOrQuittingEndsItsBrowser) {
  auto agents = AgentServices::open(data.path(), "1.2.3", runtime, with_browser("serve"));
  launch(agents, "thread-1", repo_a.path());
  launch(agents, "thread-2", repo_b.path());
  ASSERT_TRUE(agents.thread_browsers.get("thread-1") && agents.thread_browsers.get("thread-2"));

  // Stops only thread-1's browser; thread-2's processes must keep running.
  block_on(agents.launcher.stop_thread_browser("thread-1"));
  EXPECT_FALSE(agents.thread_browsers.get("thread-1"));
  EXPECT_EQ(fake_browser::left_with_profile(profile_of("thread-1"), 0ms), std::vector<pid_t>{});
  EXPECT_FALSE(fake_browser::processes_with_profile(profile_of("thread-2")).empty()) << "the other thread's";

  // At quit every remaining browser is stopped; this check waits with its default time, unlike the
  // 0ms checks after a targeted stop.
  agents.stop_all_blocking();
  EXPECT_EQ(fake_browser::left_with_profile(profile_of("thread-2")), std::vector<pid_t>{});
}

}  // namespace
}  // namespace agent_services_thread_browser_test
