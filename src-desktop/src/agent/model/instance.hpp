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

// Read and written out of line: the tables live in instance_codec.hpp, the reader and
// writer are built once, in instance.cpp.
JSON_CODEC(agent::model::AgentHarness, enumeration, "AgentHarness");
JSON_CODEC(agent::model::AgentInstance, record, "AgentInstance");
JSON_CODEC(agent::model::AgentAuthState, enumeration, "AgentAuthState");
JSON_CODEC(agent::model::AgentAuthStatus, record, "AgentAuthStatus");
JSON_CODEC(agent::model::AgentVersionState, enumeration, "AgentVersionState");
JSON_CODEC(agent::model::AgentVersionAdvisory, record, "AgentVersionAdvisory");
JSON_CODEC(agent::model::AgentInstanceStatus, record, "AgentInstanceStatus");
JSON_CODEC(agent::model::AgentUpdateOutcome, enumeration, "AgentUpdateOutcome");
JSON_CODEC(agent::model::AgentUpdateResult, record, "AgentUpdateResult");
JSON_CODEC(agent::model::AgentUpdateError, enumeration, "AgentUpdateError");

