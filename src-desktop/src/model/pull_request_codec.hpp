/*
 * Declares, as compile-time tables, how each pull request record is written key by key and how
 * each enum maps to its words. pull_request.cpp turns these tables into the built codecs,
 * including the out-of-line writers of PullRequest, PullRequestList, PullRequestDetail and
 * CommitRequests. A field tagged nullable is written as null when empty, the one tagged
 * omit_absent loses its key, and an untagged field is always written. Nested records, such as a
 * detail's pull request or a list's entries, are written through their own tables, so a key
 * renamed here changes every record that embeds it.
 */
#pragma once

// The JSON tables of pull_request.hpp's records: their keys in order, presence rules, spellings and
// tags. Only pull_request.cpp, which builds their readers and writers, and the tests that look at
// the tables include this; every other unit reads and writes these records through the codecs
// pull_request.hpp declares.

#include "model/pull_request.hpp"
#include "model/json/declare.hpp"

// The words follow enumerator order. ChecksState's three words match the first three words of
// CheckState, so the two types agree on passing, failing and pending.
template <>
struct json::Enum<model::ChecksState> {
  static constexpr std::string_view name = "ChecksState";
  static constexpr std::array<std::string_view, 3> words{"passing", "failing", "pending"};
};

template <>
struct json::Enum<model::ReviewDecision> {
  static constexpr std::string_view name = "ReviewDecision";
  static constexpr std::array<std::string_view, 3> words{"approved", "changes_requested", "review_required"};
};

template <>
struct json::Enum<model::Mergeability> {
  static constexpr std::string_view name = "Mergeability";
  static constexpr std::array<std::string_view, 2> words{"mergeable", "conflicting"};
};

template <>
struct json::Enum<model::FileViewedState> {
  static constexpr std::string_view name = "FileViewedState";
  static constexpr std::array<std::string_view, 3> words{"viewed", "unviewed", "dismissed"};
};

// Five words for one check; the extra words, skipped and neutral, exist only here and not in the
// overall ChecksState.
template <>
struct json::Enum<model::CheckState> {
  static constexpr std::string_view name = "CheckState";
  static constexpr std::array<std::string_view, 5> words{"passing", "failing", "pending", "skipped", "neutral"};
};

// Eight words in MergeBlockReason order; checking is last, so it sits in slot 7.
template <>
struct json::Enum<model::MergeBlockReason> {
  static constexpr std::string_view name = "MergeBlockReason";
  static constexpr std::array<std::string_view, 8> words{"conflicts",   "behind", "checks",  "review",
                                                         "discussions", "draft",  "blocked", "checking"};
};

// Every optional member is tagged nullable, so all nineteen keys appear in each written summary.
// For example, a pull request with no known author writes both author and authorAvatarUrl as null.
template <>
struct json::Record<model::PullRequest> {
  using T = model::PullRequest;
  static constexpr std::string_view name = "PullRequest";
  static constexpr auto fields = std::tuple{
      json::field("number", &T::number),
      json::field("title", &T::title),
      json::field("url", &T::url),
      json::field("state", &T::state),
      json::field("draft", &T::draft),
      json::field("headBranch", &T::head_branch),
      json::field("headOid", &T::head_oid, json::nullable),
      json::field("landedOid", &T::landed_oid, json::nullable),
      json::field("crossRepository", &T::cross_repository, json::nullable),
      json::field("baseBranch", &T::base_branch),
      json::field("author", &T::author, json::nullable),
      json::field("authorAvatarUrl", &T::author_avatar_url, json::nullable),
      json::field("checks", &T::checks, json::nullable),
      json::field("reviewDecision", &T::review_decision, json::nullable),
      json::field("mergeable", &T::mergeable, json::nullable),
      json::field("additions", &T::additions, json::nullable),
      json::field("deletions", &T::deletions, json::nullable),
      json::field("changedFiles", &T::changed_files, json::nullable),
      json::field("updatedAt", &T::updated_at),
  };
};

// forge and account are written through their own types' codecs. nextCursor is null on the last
// page, while incomplete is always written and is false on a full read.
template <>
struct json::Record<model::PullRequestList> {
  using T = model::PullRequestList;
  static constexpr std::string_view name = "PullRequestList";
  static constexpr auto fields = std::tuple{
      json::field("forge", &T::forge),
      json::field("account", &T::account),
      json::field("pullRequests", &T::pull_requests),
      json::field("nextCursor", &T::next_cursor, json::nullable),
      json::field("incomplete", &T::incomplete),
  };
};

// Both keys are plain and required, unlike in the creation input, where body may be missing.
template <>
struct json::Record<model::PullRequestText> {
  using T = model::PullRequestText;
  static constexpr std::string_view name = "PullRequestText";
  static constexpr auto fields = std::tuple{
      json::field("title", &T::title),
      json::field("body", &T::body),
  };
};

