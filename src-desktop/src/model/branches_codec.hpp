/*
 * Gives, for each record of branches.hpp, the JSON key each member is written and read under, in
 * camelCase (for example upstream_gone as upstreamGone), together with any presence marker the
 * field carries. json::Record tables list member pointers in a std::tuple of json::field entries,
 * and json::Enum tables list the words of the two enumerations. branches.cpp builds the codecs
 * from these tables, so a key or marker changed here changes what to_json writes and, for records
 * that have readers, what those readers accept. Each table's name is the same text as the tag its
 * JSON_CODEC line in branches.hpp gives.
 */
#pragma once

// The JSON tables of branches.hpp's records: their keys in order, presence rules, spellings and
// tags. Only branches.cpp, which builds their readers and writers, and the tests that look at the
// tables include this; every other unit reads and writes these records through the codecs
// branches.hpp declares.

#include "model/branches.hpp"
#include "model/json/declare.hpp"

// The two optional members, upstream and worktree, carry json::nullable, and the other nine fields
// carry no marker. commitTime is a count of whole seconds held as an int64.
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

// There are six unmarked fields and none is optional. The remote and the branch name go out as
// separate keys, unlike Branch's upstream, which joins them in one text.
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

// oid, branch and changes are optional and nullable. Because changes is optional, an uncounted
// worktree stays distinct from one with zero changes.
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

// untrackedOid, the third parent, is the only optional key and is nullable. The other five fields
// carry no marker.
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

// defaultBranch is nullable. The four lists hold the records described by the tables above, so
// each entry of branches carries Branch's eleven keys.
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

// The record is written inside MergedBranchesPreview and BranchDeleteTarget and is also read back
// by read_merged_branch_base. remoteFingerprint is its only field marked omit_absent.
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

// The same table serves MergedBranchesPreview's candidates and the targets the readers accept, so
// a renamed key changes both. It mixes four treatments: omit_absent on the three optionals,
// defaulted on removeWorktree, omit_false on force, and no marker on name and oid.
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

// base is nullable here, while MergedBranchBase's own remoteFingerprint uses omit_absent. The
// candidates are BranchDeleteTarget records, described above.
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

// The words follow the enumerators' order, unmerged_commits then worktree_files, and the array
// size 2 equals ForceLoss's enumerator count.
template <>
struct json::Enum<model::ForceLoss> {
  static constexpr std::string_view name = "ForceLoss";
  static constexpr std::array<std::string_view, 2> words{"unmergedCommits", "worktreeFiles"};
};

// remote uses omit_absent, as in the target and result tables, while blocked is nullable.
// needsForce holds ForceLoss values, written as the words of the table above.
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

// deleted is an unmarked flag beside three nullable texts: error, warning and removedWorktreePath.
// Only remote uses omit_absent.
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

// Although this record is read as an argument, its optional message is nullable rather than
// omit_absent as in MergedBranchBase, BranchDeleteTarget and CreateWorktreeInput. The three flags
// carry no marker.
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

// There are two unmarked keys, store and tree. The record is written inside DiscardResult's undo
// and read back by the discard-undo readers, so both directions share these names.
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

// The three words follow the enumerator order soft, mixed and hard, and the array size 3 matches
// ResetMode's enumerator count.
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

// blocked and branch are nullable. changes is an unmarked uint32 here, unlike Worktree's optional
// changes, so this record carries a number, 0 by default.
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

// requestNumber is the only optional key and uses omit_absent. The four strings and newBranch are
// unmarked.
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
