/*
 * Merges a pull request, or a GitLab merge request, in one pass. validate checks the input against
 * the remote and the account. merge_at reads the target back and checks it. On GitLab it then
 * reads the project for its squash option. It sends one PUT to the merge address and checks that
 * the answer says merged. Each non-2xx answer along the way becomes a PullRequestMergeError
 * through the one status_table, and the first failing step returns its code.
 */
#include "forge/merge.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <boost/json/value.hpp>

#include "base/lenient_json.hpp"
#include "forge/gitlab.hpp"
#include "forge/gitlab_detail.hpp"
#include "forge/transport.hpp"

namespace forge::merge {

namespace lenient = base::lenient;

namespace {

using model::ForgeKind;
using model::MergeMethod;
using E = model::PullRequestMergeError;

// The read-back meets a pull request that is gone as "context_changed"; the merge, as its forge's
// refusal ("not_mergeable", "head_changed" for GitHub's 409). A 403 is "forbidden" unless the
// rate limit is spent, whichever request it answers.
constexpr std::array<statuses::Row<E>, 13> status_table{{
    {statuses::spent_rate_limit, E::rate_limited, E::rate_limited, E::rate_limited},
    {401, E::authentication, E::authentication, E::forbidden},
    {403, E::forbidden, E::forbidden, E::forbidden},
    {404, E::context_changed, E::forbidden, E::failed},
    {410, E::context_changed, E::failed, E::failed},
    {400, E::failed, E::failed, E::failed},
    {405, E::failed, E::not_mergeable, E::not_mergeable},
    {406, E::failed, E::not_mergeable, E::not_mergeable},
    {409, E::failed, E::head_changed, E::head_changed},
    {422, E::failed, E::not_mergeable, E::not_mergeable},
    {429, E::rate_limited, E::rate_limited, E::rate_limited},
    {statuses::server_error, E::failed, E::outcome_unknown, E::outcome_unknown},
    {statuses::any_other, E::failed, E::failed, E::failed},
}};

// Turns a write-side code, here the one writes::graphql_errors found in the GitHub answer, into a
// merge error through writes::to_error.
E from(writes::Code code) { return writes::to_error<E>(code); }

// The word that GitHub's merge endpoint takes as "merge_method". The return after the switch is
// reached only for a value outside the three enumerators.
std::string_view method_word(MergeMethod method) {
  switch (method) {
    case MergeMethod::merge: return "merge";
    case MergeMethod::squash: return "squash";
    case MergeMethod::rebase: return "rebase";
  }
  return "merge";
}

// The repository's flag that allows `method` on GitHub.
std::string_view allowed_flag(MergeMethod method) {
  switch (method) {
    case MergeMethod::merge: return "mergeCommitAllowed";
    case MergeMethod::squash: return "squashMergeAllowed";
    case MergeMethod::rebase: return "rebaseMergeAllowed";
  }
  return "mergeCommitAllowed";
}

// GitLab reads the merge request by a REST GET at its own address. GitHub posts merge_query with
// owner, name and number, so one answer carries both the pull request and the repository's
// allowed-method flags that check_github_target needs.
http::Request target_read(const writes::Endpoints& endpoints, std::string_view token,
                          const model::PullRequestMergeInput& input) {
  if (endpoints.forge == ForgeKind::gitlab)
    return comments::request(ForgeKind::gitlab, token, http::Method::get, endpoints.pull_request(input.number));
  http::Request request = comments::request(ForgeKind::github, token, http::Method::post, endpoints.graphql);
  writes::set_json_body(request, boost::json::object{
                                     {"query", merge_query},
                                     {"variables",
                                      {{"owner", endpoints.owner}, {"name", endpoints.name}, {"number", input.number}}},
                                 });
  return request;
}

http::Request merge_write(const writes::Endpoints& endpoints, std::string_view token,
                          const model::PullRequestMergeInput& input) {
  http::Request request =
      comments::request(endpoints.forge, token, http::Method::put, endpoints.pull_request(input.number) + "/merge");
  if (endpoints.forge == ForgeKind::gitlab) {
    // GitLab has no method word: squash is a boolean and every other method goes as a plain merge,
    // since validate has already refused rebase there. The "sha" is the same head that the target
    // check compared.
    writes::set_json_body(request,
                          boost::json::object{{"sha", input.head_oid}, {"squash", input.method == MergeMethod::squash}});
  } else {
    writes::set_json_body(request, boost::json::object{{"sha", input.head_oid}, {"merge_method", method_word(input.method)}});
  }
  return request;
}

// On GitLab, after the target check: the project's squash option must allow the method. A project
// read that hits the rate limit or a refused token stops the merge; any other failure leaves merge
// as the only method.
Outcome check_gitlab_method(const http::Client& client, const writes::Endpoints& endpoints, std::string_view token,
                            MergeMethod method) {
  auto project =
      writes::read(client, comments::request(ForgeKind::gitlab, token, http::Method::get, endpoints.repository),
                   status_table);
  if (!project && (project.error() == E::rate_limited || project.error() == E::authentication))
    return std::unexpected(project.error());
  // A read that fails for any other reason becomes nullopt, so allowed_methods gives merge alone.
  // Example: a 500 on the project read lets a merge go on but turns a squash into
  // method_not_allowed.
  const std::optional<boost::json::value> read_project =
      project ? std::optional<boost::json::value>(std::move(*project)) : std::nullopt;
  const std::vector<MergeMethod> allowed = allowed_methods(read_project);
  if (std::find(allowed.begin(), allowed.end(), method) == allowed.end())
    return std::unexpected(E::method_not_allowed);
  return {};
}

// The merge's answer: GitHub's "merged" true, GitLab's "state" "merged".
Outcome confirm(const boost::json::value& answer, ForgeKind forge) {
  // The PUT has already been sent at this point. So an answer that is not an object, or that lacks
  // the expected field, is outcome_unknown rather than failed.
  const auto* object = answer.if_object();
  if (object == nullptr) return std::unexpected(E::outcome_unknown);
  if (forge == ForgeKind::gitlab) {
    if (!lenient::is_text(object->if_contains("state"), "merged")) return std::unexpected(E::outcome_unknown);
    return {};
  }
  const auto* merged = object->if_contains("merged");
  // Only a JSON boolean true counts; "merged" given as the text "true" is outcome_unknown.
  if (merged == nullptr || !merged->is_bool() || !merged->get_bool()) return std::unexpected(E::outcome_unknown);
  return {};
}

}  // namespace

// The same table that merge_at's reads and write use, so a caller maps statuses exactly as those
// steps do.
E status_error(long status, statuses::Request request, const http::Headers& headers) {
  return statuses::code_of(status_table, status, request, headers);
}

Outcome validate(const model::ForgeRemote& remote, const model::ForgeAccount& account,
                 const model::PullRequestMergeInput& input) {
  // Checked first: the account, host, forge kind and a non-zero number must still match, else
  // context_changed.
  if (!writes::same_context(remote, account, input.account_login, input.number))
    return std::unexpected(E::context_changed);
  if (!check_oid(input.head_oid)) return std::unexpected(E::head_changed);
  // Refused before any request, because merge_write has no way to ask GitLab for a rebase.
  if (remote.kind == model::ForgeKind::gitlab && input.method == MergeMethod::rebase)
    return std::unexpected(E::method_not_allowed);
  return {};
}

Outcome check_github_target(const boost::json::value& answer, const model::PullRequestMergeInput& input) {
  // GraphQL errors decide before any data is looked at, even when the answer carries data as well.
  if (const auto errors = writes::graphql_errors(answer)) return std::unexpected(from(*errors));
  const boost::json::value* repository = lenient::find(answer, "/data/repository");
  const auto* fields = repository != nullptr ? repository->if_object() : nullptr;
  const boost::json::value* pull_request = fields != nullptr ? fields->if_contains("pullRequest") : nullptr;
  // A missing repository or pullRequest node means the number names nothing there, treated like a
  // 404 on the read.
  if (pull_request == nullptr || !pull_request->is_object()) return std::unexpected(E::context_changed);
  if (!writes::names_pull_request(pull_request, "url", input.url, "number", input.number))
    return std::unexpected(E::context_changed);
  const boost::json::object& found = pull_request->get_object();
  // The state must be exactly "OPEN"; any other state, such as closed or merged, gives not_open.
  if (!lenient::is_text(found.if_contains("state"), "OPEN")) return std::unexpected(E::not_open);
  if (!lenient::is_text(found.if_contains("headRefOid"), input.head_oid)) return std::unexpected(E::head_changed);
  // The allowed flag sits on the repository object (`fields`), not on the pull request. A missing
  // or non-boolean flag refuses the method.
  const auto* allowed = fields->if_contains(allowed_flag(input.method));
  if (allowed == nullptr || !allowed->is_bool() || !allowed->get_bool()) return std::unexpected(E::method_not_allowed);
  return {};
}

Outcome check_gitlab_target(const boost::json::value& answer, const model::PullRequestMergeInput& input) {
  if (!writes::names_pull_request(&answer, "web_url", input.url, "iid", input.number))
    return std::unexpected(E::context_changed);
  if (!lenient::is_text(answer.get_object().if_contains("state"), "opened")) return std::unexpected(E::not_open);
  const std::optional<std::string> head = gitlab::head_sha(answer);
  if (!head || *head != input.head_oid) return std::unexpected(E::head_changed);
  // Only an explicit false is forbidden. A missing user block or a missing can_merge leaves the
  // decision to the merge write.
  const boost::json::value* can_merge = lenient::find(answer, "/user/can_merge");
  if (can_merge != nullptr && can_merge->is_bool() && !can_merge->get_bool()) return std::unexpected(E::forbidden);
  return {};
}

std::vector<MergeMethod> allowed_methods(const std::optional<boost::json::value>& project) {
  if (project) {
    // When squash_methods finds nothing readable in the project, the result falls through to merge
    // alone.
    if (auto methods = gitlab::squash_methods(*project)) return std::move(methods->methods);
  }
  return {MergeMethod::merge};
}

Outcome merge_at(const http::Client& client, const writes::Endpoints& endpoints, std::string_view token,
                 const model::PullRequestMergeInput& input) {
  const ForgeKind forge = endpoints.forge;
  const bool gitlab = forge == ForgeKind::gitlab;
  // If the target read fails, the pass ends with the code that status_table gives that status.
  auto target = writes::read(client, target_read(endpoints, token, input), status_table);
  if (!target) return std::unexpected(target.error());
  Outcome checked = gitlab ? check_gitlab_target(*target, input) : check_github_target(*target, input);
  if (!checked) return checked;
  if (gitlab) {
    // The project is read only after the target check passes. So a closed merge request, or one
    // whose head moved, is reported before any question about the method.
    if (Outcome method = check_gitlab_method(client, endpoints, token, input.method); !method) return method;
  }
  auto answer = writes::write(client, merge_write(endpoints, token, input), forge, status_table);
  if (!answer) return std::unexpected(answer.error());
  // A 2xx status alone is not taken as success: the body must confirm the merge.
  return confirm(*answer, forge);
}

Outcome merge(const http::Client& client, const Settings& settings, const model::ForgeRemote& remote,
              const model::ForgeAccount& account, std::string_view token, const model::PullRequestMergeInput& input) {
  if (Outcome valid = validate(remote, account, input); !valid) return valid;
  // Endpoints are built only once validate has passed.
  return merge_at(client, writes::endpoints(settings, remote), token, input);
}

}  // namespace forge::merge
