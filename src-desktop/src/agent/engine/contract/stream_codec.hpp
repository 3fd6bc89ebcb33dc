#pragma once

// The JSON tables of stream.hpp's records: their keys in order, presence rules, spellings and tags.
// Only stream.cpp, which builds their readers and writers, and the tests that look at the tables
// include this; every other unit reads and writes these records through the codecs stream.hpp
// declares.

#include "agent/engine/contract/stream.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Record<agent::engine::contract::stream::Synchronized> {
  static constexpr std::string_view name = "Synchronized";
  static constexpr auto fields = std::tuple{};
};

template <>
struct json::Record<agent::engine::contract::stream::Snapshot> {
  using T = agent::engine::contract::stream::Snapshot;
  static constexpr std::string_view name = "Snapshot";
  static constexpr auto fields = std::tuple{
      json::field("snapshotSequence", &T::snapshot_sequence),
      json::field("projection", &T::projection),
      json::field("historyCursor", &T::history_cursor, json::omit_absent),
      json::field("hasMoreHistory", &T::has_more_history, json::omit_absent),
  };
};

template <>
struct json::Record<agent::engine::contract::stream::Event> {
  using T = agent::engine::contract::stream::Event;
  static constexpr std::string_view name = "Event";
  static constexpr auto fields = std::tuple{
      json::field("sequence", &T::sequence),
      json::field("event", &T::event),
  };
};

template <>
struct json::Record<agent::engine::contract::stream::Live> {
  using T = agent::engine::contract::stream::Live;
  static constexpr std::string_view name = "Live";
  static constexpr auto fields = std::tuple{json::field("item", &T::item)};
};

template <>
struct json::Union<agent::engine::contract::ThreadStreamItem> {
  static constexpr std::string_view name = "ThreadStreamItem";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 4> words{"synchronized", "snapshot", "event", "live"};
};
