#pragma once

// The run queue of a thread. A thread runs one agent turn at a time; a message dispatched while a run
// is active becomes a queued run that waits until the thread is free. Queued runs can be reordered,
// edited, cancelled or promoted into steering input, and the queue can be held (stopped from
// advancing) with a reason and resumed. `follow_up` is no command decision: the engine's commit calls
// it after every commit, to hold the queue after a run failed or stopped, or to start the next run.
//
// Queue order is that of projection::queued_runs: ascending by "queuePosition" (or "ordinal" when the
// run has no position), then "ordinal", stable.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/engine/decide/decision.hpp"
#include "agent/engine/effects/request.hpp"
#include "agent/engine/time.hpp"

namespace agent::engine::decide::queue {

// At most this many queued runs per thread; one more is refused with "agent_queue_full".
inline constexpr std::size_t max_queued = 32;

// The new run placed at the end of the queue: position = the largest sort key of the queued runs plus
// one (1 for an empty queue), the hold state of the first held queued run (none when nothing is
// held), status "queued". Refused with "agent_queue_full" when 32 runs are already queued.
std::expected<contract::Run, Rejection> joined(const contract::ThreadProjection& projection, contract::Run run);

// Holds the queue: a copy of every "queued" run of the list that is not held yet, with
// "queueHeld" true and the reason, in list order. Runs already held keep their reason and are not
// returned. Callers emit "run.updated" for every copy.
std::vector<contract::Run> held(std::span<const contract::Run> runs, contract::QueueHoldReason reason);

// Moves a queued run in front of the run `before_run_id` (or to the end without one) and returns every
// queued run in the new order, numbered 1, 2, 3, ... Refused with "agent_queue_missing" when the
// "before" run is not in the rest of the queue (the moved run itself included).
std::expected<std::vector<contract::Run>, Rejection> moved(const contract::ThreadProjection& projection,
                                                         const contract::Run& run,
                                                         std::optional<std::string_view> before_run_id);

// The rows that cancel a queued run: the run cancelled and out of the queue, then its active attempt
// and its root node cancelled when the projection holds them.
std::vector<contract::DomainEventBody> cancelled_rows(const contract::ThreadProjection& projection,
                                                      const contract::Run& run, time::DateTimeUtc now);

// Delivers a message into the provider turn of the running run `target_run_id`: emits the message and
// its user item (with `intent`) in the target run's context and pushes a "provider-turn.steer" effect.
// Refused with "agent_queue_request_pending", "agent_queue_not_ready" or
// "agent_queue_steer_unsupported".
std::expected<void, Rejection> steer(const contract::ThreadProjection& projection, Draft& draft,
                                     std::string_view target_run_id, contract::ConversationMessage message,
                                     contract::UserMessageInputIntent intent);

// What the commit adds after a batch: rows (as observations) and effects.
struct FollowUp {
  std::vector<contract::Observation> observations;
  std::vector<effects::PendingEffect> effects;
};

// `ended` holds, in run-list order, the new statuses of the runs that stopped being active in the
// commit; `projection` is the thread after the commit. A failed or stopped run holds the queue
// ("turn_failed" or "stopped"); otherwise, on a free thread with an unheld queue, the front run starts.
FollowUp follow_up(const contract::ThreadProjection& projection, std::span<const contract::RunStatus> ended,
                   time::DateTimeUtc now);

// ---- The queue commands, branches of decide::decide --------------------------------------------

// "queued-message.promote-to-steer": cancels the queued run and steers its message into the target.
std::expected<void, Rejection> promote_to_steer(const contract::ThreadProjection& projection, Draft& draft,
                                                std::string_view queued_run_id, std::string_view target_run_id);

// "queue.resume": releases every held run, or only `run_id` after moving it to the front. With
// nothing to release it emits the thread unchanged, so that the command still answers.
std::expected<void, Rejection> resume(const contract::ThreadProjection& projection, Draft& draft,
                                      std::optional<std::string_view> run_id);

// "queued-run.reorder".
std::expected<void, Rejection> reorder(const contract::ThreadProjection& projection, Draft& draft,
                                       std::string_view run_id, std::optional<std::string_view> before_run_id);

// "queued-run.cancel".
std::expected<void, Rejection> cancel(const contract::ThreadProjection& projection, Draft& draft,
                                      std::string_view run_id);

// "queued-run.edit": `attachments_given` is whether the command carried an attachment list at all
// (even an empty one), which is not available yet.
std::expected<void, Rejection> edit(const contract::ThreadProjection& projection, Draft& draft,
                                    std::string_view run_id, const std::string& text, bool attachments_given,
                                    const std::optional<contract::MessageContext>& context);

}  // namespace agent::engine::decide::queue
