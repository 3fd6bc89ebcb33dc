#pragma once

// The first check of every dispatch, before the command id is looked at or the thread touched: a few
// commands belong to the application alone ("thread.auto-settle", and a "message.dispatch" that
// continues a run stopped by a usage limit).

#include <expected>

#include "agent/engine/contract/dispatch_error.hpp"
#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/policy/caller.hpp"

namespace agent::engine::policy {

// Whether only Caller::Internal may send the command.
bool internal_only(const contract::AgentCommand& command) noexcept;

// Accepts the command from `caller`, or refuses it with "This command is not allowed from here.".
std::expected<void, contract::DispatchError> allow(const contract::AgentCommand& command, Caller caller);

}  // namespace agent::engine::policy
