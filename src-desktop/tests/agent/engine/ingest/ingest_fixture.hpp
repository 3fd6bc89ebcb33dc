/*
 * Builds a contract::ThreadProjection by hand for tests. Thread holds the projection, and each
 * builder appends one record, often with its linked records, to the matching list and returns a
 * reference to the stored copy so a test can adjust it in place. Records refer to one another by
 * the ids the engine's ids functions give, so run, attempt, node, turn and request agree. The
 * helpers at the end read results back: types lists type names in order and all_of gathers the
 * payloads of one kind.
 */
#pragma once

// A thread projection laid out by hand, record by record, for the tests of the closing rows,
// ingestion, child threads and recovery. Runs are numbered; run n has the ids the engine gives
// (run, attempt, root node), runs on provider thread "pt1" of instance "codex-1" and, when asked,
// has a provider turn "turn-<n>".

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/engine/ids.hpp"
#include "agent/engine/time.hpp"

namespace ingest_test {

namespace contract = agent::engine::contract;
namespace ids = agent::engine::ids;
using agent::engine::time::DateTimeUtc;
using Type = contract::DomainEventType;
using contract::RunStatus;
using contract::WorkStatus;

// Seconds after a fixed instant.
inline DateTimeUtc at(std::int64_t seconds) { return DateTimeUtc::from_ms(1'700'000'000'000 + seconds * 1000); }
// now() is 100 seconds in, later than every stamp the builders set, as long as run numbers stay
// below 100.
inline constexpr std::int64_t now_s = 100;
inline DateTimeUtc now() { return at(now_s); }

struct Thread {
  contract::ThreadProjection p;

  // The thread is its own root, and its model selection is later copied into every run.
  explicit Thread(std::string id = "t1") {
    p.thread.id = id;
    p.thread.title = "Fix the build";
    p.thread.lineage.root_thread_id = id;
    p.thread.provider_instance_id = "codex-1";
    p.thread.model_selection = {"codex-1", "gpt-5", {}};
    p.thread.worktree_path = "/work/repo";
  }

  // A child thread that a provider created for a subagent.
  Thread& as_provider_subagent(std::string parent = "parent") {
    p.thread.creation_source = contract::CreationSource::provider;
    p.thread.lineage.parent_thread_id = std::move(parent);
    p.thread.lineage.relationship_to_parent = contract::ThreadRelationship::subagent;
    return *this;
  }

  static std::string run_id(std::uint32_t n) { return ids::run("t1", n); }

  // Adds an active provider thread bound by default to session "ps1", which session() adds
  // separately; pass nullopt for a thread with no session.
  contract::ProviderThread& provider_thread(std::string id = "pt1", std::optional<std::string> session = "ps1") {
    contract::ProviderThread t;
    t.id = std::move(id);
    t.driver = "codex";
    t.provider_instance_id = "codex-1";
    t.provider_session_id = std::move(session);
    t.native_thread_ref = contract::ProviderRef{"codex", "native-thread", contract::NativeRefStrength::strong, {}, {}};
    t.status = contract::ProviderThreadStatus::active;
    t.created_at = at(0);
    t.updated_at = at(0);
    // push_back can reallocate, so references returned by earlier calls for this list may no
    // longer be valid.
    p.provider_threads.push_back(std::move(t));
    return p.provider_threads.back();
  }

  contract::ProviderSession& session(std::string id = "ps1", std::string instance = "codex-1") {
    contract::ProviderSession s;
    s.id = std::move(id);
    s.driver = "codex";
    s.provider_instance_id = std::move(instance);
    s.created_at = at(0);
    s.updated_at = at(0);
    p.provider_sessions.push_back(std::move(s));
    return p.provider_sessions.back();
  }

