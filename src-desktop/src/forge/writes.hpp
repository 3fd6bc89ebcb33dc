#pragma once

// What every pull-request write shares on the forge side (merges, state changes, creation,
// reviews, comments, approvals, viewed files, resolved threads).
//
// A write is one pass: the pull request is read back from the forge and checked against what the
// user saw, exactly one write request follows, and the write's own answer must confirm the change.
// Each step that fails ends the pass with one short code that the front end tells apart; `Code`
// holds the codes every write has, and each operation adds its own. Nothing is retried and nothing
// is kept between passes. "outcome_unknown" is kept for a write that may have reached the forge
// without a readable confirmation; every other code means that nothing was changed.
//
// These requests go out on the caller's client (blocking, as libcurl does) and are classified by
// the operations themselves rather than through forge::send, whose error texts would merge what
// the codes keep apart.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "forge/answers.hpp"
#include "forge/settings.hpp"
#include "forge/status_table.hpp"
#include "http/client.hpp"
#include "model/forge.hpp"

namespace forge::writes {

enum class Code : std::uint8_t {
  context_changed,  // the repository, account or pull request is not the one the user saw
  authentication,   // the forge refused the token
  forbidden,        // the account may not read or change the pull request
  rate_limited,     // the forge's rate limit was hit
  failed,           // nothing was changed
  outcome_unknown,  // the write may have left; its effect could not be confirmed
};

// The error type of a write that names each shared code with the same enumerator.
template <class E>
constexpr E to_error(Code code) {
  switch (code) {
    case Code::context_changed: return E::context_changed;
    case Code::authentication: return E::authentication;
    case Code::forbidden: return E::forbidden;
    case Code::rate_limited: return E::rate_limited;
    case Code::failed: return E::failed;
    case Code::outcome_unknown: return E::outcome_unknown;
  }
  return E::failed;
}

// Where the requests of a write go.
struct Endpoints {
  model::ForgeKind forge = model::ForgeKind::github;
  // GitHub: the REST repository "<rest base>/repos/<owner>/<name>"; GitLab: the project address
  // "<host>/api/v4/projects/<owner/name>" (the path as one encoded piece).
  std::string repository;
  std::string graphql;  // GitHub's GraphQL endpoint; empty on GitLab
  std::string owner;    // the remote's owner and name as the GraphQL reads name them
  std::string name;

