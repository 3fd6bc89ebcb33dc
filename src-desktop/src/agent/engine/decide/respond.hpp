#pragma once

// The decision of "runtime-request.respond": records the user's answer to a pending runtime request,
// closes the request's item and node, lets a run that waited on it go on, and queues the effect that
// delivers the answer to the agent. Cancelling a request other than a command or file-change approval
// also interrupts the active run, holding the queue.

#include <expected>

#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/decide/decision.hpp"

namespace agent::engine::decide {

// Refused with "This request is no longer open." (no pending request with the id), "The agent that
// asked is no longer running." (a live request whose provider session is gone) or "An answer needs a
// decision or answers."; an interruption's refusal refuses the whole command.
std::expected<void, Rejection> decide_respond(const contract::ThreadProjection& projection,
                                              const contract::command::RuntimeRequestRespond& command, Draft& draft);

}  // namespace agent::engine::decide
