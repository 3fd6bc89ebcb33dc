/*
 * Declares how each action input is read key by key, and how each enum maps to its words, as
 * compile-time tables. The JSON_CODEC_BUILD lines in pull_request_actions.cpp turn these tables
 * into readers and writers. Records list their fields as camelCase keys bound to members, and
 * enums list one word per enumerator in enumerator order.
 */
#pragma once

// The JSON tables of pull_request_actions.hpp's records: their keys in order, presence rules,
// spellings and tags. Only pull_request_actions.cpp, which builds their readers and writers, and
// the tests that look at the tables include this; every other unit reads and writes these records
// through the codecs pull_request_actions.hpp declares.

#include "model/pull_request_actions.hpp"
#include "model/json/declare.hpp"

// Only body and draft are marked defaulted, so the first four keys are required. For example,
// input with accountLogin, headBranch, baseBranch and title but no body or draft reads as an empty
// body with draft false.
template <>
struct json::Record<model::PullRequestCreateInput> {
  using T = model::PullRequestCreateInput;
  static constexpr std::string_view name = "PullRequestCreateInput";
  static constexpr auto fields = std::tuple{
      json::field("accountLogin", &T::account_login),
      json::field("headBranch", &T::head_branch),
      json::field("baseBranch", &T::base_branch),
      json::field("title", &T::title),
      json::field("body", &T::body, json::defaulted),
      json::field("draft", &T::draft, json::defaulted),
  };
};

// No field is defaulted, so every one of the five keys is required, and method is read with
// MergeMethod's own words.
template <>
struct json::Record<model::PullRequestMergeInput> {
  using T = model::PullRequestMergeInput;
  static constexpr std::string_view name = "PullRequestMergeInput";
  static constexpr auto fields = std::tuple{
      json::field("number", &T::number),
      json::field("url", &T::url),
      json::field("headOid", &T::head_oid),
      json::field("accountLogin", &T::account_login),
      json::field("method", &T::method),
  };
};

// The words sit in enumerator order: close is slot 0 and reopen is slot 1.
template <>
struct json::Enum<model::PullRequestStateChange> {
  static constexpr std::string_view name = "PullRequestStateChange";
  static constexpr std::array<std::string_view, 2> words{"close", "reopen"};
};

template <>
struct json::Record<model::PullRequestStateInput> {
  using T = model::PullRequestStateInput;
  static constexpr std::string_view name = "PullRequestStateInput";
  static constexpr auto fields = std::tuple{
      json::field("number", &T::number),
      json::field("url", &T::url),
      json::field("accountLogin", &T::account_login),
      json::field("change", &T::change),
  };
};

template <>
struct json::Record<model::PullRequestApprovalInput> {
  using T = model::PullRequestApprovalInput;
  static constexpr std::string_view name = "PullRequestApprovalInput";
  static constexpr auto fields = std::tuple{
      json::field("number", &T::number),
      json::field("url", &T::url),
      json::field("headOid", &T::head_oid),
      json::field("accountLogin", &T::account_login),
      json::field("approved", &T::approved),
  };
};

// The array length matches the enumerator count, eight here. A new enumerator needs its word at
// the same position, or every later word would name the wrong reason.
template <>
struct json::Enum<model::PullRequestCreateError> {
  static constexpr std::string_view name = "PullRequestCreateError";
  static constexpr std::array<std::string_view, 8> words{
      "authentication", "forbidden", "context_changed", "invalid_input",
      "rejected",       "rate_limited", "failed",        "outcome_unknown",
  };
};

// Ten words for ten enumerators; head_changed is the fourth, in the same place it holds in the
// enum.
template <>
struct json::Enum<model::PullRequestMergeError> {
  static constexpr std::string_view name = "PullRequestMergeError";
  static constexpr std::array<std::string_view, 10> words{
      "authentication", "forbidden",          "context_changed", "head_changed", "not_open",
      "not_mergeable",  "method_not_allowed", "rate_limited",    "failed",       "outcome_unknown",
  };
};

template <>
struct json::Enum<model::PullRequestStateError> {
  static constexpr std::string_view name = "PullRequestStateError";
  static constexpr std::array<std::string_view, 8> words{
      "authentication", "forbidden",    "context_changed", "state_changed",
      "refused",        "rate_limited", "failed",          "outcome_unknown",
  };
};

// This order differs from the other error tables: unavailable comes first and head_changed
// precedes context_changed, which matches the declaration of PullRequestApprovalError.
template <>
struct json::Enum<model::PullRequestApprovalError> {
  static constexpr std::string_view name = "PullRequestApprovalError";
  static constexpr std::array<std::string_view, 9> words{
      "unavailable", "authentication", "forbidden",  "head_changed", "context_changed",
      "not_open",    "not_allowed",    "processing", "failed",
  };
};
