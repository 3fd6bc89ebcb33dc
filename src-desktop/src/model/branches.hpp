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

template <>
struct json::Record<model::Branch> {
  using T = model::Branch;
  static constexpr std::string_view name = "Branch";
  static constexpr auto fields = std::tuple{
      json::field("name", &T::name),
      json::field("oid", &T::oid),
      json::field("upstream", &T::upstream, json::nullable),
      json::field("upstreamGone", &T::upstream_gone),
      json::field("ahead", &T::ahead),
      json::field("behind", &T::behind),
      json::field("isHead", &T::is_head),
      json::field("commitTime", &T::commit_time),
      json::field("subject", &T::subject),
      json::field("merged", &T::merged),
      json::field("worktree", &T::worktree, json::nullable),
  };
};

template <>
struct json::Record<model::RemoteBranch> {
  using T = model::RemoteBranch;
  static constexpr std::string_view name = "RemoteBranch";
  static constexpr auto fields = std::tuple{
      json::field("remote", &T::remote),
      json::field("name", &T::name),
      json::field("oid", &T::oid),
      json::field("commitTime", &T::commit_time),
      json::field("subject", &T::subject),
      json::field("merged", &T::merged),
  };
};

template <>
struct json::Record<model::Worktree> {
  using T = model::Worktree;
  static constexpr std::string_view name = "Worktree";
  static constexpr auto fields = std::tuple{
      json::field("path", &T::path),
      json::field("oid", &T::oid, json::nullable),
      json::field("branch", &T::branch, json::nullable),
      json::field("isMain", &T::is_main),
      json::field("locked", &T::locked),
      json::field("prunable", &T::prunable),
      json::field("changes", &T::changes, json::nullable),
  };
};

template <>
struct json::Record<model::Stash> {
  using T = model::Stash;
  static constexpr std::string_view name = "Stash";
  static constexpr auto fields = std::tuple{
      json::field("index", &T::index),
      json::field("oid", &T::oid),
      json::field("baseOid", &T::base_oid),
      json::field("untrackedOid", &T::untracked_oid, json::nullable),
      json::field("time", &T::time),
      json::field("message", &T::message),
  };
};

template <>
struct json::Record<model::BranchList> {
  using T = model::BranchList;
  static constexpr std::string_view name = "BranchList";
  static constexpr auto fields = std::tuple{
      json::field("defaultBranch", &T::default_branch, json::nullable),
      json::field("branches", &T::branches),
      json::field("remotes", &T::remotes),
      json::field("worktrees", &T::worktrees),
      json::field("stashes", &T::stashes),
  };
};

template <>
struct json::Record<model::MergedBranchBase> {
  using T = model::MergedBranchBase;
  static constexpr std::string_view name = "MergedBranchBase";
  static constexpr auto fields = std::tuple{
      json::field("fullRef", &T::full_ref),
      json::field("oid", &T::oid),
      json::field("remoteFingerprint", &T::remote_fingerprint, json::omit_absent),
  };
};

template <>
struct json::Record<model::BranchDeleteTarget> {
  using T = model::BranchDeleteTarget;
  static constexpr std::string_view name = "BranchDeleteTarget";
  static constexpr auto fields = std::tuple{
      json::field("name", &T::name),
      json::field("oid", &T::oid),
      json::field("remote", &T::remote, json::omit_absent),
      json::field("worktreePath", &T::worktree_path, json::omit_absent),
      json::field("removeWorktree", &T::remove_worktree, json::defaulted),
      json::field("mergedInto", &T::merged_into, json::omit_absent),
      json::field("force", &T::force, json::omit_false),
  };
};

template <>
struct json::Record<model::MergedBranchesPreview> {
  using T = model::MergedBranchesPreview;
  static constexpr std::string_view name = "MergedBranchesPreview";
  static constexpr auto fields = std::tuple{
      json::field("base", &T::base, json::nullable),
      json::field("candidates", &T::candidates),
      json::field("unavailableRemotes", &T::unavailable_remotes),
  };
};

template <>
struct json::Enum<model::ForceLoss> {
  static constexpr std::string_view name = "ForceLoss";
  static constexpr std::array<std::string_view, 2> words{"unmergedCommits", "worktreeFiles"};
};

