#pragma once

// Settling work that can no longer finish because the agent process it waited on is gone: after a
// restart (lost_work, the whole thread) or when one provider session ended (the three others, scoped
// to that session's provider threads). Pure: they read the projection and return observations.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/time.hpp"

namespace agent::engine::recovery {

// Everything a restart lost in one thread.
std::vector<contract::Observation> lost_work(const contract::ThreadProjection& projection, time::DateTimeUtc now);

// "<thread id>:background-ended:<ordinal>": the notice that background work stopped.
std::string background_notice_id(std::string_view thread_id, std::uint32_t ordinal);

// One notice when background work (tasks of the provider threads, open subagents) died with the process.
std::vector<contract::Observation> background_notice(const contract::ThreadProjection& projection,
                                                     std::optional<std::string_view> provider_session_id,
                                                     time::DateTimeUtc now);

// Pending requests whose answer had to reach the live session, expired and their items closed. With
// `keep_active`, requests of an active run are left to that run.
std::vector<contract::Observation> expired_requests(const contract::ThreadProjection& projection,
                                                    std::optional<std::string_view> provider_session_id,
                                                    bool keep_active, time::DateTimeUtc now);

// Open provider turns interrupted and provider threads unloaded.
std::vector<contract::Observation> unloaded_provider_rows(const contract::ThreadProjection& projection,
                                                          std::optional<std::string_view> provider_session_id,
                                                          time::DateTimeUtc now);

}  // namespace agent::engine::recovery
