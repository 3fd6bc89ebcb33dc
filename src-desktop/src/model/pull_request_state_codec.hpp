#pragma once

// The JSON tables of pull_request_state.hpp's records: their keys in order, presence rules,
// spellings and tags. Only pull_request_state.cpp, which builds their readers and writers, and the
// tests that look at the tables include this; every other unit reads and writes these records
// through the codecs pull_request_state.hpp declares.

#include "model/pull_request_state.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<model::PullRequestState> {
  static constexpr std::string_view name = "PullRequestState";
  static constexpr std::array<std::string_view, 3> words{"open", "closed", "merged"};
};

template <>
struct json::Enum<model::MergeMethod> {
  static constexpr std::string_view name = "MergeMethod";
  static constexpr std::array<std::string_view, 3> words{"merge", "squash", "rebase"};
};
