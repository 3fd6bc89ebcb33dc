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
  // Counts as the forge gave them, up to 2^53 - 1 (what the window holds exactly).
  std::optional<std::uint64_t> additions;
  std::optional<std::uint64_t> deletions;
  std::optional<std::uint64_t> changed_files;
  std::string updated_at;  // as the forge wrote it

  bool operator==(const PullRequest&) const = default;
};

// One page of a repository's pull requests.
struct PullRequestList {
  ForgeRemote forge;
  ForgeAccount account;  // the account the page was read with
  std::vector<PullRequest> pull_requests;
  std::optional<std::string> next_cursor;  // null on the last page
  // The forge sent more than is shown: more entries than were asked for, entries or values that
  // could not be read, or a next page that would repeat this one.
  bool incomplete = false;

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

// Read and written out of line: the tables live in pull_request_codec.hpp, the reader and
// writer are built once, in pull_request.cpp.
JSON_CODEC(model::ChecksState, enumeration, "ChecksState");
JSON_CODEC(model::ReviewDecision, enumeration, "ReviewDecision");
JSON_CODEC(model::Mergeability, enumeration, "Mergeability");
JSON_CODEC(model::FileViewedState, enumeration, "FileViewedState");
JSON_CODEC(model::CheckState, enumeration, "CheckState");
JSON_CODEC(model::MergeBlockReason, enumeration, "MergeBlockReason");
JSON_CODEC(model::PullRequestText, record, "PullRequestText");
JSON_CODEC(model::PullRequestCommit, record, "PullRequestCommit");
JSON_CODEC(model::PullRequestFile, record, "PullRequestFile");
JSON_CODEC(model::PullRequestCheck, record, "PullRequestCheck");
JSON_CODEC(model::PullRequestReviewer, record, "PullRequestReviewer");
JSON_CODEC(model::PullRequestApprovals, record, "PullRequestApprovals");
JSON_CODEC(model::PullRequestMergeInfo, record, "PullRequestMergeInfo");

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
