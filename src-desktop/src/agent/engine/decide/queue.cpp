/*
 * Decides changes to a thread's run queue by reading a ThreadProjection and never changing it:
 * `joined`, `held` and `moved` return new Run copies for callers to emit, while the command
 * branches emit events through `draft.emitter` and push effects onto `draft.effects`. Queue order
 * always comes from projection::queued_runs, and `moved` renumbers it densely. `cancelled_rows`
 * and `steer` are shared, and `promote_to_steer` emits a queued run's cancellation before steering
 * its message into a running run. `follow_up` runs outside any command, so it returns observations
 * and effects instead of writing to a Draft.
 */
#include "agent/engine/decide/queue.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "agent/engine/context/context.hpp"
#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/message.hpp"
#include "agent/engine/contract/message_context.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/run.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/decide/closing.hpp"
#include "agent/engine/ids.hpp"
#include "agent/engine/projection/projection.hpp"
#include "base/text.hpp"

namespace agent::engine::decide::queue {
namespace {

using contract::DomainEventBody;
using contract::DomainEventType;
using contract::Run;
using contract::RunStatus;

constexpr std::string_view queue_missing = "agent_queue_missing";

// A run without a queue position sorts by its ordinal, so a run with ordinal 7 and no position
// counts as 7 when `joined` picks the next position.
std::uint32_t sort_key(const Run& run) { return run.queue_position.value_or(run.ordinal); }

// The queued run with that id, or nothing.
const Run* queued_run(const contract::ThreadProjection& projection, std::string_view run_id) {
  const Run* run = projection::run(projection, run_id);
  // projection::run finds runs of any status, so a running or cancelled run with this id gives
  // nullptr here and the commands refuse it as missing.
  return run != nullptr && run->status == RunStatus::queued ? run : nullptr;
}

// "run.updated" for every run of `runs` that differs from the projection's run of the same id.
void emit_changed(const contract::ThreadProjection& projection, Draft& draft, const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    const Run* stored = projection::run(projection, run.id);
    // Unchanged runs produce no event, and a run that the projection lacks is always emitted;
    // `resume` counts what this emits to detect a no-op.
    if (stored != nullptr && *stored == run) continue;
    draft.emitter.emit<DomainEventType::run_updated>(run, EventContext::of_run(run));
  }
}

// The provider turn a running attempt executes: with an attempt, its first running turn; without,
// the first running turn that belongs to no attempt.
const contract::ProviderTurn* active_turn(const contract::ThreadProjection& projection, const Run& run) {
  for (const contract::ProviderTurn& turn : projection.provider_turns) {
    if (turn.status != contract::ProviderTurnStatus::running) continue;
    // With an attempt, the turn's attempt id must equal it; without one, the turn must carry no
    // attempt id. The first match in `provider_turns` order wins.
    if (run.active_attempt_id ? turn.run_attempt_id == run.active_attempt_id : !turn.run_attempt_id) return &turn;
  }
  return nullptr;
}

const contract::ProviderSession* session(const contract::ThreadProjection& projection, std::string_view id) {
  for (const contract::ProviderSession& s : projection.provider_sessions)
    if (s.id == id) return &s;
  return nullptr;
}

}  // namespace

std::expected<contract::Run, Rejection> joined(const contract::ThreadProjection& projection, contract::Run run) {
  const std::vector<const Run*> queue = projection::queued_runs(projection);
  // The limit is checked before placing, so with 32 runs queued the new run is refused.
  if (queue.size() >= max_queued) return invalid("agent_queue_full");

  std::uint32_t largest = 0;
  for (const Run* queued : queue) largest = std::max(largest, sort_key(*queued));
  // The position follows the largest key without closing gaps: queued positions 2 and 5 give the
  // new run 6.
  run.queue_position = queue.empty() ? 1 : largest + 1;

  // The incoming hold state is cleared first, so the new run is held only when a queued run
  // already is, and then with that run's reason.
  run.queue_held = std::nullopt;
  run.queue_hold_reason = std::nullopt;
  for (const Run* queued : queue) {
    if (queued->queue_held == true) {
      run.queue_held = true;
      run.queue_hold_reason = queued->queue_hold_reason;
      break;
    }
  }
  run.status = RunStatus::queued;
  return run;
}

