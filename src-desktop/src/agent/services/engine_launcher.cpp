/*
 * Adapts the agent services to the provider runtime's launcher interface by forwarding each call
 * to the Agents facade. launch_for_engine copies the runtime's request, field by field, into the
 * facade's own launch request and maps the facade's result back into the runtime's Launched
 * result. A failed launch passes its error through unchanged. The three other methods forward
 * their argument and hand back whatever the facade returns.
 */
#include "agent/services/engine_launcher.hpp"

namespace agent::services {

using boost::asio::awaitable;
namespace provider = engine::provider;

awaitable<std::expected<provider::Launched, AgentError>> EngineLauncher::launch_for_engine(
    provider::LaunchRequest request) {
  Agents::LaunchRequest launch{.thread_id = std::move(request.thread_id),
                               .instance_id = std::move(request.instance_id),
                               .worktree = std::move(request.worktree),
                               .on_kill_handle = std::move(request.on_kill_handle),
                               .selection = std::move(request.selection),
                               .resume = std::move(request.resume),
                               .mode = request.mode};
  auto started = co_await agents_.launch_for_engine(std::move(launch));
  if (!started) co_return agent::fail(std::move(started.error()));
  // native_id comes from the started cursor's id.
  co_return provider::Launched{.harness = std::move(started->harness),
                               .output = std::move(started->output),
                               .native_id = std::move(started->cursor.id),
                               .resumed = started->resumed,
                               .browser_notice = std::move(started->browser_notice),
                               .steers_live = started->steers_live};
}

std::optional<model::AgentHarness> EngineLauncher::harness_of(std::string_view instance_id) {
  auto instance = agents_.instance(instance_id);
  // An unknown instance gives no adapter kind, not an error.
  if (!instance) return std::nullopt;
  return instance->harness;
}

awaitable<void> EngineLauncher::stop_thread_browser(std::string thread_id) {
  co_await agents_.stop_thread_browser(std::move(thread_id));
}

awaitable<std::optional<std::string>> EngineLauncher::request_target_context(std::filesystem::path worktree) {
  auto block = co_await agents_.request_target_context(std::move(worktree));
  co_return block;
}

}  // namespace agent::services
