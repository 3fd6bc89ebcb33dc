/*
 * Closes or reopens a pull request or merge request in a fixed sequence of requests. set_state
 * first checks the account and number against the input, then set_state_at reads the target back:
 * GitHub by a GraphQL POST, GitLab by a REST GET. The answer must name the user's pull request in
 * the state the change starts from before one write is sent, a PATCH on GitHub or a PUT on GitLab.
 * The write's answer must then show the new state. Every non-2xx status is turned into a
 * PullRequestStateError through status_table, and the first failing step returns its error.
 */
#include "forge/close.hpp"

#include <array>
#include <string>

#include <boost/json/value.hpp>

#include "base/lenient_json.hpp"
#include "forge/transport.hpp"

namespace forge::close {

namespace lenient = base::lenient;

namespace {

using model::ForgeKind;
using model::PullRequestStateChange;
using E = model::PullRequestStateError;

// The read-back meets a pull request that is gone as "context_changed"; the write, as its
// forge's refusal. A 403 is "forbidden" unless the rate limit is spent, whichever request it answers.
constexpr std::array<statuses::Row<E>, 13> status_table{{
    {statuses::spent_rate_limit, E::rate_limited, E::rate_limited, E::rate_limited},
    {401, E::authentication, E::authentication, E::authentication},
    {403, E::forbidden, E::forbidden, E::forbidden},
    {404, E::context_changed, E::forbidden, E::failed},
    {410, E::context_changed, E::failed, E::failed},
    {400, E::failed, E::refused, E::refused},
    {405, E::failed, E::refused, E::refused},
    {406, E::failed, E::failed, E::failed},
    {409, E::failed, E::refused, E::refused},
    {422, E::failed, E::refused, E::refused},
    {429, E::rate_limited, E::rate_limited, E::rate_limited},
    {statuses::server_error, E::failed, E::outcome_unknown, E::outcome_unknown},
    {statuses::any_other, E::failed, E::failed, E::failed},
}};

// Turns a shared writes::Code, here from GraphQL errors, into this file's error type.
E from(writes::Code code) { return writes::to_error<E>(code); }

// The state the write's answer must show.
std::string_view confirmed_state(ForgeKind forge, PullRequestStateChange change) {
  // The write answers in REST form, so the confirmed state is lower-case. GitLab spells the open
  // state "opened" where GitHub says "open".
  if (change == PullRequestStateChange::close) return "closed";
  return forge == ForgeKind::gitlab ? "opened" : "open";
}

// GitHub is read through GraphQL with owner, name and number as variables. GitLab's REST read of
// the merge request already carries web_url, iid and state.
http::Request target_read(const writes::Endpoints& endpoints, std::string_view token,
                          const model::PullRequestStateInput& input) {
  if (endpoints.forge == ForgeKind::gitlab)
    return comments::request(ForgeKind::gitlab, token, http::Method::get, endpoints.pull_request(input.number));
  http::Request request = comments::request(ForgeKind::github, token, http::Method::post, endpoints.graphql);
  writes::set_json_body(request, boost::json::object{
                                     {"query", state_query},
                                     {"variables",
                                      {{"owner", endpoints.owner}, {"name", endpoints.name}, {"number", input.number}}},
                                 });
  return request;
}

http::Request state_write(const writes::Endpoints& endpoints, std::string_view token,
                          const model::PullRequestStateInput& input) {
  // The request body depends on the forge: GitLab takes a "state_event" of close or reopen, while
  // GitHub takes the target "state" itself.
  const bool close = input.change == PullRequestStateChange::close;
  if (endpoints.forge == ForgeKind::gitlab) {
    http::Request request =
        comments::request(ForgeKind::gitlab, token, http::Method::put, endpoints.pull_request(input.number));
    writes::set_json_body(request, boost::json::object{{"state_event", close ? "close" : "reopen"}});
    return request;
  }
  http::Request request =
      comments::request(ForgeKind::github, token, http::Method::patch, endpoints.pull_request(input.number));
  writes::set_json_body(request, boost::json::object{{"state", close ? "closed" : "open"}});
  return request;
}

// The write's answer: success only when it shows the new state.
Outcome confirm(const boost::json::value& answer, ForgeKind forge, PullRequestStateChange change) {
  // The write already succeeded with a 2xx status, so an answer that fails to show the expected
  // state is outcome_unknown rather than failed. A missing field, a non-string or a different
  // value all land here.
  const auto* object = answer.if_object();
  const auto* state = object != nullptr ? object->if_contains("state") : nullptr;
  if (state == nullptr || !state->is_string() || state->get_string() != confirmed_state(forge, change))
    return std::unexpected(E::outcome_unknown);
  return {};
}

}  // namespace

// The state the change starts from, not the one it ends in: closing needs an open pull request.
// GitHub is checked through GraphQL, whose state values are upper-case, hence "OPEN" there and
// "opened" on GitLab.
std::string_view required_state(ForgeKind forge, PullRequestStateChange change) {
  const bool close = change == PullRequestStateChange::close;
  if (forge == ForgeKind::gitlab) return close ? "opened" : "closed";
  return close ? "OPEN" : "CLOSED";
}

E status_error(long status, statuses::Request request, const http::Headers& headers) {
  return statuses::code_of(status_table, status, request, headers);
}

Outcome check_github_target(const boost::json::value& answer, const model::PullRequestStateInput& input,
                            std::string_view required) {
  // GraphQL errors are looked at before the data, so an answer carrying both is judged by its
  // errors.
  if (const auto errors = writes::graphql_errors(answer)) return std::unexpected(from(*errors));
  const boost::json::value* pull_request = lenient::find(answer, "/data/repository/pullRequest");
  if (!writes::names_pull_request(pull_request, "url", input.url, "number", input.number))
    return std::unexpected(E::context_changed);
  const auto* state = pull_request->get_object().if_contains("state");
  // An exact, case-sensitive comparison with `required`. A pull request that someone else already
  // closed yields state_changed, and nothing is written.
  if (state == nullptr || !state->is_string() || state->get_string() != required)
    return std::unexpected(E::state_changed);
  return {};
}

Outcome check_gitlab_target(const boost::json::value& answer, const model::PullRequestStateInput& input,
                            std::string_view required) {
  // The REST answer is the merge request itself, and "iid" is its number within the project.
  if (!writes::names_pull_request(&answer, "web_url", input.url, "iid", input.number))
    return std::unexpected(E::context_changed);
  const auto* state = answer.get_object().if_contains("state");
  if (state == nullptr || !state->is_string() || state->get_string() != required)
    return std::unexpected(E::state_changed);
  return {};
}

Outcome set_state_at(const http::Client& client, const writes::Endpoints& endpoints, std::string_view token,
                     const model::PullRequestStateInput& input) {
  const ForgeKind forge = endpoints.forge;
  auto target = writes::read(client, target_read(endpoints, token, input), status_table);
  if (!target) return std::unexpected(target.error());
  const std::string_view required = required_state(forge, input.change);
  Outcome checked = forge == ForgeKind::gitlab ? check_gitlab_target(*target, input, required)
                                               : check_github_target(*target, input, required);
  // Returning here means no write is ever sent when the pull request is another one or has moved
  // to another state.
  if (!checked) return checked;
  auto answer = writes::write(client, state_write(endpoints, token, input), forge, status_table);
  if (!answer) return std::unexpected(answer.error());
  return confirm(*answer, forge, input.change);
}

Outcome set_state(const http::Client& client, const Settings& settings, const model::ForgeRemote& remote,
                  const model::ForgeAccount& account, std::string_view token,
                  const model::PullRequestStateInput& input) {
  // The context check comes before any address is worked out or request sent.
  if (!writes::same_context(remote, account, input.account_login, input.number))
    return std::unexpected(E::context_changed);
  return set_state_at(client, writes::endpoints(settings, remote), token, input);
}

}  // namespace forge::close