  // Run n with its first attempt and root node; `turn` adds a running provider turn to the attempt.
  contract::Run& run(std::uint32_t n, RunStatus status, bool turn = false, std::string provider_thread = "pt1") {
    contract::Run r;
    r.id = run_id(n);
    r.thread_id = p.thread.id;
    r.ordinal = n;
    r.provider_instance_id = "codex-1";
    r.model_selection = p.thread.model_selection;
    r.provider_thread_id = provider_thread;
    r.user_message_id = "m" + std::to_string(n);
    r.status = status;
    r.requested_at = at(n);
    // A queued run has no root node or attempt; every other status gets both, with ids derived
    // from the run id.
    if (status != RunStatus::queued) {
      r.root_node_id = ids::root_node(r.id);
      r.active_attempt_id = ids::run_attempt(r.id);

      contract::ExecutionNode node;
      node.id = *r.root_node_id;
      node.thread_id = p.thread.id;
      node.run_id = r.id;
      node.root_node_id = node.id;
      node.kind = contract::ExecutionNodeKind::root_turn;
      // Node and attempt are marked running whatever the run's status, so a run built as failed or
      // completed still has running records beneath it.
      node.status = contract::ExecutionNodeStatus::running;
      node.counts_for_run = true;
      p.nodes.push_back(node);

      contract::RunAttempt attempt;
      attempt.id = *r.active_attempt_id;
      attempt.run_id = r.id;
      attempt.attempt_ordinal = 1;
      attempt.root_node_id = node.id;
      attempt.provider_instance_id = "codex-1";
      attempt.provider_thread_id = provider_thread;
      attempt.status = contract::RunAttemptStatus::running;
      // The turn id "turn-<n>" goes on the attempt, and the turn points back at the node and the
      // attempt with ordinal n.
      if (turn) {
        attempt.provider_turn_id = "turn-" + std::to_string(n);
        contract::ProviderTurn t;
        t.id = *attempt.provider_turn_id;
        t.provider_thread_id = provider_thread;
        t.node_id = node.id;
        t.run_attempt_id = attempt.id;
        t.ordinal = n;
        t.status = contract::ProviderTurnStatus::running;
        t.started_at = at(n);
        p.provider_turns.push_back(t);
      }
      p.attempts.push_back(attempt);
    }
    p.runs.push_back(std::move(r));
    return p.runs.back();
  }

  contract::Run& queued(std::uint32_t n, std::optional<contract::QueueHoldReason> held = std::nullopt) {
    auto& r = run(n, RunStatus::queued);
    // The queue position equals the run number, so queued(3) stands at position 3.
    r.queue_position = n;
    // Only a given reason marks the run held; without one both hold fields stay unset.
    if (held) {
      r.queue_held = true;
      r.queue_hold_reason = held;
    }
    return r;
  }

  contract::ConversationMessage& message(std::string id, std::string text, std::optional<std::string> run = {}) {
    contract::ConversationMessage m;
    m.id = std::move(id);
    m.thread_id = p.thread.id;
    m.text = std::move(text);
    m.run_id = std::move(run);
    m.created_at = at(1);
    m.updated_at = at(1);
    p.messages.push_back(std::move(m));
    return p.messages.back();
  }

  // An item at the next ordinal.
  contract::TurnItem& item(std::string id, std::optional<std::string> run, WorkStatus status,
                           contract::TurnItemBody body) {
    contract::TurnItem i;
    i.id = std::move(id);
    i.thread_id = p.thread.id;
    i.run_id = std::move(run);
    // Ordinals continue from the last item rather than counting items: the first is 0, each next
    // one is one above the previous.
    i.ordinal = p.turn_items.empty() ? 0 : p.turn_items.back().ordinal + 1;
    i.status = status;
    i.started_at = at(2);
    i.updated_at = at(2);
    i.body = std::move(body);
    p.turn_items.push_back(std::move(i));
    return p.turn_items.back();
  }

