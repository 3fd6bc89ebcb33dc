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

// Read and written out of line: the tables live in provider_codec.hpp, the reader and
// writer are built once, in provider.cpp.
JSON_CODEC(agent::engine::contract::NativeRefStrength, enumeration, "NativeRefStrength");
JSON_CODEC(agent::engine::contract::ProviderRef, record, "ProviderRef");
JSON_CODEC(agent::engine::contract::TokenCost, record, "TokenCost");
JSON_CODEC(agent::engine::contract::ProviderTurnTokenUsage, record, "ProviderTurnTokenUsage");
JSON_CODEC(agent::engine::contract::ProviderThreadNativeMetadata, record, "ProviderThreadNativeMetadata");
JSON_CODEC(agent::engine::contract::ProviderFailureClass, enumeration, "ProviderFailureClass");
JSON_CODEC(agent::engine::contract::ProviderFailure, record, "ProviderFailure");
JSON_CODEC(agent::engine::contract::ProviderRetry, record, "ProviderRetry");

