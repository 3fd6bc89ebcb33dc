#pragma once

// The JSON tables of actor.hpp's records: their keys in order, presence rules, spellings and tags.
// Only actor.cpp, which builds their readers and writers, and the tests that look at the tables
// include this; every other unit reads and writes these records through the codecs actor.hpp
// declares.

#include "agent/engine/contract/actor.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<agent::engine::contract::MessageRole> {
  static constexpr std::string_view name = "MessageRole";
  static constexpr std::array<std::string_view, 3> words{"user", "assistant", "system"};
};

template <>
struct json::Enum<agent::engine::contract::Actor> {
  static constexpr std::string_view name = "Actor";
  static constexpr std::array<std::string_view, 3> words{"user", "agent", "system"};
};

template <>
struct json::Enum<agent::engine::contract::CreationSource> {
  static constexpr std::string_view name = "CreationSource";
  static constexpr std::array<std::string_view, 3> words{"web", "provider", "server"};
};
