/*
 * Builds observations for provider lifecycle events of a thread: a turn starting, a turn failing
 * to start, an unconfirmed steer message, a failed answer, a closed session, and a usage-limit
 * reset time that arrives late. Each function reads the projection and returns rows wrapped as
 * observations, scoped to a run where one is concerned and to the thread otherwise. Failure
 * closing reuses decide::interrupted_rows and rewrites statuses to failed, and queue holds come
 * from decide::queue::held. failure() normalises provider failure text here and for item errors.
 */
#include "agent/engine/ingest/lifecycle.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "agent/engine/decide/closing.hpp"
#include "agent/engine/decide/queue.hpp"
#include "agent/engine/ids.hpp"
#include "agent/engine/ingest/items.hpp"
#include "agent/engine/projection/projection.hpp"
#include "agent/engine/recovery/lost_work.hpp"
#include "base/text.hpp"

namespace agent::engine::ingest {

namespace {

using contract::DomainEventBody;
using contract::DomainEventType;
using contract::Observation;

using base::trim;

// Scopes every row to `run`, moving the rows out.
void in_run(std::vector<Observation>& out, const contract::Run& run, std::vector<DomainEventBody> rows) {
  for (auto& row : rows) out.push_back(Observation::in_run(run, std::move(row)));
}

// Every run that decide::queue::held returns for `reason` is emitted as run_updated, scoped to
// that run itself.
void hold_queue(std::vector<Observation>& out, const contract::ThreadProjection& projection,
                contract::QueueHoldReason reason) {
  for (auto& held : decide::queue::held(projection.runs, reason)) {
    auto row = DomainEventBody::make<DomainEventType::run_updated>(held);
    out.push_back(Observation::in_run(held, std::move(row)));
  }
}

// Moves every observation of `more` onto the end of `out`.
void append(std::vector<Observation>& out, std::vector<Observation> more) {
  std::move(more.begin(), more.end(), std::back_inserter(out));
}

}  // namespace

contract::ProviderFailure failure(contract::ProviderFailureClass failure_class, std::string_view text,
                                  std::optional<bool> retryable) {
  contract::ProviderFailure made;
  made.class_ = failure_class;
  // Text that is empty after trimming gets a default message, e.g. "  timeout \n" becomes
  // "timeout" and "   " becomes the default.
  const auto trimmed = trim(text);
  made.message = trimmed.empty() ? std::string("The provider reported a failure.") : std::string(trimmed);
  made.retryable = retryable;
  return made;
}

std::vector<DomainEventBody> failure_rows(const contract::ThreadProjection& projection, const contract::Run& run,
                                          time::DateTimeUtc now) {
  // Starts from the interrupted closing rows and turns the run, its attempt and its root-turn node
  // to failed; other rows keep what interrupted_rows gave them.
  auto rows = decide::interrupted_rows(projection, run, now);
  for (auto& row : rows) {
    switch (row.type()) {
      case DomainEventType::run_updated:
        row.payload<DomainEventType::run_updated>().status = contract::RunStatus::failed;
        break;
      case DomainEventType::run_attempt_updated:
        row.payload<DomainEventType::run_attempt_updated>().status = contract::RunAttemptStatus::failed;
        break;
      case DomainEventType::node_updated: {
        auto& node = row.payload<DomainEventType::node_updated>();
        // Only the root-turn node fails; other nodes keep their interrupted status.
        if (node.kind == contract::ExecutionNodeKind::root_turn) node.status = contract::ExecutionNodeStatus::failed;
        break;
      }
      default: break;
    }
  }
  return rows;
}

std::vector<Observation> turn_started(const contract::ThreadProjection& projection, const Session& session,
                                      std::string_view native_turn_id, time::DateTimeUtc now, const Services& services) {
  const auto* run = projection::run_in_flight(projection);
  // A turn is registered only for an in-flight run whose root node and active attempt both exist
  // in the projection.
  if (run == nullptr || !run->root_node_id || !run->active_attempt_id) return {};
  const auto root = std::find_if(projection.nodes.begin(), projection.nodes.end(),
                                 [&](const auto& n) { return n.id == *run->root_node_id; });
  const auto attempt = std::find_if(projection.attempts.begin(), projection.attempts.end(),
                                    [&](const auto& a) { return a.id == *run->active_attempt_id; });
  if (root == projection.nodes.end() || attempt == projection.attempts.end()) return {};
  // A turn is registered once per attempt, and only for the session's own provider thread.
  if (attempt->provider_turn_id || attempt->provider_thread_id != session.provider_thread_id) return {};

  // The ordinal is one more than the provider turns already recorded for this provider thread,
  // e.g. two earlier turns give 3, and the turn id is built from the provider thread id and that
  // number.
  const auto ordinal = 1 + static_cast<std::uint32_t>(std::count_if(
                               projection.provider_turns.begin(), projection.provider_turns.end(),
                               [&](const auto& t) { return t.provider_thread_id == session.provider_thread_id; }));
  const auto ordinal_text = std::to_string(ordinal);
  const auto turn_id = ids::join("provider-turn", {"provider-thread", session.provider_thread_id, "ordinal", ordinal_text});

  std::vector<DomainEventBody> rows;
  contract::ProviderTurn turn;
  turn.id = turn_id;
  turn.provider_thread_id = std::string(session.provider_thread_id);
  turn.node_id = root->id;
  turn.run_attempt_id = attempt->id;
  turn.native_turn_ref = native(session.driver, native_turn_id);
  turn.ordinal = ordinal;
  turn.started_at = now;
  turn.status = contract::ProviderTurnStatus::running;
  rows.push_back(DomainEventBody::make<DomainEventType::provider_turn_updated>(std::move(turn)));

  const auto* thread = projection::provider_thread(projection, session.provider_thread_id);
  auto started = *attempt;
  // The attempt takes the provider thread's native id when one is recorded, else none.
  started.native_thread_id = thread != nullptr && thread->native_thread_ref ? thread->native_thread_ref->native_id
                                                                            : std::nullopt;
  started.provider_turn_id = turn_id;
  started.started_at = now;
  started.status = contract::RunAttemptStatus::running;
  rows.push_back(DomainEventBody::make<DomainEventType::run_attempt_updated>(std::move(started)));

  auto node = *root;
  node.provider_turn_id = turn_id;
  node.started_at = now;
  node.status = contract::ExecutionNodeStatus::running;
  rows.push_back(DomainEventBody::make<DomainEventType::node_updated>(std::move(node)));

  // Rows go out in order: provider turn, attempt, node, run, then provider thread.
  auto running = *run;
  running.started_at = now;
  running.status = contract::RunStatus::running;
  rows.push_back(DomainEventBody::make<DomainEventType::run_updated>(std::move(running)));

  // Each provider thread with the session's id is marked active.
  for (const auto& candidate : projection.provider_threads) {
    if (candidate.id != session.provider_thread_id) continue;
    auto active = candidate;
    active.status = contract::ProviderThreadStatus::active;
    active.updated_at = now;
    rows.push_back(DomainEventBody::make<DomainEventType::provider_thread_updated>(std::move(active)));
  }

  std::vector<Observation> out;
  in_run(out, *run, std::move(rows));
  // The optional handoff service adds its observations after the turn's rows.
  if (services.handoff_delivered) append(out, services.handoff_delivered(projection, run->id, now));
  return out;
}

std::vector<Observation> turn_failed_to_start_with_failure(const contract::ThreadProjection& projection,
                                                           std::string_view run_id,
                                                           const contract::ProviderFailure& failed,
                                                           time::DateTimeUtc now) {
  const auto* run = projection::run(projection, run_id);
  // Only a run still in flight can fail to start.
  if (run == nullptr || !contract::is_in_flight(run->status)) return {};
  std::vector<DomainEventBody> rows;
  // An error item keyed "start-failed" is stored before the failure closing rows.
  rows.push_back(DomainEventBody::make<DomainEventType::turn_item_updated>(signal_item(
      projection, *run, "start-failed", 0, contract::WorkStatus::failed, contract::ErrorBody{failed, std::nullopt}, now)));
  auto closing = failure_rows(projection, *run, now);
  std::move(closing.begin(), closing.end(), std::back_inserter(rows));
  std::vector<Observation> out;
  in_run(out, *run, std::move(rows));
  return out;
}

std::vector<Observation> steer_unconfirmed(const contract::ThreadProjection& projection, std::string_view message_id,
                                           time::DateTimeUtc now) {
  const auto* message = projection::message(projection, message_id);
  // Only a message tied to a run can produce the notice.
  if (message == nullptr || !message->run_id) return {};
  const auto* run = projection::run(projection, *message->run_id);
  if (run == nullptr) return {};
  // The key carries the message id, so each message has its own notice.
  auto item = signal_item(projection, *run, "steer-unconfirmed-" + std::string(message_id), 0,
                          contract::WorkStatus::completed,
                          contract::SystemNoticeBody{"A message may not have reached the agent.",
                                                     "agent_queue_unconfirmed", agent::model::NoticeLevel::warning},
                          now);
  std::vector<Observation> out;
  out.push_back(Observation::in_run(*run, DomainEventBody::make<DomainEventType::turn_item_updated>(std::move(item))));
  // The queue is then held with delivery_unconfirmed.
  hold_queue(out, projection, contract::QueueHoldReason::delivery_unconfirmed);
  return out;
}

std::vector<Observation> answer_failed(const contract::ThreadProjection& projection, std::string_view error_text,
                                       time::DateTimeUtc now) {
  const auto* run = current_run(projection);
  if (run == nullptr) return {};
  // The key carries the thread's current next ordinal rather than a fixed word; the failure is a
  // transport error marked not retryable.
  auto item = signal_item(projection, *run, "answer-failed-" + std::to_string(decide::next_ordinal(projection)), 0,
                          contract::WorkStatus::failed,
                          contract::ErrorBody{failure(contract::ProviderFailureClass::transport_error, error_text, false),
                                              std::nullopt},
                          now);
  return {Observation::in_run(*run, DomainEventBody::make<DomainEventType::turn_item_updated>(std::move(item)))};
}

std::vector<Observation> session_closed(const contract::ThreadProjection& projection,
                                        std::string_view provider_session_id, std::string_view reason, bool keep_runs,
                                        bool stopped, time::DateTimeUtc now) {
  // Notices about background work of this session come first.
  auto out = recovery::background_notice(projection, provider_session_id, now);

  // With keep_runs set, no run is closed and the queue is not held.
  if (!keep_runs) {
    const auto* run = projection::run_in_flight(projection);
    bool concerned = false;
    // An in-flight run is concerned when its provider thread belongs to this session.
    if (run != nullptr && run->provider_thread_id) {
      if (const auto* thread = projection::provider_thread(projection, *run->provider_thread_id)) {
        concerned = thread->provider_session_id == provider_session_id;
        if (!concerned && run->status == contract::RunStatus::starting) {
          // The session may end before the provider thread learnt of it.
          concerned = std::any_of(projection.provider_sessions.begin(), projection.provider_sessions.end(),
                                  [&](const auto& s) {
                                    // A starting run also counts when this session belongs to the
                                    // run's provider instance.
                                    return s.id == provider_session_id &&
                                           s.provider_instance_id == run->provider_instance_id;
                                  });
        }
      }
    }
    if (concerned) {
      // A stopped session closes the run as interrupted; otherwise a "session-ended" error item
      // carrying the reason precedes the failure closing rows.
      if (stopped) {
        in_run(out, *run, decide::interrupted_rows(projection, *run, now));
      } else {
        std::vector<DomainEventBody> rows;
        rows.push_back(DomainEventBody::make<DomainEventType::turn_item_updated>(signal_item(
            projection, *run, "session-ended", 0, contract::WorkStatus::failed,
            contract::ErrorBody{failure(contract::ProviderFailureClass::transport_error, reason, std::nullopt),
                                std::nullopt},
            now)));
        auto closing = failure_rows(projection, *run, now);
        std::move(closing.begin(), closing.end(), std::back_inserter(rows));
        in_run(out, *run, std::move(rows));
      }
    }
    // The queue is held even when no run was concerned, with stopped or session_ended as the
    // reason.
    hold_queue(out, projection,
               stopped ? contract::QueueHoldReason::stopped : contract::QueueHoldReason::session_ended);
  }

  // Runtime requests of this session expire, with `!keep_runs` passed along to the recovery code.
  append(out, recovery::expired_requests(projection, provider_session_id, !keep_runs, now));

  contract::ProviderSessionDetached detached;
  detached.provider_session_id = std::string(provider_session_id);
  detached.reason = std::string(reason);
  detached.detached_at = now;
  out.push_back(
      Observation::thread_level(DomainEventBody::make<DomainEventType::provider_session_detached>(std::move(detached))));

  // A stopped-subagent row equal to one already in `out` is skipped, so no row is emitted twice.
  for (auto& row : decide::stopped_subagent_rows(projection, std::nullopt, now)) {
    const bool seen = std::any_of(out.begin(), out.end(), [&](const Observation& o) { return o.body == row; });
    if (!seen) out.push_back(Observation::thread_level(std::move(row)));
  }

  // Rows for provider state no longer loaded come last.
  append(out, recovery::unloaded_provider_rows(projection, provider_session_id, now));
  return out;
}

std::vector<Observation> late_limit_reset(std::span<const contract::TurnItem> turn_items, const contract::Run& run,
                                          std::string_view reset_at, time::DateTimeUtc now) {
  std::vector<Observation> out;
  for (const auto& item : turn_items) {
    // Only top-level items of this run are considered.
    if (item.run_id != run.id || item.parent_item_id) continue;
    const auto* error = std::get_if<contract::ErrorBody>(&item.body);
    // Only usage-limit errors still lacking a reset time get one; items that already have a reset
    // time are left as they are.
    if (error == nullptr || error->failure.class_ != contract::ProviderFailureClass::usage_limit ||
        error->failure.reset_at) {
      continue;
    }
    auto updated = item;
    // Each matching item is emitted with the new reset time; the result is empty when no item
    // matches.
    std::get<contract::ErrorBody>(updated.body).failure.reset_at = std::string(reset_at);
    updated.updated_at = now;
    out.push_back(Observation::in_run(run, DomainEventBody::make<DomainEventType::turn_item_updated>(std::move(updated))));
  }
  return out;
}

}  // namespace agent::engine::ingest
