/*
 * Specializes the json library's Enum and Record templates for each type that instance.hpp
 * declares, and instance.cpp builds the reader and writer from these tables. An Enum gives a type
 * name and an array of words. A Record gives a type name and a tuple of fields, each pairing a
 * JSON key with a member pointer and, for some, a presence flag. Records nest: AgentUpdateResult
 * names AgentInstanceStatus, which names AgentAuthStatus and AgentVersionAdvisory, and each of
 * those has its own table here.
 */
#pragma once

// The JSON tables of instance.hpp's records: their keys in order, presence rules, spellings and
// tags. Only instance.cpp, which builds their readers and writers, and the tests that look at the
// tables include this; every other unit reads and writes these records through the codecs
// instance.hpp declares.

#include "agent/model/instance.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<agent::model::AgentHarness> {
  static constexpr std::string_view name = "AgentHarness";
  // The words follow the enumerators' declaration order, and the array length of 3 matches the
  // enumerator count, so keep the two in step when a harness is added.
  static constexpr std::array<std::string_view, 3> words{"claude", "codex", "acp"};
};

template <>
struct json::Record<agent::model::AgentInstance> {
  using T = agent::model::AgentInstance;
  static constexpr std::string_view name = "AgentInstance";
  // Keys are camelCase while members are snake_case, so displayName, configDir and acpCommand are
  // the spellings files and answers use; id, harness, displayName and enabled carry no presence
  // flag.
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
  // state is the only key without a presence flag; label and email are optional members flagged
  // omit_absent.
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
  // canUpdate carries no flag, unlike latestVersion and command, which are optional and flagged
  // omit_absent.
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
  // checkedAtMs and installed carry no flag; models is flagged omit_empty, and update nests the
  // AgentVersionAdvisory table under omit_absent.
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
  // Neither key is flagged; status nests the whole AgentInstanceStatus table.
  static constexpr auto fields = std::tuple{
      json::field("outcome", &T::outcome),
      json::field("status", &T::status),
  };
};

template <>
struct json::Enum<agent::model::AgentUpdateError> {
  static constexpr std::string_view name = "AgentUpdateError";
  // Spelled exactly as the enumerators and listed in the same order.
  static constexpr std::array<std::string_view, 6> words{"already_running",      "check_required", "unsupported",
                                                         "installation_changed", "failed",         "timed_out"};
};
