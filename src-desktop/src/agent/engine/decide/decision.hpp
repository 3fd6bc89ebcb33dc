#pragma once

// What a decision answers: the events to append and the effects to queue (a `Decision`), or a refusal
// (a `Rejection`). Decisions are pure functions of a thread's projection, one command, the provider
// resolver and the time they are given; they build their events through one `Emitter` per command so
// that the events of a command are numbered 0, 1, 2, ... in the order they were made.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/decide/provider_resolver.hpp"
#include "agent/engine/effects/request.hpp"
#include "agent/engine/time.hpp"

namespace agent::engine::decide {

// An accepted decision. The engine refuses one without events ("The command changed nothing.").
struct Decision {
  std::vector<contract::DomainEvent> events;
  std::vector<effects::PendingEffect> effects;
  // Asks the commit to cancel the thread's pending effects other than checkpoint captures. Only the
  // immediate stop of an interrupted run sets it.
  bool cancels_pending_effects = false;
};

// A refusal whose text reaches the user unchanged (a sentence or an "agent_..." code).
struct Invalid {
  std::string message;
  bool operator==(const Invalid&) const = default;
};

// A command, or a form of a command, that this build does not carry out. `what` names it: a command
// type ("thread.archive") or a type with a qualifier ("message.dispatch with this dispatchMode").
struct NotAvailable {
  std::string what;
  bool operator==(const NotAvailable&) const = default;
};

struct Rejection : std::variant<Invalid, NotAvailable> {
  using variant::variant;
};

// Either the decision or why the command is refused. A refusal discards every event and effect
// built so far: nothing is ever half-decided.
using Outcome = std::expected<Decision, Rejection>;

// Shorthands for the refusals, as unexpected values of any `std::expected<_, Rejection>`.
std::unexpected<Rejection> invalid(std::string text);
std::unexpected<Rejection> not_available(std::string what);

// The text the engine answers for a refusal: the `Invalid` message itself, or
// "The command {} is not available yet." with the `NotAvailable` text.
std::string message(const Rejection& rejection);

// The run, node and provider instance an event is about.
struct EventContext {
  std::optional<std::string> run_id;
  std::optional<std::string> node_id;
  std::optional<std::string> provider_instance_id;

  // No run, node or instance.
  static EventContext none() { return {}; }
  // The provider instance alone.
  static EventContext instance(std::string_view instance_id);
  // The run's id, its root node (absent when it has none) and its provider instance.
  static EventContext of_run(const contract::Run& run);
  // The run's id alone.
  static EventContext run_id_only(const contract::Run& run);

  bool operator==(const EventContext&) const = default;
};

// Collects the events of one command. Event n (from 0) has the id
// ids::join("event", ["command", command id, n]), the command's thread id, the decision time as
// "occurredAt", no driver, and the context's run, node and provider instance.
class Emitter {
 public:
  Emitter(std::string command_id, std::string thread_id, time::DateTimeUtc now);

  void emit(contract::DomainEventBody body, EventContext context = {});

  // Emits the payload as an event of kind K: emit<DomainEventType::run_created>(run, context).
  template <contract::DomainEventType K, class Payload>
  void emit(Payload&& payload, EventContext context = {}) {
    emit(contract::DomainEventBody::make<K>(std::forward<Payload>(payload)), std::move(context));
  }

  const std::string& command_id() const noexcept { return command_id_; }
  const std::string& thread_id() const noexcept { return thread_id_; }
  time::DateTimeUtc now() const noexcept { return now_; }

  std::size_t size() const noexcept { return events_.size(); }
  const std::vector<contract::DomainEvent>& events() const noexcept { return events_; }
  std::vector<contract::DomainEvent> take() && { return std::move(events_); }

 private:
  // As many as a message that starts a run emits.
  static constexpr std::size_t expected_events = 8;

  std::string command_id_;
  std::string thread_id_;
  time::DateTimeUtc now_;
  std::vector<contract::DomainEvent> events_;
};

// The decision of one command while it is being made: its emitter, the effects pushed so far and the
// commit flag. The decisions of the command kinds, and the steps they share (steering, interrupting,
// settling), push into it; `finish` turns it into the `Decision`.
struct Draft {
  Emitter emitter;
  std::vector<effects::PendingEffect> effects;
  bool cancels_pending_effects = false;

  Draft(std::string command_id, std::string thread_id, time::DateTimeUtc now)
      : emitter(std::move(command_id), std::move(thread_id), now) {}

  const std::string& command_id() const noexcept { return emitter.command_id(); }
  const std::string& thread_id() const noexcept { return emitter.thread_id(); }
  time::DateTimeUtc now() const noexcept { return emitter.now(); }

  Decision finish() &&;
};

// ids::join("effect", [command id, request type, key]): the id of an effect a command asks for.
std::string effect_id(std::string_view command_id, std::string_view request_type, std::string_view key);

// The effect that detaches one provider session: id effect_id(command id, "provider-session.detach",
// session id), the thread and command ids, request "provider-session.detach" with the session id.
effects::PendingEffect detach_effect(std::string_view command_id, std::string_view thread_id,
                                     std::string_view provider_session_id);

// The user's turn item of a message in a run: id "turn-item:message:<message id>", the run's id,
// root node and provider thread, the given provider turn, the next item ordinal of the projection,
// status "completed", the three times = now, and a "user_message" body copied from the message with
// the given input intent.
contract::TurnItem user_item(const contract::ThreadProjection& projection, const contract::ConversationMessage& message,
                             const contract::Run& run, std::optional<std::string_view> provider_turn_id,
                             contract::UserMessageInputIntent intent, time::DateTimeUtc now);

// "turn-item:message:<message id>".
std::string user_item_id(std::string_view message_id);

// Whether a thread, command or message id is 1 to 80 bytes, each an ASCII letter, digit or "-".
bool valid_id(std::string_view id) noexcept;

}  // namespace agent::engine::decide
