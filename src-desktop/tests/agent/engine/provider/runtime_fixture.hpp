#pragma once

// The provider runtime as the application runs it: a real engine on a SQLite file with the runtime
// as its effect executor, threads whose worktree is a real git repository, and a launcher the test
// scripts (a failure, a wait, or one of the adapters' real starts against a fake agent program).
// Commands go in through the engine's dispatch; the test watches the thread's projection and the
// effect rows until what it waits for has happened.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/acp/session.hpp"
#include "agent/claude/session.hpp"
#include "agent/codex/session.hpp"
#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/dispatch_error.hpp"
#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/stream.hpp"
#include "agent/engine/dispatch/engine.hpp"
#include "agent/engine/provider/launcher.hpp"
#include "agent/engine/provider/runtime.hpp"
#include "agent/engine/time.hpp"
#include "os/process.hpp"
#include "runtime/runtime.hpp"
#include "storage/database.hpp"
#include "storage/test_support.hpp"
#include "support/agent_error.hpp"
#include "support/fake_agent.hpp"

namespace provider_test {

namespace contract = agent::engine::contract;
namespace provider = agent::engine::provider;
using namespace std::chrono_literals;
using contract::RunStatus;

// A launcher whose launch the test supplies; it records what the runtime asked of it.
class ScriptedLauncher : public provider::Launcher {
 public:
  using Launch = std::function<boost::asio::awaitable<std::expected<agent::adapter::Launched, agent::AgentError>>(
      agent::adapter::LaunchRequest request)>;

  Launch launch;
  std::map<std::string, agent::model::AgentHarness, std::less<>> instances{
      {"codex-1", agent::model::AgentHarness::codex},
      {"claude-1", agent::model::AgentHarness::claude},
      {"acp-1", agent::model::AgentHarness::acp}};
  std::optional<std::string> note = "<vantrel_request_target>note</vantrel_request_target>\n\n";

  boost::asio::awaitable<std::expected<agent::adapter::Launched, agent::AgentError>> launch_for_engine(
      agent::adapter::LaunchRequest request) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (!launch) co_return agent::fail(std::string("No agent in this test."));
    boost::asio::awaitable<std::expected<agent::adapter::Launched, agent::AgentError>> launching = launch(std::move(request));
    co_return co_await std::move(launching);
  }

  std::optional<agent::model::AgentHarness> harness_of(std::string_view instance_id) override {
    auto it = instances.find(instance_id);
    if (it == instances.end()) return std::nullopt;
    return it->second;
  }

  boost::asio::awaitable<void> stop_thread_browser(std::string thread_id) override {
    std::lock_guard lock(mutex_);
    browsers_stopped_.push_back(std::move(thread_id));
    co_return;
  }

  boost::asio::awaitable<std::optional<std::string>> request_target_context(std::filesystem::path) override {
    co_return note;
  }

  std::vector<agent::adapter::LaunchRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> browsers_stopped() const {
    std::lock_guard lock(mutex_);
    return browsers_stopped_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<agent::adapter::LaunchRequest> requests_;
  std::vector<std::string> browsers_stopped_;
};

inline std::optional<std::string> resolve(std::string_view instance_id) {
  if (instance_id == "codex-1") return "codex";
  if (instance_id == "claude-1") return "claude";
  if (instance_id == "acp-1") return "acp";
  return std::nullopt;
}

struct EffectRow {
  std::string type;
  std::string status;
  std::optional<std::string> last_error;
};

class RuntimeFixture : public ::testing::Test {
 protected:
  RuntimeFixture(provider::Timings timings = fast())
      : database_(open()),
        engine_(std::in_place, database_, runtime_, options()),
        launcher_(std::make_shared<ScriptedLauncher>()),
        provider_(provider::ProviderRuntime::create(
            launcher_, runtime_, provider::Options{dir_ / "agent" / "checkpoints", dir_ / "agent", timings, {}})) {
    engine_->set_executor(provider_);
    repo_ = dir_ / "repo";
    git({"init", "-q", "-b", "main", repo_.string()});
    git({"-C", repo_.string(), "config", "user.email", "t@example.com"});
    git({"-C", repo_.string(), "config", "user.name", "T"});
    std::ofstream(repo_ / "README") << "hello\n";
    git({"-C", repo_.string(), "add", "README"});
    git({"-C", repo_.string(), "commit", "-q", "-m", "first"});
  }

