#pragma once

// Chat commands on what a turn changed: the files between a turn's before and after checkpoints,
// and the patch of one file between two checkpoint trees. Both act on a live thread (its worktree
// open and not being removed); a diff names only plain paths inside the repository.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "commands/router.hpp"

namespace model {
struct FileDiff;
}

namespace agent::model {
struct TurnChanges;
}

namespace commands {

// The files that a turn of a live thread changed, between its before and after checkpoints.
boost::asio::awaitable<std::expected<agent::model::TurnChanges, std::string>> agent_turn_changes(const Core& core,
                                                                                                 std::string thread_id,
                                                                                                 std::string turn_id);

// The patch of one file between two checkpoint trees of a live thread.
boost::asio::awaitable<std::expected<::model::FileDiff, std::string>> agent_checkpoint_file_diff(
    const Core& core, std::string thread_id, std::string from, std::string to, std::string path,
    std::optional<std::string> original_path);

void register_chat_turn_changes(Router& router);

}  // namespace commands
