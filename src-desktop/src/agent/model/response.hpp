#pragma once

// The user's answer to an open agent request. It is only read (from the "response" argument of
// the answer command and its remote call), then handed to the engine and the agent.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "model/json/declare.hpp"

namespace agent::model {

// What the answer decides. "option" and "answer" carry their data in the response's fields;
// "cleared" carries no decision and is refused by the engine.
enum class RequestDecision : std::uint8_t { allow, allow_for_session, deny, cancel, option, answer, cleared };

struct RequestResponse {
  std::string request_id;
  RequestDecision decision = RequestDecision::cleared;
  std::optional<std::string> option_id;                // with "option": the chosen RequestOption
  std::map<std::string, boost::json::value> answers;   // with "answer": by UserInputQuestion id
  std::optional<boost::json::value> updated_input;     // replaces the input of the tool being approved
  std::optional<std::string> message;                  // for the agent, with a refusal
  std::vector<std::string> secret_answers;             // keys of answers to hide in the stored copy
  bool operator==(const RequestResponse&) const = default;
};

std::expected<RequestResponse, json::Error> read_request_response_value(const boost::json::value& argument);
std::expected<RequestResponse, json::Error> read_request_response(std::string_view text);

}  // namespace agent::model

// Read and written out of line: the tables live in response_codec.hpp, the reader and
// writer are built once, in response.cpp.
JSON_CODEC(agent::model::RequestDecision, enumeration, "RequestDecision");
JSON_CODEC(agent::model::RequestResponse, record, "RequestResponse");

