/*
 * Each repository type gets its JSON shape from a specialization here. The json::Enum tables spell
 * each enumerator by its position. The json::Record tables pair camelCase keys with member
 * pointers, in the order the keys are written. The json::Union table names DiffTarget's tag key
 * and the word for each alternative. Records nest through their members' own tables: a status
 * writes its head through HeadState's table and its entries through StatusEntry's, and a commit
 * message writes its author through GitIdentity's. Every optional member carries json::nullable.
 */
#pragma once

// The JSON tables of repository.hpp's records: their keys in order, presence rules, spellings and
// tags. Only repository.cpp, which builds their readers and writers, and the tests that look at the
// tables include this; every other unit reads and writes these records through the codecs
// repository.hpp declares.

#include "model/repository.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<model::ChangeKind> {
  static constexpr std::string_view name = "ChangeKind";
  // change_kind_word indexes this array by the enumerator's value, so the order must match
  // ChangeKind's declaration exactly; the words keep the enumerators' underscores.
  static constexpr std::array<std::string_view, 9> words{"added",        "modified",  "deleted", "renamed", "copied",
                                                         "type_changed", "untracked", "ignored", "unmerged"};
};

template <>
struct json::Enum<model::WorkingFileError> {
  static constexpr std::string_view name = "WorkingFileError";
  // Unlike ChangeKind, this table spells a two-word value in camelCase:
  // WorkingFileError::too_large is written as the bare string "tooLarge".
  static constexpr std::array<std::string_view, 4> words{"io", "unsupported", "tooLarge", "conflict"};
};

template <>
struct json::Enum<model::DiffSide> {
  static constexpr std::string_view name = "DiffSide";
  // The same table serves a review thread's side in pull_request_conversation_codec.hpp.
  static constexpr std::array<std::string_view, 2> words{"left", "right"};
};

template <>
struct json::Record<model::HeadState> {
  using T = model::HeadState;
  static constexpr std::string_view name = "HeadState";
  // The counts are plain unsigned numbers; with no upstream, "upstream" is null, and ahead and
  // behind are still written.
  static constexpr auto fields = std::tuple{
      json::field("oid", &T::oid, json::nullable),
      json::field("branch", &T::branch, json::nullable),
      json::field("upstream", &T::upstream, json::nullable),
      json::field("upstreamGone", &T::upstream_gone),
      json::field("ahead", &T::ahead),
      json::field("behind", &T::behind),
      json::field("unpublished", &T::unpublished),
  };
};

template <>
struct json::Record<model::StatusEntry> {
  using T = model::StatusEntry;
  static constexpr std::string_view name = "StatusEntry";
  // Each side may be null on its own, e.g. a file changed only in the working tree writes
  // "staged": null, "unstaged": "modified".
  static constexpr auto fields = std::tuple{
      json::field("path", &T::path),
      json::field("originalPath", &T::original_path, json::nullable),
      json::field("staged", &T::staged, json::nullable),
      json::field("unstaged", &T::unstaged, json::nullable),
  };
};

template <>
struct json::Record<model::WorkingCopyStatus> {
  using T = model::WorkingCopyStatus;
  static constexpr std::string_view name = "WorkingCopyStatus";
  static constexpr auto fields = std::tuple{
      json::field("head", &T::head),
      json::field("entries", &T::entries),
  };
};

template <>
struct json::Record<model::Commit> {
  using T = model::Commit;
  static constexpr std::string_view name = "Commit";
  // The two times are written as whole seconds, and "parents" is an empty array for a root commit.
  static constexpr auto fields = std::tuple{
      json::field("oid", &T::oid),
      json::field("parents", &T::parents),
      json::field("authorName", &T::author_name),
      json::field("authorEmail", &T::author_email),
      json::field("authorTime", &T::author_time),
      json::field("committerName", &T::committer_name),
      json::field("committerEmail", &T::committer_email),
      json::field("commitTime", &T::commit_time),
      json::field("refs", &T::refs),
      json::field("subject", &T::subject),
  };
};

template <>
struct json::Record<model::CommitFile> {
  using T = model::CommitFile;
  static constexpr std::string_view name = "CommitFile";
  // A binary file writes both "additions" and "deletions" as null.
  static constexpr auto fields = std::tuple{
      json::field("path", &T::path),
      json::field("originalPath", &T::original_path, json::nullable),
      json::field("kind", &T::kind),
      json::field("additions", &T::additions, json::nullable),
      json::field("deletions", &T::deletions, json::nullable),
  };
};

