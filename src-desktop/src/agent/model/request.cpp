/*
 * Builds the codecs for request.hpp's types from request_codec.hpp and wraps them in the declared
 * read and write functions, both for a request body and for a list of offered options.
 */
#include "agent/model/request.hpp"

#include "agent/model/request_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers request.hpp declares.
JSON_CODEC_BUILD(agent::model::FileChangeKind);
JSON_CODEC_BUILD(agent::model::RequestOptionKind);
JSON_CODEC_BUILD(agent::model::FileChange);
JSON_CODEC_BUILD(agent::model::RequestOption);
JSON_CODEC_BUILD(agent::model::UserInputOption);
JSON_CODEC_BUILD(agent::model::UserInputQuestion);
JSON_CODEC_BUILD(agent::model::CommandExecutionApproval);
JSON_CODEC_BUILD(agent::model::FileChangeApproval);
JSON_CODEC_BUILD(agent::model::FileReadApproval);
JSON_CODEC_BUILD(agent::model::PermissionApproval);
JSON_CODEC_BUILD(agent::model::ToolUseApproval);
JSON_CODEC_BUILD(agent::model::McpElicitation);
JSON_CODEC_BUILD(agent::model::ToolUserInput);
JSON_CODEC_BUILD(agent::model::UnknownRequest);
// Listed after each of its eight alternatives; the JSON_CODEC line in request.hpp declares
// RequestBody an internal_union.
JSON_CODEC_BUILD(agent::model::RequestBody);

namespace agent::model {

std::string write(const RequestBody& body) { return json::write(body); }

boost::json::value to_value(const RequestBody& body) { return json::to_value(body); }

// Text form; the _value form below takes a parsed tree.
std::expected<RequestBody, json::Error> read_request_body(std::string_view text) {
  return json::read<RequestBody>(text);
}

std::expected<RequestBody, json::Error> read_request_body_value(const boost::json::value& value) {
  return json::read_value<RequestBody>(value);
}

std::string write(const std::vector<RequestOption>& options) { return json::write(options); }

// Reads a JSON array of RequestOption records and pairs with the write overload above.
std::expected<std::vector<RequestOption>, json::Error> read_request_options(std::string_view text) {
  return json::read<std::vector<RequestOption>>(text);
}

}  // namespace agent::model
