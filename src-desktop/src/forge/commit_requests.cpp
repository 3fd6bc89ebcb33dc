/*
 * Finds the pull or merge requests that contain one commit. The forge-wide commit_requests checks
 * the commit id first, then picks the GitLab reader here or the GitHub one by the remote's kind.
 * On success it passes the records through keep_own_links with the remote's host. The GitLab path
 * is a single GET: commit_requests_url builds the address, get_page fetches it, and
 * parse_commit_requests turns the array and its headers into the list.
 */
#include "forge/commit_requests.hpp"

#include <utility>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "forge/github_threads.hpp"
#include "forge/gitlab.hpp"
#include "forge/record_links.hpp"
#include "forge/transport.hpp"

namespace forge::gitlab {

std::string commit_requests_url(const Settings& settings, const model::ForgeRemote& remote, std::string_view oid) {
  // The page size goes in the query, so one request covers at most commit_requests_page_size merge
  // requests, and nothing here follows later pages.
  return fmt::format("{}/repository/commits/{}/merge_requests?per_page={}", project_url(settings, remote), oid,
                     commit_requests_page_size);
}

std::optional<model::CommitRequests> parse_commit_requests(const boost::json::value& page,
                                                           const http::Headers& headers) {
  const boost::json::array* items = page.if_array();
  if (items == nullptr) return std::nullopt;
  model::CommitRequests found;
  for (const boost::json::value& item : *items) {
    auto request = parse_item(item);
    // A merge request the list cannot show is still one that holds the commit.
    if (!request) {
      found.truncated = true;
      continue;
    }
    found.pull_requests.push_back(std::move(*request));
  }
  // A next page named in the headers means the forge holds more than this page. That page is never
  // fetched, so the list is marked truncated.
  if (next_page(headers)) found.truncated = true;
  return found;
}

std::expected<model::CommitRequests, ForgeError> commit_requests(const http::Client& client, const Settings& settings,
                                                                 const model::ForgeRemote& remote,
                                                                 std::string_view token, std::string_view oid) {
  auto page = get_page(client, commit_requests_url(settings, remote, oid), remote.host, token);
  if (!page) return std::unexpected(std::move(page.error()));
  auto found = parse_commit_requests(page->value, page->headers);
  // parse_commit_requests gives nothing only when the page is not a JSON array, which makes this
  // the one BadResponse of the GitLab path.
  if (!found) return std::unexpected(ForgeError::bad_response(remote.host, "commit associations unavailable"));
  return std::move(*found);
}

}  // namespace forge::gitlab

namespace forge {

std::expected<model::CommitRequests, ForgeError> commit_requests(const http::Client& client, const Settings& settings,
                                                                 const model::ForgeRemote& remote,
                                                                 std::string_view token, std::string_view oid) {
  if (auto checked = check_oid(oid); !checked) return std::unexpected(std::move(checked.error()));
  // Any kind other than gitlab goes to the GitHub reader, and both get the already checked oid.
  auto found = remote.kind == model::ForgeKind::gitlab ? gitlab::commit_requests(client, settings, remote, token, oid)
                                                      : github::commit_requests(client, settings, remote, token, oid);
  if (found) keep_own_links(found->pull_requests, remote.host);
  return found;
}

}  // namespace forge
