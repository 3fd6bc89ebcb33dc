// What the worktree commands ask of the facade before they remove a worktree.

#include <optional>
#include <utility>

#include "agent/engine/contract/projection.hpp"

#include "agent/error/error.hpp"
#include "agent/engine/host/chat.hpp"
#include "agent/engine/host/rules.hpp"
#include "agent/engine/projection/projection.hpp"

namespace agent::engine::host {

boost::asio::awaitable<std::expected<bool, AgentError>> Chat::has_queued_messages(std::string thread_id) const {
  // Left empty when the engine finds no projection, so an unknown thread answers "Unknown thread."
  // instead of false; any thread with a projection sets it to true or false.
  std::optional<bool> queued;
  dispatch::ReadFn read = [&queued](const std::optional<contract::ThreadProjection>& projection) {
    if (projection) queued = !projection::queued_runs(*projection).empty();
  };
  dispatch::Engine engine = engine_;
  auto reading = engine.read(std::move(thread_id), std::move(read));
  auto read_done = co_await std::move(reading);
  // A failed read ends here with its storage text, before the empty check, so it is never taken
  // for an unknown thread.
  if (!read_done) co_return agent::fail(error(read_done.error()));
  if (!queued) co_return agent::fail(std::string(unknown_thread));
  co_return *queued;
}

}  // namespace agent::engine::host
