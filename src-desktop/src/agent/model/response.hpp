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

template <>
struct json::Enum<agent::model::RequestDecision> {
  static constexpr std::string_view name = "RequestDecision";
  static constexpr std::array<std::string_view, 7> words{"allow",  "allow_for_session", "deny",   "cancel",
                                                         "option", "answer",            "cleared"};
};

template <>
struct json::Record<agent::model::RequestResponse> {
  using T = agent::model::RequestResponse;
  static constexpr std::string_view name = "RequestResponse";
  static constexpr auto fields = std::tuple{
      json::field("requestId", &T::request_id),
      json::field("decision", &T::decision),
      json::field("optionId", &T::option_id, json::omit_absent),
      json::field("answers", &T::answers, json::omit_empty),
      json::field("updatedInput", &T::updated_input, json::omit_absent),
      json::field("message", &T::message, json::omit_absent),
      json::field("secretAnswers", &T::secret_answers, json::omit_empty),
  };
};
