#pragma once

// Closing and reopening a pull request (a merge request on GitLab), in the one pass every
// pull-request write makes (forge/writes.hpp): the account is checked against the user's input,
// the pull request is read back (GitHub: GraphQL, GitLab: REST) and must be the one the user saw
// and in the state the change starts from, one write follows (GitHub: PATCH of the pull request
// with "state", GitLab: PUT of the merge request with "state_event"), and the write's answer must
// show the new state. The first failing step ends the pass with its code; nothing is retried.
//
// Blocking: asynchronous callers run these on the blocking pool.

#include <cstdint>
#include <expected>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "forge/settings.hpp"
#include "forge/status_table.hpp"
#include "forge/writes.hpp"
#include "http/client.hpp"
#include "model/forge.hpp"
#include "model/pull_request_actions.hpp"

namespace forge::close {

using Outcome = std::expected<void, model::PullRequestStateError>;

// The GraphQL text of the target read.
inline constexpr std::string_view state_query =
    "query($owner: String!, $name: String!, $number: Int!) { repository(owner: $owner, name: $name) { "
    "pullRequest(number: $number) { url number state } } }";

// The context check, the addresses of the remote's forge, then set_state_at.
Outcome set_state(const http::Client& client, const Settings& settings, const model::ForgeRemote& remote,
                  const model::ForgeAccount& account, std::string_view token,
                  const model::PullRequestStateInput& input);

// The target read, its check, the write and its confirmation, at the given addresses.
Outcome set_state_at(const http::Client& client, const writes::Endpoints& endpoints, std::string_view token,
                     const model::PullRequestStateInput& input);

// What a non-2xx answer means, for the target read or the state write on a forge.
model::PullRequestStateError status_error(long status, statuses::Request request, const http::Headers& headers = {});

// GitHub: "OPEN" to close, "CLOSED" to reopen. GitLab: "opened" to close, "closed" to reopen.
std::string_view required_state(model::ForgeKind forge, model::PullRequestStateChange change);

// Whether the read-back answer still shows the user's pull request in `required` state:
// "context_changed" when it is gone or another one, "state_changed" when it is in another state.
// On GitHub the answer's GraphQL errors decide first.
Outcome check_github_target(const boost::json::value& answer, const model::PullRequestStateInput& input,
                            std::string_view required);
Outcome check_gitlab_target(const boost::json::value& answer, const model::PullRequestStateInput& input,
                            std::string_view required);

}  // namespace forge::close
