// Model catalogue reads: the instance's program started in the user's folder exactly as for a
// chat (without tool servers), asked for its models in its own protocol, and stopped again.
//
// The read is registered under its probe key from before the program is looked up until it ends,
// so that a stop of the worktree or the application's exit reaches whatever runs at that moment:
// the login shell of the look-up, the starting agent process, or the started session.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/catalog/codex.hpp"

#include "agent/error/error.hpp"
#include "agent/services/launcher_state.hpp"
#include "agent/services/session_launcher.hpp"

namespace agent::services {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using Models = std::vector<model::ModelDescriptor>;
using ModelsResult = std::expected<Models, AgentError>;

namespace {

constexpr std::string_view stopped_text = "The agent was stopped.";
constexpr int max_pages = 20;

awaitable<void> discard(adapter::OutputReceiver output) {
  while (true) {
    auto item = co_await output.receive();
    if (!item) co_return;
  }
}

// Codex's catalogue, page by page, at most max_pages of them.
awaitable<ModelsResult> codex_models(const adapter::Harness& harness) {
  auto connection = harness.connection();
  if (!connection) co_return agent::fail(std::string("The process ended. (code -32000)"));
  Models models;
  boost::json::value cursor;  // null: the first page
  for (int page = 1;; ++page) {
    boost::json::object params{{"cursor", cursor}, {"includeHidden", false}, {"limit", 100}};
    auto answer = co_await connection->request("model/list", std::move(params));
    if (!answer) co_return agent::fail(answer.error().display());
    auto listed = catalog::codex(*answer);
    models.insert(models.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
    boost::json::value next;
    if (const auto* object = answer->if_object())
      if (const auto* given = object->if_contains("nextCursor")) next = *given;
    if (next.is_null()) co_return models;
    if (next == cursor) co_return agent::fail(std::string("The model catalog repeated a page."));
    if (page >= max_pages) co_return agent::fail(std::string("The model catalog has too many pages."));
    cursor = std::move(next);
  }
}

// Ends a read's registration however the read ends; a read abandoned by its caller also kills the
// session it had started.
class ProbeRegistration {
 public:
  ProbeRegistration(HelperProcesses helpers, std::string key) : helpers_(std::move(helpers)), key_(std::move(key)) {}
  ProbeRegistration(const ProbeRegistration&) = delete;
  ProbeRegistration& operator=(const ProbeRegistration&) = delete;
  ~ProbeRegistration() {
    if (!active_) return;
    if (session_) session_->kill_blocking();
    helpers_.clear_probe(key_);
  }
  void hold(adapter::Harness session) { session_ = std::move(session); }
  void release() { session_.reset(); }
  void finish() { active_ = false; }

 private:
  HelperProcesses helpers_;
  std::string key_;
  std::optional<adapter::Harness> session_;
  bool active_ = true;
};

}  // namespace

awaitable<ModelsResult> SessionLauncher::instance_models(std::string instance_id, fs::path worktree,
                                                std::function<bool()> still_open) const {
  auto instance = state_->registry.instance(instance_id);
  if (!instance) co_return agent::fail(std::move(instance.error()));
  const std::string key = probe_key(instance_id, worktree);
  const HelperProcesses helpers = state_->helpers;
  if (auto begun = helpers.begin_probe(key, still_open); !begun) co_return agent::fail(std::move(begun.error()));
  ProbeRegistration registration(helpers, key);

  SpawnCallback on_shell = [helpers, key](std::uint32_t group) {
    helpers.register_helper(group);
    helpers.while_starting(key, Probe::Process{group});
  };
  auto resolved = co_await resolved_instance(std::move(*instance), std::move(on_shell));
  // The look-up's shell has been reaped: its group id may belong to another process by now.
  helpers.while_starting(key, Probe::Starting{});
  if (helpers.take_stop_while_starting(key)) {
    registration.finish();
    co_return agent::fail(std::string(stopped_text));
  }

  StartRequest request{.instance = std::move(resolved),
                       .worktree = worktree,
                       .on_kill_handle = [helpers, key](jsonrpc::KillHandle handle) {
                         helpers.while_starting(key, Probe::Connection{std::move(handle)});
                       },
                       .mode = model::RuntimeMode::approval_required};
  auto started = co_await start(std::move(request));
  if (!started) {
    registration.finish();
    const bool stopped = helpers.clear_probe(key);
    if (stopped) co_return agent::fail(std::string(stopped_text));
    co_return agent::fail(std::move(started.error()));
  }
  adapter::Harness harness = started->harness;
  registration.hold(harness);

  if (!helpers.hold_session(key, harness)) {
    registration.release();
    registration.finish();
    co_await harness.stop();
    co_return agent::fail(std::string(stopped_text));
  }

  // The catalogue session never makes chat history: its output is read and dropped.
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, discard(std::move(started->output)), asio::detached);

  ModelsResult models = Models{};
  if (harness.kind() == model::AgentHarness::codex) {
    auto paged = co_await codex_models(harness);
    models = std::move(paged);
  } else {
    models = harness.models();
  }

  co_await harness.stop();
  registration.release();
  registration.finish();
  helpers.clear_probe(key);
  if (!models) co_return models;
  {
    std::lock_guard lock(state_->model_cache_mutex);
    state_->model_cache.insert_or_assign(instance_id, *models);
  }
  co_return models;
}

}  // namespace agent::services
