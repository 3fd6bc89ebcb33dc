/*
 * Carries out a GitLab approval change as a chain of blocking requests. set_pull_request_approval
 * turns GitHub away, set_approval checks the account and remote against the input and builds the
 * merge request address, and set_approval_at reads the merge request, reads its approvals, checks
 * the rights and sends the write. Every request goes through approval_exchange, which adds the
 * user agent and maps any answer outside 2xx through one status table shared by the reads and the
 * write. The first failure ends the chain with its code, so a refused read-back means nothing is
 * written.
 */
#include "forge/approvals.hpp"

#include <array>

#include <boost/json/value.hpp>

#include "base/lenient_json.hpp"
#include "forge/answers.hpp"
#include "forge/gitlab.hpp"
#include "forge/status_table.hpp"
#include "forge/transport.hpp"
#include "forge/writes.hpp"
#include "model/pull_request.hpp"

namespace forge::gitlab {

namespace lenient = base::lenient;

namespace {

// Reads and the write alike; no header is looked at.
constexpr std::array status_table{
    statuses::row(400, ApprovalCode::not_allowed),  statuses::row(401, ApprovalCode::authentication),
    statuses::row(403, ApprovalCode::forbidden),    statuses::row(404, ApprovalCode::unavailable),
    statuses::row(405, ApprovalCode::unavailable),  statuses::row(409, ApprovalCode::head_changed),
    statuses::row(422, ApprovalCode::not_allowed),  statuses::row(statuses::any_other, ApprovalCode::failed),
};

// Each request authenticates with the token in the PRIVATE-TOKEN header, the two reads and the
// write alike.
http::Request with_token(http::Method method, std::string url, std::string_view token) {
  http::Request request{.method = method, .url = std::move(url)};
  request.headers.emplace_back("PRIVATE-TOKEN", std::string(token));
  return request;
}

// The user agent added and sent; a 2xx exchange, or the code of what happened.
std::expected<answers::Answer, ApprovalCode> approval_exchange(const http::Client& client, http::Request request) {
  request.headers.emplace_back("User-Agent", std::string(user_agent));
  answers::Answer answer = answers::send(client, std::move(request));
  // With no status the sent flag is not consulted: failed covers both a request that never left
  // and one whose fate is unknown.
  if (!answer.answered()) return std::unexpected(ApprovalCode::failed);
  if (!answer.success()) return std::unexpected(approval_status_code(answer.status));
  return answer;
}

}  // namespace

// Looks the status up in the table: for example 409 gives head_changed, 404 and 405 give
// unavailable, and 500, in no row of its own, falls to the any_other row, failed.
ApprovalCode approval_status_code(long status) { return statuses::code_of(status_table, status); }

std::expected<http::Response, ApprovalCode> approval_send(const http::Client& client, http::Request request) {
  auto answer = approval_exchange(client, std::move(request));
  if (!answer) return std::unexpected(answer.error());
  // A 2xx answer whose body did not arrive complete gives an empty body string, not an error.
  return http::Response{.status = answer->status,
                        .headers = std::move(answer->headers),
                        .body = std::move(answer->body).value_or(std::string())};
}

std::expected<boost::json::value, ApprovalCode> approval_json(const http::Client& client, http::Request request) {
  auto answer = approval_exchange(client, std::move(request));
  if (!answer) return std::unexpected(answer.error());
  auto body = answers::json_body(*answer);
  // A 2xx answer without a complete body, or with one that is not JSON, is failed.
  if (!body) return std::unexpected(ApprovalCode::failed);
  return std::move(*body);
}

http::Request approval_request(std::string_view token, std::string_view merge_request_url,
                               const model::PullRequestApprovalInput& input) {
  // The approved flag chooses both the path suffix and whether a body is set; withdrawing posts to
  // the unapprove path with no body.
  const std::string url = std::string(merge_request_url) + (input.approved ? "/approve" : "/unapprove");
  http::Request request = with_token(http::Method::post, url, token);
  // The head the user saw goes with the approval as sha, tying the approval to that commit.
  if (input.approved) writes::set_json_body(request, boost::json::object{{"sha", input.head_oid}});
  return request;
}

std::optional<ApprovalCode> check_approval_target(const boost::json::value& merge_request,
                                                  const model::PullRequestApprovalInput& input) {
  // Both the web address and the iid must match what the user acted on; this is checked before
  // state and head, so another merge request is context_changed whatever its state.
  if (!writes::names_pull_request(&merge_request, "web_url", input.url, "iid", input.number))
    return ApprovalCode::context_changed;
  if (!lenient::is_text(lenient::member(&merge_request, "state"), "opened")) return ApprovalCode::not_open;
  const auto head = head_sha(merge_request);
  // A missing head sha is treated like a moved one.
  if (!head || *head != input.head_oid) return ApprovalCode::head_changed;
  if (input.approved) {
    const auto* status = lenient::member(&merge_request, "detailed_merge_status");
    // Only an approval is held back while approvals_syncing or checking; a withdrawal goes ahead
    // in those states.
    if (lenient::is_text(status, "approvals_syncing") || lenient::is_text(status, "checking")) return ApprovalCode::processing;
  }
  return std::nullopt;
}

std::optional<model::PullRequestApprovals> parse_approvals(const boost::json::value& answer) {
  const auto* approved_by = lenient::member(&answer, "approved_by");
  // A missing or non-list approved_by makes the whole answer unusable; set_approval_at turns that
  // into unavailable.
  if (approved_by == nullptr || !approved_by->is_array()) return std::nullopt;
  model::PullRequestApprovals approvals;
  for (const boost::json::value& entry : approved_by->get_array()) {
    const auto* name = lenient::member(lenient::member(&entry, "user"), "username");
    // One entry without a non-empty user name rejects the whole list instead of being skipped, so
    // a partial list of approvers is never returned.
    if (name == nullptr || !name->is_string() || name->get_string().empty()) return std::nullopt;
    approvals.approved_by.emplace_back(name->get_string());
  }
  // The remaining fields are read through the lenient helpers and, unlike approved_by, never make
  // the parse fail.
  approvals.approved = lenient::boolean(lenient::member(&answer, "approved"));
  approvals.approvals_required = lenient::count(lenient::member(&answer, "approvals_required"));
  approvals.approvals_left = lenient::count(lenient::member(&answer, "approvals_left"));
  approvals.viewer_has_approved = lenient::boolean(lenient::member(&answer, "user_has_approved"));
  approvals.viewer_can_approve = lenient::boolean(lenient::member(&answer, "user_can_approve"));
  return approvals;
}

bool approval_allowed(const model::PullRequestApprovals& approvals, bool approve) {
  if (!approve) return approvals.viewer_has_approved == true;
  // Example: viewer_can_approve true with viewer_has_approved unknown refuses, since unknown is
  // neither true nor false.
  return approvals.viewer_can_approve == true && approvals.viewer_has_approved == false;
}

std::expected<void, ApprovalCode> set_approval(const http::Client& client, const Settings& settings,
                                               const model::ForgeRemote& remote, const model::ForgeAccount& account,
                                               std::string_view token, const model::PullRequestApprovalInput& input) {
  // A mismatch between the signed-in account, the remote and the input, or an account or remote
  // that is not GitLab, is context_changed before any request.
  if (account.login != input.account_login || account.host != remote.host ||
      account.kind != model::ForgeKind::gitlab || remote.kind != model::ForgeKind::gitlab)
    return std::unexpected(ApprovalCode::context_changed);
  // Number 0 or a head that check_oid refuses is reported as head_changed, also without a request.
  if (input.number == 0 || !check_oid(input.head_oid)) return std::unexpected(ApprovalCode::head_changed);
  // Example: number 12 gives the project address followed by "/merge_requests/12".
  return set_approval_at(client, token, project_url(settings, remote) + "/merge_requests/" + std::to_string(input.number),
                         input);
}

std::expected<void, ApprovalCode> set_approval_at(const http::Client& client, std::string_view token,
                                                  std::string_view merge_request_url,
                                                  const model::PullRequestApprovalInput& input) {
  // First read: the merge request itself, for the target checks.
  auto merge_request = approval_json(client, with_token(http::Method::get, std::string(merge_request_url), token));
  if (!merge_request) return std::unexpected(merge_request.error());
  if (auto refused = check_approval_target(*merge_request, input)) return std::unexpected(*refused);
  // Second read, made only once the target passed: the approvals of the same merge request.
  auto answer =
      approval_json(client, with_token(http::Method::get, std::string(merge_request_url) + "/approvals", token));
  if (!answer) return std::unexpected(answer.error());
  const auto approvals = parse_approvals(*answer);
  if (!approvals) return std::unexpected(ApprovalCode::unavailable);
  if (!approval_allowed(*approvals, input.approved)) return std::unexpected(ApprovalCode::not_allowed);
  // The single write; its answer body is not looked at and nothing is read afterwards.
  auto sent = approval_send(client, approval_request(token, merge_request_url, input));
  if (!sent) return std::unexpected(sent.error());
  return {};
}

}  // namespace forge::gitlab

namespace forge {

std::expected<void, model::PullRequestApprovalError> set_pull_request_approval(
    const http::Client& client, const Settings& settings, const model::ForgeRemote& remote,
    const model::ForgeAccount& account, std::string_view token, const model::PullRequestApprovalInput& input) {
  // Every kind other than github goes to the GitLab path, which itself refuses a remote that is
  // not gitlab as context_changed.
  if (remote.kind == model::ForgeKind::github) return std::unexpected(model::PullRequestApprovalError::unavailable);
  return gitlab::set_approval(client, settings, remote, account, token, input);
}

}  // namespace forge
