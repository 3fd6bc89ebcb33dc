#include "commands/forge/reviews.hpp"

#include <utility>

#include "commands/declare.hpp"
#include "commands/forge/approvals.hpp"
#include "commands/forge/write.hpp"
#include "forge/comments.hpp"
#include "forge/review.hpp"

namespace commands {

namespace {

using ReviewCode = model::PullRequestReviewCode;
using CommentCode = model::PullRequestCommentError;

}  // namespace

boost::asio::awaitable<std::expected<void, model::PullRequestReviewError>> submit_pull_request_review(
    const Core& core, std::string path, model::PullRequestReviewInput input) {
  const Stops<model::PullRequestReviewError> stops{
      .context_changed = {.code = ReviewCode::context_changed},
      .failed = {.code = ReviewCode::failed},
      .broke = {.code = ReviewCode::outcome_unknown},
  };
  auto operation = [&core, &input](const http::Client& client, const WriteTarget& target) {
    return forge::review::submit(client, core.forges, target.remote, target.account, target.token, input);
  };
  auto running = run_write<void, model::PullRequestReviewError>(core, std::move(path), stops, operation);
  auto outcome = co_await std::move(running);
  co_return outcome;
}

boost::asio::awaitable<std::expected<void, model::PullRequestCommentError>> post_pull_request_comment(
    const Core& core, std::string path, model::PullRequestCommentInput input) {
  const Stops<CommentCode> stops{CommentCode::context_changed, CommentCode::failed, CommentCode::outcome_unknown};
  auto operation = [&core, &input](const http::Client& client, const WriteTarget& target) {
    return forge::comments::post(client, core.forges, target.remote, target.account, target.token, input);
  };
  auto running = run_write<void, CommentCode>(core, std::move(path), stops, operation);
  auto outcome = co_await std::move(running);
  co_return outcome;
}

void register_forge_reviews(Router& router) {
  declare<&submit_pull_request_review, WriteAnswer>(router, "submit_pull_request_review", "path", "input");
  declare<&post_pull_request_comment, WriteAnswer>(router, "post_pull_request_comment", "path", "input");
  declare<&set_pull_request_approval, WriteAnswer>(router, "set_pull_request_approval", "path", "input");
  declare<&set_pull_request_file_viewed, WriteAnswer>(router, "set_pull_request_file_viewed", "path", "input");
  declare<&set_pull_request_thread_resolved, WriteAnswer>(router, "set_pull_request_thread_resolved", "path", "input");
}

}  // namespace commands
