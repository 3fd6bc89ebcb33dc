#pragma once

// Reading pull requests (GitHub) and merge requests (GitLab) without changing anything: one page
// of the repository's list, one file at a head commit, and every file path of the head commit.
//
// Values that come from outside reach an address only in checked or encoded form: a cursor is
// bounded before any request, a commit id must be 40 or 64 lower-case hexadecimal digits, a file
// path passes the path check and is percent-encoded piece by piece (GitLab: as one piece), and
// owner and repository names the forge reports are percent-encoded, so that no name can steer the
// token to another address.
//
// Every function blocks its thread for up to the client's time-out per request: asynchronous
// callers run them on the blocking pool. Messages name the remote's host.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/error.hpp"
#include "forge/settings.hpp"
#include "model/forge.hpp"

namespace http {
class Client;
}

namespace model {
struct PullRequest;
enum class PullRequestState : std::uint8_t;
}  // namespace model

namespace forge {

inline constexpr std::uint32_t request_page_size = 50;
inline constexpr std::size_t max_cursor_bytes = 4096;
// The most of a file's content read.
inline constexpr std::size_t max_file_bytes = 0x100000;
// GitLab lists a tree in pages of 100 paths; at most this many are read.
inline constexpr int max_tree_pages = 200;
// What those pages may add up to, whatever a page holds: their paths and the bytes of one answer.
// A tree cut there is marked truncated.
inline constexpr std::size_t max_tree_paths = 200 * 100;
inline constexpr std::size_t max_tree_bytes = 32 * 1024 * 1024;  // as forge::max_text_bytes

// One page of the list, most recently updated first; the cursor of the next page, if any. A
// next page that would be this one again (the cursor sent, or a GitLab page number not past this
// page) ends the list: a window that pages until there is no cursor never loops. `incomplete`
// says that the forge held more than the page shows: more entries than asked for, entries or values
// refused, or a next page so ended.
struct ListPage {
  std::vector<model::PullRequest> pull_requests;
  std::optional<std::string> next_cursor;
  bool incomplete = false;

  ListPage();
  ListPage(std::vector<model::PullRequest> pull_requests, std::optional<std::string> next_cursor);
  ListPage(const ListPage&);
  ListPage(ListPage&&) noexcept;
  ListPage& operator=(const ListPage&);
  ListPage& operator=(ListPage&&) noexcept;
  ~ListPage();
  bool operator==(const ListPage&) const;
};

// BadResponse "invalid request cursor" for a cursor of 0 or more than 4096 bytes.
std::expected<void, ForgeError> check_cursor(std::string_view host, const std::optional<std::string>& cursor);

// A page of the list in the given state (all without one), from the cursor (the first page
// without one), by the remote's forge.
std::expected<ListPage, ForgeError> pull_requests(const http::Client& client, const Settings& settings,
                                                     const model::ForgeRemote& remote, std::string_view token,
                                                     std::optional<model::PullRequestState> state,
                                                     const std::optional<std::string>& cursor);

// The file at `head_oid` of the repository the pull request comes from (a fork's, for a pull
// request from a fork). The commit id is checked first, then the path, before any request. At most
// `max_file_bytes` are read; more marks the content truncated.
std::expected<model::ForgeFileContent, ForgeError> pull_request_file(const http::Client& client,
                                                                     const Settings& settings,
                                                                     const model::ForgeRemote& remote,
                                                                     std::string_view token, std::uint64_t number,
                                                                     std::string_view head_oid,
                                                                     std::string_view file_path);

// Every file path of the head commit the forge reports for the pull request, from the repository
// it comes from.
std::expected<model::ForgeFileTree, ForgeError> pull_request_tree(const http::Client& client, const Settings& settings,
                                                                  const model::ForgeRemote& remote,
                                                                  std::string_view token, std::uint64_t number);

}  // namespace forge

namespace forge::github {

// The list query: 50 after $after, most recently updated first, restricted to the state when given.
std::string list_query(std::optional<model::PullRequestState> state);

std::expected<ListPage, ForgeError> pull_requests(const http::Client& client, const Settings& settings,
                                                     const model::ForgeRemote& remote, std::string_view token,
                                                     std::optional<model::PullRequestState> state,
                                                     const std::optional<std::string>& cursor);

// "<REST base>/repos/<owner>/<name>/contents/<path>?ref=<oid>": owner and name encoded whole, the
// path piece by piece.
std::string contents_url(const Settings& settings, std::string_view host, std::string_view owner,
                         std::string_view name, std::string_view path, std::string_view oid);
// "<REST base>/repos/<owner>/<name>/git/trees/<oid>?recursive=1".
std::string tree_url(const Settings& settings, std::string_view host, std::string_view owner, std::string_view name,
                     std::string_view oid);

}  // namespace forge::github

namespace forge::gitlab {

std::expected<ListPage, ForgeError> pull_requests(const http::Client& client, const Settings& settings,
                                                     const model::ForgeRemote& remote, std::string_view token,
                                                     std::optional<model::PullRequestState> state,
                                                     const std::optional<std::string>& cursor);

// "<API base>/projects/<id>/repository/files/<path as one piece>/raw?ref=<oid>".
std::string file_url(const Settings& settings, std::string_view host, std::uint64_t project,
                     std::string_view path, std::string_view oid);
// "<API base>/projects/<id>/repository/tree?ref=<oid>&recursive=true&per_page=100".
std::string tree_url(const Settings& settings, std::string_view host, std::uint64_t project, std::string_view oid);

}  // namespace forge::gitlab
