#pragma once

// Branch and tag commands: creating a branch (and switching to it), renaming a branch with its
// archived mark, making a local branch that tracks a remote one, and creating a tag.
//
// Each command is a body over `Core` and plain values, which the remote routing calls as well, and
// a handler that reads the arguments and answers. Git runs in the open repository's path as
// `check_open` gives it, and the archived marks are keyed by that path, however the caller spelled it.
// Every answer is git's text for the write, or a sentence stated below; failures are the text the
// front end shows.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "shell/invoke.hpp"
#include "commands/router.hpp"

namespace commands {

inline constexpr std::string_view archive_not_updated_text =
    "The branch was renamed, but its archive preference could not be updated.";

// Creates `name` at `start_point` (a commit id; HEAD when absent), switching to it when `checkout`.
boost::asio::awaitable<std::expected<std::string, std::string>> create_branch(const Core& core,
                                                                              std::string path,
                                                                              std::string name,
                                                                              std::optional<std::string> start_point,
                                                                              bool checkout);

// Renames `name` to `new_name`, then carries its archived mark over to the new name. A mark that
// cannot be carried over leaves the rename done: git's text, a line feed and
// `archive_not_updated_text`.
boost::asio::awaitable<std::expected<std::string, std::string>> rename_branch(const Core& core,
                                                                              std::string path,
                                                                              std::string name, std::string new_name);

// Makes the local branch of the remote branch `name` ("<remote>/<branch>"), tracking it, without
// switching; "The local branch {} already exists." when it does.
boost::asio::awaitable<std::expected<std::string, std::string>> track_remote_branch(const Core& core,
                                                                                    std::string path,
                                                                                    std::string name);

// Tags the commit `oid` as `name`: annotated with `message` trimmed, lightweight without one.
boost::asio::awaitable<std::expected<std::string, std::string>> create_tag(const Core& core,
                                                                           std::string path,
                                                                           std::string name, std::string oid,
                                                                           std::optional<std::string> message);

// create_branch ("path", "name", "startPoint" (optional), "checkout"), rename_branch ("path", "name",
// "newName"), track_remote_branch ("path", "name") and create_tag ("path", "name", "oid", "message"
// (optional)).
void register_changes_branch_refs(Router& router);

}  // namespace commands
