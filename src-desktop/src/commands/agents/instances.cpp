#include "commands/agents/instances.hpp"

#include <filesystem>
#include <functional>
#include <type_traits>
#include <utility>

#include <boost/json/value.hpp>

#include "agent/quota/identity.hpp"
#include "agent/quota/quota.hpp"
#include "agent/services/agent_services.hpp"
#include "commands/agents/quota.hpp"
#include "commands/chat/frame.hpp"
#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "git/blocking.hpp"

namespace commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using agent::services::AgentServices;

namespace {

// A copy of the agent services handle, which the caller may keep across its waits.
std::expected<AgentServices, std::string> take_agents(const Core& core) {
  if (!core.agents) return std::unexpected(std::string(agents_not_started_text));
  return *core.agents;
}

// The check the agent services make just before a catalogue read starts its program: the folder is
// still an open repository and not being removed.
std::function<bool()> still_open(const Core& core, fs::path folder) {
  return [&core, folder = std::move(folder)] { return check_open(core, folder).has_value(); };
}

// An agent-model value through the writer of its own unit (to_value), so that this unit compiles no
// record codec; a failure that has such a writer too (the update's reason word, which the front end
// tells apart) as that JSON value, any other as its text.
struct AgentModelAnswer {
  template <class T, class E>
  shell::Answer operator()(const std::expected<T, E>& outcome) const {
    if (!outcome) {
      if constexpr (requires { to_value(outcome.error()); }) {
        return std::unexpected(to_value(outcome.error()));
      } else {
        return fail_of(outcome.error());
      }
    }
    if constexpr (std::is_void_v<T>) {
      return ok();
    } else {
      return to_value(*outcome);
    }
  }
};

// The quota provider of the configured instance with exactly this id; none without one.
std::optional<agent::model::QuotaProvider> provider_now(const AgentServices& agents, std::string_view id) {
  auto found = agents.registry.instance(id);
  if (!found) return std::nullopt;
  return agent::quota::provider_of(*found);
}

// After a save or a removal: ends the instance's quota tracking when `untrack` (its account, tokens
// and pending sign-ins), then sends the accounts. A failed disable answers its text and sends
// nothing. Nothing at all without a quota service.
asio::awaitable<std::expected<void, std::string>> settle_quota(const Core& core, const shell::App& app,
                                                               std::string instance_id, bool untrack) {
  if (!core.quota) co_return std::expected<void, std::string>{};
  const agent::quota::Quota quota = *core.quota;
  if (untrack) {
    auto disabling = quota.disable(std::move(instance_id));
    auto disabled = co_await std::move(disabling);
    if (!disabled) co_return disabled;
  }
  send_quota_updated(app, quota.accounts());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::vector<agent::model::ModelDescriptor>, std::string>> read_models(
    const Core& core, std::string instance_id, fs::path folder) {
  auto agents = take_agents(core);
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  auto check = still_open(core, folder);
  auto reading = agents->launcher.instance_models(std::move(instance_id), std::move(folder), std::move(check));
  auto models = co_await std::move(reading);
  co_return with_text(std::move(models));
}

}  // namespace

std::expected<std::vector<agent::model::AgentInstance>, std::string> list_agent_instances(const Core& core) {
  auto agents = take_agents(core);
  if (!agents) return std::unexpected(std::move(agents.error()));
  return agents->registry.instances();
}

asio::awaitable<std::expected<agent::model::AgentInstance, std::string>> save_agent_instance(
    const Core& core, const shell::App& app, agent::model::AgentInstance instance) {
  auto agents = take_agents(core);
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  const auto provider_before = provider_now(*agents, instance.id);
  // The instances file is written and flushed off the async threads.
  auto save = [agents = std::move(*agents), instance = std::move(instance)]() mutable {
    return agents.registry.save_instance(std::move(instance));
  };
  auto saved = co_await git::blocking::run(std::move(save));
  if (!saved) co_return std::unexpected(err(std::move(saved.error())));
  auto stored = with_text(std::move(*saved));
  if (!stored) co_return stored;
  // A quota account belongs to the provider it was signed in with: another provider (or none) ends it.
  const bool provider_changed = agent::quota::provider_of(*stored) != provider_before;
  auto settling = settle_quota(core, app, stored->id, provider_changed);
  auto settled = co_await std::move(settling);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  co_return stored;
}

asio::awaitable<std::expected<void, std::string>> remove_agent_instance(const Core& core, const shell::App& app,
                                                                        std::string instance_id) {
  auto agents = take_agents(core);
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  auto remove = [agents = std::move(*agents), id = instance_id] { return agents.registry.remove_instance(id); };
  auto removed = co_await git::blocking::run(std::move(remove));
  if (!removed) co_return std::unexpected(err(std::move(removed.error())));
  auto gone = with_text(std::move(*removed));
  if (!gone) co_return gone;
  auto settling = settle_quota(core, app, std::move(instance_id), true);
  auto settled = co_await std::move(settling);
  co_return settled;
}

asio::awaitable<std::expected<agent::model::AgentInstanceStatus, std::string>> probe_agent_instance(
    const Core& core, const shell::App& app, std::string instance_id) {
  auto agents = take_agents(core);
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  // The instance as it was before the probe: one changed meanwhile says nothing about the account.
  auto before = agents->registry.instance(instance_id);
  const agent::services::InstanceRegistry held = std::move(agents->registry);
  auto probing = held.probe_instance(std::move(instance_id));
  auto status = co_await std::move(probing);
  if (status && before && core.quota) {
    const agent::quota::Quota quota = *core.quota;
    auto observing = quota.observe_cli_identity(std::move(*before), *status);
    const bool changed = co_await std::move(observing);
    if (changed) send_quota_updated(app, quota.accounts());
  }
  co_return with_text(std::move(status));
}

asio::awaitable<std::expected<agent::model::AgentUpdateResult, agent::model::AgentUpdateError>> update_agent_instance(
    const Core& core, std::string instance_id) {
  auto agents = take_agents(core);
  if (!agents) co_return std::unexpected(agent::model::AgentUpdateError::failed);
  const agent::services::InstanceRegistry held = std::move(agents->registry);
  auto updating = held.update_instance(std::move(instance_id));
  auto result = co_await std::move(updating);
  co_return result;
}

asio::awaitable<std::expected<std::vector<agent::model::ModelDescriptor>, std::string>> list_instance_models(
    const Core& core, std::string instance_id, std::string path) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  // The folder as the open-repository map holds it, which is also what the still-open check asks.
  auto reading = read_models(core, std::move(instance_id), std::move(*repository));
  auto models = co_await std::move(reading);
  co_return models;
}

