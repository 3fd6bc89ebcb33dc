/*
 * Defines the JSON codecs and the text and value conversions that branches.hpp declares for its
 * branch, worktree, stash, deletion, discard, reset and worktree-creation records. Each codec is
 * built here from the tables in branches_codec.hpp. Every to_json then forwards to json::write,
 * and every to_json_value forwards to json::to_value. Every reader forwards to json::read for text
 * or to json::read_value for an already parsed value. The functions keep no state and add no
 * checks of their own, so any change to keys or presence rules belongs in the tables, not here.
 */
#include "model/branches.hpp"

#include "model/branches_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers branches.hpp declares.
JSON_CODEC_BUILD(model::Branch);
// Each JSON_CODEC line in branches.hpp has one build line here, twenty in all counting Branch
// above. A record added there without its line here has nothing built for it in this unit.
JSON_CODEC_BUILD(model::RemoteBranch);
JSON_CODEC_BUILD(model::Worktree);
JSON_CODEC_BUILD(model::Stash);
JSON_CODEC_BUILD(model::BranchList);
JSON_CODEC_BUILD(model::MergedBranchBase);
JSON_CODEC_BUILD(model::BranchDeleteTarget);
JSON_CODEC_BUILD(model::MergedBranchesPreview);
// ForceLoss, like ResetMode further down, is declared as an enumeration in branches.hpp, and its
// words come from its json::Enum table rather than from a field table.
JSON_CODEC_BUILD(model::ForceLoss);
JSON_CODEC_BUILD(model::BranchDeletePreview);
JSON_CODEC_BUILD(model::BranchDeleteResult);
JSON_CODEC_BUILD(model::StashInput);
JSON_CODEC_BUILD(model::DiscardUndo);
JSON_CODEC_BUILD(model::DiscardResult);
JSON_CODEC_BUILD(model::DiscardUndone);
JSON_CODEC_BUILD(model::ResetMode);
JSON_CODEC_BUILD(model::ResetPreview);
JSON_CODEC_BUILD(model::WorktreeRemovalPreview);
JSON_CODEC_BUILD(model::WorktreeRemoval);
JSON_CODEC_BUILD(model::CreateWorktreeInput);

namespace model {

// Text forms write the whole record through json::write, nested records and lists included. For
// example, a BranchList's text carries its branches, remotes, worktrees and stashes.
std::string to_json(const Branch& value) { return json::write(value); }
std::string to_json(const RemoteBranch& value) { return json::write(value); }
std::string to_json(const Worktree& value) { return json::write(value); }
std::string to_json(const Stash& value) { return json::write(value); }
std::string to_json(const BranchList& value) { return json::write(value); }
// Value forms exist only for BranchList, the previews, the deletion and discard results, and
// ResetPreview and WorktreeRemovalPreview. Branch and the other listing records have no value form
// of their own.
boost::json::value to_json_value(const BranchList& value) { return json::to_value(value); }

std::string to_json(const MergedBranchBase& value) { return json::write(value); }
std::string to_json(const BranchDeleteTarget& value) { return json::write(value); }
std::string to_json(const MergedBranchesPreview& value) { return json::write(value); }
boost::json::value to_json_value(const MergedBranchesPreview& value) { return json::to_value(value); }
// Enumerations are passed by value and written as the word their codec table gives, for example
// unmergedCommits or worktreeFiles.
std::string to_json(ForceLoss value) { return json::write(value); }
std::string to_json(const BranchDeletePreview& value) { return json::write(value); }
// The vector overloads write a whole batch of previews or results as one text or one value, not
// entry by entry.
std::string to_json(const std::vector<BranchDeletePreview>& value) { return json::write(value); }
boost::json::value to_json_value(const std::vector<BranchDeletePreview>& value) { return json::to_value(value); }
std::string to_json(const BranchDeleteResult& value) { return json::write(value); }
std::string to_json(const std::vector<BranchDeleteResult>& value) { return json::write(value); }
boost::json::value to_json_value(const std::vector<BranchDeleteResult>& value) { return json::to_value(value); }

std::string to_json(const StashInput& value) { return json::write(value); }
std::string to_json(const DiscardUndo& value) { return json::write(value); }
std::string to_json(const DiscardResult& value) { return json::write(value); }
boost::json::value to_json_value(const DiscardResult& value) { return json::to_value(value); }
std::string to_json(const DiscardUndone& value) { return json::write(value); }
boost::json::value to_json_value(const DiscardUndone& value) { return json::to_value(value); }
std::string to_json(ResetMode value) { return json::write(value); }
std::string to_json(const ResetPreview& value) { return json::write(value); }
boost::json::value to_json_value(const ResetPreview& value) { return json::to_value(value); }
std::string to_json(const WorktreeRemovalPreview& value) { return json::write(value); }
boost::json::value to_json_value(const WorktreeRemovalPreview& value) { return json::to_value(value); }
std::string to_json(const WorktreeRemoval& value) { return json::write(value); }
std::string to_json(const CreateWorktreeInput& value) { return json::write(value); }

// Readers exist only for records that arrive as arguments. Each returns either the complete record
// or a json::Error, never a partly filled record.
std::expected<MergedBranchBase, json::Error> read_merged_branch_base(std::string_view text) {
  return json::read<MergedBranchBase>(text);
}
std::expected<BranchDeleteTarget, json::Error> read_branch_delete_target(std::string_view text) {
  return json::read<BranchDeleteTarget>(text);
}
// There is only a value form for the target list, and the call yields either the complete vector
// or a single json::Error.
std::expected<std::vector<BranchDeleteTarget>, json::Error> read_branch_delete_targets_value(
    const boost::json::value& value) {
  return json::read_value<std::vector<BranchDeleteTarget>>(value);
}
std::expected<StashInput, json::Error> read_stash_input(std::string_view text) { return json::read<StashInput>(text); }
std::expected<StashInput, json::Error> read_stash_input_value(const boost::json::value& value) {
  return json::read_value<StashInput>(value);
}
// DiscardUndo is also written inside DiscardResult, so the undo record a result carries can come
// back through these readers in the same shape.
std::expected<DiscardUndo, json::Error> read_discard_undo(std::string_view text) {
  return json::read<DiscardUndo>(text);
}
std::expected<DiscardUndo, json::Error> read_discard_undo_value(const boost::json::value& value) {
  return json::read_value<DiscardUndo>(value);
}
// ResetMode reads from the same words that to_json(ResetMode) writes: soft, mixed and hard.
std::expected<ResetMode, json::Error> read_reset_mode(std::string_view text) { return json::read<ResetMode>(text); }
std::expected<ResetMode, json::Error> read_reset_mode_value(const boost::json::value& value) {
  return json::read_value<ResetMode>(value);
}
std::expected<WorktreeRemoval, json::Error> read_worktree_removal(std::string_view text) {
  return json::read<WorktreeRemoval>(text);
}
std::expected<WorktreeRemoval, json::Error> read_worktree_removal_value(const boost::json::value& value) {
  return json::read_value<WorktreeRemoval>(value);
}
std::expected<CreateWorktreeInput, json::Error> read_create_worktree_input(std::string_view text) {
  return json::read<CreateWorktreeInput>(text);
}
std::expected<CreateWorktreeInput, json::Error> read_create_worktree_input_value(const boost::json::value& value) {
  return json::read_value<CreateWorktreeInput>(value);
}

}  // namespace model
