/*
 * Handles the front end's commands for agent instances and model lists. Each handler reads its
 * arguments from the context and takes the shared Core from the context's state, holding it across
 * its waits, then calls a body. The bodies take a copy of the agent services handle from Core, run
 * instance writes through git::blocking::run, await reads and turn failures into text. Model lists
 * are read for a folder checked to be an open repository, given either as a path or as a chat
 * thread's worktree. register_agents binds each handler to its command name.
 */
#include "commands/agent.hpp"

#include <functional>
#include <memory>
#include <utility>

#include <boost/json/value.hpp>

#include "agent/services/agents.hpp"
#include "commands/answer.hpp"
#include "commands/chat_frame.hpp"
#include "commands/helpers.hpp"
#include "git/blocking.hpp"

namespace commands::agents {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace model = ::agent::model;
using ::agent::services::Agents;

namespace {

// A copy of the agent services handle, which the caller may keep across its waits.
std::expected<Agents, std::string> take_agents(const Core& core) {
  // Core.agents is empty until the agent services start, and every command then fails with this
  // same text.
  if (!core.agents) return std::unexpected(std::string(agents_not_started_text));
  return *core.agents;
}

// The check the agent services make just before a catalogue read starts its program: the folder is
// still an open repository and not being removed.
std::function<bool()> still_open(const Core& core, fs::path folder) {
  // Core is captured by reference and the folder by value, so the check sees the repository map as
  // it is when it runs. The handlers' held pointer keeps Core alive for the whole reading.
  return [&core, folder = std::move(folder)] { return check_open(core, folder).has_value(); };
}

asio::awaitable<std::expected<std::vector<model::ModelDescriptor>, std::string>> read_models(const Core& core,
                                                                                            std::string instance_id,
                                                                                            fs::path folder) {
  auto agents = take_agents(core);
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  auto check = still_open(core, folder);
  // The catalogue read is created here and awaited on the next line, and the copy of the services
  // handle stays in this frame until it finishes.
  auto reading = agents->instance_models(std::move(instance_id), std::move(folder), std::move(check));
  auto models = co_await std::move(reading);
  // with_text gives the read's outcome the string failure that this body answers.
  co_return with_text(std::move(models));
}

}  // namespace

// --- Bodies ------------------------------------------------------------------------------------------

std::expected<std::vector<model::AgentInstance>, std::string> list_agent_instances(const Core& core) {
  auto agents = take_agents(core);
  if (!agents) return std::unexpected(std::move(agents.error()));
  // Listing is synchronous and never waits, which is why its command is registered with add_sync.
  return agents->instances();
}

asio::awaitable<std::expected<model::AgentInstance, std::string>> save_agent_instance(const Core& core,
                                                                                     model::AgentInstance instance) {
  auto agents = take_agents(core);
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  // The instances file is written and flushed off the async threads.
  auto save = [agents = std::move(*agents), instance = std::move(instance)]() mutable {
    // The lambda owns its own copies of the handle and the instance. It is mutable so that the
    // instance can be moved into save_instance on the blocking thread.
    return agents.save_instance(std::move(instance));
  };
  auto saved = co_await git::blocking::run(std::move(save));
  // There are two layers of failure. This one is the blocking run's own, made into text by err;
  // the save's own outcome is inside *saved and is made into text by with_text.
  if (!saved) co_return std::unexpected(err(std::move(saved.error())));
  co_return with_text(std::move(*saved));
}

asio::awaitable<std::expected<void, std::string>> remove_agent_instance(const Core& core, std::string instance_id) {
  auto agents = take_agents(core);
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  // Removal also goes through git::blocking::run, with the lambda owning the handle and the id.
  auto remove = [agents = std::move(*agents), id = std::move(instance_id)] { return agents.remove_instance(id); };
  auto removed = co_await git::blocking::run(std::move(remove));
  if (!removed) co_return std::unexpected(err(std::move(removed.error())));
  co_return with_text(std::move(*removed));
}

asio::awaitable<std::expected<model::AgentInstanceStatus, std::string>> probe_agent_instance(const Core& core,
                                                                                            std::string instance_id) {
  auto agents = take_agents(core);
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  // The handle is held as a named local, so the object that probe_instance is called on stays in
  // this frame across the wait.
  const Agents held = std::move(*agents);
  auto probing = held.probe_instance(std::move(instance_id));
  auto status = co_await std::move(probing);
  co_return with_text(std::move(status));
}

asio::awaitable<std::expected<model::AgentUpdateResult, model::AgentUpdateError>> update_agent_instance(
    const Core& core, std::string instance_id) {
  auto agents = take_agents(core);
  // This command's failure is a reason code rather than text, so a missing services handle is
  // reported as failed.
  if (!agents) co_return std::unexpected(model::AgentUpdateError::failed);
  const Agents held = std::move(*agents);
  auto updating = held.update_instance(std::move(instance_id));
  auto result = co_await std::move(updating);
  co_return result;
}

asio::awaitable<std::expected<std::vector<model::ModelDescriptor>, std::string>> list_instance_models(
    const Core& core, std::string instance_id, fs::path path) {
  // A path that is not an open repository fails here, before the read begins; still_open repeats
  // the check just before the catalogue program starts.
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  // The folder as the open-repository map holds it, which is also what the still-open check asks.
  auto reading = read_models(core, std::move(instance_id), std::move(*repository));
  auto models = co_await std::move(reading);
  co_return models;
}

asio::awaitable<std::expected<std::vector<model::ModelDescriptor>, std::string>> list_agent_models(
    const Core& core, std::string thread_id, std::string instance_id) {
  // The thread is resolved to its place first, and its worktree is the folder the models are read
  // for. An unknown thread fails with the resolver's text.
  auto resolving = chat::chat_thread(core, std::move(thread_id));
  auto place = co_await std::move(resolving);
  if (!place) co_return std::unexpected(std::move(place.error()));
  auto reading = read_models(core, std::move(instance_id), std::move(place->worktree));
  auto models = co_await std::move(reading);
  co_return models;
}

// --- Handlers ----------------------------------------------------------------------------------------

namespace {

// A record answered through the model's own writer, so that this unit compiles no record codec.
template <class T>
shell::Answer answer(const std::expected<T, std::string>& outcome) {
  // A success is written by the model's to_value, and a failure answers its text through fail.
  if (!outcome) return fail(outcome.error());
  return model::to_value(*outcome);
}

// The application state, kept alive by the handler across its waits.
std::expected<std::shared_ptr<Core>, std::string> core_of(const Context& ctx) { return ctx.state<Core>("core"); }

shell::Answer list_agent_instances_command(Context& ctx) {
  auto core = core_of(ctx);
  if (!core) return fail(core.error());
  return answer(list_agent_instances(**core));
}

asio::awaitable<shell::Answer> save_agent_instance_command(Context& ctx) {
  // The instance arrives as raw JSON and is parsed by the model's reader, so a malformed record
  // fails with a message naming the "instance" argument and the command.
  auto raw = ctx.args().get<boost::json::value>("instance");
  if (!raw) co_return fail(raw.error());
  auto instance = model::read_agent_instance_value(*raw);
  if (!instance) co_return fail(invalid_args("instance", ctx.command(), instance.error().message));
  auto core = core_of(ctx);
  if (!core) co_return fail(core.error());
  // The bodies take Core by reference, so holding the shared pointer in this frame keeps Core
  // alive until the body's awaits finish.
  const std::shared_ptr<Core> held = std::move(*core);
  auto saving = save_agent_instance(*held, std::move(*instance));
  auto saved = co_await std::move(saving);
  co_return answer(saved);
}

asio::awaitable<shell::Answer> remove_agent_instance_command(Context& ctx) {
  auto instance_id = ctx.args().get<std::string>("instanceId");
  if (!instance_id) co_return fail(instance_id.error());
  auto core = core_of(ctx);
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto removing = remove_agent_instance(*held, std::move(*instance_id));
  auto removed = co_await std::move(removing);
  // The removal yields no value, so the outcome goes through reply rather than answer.
  co_return reply(removed);
}

asio::awaitable<shell::Answer> probe_agent_instance_command(Context& ctx) {
  auto instance_id = ctx.args().get<std::string>("instanceId");
  if (!instance_id) co_return fail(instance_id.error());
  auto core = core_of(ctx);
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto probing = probe_agent_instance(*held, std::move(*instance_id));
  auto status = co_await std::move(probing);
  co_return answer(status);
}

asio::awaitable<shell::Answer> update_agent_instance_command(Context& ctx) {
  auto instance_id = ctx.args().get<std::string>("instanceId");
  if (!instance_id) co_return fail(instance_id.error());
  auto core = core_of(ctx);
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto updating = update_agent_instance(*held, std::move(*instance_id));
  auto result = co_await std::move(updating);
  // The failure is the reason word alone, a JSON string the front end tells apart.
  if (!result) co_return std::unexpected(model::to_value(result.error()));
  co_return model::to_value(*result);
}

asio::awaitable<shell::Answer> list_instance_models_command(Context& ctx) {
  auto instance_id = ctx.args().get<std::string>("instanceId");
  if (!instance_id) co_return fail(instance_id.error());
  auto path = ctx.args().get<std::string>("path");
  if (!path) co_return fail(path.error());
  auto core = core_of(ctx);
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  // The path argument is taken as a string and becomes an fs::path here; list_instance_models then
  // checks that it is an open repository.
  auto reading = list_instance_models(*held, std::move(*instance_id), fs::path(std::move(*path)));
  auto models = co_await std::move(reading);
  co_return answer(models);
}

asio::awaitable<shell::Answer> list_agent_models_command(Context& ctx) {
  auto thread_id = ctx.args().get<std::string>("threadId");
  if (!thread_id) co_return fail(thread_id.error());
  auto instance_id = ctx.args().get<std::string>("instanceId");
  if (!instance_id) co_return fail(instance_id.error());
  // Read so that a value of the wrong type is refused like any other argument.
  auto refresh = ctx.args().get<std::optional<bool>>("refresh");
  if (!refresh) co_return fail(refresh.error());
  auto core = core_of(ctx);
  if (!core) co_return fail(core.error());
  const std::shared_ptr<Core> held = std::move(*core);
  auto reading = list_agent_models(*held, std::move(*thread_id), std::move(*instance_id));
  auto models = co_await std::move(reading);
  co_return answer(models);
}

}  // namespace

// Only the instance list is registered as synchronous; every other command waits on the services
// or on blocking work and is registered as async.
void register_agents(Router& router) {
  router.add_sync("list_agent_instances", list_agent_instances_command);
  router.add_async("save_agent_instance", save_agent_instance_command);
  router.add_async("remove_agent_instance", remove_agent_instance_command);
  router.add_async("probe_agent_instance", probe_agent_instance_command);
  router.add_async("update_agent_instance", update_agent_instance_command);
  router.add_async("list_instance_models", list_instance_models_command);
  router.add_async("list_agent_models", list_agent_models_command);
}

}  // namespace commands::agents
