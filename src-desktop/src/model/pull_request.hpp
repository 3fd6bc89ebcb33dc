#pragma once

// Pull requests (merge requests on GitLab) as they reach the front end: the summary of one, a page
// of them, the full detail of one (commits, changed files, patch, checks, reviewers, approvals, merge
// information and the conversation), a drafted title and description, and the pull requests that
// contain a commit. The forge clients fill them; only the state and merge-method words are ever
// read (pull_request_state.hpp).
//
// Keys are written in declaration order; an absent optional value is written as null, except a
// changed file's viewed mark, whose key is left out when the forge keeps none. No key of the summary
// is ever left out. The large records are built and written once, in pull_request.cpp.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/fwd.hpp>

#include "model/forge.hpp"
#include "model/json/declare.hpp"
#include "model/pull_request_conversation.hpp"
#include "model/pull_request_state.hpp"
#include "model/repository.hpp"

namespace model {

// The overall result of the head commit's status checks.
enum class ChecksState : std::uint8_t { passing, failing, pending };
// The forge's verdict over the reviews.
enum class ReviewDecision : std::uint8_t { approved, changes_requested, review_required };
enum class Mergeability : std::uint8_t { mergeable, conflicting };

// One pull request as lists and details show it.
struct PullRequest {
  std::uint64_t number = 0;
  std::string title;
  std::string url;  // its web page
  PullRequestState state = PullRequestState::open;
  bool draft = false;
  std::string head_branch;
  std::optional<std::string> head_oid;
  std::optional<std::string> landed_oid;  // the commit merging produced, once merged
  std::optional<bool> cross_repository;   // the head branch lives in a fork
  std::string base_branch;
  std::optional<std::string> author;  // login
  std::optional<std::string> author_avatar_url;
  std::optional<ChecksState> checks;
  std::optional<ReviewDecision> review_decision;
  std::optional<Mergeability> mergeable;  // null when the forge does not say
  std::optional<std::uint32_t> additions;
  std::optional<std::uint32_t> deletions;
  std::optional<std::uint32_t> changed_files;
  std::string updated_at;  // as the forge wrote it

  bool operator==(const PullRequest&) const = default;
};

// One page of a repository's pull requests.
struct PullRequestList {
  ForgeRemote forge;
  ForgeAccount account;  // the account the page was read with
  std::vector<PullRequest> pull_requests;
  std::optional<std::string> next_cursor;  // null on the last page

  PullRequestList();
  PullRequestList(const PullRequestList&);
  PullRequestList(PullRequestList&&) noexcept;
  PullRequestList& operator=(const PullRequestList&);
  PullRequestList& operator=(PullRequestList&&) noexcept;
  ~PullRequestList();
  bool operator==(const PullRequestList&) const;
};

// A drafted title and description.
struct PullRequestText {
  std::string title;
  std::string body;

  bool operator==(const PullRequestText&) const = default;
};

struct PullRequestCommit {
  std::string oid;
  std::optional<std::vector<std::string>> parents;  // null when the forge gave none
  std::string subject;                              // first line of the message
  std::string author_name;
  std::optional<std::string> author_email;
  std::string time;  // as the forge wrote it

  bool operator==(const PullRequestCommit&) const = default;
};

// The signed-in account's viewed mark of a changed file; "dismissed": viewed, then changed since.
enum class FileViewedState : std::uint8_t { viewed, unviewed, dismissed };

struct PullRequestFile {
  std::string path;                          // in the head
  std::optional<std::string> original_path;  // before a rename or copy
  ChangeKind kind = ChangeKind::modified;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  std::optional<FileViewedState> viewed_state;  // left out when the forge keeps no mark

  bool operator==(const PullRequestFile&) const = default;
};

enum class CheckState : std::uint8_t { passing, failing, pending, skipped, neutral };

// One status check of the head commit.
struct PullRequestCheck {
  std::string name;
  std::optional<std::string> group;
  CheckState state = CheckState::pending;
  std::optional<std::string> url;
  std::optional<std::string> description;
  std::optional<bool> required;  // required before merging

  bool operator==(const PullRequestCheck&) const = default;
};

// A requested reviewer, or one who reviewed.
struct PullRequestReviewer {
  std::string login;  // or a reviewing team's name
  std::optional<std::string> avatar_url;
  std::optional<bool> team;
  std::optional<bool> is_bot;
  std::optional<ReviewState> state;  // null while a requested review is outstanding

  bool operator==(const PullRequestReviewer&) const = default;
};

struct PullRequestApprovals {
  std::optional<bool> approved;
  std::optional<std::uint64_t> approvals_required;
  std::optional<std::uint64_t> approvals_left;
  std::vector<std::string> approved_by;  // logins
  std::optional<bool> viewer_has_approved;
  std::optional<bool> viewer_can_approve;

  bool operator==(const PullRequestApprovals&) const = default;
};

// Why merging is blocked now: the branches conflict; the head is behind the base; checks have not
// passed; reviews are missing; discussions are unresolved; it is a draft; blocked for another
// reason; the forge is still computing whether it can merge.
enum class MergeBlockReason : std::uint8_t { conflicts, behind, checks, review, discussions, draft, blocked, checking };

struct PullRequestMergeInfo {
  std::vector<MergeMethod> methods;  // the methods the repository allows
  std::optional<MergeMethod> default_method;
  std::optional<bool> viewer_can_merge;
  std::optional<MergeBlockReason> blocked;  // null when nothing blocks it

