// The usage-quota commands through the router, against a real quota service over a fresh data folder
// and a fake provider over HTTPS: what `refresh_quota`, `list_quota_accounts` and
// `disable_quota_tracking` answer, the "agent-quota-updated" events they send (read from the
// application's bridge), the quota steps of saving, removing and probing an agent instance (a fake
// Claude program behind a fake login shell), and the background refresh loop.

#include "commands/agents/quota.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "agent/quota/accounts_file.hpp"
#include "agent/quota/credentials.hpp"
#include "agent/quota/quota.hpp"
#include "agent/quota/settings.hpp"
#include "agent/services/agent_services.hpp"
#include "commands/app_fixture.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "http/client.hpp"
#include "support/fake_forge.hpp"
#include "support/fake_installs.hpp"
#include "support/fake_login.hpp"

namespace commands {
namespace commands_agents_quota_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using agent::model::QuotaAccount;
using agent::model::QuotaProvider;
using commands_test::Call;
using test_support::json_answer;

constexpr std::string_view claude_usage = R"({"five_hour": {"utilization": 42}})";

std::string text(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

// The login shell the probes run in, made before the application's runtime, whose threads read the
// environment it is named in.
struct Surroundings {
  test_support::FakeLogin login;
  test_support::FakeForge provider{test_support::Tls{}};
};

class QuotaCommands : protected Surroundings, public ::testing::Test {
 protected:
  QuotaCommands() {
    register_all(*router_);
    fixture_.app().manage(core_);
    auto agents = agent::services::AgentServices::open(core_->data_dir, "1.0.0", fixture_.runtime(), services_options());
    core_->agents = std::make_shared<const agent::services::AgentServices>(std::move(agents));
    provider.route({.path = "/api/oauth/usage", .answers = {json_answer(200, std::string(claude_usage))}});
    open_quota();
  }
  ~QuotaCommands() override {
    if (core_->agents) core_->agents->helpers.stop_all_blocking();
    core_->agents.reset();
    core_->quota.reset();
  }

  static agent::services::AgentServicesOptions services_options() {
    agent::services::AgentServicesOptions options;
    // No latest version is ever found: the probe's update check fails at once.
    options.updates.npm_registry = "http://127.0.0.1:" + std::to_string(test_support::FakeForge::closed_port());
    options.updates.probe.timings = {.version = 5s, .sign_in = 5s, .account = 2s};
    return options;
  }

  // The service as start-up opens it, its providers at the fake one (the file read again).
  void open_quota() {
    agent::quota::ProviderSettings providers;
    providers.anthropic_api = provider.origin();
    providers.chatgpt = provider.origin();
    auto client =
        std::make_shared<const http::Client>(http::ClientOptions{.timeout = 5s, .extra_ca_file = provider.ca_file()});
    core_->quota = std::make_shared<const agent::quota::Quota>(agent::quota::Quota::open(
        core_->data_dir, std::move(client), fixture_.runtime(), {.providers = providers}));
  }
  const agent::quota::Quota& quota() const { return *core_->quota; }

  // An account of the instance with its tokens.
  // The tokens first, as a sign-in saves them: a running refresh loop that sees the account finds
  // its tokens.
  void track(const std::string& id, QuotaProvider provider_kind = QuotaProvider::claude) {
    ASSERT_TRUE(agent::quota::credentials::save(core_->data_dir, id,
                                                {.access_token = agent::quota::credentials::Secret("tok")}));
    ASSERT_TRUE(quota().store({.instance_id = id, .provider = provider_kind}));
  }

  shell::Answer call(const std::string& command, const json::object& args = {}) {
    Call c(command, json::serialize(args));
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation)) << command;
    return c.get().answer;
  }
  static json::value value(const shell::Answer& answer) {
    if (!answer) throw std::runtime_error("failed: " + json::serialize(answer.error()));
    return *answer;
  }

  // The payloads of the "agent-quota-updated" events the application sends within `window`.
  std::vector<json::value> events(std::chrono::milliseconds window = 300ms) {
    return fixture_.event_payloads("agent-quota-updated", window);
  }

  json::value listed() { return agent::model::to_value(quota().accounts()); }
  std::size_t usage_requests() const {
    std::size_t n = 0;
    for (const auto& request : provider.requests()) n += request.path == "/api/oauth/usage";
    return n;
  }

  json::object claude_instance(std::string id, std::optional<std::string> executable = {}) {
    json::object made{{"id", std::move(id)}, {"harness", "claude"}, {"displayName", "Mine"}, {"enabled", true}};
    if (executable) made["executable"] = *executable;
    return made;
  }

