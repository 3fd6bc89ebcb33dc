/*
 * Each record and enumeration in provider.hpp is described here to the JSON codec. Every
 * description carries a name equal to the tag in that record's JSON_CODEC line. An enum lists its
 * spellings. A record lists its fields as a wire key, a member pointer and, for members that may
 * be missing, a presence rule. Keys are camelCase forms of the member names and follow the
 * members' declaration order. A key must change together with its member, and a new member needs
 * its field added here.
 */
#pragma once

// The JSON tables of provider.hpp's records: their keys in order, presence rules, spellings and
// tags. Only provider.cpp, which builds their readers and writers, and the tests that look at the
// tables include this; every other unit reads and writes these records through the codecs
// provider.hpp declares.

#include "agent/engine/contract/provider.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<agent::engine::contract::NativeRefStrength> {
  static constexpr std::string_view name = "NativeRefStrength";
  // The spellings are the enumerator names verbatim, in declaration order, and the array holds one
  // word per enumerator. A new enumerator needs its word at the same position and the array size
  // raised.
  static constexpr std::array<std::string_view, 3> words{"strong", "weak", "none"};
};

template <>
struct json::Record<agent::engine::contract::ProviderRef> {
  using T = agent::engine::contract::ProviderRef;
  static constexpr std::string_view name = "ProviderRef";
  // Three members are std::optional, but nativeId takes nullable while fingerprint and ordinal
  // take omit_absent. driver and strength carry no rule. Keep each member's rule when editing,
  // since the rule decides how that member's missing value is handled.
  static constexpr auto fields = std::tuple{
      json::field("driver", &T::driver),
      json::field("nativeId", &T::native_id, json::nullable),
      json::field("strength", &T::strength),
      json::field("fingerprint", &T::fingerprint, json::omit_absent),
      json::field("ordinal", &T::ordinal, json::omit_absent),
  };
};

template <>
struct json::Record<agent::engine::contract::TokenCost> {
  using T = agent::engine::contract::TokenCost;
  static constexpr std::string_view name = "TokenCost";
  static constexpr auto fields = std::tuple{
      json::field("amount", &T::amount),
      json::field("currency", &T::currency),
  };
};

template <>
struct json::Record<agent::engine::contract::ProviderTurnTokenUsage> {
  using T = agent::engine::contract::ProviderTurnTokenUsage;
  static constexpr std::string_view name = "ProviderTurnTokenUsage";
  // Only usedTokens and updatedAt are plain. The five optional counts share omit_absent, so in the
  // record a missing count stays apart from a count of 0.
  static constexpr auto fields = std::tuple{
      json::field("usedTokens", &T::used_tokens),
      json::field("maxTokens", &T::max_tokens, json::omit_absent),
      json::field("inputTokens", &T::input_tokens, json::omit_absent),
      json::field("cachedInputTokens", &T::cached_input_tokens, json::omit_absent),
      json::field("outputTokens", &T::output_tokens, json::omit_absent),
      json::field("reasoningOutputTokens", &T::reasoning_output_tokens, json::omit_absent),
      json::field("updatedAt", &T::updated_at),
  };
};

template <>
struct json::Record<agent::engine::contract::ProviderThreadNativeMetadata> {
  using T = agent::engine::contract::ProviderThreadNativeMetadata;
  static constexpr std::string_view name = "ProviderThreadNativeMetadata";
  static constexpr auto fields = std::tuple{
      json::field("modelSelection", &T::model_selection, json::omit_absent),
      json::field("title", &T::title, json::omit_absent),
  };
};

template <>
struct json::Enum<agent::engine::contract::ProviderFailureClass> {
  static constexpr std::string_view name = "ProviderFailureClass";
  static constexpr std::array<std::string_view, 6> words{"usage_limit",      "provider_error",   "transport_error",
                                                         "permission_error", "validation_error", "unknown"};
};

template <>
struct json::Record<agent::engine::contract::ProviderFailure> {
  using T = agent::engine::contract::ProviderFailure;
  static constexpr std::string_view name = "ProviderFailure";
  // The key is "class" while the member is class_, because class is a C++ keyword. code and
  // retryable take nullable, but resetAt takes omit_absent.
  static constexpr auto fields = std::tuple{
      json::field("class", &T::class_),
      json::field("message", &T::message),
      json::field("code", &T::code, json::nullable),
      json::field("retryable", &T::retryable, json::nullable),
      json::field("resetAt", &T::reset_at, json::omit_absent),
  };
};

template <>
struct json::Record<agent::engine::contract::ProviderRetry> {
  using T = agent::engine::contract::ProviderRetry;
  static constexpr std::string_view name = "ProviderRetry";
  // Both optional members here take nullable, and attempt alone is plain.
  static constexpr auto fields = std::tuple{
      json::field("attempt", &T::attempt),
      json::field("maxAttempts", &T::max_attempts, json::nullable),
      json::field("retryDelayMs", &T::retry_delay_ms, json::nullable),
  };
};
