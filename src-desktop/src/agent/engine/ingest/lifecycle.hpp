#pragma once

// Rows for the moments of a provider conversation's life: a turn started, a turn failed to start, a
// steering message may not have arrived, an answer failed, the session ended, and a usage limit's reset
// time came late. Each reads the thread's projection and returns observations for the caller to commit.

#include <span>
#include <string_view>
#include <vector>

#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/provider.hpp"
#include "agent/engine/contract/run.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/engine/ingest/ingested.hpp"
#include "agent/engine/time.hpp"

namespace agent::engine::ingest {

// A provider failure with the trimmed text, or "The provider reported a failure." when blank; no code,
// no reset time.
contract::ProviderFailure failure(contract::ProviderFailureClass failure_class, std::string_view text,
                                  std::optional<bool> retryable);

// interrupted_rows of the run with the run, its attempt and its root node failed instead.
std::vector<contract::DomainEventBody> failure_rows(const contract::ThreadProjection& projection,
                                                    const contract::Run& run, time::DateTimeUtc now);

// The provider began a turn of the active run; once per attempt.
std::vector<contract::Observation> turn_started(const contract::ThreadProjection& projection, const Session& session,
                                                std::string_view native_turn_id, time::DateTimeUtc now,
                                                const Services& services = {});

// A turn of the active run `run_id` failed to start.
std::vector<contract::Observation> turn_failed_to_start_with_failure(const contract::ThreadProjection& projection,
                                                                     std::string_view run_id,
                                                                     const contract::ProviderFailure& failure,
                                                                     time::DateTimeUtc now);

// A steering message was sent but not confirmed: a warning item, and the queue held.
std::vector<contract::Observation> steer_unconfirmed(const contract::ThreadProjection& projection,
                                                     std::string_view message_id, time::DateTimeUtc now);

// Delivering an answer to an agent request failed.
std::vector<contract::Observation> answer_failed(const contract::ThreadProjection& projection,
                                                 std::string_view error_text, time::DateTimeUtc now);

// The provider session ended. `keep_runs` leaves the runs alone (only requests and provider records
// are settled); `stopped` says the user stopped it (interrupt) rather than it ending on its own (fail).
std::vector<contract::Observation> session_closed(const contract::ThreadProjection& projection,
                                                  std::string_view provider_session_id, std::string_view reason,
                                                  bool keep_runs, bool stopped, time::DateTimeUtc now);

// Sets the reset time on the run's usage-limit error items that have none.
std::vector<contract::Observation> late_limit_reset(std::span<const contract::TurnItem> turn_items,
                                                    const contract::Run& run, std::string_view reset_at,
                                                    time::DateTimeUtc now);

}  // namespace agent::engine::ingest