  commands_test::AppFixture fixture_;
  std::shared_ptr<Core> core_ = std::make_shared<Core>(fixture_.folder() / "data", std::vector<std::string>{});
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
};

// ---- refresh_quota ----

TEST_F(QuotaCommands, RefreshAnswersEveryAccountAndSendsTheSameList) {
  // No account: an empty list, and the event all the same.
  EXPECT_EQ(value(call("refresh_quota")), json::array{});
  EXPECT_EQ(events(), std::vector<json::value>{json::array{}});

  track("a");
  track("b");
  const auto answer = value(call("refresh_quota", {{"instanceId", "b"}}));
  ASSERT_EQ(answer.as_array().size(), 2u);
  EXPECT_EQ(answer.at(0), agent::model::to_value(QuotaAccount{.instance_id = "a"})) << "only b was read";
  EXPECT_EQ(answer.at(1).at("status"), "ready");
  EXPECT_EQ(answer.at(1).at("windows").at(0).at("usedPercent").to_number<double>(), 42.0);
  EXPECT_EQ(events(), std::vector<json::value>{answer});
  EXPECT_EQ(usage_requests(), 1u);

  // An id without an account: nothing read, the whole list answered and sent; null is "all".
  EXPECT_EQ(value(call("refresh_quota", {{"instanceId", "nobody"}})), answer);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(usage_requests(), 1u);
  value(call("refresh_quota", {{"instanceId", nullptr}}));
  EXPECT_EQ(usage_requests(), 3u) << "the user's refresh never reuses a Claude reading";
  EXPECT_EQ(events(), std::vector<json::value>{listed()});
}

TEST_F(QuotaCommands, WithoutTheQuotaServiceEveryQuotaCommandSaysSo) {
  core_->quota.reset();
  for (const auto& [command, args] : std::vector<std::pair<std::string, json::object>>{
           {"refresh_quota", {}}, {"list_quota_accounts", {}}, {"disable_quota_tracking", {{"instanceId", "a"}}}}) {
    const auto answer = call(command, args);
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(text(answer.error()), quota_not_started_text) << command;
  }
  EXPECT_TRUE(events().empty());
}

// ---- The account commands ----

