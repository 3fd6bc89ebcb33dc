#pragma once

// The chat facade on a real data folder (lock file, SQLite file, attachment folders) in a private
// temporary folder, with stand-ins for the agent services and the provider runtime and a clock the
// test owns. Helpers put the provider side's rows into a thread the way the runtime records them.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/contract/turn_item.hpp"
#include "agent/engine/dispatch/engine.hpp"
#include "agent/engine/host/chat_agents.hpp"
#include "agent/engine/host/chat.hpp"
#include "agent/engine/host/records.hpp"
#include "agent/engine/ids.hpp"
#include "agent/engine/projection/projection.hpp"
#include "agent/engine/time.hpp"
#include "agent/links/thread_links.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "storage/database.hpp"
#include "support/agent_error.hpp"
#include "support/recording_sessions.hpp"
#include "support/quiet_runtime.hpp"
#include "support/ticking_clock.hpp"

namespace chat_test {

namespace fs = std::filesystem;
namespace contract = agent::engine::contract;
namespace host = agent::engine::host;
using agent::engine::policy::Caller;
using agent::engine::time::DateTimeUtc;
using Type = contract::DomainEventType;

// Seconds after a fixed instant.
inline DateTimeUtc at(std::int64_t seconds) { return DateTimeUtc::from_ms(1'700'000'000'000 + seconds * 1000); }

// The agent services as the facade sees them: a list of instances, naming answers the test queues
// per kind, and records of the browsers stopped and the links offered.
class FakeAgents : public host::ChatAgents {
 public:
  FakeAgents() {
    instances_.push_back(instance("codex-1", agent::model::AgentHarness::codex, true));
    instances_.push_back(instance("claude-1", agent::model::AgentHarness::claude, true));
    instances_.push_back(instance("off-1", agent::model::AgentHarness::codex, false));
  }

  static agent::model::AgentInstance instance(std::string id, agent::model::AgentHarness harness, bool enabled) {
    agent::model::AgentInstance i;
    i.id = std::move(id);
    i.harness = harness;
    i.enabled = enabled;
    return i;
  }

  std::vector<agent::model::AgentInstance> instances() const override {
    std::lock_guard lock(mutex_);
    return instances_;
  }
  boost::asio::awaitable<std::optional<std::string>> name(agent::names::Kind kind, std::string message) const override {
    std::function<void(agent::names::Kind)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = on_ask_;
    }
    if (hook) hook(kind);
    std::lock_guard lock(mutex_);
    asked_.emplace_back(kind, std::move(message));
    auto& queue = answers_[kind];
    if (queue.empty()) co_return std::nullopt;
    std::optional<std::string> answer = std::move(queue.front());
    queue.pop_front();
    co_return answer;
  }
  boost::asio::awaitable<void> stop_thread_browser(std::string thread_id) const override {
    std::lock_guard lock(mutex_);
    browsers_stopped_.push_back(std::move(thread_id));
    co_return;
  }
  void offer_thread_links(std::shared_ptr<agent::links::ThreadLinks> links) const override {
    std::lock_guard lock(mutex_);
    ++links_offered_;
    if (!links_) links_ = std::move(links);
  }

  void answer(agent::names::Kind kind, std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    answers_[kind].push_back(std::move(name));
  }
  // Called at every naming question, before it is answered.
  void on_ask(std::function<void(agent::names::Kind)> hook) {
    std::lock_guard lock(mutex_);
    on_ask_ = std::move(hook);
  }
  std::vector<std::pair<agent::names::Kind, std::string>> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::vector<std::string> browsers_stopped() const {
    std::lock_guard lock(mutex_);
    return browsers_stopped_;
  }
  std::shared_ptr<agent::links::ThreadLinks> links() const {
    std::lock_guard lock(mutex_);
    return links_;
  }
  int links_offered() const {
    std::lock_guard lock(mutex_);
    return links_offered_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<agent::model::AgentInstance> instances_;
  mutable std::map<agent::names::Kind, std::deque<std::optional<std::string>>> answers_;
  mutable std::vector<std::pair<agent::names::Kind, std::string>> asked_;
  mutable std::vector<std::string> browsers_stopped_;
  mutable std::shared_ptr<agent::links::ThreadLinks> links_;
  mutable int links_offered_ = 0;
  std::function<void(agent::names::Kind)> on_ask_;
};

class ChatFixture : public ::testing::Test {
 protected:
  ChatFixture() { data_dir_ = dir_ / "data"; }
  // Tasks still queued on the runtime may hold the last copies of the facade: the runtime's threads
  // stop first, then every storage job still running delivers its reply to the stopped runtime, so
  // that none reaches it while it is being destroyed.
  ~ChatFixture() override {
    if (!chat_) return;
    agent::engine::dispatch::Engine engine = chat_->engine();
    support::quiet_runtime(runtime_, engine.database());
  }

