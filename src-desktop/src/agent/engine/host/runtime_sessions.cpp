/*
 * Presents the provider runtime as the facade's provider sessions: every call is forwarded to the
 * one shared runtime, which also serves as the effect executor. create builds that runtime the way
 * the application runs it, with folders taken from the data directory, the given timings and the
 * text services made by ingest_services. The runtime is shared, so the engine holding the executor
 * and this adapter act on the same sessions.
 */
#include "agent/engine/host/runtime_sessions.hpp"

#include <utility>

#include "agent/engine/host/chat.hpp"
#include "agent/engine/ingest/ingested.hpp"
#include "agent/html_render/compaction.hpp"
#include "agent/names/rules.hpp"
#include "agent/usage_limits/usage_limits.hpp"

namespace agent::engine::host {

std::shared_ptr<RuntimeSessions> RuntimeSessions::create(std::shared_ptr<provider::Launcher> launcher,
                                                         const std::filesystem::path& data_dir,
                                                         runtime::Runtime& runtime, provider::Timings timings) {
  // Options left unset here keep their defaults in provider::Options.
  provider::Options options;
  options.checkpoints = checkpoint_folder(data_dir);
  options.agent_folder = agent_folder(data_dir);
  options.timings = timings;
  options.services = ingest_services();
  // The runtime reference is passed through to the provider runtime, which is built before this
  // adapter wraps it.
  return std::make_shared<RuntimeSessions>(provider::ProviderRuntime::create(std::move(launcher), runtime, options));
}

std::vector<std::string> RuntimeSessions::live_in(const std::filesystem::path& worktree) const {
  return runtime_->live_in(worktree);
}

bool RuntimeSessions::has_live_worktree(const std::filesystem::path& worktree) const {
  return runtime_->has_live_worktree(worktree);
}

boost::asio::awaitable<void> RuntimeSessions::stop(std::string thread_id) {
  // The runtime's awaitable is made before suspending, after the thread id is moved into it.
  auto stopping = runtime_->stop(std::move(thread_id));
  co_await std::move(stopping);
}

boost::asio::awaitable<std::expected<void, AgentError>> RuntimeSessions::try_mode(std::string thread_id,
                                                                                  model::RuntimeMode mode) {
  auto switching = runtime_->try_mode(std::move(thread_id), mode);
  auto switched = co_await std::move(switching);
  co_return switched;
}

boost::asio::awaitable<void> RuntimeSessions::rename(std::string thread_id, std::string title) {
  auto renaming = runtime_->rename(std::move(thread_id), std::move(title));
  co_await std::move(renaming);
}

void RuntimeSessions::hold_response(std::string request_id, std::string command_id, model::RequestResponse answer) {
  runtime_->hold_response(std::move(request_id), std::move(command_id), std::move(answer));
}

void RuntimeSessions::drop_response(std::string_view request_id, std::string_view command_id) {
  runtime_->drop_response(request_id, command_id);
}

void RuntimeSessions::stop_all_blocking() { runtime_->stop_all_blocking(); }

// handoff_delivered is not set, so it keeps its default, the engine's own hand-off delivery.
std::shared_ptr<const ingest::Services> ingest_services() {
  auto services = std::make_shared<ingest::Services>();
  // An empty seed becomes no title, the rule Services states for title_seed.
  services->title_seed = [](std::string_view text) -> std::optional<std::string> {
    std::string seed = names::seed(text);
    if (seed.empty()) return std::nullopt;
    return seed;
  };
  services->sanitize_title = [](std::string_view text) { return names::sanitize_title(text); };
  // Each remaining service wraps one agent-services function unchanged, taking the JSON by
  // reference.
  services->codex_reset = [](const boost::json::value& reading) { return usage_limits::codex_reset(reading); };
  services->compact_arguments = [](const boost::json::value& arguments) {
    return html_render::compact_arguments(arguments);
  };
  services->compact_result = [](const boost::json::value& result) { return html_render::compact_result(result); };
  return services;
}

}  // namespace agent::engine::host