// parents is nullable, so a commit whose parents the forge did not give writes null, which is
// different from an empty array.
template <>
struct json::Record<model::PullRequestCommit> {
  using T = model::PullRequestCommit;
  static constexpr std::string_view name = "PullRequestCommit";
  static constexpr auto fields = std::tuple{
      json::field("oid", &T::oid),
      json::field("parents", &T::parents, json::nullable),
      json::field("subject", &T::subject),
      json::field("authorName", &T::author_name),
      json::field("authorEmail", &T::author_email, json::nullable),
      json::field("time", &T::time),
  };
};

// viewedState is the only key in these tables tagged omit_absent. A file from a forge that keeps
// no viewed marks has no viewedState key at all, while a file with a mark writes viewed, unviewed
// or dismissed.
template <>
struct json::Record<model::PullRequestFile> {
  using T = model::PullRequestFile;
  static constexpr std::string_view name = "PullRequestFile";
  static constexpr auto fields = std::tuple{
      json::field("path", &T::path),
      json::field("originalPath", &T::original_path, json::nullable),
      json::field("kind", &T::kind),
      json::field("additions", &T::additions),
      json::field("deletions", &T::deletions),
      json::field("viewedState", &T::viewed_state, json::omit_absent),
  };
};

template <>
struct json::Record<model::PullRequestCheck> {
  using T = model::PullRequestCheck;
  static constexpr std::string_view name = "PullRequestCheck";
  static constexpr auto fields = std::tuple{
      json::field("name", &T::name),
      json::field("group", &T::group, json::nullable),
      json::field("state", &T::state),
      json::field("url", &T::url, json::nullable),
      json::field("description", &T::description, json::nullable),
      json::field("required", &T::required, json::nullable),
  };
};

// state is written with ReviewState's words, which are declared with the conversation records.
template <>
struct json::Record<model::PullRequestReviewer> {
  using T = model::PullRequestReviewer;
  static constexpr std::string_view name = "PullRequestReviewer";
  static constexpr auto fields = std::tuple{
      json::field("login", &T::login),
      json::field("avatarUrl", &T::avatar_url, json::nullable),
      json::field("team", &T::team, json::nullable),
      json::field("isBot", &T::is_bot, json::nullable),
      json::field("state", &T::state, json::nullable),
  };
};

// approvedBy is not nullable, so a pull request with no approvers writes an empty array, while the
// counts and viewer flags may be null.
template <>
struct json::Record<model::PullRequestApprovals> {
  using T = model::PullRequestApprovals;
  static constexpr std::string_view name = "PullRequestApprovals";
  static constexpr auto fields = std::tuple{
      json::field("approved", &T::approved, json::nullable),
      json::field("approvalsRequired", &T::approvals_required, json::nullable),
      json::field("approvalsLeft", &T::approvals_left, json::nullable),
      json::field("approvedBy", &T::approved_by),
      json::field("viewerHasApproved", &T::viewer_has_approved, json::nullable),
      json::field("viewerCanApprove", &T::viewer_can_approve, json::nullable),
  };
};

// methods is always written as an array of MergeMethod words, which may be empty.
template <>
struct json::Record<model::PullRequestMergeInfo> {
  using T = model::PullRequestMergeInfo;
  static constexpr std::string_view name = "PullRequestMergeInfo";
  static constexpr auto fields = std::tuple{
      json::field("methods", &T::methods),
      json::field("defaultMethod", &T::default_method, json::nullable),
      json::field("viewerCanMerge", &T::viewer_can_merge, json::nullable),
      json::field("blocked", &T::blocked, json::nullable),
  };
};

// There are fifteen keys, and the first five are always written. Every part the forge clients did
// not provide, from headOid to patchUnavailable, is written as null rather than left out.
// pullRequest is written through the summary's table above.
template <>
struct json::Record<model::PullRequestDetail> {
  using T = model::PullRequestDetail;
  static constexpr std::string_view name = "PullRequestDetail";
  static constexpr auto fields = std::tuple{
      json::field("pullRequest", &T::pull_request),
      json::field("body", &T::body),
      json::field("commits", &T::commits),
      json::field("files", &T::files),
      json::field("patch", &T::patch),
      json::field("headOid", &T::head_oid, json::nullable),
      json::field("conversation", &T::conversation, json::nullable),
      json::field("approvals", &T::approvals, json::nullable),
      json::field("checks", &T::checks, json::nullable),
      json::field("checksTruncated", &T::checks_truncated, json::nullable),
      json::field("reviewers", &T::reviewers, json::nullable),
      json::field("merge", &T::merge, json::nullable),
      json::field("filesTruncated", &T::files_truncated, json::nullable),
      json::field("commitsTruncated", &T::commits_truncated, json::nullable),
      json::field("patchUnavailable", &T::patch_unavailable, json::nullable),
  };
};

// Just the entries and the truncated flag, both always written; the entries use the PullRequest
// table above.
template <>
struct json::Record<model::CommitRequests> {
  using T = model::CommitRequests;
  static constexpr std::string_view name = "CommitRequests";
  static constexpr auto fields = std::tuple{
      json::field("pullRequests", &T::pull_requests),
      json::field("truncated", &T::truncated),
  };
};
