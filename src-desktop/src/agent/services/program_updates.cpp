// Probes of the configured instances and updates of their programs, over the update service that
// keeps what each instance's last probe found.

#include <mutex>
#include <utility>

#include "agent/services/agents.hpp"

#include "agent/error/error.hpp"
#include "agent/services/inner.hpp"

namespace agent::services {

boost::asio::awaitable<std::expected<model::AgentInstanceStatus, AgentError>> Agents::probe_instance(
    std::string id) const {
  auto found = instance(id);
  if (!found) co_return agent::fail(std::move(found.error()));
  updates::Updates checks = inner_->updates;
  auto status = co_await checks.check(std::move(*found));
  co_return status;
}

boost::asio::awaitable<std::expected<model::AgentUpdateResult, model::AgentUpdateError>> Agents::update_instance(
    std::string id) const {
  auto found = instance(id);
  if (!found) co_return std::unexpected(model::AgentUpdateError::installation_changed);
  updates::Updates program_updates = inner_->updates;
  auto result = co_await program_updates.update(std::move(*found));
  {
    // The update may have moved the program, or failed half-way through replacing it.
    std::lock_guard lock(inner_->executable_cache_mutex);
    inner_->executable_cache.clear();
  }
  co_return result;
}

}  // namespace agent::services
