#include "commands/forge/cli_login.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/forge/account_fixture.hpp"
#include "os/temp_dir.hpp"
#include "support/fake_gh.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"

namespace commands_forge_cli_login_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::json::object;

constexpr std::string_view prompt_lines =
    "! First copy your one-time code: AB12-CD34\n"
    "Open this URL to continue in your web browser: https://ghe.test/login/device\n";

class GhCommands : public commands_test::AccountCommands {
 protected:
  GhCommands() {
    core_->github_cli.timings = {.call = 5s, .prompt = 5s, .sign_in = 30s};
    core_->github_cli.resolve = nullptr;
  }

  test_support::FakeGhFiles install(const test_support::FakeGh& gh) {
    auto files = test_support::write_fake_gh(fixture_.folder() / "bin", gh);
    core_->github_cli.install_paths = {files.program};
    return files;
  }

  // A call answered on another thread while the test goes on.
  std::future<std::string> call_later(const std::string& command, const object& body) {
    return std::async(std::launch::async, [this, command, body] { return call(command, body); });
  }

  // The session id of a start's answer, after checking the rest of it.
  std::string start(const std::string& host = "ghe.test") {
    const std::string answer = call("start_github_cli_login", {{"host", host}});
    const std::string head = R"(ok {"sessionId":")";
    EXPECT_TRUE(answer.starts_with(head)) << answer;
    if (!answer.starts_with(head)) return "";
    const std::string id = answer.substr(head.size(), 36);
    EXPECT_EQ(answer.substr(head.size() + 36), R"(","code":"AB12-CD34","url":"https://)" + host + R"(/login/device"})");
    return id;
  }
};

TEST_F(GhCommands, StatusAnswersTheStateObject) {
  core_->github_cli.install_paths = {fixture_.folder() / "no-gh-here"};
  EXPECT_EQ(call("get_github_cli_status", {{"host", "ghe.test"}}), R"(ok {"state":"missing"})");

  install({.token = "gho_1",
           .status_json = R"({"hosts":{"ghe.test":[{"state":"success","active":true,"login":"octo"}]}})"});
  EXPECT_EQ(call("get_github_cli_status", {{"host", "ghe.test"}}), R"(ok {"state":"signed_in","login":"octo"})");
  EXPECT_EQ(call("get_github_cli_status", {{"host", "other.test"}}), R"(ok {"state":"signed_out"})");

  auto files = install({.token = "gho_1"});
  EXPECT_EQ(call("get_github_cli_status", {{"host", "ghe.test"}}), R"(ok {"state":"signed_in","login":null})");
  // A refused host runs no `gh`.
  fs::remove(files.log);
  EXPECT_EQ(call("get_github_cli_status", {{"host", "ghe.test/x"}}), R"(error "ghe.test/x" is not a host name.)");
  EXPECT_FALSE(fs::exists(files.log));
}

TEST_F(GhCommands, ImportStoresGhsTokenAfterTheForgeConfirmsIt) {
  auto files = install({.token = "good-token\n"});
  // Without a host: the public GitHub host.
  EXPECT_EQ(call("import_github_cli_account"),
            R"(ok {"host":"github.test","kind":"github","login":"octo","email":"octo@github.test"})");
  EXPECT_EQ(call("import_github_cli_account", {{"host", nullptr}}),
            R"(ok {"host":"github.test","kind":"github","login":"octo","email":"octo@github.test"})");
  EXPECT_EQ(call("import_github_cli_account", {{"host", "ghe.test"}}),
            R"(ok {"host":"ghe.test","kind":"github","login":"octo","email":"octo@ghe.test"})");
  EXPECT_TRUE(os_test::read_text(account_file("ghe.test")).find("\"token\": \"good-token\"") != std::string::npos);
  // The token went to the forge, never into `gh`'s arguments.
  for (const auto& line : {"auth token --hostname github.test|1|1|1", "auth token --hostname ghe.test|1|1|1"})
    EXPECT_NE(os_test::read_text(files.log).find(line), std::string::npos) << line;
  EXPECT_EQ(os_test::read_text(files.log).find("good-token"), std::string::npos);

  // A token the forge refuses, or one that could not be sent, is not stored.
  const std::string before = os_test::read_text(account_file("ghe.test"));
  install({.token = "stale-token"});
  EXPECT_EQ(call("import_github_cli_account", {{"host", "ghe.test"}}),
            "error The token for ghe.test was refused. Add the account again.");
  forge_.clear_requests();
  install({.token = "good\x01token"});
  EXPECT_EQ(call("import_github_cli_account", {{"host", "ghe.test"}}), "error The token is not valid.");
  EXPECT_TRUE(forge_.requests().empty());
  EXPECT_EQ(os_test::read_text(account_file("ghe.test")), before);

  install({.token = "", .token_exit = 1});
  EXPECT_EQ(call("import_github_cli_account", {{"host", "ghe.test"}}), "error github_cli_signed_out");
  EXPECT_EQ(call("import_github_cli_account", {{"host", "GHE.test"}}), R"(error "GHE.test" is not a host name.)");
  core_->github_cli.install_paths = {};
  EXPECT_EQ(call("import_github_cli_account", {{"host", "ghe.test"}}), "error github_cli_missing");
}

