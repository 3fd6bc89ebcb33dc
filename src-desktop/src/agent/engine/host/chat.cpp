/*
 * Sets up and fronts the agent chat engine for one data directory. open creates the folder, takes
 * the profile lock before opening the SQLite database, and builds the engine with a resolver that
 * maps instance ids to harness names. It then attaches the provider sessions' executor, creates
 * the checkpoint and attachment services under the agent folder, and offers a links keeper. Chat
 * holds shared handles to these services. Its coroutine methods run recovery and command dispatch
 * on a local copy of the engine, turning engine errors into AgentError.
 */
#include "agent/engine/host/chat.hpp"

#include <system_error>
#include <utility>

#include "agent/engine/attachments/attachments.hpp"
#include "agent/engine/checkpoints/engine_access.hpp"
#include "agent/engine/checkpoints/service.hpp"
#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/dispatch_error.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/host/chat_agents.hpp"
#include "agent/engine/host/chat_state.hpp"
#include "agent/engine/host/provider_sessions.hpp"
#include "agent/engine/host/rules.hpp"
#include "agent/engine/limits/task.hpp"
#include "agent/engine/links/links.hpp"
#include "storage/database.hpp"
#include "storage/lock.hpp"

namespace agent::engine::host {

namespace fs = std::filesystem;

namespace {

// Stands in for the provider runtime when the application has none: no executor, so effects stay
// pending for the next start, and no thread has a live session.
class NoSessions final : public ProviderSessions {
 public:
  // A null executor means open never calls set_executor, so effects are not run.
  std::shared_ptr<dispatch::EffectExecutor> executor() override { return nullptr; }
  std::vector<std::string> live_in(const fs::path&) const override { return {}; }
  bool has_live_worktree(const fs::path&) const override { return false; }
  boost::asio::awaitable<void> stop(std::string) override { co_return; }
  // Reports success without doing anything, since there is no session whose mode could be changed.
  boost::asio::awaitable<std::expected<void, AgentError>> try_mode(std::string, model::RuntimeMode) override {
    co_return std::expected<void, AgentError>{};
  }
  boost::asio::awaitable<void> rename(std::string, std::string) override { co_return; }
  void hold_response(std::string, std::string, model::RequestResponse) override {}
  void drop_response(std::string_view, std::string_view) override {}
  void stop_all_blocking() override {}
};

// Values outside the three listed harnesses fall through to "claude".
std::string_view harness_name(model::AgentHarness harness) {
  switch (harness) {
    case model::AgentHarness::claude: return "claude";
    case model::AgentHarness::codex: return "codex";
    case model::AgentHarness::acp: return "acp";
  }
  return "claude";
}

// The harness of the enabled instance with this id, read from the services' instances each time.
decide::ProviderResolver instance_harness(std::shared_ptr<const ChatAgents> agents) {
  // The lambda shares ownership of agents, so the resolver keeps them alive. Disabled and unknown
  // ids both resolve to nullopt, and the first instance with a matching id decides.
  return [agents = std::move(agents)](std::string_view instance_id) -> std::optional<std::string> {
    for (const auto& instance : agents->instances()) {
      if (instance.id != instance_id) continue;
      if (!instance.enabled) return std::nullopt;
      return std::string(harness_name(instance.harness));
    }
    return std::nullopt;
  };
}

}  // namespace

fs::path agent_folder(const fs::path& data_dir) { return data_dir / "agent"; }

fs::path checkpoint_folder(const fs::path& data_dir) { return agent_folder(data_dir) / "checkpoints"; }

Chat::Chat(dispatch::Engine engine, std::shared_ptr<ProviderSessions> sessions,
           std::shared_ptr<checkpoints::Checkpoints> checkpoints, std::shared_ptr<attachments::Attachments> attachments,
           std::shared_ptr<const ChatAgents> agents, std::shared_ptr<BranchJobs> branch_jobs,
           std::shared_ptr<storage::lock::ProfileLock> lock, runtime::Runtime& runtime, ChatTimings timings)
    : engine_(std::move(engine)),
      sessions_(std::move(sessions)),
      checkpoints_(std::move(checkpoints)),
      attachments_(std::move(attachments)),
      agents_(std::move(agents)),
      branch_jobs_(std::move(branch_jobs)),
      lock_(std::move(lock)),
      runtime_(&runtime),
      timings_(timings) {}

std::expected<Chat, storage::StorageError> Chat::open(const fs::path& data_dir,
                                                      std::shared_ptr<const ChatAgents> agents,
                                                      std::shared_ptr<ProviderSessions> sessions,
                                                      runtime::Runtime& runtime, ChatOptions chat_options) {
  std::error_code error;
  // create_directories also succeeds when the folder already exists, so opening an existing
  // profile is not an error.
  fs::create_directories(data_dir, error);
  if (error) return std::unexpected(storage::StorageError::io(error.message()));

  // The lock is taken before the database is opened, so a failed lock leaves the database
  // untouched.
  auto lock = storage::lock::ProfileLock::acquire(data_dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto database = storage::Database::open(data_dir / "state.sqlite");
  if (!database) return std::unexpected(std::move(database.error()));  // the lock closes with `lock`

  dispatch::EngineOptions options{
      .instance_harness = instance_harness(agents), .clock = chat_options.clock, .reports = chat_options.reports};
  dispatch::Engine engine(std::move(*database), runtime, std::move(options));

  // A null sessions pointer is replaced, so later code never has to check it.
  if (!sessions) sessions = std::make_shared<NoSessions>();
  if (auto executor = sessions->executor()) engine.set_executor(std::move(executor));

  auto checkpoints =
      std::make_shared<checkpoints::Checkpoints>(checkpoint_folder(data_dir), checkpoints::engine_access(engine),
                                                 checkpoints::Timings{}, engine.clock());
  auto attachments = std::make_shared<attachments::Attachments>(agent_folder(data_dir), runtime);
  // The lock moves into a shared_ptr so it stays held for as long as a Chat copy holds it.
  auto held = std::make_shared<storage::lock::ProfileLock>(std::move(*lock));

  // The keeper holds the engine weakly: once the last facade is gone it answers that the engine is
  // closed instead of keeping it open for the links server.
  agents->offer_thread_links(std::make_shared<links::Keeper>(engine));

  return Chat(std::move(engine), std::move(sessions), std::move(checkpoints), std::move(attachments),
              std::move(agents), std::make_shared<BranchJobs>(), std::move(held), runtime, chat_options.timings);
}

boost::asio::awaitable<std::expected<void, storage::StorageError>> Chat::recover() const {
  // Takes a local copy of engine_ so it can be used from this const method.
  dispatch::Engine engine = engine_;
  auto repaired = co_await engine.recover();
  // A failed repair stops here, so pending effects are resumed only on a recovered store.
  if (!repaired) co_return repaired;
  co_return co_await engine.resume_effects();
}

void Chat::start_limit_recovery() const { limits::start(*runtime_, engine_, timings_.limits); }

boost::asio::awaitable<std::expected<void, AgentError>> Chat::dispatch(contract::AgentCommand command,
                                                                        policy::Caller caller) const {
  dispatch::Engine engine = engine_;
  auto dispatched = co_await engine.dispatch(std::move(command), caller);
  if (!dispatched) co_return agent::fail(error(dispatched.error()));
  co_return std::expected<void, AgentError>{};
}

boost::asio::awaitable<std::expected<contract::ThreadShell, AgentError>> Chat::dispatch_then_shell(
    contract::AgentCommand command, policy::Caller caller) const {
  // The thread id is read before the command is moved into dispatch, because it is needed
  // afterwards to fetch the shell.
  std::string thread_id = command.thread_id();
  auto dispatched = co_await dispatch(std::move(command), caller);
  if (!dispatched) co_return agent::fail(std::move(dispatched.error()));
  co_return co_await shell(std::move(thread_id));
}

}  // namespace agent::engine::host
