#include "forge/detail.hpp"

#include <future>
#include <optional>
#include <utility>

#include "forge/github.hpp"
#include "forge/github_detail.hpp"
#include "forge/gitlab_detail.hpp"
#include "forge/transport.hpp"
#include "forge/url_piece.hpp"

namespace forge {

std::expected<model::PullRequestDetail, ForgeError> pull_request_detail(const http::Client& client,
                                                                        const Settings& settings,
                                                                        const model::ForgeRemote& remote,
                                                                        std::string_view token, std::uint64_t number) {
  if (remote.kind == model::ForgeKind::gitlab) return gitlab::pull_request_detail(client, settings, remote, token, number);
  return github::pull_request_detail(client, settings, remote, token, number);
}

}  // namespace forge

namespace forge::github {

namespace {

bool refused(const ForgeError& error) { return error.kind() == ForgeError::Kind::TokenRefused; }

}  // namespace

std::string diff_url(const Settings& settings, const model::ForgeRemote& remote, std::uint64_t number) {
  return rest_url(settings, remote.host) + "/repos/" + url_piece(remote.owner) + "/" + url_piece(remote.name) +
         "/pulls/" + std::to_string(number);
}

std::expected<model::PullRequestDetail, ForgeError> pull_request_detail(const http::Client& client,
                                                                        const Settings& settings,
                                                                        const model::ForgeRemote& remote,
                                                                        std::string_view token, std::uint64_t number) {
  auto answer = query(client, settings, remote.host, token, detail_query(), pull_request_variables(remote, number));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto parsed = parse_detail(*answer);
  if (!parsed) return std::unexpected(ForgeError::bad_response(remote.host, "no pull request"));
  model::PullRequestDetail detail = std::move(*parsed);

  // The five side loads, each on its own thread; all are awaited before the fold.
  auto diff_run = std::async(std::launch::async, [&] {
    http::Request request{.method = http::Method::get,
                          .url = diff_url(settings, remote, number),
                          .headers = {{"Authorization", "Bearer " + std::string(token)},
                                      {"Accept", "application/vnd.github.diff"}}};
    return send_text(client, std::move(request), remote.host);
  });
  auto conversation_run =
      std::async(std::launch::async, [&] { return conversation(client, settings, remote, token, number); });
  auto merge_run = std::async(std::launch::async, [&] {
    return extra(client, settings, remote, token, number, merge_info_query(), parse_merge_info);
  });
  auto reviewers_run = std::async(std::launch::async, [&] {
    return extra(client, settings, remote, token, number, reviewers_query(), parse_reviewers);
  });
  auto checks = extra(client, settings, remote, token, number, checks_query(), parse_checks);
  auto diff = diff_run.get();
  auto talk = conversation_run.get();
  auto merge = merge_run.get();
  auto reviewers = reviewers_run.get();

  // The fold, in this order; a refused token ends the load with the first one met.
  if (!diff && refused(diff.error())) return std::unexpected(std::move(diff.error()));
  detail.patch_unavailable = !diff.has_value();
  if (diff) detail.patch = std::move(*diff);
  if (!talk) return std::unexpected(std::move(talk.error()));
  detail.conversation = std::move(*talk);
  if (!merge && refused(merge.error())) return std::unexpected(std::move(merge.error()));
  if (merge) detail.merge = std::move(*merge);
  if (!reviewers && refused(reviewers.error())) return std::unexpected(std::move(reviewers.error()));
  if (reviewers) detail.reviewers = std::move(*reviewers);
  if (!checks && refused(checks.error())) return std::unexpected(std::move(checks.error()));
  if (checks) {
    detail.checks = std::move(checks->checks);
    detail.checks_truncated = checks->truncated;
  }
  return detail;
}

}  // namespace forge::github
