/*
 * Loads the full detail of one pull or merge request. The forge-wide pull_request_detail picks
 * GitLab's or GitHub's loader by the remote's kind, and on success passes the result through
 * keep_own_links and clean_logins. GitHub's loader runs the detail query on the blocking pool
 * first. It then starts five side loads through fill, awaits them together with side_by_side, and
 * folds their results into the detail in a fixed order.
 */
#include "forge/detail.hpp"

#include <vector>
#include <optional>
#include <utility>

#include "forge/github.hpp"
#include "forge/github_detail.hpp"
#include "forge/gitlab_detail.hpp"
#include "forge/on_pool.hpp"
#include "forge/record_links.hpp"
#include "forge/transport.hpp"
#include "forge/url_piece.hpp"
#include "http/client.hpp"

namespace forge {

boost::asio::awaitable<std::expected<model::PullRequestDetail, ForgeError>> pull_request_detail(
    runtime::Runtime& runtime, std::shared_ptr<const DetailRequest> request) {
  const bool gitlab = request->remote.kind == model::ForgeKind::gitlab;
  // The host is copied before `request` is moved into the loader, because the moved-from pointer
  // cannot be read afterwards.
  const std::string host = request->remote.host;
  auto loading = gitlab ? gitlab::pull_request_detail(runtime, std::move(request))
                        : github::pull_request_detail(runtime, std::move(request));
  auto loaded = co_await std::move(loading);
  if (loaded) {
    keep_own_links(*loaded, host);
    clean_logins(*loaded);
  }
  co_return loaded;
}

}  // namespace forge

namespace forge::github {

namespace {

// Only TokenRefused ends the load during the fold; other side-load errors are judged case by case
// below.
bool refused(const ForgeError& error) { return error.kind() == ForgeError::Kind::TokenRefused; }

}  // namespace

std::string diff_url(const Settings& settings, const model::ForgeRemote& remote, std::uint64_t number) {
  return rest_url(settings, remote.host) + "/repos/" + url_piece(remote.owner) + "/" + url_piece(remote.name) +
         "/pulls/" + std::to_string(number);
}

boost::asio::awaitable<std::expected<model::PullRequestDetail, ForgeError>> pull_request_detail(
    runtime::Runtime& runtime, std::shared_ptr<const DetailRequest> request) {
  // `asked` stays valid across the awaits because the coroutine frame keeps its own `request`,
  // which is only ever copied into lambdas, never moved.
  const DetailRequest& asked = *request;
  // Each pool task holds its own copy of the shared request, so the client and settings outlive
  // the coroutine while the task runs.
  auto read_detail = [request] {
    return query(*request->client, request->settings, request->remote.host, request->token, detail_query(),
                 pull_request_variables(request->remote, request->number));
  };
  auto reading = on_pool(runtime, std::move(read_detail));
  auto answer = co_await std::move(reading);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto parsed = parse_detail(*answer);
  // A missing or unreadable detail fails the whole load, unlike most side loads below.
  if (!parsed) co_return std::unexpected(ForgeError::bad_response(asked.remote.host, "no pull request"));
  model::PullRequestDetail detail = std::move(*parsed);

  // The five side loads, all ended before the fold.
  std::optional<std::expected<std::string, ForgeError>> diff;
  std::optional<std::expected<model::PullRequestConversation, ForgeError>> talk;
  std::optional<std::expected<model::PullRequestMergeInfo, ForgeError>> merge;
  std::optional<std::expected<std::vector<model::PullRequestReviewer>, ForgeError>> reviewers;
  std::optional<std::expected<Checks, ForgeError>> checks;
  std::vector<boost::asio::awaitable<Filled>> loads;
  loads.push_back(fill(diff, on_pool(runtime, [request] {
                         // The diff media type in Accept asks the pull request's REST address for
                         // the patch text instead of its JSON object.
                         http::Request text{.method = http::Method::get,
                                            .url = diff_url(request->settings, request->remote, request->number),
                                            .headers = {{"Authorization", "Bearer " + request->token},
                                                        {"Accept", "application/vnd.github.diff"}}};
                         return send_text(*request->client, std::move(text), request->remote.host);
                       })));
  loads.push_back(fill(talk, conversation(runtime, request)));
  // A sub-load: one query and its reader.
  const auto sub_load = [&runtime, &request](std::string_view query_text, auto reader) {
    return on_pool(runtime, [request, query_text, reader] {
      return extra(*request->client, request->settings, request->remote, request->token, request->number, query_text,
                   reader);
    });
  };
  loads.push_back(fill(merge, sub_load(merge_info_query(), parse_merge_info)));
  loads.push_back(fill(reviewers, sub_load(reviewers_query(), parse_reviewers)));
  loads.push_back(fill(checks, sub_load(checks_query(), parse_checks)));
  // All five optionals are filled once this returns, which is why the fold dereferences them
  // without checking.
  co_await side_by_side(std::move(loads));

  // The fold, in this order; a refused token ends the load with the first one met.
  if (!*diff && refused(diff->error())) co_return std::unexpected(std::move(diff->error()));
  // A diff that failed for any reason other than a refused token only sets patch_unavailable.
  detail.patch_unavailable = !diff->has_value();
  if (*diff) detail.patch = std::move(**diff);
  // Unlike the other side loads, any failure of the conversation, refused or not, ends the load.
  if (!*talk) co_return std::unexpected(std::move(talk->error()));
  detail.conversation = std::move(**talk);
  if (!*merge && refused(merge->error())) co_return std::unexpected(std::move(merge->error()));
  if (*merge) detail.merge = std::move(**merge);
  if (!*reviewers && refused(reviewers->error())) co_return std::unexpected(std::move(reviewers->error()));
  if (*reviewers) detail.reviewers = std::move(**reviewers);
  if (!*checks && refused(checks->error())) co_return std::unexpected(std::move(checks->error()));
  if (*checks) {
    detail.checks = std::move((*checks)->checks);
    detail.checks_truncated = (*checks)->truncated;
  }
  co_return detail;
}

}  // namespace forge::github
