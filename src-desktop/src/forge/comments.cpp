/*
 * Posts one comment on a pull request, or a reply in one of its review threads. post checks the
 * input with validate and then calls post_at. post_at reads the pull request back and requires its
 * address and number to match the input. For a GitHub reply it then asks GraphQL for the numeric
 * id of the thread's first comment, and finally posts to the address comment_url builds. The
 * file's status_table turns every non-2xx status into a PullRequestCommentError, with a missing
 * thread or pull request counted as thread_unavailable.
 */
#include "forge/comments.hpp"

#include <algorithm>
#include <charconv>

#include <boost/json/value.hpp>

#include "base/lenient_json.hpp"
#include "base/text.hpp"
#include "forge/answers.hpp"
#include "forge/github.hpp"
#include "forge/review.hpp"
#include "forge/writes.hpp"

namespace forge::comments {

namespace lenient = base::lenient;

namespace {

using model::ForgeKind;

// A thread or pull request that is gone is the thread's fault, under the read and the write alike.
constexpr auto status_table = statuses::small_write_table(Code::thread_unavailable, Code::thread_unavailable);

// A comment id given as a JSON integer or as a string of decimal digits (an optional "+" first).
std::optional<std::uint64_t> database_id(const boost::json::value* value) {
  // A string id may carry one leading "+" and must otherwise be all decimal digits: "+123" gives
  // 123, and "12a" or "" give nothing. Any other JSON value goes through lenient::count.
  if (value == nullptr) return std::nullopt;
  if (const auto* text = value->if_string()) {
    std::string_view digits(*text);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    std::uint64_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // from_chars fails on a value above the 64-bit range, such as "18446744073709551616", and that
    // id is refused.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return id;
  }
  return lenient::count(value);
}

}  // namespace

std::optional<Code> validate(const model::ForgeRemote& remote, const model::ForgeAccount& account,
                             const model::PullRequestCommentInput& input) {
  // The order decides which code is returned when several checks fail: context first, then body,
  // then thread id. The body limit counts bytes, not characters.
  if (!writes::same_context(remote, account, input.account_login, input.number)) return Code::context_changed;
  if (base::is_blank(input.body) || input.body.size() > max_body_bytes) return Code::invalid_body;
  if (input.thread_id && !writes::valid_thread_id(*input.thread_id))
    return Code::thread_unavailable;
  return std::nullopt;
}

Code status_code(long status, bool write) { return statuses::code_of(status_table, status, {.write = write}); }

std::expected<std::uint64_t, Code> thread_comment_id(const boost::json::value& answer,
                                                     const model::PullRequestCommentInput& input) {
  // Any "errors" member refuses the thread, even when data came back alongside it.
  if (lenient::member(&answer, "errors") != nullptr) return std::unexpected(Code::thread_unavailable);
  const auto* node = lenient::member(lenient::member(&answer, "data"), "node");
  const auto* pull_request = lenient::member(node, "pullRequest");
  // The thread's own pull request must be the input's, so a reply cannot be posted into another
  // pull request's thread.
  if (!writes::names_pull_request(pull_request, "url", input.url, "number", input.number))
    return std::unexpected(Code::thread_unavailable);
  const auto* nodes = lenient::member(lenient::member(node, "comments"), "nodes");
  if (nodes == nullptr || !nodes->is_array() || nodes->get_array().empty())
    return std::unexpected(Code::thread_unavailable);
  const auto id = database_id(lenient::member(&nodes->get_array().front(), "fullDatabaseId"));
  // A zero id is refused like a missing one.
  if (!id || *id == 0) return std::unexpected(Code::thread_unavailable);
  return *id;
}

// For pull request 7, GitLab gives ".../merge_requests/7/notes", or
// ".../merge_requests/7/discussions/<id>/notes" inside a thread. GitHub gives
// ".../issues/7/comments", or ".../pulls/7/comments/42/replies" when reply_to is 42. On GitHub the
// thread id itself never enters the address.
std::string comment_url(ForgeKind kind, std::string_view repository_url, const model::PullRequestCommentInput& input,
                        std::optional<std::uint64_t> reply_to) {
  const std::string number = std::to_string(input.number);
  std::string url(repository_url);
  if (kind == ForgeKind::gitlab) {
    url += "/merge_requests/" + number;
    // The GitLab discussion id goes into the path, so it is percent-encoded as one segment.
    if (input.thread_id) url += "/discussions/" + percent_encode(*input.thread_id);
    return url + "/notes";
  }
  if (reply_to) return url + "/pulls/" + number + "/comments/" + std::to_string(*reply_to) + "/replies";
  return url + "/issues/" + number + "/comments";
}

std::expected<boost::json::value, Code> read(const http::Client& client, const http::Request& request) {
  return writes::read_answer(client, request, status_table);
}

std::expected<void, Code> write(const http::Client& client, const http::Request& request, ForgeKind forge) {
  auto answer = writes::write_answer(client, request, forge, status_table);
  // The body of a successful write is dropped, and only the error is passed on.
  if (!answer) return std::unexpected(answer.error());
  return {};
}

std::expected<void, Code> post(const http::Client& client, const Settings& settings, const model::ForgeRemote& remote,
                               const model::ForgeAccount& account, std::string_view token,
                               const model::PullRequestCommentInput& input) {
  if (auto refused = validate(remote, account, input)) return std::unexpected(*refused);
  // Only GitHub needs the GraphQL address, because only a GitHub reply makes the look-up. GitLab
  // gets an empty string that post_at never uses.
  const std::string graphql = remote.kind == ForgeKind::github ? github::api_url(settings, remote.host) : std::string();
  return post_at(client, remote.kind, token, review::repository_url(settings, remote), graphql, input);
}

std::expected<void, Code> post_at(const http::Client& client, ForgeKind kind, std::string_view token,
                                  std::string_view repository_url, std::string_view graphql_url,
                                  const model::PullRequestCommentInput& input) {
  const bool gitlab = kind == ForgeKind::gitlab;
  const std::string target = std::string(repository_url) + (gitlab ? "/merge_requests/" : "/pulls/") +
                             std::to_string(input.number);
  auto answer = read(client, request(kind, token, http::Method::get, target));
  if (!answer) return std::unexpected(answer.error());
  // Each forge names the fields differently: GitHub calls the address "html_url" and GitLab
  // "web_url", and GitLab's number is "iid".
  if (!writes::names_pull_request(&*answer, gitlab ? "web_url" : "html_url", input.url, gitlab ? "iid" : "number", input.number))
    return std::unexpected(Code::context_changed);

  std::optional<std::uint64_t> reply_to;
  // A GitLab reply needs no look-up, since its discussion id is placed straight into the notes
  // address.
  if (!gitlab && input.thread_id) {
    http::Request look_up = request(ForgeKind::github, token, http::Method::post, std::string(graphql_url));
    writes::set_json_body(look_up, boost::json::object{{"query", thread_query},
                                                       {"variables", boost::json::object{{"id", *input.thread_id}}}});
    auto thread = read(client, look_up);
    if (!thread) return std::unexpected(thread.error());
    auto id = thread_comment_id(*thread, input);
    if (!id) return std::unexpected(id.error());
    reply_to = *id;
  }
  http::Request comment = request(kind, token, http::Method::post, comment_url(kind, repository_url, input, reply_to));
  writes::set_json_body(comment, boost::json::object{{"body", input.body}});
  return write(client, comment, kind);
}

}  // namespace forge::comments
