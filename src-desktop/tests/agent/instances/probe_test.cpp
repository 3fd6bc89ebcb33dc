/*
 * Tests agent::instances::probe, which checks one agent instance and returns its status. Each test
 * writes a fake command-line program into the fake login's bin folder, runs the probe on the
 * fixture's runtime with a manual clock, and inspects the returned AgentInstanceStatus. Every fake
 * appends one line per invocation to a shared calls.log, holding its arguments and the
 * CLAUDE_CONFIG_DIR and CODEX_HOME values it saw. That lets tests check which questions were asked
 * and with which environment. Codex tests also start a fake app server that plays a scripted
 * JSON-RPC exchange.
 */
#include "agent/instances/probe.hpp"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/instances/printers.hpp"
#include "base/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/agent_error.hpp"
#include "support/fake_agent.hpp"
#include "support/fake_cli.hpp"
#include "support/fake_login.hpp"

namespace agent_instances_probe_test {

namespace {

using namespace std::chrono_literals;
using agent::instances::ProbeSettings;
using agent::model::AgentAuthState;
using agent::model::AgentAuthStatus;
using agent::model::AgentHarness;
using agent::model::AgentInstance;
using agent::model::AgentInstanceStatus;
using test_support::FakeCli;
using test_support::FakeLogin;
using testing::HasSubstr;

// Fixture members are declared in this order because C++ initialises them in declaration order,
// and log's initializer reads login.dir().
class Probe : public testing::Test {
 protected:
  // Blocks on rt until the probe coroutine finishes. The app version given here is what the codex
  // initialize request reports as clientInfo.version. Timings stay at their defaults unless a test
  // narrows one limit.
  AgentInstanceStatus probe(const AgentInstance& instance, agent::instances::ProbeTimings timings = {}) {
    return rt.block_on(
        agent::instances::probe(instance, ProbeSettings{.app_version = "0.1.3", .timings = timings}, clock));
  }
  // Points the fake's log at the shared calls file and writes it under the login's bin folder.
  // Writing the same name again gives that program new answers, as the cursor plan test relies on.
  std::filesystem::path cli(const std::string& name, FakeCli fake) {
    fake.log = log;
    return test_support::write_fake_cli(login.bin() / name, fake);
  }
  // Splits the call log into one entry per invocation, in the order the fakes appended them.
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::istringstream in(os_test::read_text(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  FakeLogin login;
  std::filesystem::path log = login.dir() / "calls.log";
  runtime::Runtime rt;
  base::ManualClock clock;
};

TEST_F(Probe, ClaudeSignedInWithAPlan) {
  cli("claude", {.version = {"2.1.4 (Claude Code)\n"},
                 .auth = {R"({"loggedIn": true, "authMethod": "claude.ai", "subscriptionType": "max",)"
                          R"( "email": "dev@example.com"})" "\n"}});
  // The 250 ms advance shows in the last three digits of checked_at_ms, so the status is stamped
  // from the manual clock passed to probe.
  clock.advance(std::chrono::milliseconds(250));
  // No executable is set, so the probe runs the program named after the harness, here the fake
  // claude written above.
  auto status = probe({.id = "claude", .harness = AgentHarness::claude, .config_dir = "/cfg/claude"});
  EXPECT_EQ(status.instance_id, "claude");
  EXPECT_EQ(status.checked_at_ms, 1'704'067'200'250u) << "the clock's wall time in milliseconds";
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.version, "2.1.4");
  EXPECT_EQ(status.auth, (AgentAuthStatus{AgentAuthState::authenticated, "Claude Max", "dev@example.com"}));
  EXPECT_EQ(status.message, std::nullopt);
  EXPECT_TRUE(status.models.empty());
  EXPECT_EQ(status.update, std::nullopt);
  // The configuration folder reaches both commands.
  EXPECT_THAT(calls(), testing::ElementsAre("--version|CLAUDE_CONFIG_DIR=/cfg/claude|CODEX_HOME=",
                                            "auth status|CLAUDE_CONFIG_DIR=/cfg/claude|CODEX_HOME="));
}

// The sign-in command's own failure is read all the same.
TEST_F(Probe, FailingSignInCommandIsStillRead) {
  // The sign-in answer exits with status 1; its text alone decides that the user is
  // unauthenticated.
  cli("claude", {.version = {"2.0.0\n"}, .auth = {"Not logged in. Run claude login.\n", 1}});
  auto status = probe({.id = "claude", .harness = AgentHarness::claude});
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.auth, (AgentAuthStatus{AgentAuthState::unauthenticated}));
}

TEST_F(Probe, NotInstalledAnswers) {
  struct Case {
    std::string name;
    FakeCli::Answer version;
  };
  // The failing case exits with 1, and the slow case sleeps 30 s, far past the 500 ms version
  // limit passed below.
  const Case cases[] = {
      {"failing", {"1.0.0\n", 1}},
      {"slow", {"1.0.0\n", 0, "sleep 30"}},
  };
  for (const auto& c : cases) {
    const auto path = cli(c.name, {.version = c.version});
    auto status = probe({.id = "x", .harness = AgentHarness::claude, .executable = path.string()},
                        {.version = 500ms});
    EXPECT_FALSE(status.installed) << c.name;
    EXPECT_EQ(status.version, std::nullopt) << c.name;
    // Once the version check fails, auth is left at its default value.
    EXPECT_EQ(status.auth, AgentAuthStatus{}) << c.name;
    // The message names the executable exactly as configured, here the full path of the fake.
    EXPECT_EQ(status.message, path.string() + " is not installed, did not start, or did not answer in time.") << c.name;
  }
  // The program as configured, a bare name here.
  auto status = probe({.id = "x", .harness = AgentHarness::codex, .executable = "no-such-codex"});
  EXPECT_FALSE(status.installed);
  EXPECT_EQ(status.message, "no-such-codex is not installed, did not start, or did not answer in time.");
}

// An acp instance without an acp_command has nothing to run, so the probe returns before spawning
// anything and the call log is never created.
TEST_F(Probe, NoCommandConfigured) {
  auto status = probe({.id = "acp", .harness = AgentHarness::acp});
  EXPECT_FALSE(status.installed);
  EXPECT_EQ(status.message, "No command is configured for this instance.");
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(Probe, VersionWithoutDigitsLeavesTheProgramInstalled) {
  cli("claude", {.version = {"claude nightly build\n"}, .auth = {"Logged in as dev@example.com\n"}});
  auto status = probe({.id = "claude", .harness = AgentHarness::claude});
  EXPECT_TRUE(status.installed);
  // A version line without digits yields no version but still counts as installed, and the sign-in
  // question is still asked.
  EXPECT_EQ(status.version, std::nullopt);
  EXPECT_EQ(status.auth, (AgentAuthStatus{AgentAuthState::authenticated, std::nullopt, "dev@example.com"}));
}

TEST_F(Probe, ProgramPathWithAQuote) {
  // The single quote in the folder name must survive shell quoting for the version command to run
  // at all.
  const auto path = cli("it's claude", {.version = {"3.0.1\n"}});
  auto status = probe({.id = "x", .harness = AgentHarness::claude, .executable = path.string()});
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.version, "3.0.1");
}

// The fake codex serves "app-server" with the fake agent core playing `scenario`.
std::string app_server(const fake_agent::Scenario& scenario) {
  // Each scenario variable is prefixed as name='value', then the fake codex is exec'd with "$@" so
  // the app-server arguments the probe passed reach it unchanged.
  std::string code;
  for (const auto& [name, value] : scenario.env()) code += name + "='" + value + "' ";
  return code + "exec '" + fake_agent::program("fake_codex").string() + "' \"$@\"";
}

boost::json::value answer(const boost::json::value& result) {
  // Sends a JSON-RPC success answer, where "$id" is replaced with the id of the request the fake
  // last read.
  return boost::json::object{{"send", boost::json::object{{"id", "$id"}, {"jsonrpc", "2.0"}, {"result", result}}}};
}

TEST_F(Probe, CodexAccountComesFromItsAppServer) {
  fake_agent::Scenario scenario{
      {{"expect", {{"method", "initialize"}}}},
      answer({{"userAgent", "codex/0.46.0"}}),
      {{"expect", {{"method", "initialized"}}}},
      {{"expect", {{"method", "account/read"}}}},
      answer({{"requiresOpenaiAuth", true},
              {"account", {{"type", "chatgpt"}, {"email", "dev@example.com"}, {"planType", "plus"}}}}),
  };
  // The login-status text alone would give only a bare authenticated state, so the plan label and
  // email below can only come from the app server.
  cli("codex", {.version = {"codex-cli 0.46.0\n"}, .auth = {"Logged in using an API key\n"},
                .app_server = app_server(scenario)});
  auto status = probe({.id = "codex", .harness = AgentHarness::codex, .config_dir = "/cfg/codex"});
  EXPECT_EQ(status.auth, (AgentAuthStatus{AgentAuthState::authenticated, "ChatGPT Plus", "dev@example.com"}));
  // Handshake order is initialize, then the initialized notification, then account/read without a
  // token refresh. Request ids count 1 and 2, and the notification carries none.
  EXPECT_THAT(scenario.received(),
              testing::ElementsAre(
                  R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"vantrel","title":"Vantrel","version":"0.1.3"}}})",
                  R"({"jsonrpc":"2.0","method":"initialized","params":null})",
                  R"({"id":2,"jsonrpc":"2.0","method":"account/read","params":{"refreshToken":false}})"));
  EXPECT_THAT(scenario.argv(), testing::Contains("app-server"));
  // The instance's config folder reaches the app server as CODEX_HOME.
  EXPECT_EQ(scenario.environment()->at("CODEX_HOME"), "/cfg/codex");
  // The server is gone, and the login status was never asked.
  EXPECT_TRUE(fake_agent::holding_entry("FAKE_AGENT_LOG=" + scenario.log_path().string()).empty());
  EXPECT_THAT(calls(), testing::Not(testing::Contains(HasSubstr("login status"))));
}