template <>
struct json::Record<model::BranchDeletePreview> {
  using T = model::BranchDeletePreview;
  static constexpr std::string_view name = "BranchDeletePreview";
  static constexpr auto fields = std::tuple{
      json::field("name", &T::name),
      json::field("remote", &T::remote, json::omit_absent),
      json::field("blocked", &T::blocked, json::nullable),
      json::field("needsForce", &T::needs_force),
  };
};

template <>
struct json::Record<model::BranchDeleteResult> {
  using T = model::BranchDeleteResult;
  static constexpr std::string_view name = "BranchDeleteResult";
  static constexpr auto fields = std::tuple{
      json::field("name", &T::name),
      json::field("remote", &T::remote, json::omit_absent),
      json::field("deleted", &T::deleted),
      json::field("error", &T::error, json::nullable),
      json::field("warning", &T::warning, json::nullable),
      json::field("removedWorktreePath", &T::removed_worktree_path, json::nullable),
  };
};

template <>
struct json::Record<model::StashInput> {
  using T = model::StashInput;
  static constexpr std::string_view name = "StashInput";
  static constexpr auto fields = std::tuple{
      json::field("message", &T::message, json::nullable),
      json::field("includeUntracked", &T::include_untracked),
      json::field("keepIndex", &T::keep_index),
      json::field("stagedOnly", &T::staged_only),
  };
};

template <>
struct json::Record<model::DiscardUndo> {
  using T = model::DiscardUndo;
  static constexpr std::string_view name = "DiscardUndo";
  static constexpr auto fields = std::tuple{
      json::field("store", &T::store),
      json::field("tree", &T::tree),
  };
};

template <>
struct json::Record<model::DiscardResult> {
  using T = model::DiscardResult;
  static constexpr std::string_view name = "DiscardResult";
  static constexpr auto fields = std::tuple{
      json::field("paths", &T::paths),
      json::field("undo", &T::undo, json::nullable),
  };
};

template <>
struct json::Record<model::DiscardUndone> {
  using T = model::DiscardUndone;
  static constexpr std::string_view name = "DiscardUndone";
  static constexpr auto fields = std::tuple{
      json::field("restored", &T::restored),
      json::field("kept", &T::kept),
  };
};

template <>
struct json::Enum<model::ResetMode> {
  static constexpr std::string_view name = "ResetMode";
  static constexpr std::array<std::string_view, 3> words{"soft", "mixed", "hard"};
};

template <>
struct json::Record<model::ResetPreview> {
  using T = model::ResetPreview;
  static constexpr std::string_view name = "ResetPreview";
  static constexpr auto fields = std::tuple{
      json::field("leaving", &T::leaving),
      json::field("gaining", &T::gaining),
  };
};

template <>
struct json::Record<model::WorktreeRemovalPreview> {
  using T = model::WorktreeRemovalPreview;
  static constexpr std::string_view name = "WorktreeRemovalPreview";
  static constexpr auto fields = std::tuple{
      json::field("blocked", &T::blocked, json::nullable),
      json::field("branch", &T::branch, json::nullable),
      json::field("changes", &T::changes),
      json::field("ignored", &T::ignored),
      json::field("ignoredMore", &T::ignored_more),
      json::field("missing", &T::missing),
  };
};

template <>
struct json::Record<model::WorktreeRemoval> {
  using T = model::WorktreeRemoval;
  static constexpr std::string_view name = "WorktreeRemoval";
  static constexpr auto fields = std::tuple{
      json::field("discardChanges", &T::discard_changes),
      json::field("discardIgnored", &T::discard_ignored),
  };
};

template <>
struct json::Record<model::CreateWorktreeInput> {
  using T = model::CreateWorktreeInput;
  static constexpr std::string_view name = "CreateWorktreeInput";
  static constexpr auto fields = std::tuple{
      json::field("parent", &T::parent),
      json::field("name", &T::name),
      json::field("branch", &T::branch),
      json::field("base", &T::base),
      json::field("newBranch", &T::new_branch),
      json::field("requestNumber", &T::request_number, json::omit_absent),
  };
};
