/*
 * Builds the JSON readers and writers for the review-action types and wraps them in named
 * functions. Each input can be read from JSON text or from an already parsed boost::json::value,
 * and both forms return the record or a json::Error in the expected. Outcomes go the other way:
 * each failure is written as text, and the review's error can also be written as a value for
 * embedding in a larger reply.
 */
#include "model/review_actions.hpp"

#include "model/review_actions_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers review_actions.hpp declares.
JSON_CODEC_BUILD(model::ReviewVerdict);
// Built here even though no function below names it, because the review input's "comments" list is
// read through it. PullRequestReviewCode is built for the same reason, for the review error's
// "code".
JSON_CODEC_BUILD(model::ReviewLineComment);
JSON_CODEC_BUILD(model::PullRequestReviewInput);
JSON_CODEC_BUILD(model::PullRequestCommentInput);
JSON_CODEC_BUILD(model::PullRequestThreadResolveInput);
JSON_CODEC_BUILD(model::PullRequestFileViewedInput);
JSON_CODEC_BUILD(model::PullRequestReviewCode);
JSON_CODEC_BUILD(model::PullRequestReviewError);
JSON_CODEC_BUILD(model::PullRequestCommentError);
JSON_CODEC_BUILD(model::PullRequestThreadResolveError);
JSON_CODEC_BUILD(model::PullRequestFileViewedError);

namespace model {

std::string to_json(ReviewVerdict value) { return json::write(value); }
// Writes an object. For code failed with posted 2 that is "code": "failed" and "posted": 2. With
// no count, "posted" is left out.
std::string to_json(const PullRequestReviewError& value) { return json::write(value); }
boost::json::value to_json_value(const PullRequestReviewError& value) { return json::to_value(value); }
// The other three failures are plain enumerations, so each is written as a single word, such as
// "invalid_body".
std::string to_json(PullRequestCommentError value) { return json::write(value); }
std::string to_json(PullRequestThreadResolveError value) { return json::write(value); }
std::string to_json(PullRequestFileViewedError value) { return json::write(value); }

std::expected<PullRequestReviewInput, json::Error> read_pull_request_review_input(std::string_view text) {
  return json::read<PullRequestReviewInput>(text);
}
// Reads the same table as the text form, but from a value that is already parsed, such as the
// "input" member of a command's arguments.
std::expected<PullRequestReviewInput, json::Error> read_pull_request_review_input_value(
    const boost::json::value& value) {
  return json::read_value<PullRequestReviewInput>(value);
}
std::expected<PullRequestCommentInput, json::Error> read_pull_request_comment_input(std::string_view text) {
  return json::read<PullRequestCommentInput>(text);
}
std::expected<PullRequestCommentInput, json::Error> read_pull_request_comment_input_value(
    const boost::json::value& value) {
  return json::read_value<PullRequestCommentInput>(value);
}
std::expected<PullRequestThreadResolveInput, json::Error> read_pull_request_thread_resolve_input(
    std::string_view text) {
  return json::read<PullRequestThreadResolveInput>(text);
}
std::expected<PullRequestThreadResolveInput, json::Error> read_pull_request_thread_resolve_input_value(
    const boost::json::value& value) {
  return json::read_value<PullRequestThreadResolveInput>(value);
}
std::expected<PullRequestFileViewedInput, json::Error> read_pull_request_file_viewed_input(std::string_view text) {
  return json::read<PullRequestFileViewedInput>(text);
}
std::expected<PullRequestFileViewedInput, json::Error> read_pull_request_file_viewed_input_value(
    const boost::json::value& value) {
  return json::read_value<PullRequestFileViewedInput>(value);
}

}  // namespace model
