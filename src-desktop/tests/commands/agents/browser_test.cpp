/*
 * Drives the agent browser commands through the router against agent services whose browser
 * executable is the fake browser program. SetUp writes an enabled browser.json pointing at that
 * program, shortens the launch and shutdown timings, opens the services on the fixture's runtime,
 * registers every command and hands the core to the app. Each test calls commands by name and
 * compares the JSON status or the error text. TearDown then checks that no fake browser process is
 * left holding the application's profile or thread "t"'s profile.
 */
#include "commands/agents/browser.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/services/agent_services.hpp"
#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "os/temp_dir.hpp"
#include "support/fake_browser.hpp"

namespace commands {
namespace commands_agents_browser_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::json::object;
using commands_test::Call;

// The commands over agent services whose browser is the fake browser program.
class BrowserCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path data = folder() / "data";
    const auto program = fake_browser::program(folder() / "bin", "serve");
    fs::create_directories(data / "agent");
    // The settings file must exist before AgentServices::open so that the services find an enabled
    // browser pointing at the fake program.
    os_test::write_text(data / "agent" / "browser.json", R"({"enabled":true,"executable":")" + program.string() + R"("})");
    agent::services::AgentServicesOptions options;
    options.browser.resources = fake_browser::fake_tools(folder() / "bin");
    // Short polling and kill timings keep each start and stop within a fraction of a second with
    // the fake program.
    options.browser.timings.port_poll = 20ms;
    options.browser.timings.close_limit = 500ms;
    options.browser.timings.exit_probes = 2;
    options.browser.timings.term_grace = 300ms;
    core_->agents = std::make_shared<const agent::services::AgentServices>(
        agent::services::AgentServices::open(data, "1.2.3", fixture_.app().runtime(), std::move(options)));
    register_all(*router_);
    fixture_.app().manage(core_);
  }
  void TearDown() override {
    // Both profiles are checked, so a test that starts a browser must also stop it, or the
    // leftover process ids fail the test here.
    for (const auto& profile : {agents().browser.profile_dir(), agents().browser.for_thread("t").profile_dir()})
      EXPECT_EQ(fake_browser::left_with_profile(profile), std::vector<pid_t>{}) << profile;
  }

  const agent::services::AgentServices& agents() { return *core_->agents; }
  template <class T>
  T runtime_block(boost::asio::awaitable<T> task) {
    return fixture_.runtime().block_on(std::move(task));
  }
  const fs::path& folder() const { return fixture_.folder(); }

  // The answer: the status object, or the failure's text after "error ".
  boost::json::value call(const std::string& command, const std::string& body = "{}") {
    Call c(command, body);
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation)) << command;
    auto got = c.get().answer;
    // A failure becomes a string value starting with "error ", so tests compare successes and
    // failures with the same EXPECT_EQ on a JSON value.
    if (!got) return boost::json::value("error " + (got.error().is_string() ? std::string(got.error().as_string())
                                                                            : boost::json::serialize(got.error())));
    return *got;
  }

  commands_test::AppFixture fixture_;
  // Members are initialised in declaration order, so fixture_ already exists when folder() is
  // called here; moving core_ above fixture_ would read an unbuilt fixture.
  std::shared_ptr<Core> core_ = std::make_shared<Core>(folder() / "data", std::vector<std::string>{});
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
};

TEST_F(BrowserCommands, StartAndStopAnswerTheStatus) {
  const auto idle = call("stop_agent_browser");
  ASSERT_TRUE(idle.is_object()) << idle;
  EXPECT_EQ(idle.at("phase"), "ready");
  // With nothing running, the status has no port key at all, not a null one.
  EXPECT_FALSE(idle.as_object().contains("port"));
  EXPECT_EQ(idle.at("toolsInstalled"), true);

  const auto started = call("start_agent_browser");
  ASSERT_TRUE(started.is_object()) << started;
  EXPECT_EQ(started.at("phase"), "running");
  EXPECT_EQ(started.at("port").as_int64(), *agents().browser.port());
  // Reading the status right after the start must give the identical object.
  EXPECT_EQ(call("get_agent_browser"), started);

  // A chat browser goes with the stop too.
  ASSERT_TRUE(runtime_block(agents().thread_browsers.ensure("t", folder())));
  // Stopping also ends the thread browser started above, which the get on "t" then confirms.
  const auto stopped = call("stop_agent_browser");
  EXPECT_EQ(stopped.at("phase"), "ready");
  EXPECT_FALSE(stopped.as_object().contains("port"));
  EXPECT_FALSE(agents().thread_browsers.get("t"));
}

TEST_F(BrowserCommands, OnlyAChatBrowserRunningShowsAsRunningWithItsPort) {
  ASSERT_TRUE(runtime_block(agents().thread_browsers.ensure("t", folder())));
  // The chat browser's port is reported because the application's own browser is not running.
  const auto status = call("get_agent_browser");
  EXPECT_EQ(status.at("phase"), "running");
  EXPECT_EQ(status.at("port").as_int64(), *agents().thread_browsers.get("t")->port());
  EXPECT_FALSE(agents().browser.port()) << "the application's browser was not started";
  // Stopping here leaves no process for TearDown to find.
  call("stop_agent_browser");
}

TEST_F(BrowserCommands, SavingRefusesABadArgumentOrARelativePathAndKeepsTheFile) {
  const fs::path file = folder() / "data" / "agent" / "browser.json";
  const std::string before = os_test::read_text(file);
  // Settings without "enabled" are refused, and the answer is only checked to be an error.
  const auto missing = call("save_agent_browser", R"({"settings":{"executable":"/usr/bin/chromium"}})");
  ASSERT_TRUE(missing.is_string());
  EXPECT_TRUE(missing.as_string().starts_with("error ")) << missing;
  EXPECT_EQ(call("save_agent_browser", R"({"settings":{"enabled":true,"executable":"bin/chrome"}})"),
            "error The browser path must be an absolute path.");
  // Neither refusal touched the file on disk.
  EXPECT_EQ(os_test::read_text(file), before);

  const auto saved = call("save_agent_browser", R"({"settings":{"enabled":false,"executable":null}})");
  ASSERT_TRUE(saved.is_object()) << saved;
  // A null executable is left out of the saved settings instead of being stored as null.
  EXPECT_EQ(saved.at("settings"), boost::json::parse(R"({"enabled":false})"));
  EXPECT_FALSE(agents().browser.port()) << "saving starts nothing";
}

TEST_F(BrowserCommands, AFailedStartAnswersWhy) {
  // Overwriting the fake tools' package.json makes the start fail, and the failure text is passed
  // on to the caller unchanged.
  os_test::write_text(folder() / "bin" / "tools" / "package.json", R"({"version":"2.0.0","bin":"main.js"})");
  EXPECT_EQ(call("start_agent_browser"),
            "error The browser tools are missing from this copy of Vantrel. Reinstall Vantrel.");
}

}  // namespace
}  // namespace commands_agents_browser_test
}  // namespace commands
