/*
 * Builds, without writing anything, the events that settle work a vanished provider process can no
 * longer finish. Each helper scans the projection for rows still open, copies them with an
 * interrupted, expired, unloaded or detached state dated with the caller's `now`, and wraps each
 * copy as a thread-level or run-scoped Observation. A session id narrows the scan to that
 * session's provider threads, and std::nullopt covers the whole thread. lost_work chains the
 * helpers for a restart and adds run, subagent, root-node, session and queue rows in a fixed
 * order.
 */
#include "agent/engine/recovery/lost_work.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "agent/engine/contract/observation.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/decide/closing.hpp"
#include "agent/engine/decide/queue.hpp"

namespace agent::engine::recovery {

namespace {

using contract::DomainEventBody;
using contract::DomainEventType;
using contract::Observation;

// The provider threads of the ended session, or (after a restart) every one.
std::vector<const contract::ProviderThread*> selected(const contract::ThreadProjection& projection,
                                                      std::optional<std::string_view> session_id) {
  std::vector<const contract::ProviderThread*> out;
  for (const auto& thread : projection.provider_threads) {
    // Without a session id every thread is kept; with one, a thread whose provider_session_id is
    // empty or different is dropped.
    if (!session_id || thread.provider_session_id == *session_id) out.push_back(&thread);
  }
  return out;
}

void thread_level(std::vector<Observation>& out, std::vector<DomainEventBody> rows) {
  for (auto& row : rows) out.push_back(Observation::thread_level(std::move(row)));
}

}  // namespace

// For thread "t1" and ordinal 7 this yields "t1:background-ended:7".
std::string background_notice_id(std::string_view thread_id, std::uint32_t ordinal) {
  return std::string(thread_id) + ":background-ended:" + std::to_string(ordinal);
}

std::vector<Observation> background_notice(const contract::ThreadProjection& projection,
                                           std::optional<std::string_view> session_id, time::DateTimeUtc now) {
  const auto threads = selected(projection, session_id);
  // Pending tasks on any selected provider thread are enough, and subagents are looked at only
  // when no thread has any.
  bool lost = std::any_of(threads.begin(), threads.end(),
                          [](const auto* t) { return !t->pending_background_tasks.empty(); });
  if (!lost) {
    for (const auto& subagent : projection.subagents) {
      if (!contract::is_unfinished(subagent.status)) continue;
      // After a restart any unfinished subagent counts; for one ended session, only a subagent
      // whose provider instance belongs to one of that session's threads counts.
      if (!session_id) {
        lost = true;
      } else {
        lost = std::any_of(threads.begin(), threads.end(), [&](const auto* t) {
          return t->provider_instance_id == subagent.provider_instance_id;
        });
      }
      // The first subagent that counts ends the search; one that does not leaves lost false and
      // the scan goes on.
      if (lost) break;
    }
  }
  // When nothing was lost, the answer is an empty list rather than a notice.
  if (!lost) return {};

  contract::TurnItem notice;
  // The next ordinal of the thread's items places the notice after everything already there, and
  // the id is built from the same number.
  notice.ordinal = decide::next_ordinal(projection);
  notice.id = background_notice_id(projection.thread.id, notice.ordinal);
  notice.thread_id = projection.thread.id;
  notice.body = contract::SystemNoticeBody{"Background work stopped because its provider process ended.",
                                           "background_work_stopped", agent::model::NoticeLevel::warning};
  notice.status = contract::WorkStatus::completed;
  notice.started_at = now;
  notice.completed_at = now;
  notice.updated_at = now;
  return {Observation::thread_level(DomainEventBody::make<DomainEventType::turn_item_updated>(std::move(notice)))};
}

std::vector<Observation> expired_requests(const contract::ThreadProjection& projection,
                                          std::optional<std::string_view> session_id, bool keep_active,
                                          time::DateTimeUtc now) {
  std::vector<Observation> out;
  for (const auto& request : projection.runtime_requests) {
    // Only requests whose answer had to reach a live session are affected; other response
    // capabilities are skipped.
    const auto* live = std::get_if<contract::response_capability::Live>(&request.response_capability);
    if (live == nullptr) continue;
    if (session_id && live->provider_session_id != *session_id) continue;
    // With keep_active, a request whose node has a run still in flight is skipped; a request with
    // no node, no run, or a run not found is still expired.
    if (keep_active) {
      const auto node = std::find_if(projection.nodes.begin(), projection.nodes.end(),
                                     [&](const auto& n) { return n.id == request.node_id; });
      if (node != projection.nodes.end() && node->run_id) {
        const auto run = std::find_if(projection.runs.begin(), projection.runs.end(),
                                      [&](const auto& r) { return r.id == *node->run_id; });
        if (run != projection.runs.end() && contract::is_in_flight(run->status)) continue;
      }
    }
    // The keep_active check comes first, but only still-pending requests are expired; answered or
    // already expired ones are left alone.
    if (request.status != contract::RuntimeRequestStatus::pending) continue;
    auto expired = request;
    expired.status = contract::RuntimeRequestStatus::expired;
    expired.resolved_at = now;
    out.push_back(
        Observation::thread_level(DomainEventBody::make<DomainEventType::runtime_request_updated>(std::move(expired))));
    thread_level(out, decide::closed_request_rows(projection, request, contract::WorkStatus::interrupted, now));
  }
  return out;
}

std::vector<Observation> unloaded_provider_rows(const contract::ThreadProjection& projection,
                                                std::optional<std::string_view> session_id, time::DateTimeUtc now) {
  std::vector<const contract::ProviderThread*> threads;
  // For one ended session the threads are exactly that session's. After a restart, a thread is
  // chosen when it still holds a session id, is idle or active, or has pending background tasks.
  if (session_id) {
    threads = selected(projection, session_id);
  } else {
    for (const auto& thread : projection.provider_threads) {
      if (thread.provider_session_id || thread.status == contract::ProviderThreadStatus::idle ||
          thread.status == contract::ProviderThreadStatus::active || !thread.pending_background_tasks.empty()) {
        threads.push_back(&thread);
      }
    }
  }

  std::vector<Observation> out;
  for (const auto& turn : projection.provider_turns) {
    // The thread filter applies only with a session id; without one every open provider turn of
    // the projection is interrupted.
    if (session_id && std::none_of(threads.begin(), threads.end(),
                                   [&](const auto* t) { return t->id == turn.provider_thread_id; })) {
      continue;
    }
    if (turn.completed_at) continue;
    if (turn.status != contract::ProviderTurnStatus::pending && turn.status != contract::ProviderTurnStatus::running) {
      continue;
    }
    auto ended = turn;
    ended.status = contract::ProviderTurnStatus::interrupted;
    ended.completed_at = now;
    out.push_back(
        Observation::thread_level(DomainEventBody::make<DomainEventType::provider_turn_updated>(std::move(ended))));
  }
  for (const auto* thread : threads) {
    // Each chosen thread becomes not_loaded with no session and no background tasks.
    auto unloaded = *thread;
    unloaded.status = contract::ProviderThreadStatus::not_loaded;
    unloaded.provider_session_id.reset();
    unloaded.pending_background_tasks.clear();
    unloaded.updated_at = now;
    out.push_back(
        Observation::thread_level(DomainEventBody::make<DomainEventType::provider_thread_updated>(std::move(unloaded))));
  }
  return out;
}

std::vector<Observation> lost_work(const contract::ThreadProjection& projection, time::DateTimeUtc now) {
  auto out = background_notice(projection, std::nullopt, now);

  for (const auto& run : projection.runs) {
    if (!contract::is_in_flight(run.status)) continue;
    for (auto& row : decide::interrupted_rows(projection, run, now)) {
      out.push_back(Observation::in_run(run, std::move(row)));
    }
  }

  for (auto& row : decide::stopped_subagent_rows(projection, std::nullopt, now)) {
    // A subagent row equal to one already emitted, for example by a run's interruption rows, is
    // not added twice.
    const bool seen = std::any_of(out.begin(), out.end(), [&](const Observation& o) { return o.body == row; });
    if (!seen) out.push_back(Observation::thread_level(std::move(row)));
  }

  // A child thread's own root node (no run) and its open items.
  for (const auto& node : projection.nodes) {
    // Only the first root-turn node without a run is examined; if it is not in flight, the loop
    // ends without looking at later ones.
    if (node.kind != contract::ExecutionNodeKind::root_turn || node.run_id) continue;
    if (!contract::is_in_flight(node.status)) break;
    // Every in-flight turn item of the projection is closed as interrupted, not only the items of
    // this node.
    for (const auto& item : projection.turn_items) {
      if (!contract::is_in_flight(item.status)) continue;
      auto closed = decide::closed_item(item, contract::WorkStatus::interrupted, now);
      out.push_back(Observation::thread_level(DomainEventBody::make<DomainEventType::turn_item_updated>(std::move(closed))));
    }
    auto stopped = node;
    stopped.status = contract::ExecutionNodeStatus::interrupted;
    stopped.completed_at = now;
    out.push_back(Observation::thread_level(DomainEventBody::make<DomainEventType::node_updated>(std::move(stopped))));
    break;
  }

  // With keep_active set to true, requests under an in-flight run are left to that run, whose rows
  // were emitted above.
  auto expired = expired_requests(projection, std::nullopt, true, now);
  std::move(expired.begin(), expired.end(), std::back_inserter(out));

  // Every recorded provider session is detached, with the same text that cancelled effects carry
  // after a restart.
  for (const auto& session : projection.provider_sessions) {
    contract::ProviderSessionDetached detached;
    detached.provider_session_id = session.id;
    detached.detached_at = now;
    detached.reason = "The app restarted.";
    out.push_back(
        Observation::thread_level(DomainEventBody::make<DomainEventType::provider_session_detached>(std::move(detached))));
  }

  auto unloaded = unloaded_provider_rows(projection, std::nullopt, now);
  std::move(unloaded.begin(), unloaded.end(), std::back_inserter(out));

  // Each run the queue holds because of the restart is re-emitted as a run_updated row scoped to
  // that run.
  for (auto& held : decide::queue::held(projection.runs, contract::QueueHoldReason::restarted)) {
    auto row = DomainEventBody::make<DomainEventType::run_updated>(held);
    out.push_back(Observation::in_run(held, std::move(row)));
  }
  return out;
}

}  // namespace agent::engine::recovery
