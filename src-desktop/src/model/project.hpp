#pragma once

// The project side of the command boundary: the recent-projects list and the remotes of local
// projects, where managed worktrees are placed, and the input and progress messages of a clone.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/fwd.hpp>

#include "model/forge.hpp"
#include "model/json/declare.hpp"

namespace model {

// One entry of the recent-projects list (kept newest first).
struct RecentRepository {
  std::string path;
  std::string name;
  std::int64_t opened_at = 0;  // seconds since the epoch; 0 for a clock before it
  bool pinned = false;

  bool operator==(const RecentRepository&) const = default;
};

// A local project folder and one of its parsed remotes.
struct LocalProjectRemote {
  std::string path;
  RemoteUrl remote;

  bool operator==(const LocalProjectRemote&) const = default;
};

// Where new worktrees are placed.
enum class WorktreeLocationMode : std::uint8_t { managed, beside, inside, custom };

// The placement in force; only written.
struct WorktreeLocation {
  WorktreeLocationMode mode = WorktreeLocationMode::managed;
  std::optional<std::string> custom_path;
  std::string managed_root;  // "~/.vantrel/worktrees"

  bool operator==(const WorktreeLocation&) const = default;
};

// The argument "input" of a clone.
struct CloneInput {
  std::string id;  // chosen by the caller; cancelling names the job by it
  std::string url;
  std::string parent;
  std::string name;

  bool operator==(const CloneInput&) const = default;
};

// The step of a clone: "connecting", "receiving", "resolving", "checkout".
enum class CloneStage : std::uint8_t { connecting, receiving, resolving, checkout };

// One message of a clone's progress channel.
struct CloneProgress {
  CloneStage stage = CloneStage::connecting;
  std::optional<std::uint8_t> percent;  // 0 to 100; null while the step has no measure

  bool operator==(const CloneProgress&) const = default;
};

std::string_view stage_text(CloneStage stage);

std::string to_json(const RecentRepository& value);
std::string to_json(const std::vector<RecentRepository>& value);
boost::json::value to_json_value(const std::vector<RecentRepository>& value);
std::string to_json(const LocalProjectRemote& value);
boost::json::value to_json_value(const std::vector<LocalProjectRemote>& value);
std::string to_json(WorktreeLocationMode value);
std::string to_json(const WorktreeLocation& value);
boost::json::value to_json_value(const WorktreeLocation& value);
std::string to_json(const CloneInput& value);
std::string to_json(const CloneProgress& value);
boost::json::value to_json_value(const CloneProgress& value);

std::expected<RecentRepository, json::Error> read_recent_repository(std::string_view text);
std::expected<std::vector<RecentRepository>, json::Error> read_recent_repositories(std::string_view text);
std::expected<WorktreeLocationMode, json::Error> read_worktree_location_mode(std::string_view text);
std::expected<CloneInput, json::Error> read_clone_input(std::string_view text);

}  // namespace model

// Read and written out of line: the tables live in project_codec.hpp, the reader and
// writer are built once, in project.cpp.
JSON_CODEC(model::RecentRepository, record, "RecentRepository");
JSON_CODEC(model::LocalProjectRemote, record, "LocalProjectRemote");
JSON_CODEC(model::WorktreeLocationMode, enumeration, "WorktreeLocationMode");
JSON_CODEC(model::WorktreeLocation, record, "WorktreeLocation");
JSON_CODEC(model::CloneInput, record, "CloneInput");
JSON_CODEC(model::CloneStage, enumeration, "CloneStage");
JSON_CODEC(model::CloneProgress, record, "CloneProgress");

