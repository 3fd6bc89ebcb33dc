#pragma once

// Finding repositories on a forge so that the user can pick one to clone: by words of the name, by
// an exact "owner/name", within one owner, or, with no words at all, the signed-in user's own
// repositories (GitHub); the projects the account is a member of, optionally narrowed by a search
// text (GitLab). One request per page of at most 50; failures become a small set of reasons the
// front end acts on, with the time a rate limit ends. Nothing is retried or cached.
//
// The searches block their thread for up to the client's time-out: asynchronous callers run them
// on the blocking pool. The token goes into one request header and nowhere else.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "base/clock.hpp"
#include "forge/settings.hpp"
#include "http/client.hpp"
#include "model/forge.hpp"

namespace forge::repositories {

using Page = std::expected<model::RepositorySearchPage, model::RepositorySearchError>;

inline constexpr std::uint32_t page_size = 50;
inline constexpr std::size_t max_query_bytes = 200;
inline constexpr std::uint32_t max_page = 10'000;
// 50 x 20 = the 1,000 results a GitHub search pages through.
inline constexpr std::uint32_t max_search_page = 20;

model::RepositorySearchError error(model::RepositorySearchReason reason,
                                   std::optional<std::int64_t> retry_at = std::nullopt);

// A GitHub owner or repository name: 1 to 100 bytes of ASCII letters, digits, "-", "." and "_",
// neither "." nor "..".
bool valid_name(std::string_view name);

// The GitHub search text of an input, nothing when the user's own repositories are to be listed
// (query and owner empty), or invalidInput.
std::expected<std::optional<std::string>, model::RepositorySearchError> search_query(
    const model::RepositorySearchInput& input);

// invalidInput unless the input suits a GitLab search (which takes no owner).
std::expected<void, model::RepositorySearchError> check_gitlab_input(const model::RepositorySearchInput& input);

// The reason of an answer whose status is outside 200 to 299; `now` dates a "retry-after".
model::RepositorySearchError response_error(long status, const http::Headers& headers,
                                            std::chrono::system_clock::time_point now);

// A GitHub answer read as a page: a search answer (`search`) or the list of the user's own
// repositories; failed when it has the wrong shape or one repository is unacceptable. Only the
// first `page_size` repositories are read; a fuller answer gives them with "incomplete" set.
Page decode(std::string_view host, const boost::json::value& answer, bool search, std::uint32_t page,
            const http::Headers& headers);

// A GitLab projects answer read as a page; failed and cut as above.
Page decode_gitlab(std::string_view host, const boost::json::value& answer, std::uint32_t page,
                   const http::Headers& headers);

// ---- Requests (blocking) ----
// `clock` dates a "retry-after" in a refusal.

// GitHub at its REST base (forge::github::rest_url of the input's host).
Page search_github(const http::Client& client, const Settings& settings, std::string_view token,
                   const model::RepositorySearchInput& input,
                   const base::Clock& clock = base::SystemClock::instance());
Page search_at(const http::Client& client, std::string_view base, std::string_view token,
               const model::RepositorySearchInput& input,
               const base::Clock& clock = base::SystemClock::instance());

// GitLab at "<origin of host>/api/v4".
Page search_gitlab(const http::Client& client, const Settings& settings, std::string_view token,
                   const model::RepositorySearchInput& input,
                   const base::Clock& clock = base::SystemClock::instance());
Page search_gitlab_at(const http::Client& client, std::string_view base, std::string_view token,
                      const model::RepositorySearchInput& input,
                      const base::Clock& clock = base::SystemClock::instance());

}  // namespace forge::repositories
