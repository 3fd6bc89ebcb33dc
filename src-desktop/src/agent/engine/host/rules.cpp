/*
 * Turns engine and storage failures into the facade's AgentError, puts the window's model
 * selection, runtime mode and request answers into the engine's terms, and reads a thread's
 * projection to find an open request, a queued message and how far the newest run's turn got. Each
 * function works only on the records passed in and keeps no state. find_pending_request joins a
 * runtime request to its turn item through an id built with ids::join, so that id's shape must
 * match the one the turn item was stored under.
 */
#include "agent/engine/host/rules.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "agent/engine/contract/dispatch_error.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/run.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/ids.hpp"
#include "agent/engine/projection/projection.hpp"
#include "agent/engine/provider/turn_input.hpp"
#include "base/uuid.hpp"

namespace agent::engine::host {

// Empty text, or text that starts or ends with '_', is never a code. Every other byte must be a-z,
// 0-9 or '_', and one '_' at least must appear: "agent_queue_missing" passes, "missing" fails for
// lack of '_', and "Agent_x" fails on the capital. Runs of '_' inside, as in "a__b", still pass.
bool is_code(std::string_view text) {
  if (text.empty() || text.front() == '_' || text.back() == '_') return false;
  return std::ranges::all_of(text, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }) &&
         text.find('_') != std::string_view::npos;
}

// The only place the code-or-sentence choice is made; the dispatch overload routes through it.
AgentError error(std::string text) {
  if (is_code(text)) return AgentError::code(text);
  return AgentError::message_text(std::move(text));
}

// Qualified with host:: because the parameter named error hides the function name inside the body.
AgentError error(const contract::DispatchError& error) { return host::error(error.message()); }

// Never checked with is_code: a storage message is always a sentence, even one shaped like a code.
AgentError error(const storage::StorageError& error) { return AgentError::message_text(error.message()); }

std::string fresh_id() { return base::random_uuid(); }

contract::ModelSelection model_selection(std::string instance_id, const model::ModelSelection& selection) {
  contract::ModelSelection out;
  out.instance_id = std::move(instance_id);
  out.model = selection.model;
  // The map keeps its keys in byte order, the order the engine compares selections in.
  out.options.reserve(selection.options.size());
  // Each option pair is copied as given, id and value both, with no filtering of empty values.
  for (const auto& [id, value] : selection.options) out.options.push_back(contract::OptionSelection{id, value});
  return out;
}

// Only forwards to the provider layer's mapping, so both directions of the mode spelling live in
// one place.
model::RuntimeMode agent_mode(contract::RuntimeMode mode) { return provider::runtime_mode(mode); }

std::expected<std::optional<contract::ApprovalDecision>, AgentError> approval_decision(
    const model::RequestResponse& answer, std::span<const model::RequestOption> offered) {
  using Decision = contract::ApprovalDecision;
  using Result = std::expected<std::optional<Decision>, AgentError>;
  switch (answer.decision) {
    case model::RequestDecision::allow: return Result(Decision::accept);
    case model::RequestDecision::allow_for_session: return Result(Decision::accept_for_session);
    case model::RequestDecision::deny: return Result(Decision::decline);
    case model::RequestDecision::cancel: return Result(Decision::cancel);
    // A plain answer succeeds with no decision, which is different from failing: the caller gets
    // an empty optional.
    case model::RequestDecision::answer: return Result(std::nullopt);
    case model::RequestDecision::option: {
      // An option answer with no option id is refused the same way as one naming an option that
      // was not offered.
      if (!answer.option_id) return agent::fail(std::string(choice_not_offered));
      // Matches on the option's id among the offered ones only, so an id from another request is
      // rejected below.
      const auto chosen = std::ranges::find(offered, *answer.option_id, &model::RequestOption::id);
      if (chosen == offered.end()) return agent::fail(std::string(choice_not_offered));
      if (!chosen->kind) break;  // an option that says nothing about allowing decides nothing
      switch (*chosen->kind) {
        case model::RequestOptionKind::allow_once: return Result(Decision::accept);
        case model::RequestOptionKind::allow_always: return Result(Decision::accept_always);
        // Both reject kinds map to the one-time decline; nothing here yields a lasting refusal.
        case model::RequestOptionKind::reject_once:
        case model::RequestOptionKind::reject_always: return Result(Decision::decline);
      }
      // Reached only for a kind the inner switch does not list, and ends in decision_needed like a
      // kindless option.
      break;
    }
    // A cleared answer carries no decision, so it falls to the shared decision_needed failure.
    case model::RequestDecision::cleared: break;
  }
  return agent::fail(std::string(decision_needed));
}