TEST_F(QuotaCommands, DisablingTrackingRemovesAccountAndLoginThenSendsTheList) {
  track("a");
  track("b");
  EXPECT_EQ(value(call("list_quota_accounts")), listed());
  ASSERT_EQ(listed().as_array().size(), 2u);

  EXPECT_EQ(value(call("disable_quota_tracking", {{"instanceId", "a"}})), nullptr);
  EXPECT_EQ(value(call("list_quota_accounts")), json::array{agent::model::to_value(QuotaAccount{.instance_id = "b"})});
  EXPECT_EQ(events(), std::vector<json::value>{listed()});
  EXPECT_FALSE(agent::quota::credentials::load(core_->data_dir, "a"));
  EXPECT_TRUE(agent::quota::credentials::load(core_->data_dir, "b"));

  // An instance without an account: success, and the event all the same.
  EXPECT_EQ(value(call("disable_quota_tracking", {{"instanceId", "nobody"}})), nullptr);
  EXPECT_EQ(events().size(), 1u);

  // A refusal answers its text and sends nothing.
  const auto refused = call("disable_quota_tracking", {{"instanceId", "../b"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(text(refused.error()), agent::quota::credentials::invalid_id);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(quota().accounts().size(), 1u);
}

// ---- The quota steps of the instance commands ----

TEST_F(QuotaCommands, SavingAnInstanceKeepsItsAccountUntilItsProviderChanges) {
  value(call("save_agent_instance", {{"instance", claude_instance("mine")}}));
  EXPECT_EQ(events(), std::vector<json::value>{json::array{}}) << "every save sends the list";

  track("mine");
  // A new name, the same provider: the account stays.
  auto renamed = claude_instance("mine");
  renamed["displayName"] = "Renamed";
  value(call("save_agent_instance", {{"instance", renamed}}));
  EXPECT_EQ(events(), std::vector<json::value>{listed()});
  ASSERT_EQ(quota().accounts().size(), 1u);

  // Another provider: account and login go before the event.
  auto codex = renamed;
  codex["harness"] = "codex";
  value(call("save_agent_instance", {{"instance", codex}}));
  EXPECT_EQ(events(), std::vector<json::value>{json::array{}});
  EXPECT_TRUE(quota().accounts().empty());
  EXPECT_FALSE(agent::quota::credentials::load(core_->data_dir, "mine"));

  // An ACP instance of another program has no provider: saving it again touches nothing.
  track("gem", QuotaProvider::cursor);
  const json::object gem{{"id", "gem"},   {"harness", "acp"}, {"displayName", "Gemini"},
                         {"enabled", true}, {"acpCommand", json::array{"gemini", "--acp"}}};
  value(call("save_agent_instance", {{"instance", gem}}));
  events();
  value(call("save_agent_instance", {{"instance", gem}}));
  EXPECT_EQ(quota().accounts().size(), 1u);
  // A new one whose program is the Cursor agent clears what its id left behind.
  track("cur", QuotaProvider::cursor);
  value(call("save_agent_instance",
             {{"instance", json::object{{"id", "cur"}, {"harness", "acp"}, {"displayName", "Cursor"}, {"enabled", true},
                                        {"acpCommand", json::array{"/opt/bin/cursor-agent", "acp"}}}}}));
  EXPECT_FALSE(quota().account("cur"));
}

TEST_F(QuotaCommands, RemovingAnInstanceEndsItsTracking) {
  value(call("save_agent_instance", {{"instance", claude_instance("mine")}}));
  track("mine");
  events();
  EXPECT_EQ(value(call("remove_agent_instance", {{"instanceId", "mine"}})), nullptr);
  EXPECT_TRUE(quota().accounts().empty());
  EXPECT_EQ(events(), std::vector<json::value>{json::array{}});

  // A refused removal sends nothing.
  track("claude");
  ASSERT_FALSE(call("remove_agent_instance", {{"instanceId", "claude"}}));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(quota().accounts().size(), 1u);
}

TEST_F(QuotaCommands, AProbeRecordsTheProgramsAccountAndSendsTheListOnlyWhenItChanged) {
  test_support::FakeInstall install(login.dir() / "install");
  const fs::path program = install.write_program(login.dir() / "claude-home" / "bin" / "claude");
  value(call("save_agent_instance", {{"instance", claude_instance("mine", program.string())}}));
  events();

  // No account: nothing recorded, nothing sent.
  value(call("probe_agent_instance", {{"instanceId", "mine"}}));
  EXPECT_TRUE(events().empty());

  track("mine");
  const auto status = value(call("probe_agent_instance", {{"instanceId", "mine"}}));
  ASSERT_EQ(status.at("auth").at("email"), "dev@example.com");
  const auto account = quota().account("mine");
  ASSERT_TRUE(account && account->cli_identity);
  EXPECT_EQ(account->cli_identity->email, "dev@example.com");
  EXPECT_EQ(account->cli_identity->checked_at_ms, status.at("checkedAtMs").to_number<std::uint64_t>());
  EXPECT_EQ(events(), std::vector<json::value>{listed()});

  // An account of another provider than the instance's: nothing.
  track("mine", QuotaProvider::codex);
  value(call("probe_agent_instance", {{"instanceId", "mine"}}));
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(quota().account("mine")->cli_identity);
}

// ---- The refresh loop ----

TEST_F(QuotaCommands, TheLoopRefreshesAtOnceThenAfterEachPauseAndOnlyWithAccounts) {
  start_quota_refresh_loop(fixture_.app(), {.every = 200ms});
  EXPECT_TRUE(events(700ms).empty()) << "no account: no event";
  EXPECT_EQ(provider.requests().size(), 0u);

  track("a");
  const auto sent = events(1500ms);
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(sent.front().at(0).at("status"), "ready");
  // The loop goes on meanwhile: a pass after the last one collected may have stamped the account
  // again, so the list is compared without its reading times.
  auto unstamped = [](json::value list) {
    for (auto& account : list.as_array()) account.as_object().erase("updatedAtMs");
    return list;
  };
  EXPECT_EQ(unstamped(sent.back()), unstamped(listed()));
  // Every pass after the first reuses the recent Claude reading instead of asking again.
  EXPECT_EQ(usage_requests(), 1u);
}

// The test ends while a pass waits for the provider: a pass that held the application across that
// wait would keep it, and the runtime that runs the pass, alive in a cycle, which the test build's
// leak check reports when the binary ends.
TEST_F(QuotaCommands, APassStillWaitingWhenTheApplicationGoesKeepsNothingAlive) {
  track("a");
  auto late = json_answer(200, std::string(claude_usage));
  late.delay = 1500ms;
  provider.route({.path = "/api/oauth/usage", .answers = {late}});
  start_quota_refresh_loop(fixture_.app(), {.every = 200ms});
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (usage_requests() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(usage_requests(), 1u);
}

}  // namespace
}  // namespace commands_agents_quota_test
}  // namespace commands