  ~RuntimeFixture() override { runtime_.shutdown(); }

  // No agent process outlives its test: every session is ended as the application's exit ends
  // them, and nothing carrying a launched connection's owner marker may be left.
  void TearDown() override {
    provider_->stop_all_blocking();
    // The effects still under way (a capture, a start answering a killed agent) finish before the
    // runtime goes down under them.
    eventually([&] { return effects_settled(); });
    for (const std::string& owner : owners()) {
      EXPECT_TRUE(fake_agent::eventually([&] { return fake_agent::holding_entry(fake_agent::owner_entry(owner)).empty(); },
                                         5s))
          << "a process with the owner marker outlived the test";
    }
  }

  // From now on each launch starts the real adapter of the instance's kind on the fake agent
  // program, running the next of the scenarios given here.
  void use_fake_agents() {
    launcher_->launch = [this](agent::adapter::LaunchRequest request)
        -> boost::asio::awaitable<std::expected<agent::adapter::Launched, agent::AgentError>> {
      std::shared_ptr<fake_agent::Scenario> scenario;
      {
        std::lock_guard lock(agents_mutex_);
        if (scenarios_.empty()) co_return agent::fail(std::string("No agent left for this launch."));
        scenario = scenarios_.front();
        scenarios_.pop_front();
      }
      const agent::model::AgentHarness kind = launcher_->instances.at(request.instance_id);
      agent::adapter::StartSpec setup;
      setup.executor = runtime_.executor();
      setup.instance.id = request.instance_id;
      setup.instance.harness = kind;
      setup.instance.display_name = kind == agent::model::AgentHarness::acp ? "Gemini CLI" : "";
      const char* program = kind == agent::model::AgentHarness::codex    ? "fake_codex"
                            : kind == agent::model::AgentHarness::claude ? "fake_claude"
                                                                          : "fake_acp";
      if (scenario) {
        setup.program = fake_agent::program(program).string();
        if (kind == agent::model::AgentHarness::acp) setup.instance.executable = setup.program;
        setup.env_set = scenario->env();
      } else {
        // The agent on the published ACP SDK, its sessions kept in a file of the test.
        const auto sdk = fake_agent::dir().parent_path() / "acp-agent";
        setup.instance.acp_command = {"node", (sdk / "agent.mjs").string(), "--state", (dir_ / "sdk-sessions.json").string()};
        setup.instance.acp_command.insert(setup.instance.acp_command.end(), sdk_extra_.begin(), sdk_extra_.end());
      }
      setup.worktree = request.worktree;
      setup.mode = request.mode;
      setup.selection = request.selection;
      setup.resume = request.resume;
      setup.private_dir = dir_ / "private";
      setup.app_version = "0.1.3";
      setup.steers_live = steers_live_;
      setup.timings = agent_timings_;
      setup.on_spawn = [this, report = std::move(request.on_kill_handle)](agent::jsonrpc::KillHandle handle) {
        {
          std::lock_guard lock(agents_mutex_);
          owners_.push_back(handle.owner());
        }
        report(std::move(handle));
      };

      if (kind == agent::model::AgentHarness::codex) {
        auto starting = agent::codex::start(std::move(setup));
        auto started = co_await std::move(starting);
        if (!started) co_return agent::fail(std::move(started.error()));
        co_return agent::adapter::Launched{.cursor = std::move(started->cursor),
                                           .browser_notice = browser_notice_,
                                           .harness = agent::adapter::Harness::Codex{started->session},
                                           .output = std::move(started->output),
                                           .resumed = started->resumed,
                                           .steers_live = true};
      }
      if (kind == agent::model::AgentHarness::claude) {
        auto starting = agent::claude::start(std::move(setup));
        auto started = co_await std::move(starting);
        if (!started) co_return agent::fail(std::move(started.error()));
        co_return agent::adapter::Launched{.cursor = std::move(started->cursor),
                                           .browser_notice = browser_notice_,
                                           .harness = agent::adapter::Harness::Claude{started->session},
                                           .output = std::move(started->output),
                                           .resumed = started->resumed,
                                           .steers_live = true};
      }
      if (kind == agent::model::AgentHarness::acp) {
        const std::string name = setup.instance.display_name;
        const bool steers = setup.steers_live;
        auto starting = agent::acp::AcpSession::start(std::move(setup));
        auto started = co_await std::move(starting);
        if (!started) co_return agent::fail(std::move(started.error()));
        co_return agent::adapter::Launched{.cursor = std::move(started->cursor),
                                           .browser_notice = browser_notice_,
                                           .harness = agent::adapter::Harness::Acp{started->session, name},
                                           .output = std::move(started->output),
                                           .resumed = started->resumed,
                                           .steers_live = steers};
      }
      co_return agent::fail(std::string("No such adapter in this test."));
    };
  }

