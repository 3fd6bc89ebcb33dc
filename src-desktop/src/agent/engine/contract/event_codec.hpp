#pragma once

// The JSON tables of event.hpp's records: their keys in order, presence rules, spellings and tags.
// Only event.cpp, which builds their readers and writers, and the tests that look at the tables
// include this; every other unit reads and writes these records through the codecs event.hpp
// declares.

#include "agent/engine/contract/event.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Union<agent::engine::contract::DomainEventBody> {
  static constexpr std::string_view name = "DomainEventBody";
  static constexpr std::string_view tag = "type";
  static constexpr std::string_view content = "payload";
  static constexpr std::array<std::string_view, 30> words{
      "thread.provider-switched",
      "context-handoff.updated",
      "context-transfer.created",
      "context-transfer.updated",
      "thread.created",
      "thread.archived",
      "thread.unarchived",
      "thread.settled",
      "thread.unsettled",
      "thread.metadata-updated",
      "thread.runtime-mode-updated",
      "thread.interaction-mode-updated",
      "thread.model-selection-updated",
      "run.created",
      "run.updated",
      "run-attempt.created",
      "run-attempt.updated",
      "node.updated",
      "subagent.updated",
      "provider-session.attached",
      "provider-session.updated",
      "provider-session.detached",
      "provider-thread.updated",
      "provider-turn.updated",
      "runtime-request.updated",
      "message.updated",
      "turn-item.updated",
      "plan.updated",
      "checkpoint-scope.created",
      "checkpoint.captured",
  };
};

template <>
struct json::Record<agent::engine::contract::DomainEvent> {
  using T = agent::engine::contract::DomainEvent;
  static constexpr std::string_view name = "DomainEvent";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("threadId", &T::thread_id),
      json::field("runId", &T::run_id, json::omit_absent),
      json::field("nodeId", &T::node_id, json::omit_absent),
      json::field("driver", &T::driver, json::omit_absent),
      json::field("providerInstanceId", &T::provider_instance_id, json::omit_absent),
      json::field("occurredAt", &T::occurred_at),
      json::flatten(&T::body),
  };
};
