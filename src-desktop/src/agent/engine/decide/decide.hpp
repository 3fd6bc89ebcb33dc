#pragma once

// The engine's decision function: one command and the thread's projection in, the events and effects
// to commit (or a refusal) out. Pure: it reads only its arguments, changes nothing, and uses no clock
// but the time it is given.

#include <optional>
#include <string_view>

#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/decide/decision.hpp"
#include "agent/engine/time.hpp"

namespace agent::engine::decide {

// Decides one command. `projection` is absent when the thread has no events yet. Every time stamp the
// decision writes is `now`. A kind whose decision this build does not make answers `NotAvailable`
// with the command's type.
Outcome decide(const std::optional<contract::ThreadProjection>& projection, const contract::AgentCommand& command,
               const ProviderResolver& resolver, time::DateTimeUtc now);

}  // namespace agent::engine::decide
