#pragma once

// The review and comment commands of a pull request: `submit_pull_request_review` (a verdict, a
// summary and line comments) and `post_pull_request_comment` (on the pull request, or a reply in
// one of its threads). Each resolves the open repository's forge, account and token as every
// pull-request write does (commands/forge/write.hpp) and hands the rest to the forge side
// (forge/review.hpp, forge/comments.hpp), which checks the input, reads the pull request back and
// writes. The answer is null, or the failure's JSON form: the review's object with "code" (and
// "posted" when a GitLab review failed part way), the comment's bare code. Never a message text.
//
// `register_reviews` also registers the approval, viewed-file and thread commands
// (commands/forge/approvals.hpp).

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "commands/router.hpp"
#include "model/review_actions.hpp"

namespace commands {

boost::asio::awaitable<std::expected<void, model::PullRequestReviewError>> submit_pull_request_review(
    const Core& core, std::string path, model::PullRequestReviewInput input);

boost::asio::awaitable<std::expected<void, model::PullRequestCommentError>> post_pull_request_comment(
    const Core& core, std::string path, model::PullRequestCommentInput input);

// submit_pull_request_review, post_pull_request_comment, set_pull_request_approval,
// set_pull_request_file_viewed and set_pull_request_thread_resolved, each with "path" and "input".
void register_forge_reviews(Router& router);

}  // namespace commands
