/*
 * Each PrintTo overload sits in namespace model beside its type, so GoogleTest finds it by
 * argument-dependent lookup and prints a failed expectation's value as JSON.
 */
#pragma once

// Failure output of the pull-request change codes as their JSON words.

#include <ostream>

#include "model/pull_request_actions.hpp"
#include "model/review_actions.hpp"

namespace model {
// A bare review code prints by being wrapped in an error whose only set field is that code, then
// going through the error's to_json.
inline void PrintTo(PullRequestReviewCode v, std::ostream* os) { *os << to_json(PullRequestReviewError{.code = v}); }
inline void PrintTo(const PullRequestReviewError& v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(PullRequestCommentError v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(PullRequestThreadResolveError v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(PullRequestFileViewedError v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(PullRequestApprovalError v, std::ostream* os) { *os << to_json(v); }
}  // namespace model
