/*
 * Talks to GitHub's GraphQL API and reads its answers into the application's pull-request records.
 * query picks the endpoint with api_url and sends through query_at, which turns a successful HTTP
 * answer carrying GraphQL errors into a ForgeError. fetch_connection pages through one connection
 * of a pull request with a cursor and a page budget. parse_request_page reads one page of a
 * repository's list, and parse_node reads each pull request in it. pull_request_head reads a head
 * commit and its repository, checking the oid before it goes into later addresses.
 */
#include "forge/github.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "base/lenient_json.hpp"
#include "forge/record_values.hpp"
#include "forge/transport.hpp"
#include "http/client.hpp"
#include "model/pull_request.hpp"

namespace forge::github {

namespace lenient = base::lenient;

namespace json = boost::json;

namespace {

std::optional<model::PullRequestState> state_of(const json::string* state) {
  if (state == nullptr) return std::nullopt;
  if (*state == "OPEN") return model::PullRequestState::open;
  if (*state == "CLOSED") return model::PullRequestState::closed;
  if (*state == "MERGED") return model::PullRequestState::merged;
  return std::nullopt;
}

std::optional<model::ChecksState> checks_of(const json::string* rollup) {
  if (rollup == nullptr) return std::nullopt;
  if (*rollup == "SUCCESS") return model::ChecksState::passing;
  // ERROR counts as failing and EXPECTED as pending. Any other rollup value, or none, leaves the
  // checks unknown.
  if (*rollup == "FAILURE" || *rollup == "ERROR") return model::ChecksState::failing;
  if (*rollup == "PENDING" || *rollup == "EXPECTED") return model::ChecksState::pending;
  return std::nullopt;
}

std::optional<model::ReviewDecision> decision_of(const json::string* decision) {
  if (decision == nullptr) return std::nullopt;
  if (*decision == "APPROVED") return model::ReviewDecision::approved;
  if (*decision == "CHANGES_REQUESTED") return model::ReviewDecision::changes_requested;
  if (*decision == "REVIEW_REQUIRED") return model::ReviewDecision::review_required;
  return std::nullopt;
}

std::optional<model::Mergeability> mergeable_of(const json::string* mergeable) {
  if (mergeable == nullptr) return std::nullopt;
  if (*mergeable == "MERGEABLE") return model::Mergeability::mergeable;
  if (*mergeable == "CONFLICTING") return model::Mergeability::conflicting;
  // Only the two definite answers are mapped; any other value leaves mergeability unknown.
  return std::nullopt;
}

}  // namespace

// ---- Addresses ----

std::string api_url(const Settings& settings, std::string_view host) {
  // The host equal to settings.github_web_host uses the separate API host with "/graphql". Any
  // other host gets "/api/graphql" on its own origin.
  if (host == settings.github_web_host) return origin(settings, settings.github_api_host) + "/graphql";
  return origin(settings, host) + "/api/graphql";
}

std::string rest_url(const Settings& settings, std::string_view host) {
  if (host == settings.github_web_host) return origin(settings, settings.github_api_host);
  // Same split as api_url, except that other hosts serve REST under "/api/v3".
  return origin(settings, host) + "/api/v3";
}

// ---- GraphQL ----

std::optional<ForgeError> graphql_error(const json::value& answer, std::string_view host, std::string_view token) {
  const json::object* object = answer.if_object();
  if (object == nullptr) return std::nullopt;
  const json::value* errors = object->if_contains("errors");
  // An answer without a non-empty errors array is left to the caller as data.
  if (errors == nullptr || !errors->is_array() || errors->get_array().empty()) return std::nullopt;
  const json::object* first = errors->get_array().front().if_object();
  if (first == nullptr) return std::nullopt;
  const json::value* message = first->if_contains("message");
  if (message == nullptr || !message->is_string()) return std::nullopt;
  // Only the first error's message is used. A first error without a string message is not reported
  // here.
  return forge_message(host, message->get_string(), token);
}

std::expected<json::value, ForgeError> query_at(const http::Client& client, std::string_view endpoint,
                                                std::string_view host, std::string_view token,
                                                std::string_view query_text, json::value variables) {
  json::object body;
  body["query"] = query_text;
  body["variables"] = std::move(variables);
  http::Request request{
      .method = http::Method::post,
      .url = std::string(endpoint),
      .headers = {{"Authorization", "Bearer " + std::string(token)}, {"Content-Type", "application/json"}},
      .body = json::serialize(body),
      .repeatable = true,  // a query: it reads only
  };
  auto answer = send_json(client, std::move(request), host);
  if (!answer) return answer;
  // GraphQL can report failure inside a successful HTTP answer, so the body is checked for errors
  // after send_json succeeds.
  if (auto error = graphql_error(*answer, host, token)) return std::unexpected(std::move(*error));
  return answer;
}

std::expected<json::value, ForgeError> query(const http::Client& client, const Settings& settings,
                                             std::string_view host, std::string_view token,
                                             std::string_view query_text, json::value variables) {
  return query_at(client, api_url(settings, host), host, token, query_text, std::move(variables));
}

json::object pull_request_variables(const model::ForgeRemote& remote, std::uint64_t number) {
  json::object variables;
  variables["owner"] = remote.owner;
  variables["name"] = remote.name;
  variables["number"] = number;
  return variables;
}

// ---- Connections ----

std::string_view Connection::field(Kind kind) {
  switch (kind) {
    case comments:
      return "comments";
    case reviews:
      return "reviews";
    case review_threads:
      return "reviewThreads";
  }
  // Reached only for a kind value outside the enumerators; the same holds for node_fields below.
  return "comments";
}

std::string_view Connection::node_fields(Kind kind) {
  switch (kind) {
    case comments:
      return comment_fields;
    case reviews:
      return review_fields;
    case review_threads:
      return review_thread_fields;
  }
  return comment_fields;
}

std::string Connection::query(Kind kind) {
  // Example: reviews gives "...pullRequest(number: $number) { reviews(first: 100, after: $after) {
  // <page_info> nodes { <review_fields> } } } } }". Five braces close the five opened.
  std::string text =
      "query($owner: String!, $name: String!, $number: Int!, $after: String) { repository(owner: $owner, name: "
      "$name) { pullRequest(number: $number) { ";
  text += field(kind);
  text += "(first: 100, after: $after) { ";
  text += page_info;
  text += " nodes { ";
  text += node_fields(kind);
  text += " } } } } }";
  return text;
}

std::optional<Page> parse_page(const json::value& answer, std::string_view pointer) {
  const json::value* found = lenient::find(answer, pointer);
  // The connection object and its nodes array are required. A missing or non-boolean hasNextPage
  // and a missing endCursor leave Page's defaults.
  if (found == nullptr || !found->is_object()) return std::nullopt;
  const json::value* nodes = found->get_object().if_contains("nodes");
  if (nodes == nullptr || !nodes->is_array()) return std::nullopt;
  Page page{.nodes = nodes->get_array()};
  if (const json::value* next = lenient::find(*found, "/pageInfo/hasNextPage"); next != nullptr && next->is_bool()) {
    page.has_next_page = next->get_bool();
  }
  if (const json::string* cursor = lenient::string_at(*found, "/pageInfo/endCursor")) page.end_cursor = std::string(*cursor);
  return page;
}

std::expected<Collected, ForgeError> fetch_connection(const http::Client& client, const Settings& settings,
                                                      const model::ForgeRemote& remote, std::string_view token,
                                                      std::uint64_t number, Connection::Kind kind) {
  const std::string text = Connection::query(kind);
  // Example: the reviews connection is read at "/data/repository/pullRequest/reviews".
  const std::string pointer = "/data/repository/pullRequest/" + std::string(Connection::field(kind));
  Collected collected;
  std::optional<std::string> cursor;
  for (int request = 0; request < max_connection_pages; ++request) {
    json::object variables = pull_request_variables(remote, number);
    // The first request sends after as null, asking for the start of the connection.
    variables["after"] = cursor ? json::value(*cursor) : json::value(nullptr);
    auto answer = query(client, settings, remote.host, token, text, std::move(variables));
    // Once some nodes are collected, a failure other than a refused token returns what was
    // gathered, marked incomplete. Before any nodes are collected, every error is the call's.
    if (!answer) {
      // A refused token is never absorbed: the user must add the account again.
      if (answer.error().kind() == ForgeError::Kind::TokenRefused || collected.nodes.empty()) {
        return std::unexpected(std::move(answer.error()));
      }
      collected.complete = false;
      return collected;
    }
    auto page = parse_page(*answer, pointer);
    if (!page) {
      // An unreadable page is an error even when earlier pages were already collected.
      return std::unexpected(
          ForgeError::bad_response(remote.host, "no " + std::string(Connection::field(kind)) + " list"));
    }
    // More than asked for: the forge does not follow the request, and its pages could add up to
    // any number of nodes (and of requests made for them).
    if (page->nodes.size() > connection_page_size) {
      // Only the first connection_page_size nodes are kept, and complete is not set.
      for (std::size_t i = 0; i < connection_page_size; ++i) collected.nodes.push_back(std::move(page->nodes[i]));
      return collected;
    }
    for (json::value& node : page->nodes) collected.nodes.push_back(std::move(node));
    if (!page->has_next_page) {
      collected.complete = true;
      return collected;
    }
    // A next page without a cursor cannot be asked for, so the list is returned without being
    // marked complete.
    if (!page->end_cursor) return collected;
    cursor = std::move(page->end_cursor);
  }
  return collected;  // the page budget is spent: incomplete
}

// ---- Pull requests ----

std::optional<model::PullRequest> parse_node(const json::value& node, bool* refused) {
  if (!node.is_object()) return std::nullopt;
  // `read` notes any value it refuses. That flag is passed out through `refused` whether or not
  // the record is kept.
  values::Reading read;
  const auto number = read.id(lenient::member(node, "number"));
  const json::string* url = lenient::string_at(node, "/url");
  const auto state = state_of(lenient::string_at(node, "/state"));
  auto head_branch = read.branch(lenient::member(node, "headRefName"));
  model::PullRequest record;
  // Number, url, state and head branch are required. The record is filled only when all four are
  // readable, and returned only then.
  if (number && url != nullptr && state && head_branch) {
    record.number = *number;
    record.title = values::shown_text(lenient::member(node, "title"));
    record.url = std::string(*url);
    record.state = *state;
    record.draft = lenient::flag_at(node, "/isDraft").value_or(false);
    record.head_branch = std::move(*head_branch);
    record.head_oid = lenient::text_at(node, "/headRefOid");
    // Only a merged pull request has landed; GitHub may name a merge commit on others.
    if (*state == model::PullRequestState::merged) record.landed_oid = lenient::text_at(node, "/mergeCommit/oid");
    record.cross_repository = lenient::flag_at(node, "/isCrossRepository");
    // A missing base branch becomes empty rather than dropping the record.
    record.base_branch = read.branch(lenient::member(node, "baseRefName")).value_or("");
    record.author = author(node);
    record.author_avatar_url = author_avatar(node);
    record.checks = checks_of(lenient::string_at(node, "/lastCommit/nodes/0/commit/statusCheckRollup/state"));
    record.review_decision = decision_of(lenient::string_at(node, "/reviewDecision"));
    record.mergeable = mergeable_of(lenient::string_at(node, "/mergeable"));
    record.additions = read.count(lenient::member(node, "additions"));
    record.deletions = read.count(lenient::member(node, "deletions"));
    record.changed_files = read.count(lenient::member(node, "changedFiles"));
    record.updated_at = lenient::text_or_empty(lenient::member(node, "updatedAt"));
  }
  if (refused != nullptr && read.refused()) *refused = true;
  if (!number || url == nullptr || !state || !head_branch) return std::nullopt;
  return record;
}

RequestPage::RequestPage() = default;
RequestPage::RequestPage(std::vector<model::PullRequest> pull_requests, std::optional<std::string> next_cursor)
    : pull_requests(std::move(pull_requests)), next_cursor(std::move(next_cursor)) {}
RequestPage::RequestPage(const RequestPage&) = default;
RequestPage::RequestPage(RequestPage&&) noexcept = default;
RequestPage& RequestPage::operator=(const RequestPage&) = default;
RequestPage& RequestPage::operator=(RequestPage&&) noexcept = default;
RequestPage::~RequestPage() = default;
bool RequestPage::operator==(const RequestPage&) const = default;

std::optional<RequestPage> parse_request_page(const json::value& answer, std::size_t most) {
  const json::value* nodes = lenient::find(answer, "/data/repository/pullRequests/nodes");
  if (nodes == nullptr || !nodes->is_array()) return std::nullopt;
  const json::value* info = lenient::find(answer, "/data/repository/pullRequests/pageInfo");
  const json::value* has_next = info != nullptr && info->is_object() ? info->get_object().if_contains("hasNextPage")
                                                                     : nullptr;
  // hasNextPage must be a boolean. Without it the page is unreadable, not taken as the last.
  if (has_next == nullptr || !has_next->is_bool()) return std::nullopt;
  std::optional<std::string> next_cursor;
  if (has_next->get_bool()) {
    // A next page that cannot be asked for makes the page unreadable, not the last one.
    const json::value* cursor = info->get_object().if_contains("endCursor");
    if (cursor == nullptr || !cursor->is_string() || cursor->get_string().empty()) return std::nullopt;
    next_cursor = std::string(cursor->get_string());
  }
  const json::array& all = nodes->get_array();
  // A forge that sends more than it was asked for is not followed: the rest is never read.
  const std::size_t kept = std::min(all.size(), most);
  RequestPage page;
  page.incomplete = all.size() > most;
  page.pull_requests.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    bool refused = false;
    auto record = parse_node(all[i], &refused);
    if (record) page.pull_requests.push_back(std::move(*record));
    // A node that cannot be read, or that had a refused value, marks the page incomplete but does
    // not fail it.
    page.incomplete = page.incomplete || refused || !record;
  }
  page.next_cursor = std::move(next_cursor);
  return page;
}

