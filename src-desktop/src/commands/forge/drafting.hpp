#pragma once

// Commit messages and pull-request texts drafted by an agent from the repository's changes: the
// staged changes for a commit, the branch's commits beyond its base for a pull request. The git
// output an agent sees is bounded and leaves lock files out; the chat named (if any) lends its
// title and its agent and model. Each model choice is tried in turn until one answers usefully.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/names/request_text.hpp"
#include "model/history.hpp"

namespace commands {
struct Core;
class Router;
}  // namespace commands

namespace commands {

boost::asio::awaitable<std::expected<model::CommitText, std::string>> draft_commit_message(
    const Core& core, std::string path, std::optional<std::string> thread_id);

boost::asio::awaitable<std::expected<agent::request_text::PullRequestText, std::string>> draft_pull_request_text(
    const Core& core, std::string path, std::string head_branch, std::string base_branch,
    std::optional<std::string> thread_id);

void register_forge_drafting(Router& router);

}  // namespace commands
