#pragma once

// The JSON tables of notice.hpp's records: their keys in order, presence rules, spellings and tags.
// Only notice.cpp, which builds their readers and writers, and the tests that look at the tables
// include this; every other unit reads and writes these records through the codecs notice.hpp
// declares.

#include "agent/model/notice.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<agent::model::NoticeLevel> {
  static constexpr std::string_view name = "NoticeLevel";
  static constexpr std::array<std::string_view, 3> words{"info", "warning", "error"};
};
