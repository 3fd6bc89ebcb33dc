#pragma once

// How a repository's state crosses the command boundary: the status of a working copy, commits and
// their files, identities, what the user commits, one file's diff and what it compares, a working
// file held by the editor and the reasons an editor operation fails, and the side of a diff line.
//
// Absent optional values are written as null; no key is ever left out. Only CommitInput,
// GitIdentity, WorkingFile, DiffTarget and DiffSide are ever read.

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

namespace model {

// How one file changed.
enum class ChangeKind : std::uint8_t {
  added,
  modified,
  deleted,
  renamed,  // the entry's original path names where it came from
  copied,
  type_changed,  // e.g. between a regular file and a symbolic link
  untracked,
  ignored,
  unmerged,  // in conflict
};

// Where HEAD stands in one worktree.
struct HeadState {
  std::optional<std::string> oid;     // absent before the first commit
  std::optional<std::string> branch;  // absent while HEAD is detached
  std::optional<std::string> upstream;
  // An upstream is configured but git gives no ahead/behind counts: it no longer exists.
  bool upstream_gone = false;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  // No live upstream, and HEAD holds a commit that no remote-tracking branch contains.
  bool unpublished = false;

  bool operator==(const HeadState&) const = default;
};

// One path that differs from HEAD or is untracked.
struct StatusEntry {
  std::string path;
  std::optional<std::string> original_path;  // renames and copies
  std::optional<ChangeKind> staged;          // index against HEAD
  std::optional<ChangeKind> unstaged;        // working tree against the index

  bool operator==(const StatusEntry&) const = default;
};

struct WorkingCopyStatus {
  HeadState head;
  std::vector<StatusEntry> entries;  // in git's order

  bool operator==(const WorkingCopyStatus&) const = default;
};

struct Commit {
  std::string oid;
  std::vector<std::string> parents;  // first parent first; empty for a root commit
  std::string author_name;
  std::string author_email;
  std::int64_t author_time = 0;  // seconds since 1970, UTC
  std::string committer_name;
  std::string committer_email;
  std::int64_t commit_time = 0;
  std::vector<std::string> refs;  // git's full-form decorations, in git's order
  std::string subject;

  bool operator==(const Commit&) const = default;
};

// One file a commit (or another change set) touches. The counts are both present or both absent
// (binary files).
struct CommitFile {
  std::string path;
  std::optional<std::string> original_path;
  ChangeKind kind = ChangeKind::modified;
  std::optional<std::uint32_t> additions;
  std::optional<std::uint32_t> deletions;

  bool operator==(const CommitFile&) const = default;
};

// Line counts of one file of a pending commit; 64-bit, unlike CommitFile.
struct CommitFileStat {
  std::optional<std::uint64_t> additions;
  std::optional<std::uint64_t> deletions;
  std::string path;

  bool operator==(const CommitFileStat&) const = default;
};

struct GitIdentity {
  std::string name;
  std::string email;

  bool operator==(const GitIdentity&) const = default;
};

// The message and author of the commit HEAD points to.
struct CommitMessage {
  std::string subject;
  std::string body;
  GitIdentity author;

  bool operator==(const CommitMessage&) const = default;
};

// What the user asks to commit.
struct CommitInput {
  std::string subject;
  std::string body;
  bool amend = false;
  bool sign_off = false;
  // The commit context's snapshot the user reviewed; the commit is refused when it no longer holds.
  std::string snapshot;
  std::optional<GitIdentity> author;  // absent: the configured identity

  bool operator==(const CommitInput&) const = default;
};

struct FileDiff {
  std::string patch;    // UTF-8, invalid bytes replaced
  bool binary = false;  // a "Binary files ... differ" line: no hunks

  bool operator==(const FileDiff&) const = default;
};

// What a file diff compares.
struct DiffTargetCommit {
  std::string oid;
  std::optional<std::string> parent;  // compared with this commit when given
  std::string path;
  bool operator==(const DiffTargetCommit&) const = default;
};
struct DiffTargetStaged {
  std::string path;
  bool operator==(const DiffTargetStaged&) const = default;
};
struct DiffTargetUnstaged {
  std::string path;
  bool operator==(const DiffTargetUnstaged&) const = default;
};
struct DiffTargetUntracked {
  std::string path;
  bool operator==(const DiffTargetUntracked&) const = default;
};
// The working-tree file against a base commit, by default the merge base of HEAD with the default
// branch.
struct DiffTargetBase {
  std::string path;
  std::optional<std::string> base;
  bool operator==(const DiffTargetBase&) const = default;
};
struct DiffTarget : std::variant<DiffTargetCommit, DiffTargetStaged, DiffTargetUnstaged, DiffTargetUntracked,
                                 DiffTargetBase> {
  using variant::variant;
};

// A text file of a worktree as the editor holds it.
struct WorkingFile {
  std::string path;
  std::string content;   // valid UTF-8
  std::string revision;  // opaque token of the file's state

