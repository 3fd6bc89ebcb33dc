#pragma once

// The lowest level of the GitLab client: the REST address of a project (always by its path, never
// its numeric id), the authenticated GET of one resource or of one list page with its headers, the
// next-page cursor of a list, the merge-request list address, the reading of a merge request into
// `model::PullRequest`, the line counts of a whole list page in one GraphQL request, and the head
// of a merge request.
//
// Every GitLab host, public or self-managed, answers under "/api/v4" and "/api/graphql" of its own
// name; the token travels in "PRIVATE-TOKEN" and nowhere else. The readers are plain functions of
// JSON values and headers that never fail. The requests block their thread for up to the client's
// time-out, so asynchronous callers run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "forge/error.hpp"
#include "forge/settings.hpp"
#include "http/client.hpp"
#include "model/forge.hpp"

namespace model {
struct PullRequest;
enum class PullRequestState : std::uint8_t;
}  // namespace model

namespace forge::gitlab {

// ---- Addresses ----

// "<origin of host>/api/v4".
std::string api_base(const Settings& settings, std::string_view host);
// "<origin of host>/api/graphql".
std::string graphql_url(const Settings& settings, std::string_view host);

// "<api base>/projects/<owner/name percent-encoded as one piece>" ("/" becomes "%2F").
std::string project_url(const Settings& settings, const model::ForgeRemote& remote);

// ---- Requests ----

// GET with "PRIVATE-TOKEN" through forge::send_json; its result unchanged.
std::expected<boost::json::value, ForgeError> get(const http::Client& client, std::string url, std::string_view host,
                                                  std::string_view token);

// One list page: the parsed body and a copy of the answer's headers (for `next_page`).
struct Page {
  boost::json::value value;
  http::Headers headers;
};

// GET with "PRIVATE-TOKEN" and "Accept: application/json" through forge::send; a body that is not
// JSON (an empty one included) is BadResponse with the JSON reader's description.
std::expected<Page, ForgeError> get_page(const http::Client& client, std::string url, std::string_view host,
                                         std::string_view token);

// ---- Paging ----

struct PageToken {
  std::string token;
  bool operator==(const PageToken&) const = default;
};
// Where the next page of a list starts: a page number or a keyset page token.
using PageCursor = std::variant<std::uint64_t, PageToken>;

// The text form the list address takes back: the number's digits, or "token:" and the token.
std::string cursor_text(const PageCursor& cursor);

// The next page named by "Link" (its rel="next" part: "page_token", else "page"), else by
// "x-next-page"; nothing when neither names one.
std::optional<PageCursor> next_page(const http::Headers& headers);

// Whether the next page a forge names is past the page just read, named by the cursor that asked
// for it (its text form; none for the first page): a page number greater than that page's (1 for
// the first page; any number after a page token), a page token other than the one sent. A forge
// that names the same page again, or an earlier one, would keep a list paging for ever.
bool moves_on(const std::optional<std::string>& sent, const PageCursor& next);

// The merge requests of the remote's project, 50 a page, newest change first: state "all" without
// a state, from the page the cursor names ("<digits>" or "token:<token>"). Any other cursor is
// BadResponse "invalid request page".
std::expected<std::string, ForgeError> request_list_url(const Settings& settings, const model::ForgeRemote& remote,
                                                        std::optional<model::PullRequestState> state,
                                                        std::optional<std::string_view> cursor);

inline constexpr std::uint32_t list_page_size = 50;

// ---- Merge requests ----

// One merge request, or nothing when "state" is not opened, locked, closed or merged, "iid" is not
// an integer from 1 to 2^53 - 1, "web_url" is not a string, or "source_branch" is not a name git
// takes for a branch as written (forge::values::Reading::branch). Project ids and the changed-file
// count outside their range, and a target branch that fails the branch rule, read as absent.
// Texts that are only shown (title, author) pass base::display_text. Line counts are left empty:
// `diff_stats` fills them. `refused`, when given, is set when the item held a value that was
// refused, the item kept or not.
std::optional<model::PullRequest> parse_item(const boost::json::value& item, bool* refused = nullptr);

// The line counts of one merge request, each 0 to 2^53 - 1.
struct DiffStats {
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  std::optional<std::uint64_t> file_count;

  bool operator==(const DiffStats&) const = default;
};
using DiffStatsMap = std::map<std::uint64_t, DiffStats>;

inline constexpr std::string_view diff_stats_query =
    "query($path: ID!, $iids: [String!]) { project(fullPath: $path) { mergeRequests(iids: $iids, first: 100) { "
    "nodes { iid diffStatsSummary { additions deletions fileCount } } } } }";

// The counts of the listed merge requests in one GraphQL request (at most 100 answered). Never
// fails: any failure gives an empty map, so a list still shows without counts. No numbers: no
// request.
DiffStatsMap diff_stats(const http::Client& client, const Settings& settings, const model::ForgeRemote& remote,
                        std::string_view token, std::span<const std::uint64_t> numbers);

// The nodes of a `diff_stats_query` answer; nodes that do not read are skipped, a later one of the
// same number replaces an earlier one.
DiffStatsMap parse_diff_stats(const boost::json::value& answer);

// Sets additions and deletions of every record in the map, and its changed files only where it has
// none yet.
void apply_diff_stats(std::span<model::PullRequest> requests, const DiffStatsMap& stats);

// "sha" when a non-empty string, else "/diff_refs/head_sha" when one.
std::optional<std::string> head_sha(const boost::json::value& item);

struct Head {
  std::string oid;  // a checked commit id (40 or 64 lower-case hexadecimal digits)
  std::uint64_t source_project_id = 0;

  bool operator==(const Head&) const = default;
};

// The merge request's head commit and the project its branch comes from. BadResponse "no merge
// request" without a head; Invalid "The project this merge request comes from is no longer
// available." without a source project; Invalid "The commit id is not valid." for a head that is
// not a commit id, since callers put it in addresses.
std::expected<Head, ForgeError> pull_request_head(const http::Client& client, const Settings& settings,
                                                  const model::ForgeRemote& remote, std::string_view token,
                                                  std::uint64_t number);

// ---- Moved projects ----

// The project's current "path_with_namespace", asked at an explicit API base by its old path. A
// redirect to "<base>/projects/<id>" is followed once by that id; any other redirect stays the
// failure. BadResponse "no project path" when the answer has none.
std::expected<std::string, ForgeError> current_path_at(const http::Client& client, std::string_view api_base,
                                                       std::string_view host, std::string_view token,
                                                       std::string_view path);

// The project id of a redirect location: resolved against the API base, on the same origin, with
// no query, and a path of exactly "<base path>/projects/<digits>".
std::optional<std::uint64_t> moved_project(std::string_view api_base, std::string_view location);

// ---- Reader helpers ----

// "/author/username" when a non-empty string, as it may be shown (base::display_text).
std::optional<std::string> author(const boost::json::value& item);
// "/author/avatar_url" when an https link (forge::link with forge_links).
std::optional<std::string> author_avatar(const boost::json::value& item);

}  // namespace forge::gitlab