template <>
struct json::Record<model::CommitFileStat> {
  using T = model::CommitFileStat;
  static constexpr std::string_view name = "CommitFileStat";
  // The key order follows this tuple, not the struct: "path" comes first although it is the
  // struct's last member.
  static constexpr auto fields = std::tuple{
      json::field("path", &T::path),
      json::field("additions", &T::additions, json::nullable),
      json::field("deletions", &T::deletions, json::nullable),
  };
};

template <>
struct json::Record<model::GitIdentity> {
  using T = model::GitIdentity;
  static constexpr std::string_view name = "GitIdentity";
  static constexpr auto fields = std::tuple{
      json::field("name", &T::name),
      json::field("email", &T::email),
  };
};

template <>
struct json::Record<model::CommitMessage> {
  using T = model::CommitMessage;
  static constexpr std::string_view name = "CommitMessage";
  static constexpr auto fields = std::tuple{
      json::field("subject", &T::subject),
      json::field("body", &T::body),
      json::field("author", &T::author),
  };
};

template <>
struct json::Record<model::CommitInput> {
  using T = model::CommitInput;
  static constexpr std::string_view name = "CommitInput";
  // A null "author" stands for the configured identity; "snapshot" must carry the token the user
  // reviewed, or the commit is refused.
  static constexpr auto fields = std::tuple{
      json::field("subject", &T::subject),
      json::field("body", &T::body),
      json::field("amend", &T::amend),
      json::field("signOff", &T::sign_off),
      json::field("snapshot", &T::snapshot),
      json::field("author", &T::author, json::nullable),
  };
};

template <>
struct json::Record<model::FileDiff> {
  using T = model::FileDiff;
  static constexpr std::string_view name = "FileDiff";
  static constexpr auto fields = std::tuple{
      json::field("patch", &T::patch),
      json::field("binary", &T::binary),
  };
};

template <>
struct json::Record<model::DiffTargetCommit> {
  using T = model::DiffTargetCommit;
  static constexpr std::string_view name = "DiffTargetCommit";
  // A null "parent" leaves the comparison base to the reader of the target.
  static constexpr auto fields = std::tuple{
      json::field("oid", &T::oid),
      json::field("parent", &T::parent, json::nullable),
      json::field("path", &T::path),
  };
};

template <>
struct json::Record<model::DiffTargetStaged> {
  using T = model::DiffTargetStaged;
  static constexpr std::string_view name = "DiffTargetStaged";
  static constexpr auto fields = std::tuple{json::field("path", &T::path)};
};

template <>
struct json::Record<model::DiffTargetUnstaged> {
  using T = model::DiffTargetUnstaged;
  static constexpr std::string_view name = "DiffTargetUnstaged";
  static constexpr auto fields = std::tuple{json::field("path", &T::path)};
};

template <>
struct json::Record<model::DiffTargetUntracked> {
  using T = model::DiffTargetUntracked;
  static constexpr std::string_view name = "DiffTargetUntracked";
  static constexpr auto fields = std::tuple{json::field("path", &T::path)};
};

template <>
struct json::Record<model::DiffTargetBase> {
  using T = model::DiffTargetBase;
  static constexpr std::string_view name = "DiffTargetBase";
  static constexpr auto fields = std::tuple{
      json::field("path", &T::path),
      json::field("base", &T::base, json::nullable),
  };
};

template <>
struct json::Union<model::DiffTarget> {
  static constexpr std::string_view name = "DiffTarget";
  static constexpr std::string_view tag = "kind";
  // The tag sits in the same object as the alternative's own keys, and the words follow the
  // variant's alternatives in order. For example, {"kind":"base","path":"a.cpp","base":null} reads
  // a DiffTargetBase with no base, so it compares against the merge base with the default branch.
  static constexpr std::array<std::string_view, 5> words{"commit", "staged", "unstaged", "untracked", "base"};
};

template <>
struct json::Record<model::WorkingFile> {
  using T = model::WorkingFile;
  static constexpr std::string_view name = "WorkingFile";
  // WorkingFile is both written to the editor and read back from it, with "revision" passed
  // through unchanged as an opaque token.
  static constexpr auto fields = std::tuple{
      json::field("path", &T::path),
      json::field("content", &T::content),
      json::field("revision", &T::revision),
  };
};
