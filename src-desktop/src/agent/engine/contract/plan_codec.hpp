#pragma once

// The JSON tables of plan.hpp's records: their keys in order, presence rules, spellings and tags.
// Only plan.cpp, which builds their readers and writers, and the tests that look at the tables
// include this; every other unit reads and writes these records through the codecs plan.hpp
// declares.

#include "agent/engine/contract/plan.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<agent::engine::contract::PlanStatus> {
  static constexpr std::string_view name = "PlanStatus";
  static constexpr std::array<std::string_view, 4> words{"draft", "active", "completed", "superseded"};
};

template <>
struct json::Enum<agent::engine::contract::PlanStepStatus> {
  static constexpr std::string_view name = "PlanStepStatus";
  static constexpr std::array<std::string_view, 3> words{"pending", "running", "completed"};
};

template <>
struct json::Record<agent::engine::contract::PlanStep> {
  using T = agent::engine::contract::PlanStep;
  static constexpr std::string_view name = "PlanStep";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("text", &T::text),
      json::field("status", &T::status),
  };
};

template <>
struct json::Record<agent::engine::contract::ProposedPlan> {
  using T = agent::engine::contract::ProposedPlan;
  static constexpr std::string_view name = "ProposedPlan";
  static constexpr auto fields = std::tuple{json::field("markdown", &T::markdown)};
};

template <>
struct json::Record<agent::engine::contract::TodoList> {
  using T = agent::engine::contract::TodoList;
  static constexpr std::string_view name = "TodoList";
  static constexpr auto fields = std::tuple{
      json::field("steps", &T::steps),
      json::field("explanation", &T::explanation, json::omit_absent),
  };
};

template <>
struct json::Union<agent::engine::contract::PlanContent> {
  static constexpr std::string_view name = "PlanContent";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> words{"proposed_plan", "todo_list"};
};

template <>
struct json::Record<agent::engine::contract::PlanArtifact> {
  using T = agent::engine::contract::PlanArtifact;
  static constexpr std::string_view name = "PlanArtifact";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("threadId", &T::thread_id),
      json::field("runId", &T::run_id, json::nullable),
      json::field("nodeId", &T::node_id),
      json::field("status", &T::status),
      json::flatten(&T::content),
  };
};
