#pragma once

// Everything the pull-request view shows about one GitLab merge request, and the readers of each
// GitLab answer that goes into it.
//
// GitLab has no single question for all of it, so the load is a fixed sequence: the merge request,
// its first page of commits and of diffs (these decide whether there is a detail at all), the line
// counts, the approvals, and then the project (merge options), the head pipeline's jobs (checks)
// and the discussions (conversation) at the same time. The later loads only enrich the detail:
// their failures leave their section empty, except a refused token, which ends the whole load,
// because every later request would be refused as well.
//
// The load runs on the async runtime, each request on its blocking pool, and stops at the next
// request when it is dropped (forge/detail.hpp). The readers below block their thread. Every error
// names the remote's host. Nothing is logged: answers may hold what the user should not find in a
// log, and a dropped section is not a fault.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/fwd.hpp>

#include "forge/detail.hpp"
#include "forge/error.hpp"
#include "forge/settings.hpp"
#include "model/pull_request.hpp"

namespace http {
class Client;
}  // namespace http

namespace model {
struct ForgeRemote;
}  // namespace model

namespace forge::gitlab {

// The whole detail of merge request `number` (GitLab's "iid") of the remote's project.
// Runs on `runtime` as forge/detail.hpp says: each request a step on the blocking pool, the last
// three side by side.
boost::asio::awaitable<std::expected<model::PullRequestDetail, ForgeError>> pull_request_detail(
    runtime::Runtime& runtime, std::shared_ptr<const DetailRequest> request);

// The record, body, commits, files, patch and head commit from the merge request and the first
// commits and diffs pages; every other section unset. Nothing when the merge request does not read
// as a record.
std::optional<model::PullRequestDetail> parse_detail(const boost::json::value& merge_request,
                                                     const boost::json::value& commits,
                                                     const boost::json::value& diffs);

// One element of a commits page; nothing without a string "id".
std::optional<model::PullRequestCommit> parse_commit(const boost::json::value& commit);

// Added and deleted lines of one file's diff text, counted inside its hunks only.
struct LineCounts {
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool operator==(const LineCounts&) const = default;
};
LineCounts count_lines(std::string_view diff);

// The checks of a jobs page; nothing when the page is not an array.
std::optional<std::vector<model::PullRequestCheck>> parse_jobs(const boost::json::value& page);
// One job as a check; nothing without a non-empty "name".
std::optional<model::PullRequestCheck> parse_job(const boost::json::value& job);

// The requested reviewers of the merge request, then the approvers (from the approvals answer, when
// there is one) who were not requested; a requested reviewer who approved is listed once, approved.
// Nothing when the merge request has no "reviewers" array.
std::optional<std::vector<model::PullRequestReviewer>> parse_reviewers(const boost::json::value& merge_request,
                                                                       const boost::json::value* approvals);
// A GitLab user as a reviewer with that state; nothing without a non-empty "username".
std::optional<model::PullRequestReviewer> reviewer(const boost::json::value& user,
                                                   std::optional<model::ReviewState> state);

// The merge methods a project allows and the one it proposes, from its "squash_option".
struct MergeMethods {
  std::vector<model::MergeMethod> methods;
  model::MergeMethod default_method = model::MergeMethod::merge;
  bool operator==(const MergeMethods&) const = default;
};
std::optional<MergeMethods> squash_methods(const boost::json::value& project);

// How the merge request may be merged: the project's methods (a plain merge when the project could
// not be read), whether the viewer may merge, and what blocks the merge now.
model::PullRequestMergeInfo parse_merge_info(const boost::json::value& merge_request,
                                             const boost::json::value* project);

// What a "detailed_merge_status" says blocks the merge; nothing for "mergeable".
std::optional<model::MergeBlockReason> merge_block(std::string_view detailed_merge_status);

// The review decision that the approval state amounts to; nothing without approvals.
std::optional<model::ReviewDecision> review_decision(const std::optional<model::PullRequestApprovals>& approvals);

// The discussions of the merge request at `request_url`, up to ten pages of 100. `complete` is
// false when a page was left unread (a page limit, a keyset token, or a failure after the first
// discussions had arrived).
struct DiscussionList {
  boost::json::array discussions;
  bool complete = true;
};
std::expected<DiscussionList, ForgeError> discussions(const http::Client& client, std::string_view request_url,
                                                      std::string_view host, std::string_view token);

// The first 100 jobs of the merge request's head pipeline, read under `api_base` (the host's
// "/api/v4") from the pipeline's own project. A merge request without a pipeline has no checks.
struct JobChecks {
  std::vector<model::PullRequestCheck> checks;
  bool truncated = false;
};
std::expected<JobChecks, ForgeError> read_checks(const http::Client& client, const boost::json::value& merge_request,
                                                 std::string_view api_base, std::string_view host,
                                                 std::string_view token);

}  // namespace forge::gitlab