TEST_F(Probe, CodexFallsBackWhenTheAppServerGivesNoAccount) {
  struct Case {
    std::string name;
    std::vector<boost::json::value> steps;
  };
  // The four ways to get no account are an error to initialize, an account/read answer with a null
  // account, a server that never answers, and one that exits at once.
  const Case cases[] = {
      {"initialize refused",
       {{{"expect", {{"method", "initialize"}}}},
        {{"send", {{"id", "$id"}, {"jsonrpc", "2.0"}, {"error", {{"code", -32600}, {"message", "no"}}}}}}}},
      {"no requiresOpenaiAuth",
       {{{"expect", {{"method", "initialize"}}}}, answer(boost::json::object{}),
        {{"expect", {{"method", "initialized"}}}}, {{"expect", {{"method", "account/read"}}}},
        answer({{"account", nullptr}})}},
      {"silent", {{{"expect", {{"method", "initialize"}}}}, {{"sleep", 30}}}},
      {"gone at once", {{{"exit", 3}}}},
  };
  for (const auto& c : cases) {
    fake_agent::Scenario scenario(c.steps);
    cli("codex", {.version = {"codex-cli 0.46.0\n"}, .auth = {"Logged in using an API key\n"},
                  .app_server = app_server(scenario)});
    // The elapsed-time check shows the 1500 ms account limit cuts off the silent case instead of
    // waiting out its 30 s sleep.
    const auto begin = std::chrono::steady_clock::now();
    auto status = probe({.id = "codex", .harness = AgentHarness::codex}, {.account = 1500ms});
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << c.name;
    // Each case falls back to login status, whose plain text gives only the authenticated state
    // with no plan or email.
    EXPECT_EQ(status.auth, (AgentAuthStatus{AgentAuthState::authenticated})) << c.name;
    EXPECT_THAT(calls(), testing::Contains(HasSubstr("login status"))) << c.name;
    // The server may still be shutting down when probe returns, so its disappearance is polled.
    EXPECT_TRUE(fake_agent::eventually(
        [&] { return fake_agent::holding_entry("FAKE_AGENT_LOG=" + scenario.log_path().string()).empty(); }))
        << c.name;
    // Removing the log keeps the next case's "login status" check from matching this case's calls.
    std::filesystem::remove(log);
  }
}

