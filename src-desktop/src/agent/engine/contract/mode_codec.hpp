/*
 * Declares the key names, field order and spellings that mode.cpp compiles into codecs for
 * mode.hpp's types. Each words array gives one spelling per enumerator or variant alternative, in
 * declaration order, so adding or reordering a value in mode.hpp needs the matching change here.
 * Record fields are listed in the order their keys are written.
 */
#pragma once

// The JSON tables of mode.hpp's records: their keys in order, presence rules, spellings and tags.
// Only mode.cpp, which builds their readers and writers, and the tests that look at the tables
// include this; every other unit reads and writes these records through the codecs mode.hpp
// declares.

#include "agent/engine/contract/mode.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Record<agent::engine::contract::OptionSelection> {
  using T = agent::engine::contract::OptionSelection;
  static constexpr std::string_view name = "OptionSelection";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("value", &T::value),
  };
};

template <>
struct json::Record<agent::engine::contract::ModelSelection> {
  using T = agent::engine::contract::ModelSelection;
  static constexpr std::string_view name = "ModelSelection";
  // An empty options list is left out, so a selection with no options writes only "instanceId" and
  // "model".
  static constexpr auto fields = std::tuple{
      json::field("instanceId", &T::instance_id),
      json::field("model", &T::model),
      json::field("options", &T::options, json::omit_empty),
  };
};

template <>
struct json::Enum<agent::engine::contract::RuntimeMode> {
  static constexpr std::string_view name = "RuntimeMode";
  // Dashes replace the enumerators' underscores, and auto_ is written "auto".
  static constexpr std::array<std::string_view, 4> words{"approval-required", "auto-accept-edits", "auto",
                                                         "full-access"};
};

template <>
struct json::Enum<agent::engine::contract::InteractionMode> {
  static constexpr std::string_view name = "InteractionMode";
  // default_ is written "default".
  static constexpr std::array<std::string_view, 2> words{"default", "plan"};
};

template <>
struct json::Record<agent::engine::contract::dispatch::DeferStart> {
  static constexpr std::string_view name = "DeferStart";
  // No keys: a DeferStart is written as the DispatchMode tag alone, {"type":"defer_start"}.
  static constexpr auto fields = std::tuple{};
};

template <>
struct json::Record<agent::engine::contract::dispatch::SteerActive> {
  using T = agent::engine::contract::dispatch::SteerActive;
  static constexpr std::string_view name = "SteerActive";
  // targetRunId carries no presence option here or in RestartActive, unlike options in
  // ModelSelection.
  static constexpr auto fields = std::tuple{json::field("targetRunId", &T::target_run_id)};
};

template <>
struct json::Record<agent::engine::contract::dispatch::RestartActive> {
  using T = agent::engine::contract::dispatch::RestartActive;
  static constexpr std::string_view name = "RestartActive";
  static constexpr auto fields = std::tuple{json::field("targetRunId", &T::target_run_id)};
};

template <>
struct json::Record<agent::engine::contract::dispatch::QueueAfterActive> {
  static constexpr std::string_view name = "QueueAfterActive";
  static constexpr auto fields = std::tuple{};
};

template <>
struct json::Record<agent::engine::contract::dispatch::StartImmediately> {
  static constexpr std::string_view name = "StartImmediately";
  static constexpr auto fields = std::tuple{};
};

template <>
struct json::Union<agent::engine::contract::DispatchMode> {
  static constexpr std::string_view name = "DispatchMode";
  // The tag and the alternative's keys share one object: SteerActive with target run "r1" writes
  // "type": "steer_active" beside "targetRunId": "r1".
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 5> words{"defer_start", "steer_active", "restart_active",
                                                         "queue_after_active", "start_immediately"};
};