  // The scenario of the next launch. Its folder (scenario and log) lives as long as the test: the
  // fake writes its log until it ends.
  std::shared_ptr<fake_agent::Scenario> next_agent(std::vector<boost::json::value> steps) {
    auto scenario = std::make_shared<fake_agent::Scenario>(steps);
    std::lock_guard lock(agents_mutex_);
    scenarios_.push_back(scenario);
    kept_.push_back(scenario);
    return scenario;
  }

  // The next launch runs the agent written on the ACP SDK (an ACP instance only).
  void next_sdk_agent() {
    std::lock_guard lock(agents_mutex_);
    scenarios_.push_back(nullptr);
  }

  std::vector<std::string> owners() {
    std::lock_guard lock(agents_mutex_);
    return owners_;
  }

  // Short waits: a test never sits out the real ten seconds of a session that will not close.
  static provider::Timings fast() {
    provider::Timings t;
    t.close_tries = 30;
    t.close_interval = 100ms;
    t.exit_grace = 500ms;
    return t;
  }

  storage::Database open() {
    auto db = storage::Database::open(dir_ / "state.sqlite");
    if (!db) throw std::runtime_error("the test database did not open: " + db.error().message());
    return std::move(*db);
  }

  static agent::engine::dispatch::EngineOptions options() {
    agent::engine::dispatch::EngineOptions o;
    o.instance_harness = resolve;
    return o;
  }

