#pragma once

// Jira's answers turned into the application's values, and the project lists of the accounts kept
// fresh: the issue- and project-key rules, the issue reader with its own timestamp parser, the
// signed-in person's name, the paged project read and the hourly sync over the stored accounts.
// The reads that go to the network block their thread (one request after another).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "host/jira/accounts.hpp"
#include "host/jira/error.hpp"
#include "model/jira.hpp"

namespace base {
class Clock;
}

namespace http {
class Client;
}

namespace host::jira {

bool project_key(std::string_view text);
// `"<key>" is not an issue key.` for a text that is not a project key, "-" and a number.
std::expected<void, JiraError> check_key(std::string_view key);

std::optional<model::JiraIssue> parse_issue(std::string_view base_url, std::string_view key,
                                            const boost::json::value& answer);
std::optional<std::string> parse_identity(const boost::json::value& answer);
void project_keys(const boost::json::value& project, std::set<std::string>& keys);
std::optional<std::vector<std::string>> parse_project_list(const boost::json::value& answer);

std::optional<std::int64_t> parse_timestamp(std::string_view text);
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// The site's project keys, sorted and unique.
std::expected<std::vector<std::string>, JiraError> projects(const http::Client& client,
                                                            const model::JiraAccount& account,
                                                            const Credentials& credentials);

// Whole seconds since 1970 by the clock, 0 before 1970.
std::int64_t now_seconds(const base::Clock& clock);

// Reads again the project lists of the accounts checked an hour ago or more (or in the future).
std::expected<void, JiraError> sync_projects(const std::filesystem::path& data_dir, const http::Client& client,
                                             const base::Clock& clock);

}  // namespace host::jira
