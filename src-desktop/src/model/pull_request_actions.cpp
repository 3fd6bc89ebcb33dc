/*
 * Builds, in this one unit, the JSON readers and writers of the pull request action records, and
 * wraps them in plain functions so that callers need only pull_request_actions.hpp. The codec
 * header included here supplies the key lists and word tables that each JSON_CODEC_BUILD line
 * instantiates. Failures and the close or reopen change go out through to_json as their words.
 * Inputs come back through read functions that return either the record or a json::Error.
 */
#include "model/pull_request_actions.hpp"

#include "model/pull_request_actions_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers pull_request_actions.hpp declares.
JSON_CODEC_BUILD(model::PullRequestCreateInput);
JSON_CODEC_BUILD(model::PullRequestMergeInput);
JSON_CODEC_BUILD(model::PullRequestStateChange);
JSON_CODEC_BUILD(model::PullRequestStateInput);
JSON_CODEC_BUILD(model::PullRequestApprovalInput);
JSON_CODEC_BUILD(model::PullRequestCreateError);
JSON_CODEC_BUILD(model::PullRequestMergeError);
JSON_CODEC_BUILD(model::PullRequestStateError);
JSON_CODEC_BUILD(model::PullRequestApprovalError);

namespace model {

// The word is chosen by the enumerator's position in its table, so PullRequestStateChange::reopen,
// the second enumerator, is written with the second word, reopen.
std::string to_json(PullRequestStateChange value) { return json::write(value); }
std::string to_json(PullRequestCreateError value) { return json::write(value); }
std::string to_json(PullRequestMergeError value) { return json::write(value); }
std::string to_json(PullRequestStateError value) { return json::write(value); }
std::string to_json(PullRequestApprovalError value) { return json::write(value); }

// Each input has two readers: this one parses raw text, and the _value one takes an already parsed
// JSON value. Both end in the same reader built above.
std::expected<PullRequestCreateInput, json::Error> read_pull_request_create_input(std::string_view text) {
  return json::read<PullRequestCreateInput>(text);
}
std::expected<PullRequestCreateInput, json::Error> read_pull_request_create_input_value(const boost::json::value& value) {
  return json::read_value<PullRequestCreateInput>(value);
}
std::expected<PullRequestMergeInput, json::Error> read_pull_request_merge_input(std::string_view text) {
  return json::read<PullRequestMergeInput>(text);
}
std::expected<PullRequestMergeInput, json::Error> read_pull_request_merge_input_value(const boost::json::value& value) {
  return json::read_value<PullRequestMergeInput>(value);
}
std::expected<PullRequestStateInput, json::Error> read_pull_request_state_input(std::string_view text) {
  return json::read<PullRequestStateInput>(text);
}
std::expected<PullRequestStateInput, json::Error> read_pull_request_state_input_value(const boost::json::value& value) {
  return json::read_value<PullRequestStateInput>(value);
}
std::expected<PullRequestApprovalInput, json::Error> read_pull_request_approval_input(std::string_view text) {
  return json::read<PullRequestApprovalInput>(text);
}
std::expected<PullRequestApprovalInput, json::Error> read_pull_request_approval_input_value(
    const boost::json::value& value) {
  return json::read_value<PullRequestApprovalInput>(value);
}

}  // namespace model
