/*
 * Answers a pending runtime request: once the request is checked, it emits the resolved request,
 * the rows that close the request's item and node, any run the answer resumes, and a
 * "runtime-request.respond" effect. A cancel decision for a request that is neither a command nor
 * a file change, while a run is in flight, also interrupts that run. For that, the events just
 * emitted are replayed over a copy of the projection, and run_interrupt works on the resulting
 * state.
 */
#include "agent/engine/decide/respond.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/decide/closing.hpp"
#include "agent/engine/projection/projection.hpp"

namespace agent::engine::decide {

namespace {

using contract::ApprovalDecision;
using contract::DomainEventType;
using contract::RuntimeRequest;
using contract::RuntimeRequestStatus;

const RuntimeRequest* pending_request(const contract::ThreadProjection& projection, std::string_view id) {
  for (const RuntimeRequest& request : projection.runtime_requests) {
    // The first request with the id decides: found but no longer pending gives nullptr without
    // looking further.
    if (request.id == id) return request.status == RuntimeRequestStatus::pending ? &request : nullptr;
  }
  return nullptr;
}

bool session_present(const contract::ThreadProjection& projection, std::string_view session_id) {
  return std::any_of(projection.provider_sessions.begin(), projection.provider_sessions.end(),
                     [&](const contract::ProviderSession& session) { return session.id == session_id; });
}

}  // namespace

std::expected<void, Rejection> decide_respond(const contract::ThreadProjection& projection,
                                              const contract::command::RuntimeRequestRespond& command, Draft& draft) {
  const RuntimeRequest* request = pending_request(projection, command.request_id);
  if (request == nullptr) return invalid("This request is no longer open.");
  // Only a live response capability needs its provider session; requests with any other capability
  // skip this check.
  if (const auto* live = std::get_if<contract::response_capability::Live>(&request->response_capability)) {
    if (!session_present(projection, live->provider_session_id)) {
      return invalid("The agent that asked is no longer running.");
    }
  }
  // This check comes after the request checks, so an answer to a closed request is refused as no
  // longer open even when it carries neither field.
  if (!command.decision && !command.answers) return invalid("An answer needs a decision or answers.");

  const contract::Run* active = projection::run_in_flight(projection);
  // The context names the run in flight, if any, not the request's own run; the node comes from
  // the request.
  const EventContext context{
      .run_id = active != nullptr ? std::optional<std::string>(active->id) : std::nullopt,
      .node_id = request->node_id,
      .provider_instance_id = std::nullopt,
  };
  // The first event index marks where this command's events begin, so the replay below applies
  // only those.
  const std::size_t first_event = draft.emitter.size();

  RuntimeRequest answered = *request;
  answered.status = RuntimeRequestStatus::resolved;
  answered.decision = command.decision;
  answered.answers = command.answers;
  answered.resolved_at = draft.now();
  draft.emitter.emit<DomainEventType::runtime_request_updated>(std::move(answered), context);

  // Decline or cancel closes the item as cancelled; any other decision, or answers without a
  // decision, completes it.
  const bool refused = command.decision == ApprovalDecision::decline || command.decision == ApprovalDecision::cancel;
  const auto item_status = refused ? contract::WorkStatus::cancelled : contract::WorkStatus::completed;
  for (auto& body : closed_request_rows(projection, *request, item_status, draft.now())) {
    draft.emitter.emit(std::move(body), context);
  }
  if (auto resumed = resumed_run(projection, request->id)) {
    draft.emitter.emit<DomainEventType::run_updated>(std::move(*resumed), context);
  }
  draft.effects.push_back(effects::PendingEffect{
      .id = effect_id(draft.command_id(), "runtime-request.respond", request->id),
      .thread_id = draft.thread_id(),
      .command_id = draft.command_id(),
      .request = effects::request::RuntimeRequestRespond{.request_id = request->id},
  });

  // A run in flight is required because the interruption needs its id; command and file-change
  // requests never interrupt.
  const bool interrupts = command.decision == ApprovalDecision::cancel &&
                          request->kind != contract::RuntimeRequestKind::command &&
                          request->kind != contract::RuntimeRequestKind::file_change && active != nullptr;
  if (!interrupts) return {};
  // The interruption works on the thread as this answer leaves it: read from the projection before
  // the answer, a run that stops at once would cancel the just-answered request a second time and
  // overwrite the recorded answer.
  std::optional<contract::ThreadProjection> answered_state = projection;
  const auto& events = draft.emitter.events();
  for (std::size_t i = first_event; i < events.size(); ++i) projection::apply(answered_state, events[i]);
  const std::string run_id = active->id;
  // A refusal from run_interrupt is returned as this command's refusal.
  return run_interrupt(*answered_state, draft, run_id, true);
}

}  // namespace agent::engine::decide
