#pragma once

// Branches, worktrees, stashes, branch deletion, discards, resets and worktree creation as the
// git-facing commands exchange them with the front end and the remote interface. The git layer
// builds the records that describe repository state; the commands read the input records from
// their named arguments.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/fwd.hpp>

#include "model/json/declare.hpp"

namespace model {

// ---- Branch listing ----

struct Branch {
  std::string name;
  std::string oid;
  // Without its leading "refs/remotes/": the remote name, "/" and the branch name.
  std::optional<std::string> upstream;
  bool upstream_gone = false;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  bool is_head = false;
  std::int64_t commit_time = 0;  // seconds since the Unix epoch
  std::string subject;
  bool merged = false;
  std::optional<std::string> worktree;  // path of the worktree that has it checked out

  bool operator==(const Branch&) const = default;
};

struct RemoteBranch {
  std::string remote;
  std::string name;  // the branch name on that remote
  std::string oid;
  std::int64_t commit_time = 0;
  std::string subject;
  bool merged = false;

  bool operator==(const RemoteBranch&) const = default;
};

struct Worktree {
  std::string path;
  std::optional<std::string> oid;
  std::optional<std::string> branch;  // short name; absent when detached
  bool is_main = false;
  bool locked = false;
  bool prunable = false;
  std::optional<std::uint32_t> changes;  // absent when not counted

  bool operator==(const Worktree&) const = default;
};

struct Stash {
  std::uint32_t index = 0;  // 0 for the newest
  std::string oid;
  std::string base_oid;                     // first parent
  std::optional<std::string> untracked_oid;  // third parent, when untracked files were saved
  std::int64_t time = 0;                     // author time, seconds
  std::string message;

  bool operator==(const Stash&) const = default;
};

struct BranchList {
  std::optional<std::string> default_branch;
  std::vector<Branch> branches;
  std::vector<RemoteBranch> remotes;
  std::vector<Worktree> worktrees;
  std::vector<Stash> stashes;

  bool operator==(const BranchList&) const = default;
};

// ---- Merged-branch clean-up and branch deletion ----

struct MergedBranchBase {
  std::string full_ref;
  std::string oid;
  // Set for a remote's base: lets the deletion refuse when the remote's address changed.
  std::optional<std::string> remote_fingerprint;

  bool operator==(const MergedBranchBase&) const = default;
};

struct BranchDeleteTarget {
  std::string name;
  std::string oid;  // the tip the user saw; a branch that moved since is refused
  std::optional<std::string> remote;
  std::optional<std::string> worktree_path;
  bool remove_worktree = false;
  std::optional<MergedBranchBase> merged_into;
  bool force = false;

  bool operator==(const BranchDeleteTarget&) const = default;
};

struct MergedBranchesPreview {
  std::optional<MergedBranchBase> base;
  std::vector<BranchDeleteTarget> candidates;
  std::vector<std::string> unavailable_remotes;

  bool operator==(const MergedBranchesPreview&) const = default;
};

// What a deletion would lose, so that it needs force.
enum class ForceLoss : std::uint8_t { unmerged_commits, worktree_files };

struct BranchDeletePreview {
  std::string name;
  std::optional<std::string> remote;
  std::optional<std::string> blocked;
  std::vector<ForceLoss> needs_force;

  bool operator==(const BranchDeletePreview&) const = default;
};

struct BranchDeleteResult {
  std::string name;
  std::optional<std::string> remote;
  bool deleted = false;
  std::optional<std::string> error;
  std::optional<std::string> warning;
  std::optional<std::string> removed_worktree_path;

  bool operator==(const BranchDeleteResult&) const = default;
};

// ---- Stash ----

struct StashInput {
  std::optional<std::string> message;
  bool include_untracked = false;
  bool keep_index = false;
  bool staged_only = false;

  bool operator==(const StashInput&) const = default;
};

// ---- Discard ----

struct DiscardUndo {
  std::string store;  // the discard store's id
  std::string tree;   // the tree id of the state saved before the discard

  bool operator==(const DiscardUndo&) const = default;
};

struct DiscardResult {
  std::vector<std::string> paths;
  std::optional<DiscardUndo> undo;

  bool operator==(const DiscardResult&) const = default;
};

struct DiscardUndone {
  std::uint32_t restored = 0;
  std::uint32_t kept = 0;

  bool operator==(const DiscardUndone&) const = default;
};

// ---- Reset ----

enum class ResetMode : std::uint8_t { soft, mixed, hard };

struct ResetPreview {
  std::uint32_t leaving = 0;
  std::uint32_t gaining = 0;

  bool operator==(const ResetPreview&) const = default;
};

// ---- Worktree removal and creation ----

struct WorktreeRemovalPreview {
  std::optional<std::string> blocked;
  std::optional<std::string> branch;
  std::uint32_t changes = 0;
  std::vector<std::string> ignored;
  bool ignored_more = false;
  bool missing = false;

  bool operator==(const WorktreeRemovalPreview&) const = default;
};

struct WorktreeRemoval {
  bool discard_changes = false;
  bool discard_ignored = false;

