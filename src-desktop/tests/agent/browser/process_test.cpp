/*
 * Tests how one agent browser lives and ends through Browser. ensure starts a browser, or takes
 * over one that already runs, and returns the spec that launches its tools. status reports the
 * phase. stop and stop_blocking end the browser together with its helper process. Each test first
 * picks a behaviour of the fake browser with fake(...), then opens a Browser on the fixture's data
 * directory and counts the processes that carry its profile directory. forget drops the in-memory
 * record, so a second manager has to reach the still-running browser through its port.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include "agent/browser/browser.hpp"
#include "agent/browser/browser_fixture.hpp"

namespace agent_browser_process_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::browser::Browser;

class Process : public browser_test::BrowserFixture {
 protected:
  // Opens a Browser whose options include the tools and records its profile directory in the
  // fixture's profiles list, so every browser opened here gets listed.
  Browser manager() {
    auto browser = Browser::open(data.path(), runtime, options_with_tools());
    profiles.push_back(browser.profile_dir());
    return browser;
  }
  // Runs the asynchronous Browser::ensure to completion on the fixture's runtime.
  std::expected<agent::browser::McpServerSpec, agent::browser::BrowserError> ensure(const Browser& browser) {
    return run(browser.ensure());
  }
};

TEST_F(Process, EnsureStartsTheBrowserAndDeclaresItsTools) {
  fake("serve");
  auto browser = manager();
  // The first ensure starts the browser. The spec it returns launches node on the tools' main.js,
  // pointed at that browser.
  auto server = ensure(browser);
  ASSERT_TRUE(server) << server.error().text;
  // The port is known only after a successful ensure, and the expected --browserUrl below is built
  // from it.
  const auto port = browser.port();
  ASSERT_TRUE(port);
  EXPECT_EQ(server->name, "browser");
  EXPECT_EQ(server->command, (bin / "node").string());
  EXPECT_EQ(server->args, (std::vector<std::string>{(bin / "tools/main.js").string(), "--browserUrl",
                                                  "http://127.0.0.1:" + std::to_string(*port),
                                                  "--no-usage-statistics", "--no-performance-crux"}));
  // The tools' environment turns off usage tracking and update checks.
  EXPECT_EQ(server->env, (std::vector<std::pair<std::string, std::string>>{
                           {"DO_NOT_TRACK", "1"}, {"CHROME_DEVTOOLS_MCP_NO_UPDATE_CHECKS", "1"}}));
  EXPECT_TRUE(run(browser.alive(*port)));

  // A second ensure must reuse the recorded browser: the same port, and still exactly the two
  // processes with this profile.
  auto again = ensure(browser);
  ASSERT_TRUE(again);
  EXPECT_EQ(browser.port(), port) << "the recorded browser still answers";
  EXPECT_EQ(fake_browser::processes_with_profile(browser.profile_dir()).size(), 2u) << "browser and helper";

  // While the browser runs, status reports the running phase, the same port, and an
  // installed-tools description.
  auto status = run(browser.status());
  EXPECT_EQ(status.phase, agent::model::AgentBrowserPhase::running);
  EXPECT_EQ(status.port, port);
  EXPECT_TRUE(status.tools_installed);
  EXPECT_EQ(status.tools, "chrome-devtools-mcp 1.9.0, Node.js 20.20.2");

  // The fake does not speak the DevTools Protocol: the stop goes on to SIGTERM, for the group.
  run(browser.stop());
  // After stop, the recorded port is cleared, the old port no longer answers, and no process with
  // the profile remains even with a zero wait.
  EXPECT_EQ(browser.port(), std::nullopt);
  EXPECT_FALSE(run(browser.alive(*port)));
  EXPECT_EQ(fake_browser::left_with_profile(browser.profile_dir(), 0ms), std::vector<pid_t>{});
  // The phase falls back to ready, not unavailable, because the program and the tools are still
  // present.
  EXPECT_EQ(run(browser.status()).phase, agent::model::AgentBrowserPhase::ready);
}

TEST_F(Process, StartFailuresSayWhyAndLeaveNothingRunning) {
  struct Case {
    std::string mode;
    std::string text;
  };
  // Each mode makes startup fail in its own way. "exit" ends with code 3, while "silent" and
  // "garbage" never give a usable debugging port and so both run into start_limit.
  const std::vector<Case> cases{
      {"exit", "The browser exited during startup (exit code 3)."},
      {"silent", "The browser did not open its debugging port in time."},
      {"garbage", "The browser did not open its debugging port in time."},
  };
  auto timings = browser_test::quick_timings();
  // A 1 s start limit keeps the two timeout cases short.
  timings.start_limit = 1s;
  for (const auto& [mode, text] : cases) {
    fake(mode);
    // The options are rebuilt for each case because the timings must be set before Browser::open.
    auto made = options_with_tools();
    made.timings = timings;
    auto browser = Browser::open(data.path(), runtime, made);
    profiles.push_back(browser.profile_dir());
    auto server = ensure(browser);
    ASSERT_FALSE(server) << mode;
    EXPECT_EQ(server.error().text, text) << mode;
    // A failed start records no port, and status repeats the same error text as its message.
    EXPECT_EQ(browser.port(), std::nullopt);
    EXPECT_EQ(run(browser.status()).message, text);
    // The helper in the browser's group is gone with it, without waiting.
    EXPECT_EQ(fake_browser::left_with_profile(browser.profile_dir(), 200ms), std::vector<pid_t>{}) << mode;
  }
}

TEST_F(Process, EnsureRefusesBeforeStartingWithoutAProgramOrTools) {
  // Pointing the fixture at a program path that does not exist makes ensure refuse before
  // starting, and status reports unavailable.
  use_program(bin / "missing-browser");
  auto browser = manager();
  auto none = ensure(browser);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text,
            "No Chromium browser was found. Install Google Chrome or set the browser path in Settings → Agent options.");
  EXPECT_EQ(run(browser.status()).phase, agent::model::AgentBrowserPhase::unavailable);

  // With a runnable program, the tools' package.json is rewritten to version 1.8.0, and ensure
  // refuses it as missing tools.
  fake("serve");
  auto made = options_with_tools();
  os_test::write_text(bin / "tools/package.json", R"({"version":"1.8.0","bin":"main.js"})");
  auto old_tools = Browser::open(data.path(), runtime, made);
  auto refused = ensure(old_tools);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "The browser tools are missing from this copy of Vantrel. Reinstall Vantrel.");
  // The profile directory was never created, which shows the refusal came before any start.
  EXPECT_FALSE(fs::exists(old_tools.profile_dir())) << "nothing started";
  EXPECT_FALSE(run(old_tools.status()).tools_installed);
}

TEST_F(Process, AStopEscalatesToSigkillForABrowserThatIgnoresSigterm) {
  // The "stubborn" fake keeps running after SIGTERM, so stop has to go on to SIGKILL.
  fake("stubborn");
  // adopt false stops the browser this manager started; adopt true stops one that a fresh manager
  // only found again through its port.
  for (bool adopt : {false, true}) {
    auto browser = manager();
    ASSERT_TRUE(ensure(browser));
    if (adopt) {
      // Reached only through its port: no child handle, no group of its own to signal.
      browser.forget();
      // A new manager on the same data directory has the same profile, and ensure adopts the
      // running browser.
      browser = manager();
      ASSERT_TRUE(ensure(browser));
    }
    const auto port = *browser.port();
    // In both cases nothing with the profile may be left afterwards, checked without waiting.
    run(browser.stop());
    EXPECT_FALSE(run(browser.alive(port))) << adopt;
    EXPECT_EQ(fake_browser::left_with_profile(browser.profile_dir(), 0ms), std::vector<pid_t>{}) << adopt;
  }
}

TEST_F(Process, ARestartedManagerAdoptsTheBrowserAndStopsItThroughItsPort) {
  fake("serve");
  auto first = manager();
  ASSERT_TRUE(ensure(first));
  const auto port = *first.port();
  const auto running = fake_browser::processes_with_profile(first.profile_dir());

  // The fresh manager must find the same port, and the process list must be unchanged.
  first.forget();  // as after a restart of the application: the browser runs on
  auto second = manager();
  auto adopted = ensure(second);
  ASSERT_TRUE(adopted) << adopted.error().text;
  EXPECT_EQ(second.port(), port);
  EXPECT_EQ(fake_browser::processes_with_profile(first.profile_dir()), running) << "nothing new started";

  run(second.stop());
  EXPECT_FALSE(run(second.alive(port)));
  // Stopping the adopted browser through its port leaves no process behind.
  EXPECT_EQ(fake_browser::left_with_profile(first.profile_dir()), std::vector<pid_t>{});
}

TEST_F(Process, ARecordWhoseBrowserIsGoneIsForgottenAndANewOneStarts) {
  fake("serve");
  auto browser = manager();
  ASSERT_TRUE(ensure(browser));
  const auto old_port = *browser.port();
  // SIGKILL on every process of the profile makes the browser vanish without stop, so the recorded
  // port no longer answers.
  for (pid_t pid : fake_browser::processes_with_profile(browser.profile_dir())) ::kill(pid, SIGKILL);
  // status then reports ready instead of running, which shows the dead record was dropped.
  EXPECT_EQ(run(browser.status()).phase, agent::model::AgentBrowserPhase::ready);

  // ensure starts a new browser, which is expected on a different port.
  auto restarted = ensure(browser);
  ASSERT_TRUE(restarted) << restarted.error().text;
  EXPECT_NE(browser.port(), old_port);
  run(browser.stop());
}

TEST_F(Process, StopBlockingSendsSigtermWithoutWaiting) {
  fake("serve");
  auto browser = manager();
  ASSERT_TRUE(ensure(browser));
  // stop_blocking runs synchronously, with no run(...), and clears the recorded port.
  browser.stop_blocking();
  EXPECT_EQ(browser.port(), std::nullopt);
  EXPECT_EQ(fake_browser::left_with_profile(browser.profile_dir()), std::vector<pid_t>{});
  browser.stop_blocking();  // nothing recorded: nothing happens
}

// listening_pids matches a listener on the port by both program name and profile directory.
TEST_F(Process, OnlyThisProfilesListenersOfTheProgramAreFound) {
  fake("serve");
  auto browser = manager();
  ASSERT_TRUE(ensure(browser));
  const auto port = *browser.port();
  const auto found = agent::browser::listening_pids(port, "fake-chrome", browser.profile_dir());
  // Exactly one process is expected: the browser that listens, not its helper.
  ASSERT_EQ(found.size(), 1u) << "the listener, not its helper";
  EXPECT_EQ(found[0].pid, fake_browser::processes_with_profile(browser.profile_dir()).front());
  EXPECT_TRUE(agent::browser::listening_pids(port, "chromium", browser.profile_dir()).empty()) << "another program";
  EXPECT_TRUE(agent::browser::listening_pids(port, "fake-chrome", data / "other").empty()) << "another profile";
  // A profile path with an extra "x" on its end must not match, so a path that only begins with
  // the profile does not count.
  EXPECT_TRUE(agent::browser::listening_pids(port, "fake-chrome", browser.profile_dir().string() + "x").empty());
  run(browser.stop());
}

}  // namespace
}  // namespace agent_browser_process_test
