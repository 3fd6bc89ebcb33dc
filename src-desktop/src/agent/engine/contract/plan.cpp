/*
 * Builds the plan records' JSON readers and writers from plan_codec.hpp, wraps them in the free
 * functions plan.hpp declares, and defines once the special members that PlanContent and
 * PlanArtifact declare out of line, along with the vector of plans. Callers that copy, move,
 * compare or destroy a plan link to these definitions.
 */
#include "agent/engine/contract/plan.hpp"

#include "agent/engine/contract/plan_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers plan.hpp declares.
JSON_CODEC_BUILD(agent::engine::contract::PlanArtifact);
JSON_CODEC_BUILD(agent::engine::contract::PlanStatus);
JSON_CODEC_BUILD(agent::engine::contract::PlanStepStatus);
JSON_CODEC_BUILD(agent::engine::contract::PlanStep);
JSON_CODEC_BUILD(agent::engine::contract::ProposedPlan);
JSON_CODEC_BUILD(agent::engine::contract::TodoList);
// PlanContent is flattened into PlanArtifact, so a proposed plan writes "kind": "proposed_plan"
// and "markdown" in the plan's own object.
JSON_CODEC_BUILD(agent::engine::contract::PlanContent);

namespace agent::engine::contract {

void write_to(std::string& out, const PlanArtifact& plan) { json::write_to(out, plan); }

std::string write(const PlanArtifact& plan) { return json::write(plan); }

boost::json::value to_value(const PlanArtifact& plan) { return json::to_value(plan); }

std::expected<PlanArtifact, json::Error> read_plan(std::string_view text) { return json::read<PlanArtifact>(text); }

std::expected<PlanArtifact, json::Error> read_plan_value(const boost::json::value& value) {
  return json::read_value<PlanArtifact>(value);
}

// Reads a bare array of step objects, without the surrounding plan.
std::expected<std::vector<PlanStep>, json::Error> read_plan_steps_value(const boost::json::value& value) {
  return json::read_value<std::vector<PlanStep>>(value);
}

}  // namespace agent::engine::contract

// ---- Special members, built here only ----------------------------------------------------------

namespace agent::engine::contract {

PlanContent::PlanContent() = default;
PlanContent::PlanContent(const PlanContent&) = default;
// The moves are noexcept, so a std::vector of plans moves its elements when it grows instead of
// copying them.
PlanContent::PlanContent(PlanContent&&) noexcept = default;
PlanContent& PlanContent::operator=(const PlanContent&) = default;
PlanContent& PlanContent::operator=(PlanContent&&) noexcept = default;
PlanContent::~PlanContent() = default;
// Equal only when both hold the same alternative with equal contents.
bool PlanContent::operator==(const PlanContent&) const = default;

PlanArtifact::PlanArtifact() = default;
PlanArtifact::PlanArtifact(const PlanArtifact&) = default;
PlanArtifact::PlanArtifact(PlanArtifact&&) noexcept = default;
PlanArtifact& PlanArtifact::operator=(const PlanArtifact&) = default;
PlanArtifact& PlanArtifact::operator=(PlanArtifact&&) noexcept = default;
PlanArtifact::~PlanArtifact() = default;
bool PlanArtifact::operator==(const PlanArtifact&) const = default;

}  // namespace agent::engine::contract

template class std::vector<agent::engine::contract::PlanArtifact>;
