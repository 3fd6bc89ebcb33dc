#include "commands/agents/quota.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "agent/quota/quota.hpp"
#include "agent/services/agent_services.hpp"
#include "commands/declare.hpp"
#include "os/log.hpp"
#include "runtime/runtime.hpp"

namespace commands {

namespace asio = boost::asio;
using agent::model::AgentInstance;
using agent::model::QuotaAccount;

namespace {

// The configured instances, the built-in ones included; none without the agent services.
std::vector<AgentInstance> configured_instances(const Core& core) {
  if (!core.agents) return {};
  return core.agents->registry.instances();
}

// One pass of the loop: every account refreshed, reusing a recent Claude reading, and the event; no
// stored account, no request and no event. The pass holds the application only for a moment at
// its start and end, never across a wait: a pass still waiting when the application goes must not
// keep it (and the runtime that owns this very task) alive in a cycle.
asio::awaitable<void> refresh_pass(const shell::WeakApp& weak) {
  std::shared_ptr<Core> core;
  if (const std::optional<shell::App> app = weak.lock()) core = app->try_state<Core>();
  if (!core || !core->quota) co_return;
  const agent::quota::Quota quota = *core->quota;
  if (quota.accounts().empty()) co_return;
  auto refreshing = quota.refresh(std::nullopt, configured_instances(*core), false);
  auto accounts = co_await std::move(refreshing);
  if (const std::optional<shell::App> app = weak.lock()) send_quota_updated(*app, accounts);
}

asio::awaitable<void> refresh_loop(shell::WeakApp weak, QuotaLoopTimings timings) {
  for (;;) {
    if (!weak.lock()) co_return;
    try {
      auto pass = refresh_pass(weak);
      co_await std::move(pass);
    } catch (const std::exception& e) {
      // A pass that failed leaves the accounts as they were; the next one tries again.
      os::logger("commands::agents::quota")->error("a quota refresh pass failed: {}", e.what());
    }
    co_await runtime::sleep(timings.every);
  }
}

}  // namespace

void send_quota_updated(const shell::App& app, const std::vector<QuotaAccount>& accounts) {
  (void)app.emit(agent::model::quota_updated_event, agent::model::to_value(accounts));
}

asio::awaitable<std::expected<std::vector<QuotaAccount>, std::string>> refresh_quota(
    const Core& core, const shell::App& app, LenientText instance_id) {
  if (!core.quota) co_return std::unexpected(std::string(quota_not_started_text));
  const agent::quota::Quota quota = *core.quota;
  auto refreshing = quota.refresh(std::move(instance_id.text), configured_instances(core), true);
  auto accounts = co_await std::move(refreshing);
  send_quota_updated(app, accounts);
  co_return accounts;
}

void start_quota_refresh_loop(const shell::App& app, QuotaLoopTimings timings) {
  app.runtime().spawn(refresh_loop(app.downgrade(), timings));
}

void register_agents_quota(Router& router) {
  declare<&refresh_quota, QuotaAnswer>(router, "refresh_quota", "instanceId");
}

}  // namespace commands
