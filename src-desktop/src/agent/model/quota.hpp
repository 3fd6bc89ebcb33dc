#pragma once

// What the user sees of the usage limits of one configured agent instance: whose service they come
// from, whether they could be read, which account they belong to, and one window per limit.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "model/json/declare.hpp"

namespace agent::model {

enum class QuotaProvider : std::uint8_t { claude, codex, cursor };

enum class QuotaStatus : std::uint8_t { ready, stale, needs_login, error };

// The provider account the limits belong to; every field may be unknown.
struct QuotaIdentity {
  std::optional<std::string> provider_user_id;
  std::optional<std::string> display_name;
  std::optional<std::string> plan;
  bool operator==(const QuotaIdentity&) const = default;
};

// The account the agent program itself is signed in as, and when that was found out.
struct QuotaCliIdentity {
  std::string email;
  std::uint64_t checked_at_ms = 0;
  bool operator==(const QuotaCliIdentity&) const = default;
};

// A window's figures in absolute units.
struct QuotaAmount {
  std::optional<double> used;
  double total = 0;
  std::optional<std::string> unit;  // of both amounts, e.g. "USD"
  std::optional<double> overage;    // used beyond the total
  bool operator==(const QuotaAmount&) const = default;
};

struct QuotaWindow {
  std::string key;    // unique within its account
  std::string label;  // "Session (5h)", "Weekly", ...
  double used_percent = 0;
  std::optional<std::string> resets_at;  // RFC 3339 text
  bool unlimited = false;
  std::optional<QuotaAmount> amount;
  bool paid = false;  // the window counts money spent
  bool operator==(const QuotaWindow&) const = default;
};

struct QuotaAccount {
  std::string instance_id;
  QuotaProvider provider = QuotaProvider::claude;
  QuotaStatus status = QuotaStatus::ready;
  std::optional<QuotaIdentity> identity;
  std::optional<QuotaCliIdentity> cli_identity;
  std::vector<QuotaWindow> windows;
  std::optional<std::uint64_t> updated_at_ms;
  std::optional<std::string> last_error;  // the last failed reading's message, for the user
  bool operator==(const QuotaAccount&) const = default;
};

// The application event that carries the whole list of accounts.
inline constexpr std::string_view quota_updated_event = "agent-quota-updated";

std::string write(const QuotaAccount& account);
// Also the payload of the event; no accounts is [].
std::string write(const std::vector<QuotaAccount>& accounts);
boost::json::value to_value(const QuotaAccount& account);
boost::json::value to_value(const std::vector<QuotaAccount>& accounts);
// {"provider": ...}, for answers that name a provider.
std::string write_provider(QuotaProvider provider);

// The account part of one stored entry of the accounts file; the entry's other keys are passed over
// and stay with the entry.
std::expected<QuotaAccount, json::Error> read_quota_account(std::string_view entry);
std::expected<QuotaAccount, json::Error> read_quota_account_value(const boost::json::value& entry);

}  // namespace agent::model

// Read and written out of line: the tables live in quota_codec.hpp, the reader and
// writer are built once, in quota.cpp.
JSON_CODEC(agent::model::QuotaProvider, enumeration, "QuotaProvider");
JSON_CODEC(agent::model::QuotaStatus, enumeration, "QuotaStatus");
JSON_CODEC(agent::model::QuotaIdentity, record, "QuotaIdentity");
JSON_CODEC(agent::model::QuotaCliIdentity, record, "QuotaCliIdentity");
JSON_CODEC(agent::model::QuotaAmount, record, "QuotaAmount");
JSON_CODEC(agent::model::QuotaWindow, record, "QuotaWindow");
JSON_CODEC(agent::model::QuotaAccount, record, "QuotaAccount");

