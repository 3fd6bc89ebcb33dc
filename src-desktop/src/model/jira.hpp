#pragma once

// A connected Jira site and one of its issues as the front end sees them. The kind's two
// spellings are also the "kind" of the stored account file.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "model/json/declare.hpp"

namespace model {

enum class JiraKind : std::uint8_t { cloud, data_center };

enum class JiraStatusCategory : std::uint8_t { new_, indeterminate, done, unknown };

struct JiraAccount {
  std::string host;
  std::string base_url;
  JiraKind kind = JiraKind::cloud;
  std::string login;
  std::optional<std::vector<std::string>> projects;  // none: never read

  bool operator==(const JiraAccount&) const = default;
};

struct JiraIssue {
  std::string key;
  std::string summary;
  std::string issue_type;
  std::string status;
  JiraStatusCategory status_category = JiraStatusCategory::unknown;
  std::optional<std::string> assignee;
  std::optional<std::string> priority;
  std::int64_t updated = 0;  // seconds since 1970, 0 when unknown
  std::string url;

  bool operator==(const JiraIssue&) const = default;
};

std::string_view name_of(JiraKind kind);

std::string to_json(const JiraAccount& value);
std::string to_json(const std::vector<JiraAccount>& value);
boost::json::value to_json_value(const JiraAccount& value);
std::string to_json(const JiraIssue& value);
boost::json::value to_json_value(const JiraIssue& value);

// "cloud" or "data_center" from JSON text (the account file) or a parsed value (an argument).
std::expected<JiraKind, json::Error> read_jira_kind(std::string_view text);
std::expected<JiraKind, json::Error> read_jira_kind_value(const boost::json::value& value);

}  // namespace model

// Read and written out of line: the tables live in jira_codec.hpp, the reader and writer are built
// once, in jira.cpp.
JSON_CODEC(model::JiraKind, enumeration, "JiraKind");
JSON_CODEC(model::JiraStatusCategory, enumeration, "JiraStatusCategory");
JSON_CODEC(model::JiraAccount, record, "JiraAccount");
JSON_CODEC(model::JiraIssue, record, "JiraIssue");
