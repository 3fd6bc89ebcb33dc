#include "forge/close.hpp"

#include <array>
#include <string>

#include <boost/json/value.hpp>

#include "forge/json_at.hpp"
#include "forge/transport.hpp"

namespace forge::close {

namespace {

using model::PullRequestStateChange;
using E = model::PullRequestStateError;

// The statuses with a fixed meaning; 403 (rate limit or not) and 5xx are decided apart.
struct Row {
  long status;
  E read;
  E github_write;
  E gitlab_write;
};
constexpr std::array<Row, 9> status_table{{
    {401, E::authentication, E::authentication, E::authentication},
    {404, E::context_changed, E::forbidden, E::failed},
    {410, E::context_changed, E::failed, E::failed},
    {400, E::failed, E::refused, E::refused},
    {405, E::failed, E::refused, E::refused},
    {406, E::failed, E::failed, E::failed},
    {409, E::failed, E::refused, E::refused},
    {422, E::failed, E::refused, E::refused},
    {429, E::rate_limited, E::rate_limited, E::rate_limited},
}};

E from(writes::Code code) { return writes::to_error<E>(code); }

// The state the write's answer must show.
std::string_view confirmed_state(bool gitlab, PullRequestStateChange change) {
  if (change == PullRequestStateChange::close) return "closed";
  return gitlab ? "opened" : "open";
}

http::Request target_read(const writes::Endpoints& endpoints, std::string_view token,
                          const model::PullRequestStateInput& input) {
  if (endpoints.gitlab)
    return comments::request(true, token, http::Method::get, endpoints.pull_request(input.number));
  http::Request request = comments::request(false, token, http::Method::post, endpoints.graphql);
  writes::set_json_body(request, boost::json::object{
                                     {"query", state_query},
                                     {"variables",
                                      {{"owner", endpoints.owner}, {"name", endpoints.name}, {"number", input.number}}},
                                 });
  return request;
}

http::Request state_write(const writes::Endpoints& endpoints, std::string_view token,
                          const model::PullRequestStateInput& input) {
  const bool close = input.change == PullRequestStateChange::close;
  if (endpoints.gitlab) {
    http::Request request = comments::request(true, token, http::Method::put, endpoints.pull_request(input.number));
    writes::set_json_body(request, boost::json::object{{"state_event", close ? "close" : "reopen"}});
    return request;
  }
  http::Request request = comments::request(false, token, http::Method::patch, endpoints.pull_request(input.number));
  writes::set_json_body(request, boost::json::object{{"state", close ? "closed" : "open"}});
  return request;
}

// The write's answer: success only when it shows the new state.
Outcome confirm(const std::expected<http::Response, http::Error>& answer, bool gitlab, PullRequestStateChange change) {
  if (!answer) return std::unexpected(from(writes::lost_write(answer.error())));
  if (!writes::success(answer->status)) return std::unexpected(status_error(gitlab, answer->status, answer->headers, true));
  const auto body = writes::parse_json(answer->body);
  const auto* object = body ? body->if_object() : nullptr;
  const auto* state = object != nullptr ? object->if_contains("state") : nullptr;
  if (state == nullptr || !state->is_string() || state->get_string() != confirmed_state(gitlab, change))
    return std::unexpected(E::outcome_unknown);
  return {};
}

}  // namespace

std::string_view required_state(bool gitlab, PullRequestStateChange change) {
  const bool close = change == PullRequestStateChange::close;
  if (gitlab) return close ? "opened" : "closed";
  return close ? "OPEN" : "CLOSED";
}

E status_error(bool gitlab, long status, const http::Headers& headers, bool write) {
  if (status == 403) return rate_limited(status, headers) ? E::rate_limited : E::forbidden;
  if (status >= 500 && status <= 599) return write ? E::outcome_unknown : E::failed;
  for (const Row& row : status_table) {
    if (row.status != status) continue;
    if (!write) return row.read;
    return gitlab ? row.gitlab_write : row.github_write;
  }
  return E::failed;
}

std::expected<boost::json::value, E> read(const http::Client& client, const http::Request& request, bool gitlab) {
  auto answer = writes::exchange(client, request);
  if (!answer) return std::unexpected(E::failed);
  if (!writes::success(answer->status)) return std::unexpected(status_error(gitlab, answer->status, answer->headers, false));
  auto body = writes::parse_json(answer->body);
  if (!body) return std::unexpected(E::failed);
  return std::move(*body);
}

Outcome check_github_target(const boost::json::value& answer, const model::PullRequestStateInput& input,
                            std::string_view required) {
  if (const auto errors = writes::graphql_errors(answer)) return std::unexpected(from(*errors));
  const boost::json::value* pull_request = json_at::at(answer, "/data/repository/pullRequest");
  if (!writes::names_pull_request(pull_request, "url", input.url, "number", input.number))
    return std::unexpected(E::context_changed);
  const auto* state = pull_request->get_object().if_contains("state");
  if (state == nullptr || !state->is_string() || state->get_string() != required)
    return std::unexpected(E::state_changed);
  return {};
}

Outcome check_gitlab_target(const boost::json::value& answer, const model::PullRequestStateInput& input,
                            std::string_view required) {
  if (!writes::names_pull_request(&answer, "web_url", input.url, "iid", input.number))
    return std::unexpected(E::context_changed);
  const auto* state = answer.get_object().if_contains("state");
  if (state == nullptr || !state->is_string() || state->get_string() != required)
    return std::unexpected(E::state_changed);
  return {};
}

Outcome set_state_at(const http::Client& client, const writes::Endpoints& endpoints, std::string_view token,
                     const model::PullRequestStateInput& input) {
  const bool gitlab = endpoints.gitlab;
  auto target = read(client, target_read(endpoints, token, input), gitlab);
  if (!target) return std::unexpected(target.error());
  const std::string_view required = required_state(gitlab, input.change);
  Outcome checked = gitlab ? check_gitlab_target(*target, input, required)
                           : check_github_target(*target, input, required);
  if (!checked) return checked;
  return confirm(writes::exchange(client, state_write(endpoints, token, input)), gitlab, input.change);
}

Outcome set_state(const http::Client& client, const Settings& settings, const model::ForgeRemote& remote,
                  const model::ForgeAccount& account, std::string_view token,
                  const model::PullRequestStateInput& input) {
  if (!writes::same_context(remote, account, input.account_login, input.number))
    return std::unexpected(E::context_changed);
  return set_state_at(client, writes::endpoints(settings, remote), token, input);
}

}  // namespace forge::close
