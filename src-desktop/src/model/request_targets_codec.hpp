#pragma once

// The JSON tables of request_targets.hpp's records: their keys in order, presence rules, spellings
// and tags. Only request_targets.cpp, which builds their readers and writers, and the tests that
// look at the tables include this; every other unit reads and writes these records through the
// codecs request_targets.hpp declares.

#include "model/request_targets.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Record<model::RequestTargets> {
  using T = model::RequestTargets;
  static constexpr std::string_view name = "RequestTargets";
  static constexpr auto fields = std::tuple{
      json::field("defaultBase", &T::default_base, json::nullable),
      json::field("branchBases", &T::branch_bases),
  };
};
