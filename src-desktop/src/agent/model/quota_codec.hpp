/*
 * Describes each quota type for the json library: enums as a name plus a word list, records as a
 * name plus a tuple of key, member and optional presence flag. QuotaAccount is the root; it nests
 * QuotaIdentity, QuotaCliIdentity and a list of QuotaWindow, and each window may nest a
 * QuotaAmount.
 */
#pragma once

// The JSON tables of quota.hpp's records: their keys in order, presence rules, spellings and tags.
// Only quota.cpp, which builds their readers and writers, and the tests that look at the tables
// include this; every other unit reads and writes these records through the codecs quota.hpp
// declares.

#include "agent/model/quota.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<agent::model::QuotaProvider> {
  static constexpr std::string_view name = "QuotaProvider";
  // Shares claude and codex with AgentHarness's words but ends with cursor rather than acp, so
  // harness words and quota provider words do not map one to one.
  static constexpr std::array<std::string_view, 3> words{"claude", "codex", "cursor"};
};

template <>
struct json::Enum<agent::model::QuotaStatus> {
  static constexpr std::string_view name = "QuotaStatus";
  static constexpr std::array<std::string_view, 4> words{"ready", "stale", "needs_login", "error"};
};

template <>
struct json::Record<agent::model::QuotaIdentity> {
  using T = agent::model::QuotaIdentity;
  static constexpr std::string_view name = "QuotaIdentity";
  static constexpr auto fields = std::tuple{
      json::field("providerUserId", &T::provider_user_id, json::omit_absent),
      json::field("displayName", &T::display_name, json::omit_absent),
      json::field("plan", &T::plan, json::omit_absent),
  };
};

template <>
struct json::Record<agent::model::QuotaCliIdentity> {
  using T = agent::model::QuotaCliIdentity;
  static constexpr std::string_view name = "QuotaCliIdentity";
  // Neither key has a presence flag, unlike the all-optional QuotaIdentity above.
  static constexpr auto fields = std::tuple{
      json::field("email", &T::email),
      json::field("checkedAtMs", &T::checked_at_ms),
  };
};

template <>
struct json::Record<agent::model::QuotaAmount> {
  using T = agent::model::QuotaAmount;
  static constexpr std::string_view name = "QuotaAmount";
  // total is the only key without a flag; used, unit and overage are optional members flagged
  // omit_absent.
  static constexpr auto fields = std::tuple{
      json::field("used", &T::used, json::omit_absent),
      json::field("total", &T::total),
      json::field("unit", &T::unit, json::omit_absent),
      json::field("overage", &T::overage, json::omit_absent),
  };
};

template <>
struct json::Record<agent::model::QuotaWindow> {
  using T = agent::model::QuotaWindow;
  static constexpr std::string_view name = "QuotaWindow";
  // key, label and usedPercent have no flag; unlimited and paid use omit_false, and the optional
  // resetsAt and amount use omit_absent.
  static constexpr auto fields = std::tuple{
      json::field("key", &T::key),
      json::field("label", &T::label),
      json::field("usedPercent", &T::used_percent),
      json::field("resetsAt", &T::resets_at, json::omit_absent),
      json::field("unlimited", &T::unlimited, json::omit_false),
      json::field("amount", &T::amount, json::omit_absent),
      json::field("paid", &T::paid, json::omit_false),
  };
};

template <>
struct json::Record<agent::model::QuotaAccount> {
  using T = agent::model::QuotaAccount;
  static constexpr std::string_view name = "QuotaAccount";
  // instanceId, provider and status are the unflagged keys; windows uses omit_empty, and
  // updatedAtMs, an optional millisecond count, uses omit_absent like the other optionals.
  static constexpr auto fields = std::tuple{
      json::field("instanceId", &T::instance_id),
      json::field("provider", &T::provider),
      json::field("status", &T::status),
      json::field("identity", &T::identity, json::omit_absent),
      json::field("cliIdentity", &T::cli_identity, json::omit_absent),
      json::field("windows", &T::windows, json::omit_empty),
      json::field("updatedAtMs", &T::updated_at_ms, json::omit_absent),
      json::field("lastError", &T::last_error, json::omit_absent),
  };
};