  // Opens the facade on the data folder; throws when it does not open.
  host::Chat& open_chat(host::ChatTimings timings = fast_timings()) {
    auto opened = open_at(data_dir_, timings);
    // A facade dropped just before closes its database connection on the storage thread after its
    // last job; until then a new connection may find the file busy.
    for (int i = 0; i < 200 && !opened && opened.error().kind == storage::StorageError::Database; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      opened = open_at(data_dir_, timings);
    }
    if (!opened) throw std::runtime_error("the chat did not open: " + opened.error().message());
    chat_.emplace(std::move(*opened));
    return *chat_;
  }
  std::expected<host::Chat, storage::StorageError> open_at(const fs::path& data_dir,
                                                           host::ChatTimings timings = fast_timings()) {
    return host::Chat::open(data_dir, agents_, sessions_, runtime_, host::ChatOptions{.timings = timings, .clock = clock_});
  }
  static host::ChatTimings fast_timings() {
    host::ChatTimings t;
    t.turn_check_interval = std::chrono::milliseconds(5);
    t.turn_checks = 40;
    return t;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }
  host::Chat& chat() { return *chat_; }
  agent::engine::dispatch::Engine engine() { return chat_->engine(); }

  // --- Threads ----------------------------------------------------------------------------------

  contract::ThreadShell create(std::string thread_id = "t1", fs::path worktree = "/work/repo",
                               std::optional<std::string> branch = std::nullopt) {
    host::NewThread request;
    request.worktree = std::move(worktree);
    request.instance_id = "codex-1";
    request.selection.model = "gpt-5";
    request.thread_id = std::move(thread_id);
    request.branch = std::move(branch);
    auto row = run(chat_->create_thread(std::move(request), Caller::Window));
    if (!row) throw std::runtime_error("the thread was not created: " + row.error().message());
    return std::move(*row);
  }

  std::expected<std::string, agent::AgentError> send(std::string text, std::string message_id,
                                               std::string thread_id = "t1", bool names = false) {
    host::NewMessage message;
    message.thread_id = std::move(thread_id);
    message.text = std::move(text);
    message.message_id = std::move(message_id);
    message.generate_names = names;
    return run(chat_->send_message(std::move(message), Caller::Window));
  }

  contract::ThreadProjection projection(const std::string& thread_id = "t1") {
    auto p = run(engine().projection(thread_id));
    if (!p || !*p) throw std::runtime_error("no projection of " + thread_id);
    return std::move(**p);
  }

  // The runs of the thread, oldest first.
  std::vector<contract::Run> runs(const std::string& thread_id = "t1") { return projection(thread_id).runs; }

  // Commits rows of the provider side, made from the thread's projection.
  void observe(const std::string& thread_id,
               std::function<std::vector<contract::Observation>(const contract::ThreadProjection&)> make) {
    agent::engine::dispatch::ObserveFn fn = [make = std::move(make)](const contract::ThreadProjection& p,
                                                                     DateTimeUtc) { return make(p); };
    auto done = run(engine().observe(thread_id, std::move(fn)));
    if (!done) throw std::runtime_error("observe failed: " + done.error().message());
  }

  // The run's attempt starts its provider turn on a session: the session is attached, the provider
  // thread names it, the attempt gets its turn and the run is running.
  void start_turn(const std::string& run_id, const std::string& thread_id = "t1",
                  std::string session_id = "session-1") {
    observe(thread_id, [&](const contract::ThreadProjection& p) {
      const contract::Run& r = *agent::engine::projection::run(p, run_id);
      std::vector<contract::Observation> out;
      contract::ProviderSession session;
      session.id = session_id;
      session.driver = "codex";
      session.provider_instance_id = r.provider_instance_id;
      out.push_back(contract::Observation::thread_level(
          contract::DomainEventBody::make<Type::provider_session_attached>(std::move(session))));
      contract::ProviderThread thread = *agent::engine::projection::provider_thread(p, *r.provider_thread_id);
      thread.provider_session_id = session_id;
      out.push_back(contract::Observation::in_run(r, contract::DomainEventBody::make<Type::provider_thread_updated>(thread)));
      for (const auto& a : p.attempts) {
        if (a.id != r.active_attempt_id) continue;
        contract::RunAttempt attempt = a;
        attempt.provider_turn_id = "turn-" + run_id;
        out.push_back(contract::Observation::in_run(r, contract::DomainEventBody::make<Type::run_attempt_updated>(attempt)));
      }
      contract::Run running = r;
      running.status = contract::RunStatus::running;
      out.push_back(contract::Observation::in_run(r, contract::DomainEventBody::make<Type::run_updated>(running)));
      return out;
    });
  }

