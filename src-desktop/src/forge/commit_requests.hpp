#pragma once

// The pull requests (merge requests on GitLab) that contain one commit, for the history view. One
// request, one page of at most 50: the answer says when the list may miss some ("truncated"), it
// never pages further.
//
// GitHub's query and reader live with its other commit readers (github_threads.hpp); here the
// GitLab reader, a plain function of the page's JSON and headers that never fails on one element,
// and the call that asks the remote's forge. The commit id goes into the GitLab address, so it is
// checked before any request. The calls block their thread for up to the client's time-out:
// asynchronous callers run them on the blocking pool. Line counts are not asked for: a commit
// look-up stays one request.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "forge/error.hpp"
#include "forge/settings.hpp"
#include "http/client.hpp"
#include "model/forge.hpp"
#include "model/pull_request.hpp"

namespace forge::gitlab {

inline constexpr std::uint32_t commit_requests_page_size = 50;

// "<project address>/repository/commits/<oid>/merge_requests?per_page=50"; `oid` must have passed
// check_oid.
std::string commit_requests_url(const Settings& settings, const model::ForgeRemote& remote, std::string_view oid);

// The merge requests of one answer page, in the forge's order. Nothing when the page is not an
// array. "truncated" when an element could not be read (it is left out) or the headers name a
// next page.
std::optional<model::CommitRequests> parse_commit_requests(const boost::json::value& page,
                                                           const http::Headers& headers);

// Asks the forge (blocking); a page that is not an array is BadResponse "commit associations
// unavailable". `oid` must have passed check_oid.
std::expected<model::CommitRequests, ForgeError> commit_requests(const http::Client& client, const Settings& settings,
                                                                 const model::ForgeRemote& remote,
                                                                 std::string_view token, std::string_view oid);

}  // namespace forge::gitlab

namespace forge {

// The pull requests of the remote's repository that contain `oid`, from its forge. Invalid "The
// commit id is not valid." before any request unless `oid` is 40 or 64 lower-case hexadecimal
// digits; the forge's errors unchanged.
std::expected<model::CommitRequests, ForgeError> commit_requests(const http::Client& client, const Settings& settings,
                                                                 const model::ForgeRemote& remote,
                                                                 std::string_view token, std::string_view oid);

}  // namespace forge
