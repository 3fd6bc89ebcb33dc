/*
 * Builds the JSON readers and writers that run.hpp declares from the tables in run_codec.hpp. It
 * gives the run, attempt, execution node, subagent, checkpoint scope and checkpoint records named
 * wrappers: to_json and to_json_value for writing, plus text and value readers returning
 * std::expected with a json::Error. It then defines those six records' special members out of
 * line. Finally it explicitly instantiates the vectors of them and of CheckpointFileSummary, so
 * other units share one compiled copy.
 */
#include "agent/engine/contract/run.hpp"

#include "agent/engine/contract/run_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers run.hpp declares.
JSON_CODEC_BUILD(agent::engine::contract::RunStatus);
// QueueHoldReason, the attempt reason and status, the node kind and status, SubagentOrigin,
// CheckpointScopeKind, CheckpointStatus and CheckpointFileSummary get codecs here but no named
// wrapper below.
JSON_CODEC_BUILD(agent::engine::contract::QueueHoldReason);
JSON_CODEC_BUILD(agent::engine::contract::Run);
JSON_CODEC_BUILD(agent::engine::contract::RunAttemptReason);
JSON_CODEC_BUILD(agent::engine::contract::RunAttemptStatus);
JSON_CODEC_BUILD(agent::engine::contract::RunAttempt);
JSON_CODEC_BUILD(agent::engine::contract::ExecutionNodeKind);
JSON_CODEC_BUILD(agent::engine::contract::ExecutionNodeStatus);
JSON_CODEC_BUILD(agent::engine::contract::ExecutionNode);
JSON_CODEC_BUILD(agent::engine::contract::SubagentOrigin);
JSON_CODEC_BUILD(agent::engine::contract::Subagent);
JSON_CODEC_BUILD(agent::engine::contract::CheckpointScopeKind);
JSON_CODEC_BUILD(agent::engine::contract::CheckpointScope);
JSON_CODEC_BUILD(agent::engine::contract::CheckpointStatus);
JSON_CODEC_BUILD(agent::engine::contract::CheckpointFileSummary);
JSON_CODEC_BUILD(agent::engine::contract::Checkpoint);

namespace agent::engine::contract {

// RunStatus can be written on its own but has no reader here.
std::string to_json(RunStatus status) { return json::write(status); }
boost::json::value to_json_value(RunStatus status) { return json::to_value(status); }

std::string to_json(const Run& run) { return json::write(run); }
boost::json::value to_json_value(const Run& run) { return json::to_value(run); }
// Returns the Run, or the json::Error explaining why the text could not be read as one.
std::expected<Run, json::Error> read_run(std::string_view text) { return json::read<Run>(text); }
// The value reader skips the text parse, for a run that sits inside a document that is already
// parsed.
std::expected<Run, json::Error> read_run_value(const boost::json::value& value) { return json::read_value<Run>(value); }

std::string to_json(const RunAttempt& attempt) { return json::write(attempt); }
boost::json::value to_json_value(const RunAttempt& attempt) { return json::to_value(attempt); }
std::expected<RunAttempt, json::Error> read_run_attempt(std::string_view text) { return json::read<RunAttempt>(text); }
std::expected<RunAttempt, json::Error> read_run_attempt_value(const boost::json::value& value) {
  return json::read_value<RunAttempt>(value);
}

std::string to_json(const ExecutionNode& node) { return json::write(node); }
boost::json::value to_json_value(const ExecutionNode& node) { return json::to_value(node); }
std::expected<ExecutionNode, json::Error> read_execution_node(std::string_view text) {
  return json::read<ExecutionNode>(text);
}
std::expected<ExecutionNode, json::Error> read_execution_node_value(const boost::json::value& value) {
  return json::read_value<ExecutionNode>(value);
}

std::string to_json(const Subagent& subagent) { return json::write(subagent); }
boost::json::value to_json_value(const Subagent& subagent) { return json::to_value(subagent); }
std::expected<Subagent, json::Error> read_subagent(std::string_view text) { return json::read<Subagent>(text); }
std::expected<Subagent, json::Error> read_subagent_value(const boost::json::value& value) {
  return json::read_value<Subagent>(value);
}

std::string to_json(const CheckpointScope& scope) { return json::write(scope); }
boost::json::value to_json_value(const CheckpointScope& scope) { return json::to_value(scope); }
std::expected<CheckpointScope, json::Error> read_checkpoint_scope(std::string_view text) {
  return json::read<CheckpointScope>(text);
}
std::expected<CheckpointScope, json::Error> read_checkpoint_scope_value(const boost::json::value& value) {
  return json::read_value<CheckpointScope>(value);
}

// Every wrapper in this block only forwards to json::write, json::to_value, json::read or
// json::read_value for its type, so the forms are set entirely by run_codec.hpp.
std::string to_json(const Checkpoint& checkpoint) { return json::write(checkpoint); }
boost::json::value to_json_value(const Checkpoint& checkpoint) { return json::to_value(checkpoint); }
std::expected<Checkpoint, json::Error> read_checkpoint(std::string_view text) { return json::read<Checkpoint>(text); }
std::expected<Checkpoint, json::Error> read_checkpoint_value(const boost::json::value& value) {
  return json::read_value<Checkpoint>(value);
}

}  // namespace agent::engine::contract

