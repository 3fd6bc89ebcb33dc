#include "remote/commands/chat_engine.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/host/chat.hpp"
#include "agent/engine/host/records.hpp"
#include "agent/engine/host/runtime_sessions.hpp"
#include "agent/engine/host/services_chat_agents.hpp"
#include "agent/engine/host/services_launcher.hpp"
#include "agent/services/agent_services.hpp"
#include "storage/database.hpp"
#include "support/quiet_runtime.hpp"

namespace remote_test {

namespace host = agent::engine::host;

namespace {

// No login shell: programs are found only where an instance names them; latest versions are asked
// of a closed port; no session starts a browser.
agent::services::AgentServicesOptions agents_options() {
  agent::services::AgentServicesOptions made;
  made.updates.npm_registry = "http://127.0.0.1:9";
  made.updates.timings.registry = std::chrono::seconds(2);
  made.resolve_executable = [](std::string, agent::services::SpawnCallback on_spawn)
      -> boost::asio::awaitable<std::optional<std::string>> {
    if (on_spawn) on_spawn(0);
    co_return std::nullopt;
  };
  made.browser.resources = agent::browser::Resources{};
  return made;
}

}  // namespace

ChatEngine::ChatEngine(Routing& routing) : routing_(routing) {
  const std::filesystem::path data = routing.core().data_dir;
  agents_ = std::make_unique<agent::services::AgentServices>(
      agent::services::AgentServices::open(data, "1.2.3", routing.runtime(), agents_options()));
  auto sessions = host::RuntimeSessions::create(
      std::make_shared<host::ServicesLauncher>(agents_->registry, agents_->launcher), data, routing.runtime());
  auto chat = host::Chat::open(
      data, std::make_shared<host::ServicesChatAgents>(agents_->registry, agents_->launcher, agents_->drafts),
      std::move(sessions), routing.runtime(), host::ChatOptions{});
  if (!chat) throw std::runtime_error("the chat did not open: " + chat.error().message());
  routing.core().agents = std::make_shared<const agent::services::AgentServices>(*agents_);
  routing.core().chat = std::move(*chat);
}

ChatEngine::~ChatEngine() {
  // As the application's exit: sessions, agent processes, the facade; then the runtime stops while
  // storage replies may still be on their way.
  commands::Core& core = routing_.core();
  if (!core.chat) return;
  host::Chat retired = std::move(*core.chat);
  core.chat = std::unexpected(std::string("closed"));
  agent::engine::dispatch::Engine engine = retired.engine();
  retired.sessions().stop_all_blocking();
  if (core.agents) core.agents->stop_all_blocking();
  { host::Chat gone = std::move(retired); }
  support::quiet_runtime(routing_.runtime(), engine.database());
}

void ChatEngine::create_thread(const std::filesystem::path& worktree, std::string thread_id) {
  host::NewThread request;
  request.worktree = worktree;
  request.instance_id = "claude";
  request.selection.model = "haiku";
  request.thread_id = std::move(thread_id);
  // The facade outlives the task that refers to it.
  host::Chat chat = routing_.core().chat.value().clone();
  auto creating = chat.create_thread(std::move(request), agent::engine::policy::Caller::Window);
  auto row = routing_.runtime().block_on(std::move(creating));
  if (!row) throw std::runtime_error("the thread was not created: " + row.error().message());
}

}  // namespace remote_test
