#pragma once

// Chat commands on a thread's standing: archiving it and bringing it back, and what follows a run
// that stopped at the agent's usage limit.
//
// Each body takes the application state and plain values and answers its result or the one text
// the caller shows; both dispatch to the engine with their caller (the window, or a remote browser).

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/policy/caller.hpp"
#include "agent/engine/time.hpp"
#include "commands/core.hpp"
#include "commands/router.hpp"

namespace agent::engine::contract {
struct LimitRecoveryUpdate;
}

namespace commands {

// Archives a thread of the project (settling it; with a snapshot time only when the thread has not
// changed since, which the engine accepts from the application alone) or brings it back, then
// answers its row. Archiving also stops the thread's agent browser.
boost::asio::awaitable<std::expected<agent::engine::contract::ThreadShell, std::string>> set_agent_thread_archived(
    const Core& core, std::string project, std::string thread_id, bool archived,
    std::optional<agent::engine::time::DateTimeUtc> snapshot_at, agent::engine::policy::Caller caller);

// Records what follows a run stopped at the agent's usage limit. The thread is not resolved: the
// engine judges an id it does not know.
boost::asio::awaitable<std::expected<void, std::string>> set_agent_limit_recovery(
    const Core& core, std::string thread_id, agent::engine::contract::LimitRecoveryUpdate recovery,
    agent::engine::policy::Caller caller);

void register_chat_archive(Router& router);

}  // namespace commands
