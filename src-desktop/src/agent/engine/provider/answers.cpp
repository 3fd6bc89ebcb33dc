// Delivery of the user's answer to an agent request: the answer held under the runtime request id
// by the command whose effect this is is taken out (it is never put back) and handed to the live
// session's adapter. An answer that cannot be delivered leaves a failure notice on the thread's run.

#include <fmt/format.h>

#include "agent/engine/contract/observation.hpp"

#include "agent/error/error.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/ingest/lifecycle.hpp"
#include "agent/engine/provider/state.hpp"
#include "os/log.hpp"

namespace agent::engine::provider {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const std::shared_ptr<spdlog::logger> logger = os::logger("agent::engine::provider");
  return logger;
}

}  // namespace

boost::asio::awaitable<std::expected<void, AgentError>> ProviderRuntime::respond(dispatch::Engine engine,
                                                                                  std::string thread_id,
                                                                                  std::string runtime_request_id,
                                                                                  std::string command_id) {
  std::optional<model::RequestResponse> answer;
  {
    std::lock_guard lock(state_->held_mutex);
    const std::pair<std::string, std::string> key{std::move(runtime_request_id), std::move(command_id)};
    if (auto it = state_->held.find(key); it != state_->held.end()) {
      answer = std::move(it->second);
      state_->held.erase(it);
    }
  }
  if (!answer) co_return std::expected<void, AgentError>{};

  std::string reason;
  if (std::shared_ptr<Live> session = live(thread_id)) {
    boost::asio::awaitable<std::expected<void, AgentError>> delivering = session->harness().respond(std::move(*answer));
    std::expected<void, AgentError> delivered = co_await std::move(delivering);
    if (delivered) co_return delivered;
    reason = delivered.error().message();
  } else {
    reason = "The agent is not running.";
  }

  dispatch::ObserveFn notice = [text = fmt::format("The answer did not reach the agent. {}", reason)](
                                   const contract::ThreadProjection& projection, time::DateTimeUtc now) {
    return ingest::answer_failed(projection, text, now);
  };
  boost::asio::awaitable<std::expected<std::vector<contract::StoredEvent>, storage::StorageError>> recording =
      engine.observe(thread_id, std::move(notice));
  std::expected<std::vector<contract::StoredEvent>, storage::StorageError> recorded = co_await std::move(recording);
  if (!recorded) log()->error("agent engine: could not record a failed answer: {}", recorded.error().message());
  co_return agent::fail(std::move(reason));
}

}  // namespace agent::engine::provider
