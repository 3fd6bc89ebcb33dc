#pragma once

// A pull request's conversation as the forge clients read it: top-level comments, submitted reviews
// and the review threads on lines of the diff. Only written, inside a pull request's detail.
//
// Absent optional values are written as null, except whether an author is a bot, whose key is left
// out when the forge did not say. The conversation is built once, in pull_request_conversation.cpp.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/fwd.hpp>

#include "model/json/declare.hpp"
#include "model/repository.hpp"

namespace model {

// The outcome of a submitted review, and a reviewer's latest one.
enum class ReviewState : std::uint8_t { approved, changes_requested, commented, dismissed };

// One comment, top-level or in a thread.
struct PullRequestComment {
  std::string id;
  std::optional<std::string> author;  // login
  std::optional<std::string> author_avatar_url;
  std::optional<bool> author_is_bot;  // left out when not known
  std::string body;
  std::string created_at;  // as the forge wrote it
  std::optional<std::string> url;
  bool system = false;  // a note the forge itself wrote

  bool operator==(const PullRequestComment&) const = default;
};

// One submitted review.
struct PullRequestReview {
  std::string id;
  std::optional<std::string> author;
  std::optional<std::string> author_avatar_url;
  std::optional<bool> author_is_bot;  // left out when not known
  std::string body;
  std::string created_at;
  std::optional<std::string> url;
  ReviewState state = ReviewState::commented;

  bool operator==(const PullRequestReview&) const = default;
};

// One review thread on the diff; `id` is what resolving and replying name.
struct PullRequestThread {
  std::string id;
  std::optional<std::string> path;
  std::optional<std::uint32_t> line;
  std::optional<DiffSide> side;
  std::optional<bool> resolved;  // null when the forge does not say
  bool outdated = false;         // its position is gone from the current diff
  std::optional<std::string> diff_hunk;
  std::vector<PullRequestComment> comments;
  bool incomplete = false;  // more comments than were read

  PullRequestThread();
  PullRequestThread(const PullRequestThread&);
  PullRequestThread(PullRequestThread&&) noexcept;
  PullRequestThread& operator=(const PullRequestThread&);
  PullRequestThread& operator=(PullRequestThread&&) noexcept;
  ~PullRequestThread();
  bool operator==(const PullRequestThread&) const;
};

struct PullRequestConversation {
  std::vector<PullRequestComment> comments;
  std::vector<PullRequestReview> reviews;
  std::vector<PullRequestThread> threads;
  bool incomplete = false;  // the forge held more entries than were read
  // Could not be read while the rest of the detail could: the lists are empty, `incomplete` false.
  bool unavailable = false;

  // The conversation of a detail whose conversation could not be read.
  static PullRequestConversation unreadable();

  PullRequestConversation();
  PullRequestConversation(const PullRequestConversation&);
  PullRequestConversation(PullRequestConversation&&) noexcept;
  PullRequestConversation& operator=(const PullRequestConversation&);
  PullRequestConversation& operator=(PullRequestConversation&&) noexcept;
  ~PullRequestConversation();
  bool operator==(const PullRequestConversation&) const;
};

std::string to_json(ReviewState value);
std::string to_json(const PullRequestComment& value);
std::string to_json(const PullRequestReview& value);
std::string to_json(const PullRequestThread& value);
std::string to_json(const PullRequestConversation& value);
boost::json::value to_json_value(const PullRequestConversation& value);

}  // namespace model

// Read and written out of line: the tables live in pull_request_conversation_codec.hpp, the reader and
// writer are built once, in pull_request_conversation.cpp.
JSON_CODEC(model::ReviewState, enumeration, "ReviewState");
JSON_CODEC(model::PullRequestComment, record, "PullRequestComment");
JSON_CODEC(model::PullRequestReview, record, "PullRequestReview");
JSON_CODEC(model::PullRequestThread, record, "PullRequestThread");

// Written out of line (pull_request_conversation.cpp): the detail that carries a conversation does
// not instantiate its writer again.
template <>
struct json::Codec<model::PullRequestConversation> {
  static constexpr json::Kinds kinds = json::kind_bit(json::Kind::object);
  static std::string expected() { return "struct PullRequestConversation"; }
  static void write(json::Writer& w, const model::PullRequestConversation& value);
};