  // The run ends with the status, without a provider turn when none was started.
  void end_run(const std::string& run_id, contract::RunStatus status, const std::string& thread_id = "t1") {
    observe(thread_id, [&](const contract::ThreadProjection& p) {
      contract::Run r = *agent::engine::projection::run(p, run_id);
      r.status = status;
      r.completed_at = at(500);
      std::vector<contract::Observation> out;
      out.push_back(contract::Observation::in_run(r, contract::DomainEventBody::make<Type::run_updated>(r)));
      return out;
    });
  }

  // An agent request of the run with its turn item; `detail` absent leaves the item without one.
  void add_request(const std::string& run_id, const std::string& request_id, contract::RuntimeRequestStatus status,
                   std::optional<std::string> native_id, std::optional<contract::RequestDetail> detail,
                   const std::string& thread_id = "t1") {
    observe(thread_id, [&](const contract::ThreadProjection& p) {
      const contract::Run& r = *agent::engine::projection::run(p, run_id);
      contract::RuntimeRequest request;
      request.id = request_id;
      request.node_id = *r.root_node_id;
      if (native_id) request.native_request_ref = contract::ProviderRef{"codex", native_id, {}, {}, {}};
      request.kind = contract::RuntimeRequestKind::command;
      request.status = status;
      request.response_capability = contract::response_capability::Live{"session-1"};
      request.created_at = at(100);
      std::vector<contract::Observation> out;
      out.push_back(contract::Observation::in_run(r, contract::DomainEventBody::make<Type::runtime_request_updated>(request)));
      contract::TurnItem item;
      item.id = agent::engine::ids::join("turn-item", {"runtime-request", request_id});
      item.thread_id = thread_id;
      item.run_id = run_id;
      item.ordinal = 1000;
      item.status = contract::WorkStatus::waiting;
      item.updated_at = at(100);
      contract::ApprovalRequestBody body;
      body.request_id = request_id;
      body.detail = std::move(detail);
      item.body = std::move(body);
      out.push_back(contract::Observation::in_run(r, contract::DomainEventBody::make<Type::turn_item_updated>(item)));
      return out;
    });
  }

  // The number a query answers, read on the storage thread.
  std::int64_t count(const std::string& sql) {
    return chat_->engine()
        .database()
        .call_blocking([sql](storage::Connection& conn) -> std::expected<std::int64_t, storage::StorageError> {
          auto statement = conn.prepare(sql);
          if (!statement) return std::unexpected(statement.error());
          auto row = (*statement)->step();
          if (!row) return std::unexpected(row.error());
          return (*statement)->column_int64(0);
        })
        .value();
  }

  // Runs statements on the storage thread.
  void exec(const std::string& sql) {
    chat_->engine()
        .database()
        .call_blocking([sql](storage::Connection& conn) -> std::expected<void, storage::StorageError> {
          return conn.exec(sql);
        })
        .value();
  }
  // The text a query answers (empty for NULL).
  std::string text(const std::string& sql) {
    return chat_->engine()
        .database()
        .call_blocking([sql](storage::Connection& conn) -> std::expected<std::string, storage::StorageError> {
          auto statement = conn.prepare(sql);
          if (!statement) return std::unexpected(statement.error());
          auto row = (*statement)->step();
          if (!row) return std::unexpected(row.error());
          if (!*row) return std::string();
          return std::string((*statement)->column_text(0));
        })
        .value();
  }

  os_test::TempDir dir_;
  fs::path data_dir_;
  // One second on at every reading, from at(0), across every facade the test opens.
  support::TickingClock clock_{std::chrono::system_clock::time_point(std::chrono::milliseconds(at(0).as_ms())),
                              std::chrono::seconds(1)};
  runtime::Runtime runtime_;
  std::shared_ptr<FakeAgents> agents_ = std::make_shared<FakeAgents>();
  std::shared_ptr<support::RecordingSessions> sessions_ = std::make_shared<support::RecordingSessions>();
  std::optional<host::Chat> chat_;
};

}  // namespace chat_test