  static void git(std::vector<std::string> args) {
    std::string command = "git";
    for (const auto& a : args) command += " '" + a + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  std::expected<std::uint64_t, contract::DispatchError> send(contract::AgentCommand command) {
    return run(engine_->dispatch(std::move(command), agent::engine::policy::Caller::Window));
  }

  // A thread on the repository, with the given instance and model.
  void create_thread(std::string instance = "codex-1", std::string model = "gpt-5",
                     contract::RuntimeMode mode = contract::RuntimeMode::approval_required,
                     std::string thread_id = "t1") {
    contract::command::ThreadCreate c;
    c.command_id = "create-" + thread_id;
    c.thread_id = thread_id;
    c.title = "First chat";
    c.model_selection = contract::ModelSelection{instance, model, {}};
    c.worktree_path = repo_.string();
    c.runtime_mode = mode;
    auto sent = send(contract::AgentCommand(std::move(c)));
    ASSERT_TRUE(sent) << sent.error().message();
  }

  // A message that starts a run at once (or steers, queues, ... by its mode).
  std::expected<std::uint64_t, contract::DispatchError> message(
      std::string message_id, std::string text = "Fix the build",
      contract::DispatchMode mode = contract::dispatch::StartImmediately{}, std::string thread_id = "t1") {
    contract::command::MessageDispatch c;
    c.command_id = "send-" + message_id;
    c.thread_id = std::move(thread_id);
    c.message_id = std::move(message_id);
    c.text = std::move(text);
    c.dispatch_mode = std::move(mode);
    return send(contract::AgentCommand(std::move(c)));
  }

  std::optional<contract::ThreadProjection> projection(std::string thread_id = "t1") {
    auto read = run(engine_->projection(std::move(thread_id)));
    if (!read) throw std::runtime_error(read.error().message());
    return std::move(*read);
  }

  const contract::Run* last_run(const contract::ThreadProjection& p) { return p.runs.empty() ? nullptr : &p.runs.back(); }

  // Polls `done` until it holds or `limit` passes; the last answer.
  template <class P>
  bool eventually(P done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  // The thread's effect rows in the order they were stored.
  std::vector<EffectRow> effects(std::string thread_id = "t1") {
    return database_
        .call_blocking([thread_id](storage::Connection& conn) -> std::expected<std::vector<EffectRow>, storage::StorageError> {
          auto statement = conn.prepare(
              "SELECT json_extract(request, '$.type'), status, last_error FROM engine_effects WHERE thread_id = ?1 "
              "ORDER BY created_at, rowid");
          if (!statement) return std::unexpected(statement.error());
          (*statement)->bind(1, thread_id);
          std::vector<EffectRow> out;
          for (;;) {
            auto row = (*statement)->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            EffectRow e;
            e.type = std::string((*statement)->column_text(0));
            e.status = std::string((*statement)->column_text(1));
            if (!(*statement)->column_is_null(2)) e.last_error = std::string((*statement)->column_text(2));
            out.push_back(std::move(e));
          }
          return out;
        })
        .value();
  }

  // The JSON of the thread's stored events of one type ("provider-session.updated"), oldest first.
  std::vector<std::string> events(std::string type, std::string thread_id = "t1") {
    return database_
        .call_blocking([type, thread_id](storage::Connection& conn)
                           -> std::expected<std::vector<std::string>, storage::StorageError> {
          auto statement =
              conn.prepare("SELECT event FROM engine_events WHERE thread_id = ?1 AND type = ?2 ORDER BY sequence");
          if (!statement) return std::unexpected(statement.error());
          (*statement)->bind(1, thread_id);
          (*statement)->bind(2, type);
          std::vector<std::string> out;
          for (;;) {
            auto row = (*statement)->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            out.emplace_back((*statement)->column_text(0));
          }
          return out;
        })
        .value();
  }

  // Whether every effect of the thread has finished (none pending or running).
  bool effects_settled(std::string thread_id = "t1") {
    for (const EffectRow& e : effects(thread_id)) {
      if (e.status == "pending" || e.status == "running") return false;
    }
    return true;
  }

  std::optional<EffectRow> last_effect(std::string_view type, std::string thread_id = "t1") {
    std::optional<EffectRow> found;
    for (EffectRow& e : effects(std::move(thread_id))) {
      if (e.type == type) found = std::move(e);
    }
    return found;
  }

  // Waits until the last effect of that type has finished; its row.
  EffectRow finished(std::string_view type, std::string thread_id = "t1") {
    std::optional<EffectRow> row;
    const bool done = eventually([&] {
      row = last_effect(type, thread_id);
      return row && row->status != "pending" && row->status != "running";
    });
    if (!done) ADD_FAILURE() << type << " did not finish";
    return row.value_or(EffectRow{});
  }

  void subscribe() {
    auto subscribed = run(engine_->subscribe_thread("t1", std::nullopt, [this](const contract::ThreadStreamItem& item) {
      std::lock_guard lock(seen_mutex_);
      seen_.push_back(contract::to_json(item));
      return true;
    }));
    ASSERT_TRUE(subscribed && *subscribed);
  }

  // Whether the subscriber saw a stream item holding every one of these texts.
  bool saw(std::initializer_list<std::string_view> parts) {
    std::lock_guard lock(seen_mutex_);
    for (const std::string& item : seen_) {
      if (std::ranges::all_of(parts, [&](std::string_view part) { return item.find(part) != std::string::npos; })) {
        return true;
      }
    }
    return false;
  }

  const contract::Run& run_at(const contract::ThreadProjection& p, std::size_t index) { return p.runs.at(index); }

  bool run_status(std::size_t index, RunStatus status) {
    return eventually([&] {
      auto p = projection();
      return p->runs.size() > index && p->runs[index].status == status;
    });
  }

  bool run_settled(std::size_t index) {
    return eventually([&] {
      auto p = projection();
      return p->runs.size() > index && !contract::is_in_flight(p->runs[index].status) &&
             p->runs[index].status != RunStatus::queued;
    });
  }

  // The thread's pending runtime request, once there is one.
  std::optional<contract::RuntimeRequest> pending_request() {
    std::optional<contract::RuntimeRequest> found;
    eventually([&] {
      const auto p = projection();
      for (const auto& r : p->runtime_requests) {
        if (r.status == contract::RuntimeRequestStatus::pending) found = r;
      }
      return found.has_value();
    });
    return found;
  }

  // The user's answer as the chat command gives it: held for the runtime, then dispatched.
  void answer_request(const contract::RuntimeRequest& request, std::string command_id,
                      agent::model::RequestDecision decision = agent::model::RequestDecision::allow,
                      contract::ApprovalDecision approval = contract::ApprovalDecision::accept) {
    agent::model::RequestResponse answer;
    answer.request_id = *request.native_request_ref->native_id;
    answer.decision = decision;
    provider_->hold_response(request.id, command_id, answer);
    contract::command::RuntimeRequestRespond respond;
    respond.command_id = std::move(command_id);
    respond.thread_id = "t1";
    respond.request_id = request.id;
    respond.decision = approval;
    auto sent = send(contract::AgentCommand(respond));
    ASSERT_TRUE(sent) << sent.error().message();
  }

  // Every process of these sessions has ended.
  bool gone(const std::vector<std::string>& owners) {
    return std::ranges::all_of(owners, [](const std::string& owner) {
      return fake_agent::eventually([&] { return fake_agent::holding_entry(fake_agent::owner_entry(owner)).empty(); },
                                    5s);
    });
  }

  // What the fake read and where it stopped, for a failure's message.
  static std::string lines(const fake_agent::Scenario& scenario) {
    std::string out;
    for (const auto& entry : scenario.log()) {
      if (!entry.contains("env")) out += boost::json::serialize(entry) + "\n";
    }
    return out;
  }

  storage::test::TempDir dir_;
  std::filesystem::path repo_;
  runtime::Runtime runtime_;
  storage::Database database_;
  std::optional<agent::engine::dispatch::Engine> engine_;
  std::shared_ptr<ScriptedLauncher> launcher_;
  std::shared_ptr<provider::ProviderRuntime> provider_;
  bool steers_live_ = false;
  agent::jsonrpc::ConnectionTimings agent_timings_{.request = 10s, .write = 5s, .kill_grace = 1s};
  std::optional<std::string> browser_notice_;
  std::vector<std::string> sdk_extra_;  // more arguments of the SDK agent ("--no-load")

  std::mutex seen_mutex_;
  std::vector<std::string> seen_;

 private:
  std::mutex agents_mutex_;
  std::deque<std::shared_ptr<fake_agent::Scenario>> scenarios_;
  std::vector<std::shared_ptr<fake_agent::Scenario>> kept_;
  std::vector<std::string> owners_;
};

}  // namespace provider_test