TEST_F(Probe, CodexFallsBackToItsLoginStatus) {
  // This fake has no app server: the account read gives nothing.
  cli("codex", {.version = {"codex-cli 0.46.0\n"}, .auth = {"Logged in using ChatGPT\n"}});
  auto status = probe({.id = "codex", .harness = AgentHarness::codex, .config_dir = "/cfg/codex"},
                      {.account = 3s});
  EXPECT_EQ(status.version, "0.46.0");
  EXPECT_EQ(status.auth, (AgentAuthStatus{AgentAuthState::authenticated}));
  // Login status receives the config folder as CODEX_HOME.
  EXPECT_THAT(calls(), testing::Contains("login status|CLAUDE_CONFIG_DIR=|CODEX_HOME=/cfg/codex"));
}

TEST_F(Probe, CursorAsksSignInAndPlanTogether) {
  // Each answer waits for the other to have started: run one after the other, they would time out.
  const auto both = login.dir() / "both";
  // Each answer drops a file named after its own pid into both, then polls every 0.1 s until two
  // files exist. After 50 polls (about 5 s) it exits with 9. Only a probe that starts the sign-in
  // and plan commands together lets both succeed.
  const std::string meet = "mkdir -p '" + both.string() + "'; touch '" + both.string() +
                           "'/$$; n=0; while [ $(ls '" + both.string() + "' | wc -l) -lt 2 ] && [ $n -lt 50 ]; do "
                           "sleep 0.1; n=$((n+1)); done; [ $n -lt 50 ] || exit 9";
  cli("cursor-agent", {.version = {"2025.09.18-abc\n"},
                       .auth = {R"({"isAuthenticated": true, "userInfo": {"email": "dev@example.com"}})" "\n", 0, meet},
                       .plan = {R"({"subscriptionTier": "pro_plus"})" "\n", 0, meet}});
  // The acp_command starting with cursor-agent is what gives this acp instance its sign-in and
  // plan questions.
  auto status = probe({.id = "cursor", .harness = AgentHarness::acp, .acp_command = {"cursor-agent", "acp"}});
  EXPECT_EQ(status.version, "2025.09.18-abc");
  // The pro_plus tier becomes the plan label, and the email comes from userInfo.
  EXPECT_EQ(status.auth, (AgentAuthStatus{AgentAuthState::authenticated, "Cursor Pro Plus", "dev@example.com"}));
}