asio::awaitable<std::expected<std::vector<agent::model::ModelDescriptor>, std::string>> list_agent_models(
    const Core& core, std::string thread_id, std::string instance_id, std::optional<bool> /*refresh*/) {
  auto resolving = chat_thread(core, std::move(thread_id));
  auto place = co_await std::move(resolving);
  if (!place) co_return std::unexpected(std::move(place.error()));
  auto reading = read_models(core, std::move(instance_id), std::move(place->worktree));
  auto models = co_await std::move(reading);
  co_return models;
}

void register_agents_instances(Router& router) {
  declare<&list_agent_instances, AgentModelAnswer>(router, "list_agent_instances");
  declare<&save_agent_instance, AgentModelAnswer>(router, "save_agent_instance", "instance");
  declare<&remove_agent_instance, AgentModelAnswer>(router, "remove_agent_instance", "instanceId");
  declare<&probe_agent_instance, AgentModelAnswer>(router, "probe_agent_instance", "instanceId");
  declare<&update_agent_instance, AgentModelAnswer>(router, "update_agent_instance", "instanceId");
  declare<&list_instance_models, AgentModelAnswer>(router, "list_instance_models", "instanceId", "path");
  declare<&list_agent_models, AgentModelAnswer>(router, "list_agent_models", "threadId", "instanceId", "refresh");
}

}  // namespace commands
