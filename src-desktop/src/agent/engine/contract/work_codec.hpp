#pragma once

// The JSON tables of work.hpp's records: their keys in order, presence rules, spellings and tags.
// Only work.cpp, which builds their readers and writers, and the tests that look at the tables
// include this; every other unit reads and writes these records through the codecs work.hpp
// declares.

#include "agent/engine/contract/work.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<agent::engine::contract::WorkStatus> {
  static constexpr std::string_view name = "WorkStatus";
  static constexpr std::array<std::string_view, 8> words{"idle",      "pending", "running",   "waiting",
                                                         "completed", "failed",  "cancelled", "interrupted"};
};

template <>
struct json::Record<agent::engine::contract::ThreadTokenUsageSnapshot> {
  using T = agent::engine::contract::ThreadTokenUsageSnapshot;
  static constexpr std::string_view name = "ThreadTokenUsageSnapshot";
  static constexpr auto fields = std::tuple{
      json::field("usedTokens", &T::used_tokens),
      json::field("totalProcessedTokens", &T::total_processed_tokens, json::omit_absent),
      json::field("maxTokens", &T::max_tokens, json::omit_absent),
      json::field("inputTokens", &T::input_tokens, json::omit_absent),
      json::field("cachedInputTokens", &T::cached_input_tokens, json::omit_absent),
      json::field("outputTokens", &T::output_tokens, json::omit_absent),
      json::field("reasoningOutputTokens", &T::reasoning_output_tokens, json::omit_absent),
      json::field("cost", &T::cost, json::omit_absent),
  };
};
