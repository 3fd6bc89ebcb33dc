/*
 * Three pull-request writes, each passing its forge-side function to forge_write as a template
 * argument, together with the error codes to answer when the write stops before, during or after
 * it runs. The approval names its codes itself, while marking a file viewed and resolving a thread
 * use usual_stops for their own error types.
 */
#include "commands/forge/approvals.hpp"

#include <utility>

#include "commands/forge/write.hpp"
#include "forge/approvals.hpp"
#include "forge/review_marks.hpp"

namespace commands {

using model::PullRequestApprovalError;

boost::asio::awaitable<std::expected<void, PullRequestApprovalError>> set_pull_request_approval(
    const Core& core, std::string path, model::PullRequestApprovalInput input) {
  // Approvals have no "outcome_unknown": a write that broke off part way can only be "failed".
  const Stops<PullRequestApprovalError> stops{PullRequestApprovalError::context_changed,
                                              PullRequestApprovalError::failed, PullRequestApprovalError::failed};
  return forge_write<&forge::set_pull_request_approval>(core, std::move(path), std::move(input), stops);
}

boost::asio::awaitable<std::expected<void, model::PullRequestFileViewedError>> set_pull_request_file_viewed(
    const Core& core, std::string path, model::PullRequestFileViewedInput input) {
  // Beyond the forge function and the error type, this differs from the approval only in taking
  // the shared usual_stops.
  return forge_write<&forge::review::set_file_viewed>(core, std::move(path), std::move(input),
                                                      usual_stops<model::PullRequestFileViewedError>());
}

boost::asio::awaitable<std::expected<void, model::PullRequestThreadResolveError>> set_pull_request_thread_resolved(
    const Core& core, std::string path, model::PullRequestThreadResolveInput input) {
  return forge_write<&forge::review::set_thread_resolved>(core, std::move(path), std::move(input),
                                                          usual_stops<model::PullRequestThreadResolveError>());
}

}  // namespace commands
