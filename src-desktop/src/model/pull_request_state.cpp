/*
 * Instantiates the reader and writer of the two pull-request enumerations in this one unit, and
 * wraps them in free functions. Other units can then read and write these words without including
 * the codec tables. Each reader returns the enumerator or a json::Error.
 */
#include "model/pull_request_state.hpp"

#include "model/pull_request_state_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers pull_request_state.hpp declares.
JSON_CODEC_BUILD(model::PullRequestState);
JSON_CODEC_BUILD(model::MergeMethod);

namespace model {

std::string to_json(PullRequestState value) { return json::write(value); }
std::string to_json(MergeMethod value) { return json::write(value); }

// The text is a JSON document, so the word arrives quoted: "\"merged\"" gives merged, while a bare
// merged is not a JSON string.
std::expected<PullRequestState, json::Error> read_pull_request_state(std::string_view text) {
  return json::read<PullRequestState>(text);
}
std::expected<PullRequestState, json::Error> read_pull_request_state_value(const boost::json::value& value) {
  return json::read_value<PullRequestState>(value);
}
std::expected<MergeMethod, json::Error> read_merge_method(std::string_view text) {
  return json::read<MergeMethod>(text);
}
std::expected<MergeMethod, json::Error> read_merge_method_value(const boost::json::value& value) {
  return json::read_value<MergeMethod>(value);
}

}  // namespace model
