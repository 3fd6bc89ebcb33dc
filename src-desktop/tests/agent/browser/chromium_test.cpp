// The agent browser with the real Chromium of this machine and the real browser tools.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent/browser/browser.hpp"
#include "agent/browser/browser_fixture.hpp"
#include "http/client.hpp"

namespace agent_browser_chromium_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::browser::Browser;

constexpr const char* chromium = "/usr/bin/chromium";

// Real timings, but a shorter grace for the signals a clean close should never need.
agent::browser::Timings chromium_timings() {
  agent::browser::Timings timings;
  timings.term_grace = 500ms;
  return timings;
}

class Chromium : public browser_test::BrowserFixture {
 protected:
  void SetUp() override {
    if (!fs::exists(chromium)) GTEST_SKIP() << "no Chromium on this machine (scripts/install-deps installs it)";
    use_program(chromium);
  }
  Browser manager() {
    auto browser = open(chromium_timings());
    profiles.push_back(browser.profile_dir());
    return browser;
  }
  // The process listening on the browser's port, which is the browser itself.
  pid_t browser_pid(const Browser& browser) {
    auto found = agent::browser::listening_pids(*browser.port(), "chromium", browser.profile_dir());
    return found.size() == 1 ? found[0].pid : 0;
  }
};

TEST_F(Chromium, StartsAnswersIsAdoptedAfterARestartAndStopsCleanly) {
  auto first = manager();
  auto server = run(first.ensure());
  ASSERT_TRUE(server) << server.error().text;
  const auto port = first.port();
  ASSERT_TRUE(port);

  auto version = http::Client().get("http://127.0.0.1:" + std::to_string(*port) + "/json/version");
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(version->status, 200);
  const auto body = boost::json::parse(version->body);
  const auto& socket = body.as_object().at("webSocketDebuggerUrl").as_string();
  EXPECT_TRUE(std::string_view(socket).starts_with("ws://127.0.0.1:")) << socket;
  const pid_t pid = browser_pid(first);
  ASSERT_NE(pid, 0);

  // A restart of the manager finds the same browser through the profile's port file.
  first.forget();
  auto second = manager();
  auto adopted = run(second.ensure());
  ASSERT_TRUE(adopted) << adopted.error().text;
  EXPECT_EQ(second.port(), port);
  EXPECT_EQ(browser_pid(second), pid);
  EXPECT_EQ(run(second.status()).phase, agent::model::AgentBrowserPhase::running);

  run(second.stop());
  EXPECT_FALSE(run(second.alive(*port)));
  EXPECT_EQ(fake_browser::left_with_profile(second.profile_dir()), std::vector<pid_t>{});
}

TEST_F(Chromium, TheDeclaredBrowserToolsDriveTheBrowser) {
  auto browser = manager();
  if (!browser.tools_entry() || !browser.tool_runtime())
    GTEST_SKIP() << "the browser tools are not installed (scripts/install-deps installs them)";
  auto server = run(browser.ensure());
  ASSERT_TRUE(server) << server.error().text;

  boost::json::array env;
  for (const auto& [name, value] : server->env) env.push_back(boost::json::array{name.c_str(), value.c_str()});
  boost::json::array args;
  for (const auto& arg : server->args) args.emplace_back(arg);
  const std::string declaration =
      boost::json::serialize(boost::json::object{{"command", server->command}, {"args", args}, {"env", env}});
  os::Command client("/usr/bin/python3");
  client.arg((fake_agent::dir().parent_path() / "mcp_client.py").string()).arg(declaration);
  os::RunLimits limits;
  limits.timeout = 90s;
  auto ran = os::run_blocking(std::move(client), limits);
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_TRUE(ran->status.success()) << ran->err;
  const auto parsed = boost::json::parse(ran->out);
  const auto& answer = parsed.as_object();
  bool navigates = false;
  for (const auto& tool : answer.at("tools").as_array()) navigates |= tool.as_string() == "navigate_page";
  EXPECT_TRUE(navigates) << ran->out;

  // The browser itself shows the page the tools opened.
  auto list = http::Client().get("http://127.0.0.1:" + std::to_string(*browser.port()) + "/json/list");
  ASSERT_TRUE(list);
  bool shown = false;
  const auto targets = boost::json::parse(list->body);
  for (const auto& target : targets.as_array()) {
    const auto& object = target.as_object();
    shown |= object.at("url").as_string() == answer.at("page").as_string() &&
             object.at("title").as_string() == "Vantrel test page";
  }
  EXPECT_TRUE(shown) << list->body;

  run(browser.stop());
  EXPECT_EQ(fake_browser::left_with_profile(browser.profile_dir()), std::vector<pid_t>{});
}

}  // namespace
}  // namespace agent_browser_chromium_test
