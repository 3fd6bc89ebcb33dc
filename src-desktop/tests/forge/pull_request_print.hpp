/*
 * GoogleTest finds a PrintTo overload by argument-dependent lookup in the namespace of the printed
 * type, so each overload sits in model or forge::avatars beside its type. A failed expectation on
 * these records then shows readable text instead of raw bytes. Most of them write through to_json,
 * while the commit author is written by hand.
 */
#pragma once

// Failure output of the pull-request records as their JSON text.

#include <ostream>

#include "forge/commit_author.hpp"
#include "model/pull_request.hpp"

namespace model {
inline void PrintTo(const PullRequest& v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(const PullRequestCommit& v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(const PullRequestFile& v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(const PullRequestCheck& v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(const PullRequestReviewer& v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(const PullRequestMergeInfo& v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(const PullRequestDetail& v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(const PullRequestComment& v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(const PullRequestReview& v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(const PullRequestThread& v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(const PullRequestConversation& v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(const CommitRequests& v, std::ostream* os) { *os << to_json(v); }
}  // namespace model

namespace forge::avatars {
// Written field by field rather than as JSON. A missing login or picture shows as a dash, so
// absence is visible in the failure message.
inline void PrintTo(const CommitAuthor& v, std::ostream* os) {
  *os << "{login " << v.login.value_or("-") << ", picture " << v.avatar_url.value_or("-") << "}";
}
}  // namespace forge::avatars
