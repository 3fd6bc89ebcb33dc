/*
 * Builds the event bodies that close a run's open work, and makes the run interrupt decision from
 * them. interrupted_rows walks the projection's turn items, runtime requests, subagents, attempts,
 * nodes and the run itself. For each open record it writes a copy with an interrupted or cancelled
 * status and `now` stamps, using closed_item, closed_message, closed_request_rows and
 * stopped_subagent_rows for the pieces. run_interrupt emits the interrupt-request item, then
 * either queues a provider-turn interrupt effect or emits the result item and interrupted_rows at
 * once. The projection is only read; every row is a changed copy.
 */
#include "agent/engine/decide/closing.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/message.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/run.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/decide/queue.hpp"
#include "agent/engine/ids.hpp"

namespace agent::engine::decide {

namespace {

using contract::DomainEventBody;
using contract::DomainEventType;
using contract::ExecutionNodeStatus;
using contract::WorkStatus;

// Request items are left to closed_request_rows, so the item pass of interrupted_rows skips them
// and closes them only through their pending request in the second pass.
bool is_request_body(const contract::TurnItemBody& body) {
  return std::holds_alternative<contract::UserInputRequestBody>(body) ||
         std::holds_alternative<contract::ApprovalRequestBody>(body);
}

// Linear search by id. The pointer points into projection.nodes and lives only as long as the
// projection; it is null when no node has the id.
const contract::ExecutionNode* find_node(const contract::ThreadProjection& projection, std::string_view id) {
  for (const auto& node : projection.nodes) {
    if (node.id == id) return &node;
  }
  return nullptr;
}

// The conversation message that a closed agent-message item shows, closed with it: no longer
// streaming and holding what the item had received. Nothing when the thread holds no such message
// or it is already so.
std::optional<contract::ConversationMessage> closed_message(const contract::ThreadProjection& projection,
                                                            const contract::TurnItem& closed, time::DateTimeUtc now) {
  // Only an agent-message body names a conversation message; any other body yields nothing.
  const auto* said = std::get_if<contract::AssistantMessageBody>(&closed.body);
  if (said == nullptr) return std::nullopt;
  for (const auto& message : projection.messages) {
    if (message.id != said->message_id) continue;
    // A message already closed with the same text yields no row, so no redundant message_updated
    // is emitted.
    if (!message.streaming && message.text == said->text) return std::nullopt;
    auto copy = message;
    copy.streaming = false;
    copy.text = said->text;
    copy.updated_at = now;
    return copy;
  }
  return std::nullopt;
}

}  // namespace

std::string signal_item_id(std::string_view run_id, std::string_view key) {
  return ids::join("turn-item", {"run", run_id, "signal", key});
}

std::string request_item_id(std::string_view request_id) {
  return ids::join("turn-item", {"runtime-request", request_id});
}

// Continues from the last item's ordinal, taking the vector's last element as the highest: a last
// ordinal of 7 gives 8.
std::uint32_t next_ordinal(const contract::ThreadProjection& projection) {
  if (!projection.turn_items.empty()) return projection.turn_items.back().ordinal + 1;
  const auto& thread = projection.thread;
  const bool provider_subagent = thread.creation_source == contract::CreationSource::provider &&
                                 thread.lineage.relationship_to_parent == contract::ThreadRelationship::subagent;
  return provider_subagent ? 1 : 0;
}

contract::TurnItem interrupt_item(const contract::ThreadProjection& projection, const contract::Run& run,
                                  std::string_view key, std::uint32_t ordinal, contract::WorkStatus status,
                                  contract::TurnItemBody body, time::DateTimeUtc now) {
  // Fields not set below keep their defaults. All three times are `now` because a signal item is
  // written already finished.
  contract::TurnItem item;
  item.id = signal_item_id(run.id, key);
  item.thread_id = projection.thread.id;
  item.run_id = run.id;
  item.node_id = run.root_node_id;
  item.provider_thread_id = run.provider_thread_id;
  item.ordinal = ordinal;
  item.status = status;
  item.started_at = now;
  item.completed_at = now;
  item.updated_at = now;
  item.body = std::move(body);
  return item;
}

contract::TurnItem closed_item(const contract::TurnItem& item, contract::WorkStatus status, time::DateTimeUtc now) {
  contract::TurnItem closed = item;
  closed.status = status;
  closed.completed_at = now;
  closed.updated_at = now;
  // Visits the underlying std::variant, reached through the static_cast. Only these three bodies
  // have their streaming flag cleared; every other alternative passes through unchanged.
  std::visit(
      [](auto& body) {
        using B = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<B, contract::AssistantMessageBody> || std::is_same_v<B, contract::ReasoningBody> ||
                      std::is_same_v<B, contract::ProposedPlanBody>) {
          body.streaming = false;
        }
      },
      static_cast<contract::TurnItemBody::variant&>(closed.body));
  return closed;
}

