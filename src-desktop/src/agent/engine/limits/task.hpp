#pragma once

// The usage-limit task: once per tick it reads every thread-list row and dispatches, as the
// application itself, the continuation of each row whose reset time has passed. It holds the engine
// weakly and ends at the first tick after the engine has closed.

#include <boost/asio/awaitable.hpp>

#include "agent/engine/dispatch/engine.hpp"
#include "agent/engine/limits/limits.hpp"

namespace runtime {
class Runtime;
}

namespace agent::engine::limits {

// One pass at the given time: the continuations of the due rows, each dispatched before the next.
// The outcome of a dispatch is not looked at; a failed read of the rows is logged.
boost::asio::awaitable<void> pass(dispatch::Engine engine, time::DateTimeUtc now);

// Starts the task on the runtime; the first pass runs at once.
void start(runtime::Runtime& runtime, const dispatch::Engine& engine, Timings timings = {});

}  // namespace agent::engine::limits