  bool operator==(const WorktreeRemoval&) const = default;
};

struct CreateWorktreeInput {
  std::string parent;
  std::string name;
  std::string branch;
  std::string base;
  bool new_branch = false;
  std::optional<std::uint64_t> request_number;

  bool operator==(const CreateWorktreeInput&) const = default;
};

// ---- JSON forms ----

std::string to_json(const Branch& value);
std::string to_json(const RemoteBranch& value);
std::string to_json(const Worktree& value);
std::string to_json(const Stash& value);
std::string to_json(const BranchList& value);
boost::json::value to_json_value(const BranchList& value);

std::string to_json(const MergedBranchBase& value);
std::string to_json(const BranchDeleteTarget& value);
std::string to_json(const MergedBranchesPreview& value);
boost::json::value to_json_value(const MergedBranchesPreview& value);
std::string to_json(ForceLoss value);
std::string to_json(const BranchDeletePreview& value);
std::string to_json(const std::vector<BranchDeletePreview>& value);
boost::json::value to_json_value(const std::vector<BranchDeletePreview>& value);
std::string to_json(const BranchDeleteResult& value);
std::string to_json(const std::vector<BranchDeleteResult>& value);
boost::json::value to_json_value(const std::vector<BranchDeleteResult>& value);

std::string to_json(const StashInput& value);
std::string to_json(const DiscardUndo& value);
std::string to_json(const DiscardResult& value);
boost::json::value to_json_value(const DiscardResult& value);
std::string to_json(const DiscardUndone& value);
boost::json::value to_json_value(const DiscardUndone& value);
std::string to_json(ResetMode value);
std::string to_json(const ResetPreview& value);
boost::json::value to_json_value(const ResetPreview& value);
std::string to_json(const WorktreeRemovalPreview& value);
boost::json::value to_json_value(const WorktreeRemovalPreview& value);
std::string to_json(const WorktreeRemoval& value);
std::string to_json(const CreateWorktreeInput& value);

// Readers of the records that arrive as command arguments (text form for tests and files, value
// form for parsed arguments).
std::expected<MergedBranchBase, json::Error> read_merged_branch_base(std::string_view text);
std::expected<BranchDeleteTarget, json::Error> read_branch_delete_target(std::string_view text);
std::expected<std::vector<BranchDeleteTarget>, json::Error> read_branch_delete_targets_value(
    const boost::json::value& value);
std::expected<StashInput, json::Error> read_stash_input(std::string_view text);
std::expected<StashInput, json::Error> read_stash_input_value(const boost::json::value& value);
std::expected<DiscardUndo, json::Error> read_discard_undo(std::string_view text);
std::expected<DiscardUndo, json::Error> read_discard_undo_value(const boost::json::value& value);
std::expected<ResetMode, json::Error> read_reset_mode(std::string_view text);
std::expected<ResetMode, json::Error> read_reset_mode_value(const boost::json::value& value);
std::expected<WorktreeRemoval, json::Error> read_worktree_removal(std::string_view text);
std::expected<WorktreeRemoval, json::Error> read_worktree_removal_value(const boost::json::value& value);
std::expected<CreateWorktreeInput, json::Error> read_create_worktree_input(std::string_view text);
std::expected<CreateWorktreeInput, json::Error> read_create_worktree_input_value(const boost::json::value& value);

}  // namespace model

// ---- Declarations ----

// Read and written out of line: the tables live in branches_codec.hpp, the reader and
// writer are built once, in branches.cpp.
JSON_CODEC(model::Branch, record, "Branch");
JSON_CODEC(model::RemoteBranch, record, "RemoteBranch");
JSON_CODEC(model::Worktree, record, "Worktree");
JSON_CODEC(model::Stash, record, "Stash");
JSON_CODEC(model::BranchList, record, "BranchList");
JSON_CODEC(model::MergedBranchBase, record, "MergedBranchBase");
JSON_CODEC(model::BranchDeleteTarget, record, "BranchDeleteTarget");
JSON_CODEC(model::MergedBranchesPreview, record, "MergedBranchesPreview");
JSON_CODEC(model::ForceLoss, enumeration, "ForceLoss");
JSON_CODEC(model::BranchDeletePreview, record, "BranchDeletePreview");
JSON_CODEC(model::BranchDeleteResult, record, "BranchDeleteResult");
JSON_CODEC(model::StashInput, record, "StashInput");
JSON_CODEC(model::DiscardUndo, record, "DiscardUndo");
JSON_CODEC(model::DiscardResult, record, "DiscardResult");
JSON_CODEC(model::DiscardUndone, record, "DiscardUndone");
JSON_CODEC(model::ResetMode, enumeration, "ResetMode");
JSON_CODEC(model::ResetPreview, record, "ResetPreview");
JSON_CODEC(model::WorktreeRemovalPreview, record, "WorktreeRemovalPreview");
JSON_CODEC(model::WorktreeRemoval, record, "WorktreeRemoval");
JSON_CODEC(model::CreateWorktreeInput, record, "CreateWorktreeInput");

