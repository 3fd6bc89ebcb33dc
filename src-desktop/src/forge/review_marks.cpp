/*
 * Sets the two review marks with one read, one write and a check of the write's answer.
 * set_file_viewed and set_thread_resolved make the checks that need no request, then hand over to
 * their _at forms, which take the endpoints directly. set_thread_resolved_at picks GitLab's REST
 * discussion or GitHub's GraphQL by forge kind. A status outside 2xx maps to a code through
 * viewed_table for the file mark or resolve_table for threads. The answer checks are pure
 * functions of the parsed JSON, and every failure returns before the next request is sent.
 */
#include "forge/review_marks.hpp"

#include <array>

#include <boost/json/value.hpp>

#include "base/lenient_json.hpp"
#include "forge/answers.hpp"
#include "forge/github.hpp"
#include "forge/review.hpp"
#include "forge/transport.hpp"
#include "forge/writes.hpp"

namespace forge::review {

namespace lenient = base::lenient;

namespace {

using model::ForgeKind;

// A pull request that is gone is "context_changed" under the viewed-file read and write alike.
constexpr auto viewed_table = statuses::small_write_table(ViewedCode::context_changed, ViewedCode::context_changed);

// A thread that is gone under the write is the thread's fault; under the read-back, the pull
// request's.
constexpr auto resolve_table = statuses::small_write_table(ResolveCode::context_changed, ResolveCode::thread_unavailable);

// A write whose answer is read: a 2xx body that is not JSON leaves the outcome unknown. The marks
// are GitHub's GraphQL mutations, or (resolving) GitLab's discussion change; the table is the same
// for both.
template <class C, std::size_t N>
std::expected<boost::json::value, C> json_write(const http::Client& client, const http::Request& request,
                                                const std::array<statuses::Row<C>, N>& table) {
  // An error from write_answer is passed up unchanged; only a successful answer gets as far as the
  // body parse.
  auto answer = writes::write_answer(client, request, ForgeKind::github, table);
  if (!answer) return std::unexpected(answer.error());
  auto body = answers::json_body(*answer);
  // The write has already been accepted with a 2xx status, so a body that cannot be parsed cannot
  // be read as a refusal; it is outcome_unknown rather than rejected.
  if (!body) return std::unexpected(C::outcome_unknown);
  return std::move(*body);
}

// Every GitHub mark is a POST of {"query", "variables"} to the one GraphQL endpoint; the query
// text alone chooses the operation.
http::Request graphql(std::string_view token, std::string_view url, std::string_view query,
                      boost::json::object variables) {
  http::Request request = forge::comments::request(ForgeKind::github, token, http::Method::post, std::string(url));
  writes::set_json_body(request, boost::json::object{{"query", query}, {"variables", std::move(variables)}});
  return request;
}

// Looks up answer.data.<field> in two lenient::member steps, the same way every check below
// reaches into the answer.
const boost::json::value* data_field(const boost::json::value& answer, std::string_view field) {
  return lenient::member(lenient::member(&answer, "data"), field);
}

// Only the presence of a top-level "errors" member is tested, not its contents, so any "data" sent
// alongside it is never used.
bool has_errors(const boost::json::value& answer) { return lenient::member(&answer, "errors") != nullptr; }

std::expected<void, ResolveCode> resolve_github(const http::Client& client, std::string_view token,
                                                std::string_view graphql_url,
                                                const model::PullRequestThreadResolveInput& input) {
  // The thread is looked up by its node id before anything is written, so a foreign or stale id
  // stops here.
  auto thread = resolve_read(client, graphql(token, graphql_url, thread_target_query, {{"id", input.thread_id}}));
  if (!thread) return std::unexpected(thread.error());
  // The thread must belong to the pull request the user had open, with a matching url and number;
  // otherwise the answer is thread_unavailable.
  if (auto refused = github_thread_check(*thread, input)) return std::unexpected(*refused);
  auto answer = resolve_write(client, graphql(token, graphql_url, input.resolved ? resolve_mutation : unresolve_mutation,
                                              {{"id", input.thread_id}}));
  if (!answer) return std::unexpected(answer.error());
  // Success needs the answer to echo isResolved with the value that was asked for.
  if (auto unconfirmed = github_resolve_confirmation(*answer, input.resolved)) return std::unexpected(*unconfirmed);
  return {};
}

std::expected<void, ResolveCode> resolve_gitlab(const http::Client& client, std::string_view token,
                                                std::string_view repository_url,
                                                const model::PullRequestThreadResolveInput& input) {
  // For example, number 12 under a project address gives "<project>/merge_requests/12", which
  // serves as the base for both the read-back and the discussion path.
  const std::string target = std::string(repository_url) + "/merge_requests/" + std::to_string(input.number);
  auto merge_request =
      resolve_read(client, forge::comments::request(ForgeKind::gitlab, token, http::Method::get, target));
  if (!merge_request) return std::unexpected(merge_request.error());
  // The merge request must still show the web_url and iid the user saw; otherwise nothing is
  // written.
  if (!writes::names_pull_request(&*merge_request, "web_url", input.url, "iid", input.number))
    return std::unexpected(ResolveCode::context_changed);
  // The thread id is percent-encoded so that it stays a single path segment; the PUT carries only
  // {"resolved": bool}.
  http::Request change = forge::comments::request(ForgeKind::gitlab, token, http::Method::put,
                                                  target + "/discussions/" + percent_encode(input.thread_id));
  writes::set_json_body(change, boost::json::object{{"resolved", input.resolved}});
  auto answer = resolve_write(client, change);
  if (!answer) return std::unexpected(answer.error());
  if (auto unconfirmed = gitlab_resolve_confirmation(*answer, input.resolved)) return std::unexpected(*unconfirmed);
  return {};
}

}  // namespace

// `write` selects which of the table's outcomes applies: the target read or the write.
ViewedCode viewed_status_code(long status, bool write) {
  return statuses::code_of(viewed_table, status, {.write = write});
}

ResolveCode resolve_status_code(long status, bool write) {
  return statuses::code_of(resolve_table, status, {.write = write});
}

std::expected<std::string, ViewedCode> viewed_target(const boost::json::value& answer,
                                                     const model::PullRequestFileViewedInput& input) {
  // If GitHub cannot resolve the repository or pull request, the answer is treated as a changed
  // context, not as a refusal.
  if (has_errors(answer)) return std::unexpected(ViewedCode::context_changed);
  const auto* pull_request = lenient::member(data_field(answer, "repository"), "pullRequest");
  const auto* id = lenient::member(pull_request, "id");
  const auto* url = lenient::member(pull_request, "url");
  // The url is compared by exact string equality, so a pull request reached under a URL spelled
  // differently also counts as changed.
  if (id == nullptr || !id->is_string() || url == nullptr || !url->is_string() || url->get_string() != input.url)
    return std::unexpected(ViewedCode::context_changed);
  // This node id feeds the mutation and is then expected back in viewed_confirmation.
  return std::string(id->get_string());
}

std::optional<ViewedCode> viewed_confirmation(const boost::json::value& answer, bool viewed, std::string_view id) {
  // Errors on the mutation mean the forge answered and refused, so the code is rejected rather
  // than outcome_unknown.
  if (has_errors(answer)) return ViewedCode::rejected;
  const auto* pull_request =
      lenient::member(data_field(answer, viewed ? "markFileAsViewed" : "unmarkFileAsViewed"), "pullRequest");
  const auto* shown = lenient::member(pull_request, "id");
  if (shown == nullptr || !shown->is_string() || shown->get_string() != id) return ViewedCode::outcome_unknown;
  return std::nullopt;
}

std::optional<ResolveCode> github_thread_check(const boost::json::value& answer,
                                               const model::PullRequestThreadResolveInput& input) {
  // Errors on the look-up are blamed on the thread, not on the pull request.
  if (has_errors(answer)) return ResolveCode::thread_unavailable;
  const auto* pull_request = lenient::member(data_field(answer, "node"), "pullRequest");
  if (!writes::names_pull_request(pull_request, "url", input.url, "number", input.number))
    return ResolveCode::thread_unavailable;
  return std::nullopt;
}

std::optional<ResolveCode> github_resolve_confirmation(const boost::json::value& answer, bool resolved) {
  if (has_errors(answer)) return ResolveCode::rejected;
  const auto* thread =
      lenient::member(data_field(answer, resolved ? "resolveReviewThread" : "unresolveReviewThread"), "thread");
  const auto* state = lenient::member(thread, "isResolved");
  if (state == nullptr || !state->is_bool() || state->get_bool() != resolved) return ResolveCode::outcome_unknown;
  return std::nullopt;
}

std::optional<ResolveCode> gitlab_resolve_confirmation(const boost::json::value& answer, bool resolved) {
  // With no "notes" array there is nothing to contradict the change, so it counts as success.
  const auto* notes = lenient::member(&answer, "notes");
  if (notes == nullptr || !notes->is_array()) return std::nullopt;
  for (const boost::json::value& note : notes->get_array()) {
    const auto* resolvable = lenient::member(&note, "resolvable");
    // Notes that are not resolvable are skipped; a resolvable note whose "resolved" is missing or
    // not a bool does not count against the change.
    if (resolvable == nullptr || !resolvable->is_bool() || !resolvable->get_bool()) continue;
    const auto* state = lenient::member(&note, "resolved");
    // For example, when resolving, the notes [{resolvable:false}, {resolvable:true,
    // resolved:true}, {resolvable:true, resolved:false}] give outcome_unknown at the third note.
    if (state != nullptr && state->is_bool() && state->get_bool() != resolved) return ResolveCode::outcome_unknown;
  }
  return std::nullopt;
}

std::expected<boost::json::value, ResolveCode> resolve_read(const http::Client& client, const http::Request& request) {
  return writes::read_answer(client, request, resolve_table);
}

// Unlike resolve_read, a 2xx body that is not JSON is outcome_unknown here, because the write has
// already left.
std::expected<boost::json::value, ResolveCode> resolve_write(const http::Client& client, const http::Request& request) {
  return json_write(client, request, resolve_table);
}

std::expected<void, ViewedCode> set_file_viewed(const http::Client& client, const Settings& settings,
                                                const model::ForgeRemote& remote, const model::ForgeAccount& account,
                                                std::string_view token, const model::PullRequestFileViewedInput& input) {
  if (!writes::same_context(remote, account, input.account_login, input.number))
    return std::unexpected(ViewedCode::context_changed);
  // GitLab is refused before the path is checked, so a GitLab request with an empty path gets
  // unsupported, not rejected.
  if (remote.kind == ForgeKind::gitlab) return std::unexpected(ViewedCode::unsupported);
  // The bound is in bytes: a path of exactly 4096 bytes passes, and an empty one or one of 4097
  // bytes is rejected.
  if (input.path.empty() || input.path.size() > max_viewed_path_bytes) return std::unexpected(ViewedCode::rejected);
  return set_file_viewed_at(client, token, github::api_url(settings, remote.host), remote, input);
}

std::expected<void, ViewedCode> set_file_viewed_at(const http::Client& client, std::string_view token,
                                                   std::string_view graphql_url, const model::ForgeRemote& remote,
                                                   const model::PullRequestFileViewedInput& input) {
  // The target is found by the remote's owner and name and the input's number; the pull request's
  // url is then checked in viewed_target.
  auto target = writes::read_answer(client,
                                    graphql(token, graphql_url, viewed_target_query,
                                            {{"owner", remote.owner}, {"name", remote.name}, {"number", input.number}}),
                                    viewed_table);
  if (!target) return std::unexpected(target.error());
  auto id = viewed_target(*target, input);
  if (!id) return std::unexpected(id.error());
  auto answer = json_write(client,
                           graphql(token, graphql_url, input.viewed ? mark_viewed_mutation : unmark_viewed_mutation,
                                   {{"id", *id}, {"path", input.path}}),
                           viewed_table);
  if (!answer) return std::unexpected(answer.error());
  if (auto unconfirmed = viewed_confirmation(*answer, input.viewed, *id)) return std::unexpected(*unconfirmed);
  return {};
}

std::expected<void, ResolveCode> set_thread_resolved(const http::Client& client, const Settings& settings,
                                                     const model::ForgeRemote& remote,
                                                     const model::ForgeAccount& account, std::string_view token,
                                                     const model::PullRequestThreadResolveInput& input) {
  if (!writes::same_context(remote, account, input.account_login, input.number))
    return std::unexpected(ResolveCode::context_changed);
  // A malformed thread id is refused before any request is made.
  if (!writes::valid_thread_id(input.thread_id))
    return std::unexpected(ResolveCode::thread_unavailable);
  // GitLab gets an empty GraphQL address, which its path never reads; the repository address is
  // built for both kinds.
  const std::string graphql_url =
      remote.kind == ForgeKind::github ? github::api_url(settings, remote.host) : std::string();
  return set_thread_resolved_at(client, remote.kind, token, repository_url(settings, remote), graphql_url, input);
}

std::expected<void, ResolveCode> set_thread_resolved_at(const http::Client& client, ForgeKind kind,
                                                        std::string_view token, std::string_view repository_url,
                                                        std::string_view graphql_url,
                                                        const model::PullRequestThreadResolveInput& input) {
  // Every kind other than gitlab takes the GitHub path.
  if (kind == ForgeKind::gitlab) return resolve_gitlab(client, token, repository_url, input);
  return resolve_github(client, token, graphql_url, input);
}

}  // namespace forge::review
