#pragma once

// The four review actions on a pull request: submitting a review with a verdict and line comments,
// posting a comment or a reply in a thread, resolving or reopening a thread, and marking a changed
// file as viewed. Their inputs are read from a command's "input" argument; their failures are
// written as a bare code word, except a review's, which is an object with "code" and, when line
// comments were posted one at a time and one of them failed, how many stood before it ("posted").
//
// Optional keys read null and a missing key alike; the review's defaulted "body" and "comments" take
// their defaults when missing and refuse null. Whether an input's values are acceptable (lengths,
// blank bodies, line ranges) is the forge clients' check, not the reader's.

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
#include "model/repository.hpp"

namespace model {

enum class ReviewVerdict : std::uint8_t { comment, approve, request_changes };

// A comment on a line, or a range of lines, of the diff, posted with a review.
struct ReviewLineComment {
  std::string path;                     // after the change
  std::optional<std::string> old_path;  // before a move; absent when the path did not change
  DiffSide side = DiffSide::right;      // the side `line` lies on
  std::uint32_t line = 0;               // counted from 1; the last line of a range
  std::optional<std::uint32_t> start_line;
  std::optional<DiffSide> start_side;         // absent: the same side as `side`
  std::optional<std::uint32_t> paired_line;  // the same line on the other side, for an unchanged line
  std::string body;

  bool operator==(const ReviewLineComment&) const = default;
};

struct PullRequestReviewInput {
  std::uint64_t number = 0;
  std::string url;
  std::string head_oid;  // the head the review was written against
  std::string account_login;
  ReviewVerdict verdict = ReviewVerdict::comment;
  std::string body;                         // missing: empty
  std::vector<ReviewLineComment> comments;  // missing: none

  bool operator==(const PullRequestReviewInput&) const = default;
};

struct PullRequestCommentInput {
  std::uint64_t number = 0;
  std::string url;
  std::string account_login;
  std::string body;
  std::optional<std::string> thread_id;  // absent: a top-level comment

  bool operator==(const PullRequestCommentInput&) const = default;
};

// `resolved` false reopens the thread.
struct PullRequestThreadResolveInput {
  std::uint64_t number = 0;
  std::string url;
  std::string account_login;
  std::string thread_id;
  bool resolved = false;

  bool operator==(const PullRequestThreadResolveInput&) const = default;
};

// `viewed` false clears the mark.
struct PullRequestFileViewedInput {
  std::uint64_t number = 0;
  std::string url;
  std::string account_login;
  std::string path;
  bool viewed = false;

  bool operator==(const PullRequestFileViewedInput&) const = default;
};

// Shared meanings: see pull_request_actions.hpp. "verdict_unavailable": the forge offers no such
// verdict; "invalid_body": a comment's text is empty, white space or too long; "thread_unavailable":
// the thread cannot be found or answered, or its id is empty or too long; "unsupported": the forge
// keeps no viewed marks; "rejected": the forge rejected the write.
enum class PullRequestReviewCode : std::uint8_t {
  authentication,
  forbidden,
  context_changed,
  head_changed,
  not_open,
  invalid_input,
  verdict_unavailable,
  rate_limited,
  rejected,
  failed,
  outcome_unknown,
};

struct PullRequestReviewError {
  PullRequestReviewCode code = PullRequestReviewCode::failed;
  // Line comments posted before the one that failed, when they are posted one at a time.
  std::optional<std::uint32_t> posted;

  bool operator==(const PullRequestReviewError&) const = default;
};

enum class PullRequestCommentError : std::uint8_t {
  authentication,
  forbidden,
  context_changed,
  invalid_body,
  thread_unavailable,
  rate_limited,
  rejected,
  failed,
  outcome_unknown,
};

enum class PullRequestThreadResolveError : std::uint8_t {
  authentication,
  forbidden,
  context_changed,
  thread_unavailable,
  rate_limited,
  rejected,
  failed,
  outcome_unknown,
};

enum class PullRequestFileViewedError : std::uint8_t {
  authentication,
  forbidden,
  context_changed,
  unsupported,
  rate_limited,
  rejected,
  failed,
  outcome_unknown,
};

std::string to_json(ReviewVerdict value);
std::string to_json(const PullRequestReviewError& value);
boost::json::value to_json_value(const PullRequestReviewError& value);
std::string to_json(PullRequestCommentError value);
std::string to_json(PullRequestThreadResolveError value);
std::string to_json(PullRequestFileViewedError value);

std::expected<PullRequestReviewInput, json::Error> read_pull_request_review_input(std::string_view text);
std::expected<PullRequestReviewInput, json::Error> read_pull_request_review_input_value(
    const boost::json::value& value);
std::expected<PullRequestCommentInput, json::Error> read_pull_request_comment_input(std::string_view text);
std::expected<PullRequestCommentInput, json::Error> read_pull_request_comment_input_value(
    const boost::json::value& value);
std::expected<PullRequestThreadResolveInput, json::Error> read_pull_request_thread_resolve_input(
    std::string_view text);
std::expected<PullRequestThreadResolveInput, json::Error> read_pull_request_thread_resolve_input_value(
    const boost::json::value& value);
std::expected<PullRequestFileViewedInput, json::Error> read_pull_request_file_viewed_input(std::string_view text);
std::expected<PullRequestFileViewedInput, json::Error> read_pull_request_file_viewed_input_value(
    const boost::json::value& value);

}  // namespace model

// Read and written out of line: the tables live in review_actions_codec.hpp, the reader and
// writer are built once, in review_actions.cpp.
JSON_CODEC(model::ReviewVerdict, enumeration, "ReviewVerdict");
JSON_CODEC(model::ReviewLineComment, record, "ReviewLineComment");
JSON_CODEC(model::PullRequestReviewInput, record, "PullRequestReviewInput");
JSON_CODEC(model::PullRequestCommentInput, record, "PullRequestCommentInput");
JSON_CODEC(model::PullRequestThreadResolveInput, record, "PullRequestThreadResolveInput");
JSON_CODEC(model::PullRequestFileViewedInput, record, "PullRequestFileViewedInput");
JSON_CODEC(model::PullRequestReviewCode, enumeration, "PullRequestReviewCode");
JSON_CODEC(model::PullRequestReviewError, record, "PullRequestReviewError");
JSON_CODEC(model::PullRequestCommentError, enumeration, "PullRequestCommentError");
JSON_CODEC(model::PullRequestThreadResolveError, enumeration, "PullRequestThreadResolveError");
JSON_CODEC(model::PullRequestFileViewedError, enumeration, "PullRequestFileViewedError");

