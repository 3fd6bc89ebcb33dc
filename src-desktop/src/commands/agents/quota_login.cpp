/*
 * Starts a usage-quota sign-in for one configured agent instance and registers it as the
 * "start_quota_login" command, which reads "instanceId".
 */
#include "commands/agents/quota_login.hpp"

#include <algorithm>
#include <utility>

#include "agent/quota/quota.hpp"
#include "agent/services/agent_services.hpp"
#include "commands/agents/quota.hpp"
#include "commands/declare.hpp"

namespace commands {

std::expected<agent::quota::LoginStart, std::string> start_quota_login(const Core& core, std::string instance_id) {
  std::vector<agent::model::AgentInstance> instances;
  if (core.agents) instances = core.agents->registry.instances();
  // Without the agent services the list stays empty, so every id is answered as not configured,
  // even before the quota service is checked.
  const auto found = std::ranges::find(instances, instance_id, &agent::model::AgentInstance::id);
  if (found == instances.end()) return std::unexpected(std::string("This provider is not configured."));
  if (!core.quota) return std::unexpected(std::string(quota_not_started_text));
  return core.quota->start_login(*found, core.opener);
}

void register_agents_quota_login(Router& router) {
  declare<&start_quota_login>(router, "start_quota_login", "instanceId");
}

}  // namespace commands
