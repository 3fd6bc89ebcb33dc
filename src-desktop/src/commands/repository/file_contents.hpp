#pragma once

// The whole text of one file on both sides of a diff target, for a side-by-side view: the old side
// (the commit's parent, HEAD, the index or a base commit) and the new side (the commit, the index or
// the working tree). Both sides are read at once, each only up to one byte past the largest size
// shown, so a huge file costs bounded memory; too large or binary files are not sent. A plain
// function of the application state and its arguments, also run by the remote routing.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "model/history.hpp"
#include "model/repository.hpp"
#include "commands/router.hpp"

namespace commands {

struct Core;

// `original_path` names the file on the old side when it was renamed. A side that does not exist
// is absent, never a failure; a worktree entry that exists but is no file to show fails with
// git::diff::not_shown_text, as get_file_diff does.
boost::asio::awaitable<std::expected<model::FileContents, std::string>> get_file_contents(
    const Core& core, std::string path, model::DiffTarget target, std::optional<std::string> original_path);

// get_file_contents ("path", "target", "originalPath": text, null or absent).
void register_repository_file_contents(Router& router);

}  // namespace commands