std::optional<boost::json::object> masked_answers(const model::RequestResponse& answer,
                                                  const model::RequestBody& body) {
  // No answers means no object at all, even when the request marks questions secret.
  if (answer.answers.empty()) return std::nullopt;
  // The transparent comparator lets the map's keys be looked up without building a new string each
  // time.
  std::set<std::string, std::less<>> secret(answer.secret_answers.begin(), answer.secret_answers.end());
  // Only a user-input request has questions to mark secret; any other body adds nothing to the
  // set.
  if (const auto* input = std::get_if<model::ToolUserInput>(&body)) {
    for (const auto& question : input->questions)
      if (question.is_secret) secret.insert(question.id);
  }
  boost::json::object out;
  // The map iterates in ascending question id, the order the stored object keeps.
  for (const auto& [id, value] : answer.answers) {
    // Only the value is replaced; the secret question's id stays in the object, so a reader still
    // sees it was answered.
    if (secret.contains(id))
      out.emplace(id, boost::json::string(secret_mark));
    else
      out.emplace(id, value);
  }
  return out;
}

namespace {

// Points into the turn item's body, so the result lives only as long as the projection it came
// from.
const contract::RequestDetail* request_detail(const contract::TurnItemBody& body) {
  if (const auto* approval = std::get_if<contract::ApprovalRequestBody>(&body))
    return approval->detail ? &*approval->detail : nullptr;
  if (const auto* input = std::get_if<contract::UserInputRequestBody>(&body))
    return input->detail ? &*input->detail : nullptr;
  return nullptr;
}

}  // namespace

std::expected<PendingRequest, AgentError> find_pending_request(const contract::ThreadProjection& projection,
                                                                std::string_view request_id) {
  // Every way of not finding the request gives the same refusal, so the window cannot tell the
  // cases apart.
  const auto not_open = [] { return agent::fail(std::string(request_not_open)); };
  // The request must be pending and must carry a native id, since that id is what the agent is
  // answered by.
  const auto request = std::ranges::find(projection.runtime_requests, request_id, &contract::RuntimeRequest::id);
  if (request == projection.runtime_requests.end() || request->status != contract::RuntimeRequestStatus::pending ||
      !request->native_request_ref || !request->native_request_ref->native_id)
    return not_open();
  // For request id "r1" this is "turn-item:runtime-request:r1".
  const std::string item_id = ids::join("turn-item", {"runtime-request", request_id});
  const auto item = std::ranges::find(projection.turn_items, item_id, &contract::TurnItem::id);
  if (item == projection.turn_items.end()) return not_open();
  const contract::RequestDetail* detail = request_detail(item->body);
  if (detail == nullptr) return not_open();
  // The detail's body, options and native item id are copied out, so the result does not depend on
  // the projection staying alive.
  return PendingRequest{*request->native_request_ref->native_id, detail->body, detail->options,
                        detail->native_item_id};
}

std::expected<QueuedMessage, AgentError> find_queued(const contract::ThreadProjection& projection,
                                                      std::string_view message_id) {
  // The first matching run in the order queued_runs gives wins, if one message id appears on more
  // than one queued run.
  const contract::Run* queued = nullptr;
  for (const contract::Run* run : projection::queued_runs(projection)) {
    if (run->user_message_id == message_id) {
      queued = run;
      break;
    }
  }
  // A code rather than a sentence, so the window shows its own translation.
  if (queued == nullptr) return agent::fail(AgentError::code(queue_missing));
  QueuedMessage out;
  out.queued_run_id = queued->id;
  // Left unset when no run is in flight.
  if (const contract::Run* active = projection::run_in_flight(projection)) out.active_run_id = active->id;
  // Any pending request in the thread counts, not only one tied to the queued message.
  out.has_pending_request = std::ranges::any_of(projection.runtime_requests, [](const contract::RuntimeRequest& r) {
    return r.status == contract::RuntimeRequestStatus::pending;
  });
  return out;
}

TurnState turn_state(const contract::ThreadProjection& projection) {
  // Runs are kept in ascending ordinal: the newest is the last.
  const auto newest = std::ranges::find_if(projection.runs.rbegin(), projection.runs.rend(), [](const contract::Run& r) {
    // Queued runs have not been handed to the agent yet, so the search skips them.
    return r.status != contract::RunStatus::queued;
  });
  // With no such run, or no attempt on it yet, the turn has not begun.
  if (newest == projection.runs.rend() || !newest->active_attempt_id) return TurnState::not_yet;
  const auto attempt = std::ranges::find(projection.attempts, *newest->active_attempt_id, &contract::RunAttempt::id);
  // An attempt id naming no stored attempt is also read as not begun, not as an error.
  if (attempt == projection.attempts.end()) return TurnState::not_yet;
  // A provider turn id counts as started whatever the run's status, even when the run has since
  // ended.
  if (attempt->provider_turn_id) return TurnState::started;
  // A finished run whose attempt never got a provider turn ended without one; a run still going is
  // not there yet.
  switch (newest->status) {
    case contract::RunStatus::completed:
    case contract::RunStatus::interrupted:
    case contract::RunStatus::failed:
    case contract::RunStatus::cancelled:
    case contract::RunStatus::rolled_back: return TurnState::ended_without_turn;
    default: return TurnState::not_yet;
  }
}

}  // namespace agent::engine::host
