#pragma once

// The two commands that change an existing pull request: `merge_pull_request` and
// `set_pull_request_state` (close or reopen). Each runs the write sequence of write.hpp in full
// with its forge operation (forge/merge.hpp, forge/close.hpp) and answers success (null) or one
// code of its error type as a bare JSON string; no failure is answered as a message. Also the
// registration of every pull-request write command of this family, creation included.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "model/pull_request_actions.hpp"

namespace commands {

class Router;

boost::asio::awaitable<std::expected<void, model::PullRequestMergeError>> merge_pull_request(
    const Core& core, std::string path, model::PullRequestMergeInput input);

boost::asio::awaitable<std::expected<void, model::PullRequestStateError>> set_pull_request_state(
    const Core& core, std::string path, model::PullRequestStateInput input);

// merge_pull_request, set_pull_request_state and create_pull_request, each reading "path" and
// "input".
void register_forge_state(Router& router);

}  // namespace commands
