/*
 * Two commands of the quota service: one lists the stored accounts, the other ends an instance's
 * tracking and then sends the windows the new list. When the service has not started, both answer
 * quota_not_started_text, and both are declared with QuotaAnswer.
 */
#include "commands/quotas/accounts.hpp"

#include <utility>

#include "agent/quota/quota.hpp"
#include "commands/agents/quota.hpp"
#include "commands/declare.hpp"

namespace commands {

namespace asio = boost::asio;
using agent::model::QuotaAccount;

std::expected<std::vector<QuotaAccount>, std::string> list_quota_accounts(const Core& core) {
  if (!core.quota) return std::unexpected(std::string(quota_not_started_text));
  // The accounts come straight from the service, with no await.
  return core.quota->accounts();
}

asio::awaitable<std::expected<void, std::string>> disable_quota_tracking(const Core& core, const shell::App& app,
                                                                         std::string instance_id) {
  if (!core.quota) co_return std::unexpected(std::string(quota_not_started_text));
  // A local copy of the service is used both for the disable and for the account read after it, so
  // core.quota is not read again after the suspension.
  const agent::quota::Quota quota = *core.quota;
  auto disabling = quota.disable(std::move(instance_id));
  auto disabled = co_await std::move(disabling);
  // A failed disable returns its error and sends no event.
  if (!disabled) co_return disabled;
  // The list is read after the disable has finished, so the event already leaves out the
  // instance's account.
  send_quota_updated(app, quota.accounts());
  co_return disabled;
}

void register_quotas_accounts(Router& router) {
  declare<&list_quota_accounts, QuotaAnswer>(router, "list_quota_accounts");
  declare<&disable_quota_tracking, QuotaAnswer>(router, "disable_quota_tracking", "instanceId");
}

}  // namespace commands
