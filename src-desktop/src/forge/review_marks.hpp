#pragma once

// Two small marks a reviewer sets on a pull request: a file of a GitHub pull request marked as
// viewed (or the mark cleared), and a review thread resolved (or reopened) on GitHub or GitLab.
// Like every pull-request change, each first reads its target back and checks it against what the
// user saw, then writes once, and then checks that the answer shows the new mark; an answer that
// does not is "outcome_unknown", since the write did leave.
//
// GitLab answers a resolved discussion with its notes; one resolvable note still showing the old
// state means the change did not take (or not yet), so that answer is "outcome_unknown" too rather
// than a success the front end would show.
//
// Outcomes are the codes of `model::PullRequestFileViewedError` and
// `model::PullRequestThreadResolveError`. Blocking, like the client.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "forge/settings.hpp"
#include "http/client.hpp"
#include "model/forge.hpp"
#include "model/review_actions.hpp"

namespace forge::review {

using ViewedCode = model::PullRequestFileViewedError;
using ResolveCode = model::PullRequestThreadResolveError;

inline constexpr std::size_t max_viewed_path_bytes = 4096;

// GitHub GraphQL texts.
inline constexpr std::string_view viewed_target_query =
    "query($owner: String!, $name: String!, $number: Int!) { repository(owner: $owner, name: $name) { "
    "pullRequest(number: $number) { id url } } }";
inline constexpr std::string_view mark_viewed_mutation =
    "mutation($id: ID!, $path: String!) { markFileAsViewed(input: { pullRequestId: $id, path: $path }) { "
    "pullRequest { id } } }";
inline constexpr std::string_view unmark_viewed_mutation =
    "mutation($id: ID!, $path: String!) { unmarkFileAsViewed(input: { pullRequestId: $id, path: $path }) { "
    "pullRequest { id } } }";
inline constexpr std::string_view thread_target_query =
    "query($id: ID!) { node(id: $id) { ... on PullRequestReviewThread { pullRequest { url number } } } }";
inline constexpr std::string_view resolve_mutation =
    "mutation($id: ID!) { resolveReviewThread(input: { threadId: $id }) { thread { isResolved } } }";
inline constexpr std::string_view unresolve_mutation =
    "mutation($id: ID!) { unresolveReviewThread(input: { threadId: $id }) { thread { isResolved } } }";

// The code of an answer outside 200-299, for the target read or the write.
ViewedCode viewed_status_code(long status, bool write);
ResolveCode resolve_status_code(long status, bool write);

// ---- Checks of the answers ----

// The pull request's node id from the target read, when it is the user's pull request.
std::expected<std::string, ViewedCode> viewed_target(const boost::json::value& answer,
                                                     const model::PullRequestFileViewedInput& input);
// Nothing when the mutation answer shows the pull request `id`; rejected for "errors", else
// outcome_unknown.
std::optional<ViewedCode> viewed_confirmation(const boost::json::value& answer, bool viewed, std::string_view id);

// Nothing when the thread look-up shows a thread of the user's pull request, else
// thread_unavailable.
std::optional<ResolveCode> github_thread_check(const boost::json::value& answer,
                                               const model::PullRequestThreadResolveInput& input);
// Nothing when the mutation answer shows the thread in the asked state; rejected for "errors", else
// outcome_unknown.
std::optional<ResolveCode> github_resolve_confirmation(const boost::json::value& answer, bool resolved);
// Nothing unless a resolvable note of the discussion answer still shows the other state
// (outcome_unknown).
std::optional<ResolveCode> gitlab_resolve_confirmation(const boost::json::value& answer, bool resolved);

// ---- Requests (blocking) ----

// The reads and writes of thread resolution: the JSON of a 2xx answer, or its code.
std::expected<boost::json::value, ResolveCode> resolve_read(const http::Client& client, const http::Request& request);
std::expected<boost::json::value, ResolveCode> resolve_write(const http::Client& client, const http::Request& request);

// The context check (context_changed), GitLab (unsupported), the path's length (rejected), then
// set_file_viewed_at on the host's GraphQL endpoint.
std::expected<void, ViewedCode> set_file_viewed(const http::Client& client, const Settings& settings,
                                                const model::ForgeRemote& remote, const model::ForgeAccount& account,
                                                std::string_view token, const model::PullRequestFileViewedInput& input);
std::expected<void, ViewedCode> set_file_viewed_at(const http::Client& client, std::string_view token,
                                                   std::string_view graphql_url, const model::ForgeRemote& remote,
                                                   const model::PullRequestFileViewedInput& input);

// The context check (context_changed), the thread id's length (thread_unavailable), then
// set_thread_resolved_at with the remote's repository address and GraphQL endpoint.
std::expected<void, ResolveCode> set_thread_resolved(const http::Client& client, const Settings& settings,
                                                     const model::ForgeRemote& remote,
                                                     const model::ForgeAccount& account, std::string_view token,
                                                     const model::PullRequestThreadResolveInput& input);
// GitHub: the thread look-up and the mutation at `graphql_url`. GitLab: the merge request under
// `repository_url` read back, then the discussion changed.
std::expected<void, ResolveCode> set_thread_resolved_at(const http::Client& client, model::ForgeKind kind,
                                                        std::string_view token, std::string_view repository_url,
                                                        std::string_view graphql_url,
                                                        const model::PullRequestThreadResolveInput& input);

}  // namespace forge::review