// ---- Special members, built here only ----------------------------------------------------------

namespace agent::engine::contract {

// Defaulted out of line, copy, move, destruction and comparison are memberwise as an inline
// default would be, but compiled only here. The noexcept moves let std::vector move runs instead
// of copying them when it grows.
Run::Run() = default;
Run::Run(const Run&) = default;
Run::Run(Run&&) noexcept = default;
Run& Run::operator=(const Run&) = default;
Run& Run::operator=(Run&&) noexcept = default;
Run::~Run() = default;
// Memberwise equality in declaration order, stopping at the first members that differ.
bool Run::operator==(const Run&) const = default;

RunAttempt::RunAttempt() = default;
RunAttempt::RunAttempt(const RunAttempt&) = default;
RunAttempt::RunAttempt(RunAttempt&&) noexcept = default;
RunAttempt& RunAttempt::operator=(const RunAttempt&) = default;
RunAttempt& RunAttempt::operator=(RunAttempt&&) noexcept = default;
RunAttempt::~RunAttempt() = default;
// Equality covers every member, so two attempts that differ in any one field compare unequal.
bool RunAttempt::operator==(const RunAttempt&) const = default;

ExecutionNode::ExecutionNode() = default;
ExecutionNode::ExecutionNode(const ExecutionNode&) = default;
ExecutionNode::ExecutionNode(ExecutionNode&&) noexcept = default;
ExecutionNode& ExecutionNode::operator=(const ExecutionNode&) = default;
ExecutionNode& ExecutionNode::operator=(ExecutionNode&&) noexcept = default;
ExecutionNode::~ExecutionNode() = default;
bool ExecutionNode::operator==(const ExecutionNode&) const = default;

Subagent::Subagent() = default;
Subagent::Subagent(const Subagent&) = default;
Subagent::Subagent(Subagent&&) noexcept = default;
Subagent& Subagent::operator=(const Subagent&) = default;
Subagent& Subagent::operator=(Subagent&&) noexcept = default;
Subagent::~Subagent() = default;
bool Subagent::operator==(const Subagent&) const = default;

// CheckpointScope gets the same out-of-line members; CheckpointFileSummary gets none here, only
// its vector below.
CheckpointScope::CheckpointScope() = default;
CheckpointScope::CheckpointScope(const CheckpointScope&) = default;
CheckpointScope::CheckpointScope(CheckpointScope&&) noexcept = default;
CheckpointScope& CheckpointScope::operator=(const CheckpointScope&) = default;
CheckpointScope& CheckpointScope::operator=(CheckpointScope&&) noexcept = default;
CheckpointScope::~CheckpointScope() = default;
bool CheckpointScope::operator==(const CheckpointScope&) const = default;

Checkpoint::Checkpoint() = default;
Checkpoint::Checkpoint(const Checkpoint&) = default;
Checkpoint::Checkpoint(Checkpoint&&) noexcept = default;
Checkpoint& Checkpoint::operator=(const Checkpoint&) = default;
Checkpoint& Checkpoint::operator=(Checkpoint&&) noexcept = default;
Checkpoint::~Checkpoint() = default;
// Two checkpoints are equal only when every member is equal, compared in declaration order.
bool Checkpoint::operator==(const Checkpoint&) const = default;

}  // namespace agent::engine::contract

// These definitions compile every member of each vector in this unit, which needs the element's
// special members; six of the seven element types have them defined above.
template class std::vector<agent::engine::contract::Run>;
template class std::vector<agent::engine::contract::RunAttempt>;
template class std::vector<agent::engine::contract::ExecutionNode>;
template class std::vector<agent::engine::contract::Subagent>;
template class std::vector<agent::engine::contract::CheckpointScope>;
// CheckpointFileSummary has no out-of-line special members in this file, so its vector uses
// whatever the type itself declares.
template class std::vector<agent::engine::contract::CheckpointFileSummary>;
template class std::vector<agent::engine::contract::Checkpoint>;
