#pragma once

// Merging a pull request (a merge request on GitLab), in the one pass every pull-request write
// makes (forge/writes.hpp): the input is checked against the account and the remote, the pull
// request is read back (GitHub: GraphQL with the repository's allowed methods; GitLab: REST, then
// the project for its squash option) and must still be open at the head the user reviewed, with
// the chosen method allowed; one merge request follows (a PUT of the merge address with the head
// as "sha"), and its answer must say merged. The first failing step ends the pass with its code;
// nothing is retried.
//
// Blocking: asynchronous callers run these on the blocking pool.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "forge/settings.hpp"
#include "forge/status_table.hpp"
#include "forge/writes.hpp"
#include "http/client.hpp"
#include "model/forge.hpp"
#include "model/pull_request_actions.hpp"

namespace forge::merge {

using Outcome = std::expected<void, model::PullRequestMergeError>;

// The GraphQL text of the target read on GitHub.
inline constexpr std::string_view merge_query =
    "query($owner: String!, $name: String!, $number: Int!) { repository(owner: $owner, name: $name) { "
    "mergeCommitAllowed squashMergeAllowed rebaseMergeAllowed pullRequest(number: $number) { url number state "
    "headRefOid } } }";

// The input checks, in this order: the account is the user's, on the remote's host and forge kind,
// and the number is not 0 (else "context_changed"); the head is a commit id ("head_changed"; an
// id with upper-case digits is refused too); rebase on GitLab is "method_not_allowed".
Outcome validate(const model::ForgeRemote& remote, const model::ForgeAccount& account,
                 const model::PullRequestMergeInput& input);

// validate, the addresses of the remote's forge, then merge_at.
Outcome merge(const http::Client& client, const Settings& settings, const model::ForgeRemote& remote,
              const model::ForgeAccount& account, std::string_view token, const model::PullRequestMergeInput& input);

// The target read and check (on GitLab also the project read), the merge write and its
// confirmation, at the given addresses.
Outcome merge_at(const http::Client& client, const writes::Endpoints& endpoints, std::string_view token,
                 const model::PullRequestMergeInput& input);

// What a non-2xx answer means, for a read (the target, GitLab's project) or the merge write on a
// forge.
model::PullRequestMergeError status_error(long status, statuses::Request request, const http::Headers& headers = {});

// Whether the read-back answer still shows the user's pull request, open, at the reviewed head,
// with the method allowed by the repository. GraphQL errors decide first.
Outcome check_github_target(const boost::json::value& answer, const model::PullRequestMergeInput& input);
// The same for a GitLab merge request, whose "/user/can_merge" false is "forbidden". The method is
// checked against the project afterwards (allowed_methods).
Outcome check_gitlab_target(const boost::json::value& answer, const model::PullRequestMergeInput& input);

// The methods a GitLab project allows, from its read: the project's squash option, or merge alone
// when the project gave none or could not be read.
std::vector<model::MergeMethod> allowed_methods(const std::optional<boost::json::value>& project);

}  // namespace forge::merge
