#pragma once

// The lowest level of the GitHub client: where a GitHub host answers (the public service at its
// API host, an Enterprise host under its own name), the one authenticated GraphQL call that every
// GitHub read goes through, the paged connections of a pull request (comments, reviews, review
// threads), and the reading of a pull-request node into `model::PullRequest`.
//
// The readers are plain functions of JSON values and never fail: a node they cannot read yields
// nothing and the caller decides (a list skips it, a detail reports BadResponse). The requests
// block their thread for up to the client's time-out, so asynchronous callers run them on the
// blocking pool. The token goes into the "Authorization" header and nowhere else.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "forge/error.hpp"
#include "forge/settings.hpp"
#include "model/forge.hpp"

namespace http {
class Client;
}

namespace model {
struct PullRequest;
}

namespace forge::github {

// ---- Addresses ----

// The GraphQL endpoint: the public API host's "/graphql" for exactly the public web host (no other
// letter case, no port), "<origin of host>/api/graphql" for any other (an Enterprise host).
std::string api_url(const Settings& settings, std::string_view host);

// The REST base without a trailing "/": the public API host's origin for exactly the public web
// host, "<origin of host>/api/v3" for any other. Callers append paths beginning with "/repos/".
std::string rest_url(const Settings& settings, std::string_view host);

// ---- GraphQL ----

// Runs a query at `api_url(settings, host)`: exactly `query_at` with that endpoint.
std::expected<boost::json::value, ForgeError> query(const http::Client& client, const Settings& settings,
                                                    std::string_view host, std::string_view token,
                                                    std::string_view query_text, boost::json::value variables);

// POSTs {"query": text, "variables": variables} with "Authorization: Bearer <token>" through
// forge::send_json, whose errors pass unchanged. An answer whose "errors" array starts with an
// object holding a string "message" fails with Message "<host>: <message>" (its "data" dropped);
// every other answer is returned whole, even with "data" null. `host` only names the forge in
// messages.
std::expected<boost::json::value, ForgeError> query_at(const http::Client& client, std::string_view endpoint,
                                                       std::string_view host, std::string_view token,
                                                       std::string_view query_text, boost::json::value variables);

// The GraphQL error of an answer: Message "<host>: <message>" for an answer whose "errors" array
// begins with an object holding a string "message" (through forge_text, with the token the query
// carried); nothing otherwise.
std::optional<ForgeError> graphql_error(const boost::json::value& answer, std::string_view host,
                                        std::string_view token);

// The variables of every query of one pull request: {"owner", "name", "number"}.
boost::json::object pull_request_variables(const model::ForgeRemote& remote, std::uint64_t number);

// ---- Selections shared by the queries that read pull requests ----

// The fields `parse_node` reads; spliced into the list, detail and commit look-up queries.
inline constexpr std::string_view pull_request_fields =
    "number title url state isDraft headRefName headRefOid mergeCommit { oid } isCrossRepository baseRefName "
    "reviewDecision updatedAt mergeable additions deletions changedFiles author { login avatarUrl(size: 80) } "
    "lastCommit: commits(last: 1) { nodes { commit { statusCheckRollup { state } } } }";

inline constexpr std::string_view page_info = "pageInfo { hasNextPage endCursor }";

inline constexpr std::string_view comment_fields = "id body createdAt url author { login avatarUrl(size: 80) __typename }";
inline constexpr std::string_view review_fields =
    "id body createdAt url state author { login avatarUrl(size: 80) __typename }";
// The thread's own fields and its first 100 comments, each with its "diffHunk".
inline constexpr std::string_view review_thread_fields =
    "id isResolved isOutdated path line originalLine diffSide comments(first: 100) { pageInfo { hasNextPage "
    "endCursor } nodes { id body createdAt url author { login avatarUrl(size: 80) __typename } diffHunk } }";

// ---- Connections of a pull request ----

// One page of a GraphQL connection.
struct Page {
  boost::json::array nodes;               // as the answer holds them, in order
  std::optional<std::string> end_cursor;  // "pageInfo.endCursor" when a string (empty counts)
  bool has_next_page = false;             // "pageInfo.hasNextPage" when a boolean, else false

  bool operator==(const Page&) const = default;
};

// The paged lists of a pull request.
struct Connection {
  enum Kind : std::uint8_t { comments, reviews, review_threads };

