/*
 * Adapts a dispatch::Engine to the ThreadAccess interface used by the checkpoint service. It keeps
 * only a WeakEngine, locking it afresh on every call and answering StorageError::stopped() once
 * the engine is gone.
 */
#include "agent/engine/checkpoints/engine_access.hpp"

namespace agent::engine::checkpoints {
namespace {

using contract::ThreadProjection;
using storage::StorageError;

class EngineAccess final : public ThreadAccess {
 public:
  explicit EngineAccess(const dispatch::Engine& engine) : engine_(engine) {}

  boost::asio::awaitable<std::expected<std::optional<ThreadProjection>, StorageError>> projection(
      std::string thread_id) override {
    std::optional<dispatch::Engine> engine = engine_.lock();
    if (!engine) co_return std::unexpected(StorageError::stopped());
    auto reading = engine->projection(std::move(thread_id));
    co_return co_await std::move(reading);
  }

  boost::asio::awaitable<std::expected<void, StorageError>> observe(std::string thread_id, Observe make) override {
    std::optional<dispatch::Engine> engine = engine_.lock();
    if (!engine) co_return std::unexpected(StorageError::stopped());
    // The engine's callback also receives a time, which this wrapper drops because
    // ThreadAccess::Observe takes only the projection.
    dispatch::ObserveFn fn = [make = std::move(make)](const ThreadProjection& projection, time::DateTimeUtc) {
      return make(projection);
    };
    auto observing = engine->observe(std::move(thread_id), std::move(fn));
    auto observed = co_await std::move(observing);
    if (!observed) co_return std::unexpected(std::move(observed.error()));
    // The engine's success value is discarded; only its error is passed on.
    co_return std::expected<void, StorageError>{};
  }

 private:
  dispatch::WeakEngine engine_;
};

}  // namespace

std::shared_ptr<ThreadAccess> engine_access(const dispatch::Engine& engine) {
  return std::make_shared<EngineAccess>(engine);
}

}  // namespace agent::engine::checkpoints