std::vector<DomainEventBody> interrupted_rows(const contract::ThreadProjection& projection, const contract::Run& run,
                                              time::DateTimeUtc now) {
  std::vector<DomainEventBody> rows;

  // 1. Open items of the run, each agent message closed with its item; request items are closed
  // with their requests below.
  for (const auto& item : projection.turn_items) {
    // Skips items of other runs, items already settled, and request items.
    if (item.run_id != run.id || !contract::is_in_flight(item.status) || is_request_body(item.body)) continue;
    auto closed = closed_item(item, WorkStatus::interrupted, now);
    // The message is read from the closed copy, so the message ends with the item's last text.
    auto message = closed_message(projection, closed, now);
    rows.push_back(DomainEventBody::make<DomainEventType::turn_item_updated>(std::move(closed)));
    if (message) rows.push_back(DomainEventBody::make<DomainEventType::message_updated>(std::move(*message)));
  }

  // 2. Pending requests raised under a node of the run.
  for (const auto& request : projection.runtime_requests) {
    // Only pending requests are cancelled; answered or already closed ones stay as they are.
    if (request.status != contract::RuntimeRequestStatus::pending) continue;
    const auto* node = find_node(projection, request.node_id);
    // A request belongs to a run through its node. A request whose node is missing or belongs to
    // another run is left alone.
    if (node == nullptr || node->run_id != run.id) continue;
    auto cancelled = request;
    cancelled.status = contract::RuntimeRequestStatus::cancelled;
    cancelled.resolved_at = now;
    rows.push_back(DomainEventBody::make<DomainEventType::runtime_request_updated>(std::move(cancelled)));
    // Closing with interrupted makes the request's node interrupted too, by the mapping in
    // closed_request_rows.
    auto closing = closed_request_rows(projection, request, WorkStatus::interrupted, now);
    std::move(closing.begin(), closing.end(), std::back_inserter(rows));
  }

  // 3. Its open subagents.
  auto subagents = stopped_subagent_rows(projection, std::string_view(run.id), now);
  std::move(subagents.begin(), subagents.end(), std::back_inserter(rows));

  // 4. to 6. The attempt, the root node and the run itself.
  if (run.active_attempt_id) {
    // Only the first attempt with the active id is written. If no attempt matches, no attempt row
    // is written.
    for (const auto& attempt : projection.attempts) {
      if (attempt.id != *run.active_attempt_id) continue;
      auto stopped = attempt;
      stopped.status = contract::RunAttemptStatus::interrupted;
      stopped.completed_at = now;
      rows.push_back(DomainEventBody::make<DomainEventType::run_attempt_updated>(std::move(stopped)));
      break;
    }
  }
  if (run.root_node_id) {
    if (const auto* node = find_node(projection, *run.root_node_id)) {
      auto stopped = *node;
      stopped.status = ExecutionNodeStatus::interrupted;
      stopped.completed_at = now;
      rows.push_back(DomainEventBody::make<DomainEventType::node_updated>(std::move(stopped)));
    }
  }
  // The run's own row comes last, after every record it owns.
  auto stopped = run;
  stopped.status = contract::RunStatus::interrupted;
  stopped.completed_at = now;
  rows.push_back(DomainEventBody::make<DomainEventType::run_updated>(std::move(stopped)));
  return rows;
}

std::vector<DomainEventBody> closed_request_rows(const contract::ThreadProjection& projection,
                                                 const contract::RuntimeRequest& request,
                                                 contract::WorkStatus item_status, time::DateTimeUtc now) {
  std::vector<DomainEventBody> rows;
  // The item is found through the id derived from the request. A request with no such item still
  // gets its node row.
  const auto item_id = request_item_id(request.id);
  for (const auto& item : projection.turn_items) {
    if (item.id != item_id) continue;
    auto closed = item;
    closed.status = item_status;
    closed.completed_at = now;
    closed.updated_at = now;
    rows.push_back(DomainEventBody::make<DomainEventType::turn_item_updated>(std::move(closed)));
    break;
  }
  if (const auto* node = find_node(projection, request.node_id)) {
    auto closed = *node;
    // completed maps to completed and interrupted to interrupted. Any other item status, such as
    // failed or cancelled, closes the node as cancelled.
    closed.status = item_status == WorkStatus::completed     ? ExecutionNodeStatus::completed
                    : item_status == WorkStatus::interrupted ? ExecutionNodeStatus::interrupted
                                                             : ExecutionNodeStatus::cancelled;
    closed.completed_at = now;
    rows.push_back(DomainEventBody::make<DomainEventType::node_updated>(std::move(closed)));
  }
  return rows;
}

