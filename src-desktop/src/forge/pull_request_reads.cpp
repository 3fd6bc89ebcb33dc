/*
 * Implements the read-only pull and merge request calls: each public function picks the GitHub or
 * GitLab variant by the remote's kind, and anything not GitLab goes to GitHub. The file and tree
 * reads first ask the forge for the pull request's head (owner, name and commit on GitHub, the
 * source project id on GitLab) and then read from that repository, so a fork's content is read
 * from the fork. GitHub requests carry the token as a bearer token, GitLab requests as
 * PRIVATE-TOKEN. The GitLab tree walk follows each page's next-page header until none is left or a
 * limit is reached.
 */
#include "forge/pull_request_reads.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "forge/github.hpp"
#include "forge/github_threads.hpp"
#include "forge/gitlab.hpp"
#include "forge/gitlab_threads.hpp"
#include "forge/record_links.hpp"
#include "forge/transport.hpp"
#include "forge/url_piece.hpp"
#include "http/client.hpp"
#include "model/pull_request.hpp"

namespace forge {

// Defined here, where model/pull_request.hpp makes model::PullRequest complete, since the header
// only declares it and the vector's members need the full type.
ListPage::ListPage() = default;
ListPage::ListPage(std::vector<model::PullRequest> pull_requests, std::optional<std::string> next_cursor)
    : pull_requests(std::move(pull_requests)), next_cursor(std::move(next_cursor)) {}
ListPage::ListPage(const ListPage&) = default;
ListPage::ListPage(ListPage&&) noexcept = default;
ListPage& ListPage::operator=(const ListPage&) = default;
ListPage& ListPage::operator=(ListPage&&) noexcept = default;
ListPage::~ListPage() = default;
// Compares the list, the cursor and the `incomplete` flag member by member.
bool ListPage::operator==(const ListPage&) const = default;

// No cursor always passes. An empty cursor fails, as does one of 4097 bytes; 4096 bytes passes.
std::expected<void, ForgeError> check_cursor(std::string_view host, const std::optional<std::string>& cursor) {
  if (cursor && (cursor->empty() || cursor->size() > max_cursor_bytes))
    return std::unexpected(ForgeError::bad_response(std::string(host), "invalid request cursor"));
  return {};
}

std::expected<ListPage, ForgeError> pull_requests(const http::Client& client, const Settings& settings,
                                                     const model::ForgeRemote& remote, std::string_view token,
                                                     std::optional<model::PullRequestState> state,
                                                     const std::optional<std::string>& cursor) {
  // Runs before either forge is asked, so a bad cursor sends no request.
  if (auto checked = check_cursor(remote.host, cursor); !checked) return std::unexpected(std::move(checked.error()));
  auto page = remote.kind == model::ForgeKind::gitlab
                  ? gitlab::pull_requests(client, settings, remote, token, state, cursor)
                  : github::pull_requests(client, settings, remote, token, state, cursor);
  // Only a page that was read goes through keep_own_links, with the remote's host; an error is
  // returned as the forge variant gave it.
  if (page) keep_own_links(page->pull_requests, remote.host);
  return page;
}

namespace {

// Reads at most max_file_bytes of the answer; send_bytes' truncated flag is passed on to the
// content.
std::expected<model::ForgeFileContent, ForgeError> file_at(const http::Client& client, http::Request request,
                                                           std::string_view host, std::string_view file_path,
                                                           std::string_view head_oid) {
  auto read = send_bytes(client, std::move(request), host, max_file_bytes);
  if (!read) return std::unexpected(std::move(read.error()));
  return file_content(std::string(file_path), std::string(head_oid), read->bytes, read->truncated);
}

// The token goes into an "Authorization: Bearer" header.
http::Request github_get(std::string url, std::string_view token) {
  return http::Request{.method = http::Method::get,
                       .url = std::move(url),
                       .headers = {{"Authorization", "Bearer " + std::string(token)}}};
}

// The token goes into a PRIVATE-TOKEN header.
http::Request gitlab_get(std::string url, std::string_view token) {
  return http::Request{.method = http::Method::get, .url = std::move(url), .headers = {{"PRIVATE-TOKEN", std::string(token)}}};
}

}  // namespace

std::expected<model::ForgeFileContent, ForgeError> pull_request_file(const http::Client& client,
                                                                     const Settings& settings,
                                                                     const model::ForgeRemote& remote,
                                                                     std::string_view token, std::uint64_t number,
                                                                     std::string_view head_oid,
                                                                     std::string_view file_path) {
  // Both checks come before the head look-up, so invalid input sends no request at all.
  if (auto valid = check_oid(head_oid); !valid) return std::unexpected(std::move(valid.error()));
  if (auto valid = check_file_path(file_path); !valid) return std::unexpected(std::move(valid.error()));
  if (remote.kind == model::ForgeKind::gitlab) {
    // The head supplies only the source project id; the file is read at the head_oid the caller
    // passed, not at the commit the forge reports.
    auto head = gitlab::pull_request_head(client, settings, remote, token, number);
    if (!head) return std::unexpected(std::move(head.error()));
    const std::string url = gitlab::file_url(settings, remote.host, head->source_project_id, file_path, head_oid);
    return file_at(client, gitlab_get(url, token), remote.host, file_path, head_oid);
  }
  auto head = github::pull_request_head(client, settings, remote, token, number);
  if (!head) return std::unexpected(std::move(head.error()));
  http::Request request =
      github_get(github::contents_url(settings, remote.host, head->owner, head->name, file_path, head_oid), token);
  // Asks for the raw media type so the body is the file's bytes rather than a JSON wrapper.
  request.headers.emplace_back("Accept", "application/vnd.github.raw+json");
  return file_at(client, std::move(request), remote.host, file_path, head_oid);
}

namespace {

std::expected<model::ForgeFileTree, ForgeError> github_tree(const http::Client& client, const Settings& settings,
                                                            const model::ForgeRemote& remote, std::string_view token,
                                                            std::uint64_t number) {
  auto head = github::pull_request_head(client, settings, remote, token, number);
  if (!head) return std::unexpected(std::move(head.error()));
  // The commit id comes from the forge's answer and goes straight into the tree address, so it is
  // checked first like any outside value.
  if (auto valid = check_oid(head->oid); !valid) return std::unexpected(std::move(valid.error()));
  auto answer = send_json(client, github_get(github::tree_url(settings, remote.host, head->owner, head->name, head->oid), token),
                          remote.host);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Parsed against the head commit id; an answer that gives no tree becomes BadResponse "no tree".
  auto tree = github::parse_tree(*answer, head->oid);
  if (!tree) return std::unexpected(ForgeError::bad_response(remote.host, "no tree"));
  return std::move(*tree);
}

// GitLab lists a tree in pages that each name the next one (a keyset token, or a page number from
// servers that do not page by keyset), so the pages are read strictly one after the other.
std::expected<model::ForgeFileTree, ForgeError> gitlab_tree(const http::Client& client, const Settings& settings,
                                                            const model::ForgeRemote& remote, std::string_view token,
                                                            std::uint64_t number) {
  auto head = gitlab::pull_request_head(client, settings, remote, token, number);
  if (!head) return std::unexpected(std::move(head.error()));
  if (auto valid = check_oid(head->oid); !valid) return std::unexpected(std::move(valid.error()));
  const std::string base = gitlab::tree_url(settings, remote.host, head->source_project_id, head->oid);
  model::ForgeFileTree tree;
  tree.head_oid = head->oid;
  // The first page asks for keyset paging; a server that ignores it answers with page numbers,
  // handled below.
  std::string url = base + "&pagination=keyset";
  std::optional<std::string> sent;  // the cursor of the page asked for, in its text form
  std::size_t bytes = 0;
  for (int pages = 1;; ++pages) {
    auto page = gitlab::get_page(client, url, remote.host, token);
    if (!page) return std::unexpected(std::move(page.error()));
    auto paths = gitlab::parse_tree_page(page->value);
    if (!paths) return std::unexpected(ForgeError::bad_response(remote.host, "no tree"));
    // Pages fuller than asked for must not add up past what two hundred pages may hold.
    for (std::string& path : *paths) {
      // `bytes` never exceeds max_tree_bytes, so the subtraction cannot wrap. Example: with bytes
      // at max_tree_bytes minus 10, an 11-byte path stops the walk; the paths already taken are
      // kept and the tree is returned truncated without reading further pages.
      if (tree.paths.size() == max_tree_paths || path.size() > max_tree_bytes - bytes) {
        tree.truncated = true;
        return tree;
      }
      bytes += path.size();
      tree.paths.push_back(std::move(path));
    }
    // No next page means the walk read everything, and `truncated` stays false.
    const auto next = gitlab::next_page(page->headers);
    if (!next) break;
    // A next page that is not past this one would only repeat what was read.
    if (pages == max_tree_pages || !gitlab::moves_on(sent, *next)) {
      tree.truncated = true;
      break;
    }
    // Kept so the next page's cursor can be compared with the one sent for this page.
    sent = gitlab::cursor_text(*next);
    // A keyset token is percent-encoded before it joins the address; a page number goes in as
    // decimal digits.
    if (const auto* keyset = std::get_if<gitlab::PageToken>(&*next))
      url = base + "&pagination=keyset&page_token=" + percent_encode(keyset->token);
    else
      url = base + "&page=" + std::to_string(std::get<std::uint64_t>(*next));
  }
  return tree;
}

}  // namespace

std::expected<model::ForgeFileTree, ForgeError> pull_request_tree(const http::Client& client, const Settings& settings,
                                                                  const model::ForgeRemote& remote,
                                                                  std::string_view token, std::uint64_t number) {
  // Any kind other than GitLab is read as GitHub.
  if (remote.kind == model::ForgeKind::gitlab) return gitlab_tree(client, settings, remote, token, number);
  return github_tree(client, settings, remote, token, number);
}

}  // namespace forge

