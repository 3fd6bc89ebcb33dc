/*
 * Prepares repository searches and reads their answers for GitHub and GitLab. search_query and
 * check_gitlab_input both run check_common before their own checks, and search_query then builds
 * the GitHub search text. response_error maps a status outside 200 to 299 to a search reason.
 * decode and decode_gitlab turn a JSON answer into at most page_size repositories, refusing the
 * whole page when any item has the wrong shape or an unacceptable name. They find the next page
 * from the total count, the Link header or the x-next-page header, and build each repository's
 * clone addresses from the host and the names they accepted.
 */
#include "forge/repositories.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <vector>

#include <boost/json/value.hpp>

#include "base/lenient_json.hpp"
#include "base/text.hpp"
#include "forge/accounts.hpp"
#include "forge/status_table.hpp"
#include "forge/transport.hpp"

namespace forge::repositories {

namespace lenient = base::lenient;

namespace {

using model::RepositorySearchReason;

model::RepositorySearchError invalid_input() { return error(RepositorySearchReason::invalid_input); }
model::RepositorySearchError failed() { return error(RepositorySearchReason::failed); }

// Walks code points rather than bytes, so a control character that takes several UTF-8 bytes is
// still found.
bool has_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (base::is_control(base::next_code_point(text, pos))) return true;
  return false;
}

// Splits on every white-space code point, not only the ASCII space, and a run of blanks gives no
// empty words: "  a  b " gives "a" and "b".
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const bool blank = base::is_white_space(base::next_code_point(text, pos));
    if (blank && start != std::string_view::npos) {
      words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// The checks both forges apply: host, query length, page range, control characters.
std::expected<void, model::RepositorySearchError> check_common(const model::RepositorySearchInput& input) {
  // The length limit applies to the trimmed query, while the control check looks at the whole
  // untrimmed text; page 0 and any page past max_page are refused.
  if (!accounts::check_host(input.host) || base::trim(input.query).size() > max_query_bytes ||
      input.page == 0 || input.page > max_page || has_control(input.query))
    return std::unexpected(invalid_input());
  return {};
}

bool name_piece(std::string_view piece, std::size_t max_bytes) {
  if (piece.empty() || piece.size() > max_bytes || piece == "." || piece == "..") return false;
  // Only ASCII bytes can pass, so a name holding any multi-byte UTF-8 character fails.
  return std::all_of(piece.begin(), piece.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// A GitLab project name or namespace segment.
bool valid_gitlab_piece(std::string_view piece) { return name_piece(piece, 255); }
constexpr std::size_t max_namespace_segments = 20;

// Each segment between slashes must be a valid piece: an empty segment, from "a//b" or from a
// leading or trailing slash, fails, and so does a 21st segment.
bool valid_namespace(std::string_view path) {
  std::size_t segments = 0;
  for (;;) {
    const auto slash = path.find('/');
    if (!valid_gitlab_piece(path.substr(0, slash)) || ++segments > max_namespace_segments) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

model::HostedRepository repository(std::string_view host, std::string owner, std::string name, bool is_private) {
  const std::string place = std::string(host) + "/" + owner + "/" + name + ".git";
  std::string ssh = "git@" + std::string(host) + ":" + owner + "/" + name + ".git";
  return {std::string(host), std::move(owner), std::move(name), is_private, "https://" + place, std::move(ssh)};
}

// The page after this one, when the forge says there is one and this page held repositories.
std::optional<std::uint32_t> next_of(std::uint32_t page, bool more, const model::RepositorySearchPage& found) {
  // An empty page ends the paging even when the forge reports more, and the uint32 maximum has no
  // page after it.
  if (!more || found.repositories.empty() || page == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return page + 1;
}

// A "Link" header with an entry whose parameter, trimmed, is exactly rel="next".
bool links_next(const http::Headers& headers) {
  const std::string* link = visible_header(headers, "link");
  if (link == nullptr) return false;
  for (const std::string& entry : base::split_nonempty(*link, ",")) {
    std::string_view rest(entry);
    // The first part of each entry (the address) is skipped; every following parameter is trimmed
    // and compared whole, so rel="next prev" or an unquoted rel=next does not count.
    for (auto semicolon = rest.find(';'); semicolon != std::string_view::npos; semicolon = rest.find(';')) {
      rest.remove_prefix(semicolon + 1);
      if (base::trim(rest.substr(0, rest.find(';'))) == R"(rel="next")") return true;
    }
  }
  return false;
}

}  // namespace

model::RepositorySearchError error(model::RepositorySearchReason reason, std::optional<std::int64_t> retry_at) {
  return model::RepositorySearchError{reason, retry_at};
}

bool valid_name(std::string_view name) { return name_piece(name, 100); }

std::expected<std::optional<std::string>, model::RepositorySearchError> search_query(
    const model::RepositorySearchInput& input) {
  if (auto checked = check_common(input); !checked) return std::unexpected(checked.error());
  const std::string_view query = base::trim(input.query);
  const std::string_view owner = base::trim(input.owner);
  // The owner is checked even when the query is empty, because an owner alone is searched as that
  // owner's repositories.
  if (!owner.empty() && !valid_name(owner)) return std::unexpected(invalid_input());
  // An empty optional is not an error: it tells the caller to list the signed-in user's own
  // repositories instead of searching.
  if (query.empty() && owner.empty()) return std::optional<std::string>();
  // The search page limit applies only when a search runs, so a listing of the user's own
  // repositories may go up to max_page.
  if (input.page > max_search_page) return std::unexpected(invalid_input());

  // A query such as "owner/tool" becomes an exact repo qualifier, but only when both halves are
  // valid names and any owner given matches the first half, ignoring ASCII case. Otherwise the
  // whole text, slash included, goes to the word search below.
  if (const auto slash = query.find('/'); slash != std::string_view::npos) {
    const std::string_view first = query.substr(0, slash);
    const std::string_view second = query.substr(slash + 1);
    if (valid_name(first) && valid_name(second) &&
        (owner.empty() || base::equals_ascii_nocase(owner, first)))
      return "repo:" + std::string(first) + "/" + std::string(second) + " fork:true";
  }

  // Each word is put in quotes, with a backslash before "\" and before a quote, so no word can add
  // qualifiers of its own: the query `a b` becomes `"a" "b" in:name fork:true`.
  std::string text;
  for (const std::string_view word : words_of(query)) {
    text += '"';
    for (const char c : word) {
      if (c == '\\' || c == '"') text += '\\';
      text += c;
    }
    text += "\" ";
  }
  text += "in:name fork:true";
  if (!owner.empty()) text += " user:" + std::string(owner);
  return text;
}

std::expected<void, model::RepositorySearchError> check_gitlab_input(const model::RepositorySearchInput& input) {
  if (auto checked = check_common(input); !checked) return checked;
  // GitLab takes no owner, so a non-blank owner is invalid input rather than being ignored.
  if (!base::trim(input.owner).empty()) return std::unexpected(invalid_input());
  return {};
}

model::RepositorySearchError response_error(long status, const http::Headers& headers,
                                            std::chrono::system_clock::time_point now) {
  using Reason = RepositorySearchReason;
  // A search has no write: every row is its read.
  constexpr std::array status_table{
      statuses::row(400, Reason::invalid_input),  statuses::row(422, Reason::invalid_input),
      statuses::row(401, Reason::authentication), statuses::row(403, Reason::forbidden),
      statuses::row(statuses::spent_rate_limit, Reason::rate_limited), statuses::row(429, Reason::rate_limited),
      statuses::row(statuses::any_other, Reason::failed),
  };
  const Reason reason = statuses::code_of(status_table, status, {}, headers);
  // Only a rate limit carries a time, taken from the headers and dated from now.
  if (reason == Reason::rate_limited) return error(reason, rate_limit_end(headers, now));
  return error(reason);
}

Page decode(std::string_view host, const boost::json::value& answer, bool search, std::uint32_t page,
            const http::Headers& headers) {
  const boost::json::array* items = nullptr;
  std::uint64_t total = 0;
  bool incomplete = false;
  if (search) {
    const auto* object = answer.if_object();
    // Anything other than an object holding items, a count total_count and a boolean
    // incomplete_results is failed.
    if (object == nullptr) return std::unexpected(failed());
    const auto* found_items = object->if_contains("items");
    const auto count = lenient::count(object->if_contains("total_count"));
    const auto flag = lenient::boolean(object->if_contains("incomplete_results"));
    // A search answer of another shape is refused whole, not read as an empty page.
    if (found_items == nullptr || !found_items->is_array() || !count || !flag) return std::unexpected(failed());
    total = *count;
    items = &found_items->get_array();
    incomplete = *flag;
  } else {
    items = answer.if_array();
    if (items == nullptr) return std::unexpected(failed());
  }

  model::RepositorySearchPage found;
  // A forge that sends more than a page is not followed: the rest is never read.
  const std::size_t kept = std::min<std::size_t>(items->size(), page_size);
  found.repositories.reserve(kept);
  for (const boost::json::value& item : std::span(items->data(), kept)) {
    const auto* object = item.if_object();
    if (object == nullptr) return std::unexpected(failed());
    const auto* name = lenient::text_of(*object, "name");
    const auto* login = lenient::text_of(lenient::member(*object, "owner"), "login");
    const auto* is_private = object->if_contains("private");
    // One bad item fails the whole page: each item needs a string name, a string owner.login, a
    // boolean private, and names that valid_name accepts.
    if (name == nullptr || login == nullptr || is_private == nullptr || !is_private->is_bool() ||
        !valid_name(*login) || !valid_name(*name))
      return std::unexpected(failed());
    found.repositories.push_back(
        repository(host, std::string(*login), std::string(*name), is_private->get_bool()));
  }

  // A GitHub search pages through only its first 50 x 20 results, so more compares with the
  // smaller of the total and that limit. Example: with total 120, on page 2, 100 < 120 so page 3
  // follows; on page 3, 150 is not < 120 and the paging stops.
  constexpr std::uint64_t pageable = std::uint64_t{page_size} * max_search_page;
  const bool more = search ? std::uint64_t{page} * page_size < std::min(total, pageable) : links_next(headers);
  found.next_page = next_of(page, more, found);
  // A page cut to page_size is marked incomplete even when the forge itself reported complete
  // results.
  found.incomplete = (search && incomplete) || items->size() > kept;
  // limited tells that the total is larger than a search can page through.
  found.limited = search && total > pageable;
  return found;
}

Page decode_gitlab(std::string_view host, const boost::json::value& answer, std::uint32_t page,
                   const http::Headers& headers) {
  const auto* projects = answer.if_array();
  if (projects == nullptr) return std::unexpected(failed());
  model::RepositorySearchPage found;
  const std::size_t kept = std::min<std::size_t>(projects->size(), page_size);
  // The cut is flagged before the items are read; a failing item still fails the whole page.
  found.incomplete = projects->size() > kept;
  found.repositories.reserve(kept);
  for (const boost::json::value& item : std::span(projects->data(), kept)) {
    const auto* object = item.if_object();
    if (object == nullptr) return std::unexpected(failed());
    const auto* path = lenient::text_of(*object, "path_with_namespace");
    const auto* visibility = object->if_contains("visibility");
    // visibility may be missing or null, but a visibility of any kind other than a string fails
    // the item.
    if (path == nullptr || (visibility != nullptr && !visibility->is_null() && !visibility->is_string()))
      return std::unexpected(failed());
    const std::string_view full(*path);
    // The path is split at its last slash, so "group/sub/project" gives namespace "group/sub" and
    // name "project"; a path without a slash fails.
    const auto slash = full.rfind('/');
    if (slash == std::string_view::npos) return std::unexpected(failed());
    const std::string_view owner = full.substr(0, slash);
    const std::string_view name = full.substr(slash + 1);
    if (!valid_namespace(owner) || !valid_gitlab_piece(name)) return std::unexpected(failed());
    // Only the exact string "private" marks a project private; "internal" or a missing visibility
    // counts as not private.
    const bool is_private = visibility != nullptr && visibility->is_string() && visibility->get_string() == "private";
    found.repositories.push_back(repository(host, std::string(owner), std::string(name), is_private));
  }
  const std::string* next = visible_header(headers, "x-next-page");
  // An absent or blank x-next-page header ends the paging.
  found.next_page = next_of(page, next != nullptr && !base::trim(*next).empty(), found);
  return found;
}

}  // namespace forge::repositories
