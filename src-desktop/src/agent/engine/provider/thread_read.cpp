// A private copy of a thread's projection, and the record of a turn that failed to start.

#include "agent/engine/contract/observation.hpp"

#include "agent/error/error.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/provider.hpp"
#include "agent/engine/ingest/lifecycle.hpp"
#include "agent/engine/provider/runtime.hpp"
#include "os/log.hpp"

namespace agent::engine::provider {

namespace {

// One logger, created on the first call and shared by every later call in this unit.
const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> logger = os::logger("agent::engine::provider");
  return logger;
}

}  // namespace

// A storage error becomes an AgentError carrying its message. A thread that does not exist passes
// through as an empty optional, so callers can tell a missing thread from a failed read.
boost::asio::awaitable<std::expected<std::optional<contract::ThreadProjection>, AgentError>> read_thread(
    dispatch::Engine engine, std::string thread_id) {
  boost::asio::awaitable<std::expected<std::optional<contract::ThreadProjection>, storage::StorageError>> reading =
      engine.projection(std::move(thread_id));
  std::expected<std::optional<contract::ThreadProjection>, storage::StorageError> read = co_await std::move(reading);
  if (!read) co_return agent::fail(read.error().message());
  co_return std::move(*read);
}

// Records the run's failed start with a transport_error failure built from the reason. It returns
// the reason even when recording fails, so callers always fail with the same text; that case is
// only logged.
boost::asio::awaitable<std::string> fail_start(std::string reason, dispatch::Engine engine, std::string thread_id,
                                               std::string run_id) {
  const contract::ProviderFailure failure =
      ingest::failure(contract::ProviderFailureClass::transport_error, reason, true);
  // The failure and run id are captured by copy because observe applies the function later, to the
  // thread's projection at that time.
  dispatch::ObserveFn rows = [failure, run_id](const contract::ThreadProjection& projection, time::DateTimeUtc now) {
    return ingest::turn_failed_to_start_with_failure(projection, run_id, failure, now);
  };
  boost::asio::awaitable<std::expected<std::vector<contract::StoredEvent>, storage::StorageError>> recording =
      engine.observe(std::move(thread_id), std::move(rows));
  std::expected<std::vector<contract::StoredEvent>, storage::StorageError> recorded = co_await std::move(recording);
  if (!recorded) log()->error("agent engine: could not record a failed start: {}", recorded.error().message());
  co_return reason;
}

}  // namespace agent::engine::provider
