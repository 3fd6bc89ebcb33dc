#pragma once

// One entry of a thread's event log. Events are the engine's truth: each carries the record that
// changed, whole and in its state after the change, and its JSON text is the stored form, so the
// key order, the omissions and every type name here are fixed for good.
//
// The records here that hold lists, optional records or variants are copied, moved, destroyed and
// compared by functions defined once (the body's in event_body.cpp, the rest in event.cpp, where the
// lists of them are built too): a unit that copies an event calls those functions instead of
// compiling them again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/json/fwd.hpp>

#include "agent/engine/contract/context.hpp"
#include "agent/engine/contract/message.hpp"
#include "agent/engine/contract/plan.hpp"
#include "agent/engine/contract/provider_session.hpp"
#include "agent/engine/contract/request.hpp"
#include "agent/engine/contract/run.hpp"
#include "agent/engine/contract/thread.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/time.hpp"
#include "model/json/declare.hpp"

namespace agent::engine::contract {

// The kinds of event, in their fixed order: the position of a kind is its index in
// DomainEventBody, and a stored event may name its kind by that position.
enum class DomainEventType : std::uint8_t {
  thread_provider_switched,
  context_handoff_updated,
  context_transfer_created,
  context_transfer_updated,
  thread_created,
  thread_archived,
  thread_unarchived,
  thread_settled,
  thread_unsettled,
  thread_metadata_updated,
  thread_runtime_mode_updated,
  thread_interaction_mode_updated,
  thread_model_selection_updated,
  run_created,
  run_updated,
  run_attempt_created,
  run_attempt_updated,
  node_updated,
  subagent_updated,
  provider_session_attached,
  provider_session_updated,
  provider_session_detached,
  provider_thread_updated,
  provider_turn_updated,
  runtime_request_updated,
  message_updated,
  turn_item_updated,
  plan_updated,
  checkpoint_scope_created,
  checkpoint_captured,
};

inline constexpr std::size_t domain_event_type_count = 30;

using DomainEventPayloads = std::variant<
    AppThread, ContextHandoff, ContextTransfer, ContextTransfer, AppThread, AppThread, AppThread, AppThread, AppThread,
    AppThread, AppThread, AppThread, AppThread, Run, Run, RunAttempt, RunAttempt, ExecutionNode, Subagent,
    ProviderSession, ProviderSession, ProviderSessionDetached, ProviderThread, ProviderTurn, RuntimeRequest,
    ConversationMessage, TurnItem, PlanArtifact, CheckpointScope, Checkpoint>;

static_assert(std::variant_size_v<DomainEventPayloads> == domain_event_type_count);

// The kind of an event with its one payload record. Several kinds share a payload record ("run.created"
// and "run.updated"); they are told apart by their position, so a body is built with make<kind>() and
// read with payload<kind>(). Two bodies are equal only when they are of the same kind and their
// payloads are equal.
struct DomainEventBody : DomainEventPayloads {
  using DomainEventPayloads::DomainEventPayloads;

  template <DomainEventType K>
  using payload_type = std::variant_alternative_t<static_cast<std::size_t>(K), DomainEventPayloads>;

  template <DomainEventType K, class... Args>
  static DomainEventBody make(Args&&... args) {
    return DomainEventBody(std::in_place_index<static_cast<std::size_t>(K)>, std::forward<Args>(args)...);
  }

  DomainEventType type() const noexcept { return static_cast<DomainEventType>(index()); }
  // The kind's name as stored under "type", e.g. "turn-item.updated".
  std::string_view type_name() const noexcept;

  template <DomainEventType K>
  const payload_type<K>& payload() const {
    return std::get<static_cast<std::size_t>(K)>(*this);
  }
  template <DomainEventType K>
  payload_type<K>& payload() {
    return std::get<static_cast<std::size_t>(K)>(*this);
  }

  DomainEventBody();
  DomainEventBody(const DomainEventBody&);
  DomainEventBody(DomainEventBody&&) noexcept;
  DomainEventBody& operator=(const DomainEventBody&);
  DomainEventBody& operator=(DomainEventBody&&) noexcept;
  ~DomainEventBody();
  bool operator==(const DomainEventBody&) const;
};

struct DomainEvent {
  std::string id;
  std::string thread_id;
  std::optional<std::string> run_id;
  std::optional<std::string> node_id;
  std::optional<std::string> driver;
  std::optional<std::string> provider_instance_id;
  time::DateTimeUtc occurred_at;
  DomainEventBody body = DomainEventBody::make<DomainEventType::thread_created>();

  DomainEvent();
  DomainEvent(const DomainEvent&);
  DomainEvent(DomainEvent&&) noexcept;
  DomainEvent& operator=(const DomainEvent&);
  DomainEvent& operator=(DomainEvent&&) noexcept;
  ~DomainEvent();
  bool operator==(const DomainEvent&) const;
};

// An event read back from the log. The sequence orders every thread's events in one line; the store
// hands out only non-negative values.
struct StoredEvent {
  std::int64_t sequence = 0;
  // The command that produced the event, when one did.
  std::optional<std::string> command_id;
  DomainEvent event;

  bool operator==(const StoredEvent&) const = default;
};

// ---- JSON forms (instantiated once, in event.cpp) -------------------------------------------------

// The stored text of the event.
std::string to_json(const DomainEvent& event);
void append_json(std::string& out, const DomainEvent& event);
boost::json::value to_json_value(const DomainEvent& event);
std::expected<DomainEvent, json::Error> read_domain_event(std::string_view text);

}  // namespace agent::engine::contract

// Built once, in event.cpp.
extern template class std::vector<agent::engine::contract::DomainEventBody>;
extern template class std::vector<agent::engine::contract::DomainEvent>;
extern template class std::vector<agent::engine::contract::StoredEvent>;

// Read and written out of line: the tables live in event_codec.hpp, the reader and
// writer are built once, in event.cpp.
JSON_CODEC(agent::engine::contract::DomainEventBody, adjacent_union, "DomainEventBody");
JSON_CODEC(agent::engine::contract::DomainEvent, inline_record, "DomainEvent");

