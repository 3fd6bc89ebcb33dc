#pragma once

// Posting one comment on a pull request, or a reply in one of its review threads. The input is
// checked against the account and remote the command resolved, the pull request is read back and
// must still be the one the user saw (its state does not matter: a closed or merged pull request
// takes comments), and the comment is posted with one request. A GitHub reply needs the numeric id
// of the thread's first comment, which only GraphQL gives: one look-up comes first, and it must
// find the thread on this very pull request.
//
// Outcomes are the codes of `model::PullRequestCommentError`. Every operation blocks its thread on
// the HTTP client; the commands run them on the blocking pool. (The request builder every forge
// write shares, `forge::comments::request`, lives with the transport.)

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "forge/settings.hpp"
#include "forge/transport.hpp"
#include "http/client.hpp"
#include "model/forge.hpp"
#include "model/review_actions.hpp"

namespace forge::comments {

using Code = model::PullRequestCommentError;

inline constexpr std::size_t max_body_bytes = 60000;

// The look-up of a GitHub review thread: its pull request and the id of its first comment.
inline constexpr std::string_view thread_query =
    "query($id: ID!) { node(id: $id) { ... on PullRequestReviewThread { pullRequest { url number } "
    "comments(first: 1) { nodes { fullDatabaseId } } } } }";

// The checks before any request: the account and number (context_changed), a body that is not
// blank and within 60000 bytes (invalid_body), a thread id of 1 to 512 bytes (thread_unavailable).
std::optional<Code> validate(const model::ForgeRemote& remote, const model::ForgeAccount& account,
                             const model::PullRequestCommentInput& input);

// The code of an answer outside 200-299 to a read or to the write.
Code status_code(long status, bool write);

// The id of the first comment of the thread the look-up answer describes, when the thread belongs
// to the input's pull request; thread_unavailable otherwise (also for any "errors").
std::expected<std::uint64_t, Code> thread_comment_id(const boost::json::value& answer,
                                                     const model::PullRequestCommentInput& input);

// The address a comment is posted to: the merge request's notes or its discussion's notes on
// GitLab; on GitHub the pull request's issue comments, or the replies to comment `reply_to`.
std::string comment_url(model::ForgeKind kind, std::string_view repository_url,
                        const model::PullRequestCommentInput& input, std::optional<std::uint64_t> reply_to);

// ---- Requests (blocking) ----

// A read: the JSON of a 2xx answer, or its code (no answer, or a body that is not JSON: failed).
std::expected<boost::json::value, Code> read(const http::Client& client, const http::Request& request);
// The write: nothing for a 2xx answer (its body is not read), or its code; a request that may have
// left without an answer is outcome_unknown, one that never left failed.
std::expected<void, Code> write(const http::Client& client, const http::Request& request, model::ForgeKind forge);

// validate, then post_at with the remote's repository address and GraphQL endpoint.
std::expected<void, Code> post(const http::Client& client, const Settings& settings, const model::ForgeRemote& remote,
                               const model::ForgeAccount& account, std::string_view token,
                               const model::PullRequestCommentInput& input);
// The read-back, the thread look-up of a GitHub reply and the write; the input is taken as valid.
std::expected<void, Code> post_at(const http::Client& client, model::ForgeKind kind, std::string_view token,
                                  std::string_view repository_url, std::string_view graphql_url,
                                  const model::PullRequestCommentInput& input);

}  // namespace forge::comments
