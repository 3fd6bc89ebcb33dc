#pragma once

// Three small pull-request changes: approving a GitLab merge request or withdrawing the approval
// (`set_pull_request_approval`; a GitHub repository answers "unavailable", its approvals are review
// verdicts), marking a file of a GitHub pull request as viewed (`set_pull_request_file_viewed`;
// GitLab answers "unsupported") and resolving or reopening a review thread
// (`set_pull_request_thread_resolved`). Each resolves the forge as every pull-request write does
// (commands/forge/write.hpp), then the forge side reads its target back, writes once and checks
// the answer. Each answers null or its error's bare code, never a message text.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "model/pull_request_actions.hpp"
#include "model/review_actions.hpp"

namespace commands {

boost::asio::awaitable<std::expected<void, model::PullRequestApprovalError>> set_pull_request_approval(
    const Core& core, std::string path, model::PullRequestApprovalInput input);

boost::asio::awaitable<std::expected<void, model::PullRequestFileViewedError>> set_pull_request_file_viewed(
    const Core& core, std::string path, model::PullRequestFileViewedInput input);

boost::asio::awaitable<std::expected<void, model::PullRequestThreadResolveError>> set_pull_request_thread_resolved(
    const Core& core, std::string path, model::PullRequestThreadResolveInput input);

}  // namespace commands
