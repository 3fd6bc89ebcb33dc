/*
 * Builds one repository-listing request for GitHub or GitLab, sends it, and hands the JSON answer
 * to the matching decoder as a Page. search_github and search_gitlab only work out the API base
 * from the settings, then call search_at or search_gitlab_at, which can also be given a local
 * server's base. Both paths share get_json. It turns a failed transfer or a status outside 200-299
 * into a RepositorySearchError before any body is decoded.
 */
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/lenient_json.hpp"
#include "base/text.hpp"
#include "forge/github.hpp"
#include "forge/repositories.hpp"
#include "forge/transport.hpp"

namespace forge::repositories {

namespace {

using model::RepositorySearchReason;

// Inclusive at both ends: 200 and 299 succeed, 300 does not.
bool success(long status) { return status >= 200 && status <= 299; }

// One GET; the answer's JSON, or the reason it gives none. A status that arrived counts even when
// its body then failed: the status decides first.
std::expected<std::pair<boost::json::value, http::Headers>, model::RepositorySearchError> get_json(
    const http::Client& client, const std::string& url, const http::Headers& headers, const base::Clock& clock) {
  auto answer = client.get(url, headers);
  if (!answer) {
    const http::Error& failure = answer.error();
    // Status 0 means no HTTP answer was read at all.
    if (failure.status == 0) return std::unexpected(error(RepositorySearchReason::network));
    if (!success(failure.status))
      return std::unexpected(response_error(failure.status, failure.headers, clock.system_now()));
    // A 2xx status that still came back as an error: the body broke off or could not be read.
    return std::unexpected(error(RepositorySearchReason::failed));
  }
  if (!success(answer->status))
    return std::unexpected(response_error(answer->status, answer->headers, clock.system_now()));
  boost::system::error_code parse_error;
  // The body is mended in place before parsing, the same step send_json takes before its parse.
  base::lenient::mend_lone_surrogates(answer->body);
  boost::json::value body = boost::json::parse(answer->body, parse_error);
  if (parse_error) return std::unexpected(error(RepositorySearchReason::failed));
  return std::pair{std::move(body), std::move(answer->headers)};
}

}  // namespace

Page search_at(const http::Client& client, std::string_view base, std::string_view token,
               const model::RepositorySearchInput& input, const base::Clock& clock) {
  // An error refuses the input. A value means a search is run. None means the user's own
  // repositories are listed.
  auto query = search_query(input);
  if (!query) return std::unexpected(query.error());
  std::string url(base);
  url += *query ? "/search/repositories" : "/user/repos";
  url += "?per_page=" + std::to_string(page_size) + "&page=" + std::to_string(input.page);
  // E.g. page 2 with a query gives base +
  // "/search/repositories?per_page=<page_size>&page=2&q=<encoded>"; without one, base +
  // "/user/repos?...&page=2&sort=updated&direction=desc".
  url += *query ? "&q=" + percent_encode(**query) : std::string("&sort=updated&direction=desc");
  const http::Headers headers{
      {"Authorization", "Bearer " + std::string(token)},
      {"User-Agent", std::string(user_agent)},
      {"Accept", "application/vnd.github+json"},
      {"X-GitHub-Api-Version", "2022-11-28"},
  };
  auto answer = get_json(client, url, headers, clock);
  if (!answer) return std::unexpected(answer.error());
  // The decoder is told whether a query was sent, along with the page number and the answer's
  // headers.
  return decode(input.host, answer->first, query->has_value(), input.page, answer->second);
}

Page search_github(const http::Client& client, const Settings& settings, std::string_view token,
                   const model::RepositorySearchInput& input, const base::Clock& clock) {
  return search_at(client, github::rest_url(settings, input.host), token, input, clock);
}

Page search_gitlab_at(const http::Client& client, std::string_view base, std::string_view token,
                      const model::RepositorySearchInput& input, const base::Clock& clock) {
  // The input is checked before any address is built, so a refused input sends nothing.
  if (auto checked = check_gitlab_input(input); !checked) return std::unexpected(checked.error());
  std::string url(base);
  url += "/projects?membership=true&order_by=last_activity_at&sort=desc&per_page=" + std::to_string(page_size) +
         "&page=" + std::to_string(input.page);
  // A query that is blank after trimming lists every membership project; e.g. "  app " adds
  // "&search=app&search_namespaces=true".
  if (const std::string_view query = base::trim(input.query); !query.empty())
    url += "&search=" + percent_encode(query) + "&search_namespaces=true";
  const http::Headers headers{
      {"PRIVATE-TOKEN", std::string(token)},
      {"User-Agent", std::string(user_agent)},
      {"Accept", "application/json"},
  };
  auto answer = get_json(client, url, headers, clock);
  if (!answer) return std::unexpected(answer.error());
  return decode_gitlab(input.host, answer->first, input.page, answer->second);
}

Page search_gitlab(const http::Client& client, const Settings& settings, std::string_view token,
                   const model::RepositorySearchInput& input, const base::Clock& clock) {
  return search_gitlab_at(client, origin(settings, input.host) + "/api/v4", token, input, clock);
}

}  // namespace forge::repositories
