#pragma once

// The composite answers of the repository view's read commands: a page of history, one commit in
// detail, what the commit form shows, a drafted commit message, the changes of the work against a
// base branch, the two sides of one file, the size of the work against a target branch, the files of
// a worktree, commit author avatars, the conflicts a pull request's merge would leave, and an opened
// repository.
//
// All of them are only written. Keys come out in the order declared; an absent optional value is
// written as null, never left out.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json/fwd.hpp>

#include "model/json/declare.hpp"
#include "model/repository.hpp"

namespace model {

// One page of the history, in git's order.
struct CommitPage {
  std::vector<Commit> commits;
  bool has_more = false;  // at least one more commit follows the page

  bool operator==(const CommitPage&) const = default;
};

struct CommitDetail {
  Commit commit;
  std::string body;  // the message after its first line, trimmed; empty for a one-line message
  std::vector<CommitFile> files;

  bool operator==(const CommitDetail&) const = default;
};

// What the commit form shows before a commit.
struct CommitContext {
  WorkingCopyStatus status;
  std::vector<CommitFileStat> staged_stats;
  std::vector<CommitFileStat> unstaged_stats;
  std::optional<GitIdentity> author;           // absent when git cannot tell it
  std::optional<std::string> author_error;     // why the author cannot be told
  std::optional<std::string> committer_error;  // why the committer cannot be told
  std::optional<CommitMessage> last_commit;    // absent while HEAD has no commit
  // Fingerprint of HEAD, branch and index; the commit is refused when it no longer matches.
  std::string snapshot;
  bool operation_in_progress = false;  // merge, rebase, cherry-pick or revert unfinished

  bool operator==(const CommitContext&) const = default;
};

// A commit message drafted by an agent.
struct CommitText {
  std::string subject;
  std::string body;

  bool operator==(const CommitText&) const = default;
};

// One file that differs between a base and the working tree.
struct BaseChange {
  std::string path;
  std::optional<std::string> original_path;
  ChangeKind kind = ChangeKind::modified;

  bool operator==(const BaseChange&) const = default;
};

struct BaseChanges {
  std::string branch;               // the branch compared with
  std::string base;                 // merge-base commit id
  std::vector<BaseChange> entries;  // sorted by path, byte order; untracked files included
  bool truncated = false;           // the untracked listing was cut at its size bound

  bool operator==(const BaseChanges&) const = default;
};

// The two sides of one file. Texts are absent when the file does not exist on that side, and
// whenever the file is binary or too large to show.
struct FileContents {
  std::optional<std::string> old_text;
  std::optional<std::string> new_text;
  bool binary = false;     // a side holds a NUL byte
  bool truncated = false;  // a side is larger than 4 MiB

  bool operator==(const FileContents&) const = default;
};

// How far the work has moved from a target branch.
struct TargetDiffStat {
  std::string base;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  std::uint64_t files = 0;
  bool truncated = false;  // some untracked files were not counted

  bool operator==(const TargetDiffStat&) const = default;
};

// The files of a worktree that the editor offers.
struct WorkingFileTree {
  std::vector<std::string> paths;
  bool truncated = false;

  bool operator==(const WorkingFileTree&) const = default;
};

struct AuthorAvatar {
  std::string email;
  std::string login;
  std::string url;

  bool operator==(const AuthorAvatar&) const = default;
};

// The paths a pull request's merge would leave in conflict, at most 200.
struct ConflictPreview {
  std::vector<std::string> files;
  bool truncated = false;  // more than 200 conflict

  bool operator==(const ConflictPreview&) const = default;
};

// An opened repository.
struct RepositoryInfo {
  std::string path;         // top folder of the opened worktree, as git reports it
  std::string main_path;    // folder holding the common ".git" folder, else `path`
  std::string common_path;  // git's common folder
  std::string name;         // display name of `path`
  HeadState head;

  bool operator==(const RepositoryInfo&) const = default;
};

// ---- JSON forms (instantiated once, in history.cpp) ----------------------------------------------

std::string to_json(const CommitPage& value);
std::string to_json(const CommitDetail& value);
std::string to_json(const CommitContext& value);
std::string to_json(const CommitText& value);
std::string to_json(const BaseChanges& value);
std::string to_json(const FileContents& value);
std::string to_json(const TargetDiffStat& value);
std::string to_json(const WorkingFileTree& value);
std::string to_json(const std::vector<AuthorAvatar>& value);
std::string to_json(const std::optional<ConflictPreview>& value);
std::string to_json(const RepositoryInfo& value);

boost::json::value to_json_value(const CommitPage& value);
boost::json::value to_json_value(const CommitDetail& value);
boost::json::value to_json_value(const CommitContext& value);
boost::json::value to_json_value(const CommitText& value);
boost::json::value to_json_value(const BaseChanges& value);
boost::json::value to_json_value(const FileContents& value);
boost::json::value to_json_value(const TargetDiffStat& value);
boost::json::value to_json_value(const WorkingFileTree& value);
boost::json::value to_json_value(const std::vector<AuthorAvatar>& value);
boost::json::value to_json_value(const std::optional<ConflictPreview>& value);
boost::json::value to_json_value(const RepositoryInfo& value);

}  // namespace model

// Read and written out of line: the tables live in history_codec.hpp, the reader and
// writer are built once, in history.cpp.
JSON_CODEC(model::CommitPage, record, "CommitPage");
JSON_CODEC(model::CommitDetail, record, "CommitDetail");
JSON_CODEC(model::CommitContext, record, "CommitContext");
JSON_CODEC(model::CommitText, record, "CommitText");
JSON_CODEC(model::BaseChange, record, "BaseChange");
JSON_CODEC(model::BaseChanges, record, "BaseChanges");
JSON_CODEC(model::FileContents, record, "FileContents");
JSON_CODEC(model::TargetDiffStat, record, "TargetDiffStat");
JSON_CODEC(model::WorkingFileTree, record, "WorkingFileTree");
JSON_CODEC(model::AuthorAvatar, record, "AuthorAvatar");
JSON_CODEC(model::ConflictPreview, record, "ConflictPreview");
JSON_CODEC(model::RepositoryInfo, record, "RepositoryInfo");

