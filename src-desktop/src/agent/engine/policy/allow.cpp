/*
 * Refuses commands reserved to the application when any other caller sends them; every other
 * command passes for any caller.
 */
#include "agent/engine/policy/allow.hpp"

#include <variant>

#include "agent/engine/contract/command.hpp"

namespace agent::engine::policy {

bool internal_only(const contract::AgentCommand& command) noexcept {
  if (std::holds_alternative<contract::command::ThreadAutoSettle>(command)) return true;
  if (const auto* message = std::get_if<contract::command::MessageDispatch>(&command)) {
    // A message dispatch is reserved only when it names a run to continue; ordinary messages pass.
    return message->usage_limit_continuation_of_run_id.has_value();
  }
  return false;
}

std::expected<void, contract::DispatchError> allow(const contract::AgentCommand& command, Caller caller) {
  if (caller != Caller::Internal && internal_only(command)) {
    return std::unexpected(contract::DispatchError::not_allowed());
  }
  return {};
}

}  // namespace agent::engine::policy
