/*
 * Builds the JSON readers and writers of the provider records from provider_codec.hpp and wraps
 * some of them in the named functions provider.hpp declares. Every wrapper only forwards to the
 * json library: to_json writes a complete JSON text, to_json_value a boost::json::value to embed
 * in a larger document, read_* parses text and read_*_value an already parsed value, each reader
 * returning json::Error when the input does not fit the record's table.
 */
#include "agent/engine/contract/provider.hpp"

#include "agent/engine/contract/provider_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers provider.hpp declares.
JSON_CODEC_BUILD(agent::engine::contract::NativeRefStrength);
JSON_CODEC_BUILD(agent::engine::contract::ProviderRef);
JSON_CODEC_BUILD(agent::engine::contract::TokenCost);
// ProviderTurnTokenUsage, ProviderThreadNativeMetadata and NativeRefStrength above have codecs but
// no named function in this file.
JSON_CODEC_BUILD(agent::engine::contract::ProviderTurnTokenUsage);
JSON_CODEC_BUILD(agent::engine::contract::ProviderThreadNativeMetadata);
JSON_CODEC_BUILD(agent::engine::contract::ProviderFailureClass);
JSON_CODEC_BUILD(agent::engine::contract::ProviderFailure);
JSON_CODEC_BUILD(agent::engine::contract::ProviderRetry);

namespace agent::engine::contract {

std::string to_json(const ProviderRef& ref) { return json::write(ref); }
boost::json::value to_json_value(const ProviderRef& ref) { return json::to_value(ref); }
std::expected<ProviderRef, json::Error> read_provider_ref(std::string_view text) {
  return json::read<ProviderRef>(text);
}
std::expected<ProviderRef, json::Error> read_provider_ref_value(const boost::json::value& value) {
  return json::read_value<ProviderRef>(value);
}

std::string to_json(const TokenCost& cost) { return json::write(cost); }
boost::json::value to_json_value(const TokenCost& cost) { return json::to_value(cost); }
// A cost read from text either yields a whole TokenCost or a json::Error, never a partial record.
std::expected<TokenCost, json::Error> read_token_cost(std::string_view text) { return json::read<TokenCost>(text); }
std::expected<TokenCost, json::Error> read_token_cost_value(const boost::json::value& value) {
  return json::read_value<TokenCost>(value);
}

// The failure class has a text reader but, unlike the other records here, no reader of a parsed
// value.
std::string to_json(ProviderFailureClass failure_class) { return json::write(failure_class); }
boost::json::value to_json_value(ProviderFailureClass failure_class) { return json::to_value(failure_class); }
std::expected<ProviderFailureClass, json::Error> read_provider_failure_class(std::string_view text) {
  return json::read<ProviderFailureClass>(text);
}

std::string to_json(const ProviderFailure& failure) { return json::write(failure); }
boost::json::value to_json_value(const ProviderFailure& failure) { return json::to_value(failure); }
std::expected<ProviderFailure, json::Error> read_provider_failure(std::string_view text) {
  return json::read<ProviderFailure>(text);
}
std::expected<ProviderFailure, json::Error> read_provider_failure_value(const boost::json::value& value) {
  return json::read_value<ProviderFailure>(value);
}

// Retry records follow the same four-function pattern as ProviderRef and ProviderFailure.
std::string to_json(const ProviderRetry& retry) { return json::write(retry); }
boost::json::value to_json_value(const ProviderRetry& retry) { return json::to_value(retry); }
std::expected<ProviderRetry, json::Error> read_provider_retry(std::string_view text) {
  return json::read<ProviderRetry>(text);
}
std::expected<ProviderRetry, json::Error> read_provider_retry_value(const boost::json::value& value) {
  return json::read_value<ProviderRetry>(value);
}

}  // namespace agent::engine::contract