namespace forge::github {

// Without a state the filter stays empty and every state is listed. Each filter ends in ", " so it
// sits just before orderBy; for closed the query reads "pullRequests(first: $first, after: $after,
// states: [CLOSED], orderBy: ...)". Doubled braces are fmt's escape for literal braces.
std::string list_query(std::optional<model::PullRequestState> state) {
  std::string_view filter;
  if (state == model::PullRequestState::open) filter = "states: [OPEN], ";
  if (state == model::PullRequestState::closed) filter = "states: [CLOSED], ";
  if (state == model::PullRequestState::merged) filter = "states: [MERGED], ";
  return fmt::format(
      "query($owner: String!, $name: String!, $first: Int!, $after: String) {{ repository(owner: $owner, name: $name) "
      "{{ pullRequests(first: $first, after: $after, {}orderBy: {{field: UPDATED_AT, direction: DESC}}) {{ {} nodes "
      "{{ {} }} }} }} }}",
      filter, page_info, pull_request_fields);
}

std::expected<ListPage, ForgeError> pull_requests(const http::Client& client, const Settings& settings,
                                                     const model::ForgeRemote& remote, std::string_view token,
                                                     std::optional<model::PullRequestState> state,
                                                     const std::optional<std::string>& cursor) {
  // No cursor sends `after` as JSON null, which asks for the first page.
  boost::json::object variables{{"owner", remote.owner},
                                {"name", remote.name},
                                {"first", request_page_size},
                                {"after", cursor ? boost::json::value(*cursor) : boost::json::value(nullptr)}};
  auto answer = query(client, settings, remote.host, token, list_query(state), std::move(variables));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Parsed against the same page size that was requested in "first".
  auto page = parse_request_page(*answer, request_page_size);
  if (!page) return std::unexpected(ForgeError::bad_response(remote.host, "no pull request page"));
  ListPage found(std::move(page->pull_requests), std::move(page->next_cursor));
  found.incomplete = page->incomplete;
  // A next cursor equal to the one sent would fetch this page again, so it is dropped and the page
  // marked incomplete, ending the list instead of looping.
  if (found.next_cursor && found.next_cursor == cursor) {
    found.next_cursor.reset();
    found.incomplete = true;
  }
  return found;
}

std::string contents_url(const Settings& settings, std::string_view host, std::string_view owner,
                         std::string_view name, std::string_view path, std::string_view oid) {
  // Owner and name are encoded whole and the path piece by piece; the commit id goes in as given,
  // since pull_request_file checks it first.
  return fmt::format("{}/repos/{}/{}/contents/{}?ref={}", rest_url(settings, host), url_piece(owner),
                     url_piece(name), encode_path(path), oid);
}

std::string tree_url(const Settings& settings, std::string_view host, std::string_view owner, std::string_view name,
                     std::string_view oid) {
  // The commit id here is the forge's head, already checked by github_tree.
  return fmt::format("{}/repos/{}/{}/git/trees/{}?recursive=1", rest_url(settings, host), url_piece(owner),
                     url_piece(name), oid);
}

}  // namespace forge::github

