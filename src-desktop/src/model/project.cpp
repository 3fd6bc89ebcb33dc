/*
 * Builds, once, the JSON readers and writers of the project records whose tables are in
 * project_codec.hpp, and gives them the plain functions project.hpp declares. Each to_json goes
 * through json::write, each to_json_value through json::to_value, and each read_ function through
 * json::read, so other units need neither the tables nor codec.hpp.
 */
#include "model/project.hpp"

#include "model/project_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers project.hpp declares.
JSON_CODEC_BUILD(model::RecentRepository);
JSON_CODEC_BUILD(model::LocalProjectRemote);
JSON_CODEC_BUILD(model::WorktreeLocationMode);
JSON_CODEC_BUILD(model::WorktreeLocation);
JSON_CODEC_BUILD(model::CloneInput);
JSON_CODEC_BUILD(model::CloneStage);
JSON_CODEC_BUILD(model::CloneProgress);

namespace model {

// Indexes the enumeration's word table by the enumerator's value: resolving is 2, which gives
// "resolving". The table's order must therefore match the enum's.
std::string_view stage_text(CloneStage stage) { return json::Enum<CloneStage>::words[static_cast<std::size_t>(stage)]; }

std::string to_json(const RecentRepository& value) { return json::write(value); }
std::string to_json(const std::vector<RecentRepository>& value) { return json::write(value); }
boost::json::value to_json_value(const std::vector<RecentRepository>& value) { return json::to_value(value); }
std::string to_json(const LocalProjectRemote& value) { return json::write(value); }
boost::json::value to_json_value(const std::vector<LocalProjectRemote>& value) { return json::to_value(value); }
std::string to_json(WorktreeLocationMode value) { return json::write(value); }
std::string to_json(const WorktreeLocation& value) { return json::write(value); }
boost::json::value to_json_value(const WorktreeLocation& value) { return json::to_value(value); }
std::string to_json(const CloneInput& value) { return json::write(value); }
std::string to_json(const CloneProgress& value) { return json::write(value); }
boost::json::value to_json_value(const CloneProgress& value) { return json::to_value(value); }

// Each reader returns either the value or the json::Error of the first failure. In this file only
// these four types can be read; the others are only written.
std::expected<RecentRepository, json::Error> read_recent_repository(std::string_view text) {
  return json::read<RecentRepository>(text);
}
std::expected<std::vector<RecentRepository>, json::Error> read_recent_repositories(std::string_view text) {
  return json::read<std::vector<RecentRepository>>(text);
}
std::expected<WorktreeLocationMode, json::Error> read_worktree_location_mode(std::string_view text) {
  return json::read<WorktreeLocationMode>(text);
}
std::expected<CloneInput, json::Error> read_clone_input(std::string_view text) { return json::read<CloneInput>(text); }

}  // namespace model
