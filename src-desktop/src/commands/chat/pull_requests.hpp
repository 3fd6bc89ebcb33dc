#pragma once

// Chat commands on the pull requests linked to a thread of an open project: linking some, in the
// order given, and removing one. Both answer the thread's row and dispatch with their caller.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/policy/caller.hpp"
#include "commands/core.hpp"
#include "commands/router.hpp"

namespace agent::model {
struct ThreadPullRequest;
}

namespace commands {

// Links the pull requests, in the order given, to a thread of the project and answers its row; an
// invalid element refuses them all before anything is linked.
boost::asio::awaitable<std::expected<agent::engine::contract::ThreadShell, std::string>> add_agent_thread_pull_requests(
    const Core& core, std::string project, std::string thread_id,
    std::vector<agent::model::ThreadPullRequest> pull_requests, agent::engine::policy::Caller caller);

// Removes the first link with exactly this url and number (none: nothing changes) and answers the
// thread's row.
boost::asio::awaitable<std::expected<agent::engine::contract::ThreadShell, std::string>>
remove_agent_thread_pull_request(const Core& core, std::string project, std::string thread_id, std::string url,
                                 std::uint64_t number, agent::engine::policy::Caller caller);

void register_chat_pull_requests(Router& router);

}  // namespace commands
