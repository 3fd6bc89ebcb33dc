#pragma once

// The small records around a provider process: references into an agent program's own identifier
// space, token counts and cost, what the program keeps about its conversation, and the failures and
// retries it reports. They depend on nothing but the model selection, so that the records which
// hold them (turn items, the thread-list row, the token-usage snapshot) can include this header
// without a cycle. The session, provider-thread and provider-turn records that hold the thread-list
// row's records in turn live in provider_session.hpp.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/json/fwd.hpp>

#include "agent/engine/contract/mode.hpp"
#include "model/json/declare.hpp"

namespace agent::engine::contract {

// How far an identifier (or, in a capability matrix, a reported value) can be relied on, from the
// most to the least.
enum class NativeRefStrength : std::uint8_t { strong, weak, none };

// A reference into an agent program's own identifiers: its thread, conversation head, turn, item,
// task or request.
struct ProviderRef {
  std::string driver;
  std::optional<std::string> native_id;
  NativeRefStrength strength = NativeRefStrength::strong;
  std::optional<std::string> fingerprint;
  std::optional<std::uint32_t> ordinal;

  bool operator==(const ProviderRef&) const = default;
};

// A money cost. The amount compares numerically: a NaN amount equals nothing, 0 equals -0. A
// non-finite amount is written as null, which does not read back, so producers store finite ones.
struct TokenCost {
  double amount = 0;
  std::string currency;

  bool operator==(const TokenCost&) const = default;
};

// The token counts an agent program reported for one turn. `updated_at` is the program's text,
// kept unchanged and never parsed as a time.
struct ProviderTurnTokenUsage {
  std::uint64_t used_tokens = 0;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> reasoning_output_tokens;
  std::string updated_at;

  bool operator==(const ProviderTurnTokenUsage&) const = default;
};

// What the agent program reports about its own thread. Present but empty ({}) differs from absent.
struct ProviderThreadNativeMetadata {
  std::optional<ModelSelection> model_selection;
  std::optional<std::string> title;

  bool operator==(const ProviderThreadNativeMetadata&) const = default;
};

enum class ProviderFailureClass : std::uint8_t {
  usage_limit,
  provider_error,
  transport_error,
  permission_error,
  validation_error,
  unknown,
};

// A failure reported by a provider. `reset_at` is the provider's own text for when its usage limit
// resets, kept unchanged.
struct ProviderFailure {
  ProviderFailureClass class_ = ProviderFailureClass::unknown;
  std::string message;
  std::optional<std::string> code;
  std::optional<bool> retryable;
  std::optional<std::string> reset_at;

  bool operator==(const ProviderFailure&) const = default;
};

// A retry the provider announced for a failure.
struct ProviderRetry {
  std::uint32_t attempt = 0;
  std::optional<std::uint32_t> max_attempts;
  std::optional<std::uint64_t> retry_delay_ms;

  bool operator==(const ProviderRetry&) const = default;
};

// ---- JSON forms ----

std::string to_json(const ProviderRef& ref);
boost::json::value to_json_value(const ProviderRef& ref);
std::expected<ProviderRef, json::Error> read_provider_ref(std::string_view text);
std::expected<ProviderRef, json::Error> read_provider_ref_value(const boost::json::value& value);

std::string to_json(const TokenCost& cost);
boost::json::value to_json_value(const TokenCost& cost);
std::expected<TokenCost, json::Error> read_token_cost(std::string_view text);
std::expected<TokenCost, json::Error> read_token_cost_value(const boost::json::value& value);

std::string to_json(ProviderFailureClass failure_class);
boost::json::value to_json_value(ProviderFailureClass failure_class);
std::expected<ProviderFailureClass, json::Error> read_provider_failure_class(std::string_view text);

std::string to_json(const ProviderFailure& failure);
boost::json::value to_json_value(const ProviderFailure& failure);
std::expected<ProviderFailure, json::Error> read_provider_failure(std::string_view text);
std::expected<ProviderFailure, json::Error> read_provider_failure_value(const boost::json::value& value);

std::string to_json(const ProviderRetry& retry);
boost::json::value to_json_value(const ProviderRetry& retry);
std::expected<ProviderRetry, json::Error> read_provider_retry(std::string_view text);
std::expected<ProviderRetry, json::Error> read_provider_retry_value(const boost::json::value& value);

}  // namespace agent::engine::contract

template <>
struct json::Enum<agent::engine::contract::NativeRefStrength> {
  static constexpr std::string_view name = "NativeRefStrength";
  static constexpr std::array<std::string_view, 3> words{"strong", "weak", "none"};
};

template <>
struct json::Record<agent::engine::contract::ProviderRef> {
  using T = agent::engine::contract::ProviderRef;
  static constexpr std::string_view name = "ProviderRef";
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
  static constexpr auto fields = std::tuple{
      json::field("attempt", &T::attempt),
      json::field("maxAttempts", &T::max_attempts, json::nullable),
      json::field("retryDelayMs", &T::retry_delay_ms, json::nullable),
  };
};