namespace forge::gitlab {

std::expected<ListPage, ForgeError> pull_requests(const http::Client& client, const Settings& settings,
                                                     const model::ForgeRemote& remote, std::string_view token,
                                                     std::optional<model::PullRequestState> state,
                                                     const std::optional<std::string>& cursor) {
  // Building the address can fail, and then no request is sent.
  auto url = request_list_url(settings, remote, state,
                              cursor ? std::optional<std::string_view>(*cursor) : std::nullopt);
  if (!url) return std::unexpected(std::move(url.error()));
  auto page = get_page(client, std::move(*url), remote.host, token);
  if (!page) return std::unexpected(std::move(page.error()));
  const auto* items = page->value.if_array();
  if (items == nullptr) return std::unexpected(ForgeError::bad_response(remote.host, "no merge request list"));
  ListPage found;
  // A forge that sends more than it was asked for is not followed: the rest is never read.
  const std::size_t kept = std::min<std::size_t>(items->size(), list_page_size);
  found.incomplete = items->size() > kept;
  found.pull_requests.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    bool refused = false;
    // An item parse_item flags as refused still joins the list when it parses; either a refusal or
    // a failed parse marks the page incomplete.
    auto request = parse_item((*items)[i], &refused);
    if (request) found.pull_requests.push_back(std::move(*request));
    found.incomplete = found.incomplete || refused || !request;
  }
  // Diff statistics are asked for only the requests that were kept, by number, and then applied to
  // those entries.
  std::vector<std::uint64_t> numbers;
  numbers.reserve(found.pull_requests.size());
  for (const model::PullRequest& request : found.pull_requests) numbers.push_back(request.number);
  apply_diff_stats(found.pull_requests, diff_stats(client, settings, remote, token, numbers));
  // Without a next page the cursor stays empty. A next page that does not move on past the cursor
  // sent gives no cursor and marks the page incomplete.
  if (auto next = next_page(page->headers)) {
    if (moves_on(cursor, *next)) {
      found.next_cursor = cursor_text(*next);
    } else {
      found.incomplete = true;
    }
  }
  return found;
}

std::string file_url(const Settings& settings, std::string_view host, std::uint64_t project,
                     std::string_view path, std::string_view oid) {
  // The whole path is percent-encoded as a single piece, so its "/" separators are encoded too.
  return fmt::format("{}/projects/{}/repository/files/{}/raw?ref={}", api_base(settings, host), project,
                     percent_encode(path), oid);
}

std::string tree_url(const Settings& settings, std::string_view host, std::uint64_t project, std::string_view oid) {
  // Pages of 100 paths; at the 200-page limit that is the 20000 of max_tree_paths.
  return fmt::format("{}/projects/{}/repository/tree?ref={}&recursive=true&per_page=100", api_base(settings, host),
                     project, oid);
}

}  // namespace forge::gitlab