  // The pull request's REST address: "<repository>/pulls/<n>" or "<project>/merge_requests/<n>".
  std::string pull_request(std::uint64_t number) const;
};

// The addresses of the remote's forge; owner and name are percent-encoded into the paths.
Endpoints endpoints(const Settings& settings, const model::ForgeRemote& remote);

// The account is the one the user acted as (its login), on the remote's host and forge kind, and
// the number names a pull request (not 0). Otherwise the user's view is out of date.
bool same_context(const model::ForgeRemote& remote, const model::ForgeAccount& account, std::string_view login,
                  std::uint64_t number);

// Puts `body` on the request as compact JSON with "Content-Type: application/json".
void set_json_body(http::Request& request, const boost::json::value& body);

// Sends one request of a pass: the answer whatever its status, or how the exchange failed. Adds
// nothing to the request (forge::comments::request has put the name and the token on it).
std::expected<http::Response, http::Error> exchange(const http::Client& client, const http::Request& request);

// A write that got no complete answer: "failed" when nothing of it can have reached the forge (no
// connection, an unusable address), else "outcome_unknown".
Code lost_write(const http::Error& error);

// The body as one JSON value; none when it is not JSON.
std::optional<boost::json::value> parse_json(std::string_view body);

// The first step of every check of a GitHub GraphQL answer: when its top level has "errors" as a
// non-empty array, the types of the entries (the string "type" of each object entry) decide, in
// this order over the whole array: "RATE_LIMITED" is rate_limited, "NOT_FOUND" context_changed,
// "FORBIDDEN" forbidden, anything else failed. Absent, not an array, or empty: none ("data"
// decides).
std::optional<Code> graphql_errors(const boost::json::value& answer);

// Whether `node` is an object whose `url_key` is exactly the string `url` and whose `number_key`
// is the non-negative integer `number`: the pull request the user saw.
bool names_pull_request(const boost::json::value* node, std::string_view url_key, std::string_view url,
                        std::string_view number_key, std::uint64_t number);

// A review thread's id as the front end names it (a reply, a resolution): 1 to 512 bytes.
inline constexpr std::size_t max_thread_id_bytes = 512;
constexpr bool valid_thread_id(std::string_view id) { return !id.empty() && id.size() <= max_thread_id_bytes; }

// A status from 200 to 299.
constexpr bool success(long status) { return status >= 200 && status <= 299; }

// ---- The requests of a pass, classified by the operation's status table ----
//
// Two ways of sending: `read` and `write` take a transfer that broke off as no answer at all,
// whatever status came first; `read_answer` and `write_answer` (forge::answers) take the status as
// soon as it arrived, since the forge has decided by then.

// A read-back: the 2xx body as JSON; no answer, or a body that is not JSON, is "failed"; any other
// status is the table's read code.
template <class E, std::size_t N>
std::expected<boost::json::value, E> read(const http::Client& client, const http::Request& request,
                                          const std::array<statuses::Row<E>, N>& table) {
  auto answer = exchange(client, request);
  if (!answer) return std::unexpected(E::failed);
  if (!success(answer->status)) return std::unexpected(statuses::code_of(table, answer->status, {}, answer->headers));
  auto body = parse_json(answer->body);
  if (!body) return std::unexpected(E::failed);
  return std::move(*body);
}

// The write on `forge`: the 2xx body as JSON, "outcome_unknown" when it is not JSON; no answer is
// lost_write; any other status is the table's write code.
template <class E, std::size_t N>
std::expected<boost::json::value, E> write(const http::Client& client, const http::Request& request,
                                           model::ForgeKind forge, const std::array<statuses::Row<E>, N>& table) {
  auto answer = exchange(client, request);
  if (!answer) return std::unexpected(to_error<E>(lost_write(answer.error())));
  if (!success(answer->status))
    return std::unexpected(statuses::code_of(table, answer->status, {.write = true, .forge = forge}, answer->headers));
  auto body = parse_json(answer->body);
  if (!body) return std::unexpected(E::outcome_unknown);
  return std::move(*body);
}

// A read-back sent with answers::send: the 2xx body as JSON; no status, or a body that is not
// JSON, is "failed"; any other status is the table's read code.
template <class E, std::size_t N>
std::expected<boost::json::value, E> read_answer(const http::Client& client, const http::Request& request,
                                                 const std::array<statuses::Row<E>, N>& table) {
  const answers::Answer answer = answers::send(client, request);
  if (!answer.answered()) return std::unexpected(E::failed);
  if (!answer.success()) return std::unexpected(statuses::code_of(table, answer.status, {}, answer.headers));
  auto body = answers::json_body(answer);
  if (!body) return std::unexpected(E::failed);
  return std::move(*body);
}

// The write on `forge` sent with answers::send: its 2xx answer; without a status, "failed" when
// the request never left and "outcome_unknown" when it may have; any other status is the table's
// write code.
template <class E, std::size_t N>
std::expected<answers::Answer, E> write_answer(const http::Client& client, const http::Request& request,
                                               model::ForgeKind forge, const std::array<statuses::Row<E>, N>& table) {
  answers::Answer answer = answers::send(client, request);
  if (!answer.answered()) return std::unexpected(answer.sent ? E::outcome_unknown : E::failed);
  if (!answer.success())
    return std::unexpected(statuses::code_of(table, answer.status, {.write = true, .forge = forge}, answer.headers));
  return answer;
}

}  // namespace forge::writes