  contract::Subagent& subagent(std::string id, std::optional<std::string> run, WorkStatus status,
                               bool with_node = true) {
    contract::Subagent s;
    s.id = std::move(id);
    s.thread_id = p.thread.id;
    s.run_id = run;
    // With no run there is no root node, and the parent id is left empty.
    s.parent_node_id = run ? ids::root_node(*run) : "";
    s.driver = "codex";
    s.provider_instance_id = "codex-1";
    s.status = status;
    s.started_at = at(3);
    s.updated_at = at(3);
    // False leaves the subagent with no execution node in p.nodes.
    if (with_node) {
      contract::ExecutionNode node;
      // The node reuses the subagent's id and hangs off the run's root node, which is both its
      // root and its parent.
      node.id = s.id;
      node.thread_id = p.thread.id;
      node.run_id = run;
      node.root_node_id = s.parent_node_id;
      node.parent_node_id = s.parent_node_id;
      node.kind = contract::ExecutionNodeKind::subagent;
      node.status = contract::ExecutionNodeStatus::running;
      node.started_at = at(3);
      p.nodes.push_back(std::move(node));
    }
    p.subagents.push_back(std::move(s));
    return p.subagents.back();
  }

  // A pending approval request raised under its own node in run `run`, with its item.
  contract::RuntimeRequest& request(std::string id, const std::string& run,
                                    contract::ResponseCapability capability = contract::response_capability::Live{"ps1"}) {
    contract::ExecutionNode node;
    node.id = "node-" + id;
    node.thread_id = p.thread.id;
    node.run_id = run;
    node.root_node_id = ids::root_node(run);
    node.kind = contract::ExecutionNodeKind::approval_request;
    node.status = contract::ExecutionNodeStatus::waiting;
    node.counts_for_run = true;
    p.nodes.push_back(node);

    contract::ApprovalRequestBody body;
    body.request_id = id;
    // The item id is built with join, so request "r1" gives "turn-item:runtime-request:r1", added
    // as waiting in the same run.
    item(ids::join("turn-item", {"runtime-request", id}), run, WorkStatus::waiting, body);

    contract::RuntimeRequest r;
    r.id = std::move(id);
    r.node_id = node.id;
    r.status = contract::RuntimeRequestStatus::pending;
    r.response_capability = std::move(capability);
    r.created_at = at(4);
    p.runtime_requests.push_back(std::move(r));
    return p.runtime_requests.back();
  }
};

// ---- Reading results ----------------------------------------------------------------------------

inline std::vector<std::string_view> types(const std::vector<contract::DomainEventBody>& rows) {
  std::vector<std::string_view> out;
  for (const auto& r : rows) out.push_back(r.type_name());
  return out;
}

inline std::vector<std::string_view> types(const std::vector<agent::engine::contract::Observation>& rows) {
  std::vector<std::string_view> out;
  for (const auto& r : rows) out.push_back(r.body.type_name());
  return out;
}

inline std::vector<std::string_view> types(const std::vector<contract::DomainEvent>& events) {
  std::vector<std::string_view> out;
  for (const auto& e : events) out.push_back(e.body.type_name());
  return out;
}

// The kind is chosen at compile time; both overloads forward to the body's payload<K>.
template <Type K>
const auto& payload(const contract::DomainEventBody& body) {
  return body.payload<K>();
}
template <Type K>
const auto& payload(const agent::engine::contract::Observation& o) {
  return o.body.payload<K>();
}

// The payloads of kind K, in order.
template <Type K, class Rows>
auto all_of(const Rows& rows) {
  std::vector<typename contract::DomainEventBody::template payload_type<K>> out;
  for (const auto& r : rows) {
    const contract::DomainEventBody* body = nullptr;
    // Bare bodies are used as they are; any other row type is read through its body member, as
    // observations and events have.
    if constexpr (std::is_same_v<typename Rows::value_type, contract::DomainEventBody>) {
      body = &r;
    } else {
      body = &r.body;
    }
    // Rows of other kinds are skipped, so the result keeps only matching payloads, in their
    // original order.
    if (body->type() == K) out.push_back(body->template payload<K>());
  }
  return out;
}

}  // namespace ingest_test