  bool operator==(const PullRequestMergeInfo&) const = default;
};

// Everything about one pull request. Each part the forge clients did not provide is null.
struct PullRequestDetail {
  PullRequest pull_request;
  std::string body;
  std::vector<PullRequestCommit> commits;
  std::vector<PullRequestFile> files;
  std::string patch;  // the combined diff
  std::optional<std::string> head_oid;  // the head commit the detail describes
  std::optional<PullRequestConversation> conversation;
  std::optional<PullRequestApprovals> approvals;
  std::optional<std::vector<PullRequestCheck>> checks;
  std::optional<bool> checks_truncated;
  std::optional<std::vector<PullRequestReviewer>> reviewers;
  std::optional<PullRequestMergeInfo> merge;
  std::optional<bool> files_truncated;
  std::optional<bool> commits_truncated;
  std::optional<bool> patch_unavailable;

  PullRequestDetail();
  PullRequestDetail(const PullRequestDetail&);
  PullRequestDetail(PullRequestDetail&&) noexcept;
  PullRequestDetail& operator=(const PullRequestDetail&);
  PullRequestDetail& operator=(PullRequestDetail&&) noexcept;
  ~PullRequestDetail();
  bool operator==(const PullRequestDetail&) const;
};

// The pull requests of the repository's forge that contain one commit.
struct CommitRequests {
  std::vector<PullRequest> pull_requests;
  bool truncated = false;  // the forge reported further results

  CommitRequests();
  CommitRequests(const CommitRequests&);
  CommitRequests(CommitRequests&&) noexcept;
  CommitRequests& operator=(const CommitRequests&);
  CommitRequests& operator=(CommitRequests&&) noexcept;
  ~CommitRequests();
  bool operator==(const CommitRequests&) const;
};

std::string to_json(ChecksState value);
std::string to_json(ReviewDecision value);
std::string to_json(Mergeability value);
std::string to_json(FileViewedState value);
std::string to_json(CheckState value);
std::string to_json(MergeBlockReason value);
std::string to_json(const PullRequest& value);
std::string to_json(const PullRequestList& value);
std::string to_json(const PullRequestText& value);
std::string to_json(const PullRequestCommit& value);
std::string to_json(const PullRequestFile& value);
std::string to_json(const PullRequestCheck& value);
std::string to_json(const PullRequestReviewer& value);
std::string to_json(const PullRequestApprovals& value);
std::string to_json(const PullRequestMergeInfo& value);
std::string to_json(const PullRequestDetail& value);
std::string to_json(const CommitRequests& value);
boost::json::value to_json_value(const PullRequest& value);
boost::json::value to_json_value(const PullRequestList& value);
boost::json::value to_json_value(const PullRequestText& value);
boost::json::value to_json_value(const PullRequestDetail& value);
boost::json::value to_json_value(const CommitRequests& value);

}  // namespace model

// Built once, in pull_request.cpp: lists of summaries travel through many units (pages, commit
// look-ups, the avatar cache).
extern template class std::vector<model::PullRequest>;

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

template <>
struct json::Enum<model::CheckState> {
  static constexpr std::string_view name = "CheckState";
  static constexpr std::array<std::string_view, 5> words{"passing", "failing", "pending", "skipped", "neutral"};
};

template <>
struct json::Enum<model::MergeBlockReason> {
  static constexpr std::string_view name = "MergeBlockReason";
  static constexpr std::array<std::string_view, 8> words{"conflicts",   "behind", "checks",  "review",
                                                         "discussions", "draft",  "blocked", "checking"};
};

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

template <>
struct json::Record<model::PullRequestList> {
  using T = model::PullRequestList;
  static constexpr std::string_view name = "PullRequestList";
  static constexpr auto fields = std::tuple{
      json::field("forge", &T::forge),
      json::field("account", &T::account),
      json::field("pullRequests", &T::pull_requests),
      json::field("nextCursor", &T::next_cursor, json::nullable),
  };
};

template <>
struct json::Record<model::PullRequestText> {
  using T = model::PullRequestText;
  static constexpr std::string_view name = "PullRequestText";
  static constexpr auto fields = std::tuple{
      json::field("title", &T::title),
      json::field("body", &T::body),
  };
};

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

template <>
struct json::Record<model::CommitRequests> {
  using T = model::CommitRequests;
  static constexpr std::string_view name = "CommitRequests";
  static constexpr auto fields = std::tuple{
      json::field("pullRequests", &T::pull_requests),
      json::field("truncated", &T::truncated),
  };
};

// Written out of line (pull_request.cpp), so that a command answering one of these does not
// instantiate the whole model's writer again.
template <>
struct json::Codec<model::PullRequest> {
  static constexpr json::Kinds kinds = json::kind_bit(json::Kind::object);
  static std::string expected() { return "struct PullRequest"; }
  static void write(json::Writer& w, const model::PullRequest& value);
};

template <>
struct json::Codec<model::PullRequestList> {
  static constexpr json::Kinds kinds = json::kind_bit(json::Kind::object);
  static std::string expected() { return "struct PullRequestList"; }
  static void write(json::Writer& w, const model::PullRequestList& value);
};

template <>
struct json::Codec<model::PullRequestDetail> {
  static constexpr json::Kinds kinds = json::kind_bit(json::Kind::object);
  static std::string expected() { return "struct PullRequestDetail"; }
  static void write(json::Writer& w, const model::PullRequestDetail& value);
};

template <>
struct json::Codec<model::CommitRequests> {
  static constexpr json::Kinds kinds = json::kind_bit(json::Kind::object);
  static std::string expected() { return "struct CommitRequests"; }
  static void write(json::Writer& w, const model::CommitRequests& value);
};