std::vector<contract::Run> held(std::span<const contract::Run> runs, contract::QueueHoldReason reason) {
  std::vector<Run> out;
  for (const Run& run : runs) {
    // Comparing the optional with true treats both an absent value and false as not held.
    if (run.status != RunStatus::queued || run.queue_held == true) continue;
    Run copy = run;
    copy.queue_held = true;
    copy.queue_hold_reason = reason;
    out.push_back(std::move(copy));
  }
  return out;
}

std::expected<std::vector<contract::Run>, Rejection> moved(const contract::ThreadProjection& projection,
                                                         const contract::Run& run,
                                                         std::optional<std::string_view> before_run_id) {
  std::vector<const Run*> order = projection::queued_runs(projection);
  // The moved run is taken out first, so its old slot is gone before it is inserted again; `run`
  // need not be in the queue at all.
  std::erase_if(order, [&](const Run* queued) { return queued->id == run.id; });
  if (before_run_id) {
    const auto at = std::find_if(order.begin(), order.end(), [&](const Run* queued) { return queued->id == *before_run_id; });
    if (at == order.end()) return invalid(std::string(queue_missing));
    // The queue gets a pointer to the `run` argument, so the caller's copy is the one renumbered
    // and returned.
    order.insert(at, &run);
  } else {
    order.push_back(&run);
  }

  std::vector<Run> out;
  out.reserve(order.size());
  std::uint32_t position = 0;
  for (const Run* queued : order) {
    Run copy = *queued;
    // Positions are renumbered from 1 without gaps: A(1), B(4), C(9) with C moved before A gives C
    // 1, A 2, B 3. Every queued run is returned, changed or not.
    copy.queue_position = ++position;
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<contract::DomainEventBody> cancelled_rows(const contract::ThreadProjection& projection,
                                                      const contract::Run& run, time::DateTimeUtc now) {
  std::vector<DomainEventBody> rows;
  // Clearing position and hold fields takes the cancelled run out of the queue state along with
  // its status change.
  Run cancelled = run;
  cancelled.status = RunStatus::cancelled;
  cancelled.completed_at = now;
  cancelled.queue_position = std::nullopt;
  cancelled.queue_held = std::nullopt;
  cancelled.queue_hold_reason = std::nullopt;
  rows.push_back(DomainEventBody::make<DomainEventType::run_updated>(std::move(cancelled)));

  // Only the attempt whose id matches the run's active attempt is cancelled; without a match no
  // attempt row is added.
  if (run.active_attempt_id) {
    for (const contract::RunAttempt& attempt : projection.attempts) {
      if (attempt.id != *run.active_attempt_id) continue;
      contract::RunAttempt copy = attempt;
      copy.status = contract::RunAttemptStatus::cancelled;
      copy.completed_at = now;
      rows.push_back(DomainEventBody::make<DomainEventType::run_attempt_updated>(std::move(copy)));
      break;
    }
  }
  if (run.root_node_id) {
    for (const contract::ExecutionNode& node : projection.nodes) {
      if (node.id != *run.root_node_id) continue;
      contract::ExecutionNode copy = node;
      copy.status = contract::ExecutionNodeStatus::cancelled;
      copy.completed_at = now;
      rows.push_back(DomainEventBody::make<DomainEventType::node_updated>(std::move(copy)));
      break;
    }
  }
  return rows;
}

std::expected<void, Rejection> steer(const contract::ThreadProjection& projection, Draft& draft,
                                     std::string_view target_run_id, contract::ConversationMessage message,
                                     contract::UserMessageInputIntent intent) {
  // Any pending runtime request on the thread refuses steering, whichever run it belongs to.
  for (const contract::RuntimeRequest& request : projection.runtime_requests) {
    if (request.status == contract::RuntimeRequestStatus::pending) return invalid("agent_queue_request_pending");
  }

  const Run* target = projection::run(projection, target_run_id);
  // The root node and provider thread are required because the message is addressed to the node
  // and the provider thread leads to the live session.
  if (target == nullptr || target->status != RunStatus::running || !target->root_node_id ||
      !target->provider_thread_id) {
    return invalid("agent_queue_not_ready");
  }
  const contract::ProviderThread* provider_thread = projection::provider_thread(projection, *target->provider_thread_id);
  if (provider_thread == nullptr || !provider_thread->provider_session_id) return invalid("agent_queue_not_ready");
  const contract::ProviderSession* live = session(projection, *provider_thread->provider_session_id);
  const contract::ProviderTurn* turn = active_turn(projection, *target);
  // Both the session and the active turn are needed, since the steer effect names the session,
  // provider thread and turn.
  if (live == nullptr || turn == nullptr) return invalid("agent_queue_not_ready");
  if (!live->capabilities.turns.supports_active_steering) return invalid("agent_queue_steer_unsupported");

  // The message is re-addressed to the target run and its root node, whatever run it named before;
  // for a promoted queued run that was the cancelled run.
  message.run_id = target->id;
  message.node_id = target->root_node_id;
  contract::TurnItem item = user_item(projection, message, *target, turn->id, intent, draft.now());
  // The id is copied before the message is moved into the event, because the effect's id and
  // request still need it.
  const std::string message_id = message.id;
  draft.emitter.emit<DomainEventType::message_updated>(std::move(message), EventContext::of_run(*target));
  draft.emitter.emit<DomainEventType::turn_item_updated>(std::move(item), EventContext::of_run(*target));
  draft.effects.push_back(effects::PendingEffect{
      effect_id(draft.command_id(), "provider-turn.steer", message_id),
      draft.thread_id(),
      draft.command_id(),
      effects::request::ProviderTurnSteer{live->id, provider_thread->id, turn->id, message_id},
  });
  return {};
}

FollowUp follow_up(const contract::ThreadProjection& projection, std::span<const contract::RunStatus> ended,
                   time::DateTimeUtc now) {
  FollowUp out;

  // The first non-completed status decides the reason: failed gives "turn_failed", any other gives
  // "stopped". For ended {completed, failed} the reason is "turn_failed".
  const auto stopped = std::find_if(ended.begin(), ended.end(), [](RunStatus s) { return s != RunStatus::completed; });
  if (stopped != ended.end()) {
    const auto reason =
        *stopped == RunStatus::failed ? contract::QueueHoldReason::turn_failed : contract::QueueHoldReason::stopped;
    std::vector<Run> holding = held(projection.runs, reason);
    // When no run is newly held, the code falls through to the start checks, which find an empty
    // queue or a held front and return nothing.
    if (!holding.empty()) {
      for (Run& run : holding) {
        // The id and root node are copied before the run is moved into the event body, because the
        // observation also needs them.
        const std::string id = run.id;
        const std::optional<std::string> node = run.root_node_id;
        out.observations.push_back(contract::Observation{
            DomainEventBody::make<DomainEventType::run_updated>(std::move(run)), id, node});
      }
      return out;
    }
  }

  // The front run starts only on a free thread: no pending request, not archived and no run in
  // flight.
  for (const contract::RuntimeRequest& request : projection.runtime_requests) {
    if (request.status == contract::RuntimeRequestStatus::pending) return out;
  }
  if (projection.thread.archived_at) return out;
  for (const Run& run : projection.runs) {
    if (contract::is_in_flight(run.status)) return out;
  }
  const std::vector<const Run*> queue = projection::queued_runs(projection);
  // A held front blocks the whole queue, even when later runs are not held.
  if (queue.empty() || queue.front()->queue_held == true) return out;
  const Run& front = *queue.front();
  const contract::ConversationMessage* message = projection::message(projection, front.user_message_id);
  // A front run whose user message is missing is not started; it stays at the front and the queue
  // does not advance.
  if (message == nullptr) return out;

  Run started = front;
  started.status = RunStatus::starting;
  started.queue_position = std::nullopt;
  started.queue_held = std::nullopt;
  started.queue_hold_reason = std::nullopt;

  const auto observe = [&](DomainEventBody body) {
    out.observations.push_back(contract::Observation{std::move(body), front.id, front.root_node_id});
  };
  if (front.provider_thread_id) {
    if (const contract::ProviderThread* stored = projection::provider_thread(projection, *front.provider_thread_id)) {
      contract::ProviderThread copy = *stored;
      // The first run ordinal is set only when the provider thread has none; the last run ordinal
      // always becomes the front's. An event is added only when the copy differs from the stored
      // thread.
      copy.first_run_ordinal = stored->first_run_ordinal.value_or(front.ordinal);
      copy.last_run_ordinal = front.ordinal;
      copy.updated_at = now;
      if (copy != *stored) observe(DomainEventBody::make<DomainEventType::provider_thread_updated>(std::move(copy)));
    }
  }
  // The user item is built from the starting run with no turn id, since no provider turn exists
  // for it yet.
  contract::TurnItem item =
      user_item(projection, *message, started, std::nullopt, contract::UserMessageInputIntent::queued_turn, now);
  observe(DomainEventBody::make<DomainEventType::run_updated>(std::move(started)));
  observe(DomainEventBody::make<DomainEventType::turn_item_updated>(std::move(item)));
  // The effect id joins "queue", the effect name and the run id, and no command id is set, because
  // `follow_up` runs outside any command.
  out.effects.push_back(effects::PendingEffect{
      ids::join("effect", {"queue", "provider-turn.start", front.id}),
      projection.thread.id,
      std::nullopt,
      effects::request::ProviderTurnStart{front.id},
  });
  return out;
}

std::expected<void, Rejection> promote_to_steer(const contract::ThreadProjection& projection, Draft& draft,
                                                std::string_view queued_run_id, std::string_view target_run_id) {
  const Run* queued = queued_run(projection, queued_run_id);
  if (queued == nullptr) return invalid(std::string(queue_missing));
  const contract::ConversationMessage* message = projection::message(projection, queued->user_message_id);
  if (message == nullptr) return invalid(std::string(queue_missing));

  // The cancellation rows are emitted before steering, and `steer` then re-addresses a copy of the
  // stored message to the target run.
  for (DomainEventBody& body : cancelled_rows(projection, *queued, draft.now()))
    draft.emitter.emit(std::move(body), EventContext::of_run(*queued));
  return steer(projection, draft, target_run_id, *message, contract::UserMessageInputIntent::promoted_queued_to_steer);
}

std::expected<void, Rejection> resume(const contract::ThreadProjection& projection, Draft& draft,
                                      std::optional<std::string_view> run_id) {
  // An archived thread is refused with a readable message instead of a queue code.
  if (projection.thread.archived_at) return invalid(fmt::format("Thread {} is not active.", projection.thread.id));

  std::vector<Run> result;
  // Releasing every run copies all queued runs with the hold cleared; copies that were not held
  // compare equal and are skipped by emit_changed.
  if (!run_id) {
    for (const Run* queued : projection::queued_runs(projection)) {
      Run copy = *queued;
      copy.queue_held = std::nullopt;
      copy.queue_hold_reason = std::nullopt;
      result.push_back(std::move(copy));
    }
  } else {
    const Run* named = queued_run(projection, *run_id);
    if (named == nullptr) return invalid(std::string(queue_missing));
    std::optional<std::string_view> before;
    // `before` becomes the first other queued run, which keeps the named run at the front. If the
    // named run is the only one queued, `before` stays empty and `moved` appends it, which still
    // puts it first.
    for (const Run* queued : projection::queued_runs(projection)) {
      if (queued->id != *run_id) {
        before = queued->id;
        break;
      }
    }
    auto order = moved(projection, *named, before);
    if (!order) return std::unexpected(std::move(order.error()));
    result = std::move(*order);
    // Only the named run is released; the rest of the queue keeps its hold and reason.
    for (Run& run : result) {
      if (run.id != *run_id) continue;
      run.queue_held = std::nullopt;
      run.queue_hold_reason = std::nullopt;
    }
  }

  // The event count before emitting lets a resume that changes nothing still emit the thread
  // unchanged.
  const std::size_t before_count = draft.emitter.size();
  emit_changed(projection, draft, result);
  if (draft.emitter.size() == before_count)
    draft.emitter.emit<DomainEventType::thread_metadata_updated>(projection.thread, EventContext::none());
  return {};
}

std::expected<void, Rejection> reorder(const contract::ThreadProjection& projection, Draft& draft,
                                       std::string_view run_id, std::optional<std::string_view> before_run_id) {
  const Run* run = queued_run(projection, run_id);
  if (run == nullptr) return invalid(std::string(queue_missing));
  // `moved` checks `before_run_id` against the rest of the queue, and only runs whose position
  // actually changes are emitted.
  auto order = moved(projection, *run, before_run_id);
  if (!order) return std::unexpected(std::move(order.error()));
  emit_changed(projection, draft, *order);
  return {};
}

std::expected<void, Rejection> cancel(const contract::ThreadProjection& projection, Draft& draft,
                                      std::string_view run_id) {
  const Run* run = queued_run(projection, run_id);
  if (run == nullptr) return invalid(std::string(queue_missing));
  for (DomainEventBody& body : cancelled_rows(projection, *run, draft.now()))
    draft.emitter.emit(std::move(body), EventContext::of_run(*run));
  return {};
}

std::expected<void, Rejection> edit(const contract::ThreadProjection& projection, Draft& draft,
                                    std::string_view run_id, const std::string& text, bool attachments_given,
                                    const std::optional<contract::MessageContext>& context) {
  // Validation runs in this order: text, attachments, context, then the run and its message, so a
  // bad text is refused before any lookup.
  if (base::trim(text).empty()) return invalid("A message needs text.");
  // Attachments give a not_available rejection, unlike the invalid rejections around it.
  if (attachments_given) return not_available("queued-run.edit with attachments");
  if (context) {
    if (auto failure = context::validate(*context)) return invalid(std::move(*failure));
  }
  const Run* run = queued_run(projection, run_id);
  if (run == nullptr) return invalid(std::string(queue_missing));
  const contract::ConversationMessage* stored = projection::message(projection, run->user_message_id);
  if (stored == nullptr) return invalid(std::string(queue_missing));

  contract::ConversationMessage message = *stored;
  message.text = text;
  // A context replaces the stored one only when given; without one the message keeps its stored
  // context.
  if (context) message.context = context;
  message.updated_at = draft.now();
  draft.emitter.emit<DomainEventType::message_updated>(std::move(message), EventContext::of_run(*run));

  // The user item is found by the id derived from the message id. Only a user-message body is
  // updated, and the loop stops at the first id match either way.
  const std::string item_id = user_item_id(stored->id);
  for (const contract::TurnItem& item : projection.turn_items) {
    if (item.id != item_id) continue;
    if (std::holds_alternative<contract::UserMessageBody>(item.body)) {
      contract::TurnItem copy = item;
      auto& edited = std::get<contract::UserMessageBody>(copy.body);
      edited.text = text;
      if (context) edited.context = context;
      copy.updated_at = draft.now();
      draft.emitter.emit<DomainEventType::turn_item_updated>(std::move(copy), EventContext::of_run(*run));
    }
    break;
  }

  // An edit holds the queue with reason "edited" for every queued run not held yet, the edited run
  // included. The event context is taken before the run is moved.
  for (Run& holding : held(projection.runs, contract::QueueHoldReason::edited)) {
    EventContext context_of = EventContext::of_run(holding);
    draft.emitter.emit<DomainEventType::run_updated>(std::move(holding), std::move(context_of));
  }
  return {};
}

}  // namespace agent::engine::decide::queue
