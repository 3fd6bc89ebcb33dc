#pragma once

// Submitting a review of a pull request: a verdict, a summary and comments anchored to lines of the
// diff. The input is checked against the account and remote the command resolved; then the pull
// request is read back and must still be the one the user saw, open; then the review is written,
// once on GitHub (one REST review), and on GitLab as one discussion per line comment, a note for
// the summary and the approval, strictly one after another. GitLab has no review object, so a
// failure part way leaves the earlier writes on the forge: the failure reports how many there were
// (`posted`), and nothing is undone or retried.
//
// Outcomes are the codes of `model::PullRequestReviewError`, finer than `ForgeError`: the front
// end tells a moved head from a closed pull request from a write whose fate is unknown. Every
// operation blocks its thread on the HTTP client; the commands run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "forge/settings.hpp"
#include "forge/status_table.hpp"
#include "http/client.hpp"
#include "model/forge.hpp"
#include "model/review_actions.hpp"

namespace forge::review {

using Code = model::PullRequestReviewCode;
using Outcome = std::expected<void, model::PullRequestReviewError>;

// Bounds of what the user may send.
inline constexpr std::size_t max_body_bytes = 60000;
inline constexpr std::size_t max_path_bytes = 4096;
// GitLab diff versions searched for the reviewed head: pages of 100, at most 10 of them.
inline constexpr std::uint32_t versions_per_page = 100;
inline constexpr std::uint32_t max_version_pages = 10;

// The address the pull request lives under: on GitHub the REST repository ("<rest base>/repos/"
// and the owner and name, each percent-encoded), on GitLab the project (owner and name encoded as
// one piece).
std::string repository_url(const Settings& settings, const model::ForgeRemote& remote);

// Whether one line comment may be sent: a body and a path that are not blank and within their
// bounds, lines counted from 1, and a range that does not start after its end on the same side.
bool valid_comment(const model::ReviewLineComment& comment);

// The checks before any request, in order: the account and number (context_changed), the head
// commit id, the body and every line comment (invalid_input), something to post unless approving
// (invalid_input), and no "request_changes" on GitLab (verdict_unavailable).
std::optional<Code> validate(const model::ForgeRemote& remote, const model::ForgeAccount& account,
                             const model::PullRequestReviewInput& input);

// The code of an answer outside 200-299 to the read-back or to a write on a forge.
Code status_code(long status, statuses::Request request, const http::Headers& headers = {});

// The read-back: the same pull request (context_changed), still open (not_open).
std::optional<Code> check_target(model::ForgeKind kind, const boost::json::value& answer,
                                 const model::PullRequestReviewInput& input);

// The body of the one GitHub review request.
boost::json::value github_review(const model::PullRequestReviewInput& input);

// The three commits a GitLab diff position is anchored to.
struct DiffRefs {
  std::string base;
  std::string start;
  std::string head;

  bool operator==(const DiffRefs&) const = default;
};

// The refs under the three keys when `value` is an object holding a string at each.
std::optional<DiffRefs> diff_refs(const boost::json::value& value, std::string_view base_key,
                                  std::string_view start_key, std::string_view head_key);

// The body of one GitLab discussion: the comment placed on its last line.
boost::json::value gitlab_discussion(const model::ReviewLineComment& comment, const DiffRefs& refs);

// ---- Requests (blocking) ----

// A read: the JSON of a 2xx answer, or its code (a request that fails or a body that is not JSON
// is failed).
std::expected<boost::json::value, Code> read(const http::Client& client, const http::Request& request);
// A write: nothing for a 2xx answer (its body is not read), or its code; a request that may have
// left without an answer is outcome_unknown.
std::expected<void, Code> write(const http::Client& client, const http::Request& request, model::ForgeKind kind);

// The diff refs of the reviewed head: the merge request's own when they are for that head, else
// those of the first of its diff versions (newest first, up to 10 pages of 100) whose head it is;
// head_changed when none is.
std::expected<DiffRefs, Code> gitlab_refs(const http::Client& client, std::string_view token,
                                          std::string_view merge_request_url, const boost::json::value& merge_request,
                                          std::string_view head_oid);

// validate, then submit_at with the remote's repository address (GitHub: the REST repository;
// GitLab: the project).
Outcome submit(const http::Client& client, const Settings& settings, const model::ForgeRemote& remote,
               const model::ForgeAccount& account, std::string_view token, const model::PullRequestReviewInput& input);
// The read-back and the writes at a repository address; the input is taken as validated.
Outcome submit_at(const http::Client& client, model::ForgeKind kind, std::string_view token,
                  std::string_view repository_url, const model::PullRequestReviewInput& input);

}  // namespace forge::review
