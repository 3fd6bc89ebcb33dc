// The end of a session: a live one whose agent exited or whose output ended, and a start that a
// stop overtook. Both record the engine's session-closed rows (running work interrupted, open
// requests expired) and free the thread's slot.

#include "agent/engine/contract/observation.hpp"

#include "agent/error/error.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/ingest/lifecycle.hpp"
#include "agent/engine/projection/projection.hpp"
#include "agent/engine/provider/request_rows.hpp"
#include "agent/engine/provider/session_records.hpp"
#include "agent/engine/provider/state.hpp"
#include "os/log.hpp"

namespace agent::engine::provider {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> logger = os::logger("agent::engine::provider");
  return logger;
}

// `live` is the session that ended, or null for a start that never went live (whose run in flight
// is the one it was started for).
boost::asio::awaitable<std::expected<void, storage::StorageError>> record_end(dispatch::Engine engine,
                                                                               std::string thread_id,
                                                                               std::string provider_session_id,
                                                                               std::string reason, bool restarting,
                                                                               bool stopped,
                                                                               std::shared_ptr<const Live> live) {
  dispatch::ObserveFn rows = [provider_session_id = std::move(provider_session_id), reason = std::move(reason),
                              restarting, stopped, live = std::move(live)](const contract::ThreadProjection& projection,
                                                                           time::DateTimeUtc now) {
    // Read under the thread's lock, when the end is recorded: a run that came after the session was
    // asked to stop (a message sent while its agent was still exiting) was never given to it, and
    // is left to start on a session of its own, as after a replacement.
    const contract::Run* run = projection::run_in_flight(projection);
    const bool foreign_run = live != nullptr && run != nullptr && !live->carries(run->id);
    return ingest::session_closed(projection, provider_session_id, reason, restarting || foreign_run, stopped, now);
  };
  boost::asio::awaitable<std::expected<std::vector<contract::StoredEvent>, storage::StorageError>> recording =
      engine.observe(std::move(thread_id), std::move(rows));
  std::expected<std::vector<contract::StoredEvent>, storage::StorageError> recorded = co_await std::move(recording);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  co_return std::expected<void, storage::StorageError>{};
}

}  // namespace

boost::asio::awaitable<void> closed(std::shared_ptr<ProviderRuntime> runtime, dispatch::Engine engine,
                                    std::string thread_id, std::shared_ptr<Live> live,
                                    std::optional<int> exit_status) {
  detail::State& state = runtime->state();
  bool stopped = false;
  bool restarting = false;
  {
    std::lock_guard slots(state.slots_mutex);
    auto it = state.slots.find(thread_id);
    if (it == state.slots.end()) co_return;
    const auto* held = std::get_if<std::shared_ptr<Live>>(&it->second);
    // Another session's slot, or none of ours: an old session's late end frees nothing.
    if (held == nullptr || held->get() != live.get()) co_return;
    it->second = slot::Closing{live->worktree()};
    {
      std::lock_guard stopping(state.stopping_mutex);
      stopped = state.stopping.erase(thread_id) > 0;
    }
    {
      std::lock_guard restarting_lock(state.restarting_mutex);
      restarting = state.restarting.erase(thread_id) > 0;
    }
  }

  // When the connection itself ended the agent (a line too long, input left unread, a request left
  // unanswered), that cause is the reason rather than a bare exit.
  std::shared_ptr<jsonrpc::Connection> connection = live->harness().connection();
  const bool stopped_by_app = connection && connection->stopped_by_owner();
  std::string reason = end_reason(stopped, live->harness().name(), exit_status, stopped_by_app);
  if (!stopped) {
    if (std::optional<std::string> own = live->end_reason()) {
      reason = std::move(*own);
    } else if (connection) {
      if (std::optional<jsonrpc::EndReason> cause = connection->end_reason()) reason = std::move(cause->message);
    }
  }
  boost::asio::awaitable<std::expected<void, storage::StorageError>> recording =
      record_end(engine, thread_id, live->provider_session_id(), reason, restarting, stopped, live);
  std::expected<void, storage::StorageError> recorded = co_await std::move(recording);
  if (!recorded) log()->error("agent engine: could not record the end of a session: {}", recorded.error().message());

  const std::string prefix = runtime_request_prefix(live->provider_session_id());
  {
    std::lock_guard held(state.held_mutex);
    std::erase_if(state.held, [&prefix](const auto& entry) { return entry.first.first.starts_with(prefix); });
  }
  {
    std::lock_guard slots(state.slots_mutex);
    auto it = state.slots.find(thread_id);
    if (it != state.slots.end() && std::holds_alternative<slot::Closing>(it->second)) state.slots.erase(it);
  }
  state.wake_closed();
}

boost::asio::awaitable<std::string> start_stopped(std::shared_ptr<ProviderRuntime> runtime, dispatch::Engine engine,
                                                  std::string thread_id, std::string provider_session_id) {
  detail::State& state = runtime->state();
  {
    std::lock_guard slots(state.slots_mutex);
    if (auto it = state.slots.find(thread_id); it != state.slots.end()) state.slots.erase(it);
  }
  boost::asio::awaitable<std::expected<void, storage::StorageError>> recording =
      record_end(engine, thread_id, std::move(provider_session_id), "Stopped.", false, true, nullptr);
  std::expected<void, storage::StorageError> recorded = co_await std::move(recording);
  if (!recorded) log()->error("agent engine: could not record a stop during a start: {}", recorded.error().message());
  co_return std::string("The agent was stopped.");
}

}  // namespace agent::engine::provider