// Debian's own `gh` with a hosts file of the test's, its token checked with the fake forge.
TEST_F(GhCommands, ImportFromRealGh) {
  if (!fs::exists("/usr/bin/gh")) GTEST_SKIP() << "gh is not installed (scripts/install-deps installs it)";
  const fs::path config = fixture_.folder() / "gh-config";
  fs::create_directories(config);
  os_test::write_text(config / "hosts.yml", "ghe.test:\n    oauth_token: good-token\n    user: octo\n");
  test_support::ScopedEnv config_dir("GH_CONFIG_DIR", config.string());
  test_support::ScopedEnv token("GH_TOKEN", std::nullopt);
  test_support::ScopedEnv github_token("GITHUB_TOKEN", std::nullopt);
  test_support::ScopedEnv enterprise("GH_ENTERPRISE_TOKEN", std::nullopt);
  test_support::ScopedEnv enterprise_github("GITHUB_ENTERPRISE_TOKEN", std::nullopt);
  core_->github_cli.install_paths = {"/usr/bin/gh"};

  EXPECT_EQ(call("get_github_cli_status", {{"host", "ghe.test"}}), R"(ok {"state":"signed_in","login":null})");
  EXPECT_EQ(call("import_github_cli_account", {{"host", "ghe.test"}}),
            R"(ok {"host":"ghe.test","kind":"github","login":"octo","email":"octo@ghe.test"})");
  EXPECT_EQ(call("import_github_cli_account", {{"host", "gitlab.test"}}), "error github_cli_signed_out");
}

TEST_F(GhCommands, SignInFromStartToStoredAccount) {
  auto files =
      install({.token = "good-token", .prompt = std::string(prompt_lines), .after_prompt = "sleep 0.3; exit 0"});
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(call("finish_github_cli_login", {{"sessionId", id}}),
            R"(ok {"host":"ghe.test","kind":"github","login":"octo","email":"octo@ghe.test"})");
  EXPECT_EQ(mode_of(account_file("ghe.test")), 0600u);
  EXPECT_EQ(call("finish_github_cli_login", {{"sessionId", id}}), "error github_cli_ended");
  EXPECT_EQ(core_->cli_logins->sessions(), std::vector<std::string>{});
}

TEST_F(GhCommands, CancelReachesAWaitingFinish) {
  auto files = install({.prompt = std::string(prompt_lines), .after_prompt = "exec sleep 30"});
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  const pid_t pid = test_support::read_pid(files.pid.string());
  auto waiting = call_later("finish_github_cli_login", {{"sessionId", id}});
  ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(call("finish_github_cli_login", {{"sessionId", id}}), "error github_cli_waiting");

  EXPECT_EQ(call("cancel_github_cli_login", {{"sessionId", id}}), "ok null");
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "error github_cli_cancelled");
  EXPECT_TRUE(test_support::process_gone(pid));
  EXPECT_EQ(call("cancel_github_cli_login", {{"sessionId", "6a1f0c1e-0000-4000-8000-000000000000"}}), "ok null");
  EXPECT_EQ(call("finish_github_cli_login", {{"sessionId", "never-issued"}}), "error github_cli_ended");
  EXPECT_FALSE(fs::exists(core_->data_dir / "forge"));
}

TEST_F(GhCommands, SecondStartCancelsTheFirst) {
  install({.token = "good-token", .prompt = std::string(prompt_lines), .after_prompt = "exec sleep 30"});
  const std::string first = start();
  auto waiting = call_later("finish_github_cli_login", {{"sessionId", first}});
  ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout);

  install({.token = "good-token", .prompt = std::string(prompt_lines), .after_prompt = "sleep 0.2; exit 0"});
  const std::string second = start();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "error github_cli_cancelled");
  EXPECT_EQ(call("finish_github_cli_login", {{"sessionId", second}}),
            R"(ok {"host":"ghe.test","kind":"github","login":"octo","email":"octo@ghe.test"})");
}

TEST_F(GhCommands, StartFailuresLeaveNothingRunning) {
  core_->github_cli.timings.prompt = 300ms;
  auto files = install({.prompt = "still thinking\n", .after_prompt = "exec sleep 30"});
  EXPECT_EQ(call("start_github_cli_login", {{"host", "ghe.test"}}), "error github_cli_no_code");
  EXPECT_TRUE(test_support::process_gone(test_support::read_pid(files.pid.string())));
  EXPECT_EQ(call("start_github_cli_login", {{"host", "ghe.test:443"}}), R"(error "ghe.test:443" is not a host name.)");
  core_->github_cli.install_paths = {};
  EXPECT_EQ(call("start_github_cli_login", {{"host", "ghe.test"}}), "error github_cli_missing");
  EXPECT_TRUE(core_->cli_logins->sessions().empty());
}

TEST_F(GhCommands, SignInWhoseGhFailsStoresNothing) {
  install({.token = "good-token", .prompt = std::string(prompt_lines), .after_prompt = "sleep 0.2; exit 1"});
  const std::string id = start();
  EXPECT_EQ(call("finish_github_cli_login", {{"sessionId", id}}), "error github_cli_failed");
  // Signed in, but its token is refused by the forge.
  install({.token = "stale-token", .prompt = std::string(prompt_lines), .after_prompt = "exit 0"});
  const std::string again = start();
  EXPECT_EQ(call("finish_github_cli_login", {{"sessionId", again}}),
            "error The token for ghe.test was refused. Add the account again.");
  EXPECT_FALSE(fs::exists(core_->data_dir / "forge"));
  EXPECT_TRUE(core_->cli_logins->sessions().empty());
}

}  // namespace

}  // namespace commands_forge_cli_login_test
