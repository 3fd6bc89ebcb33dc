/*
 * Builds the codecs for the quota types from quota_codec.hpp's tables and forwards each declared
 * function to the generic json::write, to_value, read or read_value.
 */
#include "agent/model/quota.hpp"

#include "agent/model/quota_codec.hpp"
#include "model/json/codec.hpp"

// The readers and writers quota.hpp declares.
JSON_CODEC_BUILD(agent::model::QuotaProvider);
JSON_CODEC_BUILD(agent::model::QuotaStatus);
JSON_CODEC_BUILD(agent::model::QuotaIdentity);
JSON_CODEC_BUILD(agent::model::QuotaCliIdentity);
JSON_CODEC_BUILD(agent::model::QuotaAmount);
JSON_CODEC_BUILD(agent::model::QuotaWindow);
JSON_CODEC_BUILD(agent::model::QuotaAccount);

namespace agent::model {

namespace {

// A one-field wrapper, so that write_provider emits an object with a provider key rather than a
// bare enum word; since it sits in an anonymous namespace only this unit can name it, which is why
// its table is specialized here.
struct ProviderAnswer {
  QuotaProvider provider = QuotaProvider::claude;
};

}  // namespace

}  // namespace agent::model

template <>
struct json::Record<agent::model::ProviderAnswer> {
  static constexpr std::string_view name = "ProviderAnswer";
  static constexpr auto fields = std::tuple{json::field("provider", &agent::model::ProviderAnswer::provider)};
};

namespace agent::model {

std::string write(const QuotaAccount& account) { return json::write(account); }
std::string write(const std::vector<QuotaAccount>& accounts) { return json::write(accounts); }
boost::json::value to_value(const QuotaAccount& account) { return json::to_value(account); }
boost::json::value to_value(const std::vector<QuotaAccount>& accounts) { return json::to_value(accounts); }

std::string write_provider(QuotaProvider provider) { return json::write(ProviderAnswer{provider}); }

// Parses text; the _value form below takes an already parsed tree.
std::expected<QuotaAccount, json::Error> read_quota_account(std::string_view entry) {
  return json::read<QuotaAccount>(entry);
}

std::expected<QuotaAccount, json::Error> read_quota_account_value(const boost::json::value& entry) {
  return json::read_value<QuotaAccount>(entry);
}

}  // namespace agent::model
