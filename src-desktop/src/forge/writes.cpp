/*
 * Turns a pull-request write's remote and settings into request addresses, checks that the user's
 * account and pull request still match, sends each request unchanged on the caller's client, and
 * sorts failures into the shared codes. The templates in the header chain these: exchange, then
 * lost_write or the status table, then parse_json, with graphql_errors checked first on GitHub
 * GraphQL answers.
 */
#include "forge/writes.hpp"

#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/lenient_json.hpp"
#include "forge/github.hpp"
#include "forge/gitlab.hpp"
#include "forge/transport.hpp"
#include "model/json/codec.hpp"

namespace forge::writes {

namespace lenient = base::lenient;

// For GitLab, a repository "P" and number 7 give "P/merge_requests/7"; for GitHub they give
// "P/pulls/7".
std::string Endpoints::pull_request(std::uint64_t number) const {
  return repository + (forge == model::ForgeKind::gitlab ? "/merge_requests/" : "/pulls/") + std::to_string(number);
}

Endpoints endpoints(const Settings& settings, const model::ForgeRemote& remote) {
  // GitLab leaves `graphql` empty, since the project address alone serves every request.
  if (remote.kind == model::ForgeKind::gitlab)
    return {.forge = model::ForgeKind::gitlab,
            .repository = gitlab::project_url(settings, remote),
            .owner = remote.owner,
            .name = remote.name};
  // Owner and name are encoded one by one, so a "/" inside either becomes "%2F" and cannot add a
  // path segment.
  return {
      .forge = model::ForgeKind::github,
      .repository = github::rest_url(settings, remote.host) + "/repos/" + percent_encode(remote.owner) + "/" +
                    percent_encode(remote.name),
      .graphql = github::api_url(settings, remote.host),
      .owner = remote.owner,
      .name = remote.name,
  };
}

bool same_context(const model::ForgeRemote& remote, const model::ForgeAccount& account, std::string_view login,
                  std::uint64_t number) {
  // A zero number fails the check even when the account matches in login, host and kind.
  return account.login == login && account.host == remote.host && account.kind == remote.kind && number != 0;
}

void set_json_body(http::Request& request, const boost::json::value& body) {
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = boost::json::serialize(body);
}

std::expected<http::Response, http::Error> exchange(const http::Client& client, const http::Request& request) {
  return client.send(request);
}

// Only whether any bytes of the request left the client decides; the kind of failure plays no
// part.
Code lost_write(const http::Error& error) { return error.sent ? Code::outcome_unknown : Code::failed; }

std::optional<boost::json::value> parse_json(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<Code> graphql_errors(const boost::json::value& answer) {
  const auto* object = answer.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* errors = object->if_contains("errors");
  if (errors == nullptr || !errors->is_array() || errors->get_array().empty()) return std::nullopt;
  // Each lookup scans the whole array, so the order of types wins over the order of entries:
  // [FORBIDDEN, RATE_LIMITED] gives rate_limited.
  const auto has = [&](std::string_view type) {
    for (const boost::json::value& entry : errors->get_array()) {
      const auto* fields = entry.if_object();
      if (fields == nullptr) continue;
      const auto* value = fields->if_contains("type");
      if (value != nullptr && value->is_string() && value->get_string() == type) return true;
    }
    return false;
  };
  if (has("RATE_LIMITED")) return Code::rate_limited;
  if (has("NOT_FOUND")) return Code::context_changed;
  if (has("FORBIDDEN")) return Code::forbidden;
  // Entries without a string "type" fall through to here.
  return Code::failed;
}

bool names_pull_request(const boost::json::value* node, std::string_view url_key, std::string_view url,
                        std::string_view number_key, std::uint64_t number) {
  return lenient::is_text(lenient::member(node, url_key), url) && lenient::count(lenient::member(node, number_key)) == number;
}

}  // namespace forge::writes