std::vector<DomainEventBody> stopped_subagent_rows(const contract::ThreadProjection& projection,
                                                   std::optional<std::string_view> run_id, time::DateTimeUtc now) {
  std::vector<DomainEventBody> rows;
  for (const auto& subagent : projection.subagents) {
    // Without a run id, every unfinished subagent of the thread is stopped.
    if (!contract::is_unfinished(subagent.status)) continue;
    if (run_id && subagent.run_id != *run_id) continue;
    // The subagent's node shares the subagent's id. The node row precedes the subagent row, and a
    // missing node still leaves the subagent row.
    if (const auto* node = find_node(projection, subagent.id)) {
      auto stopped = *node;
      stopped.status = ExecutionNodeStatus::interrupted;
      stopped.completed_at = now;
      rows.push_back(DomainEventBody::make<DomainEventType::node_updated>(std::move(stopped)));
    }
    auto stopped = subagent;
    stopped.status = WorkStatus::interrupted;
    stopped.updated_at = now;
    stopped.completed_at = now;
    rows.push_back(DomainEventBody::make<DomainEventType::subagent_updated>(std::move(stopped)));
  }
  return rows;
}

std::optional<contract::Run> resumed_run(const contract::ThreadProjection& projection, std::string_view request_id) {
  // Searches from the back, so the latest in-flight run is taken as the active one.
  const auto active = std::find_if(projection.runs.rbegin(), projection.runs.rend(),
                                   [](const contract::Run& run) { return contract::is_in_flight(run.status); });
  if (active == projection.runs.rend()) return std::nullopt;
  for (const auto& request : projection.runtime_requests) {
    // Any other pending request blocks the resume; the answered request is ignored whatever its
    // status. Example: with q1 and q2 both pending, answering q1 returns nothing.
    if (request.id != request_id && request.status == contract::RuntimeRequestStatus::pending) return std::nullopt;
  }
  // An in-flight run that is not waiting, for example one still running, is not changed.
  if (active->status != contract::RunStatus::waiting) return std::nullopt;
  auto resumed = *active;
  resumed.status = contract::RunStatus::running;
  return resumed;
}

}  // namespace agent::engine::decide

namespace agent::engine::decide {

std::expected<void, Rejection> run_interrupt(const contract::ThreadProjection& projection, Draft& draft,
                                             std::string_view run_id, bool hold_queue) {
  const contract::Run* run = nullptr;
  for (const auto& candidate : projection.runs) {
    if (candidate.id == run_id) {
      run = &candidate;
      break;
    }
  }
  if (run == nullptr) return invalid("Run " + std::string(run_id) + " does not exist.");
  // Only an in-flight run can be interrupted; queued or finished runs are refused.
  if (!contract::is_in_flight(run->status)) return invalid("Run " + std::string(run_id) + " is not interruptible.");

  const auto now = draft.now();
  // Computed once from the projection before this decision. The request item takes this ordinal
  // and the result item takes ordinal + 1, because items emitted here are not in the projection.
  const auto ordinal = next_ordinal(projection);
  const auto context = EventContext::of_run(*run);
  draft.emitter.emit<contract::DomainEventType::turn_item_updated>(
      interrupt_item(projection, *run, "interrupt-request", ordinal, contract::WorkStatus::completed,
                     contract::RunInterruptRequestBody{"Interrupt requested."}, now),
      context);

  std::optional<std::string> provider_turn_id;
  // The provider turn id comes from the active attempt, when that attempt is in the projection.
  if (run->active_attempt_id) {
    for (const auto& attempt : projection.attempts) {
      if (attempt.id == *run->active_attempt_id) {
        provider_turn_id = attempt.provider_turn_id;
        break;
      }
    }
  }

  if (provider_turn_id) {
    // The provider ends the turn; the closing rows follow with its report.
    draft.effects.push_back(effects::PendingEffect{
        effect_id(draft.command_id(), "provider-turn.interrupt", run->id),
        draft.thread_id(),
        draft.command_id(),
        effects::EffectRequest{effects::request::ProviderTurnInterrupt{run->id, *provider_turn_id}},
    });
  } else {
    draft.emitter.emit<contract::DomainEventType::turn_item_updated>(
        interrupt_item(projection, *run, "interrupt-result", ordinal + 1, contract::WorkStatus::interrupted,
                       contract::RunInterruptResultBody{"Interrupted."}, now),
        context);
    // Each closing row is emitted with the run's context, after the result item.
    for (auto& row : interrupted_rows(projection, *run, now)) draft.emitter.emit(std::move(row), context);
    // Set only on the immediate stop. On the provider path, pending effects are left alone until
    // the turn ends.
    draft.cancels_pending_effects = true;
  }

  // The hold applies on both paths. Each held run is emitted with a context that carries only its
  // run id.
  if (hold_queue) {
    for (auto& held : queue::held(projection.runs, contract::QueueHoldReason::stopped)) {
      auto held_context = EventContext::run_id_only(held);
      draft.emitter.emit<contract::DomainEventType::run_updated>(std::move(held), std::move(held_context));
    }
  }
  return {};
}

}  // namespace agent::engine::decide
