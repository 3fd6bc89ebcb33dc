#pragma once

// The agent programs the user has configured, what probing one found, and the outcome of updating
// one.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/model/models.hpp"
#include "model/json/declare.hpp"

namespace agent::model {

enum class AgentHarness : std::uint8_t { claude, codex, acp };

struct AgentInstance {
  std::string id;  // unique within the instances file; other records name the instance by it
  AgentHarness harness = AgentHarness::claude;
  std::string display_name;
  std::optional<std::string> executable;  // absent: the harness's own program name
  std::optional<std::string> config_dir;  // the agent program's own configuration folder
  std::vector<std::string> acp_command;   // program first, then each argument
  bool enabled = false;
  bool builtin = false;
  bool operator==(const AgentInstance&) const = default;
};

enum class AgentAuthState : std::uint8_t { authenticated, unauthenticated, unknown };

struct AgentAuthStatus {
  AgentAuthState state = AgentAuthState::unknown;
  std::optional<std::string> label;  // the plan or the kind of API access
  std::optional<std::string> email;
  bool operator==(const AgentAuthStatus&) const = default;
};

enum class AgentVersionState : std::uint8_t { unknown, current, update_available };

// How the installed version compares with the newest published one.
struct AgentVersionAdvisory {
  AgentVersionState state = AgentVersionState::unknown;
  std::optional<std::string> latest_version;
  bool can_update = false;
  std::optional<std::string> command;  // the update action's command line, shown to the user
  bool operator==(const AgentVersionAdvisory&) const = default;
};

struct AgentInstanceStatus {
  std::string instance_id;
  std::uint64_t checked_at_ms = 0;
  bool installed = false;
  std::optional<std::string> version;
  AgentAuthStatus auth;
  std::optional<std::string> message;  // what the probe met, for the user
  std::vector<ModelDescriptor> models;
  std::optional<AgentVersionAdvisory> update;
  bool operator==(const AgentInstanceStatus&) const = default;
};

enum class AgentUpdateOutcome : std::uint8_t { succeeded, unchanged };

struct AgentUpdateResult {
  AgentUpdateOutcome outcome = AgentUpdateOutcome::succeeded;
  AgentInstanceStatus status;  // the instance after the update
  bool operator==(const AgentUpdateResult&) const = default;
};

// Why an update did not run or did not finish; written as a bare JSON string.
enum class AgentUpdateError : std::uint8_t {
  already_running,
  check_required,
  unsupported,
  installation_changed,
  failed,
  timed_out,
};

// Command answers as compact text; the value trees are for remote answers, which write their keys
// sorted.
std::string write(const AgentInstance& instance);
std::string write(const std::vector<AgentInstance>& instances);
std::string write(const AgentInstanceStatus& status);
std::string write(const AgentUpdateResult& result);
std::string write(AgentUpdateError error);
boost::json::value to_value(const AgentInstance& instance);
boost::json::value to_value(const std::vector<AgentInstance>& instances);
boost::json::value to_value(const AgentInstanceStatus& status);
boost::json::value to_value(const AgentUpdateResult& result);
boost::json::value to_value(AgentUpdateError error);

// One instance from a command argument; the list under "instances" of the instances file.
std::expected<AgentInstance, json::Error> read_agent_instance_value(const boost::json::value& argument);
std::expected<std::vector<AgentInstance>, json::Error> read_agent_instances(std::string_view text);
std::expected<AgentHarness, json::Error> read_agent_harness_value(const boost::json::value& argument);

}  // namespace agent::model

template <>
struct json::Enum<agent::model::AgentHarness> {
  static constexpr std::string_view name = "AgentHarness";
  static constexpr std::array<std::string_view, 3> words{"claude", "codex", "acp"};
};

template <>
struct json::Record<agent::model::AgentInstance> {
  using T = agent::model::AgentInstance;
  static constexpr std::string_view name = "AgentInstance";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("harness", &T::harness),
      json::field("displayName", &T::display_name),
      json::field("executable", &T::executable, json::omit_absent),
      json::field("configDir", &T::config_dir, json::omit_absent),
      json::field("acpCommand", &T::acp_command, json::omit_empty),
      json::field("enabled", &T::enabled),
      json::field("builtin", &T::builtin, json::omit_false),
  };
};

template <>
struct json::Enum<agent::model::AgentAuthState> {
  static constexpr std::string_view name = "AgentAuthState";
  static constexpr std::array<std::string_view, 3> words{"authenticated", "unauthenticated", "unknown"};
};

template <>
struct json::Record<agent::model::AgentAuthStatus> {
  using T = agent::model::AgentAuthStatus;
  static constexpr std::string_view name = "AgentAuthStatus";
  static constexpr auto fields = std::tuple{
      json::field("state", &T::state),
      json::field("label", &T::label, json::omit_absent),
      json::field("email", &T::email, json::omit_absent),
  };
};

template <>
struct json::Enum<agent::model::AgentVersionState> {
  static constexpr std::string_view name = "AgentVersionState";
  static constexpr std::array<std::string_view, 3> words{"unknown", "current", "update_available"};
};

template <>
struct json::Record<agent::model::AgentVersionAdvisory> {
  using T = agent::model::AgentVersionAdvisory;
  static constexpr std::string_view name = "AgentVersionAdvisory";
  static constexpr auto fields = std::tuple{
      json::field("state", &T::state),
      json::field("latestVersion", &T::latest_version, json::omit_absent),
      json::field("canUpdate", &T::can_update),
      json::field("command", &T::command, json::omit_absent),
  };
};

template <>
struct json::Record<agent::model::AgentInstanceStatus> {
  using T = agent::model::AgentInstanceStatus;
  static constexpr std::string_view name = "AgentInstanceStatus";
  static constexpr auto fields = std::tuple{
      json::field("instanceId", &T::instance_id),
      json::field("checkedAtMs", &T::checked_at_ms),
      json::field("installed", &T::installed),
      json::field("version", &T::version, json::omit_absent),
      json::field("auth", &T::auth),
      json::field("message", &T::message, json::omit_absent),
      json::field("models", &T::models, json::omit_empty),
      json::field("update", &T::update, json::omit_absent),
  };
};

template <>
struct json::Enum<agent::model::AgentUpdateOutcome> {
  static constexpr std::string_view name = "AgentUpdateOutcome";
  static constexpr std::array<std::string_view, 2> words{"succeeded", "unchanged"};
};

template <>
struct json::Record<agent::model::AgentUpdateResult> {
  using T = agent::model::AgentUpdateResult;
  static constexpr std::string_view name = "AgentUpdateResult";
  static constexpr auto fields = std::tuple{
      json::field("outcome", &T::outcome),
      json::field("status", &T::status),
  };
};

template <>
struct json::Enum<agent::model::AgentUpdateError> {
  static constexpr std::string_view name = "AgentUpdateError";
  static constexpr std::array<std::string_view, 6> words{"already_running",      "check_required", "unsupported",
                                                         "installation_changed", "failed",         "timed_out"};
};
