#pragma once

// GitLab merge-request approvals: reading who approved and what the signed-in user may do (shown in
// the merge-request detail), and approving or withdrawing the user's approval. The change reads the
// merge request back first (address, number, open, head commit, not still being checked) and the
// approval rights, then writes once; nothing is read after the write and nothing is retried.
// GitHub has no approval of its own here: there an approval is a review verdict, and the command
// answers "unavailable" before reaching GitLab code.
//
// Outcomes are the codes of `model::PullRequestApprovalError`; approvals know no rate-limit code.
// Blocking, like the client.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "forge/settings.hpp"
#include "http/client.hpp"
#include "model/forge.hpp"
#include "model/pull_request_actions.hpp"

namespace model {
struct PullRequestApprovals;
}

namespace forge::gitlab {

using ApprovalCode = model::PullRequestApprovalError;

// The code of an answer outside 200-299.
ApprovalCode approval_status_code(long status);

// Adds the user agent and sends: the response of a 2xx answer (body unread), or its code; no
// answer at all is failed.
std::expected<http::Response, ApprovalCode> approval_send(const http::Client& client, http::Request request);
// approval_send, and the body as JSON (failed when it is not).
std::expected<boost::json::value, ApprovalCode> approval_json(const http::Client& client, http::Request request);

// The write: POST "<merge request>/approve" with {"sha": head} to approve, POST
// "<merge request>/unapprove" without a body to withdraw.
http::Request approval_request(std::string_view token, std::string_view merge_request_url,
                               const model::PullRequestApprovalInput& input);

// The read-back: the same merge request (context_changed), opened (not_open), at the head the user
// saw (head_changed), and, to approve, not still being checked (processing).
std::optional<ApprovalCode> check_approval_target(const boost::json::value& merge_request,
                                                  const model::PullRequestApprovalInput& input);

// The answer of "<merge request>/approvals"; nothing when "approved_by" is no list or one of its
// entries has no user name.
std::optional<model::PullRequestApprovals> parse_approvals(const boost::json::value& answer);

// Whether the approvals allow the change: withdrawing needs the user's approval, approving needs
// the right to approve and no approval yet; an unknown value allows nothing.
bool approval_allowed(const model::PullRequestApprovals& approvals, bool approve);

// The account and head checks, then set_approval_at on the project's merge request.
std::expected<void, ApprovalCode> set_approval(const http::Client& client, const Settings& settings,
                                               const model::ForgeRemote& remote, const model::ForgeAccount& account,
                                               std::string_view token, const model::PullRequestApprovalInput& input);
// The read-back, the approvals read, the rights check and the write.
std::expected<void, ApprovalCode> set_approval_at(const http::Client& client, std::string_view token,
                                                  std::string_view merge_request_url,
                                                  const model::PullRequestApprovalInput& input);

}  // namespace forge::gitlab

namespace forge {

// GitHub: unavailable at once, whatever the input; GitLab: gitlab::set_approval.
std::expected<void, model::PullRequestApprovalError> set_pull_request_approval(
    const http::Client& client, const Settings& settings, const model::ForgeRemote& remote,
    const model::ForgeAccount& account, std::string_view token, const model::PullRequestApprovalInput& input);

}  // namespace forge
