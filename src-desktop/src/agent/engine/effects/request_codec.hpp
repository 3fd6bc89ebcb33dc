/*
 * Describes to the shared json templates how six effect request records and their EffectRequest
 * union are written and read. Each json::Record specialization gives the record's name and a tuple
 * pairing JSON keys with member pointers, in the order the keys are listed. The json::Union
 * specialization names the union, the key that carries each variant's tag, and its six tag words.
 * The tag words are listed in the same order as the six records declared above them.
 */
#pragma once

// The JSON tables of request.hpp's records: their keys in order, presence rules, spellings and
// tags. Only request.cpp, which builds their readers and writers, and the tests that look at the
// tables include this; every other unit reads and writes these records through the codecs
// request.hpp declares.

#include "agent/engine/effects/request.hpp"
#include "model/json/declare.hpp"

// A record with a single field still wraps it in a std::tuple, so all six records have the same
// shape.
template <>
struct json::Record<agent::engine::effects::request::ProviderTurnStart> {
  using T = agent::engine::effects::request::ProviderTurnStart;
  static constexpr std::string_view name = "ProviderTurnStart";
  static constexpr auto fields = std::tuple{json::field("runId", &T::run_id)};
};

template <>
struct json::Record<agent::engine::effects::request::ProviderTurnInterrupt> {
  using T = agent::engine::effects::request::ProviderTurnInterrupt;
  static constexpr std::string_view name = "ProviderTurnInterrupt";
  // Both ids are written under camelCase keys, while the C++ members are snake_case.
  static constexpr auto fields = std::tuple{
      json::field("runId", &T::run_id),
      json::field("providerTurnId", &T::provider_turn_id),
  };
};

template <>
struct json::Record<agent::engine::effects::request::ProviderTurnSteer> {
  using T = agent::engine::effects::request::ProviderTurnSteer;
  static constexpr std::string_view name = "ProviderTurnSteer";
  // Identifies the turn to steer by session, thread and turn id together, plus the message to send
  // into it.
  static constexpr auto fields = std::tuple{
      json::field("providerSessionId", &T::provider_session_id),
      json::field("providerThreadId", &T::provider_thread_id),
      json::field("providerTurnId", &T::provider_turn_id),
      json::field("messageId", &T::message_id),
  };
};

template <>
struct json::Record<agent::engine::effects::request::ProviderSessionDetach> {
  using T = agent::engine::effects::request::ProviderSessionDetach;
  static constexpr std::string_view name = "ProviderSessionDetach";
  static constexpr auto fields = std::tuple{json::field("providerSessionId", &T::provider_session_id)};
};

template <>
struct json::Record<agent::engine::effects::request::CheckpointCapture> {
  using T = agent::engine::effects::request::CheckpointCapture;
  static constexpr std::string_view name = "CheckpointCapture";
  static constexpr auto fields = std::tuple{
      json::field("runId", &T::run_id),
      json::field("scopeId", &T::scope_id),
  };
};

template <>
struct json::Record<agent::engine::effects::request::RuntimeRequestRespond> {
  using T = agent::engine::effects::request::RuntimeRequestRespond;
  static constexpr std::string_view name = "RuntimeRequestRespond";
  static constexpr auto fields = std::tuple{json::field("requestId", &T::request_id)};
};

// Specializes the union rather than a record: a variant's JSON carries one of the words below
// under the "type" key.
template <>
struct json::Union<agent::engine::effects::EffectRequest> {
  static constexpr std::string_view name = "EffectRequest";
  static constexpr std::string_view tag = "type";
  // The array size is fixed at 6, so adding or removing a word without changing the size fails to
  // compile unless the array bound is updated too.
  static constexpr std::array<std::string_view, 6> words{
      "provider-turn.start",     "provider-turn.interrupt", "provider-turn.steer",
      "provider-session.detach", "checkpoint.capture",      "runtime-request.respond",
  };
};
