/*
 * Builds the JSON readers and writers for the Jira types and exposes them as plain functions.
 * Every function forwards to json::write, json::to_value, json::read or json::read_value, with the
 * shapes taken from jira_codec.hpp.
 */
#include "model/jira.hpp"

#include "model/jira_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers jira.hpp declares.
JSON_CODEC_BUILD(model::JiraKind);
JSON_CODEC_BUILD(model::JiraStatusCategory);
JSON_CODEC_BUILD(model::JiraAccount);
JSON_CODEC_BUILD(model::JiraIssue);

namespace model {

// Looks up the enumerator's word by its numeric value: data_center is 1 and gives "data_center".
std::string_view name_of(JiraKind kind) { return json::Enum<JiraKind>::words[static_cast<std::size_t>(kind)]; }

std::string to_json(const JiraAccount& value) { return json::write(value); }
std::string to_json(const std::vector<JiraAccount>& value) { return json::write(value); }
boost::json::value to_json_value(const JiraAccount& value) { return json::to_value(value); }
std::string to_json(const JiraIssue& value) { return json::write(value); }
boost::json::value to_json_value(const JiraIssue& value) { return json::to_value(value); }

std::expected<JiraKind, json::Error> read_jira_kind(std::string_view text) { return json::read<JiraKind>(text); }
std::expected<JiraKind, json::Error> read_jira_kind_value(const boost::json::value& value) {
  return json::read_value<JiraKind>(value);
}

}  // namespace model
