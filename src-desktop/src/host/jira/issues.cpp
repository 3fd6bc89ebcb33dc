/*
 * Reads Jira's JSON answers into the application's issue, identity and project-key values, and
 * refreshes the cached project lists of the stored accounts. sync_projects reads every account
 * file, skips those checked less than an hour ago, fetches each remaining site's keys through
 * projects and records them with update_projects. projects pages through Cloud's search or makes
 * one Data Center call. All keys pass through project_keys, so every list is sorted, unique and
 * limited to valid project keys. Issue timestamps are turned into Unix seconds by parse_timestamp
 * and days_from_civil.
 */
#include "host/jira/issues.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "git/error.hpp"
#include "host/jira/client.hpp"
#include "http/client.hpp"

namespace host::jira {

namespace {

const boost::json::value* member(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object == nullptr ? nullptr : object->if_contains(key);
}

// Walks nested objects one key at a time. A missing key, a non-object on the way or a non-string
// at the end gives nothing.
std::optional<std::string> string_at(const boost::json::value& value, std::initializer_list<std::string_view> path) {
  const boost::json::value* at = &value;
  for (auto key : path) {
    at = member(*at, key);
    if (at == nullptr) return std::nullopt;
  }
  if (!at->is_string()) return std::nullopt;
  return std::string(at->as_string());
}

// A signed decimal integer filling the whole field: an optional sign, then digits.
std::optional<std::int64_t> whole_number(std::string_view digits) {
  // A "+" may start the text but must not be followed by a sign; from_chars itself takes a leading
  // "-". So "+5" is 5 and "-5" is -5, while "+-5", "++5", "" and "5x" are rejected.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return std::nullopt;
  }
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A missing key compares unequal to every word and falls to unknown.
model::JiraStatusCategory category_of(const std::optional<std::string>& key) {
  if (key == "new") return model::JiraStatusCategory::new_;
  if (key == "indeterminate") return model::JiraStatusCategory::indeterminate;
  if (key == "done") return model::JiraStatusCategory::done;
  return model::JiraStatusCategory::unknown;
}

// With Cloud's pages of 100, this allows up to 10,000 projects before projects gives up.
constexpr std::size_t cloud_page_limit = 100;

}  // namespace

bool project_key(std::string_view text) {
  // A key has 2 to 32 characters: an uppercase ASCII letter, then uppercase letters, digits or
  // "_".
  if (text.size() < 2 || text.size() > 32 || text.front() < 'A' || text.front() > 'Z') return false;
  for (char c : text.substr(1))
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::expected<void, JiraError> check_key(std::string_view key) {
  const auto dash = key.rfind('-');
  // The project part is everything before the last "-", and the number must be non-empty, digits
  // only and not start with "0". "AB-12" passes, while "AB-012", "AB-0", "AB-" and "ab-1" fail.
  const bool valid = dash != std::string_view::npos && project_key(key.substr(0, dash)) && dash + 1 < key.size() &&
                     key[dash + 1] != '0' &&
                     key.substr(dash + 1).find_first_not_of("0123456789") == std::string_view::npos;
  if (!valid) return std::unexpected(JiraError::message_of(fmt::format("{} is not an issue key.", git::quoted(key))));
  return {};
}

std::optional<std::int64_t> days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  // Counts years from March, so January and February belong to the year before and a leap day
  // falls at the end of its year. Eras are 400-year blocks of 146097 days. The floor division for
  // negative years keeps yoe between 0 and 399. The final constant puts day 0 at the Unix epoch.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year: March gives (153*0+2)/5 = 0 plus d-1, and January (m+9 = 10)
  // gives (1530+2)/5 = 306 plus d-1.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Reads "YYYY-MM-DD?hh:mm:ss" at fixed positions. The separators are not checked, an optional "."
// with digits follows, then nothing, "Z" or a zone offset. The result is seconds since the Unix
// epoch in UTC.
std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  if (text.size() < 19) return std::nullopt;
  const auto field = [&](std::size_t from, std::size_t length) -> std::optional<std::int64_t> {
    const auto bytes = text.substr(from, length);
    // A field that starts or ends inside a multi-byte character is no number anyway.
    return whole_number(bytes);
  };
  const auto year = field(0, 4), month = field(5, 2), day = field(8, 2);
  const auto hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Second 60 is accepted for a leap second. Month and day ranges are checked in days_from_civil.
  if (*hour < 0 || *hour > 23 || *minute < 0 || *minute > 59 || *second < 0 || *second > 60) return std::nullopt;
  auto rest = text.substr(19);
  // Fractional seconds are skipped, not rounded, so the result is whole seconds.
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  std::int64_t offset = 0;
  // Colons are dropped from the offset, so both "+0530" and "+05:30" give "0530": 5*3600 + 30*60 =
  // 19800. It is subtracted below, turning local time into UTC. Anything after the offset makes
  // the digit count differ from 4 and fails.
  if (!rest.empty() && rest != "Z") {
    if (rest.front() != '+' && rest.front() != '-') return std::nullopt;
    const std::int64_t sign = rest.front() == '-' ? -1 : 1;
    std::string digits;
    for (char c : rest.substr(1))
      if (c != ':') digits.push_back(c);
    if (digits.size() != 4) return std::nullopt;
    const auto hours = whole_number(std::string_view(digits).substr(0, 2));
    const auto minutes = whole_number(std::string_view(digits).substr(2, 2));
    if (!hours || !minutes) return std::nullopt;
    offset = sign * (*hours * 3600 + *minutes * 60);
  }
  const auto days = days_from_civil(*year, *month, *day);
  if (!days) return std::nullopt;
  // days_from_civil's result is trusted only after it accepted the month and day.
  return *days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

std::optional<model::JiraIssue> parse_issue(std::string_view base_url, std::string_view key,
                                            const boost::json::value& answer) {
  const auto* fields = member(answer, "fields");
  // Only an answer without a "fields" object is rejected. Every other missing field falls back to
  // an empty text, nothing, or the requested key for the issue's own key.
  if (fields == nullptr) return std::nullopt;
  model::JiraIssue issue;
  issue.key = string_at(answer, {"key"}).value_or(std::string(key));
  issue.summary = string_at(*fields, {"summary"}).value_or("");
  issue.issue_type = string_at(*fields, {"issuetype", "name"}).value_or("");
  issue.status = string_at(*fields, {"status", "name"}).value_or("");
  issue.status_category = category_of(string_at(*fields, {"status", "statusCategory", "key"}));
  issue.assignee = string_at(*fields, {"assignee", "displayName"});
  issue.priority = string_at(*fields, {"priority", "name"});
  const auto updated = string_at(*fields, {"updated"});
  // A missing or unreadable "updated" becomes 0 rather than failing the issue.
  issue.updated = updated ? parse_timestamp(*updated).value_or(0) : 0;
  issue.url = fmt::format("{}/browse/{}", base_url, issue.key);
  return issue;
}

std::optional<std::string> parse_identity(const boost::json::value& answer) {
  if (!answer.is_object()) return std::nullopt;
  // The first of these that is a non-blank string wins, returned trimmed.
  for (auto key : {"displayName", "name", "emailAddress"}) {
    const auto text = string_at(answer, {key});
    if (text && !base::trim(*text).empty()) return std::string(base::trim(*text));
  }
  return std::nullopt;
}

void project_keys(const boost::json::value& project, std::set<std::string>& keys) {
  if (!project.is_object()) return;
  const auto offer = [&keys](const boost::json::value& key) {
    if (key.is_string() && project_key(key.as_string())) keys.emplace(key.as_string());
  };
  // "projectKeys" lists keys the project had before, so an issue key with a former prefix still
  // matches. Values that are not valid keys are dropped.
  if (const auto* key = member(project, "key")) offer(*key);
  if (const auto* former = member(project, "projectKeys"); former != nullptr && former->is_array())
    for (const auto& key : former->as_array()) offer(key);
}

std::optional<std::vector<std::string>> parse_project_list(const boost::json::value& answer) {
  if (!answer.is_array()) return std::nullopt;
  std::set<std::string> keys;
  for (const auto& project : answer.as_array()) project_keys(project, keys);
  // The set gives the list sorted and without duplicates.
  return std::vector<std::string>(keys.begin(), keys.end());
}

std::expected<std::vector<std::string>, JiraError> projects(const http::Client& client,
                                                            const model::JiraAccount& account,
                                                            const Credentials& credentials) {
  // Data Center answers all projects in one array, archived ones included by the query.
  if (account.kind == model::JiraKind::data_center) {
    auto answer = send_json(client,
                            request(account.kind, credentials,
                                    api_address(account.base_url, account.kind,
                                                "project?includeArchived=true&expand=projectKeys")),
                            account.host, "The projects");
    if (!answer) return std::unexpected(answer.error());
    auto keys = parse_project_list(*answer);
    if (!keys) return std::unexpected(JiraError::unreadable(account.host, "no project list"));
    return std::move(*keys);
  }
  std::set<std::string> keys;
  std::size_t received = 0;
  for (std::size_t page = 0; page < cloud_page_limit; ++page) {
    // startAt is the number of projects received so far, so a page shorter than 100 still moves
    // the next start to the right place.
    const auto path = fmt::format(
        "project/search?startAt={}&maxResults=100&status=live&status=archived&expand=projectKeys", received);
    auto answer = send_json(client, request(account.kind, credentials, api_address(account.base_url, account.kind, path)),
                            account.host, "The projects");
    if (!answer) return std::unexpected(answer.error());
    const auto* values = member(*answer, "values");
    if (values == nullptr || !values->is_array())
      return std::unexpected(JiraError::unreadable(account.host, "no project list"));
    for (const auto& project : values->as_array()) project_keys(project, keys);
    const auto* last = member(*answer, "isLast");
    // Paging continues only when "isLast" is an explicit false and the page was non-empty. A
    // missing "isLast" ends the loop, and so does an empty page, which could otherwise repeat the
    // same start forever.
    const bool more = last != nullptr && last->is_bool() && !last->as_bool() && !values->as_array().empty();
    if (!more) return std::vector<std::string>(keys.begin(), keys.end());
    received += values->as_array().size();
  }
  // Reached after cloud_page_limit pages with "isLast" still false.
  return std::unexpected(JiraError::message_of(fmt::format("{} has too many projects to list.", account.host)));
}

std::int64_t now_seconds(const base::Clock& clock) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  // Clock times before the epoch are clamped to 0.
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::expected<void, JiraError> sync_projects(const std::filesystem::path& data_dir, const http::Client& client,
                                             const base::Clock& clock) {
  auto all = stored_all(data_dir);
  if (!all) return std::unexpected(all.error());
  const auto now = now_seconds(clock);
  for (const auto& [id, stored] : *all) {
    // A checked time in the future, after the clock moved back, counts as due, so an account
    // cannot stay stale until the clock catches up.
    const bool due = now < stored.projects_checked || now - stored.projects_checked >= 3600;
    if (!due) continue;
    auto read = projects(client, account_of(id, stored), Credentials{stored.token, stored.email});
    std::optional<std::vector<std::string>> keys;
    // A failed read passes no list, yet it is still recorded with the current time, so the failure
    // is not retried before the next hour.
    if (read) keys = std::move(*read);
    // The stored token lets update_projects skip an account reconnected meanwhile. The first
    // failing write stops the sync, and the accounts after it are left as they are.
    if (auto recorded = update_projects(data_dir, id, stored.token, std::move(keys), now_seconds(clock)); !recorded)
      return std::unexpected(recorded.error());
  }
  return {};
}

}  // namespace host::jira
