/*
 * Sign-in commands of the quota service after a login has started: cancel, submitting a pasted
 * code, and the finish. The finish gathers the agent registry's instances, waits on the service,
 * and sends the updated account list to the windows only when an account comes back. Each command
 * tolerates a missing service in its own way: cancel does nothing, submit answers the
 * session-ended text, and finish answers quota_not_started_text.
 */
#include "commands/quotas/login.hpp"

#include <utility>
#include <vector>

#include "agent/quota/quota.hpp"
#include "agent/services/agent_services.hpp"
#include "commands/agents/quota.hpp"
#include "commands/declare.hpp"

namespace commands {

void cancel_quota_login(const Core& core, std::string session_id) {
  // Without the service there is nothing to cancel, and the call still succeeds.
  if (core.quota) core.quota->cancel_login(session_id);
}

std::expected<void, std::string> submit_quota_login_code(const Core& core, std::string session_id, std::string code) {
  // A missing service answers the session-ended text, not quota_not_started_text.
  if (!core.quota) return std::unexpected(std::string(agent::quota::session_ended));
  return core.quota->submit_login_code(session_id, std::move(code));
}

boost::asio::awaitable<std::expected<agent::model::QuotaAccount, std::string>> finish_quota_login(
    const Core& core, const shell::App& app, std::string session_id, std::optional<std::string> code) {
  if (!core.quota) co_return std::unexpected(std::string(quota_not_started_text));
  // A local copy of the service serves the finish and the account read after it across the
  // suspension.
  const agent::quota::Quota quota = *core.quota;
  std::vector<agent::model::AgentInstance> instances;
  // Without agent services the finish gets an empty instance list.
  if (core.agents) instances = core.agents->registry.instances();
  auto finishing = quota.finish_login(std::move(session_id), std::move(code), std::move(instances));
  auto account = co_await std::move(finishing);
  // The event goes out only when an account came back; either way the same answer is returned.
  if (account) send_quota_updated(app, quota.accounts());
  co_return account;
}

void register_quotas_login(Router& router) {
  declare<&cancel_quota_login>(router, "cancel_quota_login", "sessionId");
  declare<&submit_quota_login_code>(router, "submit_quota_login_code", "sessionId", "code");
  declare<&finish_quota_login, QuotaAnswer>(router, "finish_quota_login", "sessionId", "code");
}

}  // namespace commands
