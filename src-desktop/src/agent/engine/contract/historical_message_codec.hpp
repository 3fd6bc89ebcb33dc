#pragma once

// The JSON tables of historical_message.hpp's records: their keys in order, presence rules,
// spellings and tags. Only historical_message.cpp, which builds their readers and writers, and the
// tests that look at the tables include this; every other unit reads and writes these records
// through the codecs historical_message.hpp declares.

#include "agent/engine/contract/historical_message.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<agent::engine::contract::HistoricalMessageRole> {
  static constexpr std::string_view name = "HistoricalMessageRole";
  static constexpr std::array<std::string_view, 2> words{"user", "assistant"};
};

template <>
struct json::Record<agent::engine::contract::HistoricalMessage> {
  using T = agent::engine::contract::HistoricalMessage;
  static constexpr std::string_view name = "HistoricalMessage";
  static constexpr auto fields = std::tuple{
      json::field("role", &T::role),
      json::field("text", &T::text),
      json::field("runStatus", &T::run_status, json::omit_absent),
      json::field("threadId", &T::thread_id),
      json::field("runId", &T::run_id, json::nullable),
      json::field("itemId", &T::item_id),
      json::field("providerThreadId", &T::provider_thread_id, json::nullable),
      json::field("status", &T::status),
      json::field("kind", &T::kind),
  };
};