// ---- Head of a pull request ----

std::expected<Head, ForgeError> pull_request_head(const http::Client& client, const Settings& settings,
                                                  const model::ForgeRemote& remote, std::string_view token,
                                                  std::uint64_t number) {
  auto answer = query(client, settings, remote.host, token, head_query, pull_request_variables(remote, number));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const json::value* pull_request = lenient::find(*answer, "/data/repository/pullRequest");
  const json::string* oid = pull_request != nullptr ? lenient::string_at(*pull_request, "/headRefOid") : nullptr;
  // The pull request object and its head oid are required; without them the answer is a
  // BadResponse.
  if (pull_request == nullptr || !pull_request->is_object() || oid == nullptr) {
    return std::unexpected(ForgeError::bad_response(remote.host, "no pull request"));
  }
  const json::string* owner = lenient::string_at(*pull_request, "/headRepository/owner/login");
  const json::string* name = lenient::string_at(*pull_request, "/headRepository/name");
  // Without the head repository's owner login and name the head cannot be addressed. This is
  // reported as a finished sentence rather than a BadResponse.
  if (owner == nullptr || name == nullptr) {
    return std::unexpected(
        ForgeError::invalid("The repository this pull request comes from is no longer available."));
  }
  // The head goes into the addresses of file and tree reads.
  if (auto checked = check_oid(*oid); !checked) return std::unexpected(std::move(checked.error()));
  return Head{std::string(*oid), std::string(*owner), std::string(*name)};
}

// ---- Reader helpers ----

std::optional<std::string> author(const json::value& node) {
  return values::shown_text_or_none(lenient::find(node, "/author/login"));
}

std::optional<std::string> author_avatar(const json::value& node) {
  // The avatar address is passed through link with forge_links rather than taken as raw text.
  return link(lenient::find(node, "/author/avatarUrl"), forge_links);
}

}  // namespace forge::github