  bool operator==(const WorkingFile&) const = default;
};

// Why an editor operation on a working file failed; written as a bare JSON string.
enum class WorkingFileError : std::uint8_t { io, unsupported, too_large, conflict };

enum class DiffSide : std::uint8_t { left, right };

// ---- JSON forms (instantiated once, in repository.cpp) -------------------------------------------

std::string to_json(const WorkingCopyStatus& status);
std::string to_json(const HeadState& head);
std::string to_json(const Commit& commit);
std::string to_json(const CommitFile& file);
std::string to_json(const CommitFileStat& stat);
std::string to_json(const GitIdentity& identity);
std::string to_json(const CommitMessage& message);
std::string to_json(const FileDiff& diff);
std::string to_json(const WorkingFile& file);
std::string to_json(const WorkingFileError& error);
std::string to_json(const DiffSide& side);
std::string to_json(const ChangeKind& kind);

boost::json::value to_json_value(const WorkingCopyStatus& status);
boost::json::value to_json_value(const HeadState& head);
boost::json::value to_json_value(const Commit& commit);
boost::json::value to_json_value(const CommitFile& file);
boost::json::value to_json_value(const FileDiff& diff);
boost::json::value to_json_value(const WorkingFile& file);
boost::json::value to_json_value(const WorkingFileError& error);

// Readers of the records that arrive as arguments.
std::expected<CommitInput, json::Error> read_commit_input(const boost::json::value& value);
std::expected<GitIdentity, json::Error> read_git_identity(const boost::json::value& value);
std::expected<WorkingFile, json::Error> read_working_file(const boost::json::value& value);
std::expected<DiffTarget, json::Error> read_diff_target(const boost::json::value& value);
std::expected<DiffSide, json::Error> read_diff_side(const boost::json::value& value);
// The same from JSON text (stored records, tests).
std::expected<CommitInput, json::Error> read_commit_input(std::string_view text);
std::expected<DiffTarget, json::Error> read_diff_target(std::string_view text);

// The spelling of a change kind ("type_changed", ...).
std::string_view change_kind_word(ChangeKind kind);

}  // namespace model

// Read and written out of line: the tables live in repository_codec.hpp, the reader and
// writer are built once, in repository.cpp.
JSON_CODEC(model::ChangeKind, enumeration, "ChangeKind");
JSON_CODEC(model::WorkingFileError, enumeration, "WorkingFileError");
JSON_CODEC(model::DiffSide, enumeration, "DiffSide");
JSON_CODEC(model::HeadState, record, "HeadState");
JSON_CODEC(model::StatusEntry, record, "StatusEntry");
JSON_CODEC(model::WorkingCopyStatus, record, "WorkingCopyStatus");
JSON_CODEC(model::Commit, record, "Commit");
JSON_CODEC(model::CommitFile, record, "CommitFile");
JSON_CODEC(model::CommitFileStat, record, "CommitFileStat");
JSON_CODEC(model::GitIdentity, record, "GitIdentity");
JSON_CODEC(model::CommitMessage, record, "CommitMessage");
JSON_CODEC(model::CommitInput, record, "CommitInput");
JSON_CODEC(model::FileDiff, record, "FileDiff");
JSON_CODEC(model::DiffTargetCommit, record, "DiffTargetCommit");
JSON_CODEC(model::DiffTargetStaged, record, "DiffTargetStaged");
JSON_CODEC(model::DiffTargetUnstaged, record, "DiffTargetUnstaged");
JSON_CODEC(model::DiffTargetUntracked, record, "DiffTargetUntracked");
JSON_CODEC(model::DiffTargetBase, record, "DiffTargetBase");
JSON_CODEC(model::DiffTarget, internal_union, "DiffTarget");
JSON_CODEC(model::WorkingFile, record, "WorkingFile");

