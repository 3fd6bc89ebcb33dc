/*
 * Fills the json::Enum, json::Record and json::Union tables for the request records. Each
 * enumeration gets its spellings in declaration order, and each record gets its name and ordered
 * keys bound to members, with their presence rules. The capability union gets its tag key and one
 * word per alternative. request.cpp turns these tables into the codecs, so a spelling, key or rule
 * changed here changes every request form that is written or read.
 */
#pragma once

// The JSON tables of request.hpp's records: their keys in order, presence rules, spellings and
// tags. Only request.cpp, which builds their readers and writers, and the tests that look at the
// tables include this; every other unit reads and writes these records through the codecs
// request.hpp declares.

#include "agent/engine/contract/request.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<agent::engine::contract::RuntimeRequestKind> {
  static constexpr std::string_view name = "RuntimeRequestKind";
  // One word per enumerator, in declaration order: the fourth, mcp_elicitation, is written
  // "mcp-elicitation", while the sixth, dynamic_tool_call, is written "dynamic_tool_call".
  static constexpr std::array<std::string_view, 8> words{"command",         "file-read",   "file-change",
                                                         "mcp-elicitation", "permission",  "dynamic_tool_call",
                                                         "user_input",      "auth_refresh"};
};

template <>
struct json::Enum<agent::engine::contract::RuntimeRequestStatus> {
  static constexpr std::string_view name = "RuntimeRequestStatus";
  static constexpr std::array<std::string_view, 4> words{"pending", "resolved", "expired", "cancelled"};
};

template <>
struct json::Record<agent::engine::contract::response_capability::Live> {
  using T = agent::engine::contract::response_capability::Live;
  static constexpr std::string_view name = "Live";
  static constexpr auto fields = std::tuple{json::field("providerSessionId", &T::provider_session_id)};
};

template <>
struct json::Record<agent::engine::contract::response_capability::Message> {
  static constexpr std::string_view name = "Message";
  // The key list is empty because a Message carries no data; the header registers it as a
  // unit_record.
  static constexpr auto fields = std::tuple{};
};

template <>
struct json::Record<agent::engine::contract::response_capability::NotResumable> {
  using T = agent::engine::contract::response_capability::NotResumable;
  static constexpr std::string_view name = "NotResumable";
  static constexpr auto fields = std::tuple{json::field("reason", &T::reason)};
};

template <>
struct json::Union<agent::engine::contract::ResponseCapability> {
  static constexpr std::string_view name = "ResponseCapability";
  // This names the key that carries the alternative's word in the union's JSON form.
  static constexpr std::string_view tag = "type";
  // One word per alternative, in the variant's order: index 0, Live, is "live"; 1, Message, is
  // "message"; 2, NotResumable, is "not_resumable".
  static constexpr std::array<std::string_view, 3> words{"live", "message", "not_resumable"};
};

template <>
struct json::Enum<agent::engine::contract::ApprovalDecision> {
  static constexpr std::string_view name = "ApprovalDecision";
  // In enumerator order, so the second, accept_for_session, is written "acceptForSession" and the
  // third, accept_always, "acceptAlways".
  static constexpr std::array<std::string_view, 5> words{"accept", "acceptForSession", "acceptAlways", "decline",
                                                         "cancel"};
};

template <>
struct json::Record<agent::engine::contract::ApprovalOption> {
  using T = agent::engine::contract::ApprovalOption;
  static constexpr std::string_view name = "ApprovalOption";
  static constexpr auto fields = std::tuple{
      json::field("decision", &T::decision),
      json::field("label", &T::label),
      json::field("warning", &T::warning, json::omit_absent),
  };
};

template <>
struct json::Record<agent::engine::contract::RequestDetail> {
  using T = agent::engine::contract::RequestDetail;
  static constexpr std::string_view name = "RequestDetail";
  // options is a list and takes omit_empty, a different rule from the omit_absent on nativeItemId;
  // body and blocking carry no rule.
  static constexpr auto fields = std::tuple{
      json::field("body", &T::body),
      json::field("options", &T::options, json::omit_empty),
      json::field("nativeItemId", &T::native_item_id, json::omit_absent),
      json::field("blocking", &T::blocking),
  };
};

template <>
struct json::Record<agent::engine::contract::UserInputOption> {
  using T = agent::engine::contract::UserInputOption;
  static constexpr std::string_view name = "UserInputOption";
  // description has no presence rule, unlike value, which matches the engine writing an empty
  // description rather than leaving one out.
  static constexpr auto fields = std::tuple{
      json::field("label", &T::label),
      json::field("description", &T::description),
      json::field("value", &T::value, json::omit_absent),
  };
};

template <>
struct json::Record<agent::engine::contract::UserInputQuestion> {
  using T = agent::engine::contract::UserInputQuestion;
  static constexpr std::string_view name = "UserInputQuestion";
  // options has no presence rule here, unlike RequestDetail's omit_empty list; the three flags use
  // omit_absent, which keeps an unset flag apart from false.
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("header", &T::header),
      json::field("question", &T::question),
      json::field("options", &T::options),
      json::field("multiSelect", &T::multi_select, json::omit_absent),
      json::field("allowCustomAnswer", &T::allow_custom_answer, json::omit_absent),
      json::field("required", &T::required, json::omit_absent),
  };
};

template <>
struct json::Record<agent::engine::contract::RuntimeRequest> {
  using T = agent::engine::contract::RuntimeRequest;
  static constexpr std::string_view name = "RuntimeRequest";
  // Keys follow member order. The optional members split between nullable (providerTurnId,
  // nativeRequestRef, resolvedAt) and omit_absent (decision, answers), so the two groups take
  // different presence rules.
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("nodeId", &T::node_id),
      json::field("providerTurnId", &T::provider_turn_id, json::nullable),
      json::field("nativeRequestRef", &T::native_request_ref, json::nullable),
      json::field("kind", &T::kind),
      json::field("status", &T::status),
      json::field("responseCapability", &T::response_capability),
      json::field("createdAt", &T::created_at),
      json::field("resolvedAt", &T::resolved_at, json::nullable),
      json::field("decision", &T::decision, json::omit_absent),
      json::field("answers", &T::answers, json::omit_absent),
  };
};
