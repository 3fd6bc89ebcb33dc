/*
 * Declares the JSON shape of the Jira types for codec.hpp: word lists indexed by enumerator value,
 * and ordered key tuples for the two records. The tuple order is the written key order, and
 * nullable marks the optional members that are written as null.
 */
#pragma once

// The JSON tables of jira.hpp's records. Only jira.cpp and the tests that look at the tables
// include this.

#include "model/jira.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<model::JiraKind> {
  static constexpr std::string_view name = "JiraKind";
  static constexpr std::array<std::string_view, 2> words{"cloud", "data_center"};
};

template <>
struct json::Enum<model::JiraStatusCategory> {
  static constexpr std::string_view name = "JiraStatusCategory";
  // The enumerator new_ is written as "new". The default value, unknown, is index 3.
  static constexpr std::array<std::string_view, 4> words{"new", "indeterminate", "done", "unknown"};
};

template <>
struct json::Record<model::JiraAccount> {
  using T = model::JiraAccount;
  static constexpr std::string_view name = "JiraAccount";
  // Because projects is nullable, an account that was never read writes null, which stays distinct
  // from an empty list [].
  static constexpr auto fields = std::tuple{
      json::field("host", &T::host),
      json::field("baseUrl", &T::base_url),
      json::field("kind", &T::kind),
      json::field("login", &T::login),
      json::field("projects", &T::projects, json::nullable),
  };
};

template <>
struct json::Record<model::JiraIssue> {
  using T = model::JiraIssue;
  static constexpr std::string_view name = "JiraIssue";
  static constexpr auto fields = std::tuple{
      json::field("key", &T::key),
      json::field("summary", &T::summary),
      json::field("issueType", &T::issue_type),
      json::field("status", &T::status),
      json::field("statusCategory", &T::status_category),
      json::field("assignee", &T::assignee, json::nullable),
      json::field("priority", &T::priority, json::nullable),
      json::field("updated", &T::updated),
      json::field("url", &T::url),
  };
};
