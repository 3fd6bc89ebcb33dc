#pragma once

// "message.dispatch": how a message enters a thread. The user's message from the front end, the
// engine's own continuation after a usage limit, or a message that steers a running turn either
// starts a new run at once (its run, attempt, root node, checkpoint scope, message and user item, and
// a "provider-turn.start" effect), queues the run behind the active one, or is handed to steering.

#include <expected>

#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/decide/decision.hpp"

namespace agent::engine::decide {

std::expected<void, Rejection> message_dispatch(const contract::ThreadProjection& projection,
                                                const contract::command::MessageDispatch& command,
                                                const ProviderResolver& resolver, Draft& draft);

}  // namespace agent::engine::decide
