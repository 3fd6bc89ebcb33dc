/*
 * Defines two of the five pull-request write commands it registers; the other three come from
 * approvals.hpp. Both hand their forge function to forge_write, which resolves the target and runs
 * that function once on the blocking pool.
 */
#include "commands/forge/reviews.hpp"

#include <utility>

#include "commands/declare.hpp"
#include "commands/forge/approvals.hpp"
#include "commands/forge/write.hpp"
#include "forge/comments.hpp"
#include "forge/review.hpp"

namespace commands {

using model::PullRequestReviewCode;

boost::asio::awaitable<std::expected<void, model::PullRequestReviewError>> submit_pull_request_review(
    const Core& core, std::string path, model::PullRequestReviewInput input) {
  // The review's error is a record with a code field, so usual_stops cannot build it: each stop
  // sets only the code and leaves the other fields at their defaults.
  const Stops<model::PullRequestReviewError> stops{
      .context_changed = {.code = PullRequestReviewCode::context_changed},
      .failed = {.code = PullRequestReviewCode::failed},
      .broke = {.code = PullRequestReviewCode::outcome_unknown},
  };
  // A plain function returning forge_write's awaitable: path, input and the copied stops live on
  // in that coroutine's frame.
  return forge_write<&forge::review::submit>(core, std::move(path), std::move(input), stops);
}

boost::asio::awaitable<std::expected<void, model::PullRequestCommentError>> post_pull_request_comment(
    const Core& core, std::string path, model::PullRequestCommentInput input) {
  return forge_write<&forge::comments::post>(core, std::move(path), std::move(input),
                                             usual_stops<model::PullRequestCommentError>());
}

void register_forge_reviews(Router& router) {
  declare<&submit_pull_request_review, WriteAnswer>(router, "submit_pull_request_review", "path", "input");
  declare<&post_pull_request_comment, WriteAnswer>(router, "post_pull_request_comment", "path", "input");
  declare<&set_pull_request_approval, WriteAnswer>(router, "set_pull_request_approval", "path", "input");
  declare<&set_pull_request_file_viewed, WriteAnswer>(router, "set_pull_request_file_viewed", "path", "input");
  declare<&set_pull_request_thread_resolved, WriteAnswer>(router, "set_pull_request_thread_resolved", "path", "input");
}

}  // namespace commands
