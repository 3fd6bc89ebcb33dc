/*
 * Builds the pieces every command decision is made from: refusal values and the text a user sees
 * for them, event contexts, the per-command `Emitter` that numbers and stamps events, the move
 * from a `Draft` into a `Decision`, and ids and items that several decisions share. A `Draft` owns
 * one `Emitter`; decisions emit through it and push effects beside it, then `finish` moves both
 * out, so the draft is spent afterwards. Event numbers come from the list's size at each emit, so
 * they stay dense because events are only ever appended.
 */
#include "agent/engine/decide/decision.hpp"

#include <fmt/format.h>

#include "agent/engine/contract/message.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/run.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/decide/closing.hpp"
#include "agent/engine/ids.hpp"

namespace agent::engine::decide {

// Returning `std::unexpected` lets any function returning `std::expected<_, Rejection>`, `Outcome`
// included, return the result directly.
std::unexpected<Rejection> invalid(std::string text) { return std::unexpected(Rejection{Invalid{std::move(text)}}); }

std::unexpected<Rejection> not_available(std::string what) {
  return std::unexpected(Rejection{NotAvailable{std::move(what)}});
}

std::string message(const Rejection& rejection) {
  // `Rejection` has exactly two alternatives, so when it is not `Invalid` it is `NotAvailable` and
  // the `std::get` below cannot throw.
  if (const auto* refused = std::get_if<Invalid>(&rejection)) return refused->message;
  return fmt::format("The command {} is not available yet.", std::get<NotAvailable>(rejection).what);
}

EventContext EventContext::instance(std::string_view instance_id) {
  return EventContext{std::nullopt, std::nullopt, std::string(instance_id)};
}

EventContext EventContext::of_run(const contract::Run& run) {
  return EventContext{run.id, run.root_node_id, run.provider_instance_id};
}

// Drops the root node and the provider instance even when the run has them.
EventContext EventContext::run_id_only(const contract::Run& run) { return EventContext{run.id, std::nullopt, std::nullopt}; }

Emitter::Emitter(std::string command_id, std::string thread_id, time::DateTimeUtc now)
    : command_id_(std::move(command_id)), thread_id_(std::move(thread_id)), now_(now) {
  // An event is over a kilobyte: room for a busy command's events up front spares the list three
  // or four moves of everything emitted so far.
  events_.reserve(expected_events);
}

void Emitter::emit(contract::DomainEventBody body, EventContext context) {
  // The size before the push is the new event's number: the third event of command "c" gets the id
  // built from "event", "command", "c", "2".
  const std::string n = std::to_string(events_.size());
  contract::DomainEvent event;
  event.id = ids::join("event", {"command", command_id_, n});
  event.thread_id = thread_id_;
  // The context is taken by value, so its strings are moved into the event rather than copied.
  event.run_id = std::move(context.run_id);
  event.node_id = std::move(context.node_id);
  event.provider_instance_id = std::move(context.provider_instance_id);
  // Every event of one command carries the same decision time.
  event.occurred_at = now_;
  event.body = std::move(body);
  events_.push_back(std::move(event));
}

// Rvalue-qualified: called as `std::move(draft).finish()`, it moves out the events and effects,
// leaving the draft's emitter and effect list moved-from.
Decision Draft::finish() && {
  return Decision{std::move(emitter).take(), std::move(effects), cancels_pending_effects};
}

// Built only from its three parts, so a command names each thing it asks for by a key, and asking
// twice for the same type and key gives the same id.
std::string effect_id(std::string_view command_id, std::string_view request_type, std::string_view key) {
  return ids::join("effect", {command_id, request_type, key});
}

effects::PendingEffect detach_effect(std::string_view command_id, std::string_view thread_id,
                                     std::string_view provider_session_id) {
  // The session id is the key, so one command that detaches two sessions gets two distinct effect
  // ids.
  return effects::PendingEffect{
      effect_id(command_id, "provider-session.detach", provider_session_id),
      std::string(thread_id),
      std::string(command_id),
      effects::request::ProviderSessionDetach{std::string(provider_session_id)},
  };
}

std::string user_item_id(std::string_view message_id) { return ids::join("turn-item", {"message", message_id}); }

contract::TurnItem user_item(const contract::ThreadProjection& projection, const contract::ConversationMessage& message,
                             const contract::Run& run, std::optional<std::string_view> provider_turn_id,
                             contract::UserMessageInputIntent intent, time::DateTimeUtc now) {
  contract::TurnItem item;
  item.id = user_item_id(message.id);
  item.thread_id = projection.thread.id;
  item.run_id = run.id;
  item.node_id = run.root_node_id;
  item.provider_thread_id = run.provider_thread_id;
  if (provider_turn_id) item.provider_turn_id = std::string(*provider_turn_id);
  // The ordinal is read from the projection alone, not from items already pushed into the current
  // draft.
  item.ordinal = next_ordinal(projection);
  item.status = contract::WorkStatus::completed;
  item.started_at = now;
  item.completed_at = now;
  item.updated_at = now;

  contract::UserMessageBody body;
  body.created_by = message.created_by;
  body.creation_source = message.creation_source;
  body.message_id = message.id;
  body.sender_thread_id = message.sender_thread_id;
  body.input_intent = intent;
  body.text = message.text;
  body.attachments = message.attachments;
  body.context = message.context;
  item.body = std::move(body);
  return item;
}

bool valid_id(std::string_view id) noexcept {
  // The length is counted in bytes, which equals characters here because only ASCII passes the
  // loop; an empty id is refused.
  if (id.empty() || id.size() > 80) return false;
  for (const char c : id) {
    // Any byte outside these ranges fails, including every non-ASCII byte whether `char` is signed
    // or not, and "_" or ".".
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace agent::engine::decide
