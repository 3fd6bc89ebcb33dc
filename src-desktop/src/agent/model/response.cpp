/*
 * Builds the RequestDecision and RequestResponse codecs from the tables in response_codec.hpp, and
 * wraps the generic readers for an already parsed value and for raw text.
 */
#include "agent/model/response.hpp"

#include "agent/model/response_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers response.hpp declares.
JSON_CODEC_BUILD(agent::model::RequestDecision);
JSON_CODEC_BUILD(agent::model::RequestResponse);

namespace agent::model {

std::expected<RequestResponse, json::Error> read_request_response_value(const boost::json::value& argument) {
  return json::read_value<RequestResponse>(argument);
}

std::expected<RequestResponse, json::Error> read_request_response(std::string_view text) {
  return json::read<RequestResponse>(text);
}

}  // namespace agent::model
