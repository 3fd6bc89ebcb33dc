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

template <>
struct json::Enum<model::ReviewVerdict> {
  static constexpr std::string_view name = "ReviewVerdict";
  static constexpr std::array<std::string_view, 3> words{"comment", "approve", "request_changes"};
};

template <>
struct json::Record<model::ReviewLineComment> {
  using T = model::ReviewLineComment;
  static constexpr std::string_view name = "ReviewLineComment";
  static constexpr auto fields = std::tuple{
      json::field("path", &T::path),
      json::field("oldPath", &T::old_path, json::nullable),
      json::field("side", &T::side),
      json::field("line", &T::line),
      json::field("startLine", &T::start_line, json::nullable),
      json::field("startSide", &T::start_side, json::nullable),
      json::field("pairedLine", &T::paired_line, json::nullable),
      json::field("body", &T::body),
  };
};

template <>
struct json::Record<model::PullRequestReviewInput> {
  using T = model::PullRequestReviewInput;
  static constexpr std::string_view name = "PullRequestReviewInput";
  static constexpr auto fields = std::tuple{
      json::field("number", &T::number),
      json::field("url", &T::url),
      json::field("headOid", &T::head_oid),
      json::field("accountLogin", &T::account_login),
      json::field("verdict", &T::verdict),
      json::field("body", &T::body, json::defaulted),
      json::field("comments", &T::comments, json::defaulted),
  };
};

template <>
struct json::Record<model::PullRequestCommentInput> {
  using T = model::PullRequestCommentInput;
  static constexpr std::string_view name = "PullRequestCommentInput";
  static constexpr auto fields = std::tuple{
      json::field("number", &T::number),
      json::field("url", &T::url),
      json::field("accountLogin", &T::account_login),
      json::field("body", &T::body),
      json::field("threadId", &T::thread_id, json::nullable),
  };
};

template <>
struct json::Record<model::PullRequestThreadResolveInput> {
  using T = model::PullRequestThreadResolveInput;
  static constexpr std::string_view name = "PullRequestThreadResolveInput";
  static constexpr auto fields = std::tuple{
      json::field("number", &T::number),
      json::field("url", &T::url),
      json::field("accountLogin", &T::account_login),
      json::field("threadId", &T::thread_id),
      json::field("resolved", &T::resolved),
  };
};

template <>
struct json::Record<model::PullRequestFileViewedInput> {
  using T = model::PullRequestFileViewedInput;
  static constexpr std::string_view name = "PullRequestFileViewedInput";
  static constexpr auto fields = std::tuple{
      json::field("number", &T::number),
      json::field("url", &T::url),
      json::field("accountLogin", &T::account_login),
      json::field("path", &T::path),
      json::field("viewed", &T::viewed),
  };
};

template <>
struct json::Enum<model::PullRequestReviewCode> {
  static constexpr std::string_view name = "PullRequestReviewCode";
  static constexpr std::array<std::string_view, 11> words{
      "authentication", "forbidden",           "context_changed", "head_changed", "not_open",        "invalid_input",
      "verdict_unavailable", "rate_limited", "rejected",         "failed",       "outcome_unknown",
  };
};

template <>
struct json::Record<model::PullRequestReviewError> {
  using T = model::PullRequestReviewError;
  static constexpr std::string_view name = "PullRequestReviewError";
  static constexpr auto fields = std::tuple{
      json::field("code", &T::code),
      json::field("posted", &T::posted, json::omit_absent),
  };
};

template <>
struct json::Enum<model::PullRequestCommentError> {
  static constexpr std::string_view name = "PullRequestCommentError";
  static constexpr std::array<std::string_view, 9> words{
      "authentication", "forbidden", "context_changed", "invalid_body",   "thread_unavailable",
      "rate_limited",   "rejected",  "failed",          "outcome_unknown",
  };
};

template <>
struct json::Enum<model::PullRequestThreadResolveError> {
  static constexpr std::string_view name = "PullRequestThreadResolveError";
  static constexpr std::array<std::string_view, 8> words{
      "authentication", "forbidden", "context_changed", "thread_unavailable",
      "rate_limited",   "rejected",  "failed",          "outcome_unknown",
  };
};

template <>
struct json::Enum<model::PullRequestFileViewedError> {
  static constexpr std::string_view name = "PullRequestFileViewedError";
  static constexpr std::array<std::string_view, 8> words{
      "authentication", "forbidden", "context_changed", "unsupported",
      "rate_limited",   "rejected",  "failed",          "outcome_unknown",
  };
};