  // The GraphQL field: "comments", "reviews", "reviewThreads".
  static std::string_view field(Kind kind);
  // The node fields of the kind (comment_fields, review_fields, review_thread_fields).
  static std::string_view node_fields(Kind kind);
  // One page (100 nodes after $after) of that connection of the pull request $number.
  static std::string query(Kind kind);
};

// Every page of a connection requested, at most 10, of 100 nodes each.
inline constexpr int max_connection_pages = 10;
inline constexpr std::size_t connection_page_size = 100;

struct Collected {
  boost::json::array nodes;  // the pages' nodes concatenated in order
  bool complete = false;     // the last page fetched said there is no next page

  bool operator==(const Collected&) const = default;
};

// All pages of one connection, at most `max_connection_pages`. A refused token fails the fetch
// whatever was collected; another failure after some nodes ends it incomplete with them, before
// any fails it; a page without the connection fails it with BadResponse "no <field> list". A page
// holding more nodes than the 100 asked for gives its first 100 and ends the fetch incomplete.
std::expected<Collected, ForgeError> fetch_connection(const http::Client& client, const Settings& settings,
                                                      const model::ForgeRemote& remote, std::string_view token,
                                                      std::uint64_t number, Connection::Kind kind);

// The connection at `pointer` (a JSON pointer into the answer): an object whose "nodes" is an
// array; nothing otherwise.
std::optional<Page> parse_page(const boost::json::value& answer, std::string_view pointer);

// ---- Pull requests ----

// One pull-request node (the selection `pull_request_fields`), or nothing when it lacks a required
// member: a "number" from 1 to 2^53 - 1, a string "url", a "headRefName" git takes for a branch
// as written (forge::values::Reading::branch), a "state" of OPEN, CLOSED or MERGED. Counts outside
// 0 to 2^53 - 1 and a base branch that fails the branch rule read as absent. Texts that are only
// shown (title, author) pass base::display_text. `refused`, when given, is set when the node
// held a value that was refused, the node kept or not.
std::optional<model::PullRequest> parse_node(const boost::json::value& node, bool* refused = nullptr);

struct RequestPage {
  std::vector<model::PullRequest> pull_requests;
  std::optional<std::string> next_cursor;
  // More nodes than asked for, or nodes or values refused.
  bool incomplete = false;

  RequestPage();
  RequestPage(std::vector<model::PullRequest> pull_requests, std::optional<std::string> next_cursor);
  RequestPage(const RequestPage&);
  RequestPage(RequestPage&&) noexcept;
  RequestPage& operator=(const RequestPage&);
  RequestPage& operator=(RequestPage&&) noexcept;
  ~RequestPage();
  bool operator==(const RequestPage&) const;
};

// One page of the repository's "pullRequests" connection: nodes that do not read are left out;
// nothing when the nodes are not an array, "hasNextPage" is not a boolean, or a next page has no
// non-empty cursor. Only the first `most` nodes are read (the number asked for). The page is
// incomplete when the forge sent more, or when a node or one of its values was refused.
std::optional<RequestPage> parse_request_page(const boost::json::value& answer, std::size_t most);

// Where a pull request's head lies: its commit and the repository it comes from.
struct Head {
  std::string oid;  // a checked commit id (40 or 64 lower-case hexadecimal digits)
  std::string owner;
  std::string name;

  bool operator==(const Head&) const = default;
};

// BadResponse "no pull request" without a head commit; Invalid "The repository this pull request
// comes from is no longer available." when its repository is gone (a deleted fork); Invalid "The
// commit id is not valid." for a head that is not a commit id, since callers put it in addresses.
std::expected<Head, ForgeError> pull_request_head(const http::Client& client, const Settings& settings,
                                                  const model::ForgeRemote& remote, std::string_view token,
                                                  std::uint64_t number);

inline constexpr std::string_view head_query =
    "query($owner: String!, $name: String!, $number: Int!) { repository(owner: $owner, name: $name) { "
    "pullRequest(number: $number) { headRefOid headRepository { owner { login } name } } } }";

// ---- Reader helpers ----

// The string at "/author/login" as it may be shown (base::display_text).
std::optional<std::string> author(const boost::json::value& node);
// The link at "/author/avatarUrl" when it is an https address (forge::link with forge_links).
std::optional<std::string> author_avatar(const boost::json::value& node);

}  // namespace forge::github
