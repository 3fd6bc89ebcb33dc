/*
 * Runs the usage-limit sweep as a coroutine on the runtime. `start` spawns `run`, which on every
 * tick locks the engine, takes the engine clock's wall time and awaits one `pass`. `pass` reads
 * the thread-list snapshot, turns it into continuations and dispatches them one at a time as an
 * internal caller. Ticks are scheduled on the steady clock, while the wall time handed to `pass`
 * comes from the engine's clock.
 */
#include "agent/engine/limits/task.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "os/log.hpp"
#include "runtime/runtime.hpp"

namespace agent::engine::limits {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> logger = os::logger("agent::engine::limits");
  return logger;
}

boost::asio::awaitable<void> run(dispatch::WeakEngine weak, Timings timings) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      // The strong handle lives only inside this block, so the engine is not held across the timer
      // wait.
      std::optional<dispatch::Engine> engine = weak.lock();
      if (!engine) co_return;
      const time::DateTimeUtc now = time::DateTimeUtc::from_time_point(engine->clock().system_now());
      auto passing = pass(std::move(*engine), now);
      co_await std::move(passing);
    }
    // A fixed period from the first pass; a pass that overran its tick starts the next at once.
    next += timings.tick;
    const auto now = std::chrono::steady_clock::now();
    // With a 5 s tick and a pass that took 7 s, `next` would lie in the past, so it becomes now
    // and the next pass starts at once.
    if (next < now) next = now;
    timer.expires_at(next);
    auto waiting = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(waiting);
  }
}

}  // namespace

boost::asio::awaitable<void> pass(dispatch::Engine engine, time::DateTimeUtc now) {
  auto reading = engine.shell_snapshot();
  auto snapshot = co_await std::move(reading);
  if (!snapshot) {
    log()->error("agent engine: could not read usage-limit recoveries");
    co_return;
  }
  for (auto& resume : continuations(snapshot->rows, now)) {
    // Each dispatch is awaited before the next, so the resumes of one pass go out in row order.
    auto dispatching = engine.dispatch(contract::AgentCommand(std::move(resume)), policy::Caller::Internal);
    auto outcome = co_await std::move(dispatching);
    // A refusal is only logged at debug level. A later pass computes the same command id for the
    // same recovery.
    if (!outcome) log()->debug("agent engine: a usage-limit resume was not accepted: {}", outcome.error().message());
  }
}

void start(runtime::Runtime& runtime, const dispatch::Engine& engine, Timings timings) {
  runtime.spawn(run(dispatch::WeakEngine(engine), timings));
}

}  // namespace agent::engine::limits
