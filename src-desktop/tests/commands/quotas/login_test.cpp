// The sign-in commands through the router, on a real quota service over a fresh data folder, the
// built-in agent instances and the fake providers over HTTPS, with the application's opener playing
// the user's browser: what each command answers, and that only a finished sign-in sends
// "agent-quota-updated" (read from the application's bridge).

#include "commands/quotas/login.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "agent/quota/callback_browser.hpp"
#include "agent/quota/provider_fixture.hpp"
#include "agent/quota/quota.hpp"
#include "agent/quota/settings.hpp"
#include "agent/services/agent_services.hpp"
#include "commands/app_fixture.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "http/client.hpp"
#include "support/fake_forge.hpp"
#include "support/fake_provider.hpp"

namespace commands {
namespace commands_quotas_login_test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using commands_test::Call;
using test_support::ProviderEndpoint;

class QuotaLoginCommands : public ::testing::Test {
 protected:
  // Set-up order matters: the quota service is built on the data folder and runtime, so it comes
  // after the app takes `core_`, and the opener is installed last, ready for the first start
  // command.
  QuotaLoginCommands() {
    register_all(*router_);
    fixture_.app().manage(core_);
    core_->agents = std::make_shared<const agent::services::AgentServices>(
        agent::services::AgentServices::open(core_->data_dir, "1.0.0", fixture_.runtime()));
    const agent::quota::ProviderSettings providers = agent::quota::provider_fixture::settings_for(hosts_);
    codex_port_ = providers.codex_callback_port;
    // Provider host names are routed to the fake server, and its CA is trusted, so HTTPS to the
    // provider hosts reaches `provider_`.
    auto client = std::make_shared<const http::Client>(
        http::ClientOptions{.timeout = 5s,
                            .extra_ca_file = server_.ca_file(),
                            .connect_to = agent::quota::provider_fixture::routes_to(server_, hosts_)});
    core_->quota = std::make_shared<const agent::quota::Quota>(agent::quota::Quota::open(
        core_->data_dir, std::move(client), fixture_.runtime(),
        {.probe = [](agent::model::AgentInstance instance) -> boost::asio::awaitable<agent::model::AgentInstanceStatus> {
           co_return agent::model::AgentInstanceStatus{.instance_id = instance.id};
         },
         .providers = providers}));
    // The user's browser: signs in at the page and comes back to the callback, with the page's
    // state or, when told so, another one.
    core_->opener = [this](const std::string& url) -> std::expected<void, std::string> {
      {
        // The lock is shared with `opened()`, which reads the list from the test's thread.
        std::lock_guard hold(mutex_);
        opened_.push_back(url);
      }
      // Only the OpenAI sign-in page is visited; any other URL, such as Claude's, is just
      // recorded, so that sign-in never reaches a callback.
      if (url.starts_with("https://" + hosts_.openai_auth)) {
        // Each visit runs on its own thread so the opener returns at once. `forge_state_` is
        // captured when the page opens, so it must be set before the start command.
        visits_.emplace_back([this, url, forged = forge_state_] {
          auto next = provider_.sign_in_page(url);
          // With no redirect from the sign-in page, the visit ends without calling back.
          if (!next) return;
          // Only the path and query from "/auth/callback" on are kept, because the request goes
          // straight to the local callback port.
          std::string target = next->substr(next->find("/auth/callback"));
          // Everything from "&state=" on is replaced, so "/auth/callback?code=x&state=abc" becomes
          // "/auth/callback?code=x&state=forged".
          if (forged) target = target.substr(0, target.find("&state=")) + "&state=forged";
          agent::quota::callback::testing_browser::browse(codex_port_,
                                                          agent::quota::callback::testing_browser::get(target));
        });
      }
      // Success is reported for every URL, including ones that are never visited.
      return {};
    };
  }

  // Releases `core_`'s hold on the quota and agent services while the fake server, provider and
  // fixture members still exist.
  ~QuotaLoginCommands() override {
    core_->quota.reset();
    core_->agents.reset();
  }

