#pragma once

// The JSON tables of response.hpp's records: their keys in order, presence rules, spellings and
// tags. Only response.cpp, which builds their readers and writers, and the tests that look at the
// tables include this; every other unit reads and writes these records through the codecs
// response.hpp declares.

#include "agent/model/response.hpp"
#include "model/json/declare.hpp"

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
