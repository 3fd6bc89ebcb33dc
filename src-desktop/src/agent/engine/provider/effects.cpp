// The engine's effects, one at a time per thread: the three delegated whole (turn start, steering,
// answer delivery) and the three carried out here (interrupt, detach, the after checkpoint).

#include "agent/engine/checkpoints/engine_access.hpp"

#include "agent/error/error.hpp"
#include "agent/engine/checkpoints/service.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/effects/request.hpp"
#include "agent/engine/projection/projection.hpp"
#include "agent/engine/provider/state.hpp"
#include "agent/engine/recovery/lost_work.hpp"
#include "os/log.hpp"
#include "runtime/runtime.hpp"

#include <chrono>

#include <fmt/format.h>

namespace agent::engine::provider {

namespace {

using Result = std::expected<void, AgentError>;
using Stored = std::expected<std::vector<contract::StoredEvent>, storage::StorageError>;

// Whether the thread's newest run in flight is still starting (queued and finished runs skipped).
bool newest_run_starting(const contract::ThreadProjection& projection) {
  for (auto it = projection.runs.rbegin(); it != projection.runs.rend(); ++it) {
    if (contract::is_in_flight(it->status)) return it->status == contract::RunStatus::starting;
  }
  return false;
}

std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

// One rule for every agent: a run it was asked to interrupt that still runs on the same session
// once the interrupt limit has passed (the agent did not answer, or answered and went on) ends
// with that session, and the run fails with a notice that says why. Runs beside the effect, so
// that the thread's other effects are not held up meanwhile.
boost::asio::awaitable<void> enforce_interrupt(std::shared_ptr<ProviderRuntime> provider, dispatch::Engine engine,
                                               std::string thread_id, std::shared_ptr<Live> session,
                                               std::string run_id) {
  const std::chrono::milliseconds limit = provider->state().timings.interrupt_limit;
  boost::asio::awaitable<void> waiting = runtime::sleep(limit);
  co_await std::move(waiting);
  if (provider->live(thread_id) != session || session->ending()) co_return;
  bool still_running = false;
  dispatch::ReadFn look = [&still_running, &run_id](const std::optional<contract::ThreadProjection>& projection) {
    const contract::Run* run = projection ? projection::run_in_flight(*projection) : nullptr;
    still_running = run != nullptr && run->id == run_id;
  };
  boost::asio::awaitable<std::expected<void, storage::StorageError>> reading = engine.read(thread_id, std::move(look));
  std::expected<void, storage::StorageError> read = co_await std::move(reading);
  if (!read || !still_running) co_return;
  os::logger("agent::engine::provider")->warn("an agent did not honour an interrupt within {}; its session ends",
                                               duration_text(limit));
  session->set_end_reason(fmt::format("{} did not stop the turn within {} of the interrupt, so its session was stopped.",
                                      session->harness().name(), duration_text(limit)));
  session->harness().kill_blocking();
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> ProviderRuntime::execute(dispatch::Engine engine,
                                                                                  store::StoredEffect effect) {
  boost::asio::awaitable<Result> carrying = carry_out(std::move(engine), std::move(effect));
  Result carried = co_await std::move(carrying);
  if (!carried) co_return std::unexpected(carried.error().message());
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<Result> ProviderRuntime::carry_out(dispatch::Engine engine, store::StoredEffect effect) {
  const std::string thread_id = effect.thread_id;
  const effects::EffectRequest& request = effect.request;

  if (const auto* start = std::get_if<effects::request::ProviderTurnStart>(&request)) {
    boost::asio::awaitable<Result> starting = start_turn(engine, thread_id, start->run_id);
    co_return co_await std::move(starting);
  }
  if (const auto* steer = std::get_if<effects::request::ProviderTurnSteer>(&request)) {
    boost::asio::awaitable<Result> steering =
        steer_turn(engine, thread_id, steer->provider_session_id, steer->message_id);
    co_return co_await std::move(steering);
  }
  if (const auto* answer = std::get_if<effects::request::RuntimeRequestRespond>(&request)) {
    // Only the answer of the command that produced this effect: the one the history records.
    boost::asio::awaitable<Result> answering =
        respond(engine, thread_id, answer->request_id, effect.command_id.value_or(std::string()));
    co_return co_await std::move(answering);
  }

  if (const auto* interrupt = std::get_if<effects::request::ProviderTurnInterrupt>(&request)) {
    if (std::shared_ptr<Live> session = live(thread_id)) {
      state_->runtime->spawn(enforce_interrupt(shared_from_this(), engine, thread_id, session, interrupt->run_id));
      boost::asio::awaitable<Result> interrupting = session->harness().interrupt();
      co_return co_await std::move(interrupting);
    }
    // No agent will finish the thread's work: settle it.
    dispatch::ObserveFn settle = [](const contract::ThreadProjection& projection, time::DateTimeUtc now) {
      return recovery::lost_work(projection, now);
    };
    boost::asio::awaitable<Stored> settling = engine.observe(thread_id, std::move(settle));
    Stored settled = co_await std::move(settling);
    if (!settled) co_return agent::fail(settled.error().message());
    co_return Result{};
  }

  if (const auto* detach = std::get_if<effects::request::ProviderSessionDetach>(&request)) {
    std::shared_ptr<Live> session = live(thread_id);
    if (!session || session->provider_session_id() != detach->provider_session_id) co_return Result{};
    bool starting = false;
    dispatch::ReadFn look = [&starting](const std::optional<contract::ThreadProjection>& projection) {
      starting = projection && newest_run_starting(*projection);
    };
    boost::asio::awaitable<std::expected<void, storage::StorageError>> reading = engine.read(thread_id, std::move(look));
    std::expected<void, storage::StorageError> read = co_await std::move(reading);
    if (!read) co_return agent::fail(read.error().message());
    // A session replaced under a starting run keeps the thread's browser and leaves its runs alone.
    if (starting) state_->add_restarting(thread_id);
    boost::asio::awaitable<void> stopping = stop(thread_id);
    co_await std::move(stopping);
    boost::asio::awaitable<bool> waiting = wait_closed(thread_id);
    const bool gone = co_await std::move(waiting);
    if (!gone) co_return agent::fail(std::string("The previous provider is still closing."));
    co_return Result{};
  }

  const auto& capture = std::get<effects::request::CheckpointCapture>(request);
  checkpoints::Checkpoints store(state_->checkpoints, checkpoints::engine_access(engine),
                                 checkpoints::Timings{state_->timings.capture_limit}, engine.clock());
  boost::asio::awaitable<std::expected<void, std::string>> capturing = store.capture_after(thread_id, capture.run_id);
  std::expected<void, std::string> captured = co_await std::move(capturing);
  if (!captured) co_return agent::fail(std::move(captured.error()));
  co_return Result{};
}

}  // namespace agent::engine::provider
