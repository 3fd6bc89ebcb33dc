#pragma once

// The GitHub side of a pull request's full view: the detail query (record, description, the first
// 100 commits and files), three small sub-loads (merge options, reviewers, checks of the head
// commit) and the conversation (comments, reviews and review threads, each paged). Query texts are
// fixed; each answer goes through a reader that is a plain function of the parsed JSON and skips
// what it cannot read. The order of the loads and which failures only empty a section are the
// detail load's (forge/detail.hpp).
//
// The requests block their thread: asynchronous callers run them on the blocking pool. The
// conversation runs on the runtime like the detail load, its three connections side by side on the
// blocking pool; nothing else is shared.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "forge/detail.hpp"
#include "forge/error.hpp"
#include "forge/settings.hpp"
#include "model/forge.hpp"
#include "model/pull_request.hpp"

namespace http {
class Client;
}

namespace forge::github {

// ---- Query texts ----

// The pull request with its description, head, and first page of commits and files.
std::string detail_query();
// The repository's merge methods, the viewer's permission and default, and what blocks a merge.
std::string_view merge_info_query();
// Requested reviewers (users, bots, mannequins, teams) and the latest review of each reviewer.
std::string_view reviewers_query();
// The status checks and check runs of the last commit.
std::string_view checks_query();
// One further page of comments of a review thread ("id", "after").
std::string thread_comments_query();

// ---- Readers ----

// The detail query's answer: nothing when the pull request itself cannot be read. "patch",
// "patchUnavailable" and the sub-load sections stay unset.
std::optional<model::PullRequestDetail> parse_detail(const boost::json::value& answer);
// A "commit" object with a string "oid"; "parents" only when all of them (at most 100) are known.
std::optional<model::PullRequestCommit> parse_commit(const boost::json::value& commit);
// A file node with a string "path".
std::optional<model::PullRequestFile> parse_file(const boost::json::value& node);

std::optional<model::PullRequestMergeInfo> parse_merge_info(const boost::json::value& answer);
// Requested reviewers first (teams apart from people), then whoever reviewed last, each person
// once with the state of their latest review.
std::optional<std::vector<model::PullRequestReviewer>> parse_reviewers(const boost::json::value& answer);

struct Checks {
  std::vector<model::PullRequestCheck> checks;
  bool truncated = false;  // the forge has more than the 100 read
};
std::optional<Checks> parse_checks(const boost::json::value& answer);
// A status context or a check run; anything else nothing.
std::optional<model::PullRequestCheck> parse_check(const boost::json::value& node);

// ---- Requests (blocking) ----

// The answer of one sub-load query, sent with the pull-request variables.
std::expected<boost::json::value, ForgeError> extra_answer(const http::Client& client, const Settings& settings,
                                                           const model::ForgeRemote& remote, std::string_view token,
                                                           std::uint64_t number, std::string_view query_text);

// One sub-load: the query's failure, or the reader's value; an answer the reader cannot read is
// BadResponse "no pull request part".
template <class Reader>
auto extra(const http::Client& client, const Settings& settings, const model::ForgeRemote& remote,
           std::string_view token, std::uint64_t number, std::string_view query_text, Reader read)
    -> std::expected<typename std::invoke_result_t<Reader&, const boost::json::value&>::value_type, ForgeError> {
  auto answer = extra_answer(client, settings, remote, token, number, query_text);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto value = read(*answer);
  if (!value) return std::unexpected(ForgeError::bad_response(remote.host, "no pull request part"));
  return std::move(*value);
}

// The further comment pages read for all the threads of one conversation together: each is one
// request after the other, so the number of threads (which the forge decides) must not multiply them.
inline constexpr std::size_t max_thread_pages = 100;

// Comments, reviews and review threads (100 a page, at most 10 pages each; at most 10 comment pages
// per thread and `max_thread_pages` further pages in all; a page holding more than the 100 asked
// for gives its first 100 and ends its list, incomplete). Fails only on a refused token: any other
// failure leaves a partial conversation marked "incomplete", or an empty one marked "unavailable"
// when none of the three could be read.
// Runs on `runtime` as the detail load does (forge/detail.hpp), the three connections side by side.
boost::asio::awaitable<std::expected<model::PullRequestConversation, ForgeError>> conversation(
    runtime::Runtime& runtime, std::shared_ptr<const DetailRequest> request);

}  // namespace forge::github
