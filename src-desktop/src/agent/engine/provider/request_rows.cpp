/*
 * Builds, without writing anything, the event rows that record an agent's request and its later
 * withdrawal, reading only a copy of the thread's projection. request_rows finds the current run
 * and either re-sends an already recorded turn item with a fresh body, or emits a new waiting
 * node, a pending runtime request and a turn item, all tied to that run. It adds a run_updated row
 * when a blocking request must move the run to waiting. withdrawn_request_rows derives the same
 * request id, cancels the request if it is still pending, and appends the closing rows and any
 * resumed run from the decide layer.
 */
#include "agent/engine/provider/request_rows.hpp"

#include <algorithm>

#include "agent/engine/contract/event.hpp"
#include "agent/engine/decide/closing.hpp"
#include "agent/engine/ids.hpp"
#include "agent/engine/ingest/ingested.hpp"
#include "agent/engine/ingest/items.hpp"
#include "agent/engine/projection/projection.hpp"

namespace agent::engine::provider {

namespace {

using contract::DomainEventBody;
using contract::DomainEventType;
using contract::Observation;

// The node id is derived from the request id alone, so request_rows can give the node, the request
// and the item the same node id without any look-up.
std::string request_node_id(std::string_view request_id) { return ids::join("node", {"runtime-request", request_id}); }

// The provider turn of the run's active attempt, if it has one.
std::optional<std::string> active_provider_turn(const contract::ThreadProjection& projection, const contract::Run& run) {
  // Without an active attempt, the node, the request and the item all carry no provider turn.
  if (!run.active_attempt_id) return std::nullopt;
  for (const contract::RunAttempt& attempt : projection.attempts) {
    // The first attempt with a matching id ends the search, even when its provider_turn_id is
    // empty.
    if (attempt.id == *run.active_attempt_id) return attempt.provider_turn_id;
  }
  return std::nullopt;
}

// Linear search over the projection's turn items; null when no item has this id. The pointer
// points into the projection passed in and is only valid while that projection lives.
const contract::TurnItem* find_item(const contract::ThreadProjection& projection, std::string_view id) {
  for (const contract::TurnItem& item : projection.turn_items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

}  // namespace

// request_rows and withdrawn_request_rows both build their id here, which is how a withdrawal
// finds the request recorded earlier.
std::string runtime_request_id(std::string_view provider_session_id, std::string_view native_request_id) {
  return ids::join("runtime-request", {"provider-session", provider_session_id, "native-request", native_request_id});
}

std::string runtime_request_prefix(std::string_view provider_session_id) {
  // The prefix is a full id built with an empty native id, not a separate format, so it stays in
  // step with runtime_request_id.
  return runtime_request_id(provider_session_id, "");
}

contract::RuntimeRequestKind request_kind(const model::RequestBody& body) noexcept {
  using K = contract::RuntimeRequestKind;
  // Visits RequestBody through its variant type. Any alternative not named in a branch falls
  // through to permission, so a body type added to the variant is classed as a permission request
  // unless a branch is added for it.
  return std::visit(
      [](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, model::CommandExecutionApproval>) return K::command;
        else if constexpr (std::is_same_v<B, model::FileReadApproval>) return K::file_read;
        else if constexpr (std::is_same_v<B, model::FileChangeApproval>) return K::file_change;
        else if constexpr (std::is_same_v<B, model::McpElicitation>) return K::mcp_elicitation;
        else if constexpr (std::is_same_v<B, model::ToolUserInput>) return K::user_input;
        else return K::permission;
      },
      static_cast<const model::RequestBody::variant&>(body));
}

std::vector<Observation> request_rows(const contract::ThreadProjection& projection, const RequestSession& session,
                                      std::string_view native_id, const contract::RequestDetail& detail,
                                      time::DateTimeUtc now) {
  std::vector<Observation> out;
  const contract::Run* run = ingest::current_run(projection);
  // Both the run and its root node are required, because the new node is parented on that root.
  if (run == nullptr || !run->root_node_id) return out;

  const std::string request_id = runtime_request_id(session.provider_session_id, native_id);
  const std::string item_id = decide::request_item_id(request_id);
  const std::string node_id = request_node_id(request_id);
  contract::TurnItemBody body = ingest::request_body(request_id, detail);

  // A request already recorded with this session and native id only has its item's body replaced.
  // The item keeps its status, ordinal and node, and no node, request or run row is sent.
  if (const contract::TurnItem* known = find_item(projection, item_id)) {
    contract::TurnItem again = *known;
    again.body = std::move(body);
    out.push_back(Observation::in_run(*run, DomainEventBody::make<DomainEventType::turn_item_updated>(std::move(again))));
    return out;
  }

  // A ToolUserInput body makes a user-input node; every other body kind makes an approval node.
  const bool question = std::holds_alternative<model::ToolUserInput>(detail.body);
  const std::optional<std::string> provider_turn = active_provider_turn(projection, *run);

  contract::ExecutionNode node;
  node.id = node_id;
  node.thread_id = projection.thread.id;
  node.root_node_id = *run->root_node_id;
  // The node hangs directly under the run's root, so its root and parent are the same id.
  node.parent_node_id = *run->root_node_id;
  node.run_id = run->id;
  node.kind = question ? contract::ExecutionNodeKind::user_input_request : contract::ExecutionNodeKind::approval_request;
  node.status = contract::ExecutionNodeStatus::waiting;
  node.counts_for_run = false;
  node.provider_thread_id = std::string(session.provider_thread_id);
  node.provider_turn_id = provider_turn;
  node.runtime_request_id = request_id;
  node.started_at = now;

  contract::RuntimeRequest request;
  request.id = request_id;
  request.node_id = node_id;
  request.provider_turn_id = provider_turn;
  request.native_request_ref = ingest::native(session.driver, native_id);
  request.kind = request_kind(detail.body);
  request.status = contract::RuntimeRequestStatus::pending;
  // The Live capability names the provider session that asked, which ties any answer to that
  // session.
  request.response_capability = contract::response_capability::Live{std::string(session.provider_session_id)};
  request.created_at = now;

  contract::TurnItem item;
  item.id = item_id;
  item.thread_id = projection.thread.id;
  item.run_id = run->id;
  item.node_id = node_id;
  item.provider_thread_id = std::string(session.provider_thread_id);
  item.provider_turn_id = provider_turn;
  item.body = std::move(body);
  // The ordinal is computed from the projection passed in, which does not yet hold this item.
  item.ordinal = decide::next_ordinal(projection);
  item.status = contract::WorkStatus::waiting;
  item.started_at = now;
  item.updated_at = now;

  out.push_back(Observation::in_run(*run, DomainEventBody::make<DomainEventType::node_updated>(std::move(node))));
  out.push_back(
      Observation::in_run(*run, DomainEventBody::make<DomainEventType::runtime_request_updated>(std::move(request))));
  out.push_back(Observation::in_run(*run, DomainEventBody::make<DomainEventType::turn_item_updated>(std::move(item))));
  // Only a blocking request moves the run, and only from starting or running. A run that is
  // already waiting, or in any other status, is left alone, so a second blocking request adds no
  // run row.
  if (detail.blocking &&
      (run->status == contract::RunStatus::starting || run->status == contract::RunStatus::running)) {
    contract::Run waiting = *run;
    waiting.status = contract::RunStatus::waiting;
    // The row is attributed to the run as it stands in the projection, and its body is a copy
    // whose status is set to waiting.
    out.push_back(Observation::in_run(*run, DomainEventBody::make<DomainEventType::run_updated>(std::move(waiting))));
  }
  return out;
}

std::vector<Observation> withdrawn_request_rows(const contract::ThreadProjection& projection,
                                                std::string_view provider_session_id, std::string_view native_id,
                                                time::DateTimeUtc now) {
  std::vector<Observation> out;
  const std::string request_id = runtime_request_id(provider_session_id, native_id);
  const auto found = std::ranges::find_if(projection.runtime_requests, [&](const contract::RuntimeRequest& r) {
    return r.id == request_id && r.status == contract::RuntimeRequestStatus::pending;
  });
  // An unknown, answered or already cancelled request yields no rows, so repeating a withdrawal
  // does nothing.
  if (found == projection.runtime_requests.end()) return out;

  // The rows belong to the run the request was made in, when that run is still known.
  const contract::Run* owner = nullptr;
  for (const contract::ExecutionNode& node : projection.nodes) {
    // owner stays null when no node matches, when the node has no run id, or when the run look-up
    // returns null. The scan continues after a match.
    if (node.id == found->node_id && node.run_id) owner = projection::run(projection, *node.run_id);
  }
  // Each row is tied to the owning run, or kept at thread level when no owner was found.
  auto tied = [owner](DomainEventBody body) {
    return owner != nullptr ? Observation::in_run(*owner, std::move(body)) : Observation::thread_level(std::move(body));
  };

  contract::RuntimeRequest cancelled = *found;
  cancelled.status = contract::RuntimeRequestStatus::cancelled;
  cancelled.resolved_at = now;
  out.push_back(tied(DomainEventBody::make<DomainEventType::runtime_request_updated>(std::move(cancelled))));
  // The closing rows are built from the request as it was before cancelling, with completed as the
  // work status; only the request row itself is marked cancelled.
  for (DomainEventBody& row : decide::closed_request_rows(projection, *found, contract::WorkStatus::completed, now)) {
    out.push_back(tied(std::move(row)));
  }
  // A resumed run's row is tied to that resumed run, not to owner.
  if (std::optional<contract::Run> resumed = decide::resumed_run(projection, request_id)) {
    const contract::Run& run = *resumed;
    out.push_back(Observation::in_run(run, DomainEventBody::make<DomainEventType::run_updated>(run)));
  }
  return out;
}

}  // namespace agent::engine::provider
