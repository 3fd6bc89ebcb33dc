/*
 * Specialises json::Record for each history answer, pairing a name with a tuple of json::field
 * entries that map a camelCase JSON key to a member. Keys are written in tuple order. Every
 * optional field here carries json::nullable, so an empty one comes out as null. Members whose
 * types come from repository.hpp, such as Commit or HeadState, are written through their own
 * codecs.
 */
#pragma once

// The JSON tables of history.hpp's records: their keys in order, presence rules, spellings and
// tags. Only history.cpp, which builds their readers and writers, and the tests that look at the
// tables include this; every other unit reads and writes these records through the codecs
// history.hpp declares.

#include "model/history.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Record<model::CommitPage> {
  using T = model::CommitPage;
  static constexpr std::string_view name = "CommitPage";
  // hasMore is always written, as false when no commit follows the page.
  static constexpr auto fields = std::tuple{
      json::field("commits", &T::commits),
      json::field("hasMore", &T::has_more),
  };
};

template <>
struct json::Record<model::CommitDetail> {
  using T = model::CommitDetail;
  static constexpr std::string_view name = "CommitDetail";
  static constexpr auto fields = std::tuple{
      json::field("commit", &T::commit),
      json::field("body", &T::body),
      json::field("files", &T::files),
  };
};

template <>
struct json::Record<model::CommitContext> {
  using T = model::CommitContext;
  static constexpr std::string_view name = "CommitContext";
  // Nine keys, four of them nullable optionals (author through lastCommit), so a repository whose
  // HEAD has no commit writes "lastCommit": null rather than dropping the key.
  static constexpr auto fields = std::tuple{
      json::field("status", &T::status),
      json::field("stagedStats", &T::staged_stats),
      json::field("unstagedStats", &T::unstaged_stats),
      json::field("author", &T::author, json::nullable),
      json::field("authorError", &T::author_error, json::nullable),
      json::field("committerError", &T::committer_error, json::nullable),
      json::field("lastCommit", &T::last_commit, json::nullable),
      json::field("snapshot", &T::snapshot),
      json::field("operationInProgress", &T::operation_in_progress),
  };
};

template <>
struct json::Record<model::CommitText> {
  using T = model::CommitText;
  static constexpr std::string_view name = "CommitText";
  // Subject and body are written as two separate keys; nothing joins them here.
  static constexpr auto fields = std::tuple{
      json::field("subject", &T::subject),
      json::field("body", &T::body),
  };
};

template <>
struct json::Record<model::BaseChange> {
  using T = model::BaseChange;
  static constexpr std::string_view name = "BaseChange";
  // originalPath is null for an entry that has no earlier path.
  static constexpr auto fields = std::tuple{
      json::field("path", &T::path),
      json::field("originalPath", &T::original_path, json::nullable),
      json::field("kind", &T::kind),
  };
};

template <>
struct json::Record<model::BaseChanges> {
  using T = model::BaseChanges;
  static constexpr std::string_view name = "BaseChanges";
  static constexpr auto fields = std::tuple{
      json::field("branch", &T::branch),
      json::field("base", &T::base),
      json::field("entries", &T::entries),
      json::field("truncated", &T::truncated),
  };
};

template <>
struct json::Record<model::FileContents> {
  using T = model::FileContents;
  static constexpr std::string_view name = "FileContents";
  // The keys are "old" and "new", not the member names. A side that does not exist, is binary or
  // is over the size bound is written as null.
  static constexpr auto fields = std::tuple{
      json::field("old", &T::old_text, json::nullable),
      json::field("new", &T::new_text, json::nullable),
      json::field("binary", &T::binary),
      json::field("truncated", &T::truncated),
  };
};

template <>
struct json::Record<model::TargetDiffStat> {
  using T = model::TargetDiffStat;
  static constexpr std::string_view name = "TargetDiffStat";
  static constexpr auto fields = std::tuple{
      json::field("base", &T::base),   json::field("additions", &T::additions), json::field("deletions", &T::deletions),
      json::field("files", &T::files), json::field("truncated", &T::truncated),
  };
};

template <>
struct json::Record<model::WorkingFileTree> {
  using T = model::WorkingFileTree;
  static constexpr std::string_view name = "WorkingFileTree";
  static constexpr auto fields = std::tuple{
      json::field("paths", &T::paths),
      json::field("truncated", &T::truncated),
  };
};

template <>
struct json::Record<model::AuthorAvatar> {
  using T = model::AuthorAvatar;
  static constexpr std::string_view name = "AuthorAvatar";
  static constexpr auto fields = std::tuple{
      json::field("email", &T::email),
      json::field("login", &T::login),
      json::field("url", &T::url),
  };
};

template <>
struct json::Record<model::ConflictPreview> {
  using T = model::ConflictPreview;
  static constexpr std::string_view name = "ConflictPreview";
  // With no conflicts this writes {"files":[],"truncated":false}; the whole answer becomes null
  // only through the optional that to_json takes.
  static constexpr auto fields = std::tuple{
      json::field("files", &T::files),
      json::field("truncated", &T::truncated),
  };
};

template <>
struct json::Record<model::RepositoryInfo> {
  using T = model::RepositoryInfo;
  static constexpr std::string_view name = "RepositoryInfo";
  // head goes through HeadState's own codec, and mainPath repeats path when no other folder holds
  // the common .git folder.
  static constexpr auto fields = std::tuple{
      json::field("path", &T::path), json::field("mainPath", &T::main_path), json::field("commonPath", &T::common_path),
      json::field("name", &T::name), json::field("head", &T::head),
  };
};
