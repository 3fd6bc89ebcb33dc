/*
 * Lookup and selection helpers over a ThreadProjection. They find runs, provider threads and
 * messages by id with a linear scan, pick the in-flight run latest in the list, order queued runs
 * and choose the latest executed run. They also report whether any background work other than
 * monitors is pending. Every function only reads the projection and returns pointers into its
 * vectors, so a result stays valid only while those vectors are not changed or reallocated.
 */
#include <algorithm>
#include <tuple>
#include <variant>

#include "agent/engine/projection/projection.hpp"

namespace agent::engine::projection {

using namespace agent::engine::contract;

namespace {

// Returns the first record whose id equals id, or nullptr when none does. With duplicate ids, the
// later records are never reached.
template <class Record>
const Record* first_with_id(const std::vector<Record>& list, std::string_view id) {
  for (const auto& record : list) {
    if (record.id == id) return &record;
  }
  return nullptr;
}

}  // namespace

const Run* run(const ThreadProjection& projection, std::string_view run_id) {
  return first_with_id(projection.runs, run_id);
}

const ProviderThread* provider_thread(const ThreadProjection& projection, std::string_view provider_thread_id) {
  return first_with_id(projection.provider_threads, provider_thread_id);
}

// The main provider thread of an instance is the first one in list order for that instance that
// has no owner node. Threads owned by a node are skipped.
const ProviderThread* main_provider_thread(const ThreadProjection& projection, std::string_view provider_instance_id) {
  for (const auto& thread : projection.provider_threads) {
    if (thread.provider_instance_id == provider_instance_id && !thread.owner_node_id) return &thread;
  }
  return nullptr;
}

const ConversationMessage* message(const ThreadProjection& projection, std::string_view message_id) {
  return first_with_id(projection.messages, message_id);
}

const Run* run_in_flight(const ThreadProjection& projection) {
  // Scans from the back, so when several runs are in flight the one latest in the list is
  // returned.
  for (auto it = projection.runs.rbegin(); it != projection.runs.rend(); ++it) {
    if (is_in_flight(it->status)) return &*it;
  }
  return nullptr;
}

std::vector<const Run*> queued_runs(const ThreadProjection& projection) {
  std::vector<const Run*> queued;
  for (const auto& run : projection.runs) {
    if (run.status == RunStatus::queued) queued.push_back(&run);
  }
  // Sort key: the queue position, or the ordinal when no position is set, then the ordinal as
  // tiebreaker. For example, run 3 with position 1 has key (1,3) and run 5 with no position has
  // key (5,5), so run 3 comes first.
  const auto key = [](const Run* run) { return std::tuple{run->queue_position.value_or(run->ordinal), run->ordinal}; };
  std::stable_sort(queued.begin(), queued.end(), [&](const Run* a, const Run* b) { return key(a) < key(b); });
  return queued;
}

const Run* latest_executed_run(std::span<const Run> runs) {
  const Run* latest = nullptr;
  // Ranks by completion time, or by request time when the run has not completed, then by ordinal.
  // Returns nullptr when every run is skipped or the span is empty.
  const auto key = [](const Run& run) { return std::tuple{run.completed_at.value_or(run.requested_at), run.ordinal}; };
  for (const auto& run : runs) {
    if (run.status == RunStatus::queued) continue;
    if (run.status == RunStatus::cancelled && !run.started_at) continue;
    // On equal keys the run later in the list wins.
    if (latest == nullptr || key(run) >= key(*latest)) latest = &run;
  }
  return latest;
}

bool holds_background_work(const ThreadProjection& projection) {
  // Monitor tasks alone do not count: true only if some task of another kind is pending.
  const auto tasks = background_work(projection);
  return std::any_of(tasks.begin(), tasks.end(),
                     [](const PendingBackgroundTask& task) { return !std::holds_alternative<pending_task::Monitor>(task); });
}

}  // namespace agent::engine::projection
