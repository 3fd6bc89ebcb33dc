/*
 * Starts the agent services and the chat facade on the routing's data folder and installs both in
 * the routing's core, then tears them down in a fixed order when destroyed. Each helper reaches
 * the engine through the core's chat and waits on the routing's runtime with block_on. They create
 * threads, poll a thread's projection for a pending request, and add elicitation requests through
 * the engine's observe hook. use_claude saves a fake instance built from a scenario that stays in
 * scenario_ for the engine's lifetime.
 */
#include "remote/commands/chat_engine.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/ids.hpp"
#include "agent/engine/host/chat.hpp"
#include "agent/engine/host/records.hpp"
#include "commands/engine_support.hpp"
#include "agent/engine/host/runtime_sessions.hpp"
#include "agent/engine/host/services_chat_agents.hpp"
#include "agent/engine/host/services_launcher.hpp"
#include "agent/services/agent_services.hpp"
#include "os/temp_dir.hpp"
#include "storage/database.hpp"
#include "support/quiet_runtime.hpp"

namespace remote_test {

namespace host = agent::engine::host;
namespace contract = agent::engine::contract;

// Sessions are built over the registry and launcher of the services just opened, then moved into
// the chat, so the chat owns them from here on.
ChatEngine::ChatEngine(Routing& routing) : routing_(routing) {
  const std::filesystem::path data = routing.core().data_dir;
  agents_ = std::make_unique<agent::services::AgentServices>(
      agent::services::AgentServices::open(data, "1.2.3", routing.runtime(), engine_support::agents_options_without_browser()));
  auto sessions = host::RuntimeSessions::create(
      std::make_shared<host::ServicesLauncher>(agents_->registry, agents_->launcher), data, routing.runtime());
  auto chat = host::Chat::open(
      data, std::make_shared<host::ServicesChatAgents>(agents_->registry, agents_->launcher, agents_->drafts),
      std::move(sessions), routing.runtime(), host::ChatOptions{});
  // Throwing here leaves the core's agents and chat as they were, because nothing has been
  // installed yet.
  if (!chat) throw std::runtime_error("the chat did not open: " + chat.error().message());
  // The core gets a shared const copy made from *agents_, while agents_ keeps the instance that
  // the helpers below use to save instances.
  routing.core().agents = std::make_shared<const agent::services::AgentServices>(*agents_);
  routing.core().chat = std::move(*chat);
}

ChatEngine::~ChatEngine() {
  // As the application's exit: sessions, agent processes, the facade; then the runtime stops while
  // storage replies may still be on their way.
  commands::Core& core = routing_.core();
  // If the chat never opened, or was already closed, there are no sessions or agents to stop.
  if (!core.chat) return;
  host::Chat retired = std::move(*core.chat);
  // After this the core holds an error, so later calls that reach core.chat get "closed" instead
  // of the retired facade.
  core.chat = std::unexpected(std::string("closed"));
  // The engine handle is taken before the facade is destroyed, because its database is still
  // needed for quiet_runtime at the end.
  agent::engine::dispatch::Engine engine = retired.engine();
  retired.sessions().stop_all_blocking();
  if (core.agents) core.agents->stop_all_blocking();
  { host::Chat gone = std::move(retired); }
  support::quiet_runtime(routing_.runtime(), engine.database());
}

// Blocks until the facade's create_thread task finishes, calling as the desktop window does, and
// throws with the refusal's message.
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

// Emplacing replaces any earlier scenario, and saving the instance again points it at the new one.
void ChatEngine::use_claude(std::string_view steps) {
  scenario_.emplace(fake_agent::steps(steps));
  auto saved = agents_->registry.save_instance(engine_support::fake_claude(routing_.folder(), *scenario_));
  if (!saved) throw std::runtime_error("the claude instance was not saved: " + saved.error().message());
}

// Polls the projection for up to 30 seconds. A failed read or a thread without a projection counts
// as "not yet". When several requests are pending, the last one in the list wins.
std::string ChatEngine::pending_request(const std::string& thread_id) {
  agent::engine::dispatch::Engine engine = routing_.core().chat.value().engine();
  std::string found;
  const bool seen = fake_agent::eventually(
      [&] {
        auto read = routing_.runtime().block_on(engine.projection(thread_id));
        if (!read || !*read) return false;
        for (const auto& request : (**read).runtime_requests)
          if (request.status == contract::RuntimeRequestStatus::pending) found = request.id;
        return !found.empty();
      },
      std::chrono::seconds(30));
  if (!seen) throw std::runtime_error("no request came");
  return found;
}

void ChatEngine::add_elicitation(const std::string& thread_id, const std::string& request_id,
                                 std::optional<std::string> url) {
  // The lambda captures its arguments by reference; it is only used during the block_on below,
  // which waits for observe to finish.
  agent::engine::dispatch::ObserveFn make = [&](const contract::ThreadProjection& p, agent::engine::time::DateTimeUtc now) {
    return engine_support::elicitation(p, now, thread_id, request_id, url);
  };
  agent::engine::dispatch::Engine engine = routing_.core().chat.value().engine();
  auto observed = routing_.runtime().block_on(engine.observe(thread_id, std::move(make)));
  if (!observed) throw std::runtime_error(observed.error().message());
}

}  // namespace remote_test