TEST_F(Probe, CursorPlanOnlyForASignedInUser) {
  cli("cursor-agent", {.version = {"1.0\n"},
                       .auth = {R"({"isAuthenticated": true})" "\n"},
                       .plan = {R"({"subscriptionTier": "pro"})" "\n"}});
  auto status = probe({.id = "cursor", .harness = AgentHarness::acp, .acp_command = {"cursor-agent", "acp"}});
  // isAuthenticated alone, without a userInfo object, is read as unauthenticated, and the plan is
  // not used.
  EXPECT_EQ(status.auth, (AgentAuthStatus{AgentAuthState::unauthenticated}));

  cli("cursor-agent", {.version = {"1.0\n"},
                       .auth = {R"({"isAuthenticated": true, "userInfo": {}})" "\n"},
                       .plan = {"not json\n", 1}});
  status = probe({.id = "cursor", .harness = AgentHarness::acp, .acp_command = {"cursor-agent", "acp"}});
  // With userInfo present but empty and a failing plan command, the state is authenticated with no
  // plan or email.
  EXPECT_EQ(status.auth, (AgentAuthStatus{AgentAuthState::authenticated}));
}

TEST_F(Probe, OtherAcpAgentHasNoSignInQuestion) {
  cli("gemini", {.version = {"gemini 0.9.1\n"}, .auth = {"Logged in as dev@example.com\n"}});
  auto status = probe({.id = "gemini", .harness = AgentHarness::acp, .acp_command = {"gemini", "--experimental-acp"}});
  EXPECT_TRUE(status.installed);
  // The version is taken from the digits after the program's name in its answer.
  EXPECT_EQ(status.version, "0.9.1");
  EXPECT_EQ(status.auth, (AgentAuthStatus{AgentAuthState::unknown}));
  // Only --version runs; no sign-in command is invoked, so the state stays unknown.
  EXPECT_THAT(calls(), testing::ElementsAre("--version|CLAUDE_CONFIG_DIR=|CODEX_HOME="));
}

}  // namespace

}  // namespace agent_instances_probe_test