  // Arguments default to an empty object. A failed dispatch is reported with the command's name,
  // and the answer is still read.
  shell::Answer call(const std::string& command, const json::object& args = {}) {
    Call c(command, json::serialize(args));
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation)) << command;
    return c.get().answer;
  }

  // The payloads of the "agent-quota-updated" events sent within `window`.
  std::vector<json::value> events(std::chrono::milliseconds window = 300ms) {
    // Events are collected for the whole window, so an empty result means none arrived within it.
    return fixture_.event_payloads("agent-quota-updated", window);
  }

  std::size_t opened() {
    std::lock_guard hold(mutex_);
    return opened_.size();
  }

  // Declaration order matters: `server_` needs `hosts_`, `provider_` needs `server_`, and `core_`
  // needs `fixture_`'s folder.
  test_support::ProviderHosts hosts_;
  test_support::FakeForge server_{test_support::Tls{.names = hosts_.all()}};
  test_support::FakeProvider provider_{server_};
  // Set from the provider settings in the constructor; the browser visits call back to this port.
  std::uint16_t codex_port_ = 0;
  bool forge_state_ = false;
  std::mutex mutex_;
  std::vector<std::string> opened_;
  // Each thread is joined when the fixture is destroyed.
  std::vector<std::jthread> visits_;
  commands_test::AppFixture fixture_;
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::shared_ptr<Core> core_ = std::make_shared<Core>(fixture_.folder() / "data", std::vector<std::string>{});
};

TEST_F(QuotaLoginCommands, ASignInFromStartToAccountSendsTheAccountsOnce) {
  const auto start = call("start_quota_login", {{"instanceId", "codex"}});
  ASSERT_TRUE(start) << json::serialize(start.error());
  const auto& started = start->as_object();
  std::vector<std::string> keys;
  for (const auto& member : started) keys.emplace_back(member.key());
  // The exact key order of the start answer is checked, not just which keys are present.
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "instanceId", "provider", "url", "acceptsManualCode"}));
  EXPECT_EQ(started.at("instanceId"), "codex");
  EXPECT_EQ(started.at("provider"), "codex");
  EXPECT_EQ(started.at("acceptsManualCode"), false);
  const std::string session(started.at("sessionId").as_string());

  // A code for a Codex session is never taken while it waits.
  EXPECT_EQ(call("submit_quota_login_code", {{"sessionId", session}, {"code", "c"}}).error(),
            "The sign-in session ended. Start again.");
  // The browser visit started by the opener supplies the callback that this finish turns into an
  // account.
  const auto finished = call("finish_quota_login", {{"sessionId", session}});
  ASSERT_TRUE(finished) << json::serialize(finished.error());
  EXPECT_EQ(finished->at("instanceId"), "codex");
  EXPECT_EQ(finished->at("status"), "ready");
  EXPECT_EQ(finished->at("windows").as_array()[0].at("label"), "Session (5h)");
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  // The single event carries an array holding the finished account, the same array that listing
  // returns.
  EXPECT_EQ(sent[0], json::array{*finished});
  EXPECT_EQ(call("list_quota_accounts"), shell::Answer(json::array{*finished}));

  // Used once; a cancel of it, or of anything, answers null.
  EXPECT_EQ(call("finish_quota_login", {{"sessionId", session}, {"code", nullptr}}).error(),
            "The sign-in session ended. Start again.");
  // Cancel answers null even for a session that has already finished.
  EXPECT_EQ(call("cancel_quota_login", {{"sessionId", session}}), shell::Answer(nullptr));
  EXPECT_TRUE(events().empty());
}

TEST_F(QuotaLoginCommands, RefusalsSendNothing) {
  // An unknown instance is refused before any page is opened.
  EXPECT_EQ(call("start_quota_login", {{"instanceId", "x"}}).error(), "This provider is not configured.");
  EXPECT_EQ(opened(), 0u);

  forge_state_ = true;
  const auto start = call("start_quota_login", {{"instanceId", "codex"}});
  ASSERT_TRUE(start);
  const auto refused = call("finish_quota_login", {{"sessionId", start->at("sessionId")}});
  EXPECT_EQ(refused.error(), "The sign-in response does not match this session. Start again.");
  // The forged state is refused before any token request reaches the provider.
  EXPECT_TRUE(provider_.requests(ProviderEndpoint::codex_token).empty());

  const auto claude = call("start_quota_login", {{"instanceId", "claude"}});
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->at("acceptsManualCode"), true);
  // The manual code is refused with the ended-session message, and after that cancel still answers
  // null.
  EXPECT_EQ(call("submit_quota_login_code", {{"sessionId", claude->at("sessionId")}, {"code", "abc#def"}}).error(),
            "The sign-in session ended. Start again.");
  EXPECT_EQ(call("cancel_quota_login", {{"sessionId", claude->at("sessionId")}}), shell::Answer(nullptr));
  EXPECT_EQ(call("finish_quota_login", {{"sessionId", claude->at("sessionId")}}).error(),
            "The sign-in session ended. Start again.");
  EXPECT_TRUE(events().empty());
  // None of the refusals stored an account.
  EXPECT_EQ(call("list_quota_accounts"), shell::Answer(json::array{}));
}

}  // namespace
}  // namespace commands_quotas_login_test
}  // namespace commands
