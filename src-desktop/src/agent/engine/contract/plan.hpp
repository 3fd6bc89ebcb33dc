#pragma once

// A plan of a thread: a to-do list of steps or a proposed plan in Markdown. The step record also
// makes up the "steps" of a "todo_list" turn item.
//
// The records here that hold lists, optional records or variants are copied, moved, destroyed and
// compared by functions defined once, in plan.cpp, where the lists of them are built too: a unit
// that copies a plan calls those functions instead of compiling them again.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "model/json/declare.hpp"

namespace agent::engine::contract {

enum class PlanStatus : std::uint8_t { draft, active, completed, superseded };

enum class PlanStepStatus : std::uint8_t { pending, running, completed };

struct PlanStep {
  std::string id;
  std::string text;
  PlanStepStatus status = PlanStepStatus::pending;

  bool operator==(const PlanStep&) const = default;
};

struct ProposedPlan {
  std::string markdown;

  bool operator==(const ProposedPlan&) const = default;
};

// Steps compare as whole lists, in order: two lists that differ only in order differ.
struct TodoList {
  std::vector<PlanStep> steps;
  std::optional<std::string> explanation;

  bool operator==(const TodoList&) const = default;
};

// Tagged by "kind", whose keys stand in the plan's own object after "status".
struct PlanContent : std::variant<ProposedPlan, TodoList> {
  using variant::variant;

  PlanContent();
  PlanContent(const PlanContent&);
  PlanContent(PlanContent&&) noexcept;
  PlanContent& operator=(const PlanContent&);
  PlanContent& operator=(PlanContent&&) noexcept;
  ~PlanContent();
  bool operator==(const PlanContent&) const;
};

struct PlanArtifact {
  std::string id;
  std::string thread_id;
  std::optional<std::string> run_id;
  std::string node_id;
  PlanStatus status = PlanStatus::draft;
  PlanContent content;

  PlanArtifact();
  PlanArtifact(const PlanArtifact&);
  PlanArtifact(PlanArtifact&&) noexcept;
  PlanArtifact& operator=(const PlanArtifact&);
  PlanArtifact& operator=(PlanArtifact&&) noexcept;
  ~PlanArtifact();
  bool operator==(const PlanArtifact&) const;
};

void write_to(std::string& out, const PlanArtifact& plan);
std::string write(const PlanArtifact& plan);
boost::json::value to_value(const PlanArtifact& plan);
std::expected<PlanArtifact, json::Error> read_plan(std::string_view text);
std::expected<PlanArtifact, json::Error> read_plan_value(const boost::json::value& value);

// A list of steps on its own, as a plan's and a "todo_list" turn item's "steps" hold it.
std::expected<std::vector<PlanStep>, json::Error> read_plan_steps_value(const boost::json::value& value);

}  // namespace agent::engine::contract

// Built once, in plan.cpp.
extern template class std::vector<agent::engine::contract::PlanArtifact>;

// Read and written out of line: the tables live in plan_codec.hpp, the reader and
// writer are built once, in plan.cpp.
JSON_CODEC(agent::engine::contract::PlanStatus, enumeration, "PlanStatus");
JSON_CODEC(agent::engine::contract::PlanStepStatus, enumeration, "PlanStepStatus");
JSON_CODEC(agent::engine::contract::PlanStep, record, "PlanStep");
JSON_CODEC(agent::engine::contract::ProposedPlan, record, "ProposedPlan");
JSON_CODEC(agent::engine::contract::TodoList, record, "TodoList");
JSON_CODEC(agent::engine::contract::PlanContent, internal_union, "PlanContent");

JSON_CODEC(agent::engine::contract::PlanArtifact, inline_record, "PlanArtifact");
