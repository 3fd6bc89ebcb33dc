#pragma once

// The JSON tables of projection.hpp's records: their keys in order, presence rules, spellings and
// tags. Only projection.cpp, which builds their readers and writers, and the tests that look at the
// tables include this; every other unit reads and writes these records through the codecs
// projection.hpp declares.

#include "agent/engine/contract/projection.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<agent::engine::contract::TurnItemVisibility> {
  static constexpr std::string_view name = "TurnItemVisibility";
  static constexpr std::array<std::string_view, 3> words{"local", "inherited", "synthetic"};
};

template <>
struct json::Record<agent::engine::contract::ProjectedTurnItem> {
  using T = agent::engine::contract::ProjectedTurnItem;
  static constexpr std::string_view name = "ProjectedTurnItem";
  static constexpr auto fields = std::tuple{
      json::field("position", &T::position),
      json::field("visibility", &T::visibility),
      json::field("sourceThreadId", &T::source_thread_id),
      json::field("sourceItemId", &T::source_item_id),
      json::field("item", &T::item),
  };
};

template <>
struct json::Record<agent::engine::contract::ThreadProjection> {
  using T = agent::engine::contract::ThreadProjection;
  static constexpr std::string_view name = "ThreadProjection";
  static constexpr auto fields = std::tuple{
      json::field("contextHandoffs", &T::context_handoffs),
      json::field("contextTransfers", &T::context_transfers),
      json::field("thread", &T::thread),
      json::field("runs", &T::runs),
      json::field("attempts", &T::attempts),
      json::field("nodes", &T::nodes),
      json::field("subagents", &T::subagents),
      json::field("providerSessions", &T::provider_sessions),
      json::field("providerThreads", &T::provider_threads),
      json::field("providerTurns", &T::provider_turns),
      json::field("runtimeRequests", &T::runtime_requests),
      json::field("messages", &T::messages),
      json::field("plans", &T::plans),
      json::field("turnItems", &T::turn_items),
      json::field("checkpointScopes", &T::checkpoint_scopes),
      json::field("checkpoints", &T::checkpoints),
      json::field("visibleTurnItems", &T::visible_turn_items),
      json::field("updatedAt", &T::updated_at),
  };
};
