#pragma once

// The chat commands against the real thing: a headless application (AppFixture) whose managed
// `Core` holds a real chat facade over a fresh data folder (lock file, SQLite file), the real agent
// services and provider runtime, and a real git repository with one commit. The agent program of
// the built-in "claude" instance can be pointed at the fake agent of tests/support.
//
//   class MyTest : public commands_test::ChatFixture {};
//   TEST_F(MyTest, Something) {
//     open_repository(repo());                                  // as open_repository would
//     auto row = create_thread(repo(), "t1");                   // through the facade directly
//     auto answer = call("list_agent_threads", {{"path", repo().string()}});   // through the router
//     ASSERT_TRUE(answer) << text(answer.error());
//     auto [events, answer2] = call_with_channel("open_agent_thread", {{"threadId", "t1"}}, "events");
//     ASSERT_TRUE(channels().wait_for(events, 2));
//   }
//
// - `core()`: the managed application state; `chat()`: the facade (a copy of core().chat).
// - `repo()`: a repository on branch "main" with one commit of "README.md"; `folder()` is the
//   fixture's private temporary folder for more (`git_test::` helpers build repositories there).
// - `open_repository(path)` / `close_repository(path)`: the open-repository map, as those commands
//   leave it.
// - `engine_failed(text)`: the engine slot holds this start-up error instead of the facade.
// - `use_claude(scenario)`: the "claude" instance runs the fake Claude on the scenario.
// - `call(name, args)`: one call through the router with every command registered, waited for;
//   `call_with_channel` adds a streaming channel argument whose messages `channels()` records (and
//   whose page `channels().close(id)` makes go away).
// - `run(task)`: runs a coroutine on the application's runtime and waits.
// At the end the agent sessions and agent processes are stopped as the application's exit does.

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/host/services_chat_agents.hpp"
#include "agent/engine/host/chat.hpp"
#include "agent/engine/host/provider_sessions.hpp"
#include "agent/engine/host/records.hpp"
#include "agent/engine/host/runtime_sessions.hpp"
#include "storage/database.hpp"
#include "agent/services/agent_services.hpp"
#include "agent/engine/host/services_launcher.hpp"
#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "git/repo_fixture.hpp"
#include "support/fake_agent.hpp"
#include "support/quiet_runtime.hpp"

namespace commands_test {

namespace host = agent::engine::host;

// The messages sent on the channels of calls, by channel id, in order; safe from any thread. The
// sink keeps what it writes to alive, so a late message after the test is harmless.
class ChannelLog {
 public:
  ChannelLog()
      : state_(std::make_shared<State>()),
        sink_(std::make_shared<const shell::Channel::Sink>(
            [state = state_](std::uint64_t channel, boost::json::value message) {
              {
                std::lock_guard lock(state->mutex);
                state->messages[channel].push_back(std::move(message));
              }
              state->changed.notify_all();
            })) {}
  ChannelLog(const ChannelLog&) = delete;
  ChannelLog& operator=(const ChannelLog&) = delete;

  const std::shared_ptr<const shell::Channel::Sink>& sink() const { return sink_; }

  // Whether the page still reads `channel`: until `close`, and again after `reopen`.
  std::shared_ptr<const shell::Channel::Open> open_probe(std::uint64_t channel) const {
    return std::make_shared<const shell::Channel::Open>([state = state_, channel] {
      std::lock_guard lock(state->mutex);
      return !state->closed.contains(channel);
    });
  }
  // The page behind the channel goes away: sends to it fail from now on.
  void close(std::uint64_t channel) {
    std::lock_guard lock(state_->mutex);
    state_->closed.insert(channel);
  }
  void reopen(std::uint64_t channel) {
    std::lock_guard lock(state_->mutex);
    state_->closed.erase(channel);
  }

  // A copy of what the channel got so far.
  std::vector<boost::json::value> messages(std::uint64_t channel) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->messages.find(channel);
    return found == state_->messages.end() ? std::vector<boost::json::value>{} : found->second;
  }
  // Waits until the channel got at least `count` messages; false when the time ran out.
  bool wait_for(std::uint64_t channel, std::size_t count,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] {
      auto found = state_->messages.find(channel);
      return found != state_->messages.end() && found->second.size() >= count;
    });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint64_t, std::vector<boost::json::value>> messages;
    std::set<std::uint64_t> closed;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<const shell::Channel::Sink> sink_;
};

// The text of a JSON string answer, or a marker that it was something else.
inline std::string text(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : "(not a string: " + boost::json::serialize(v) + ")";
}

class ChatFixture : public ::testing::Test {
 protected:
  // `adjust` changes the options the agent services open with (time limits, the registry of latest
  // versions).
  explicit ChatFixture(const std::function<void(agent::services::AgentServicesOptions&)>& adjust = {}) {
    auto services = agents_options();
    if (adjust) adjust(services);
    agents_.emplace(agent::services::AgentServices::open(data_dir(), "1.2.3", app_.runtime(), std::move(services)));
    auto sessions = host::RuntimeSessions::create(std::make_shared<host::ServicesLauncher>(agents_->registry, agents_->launcher),
                                                  data_dir(), app_.runtime());
    host::ChatOptions options;
    options.timings.turn_check_interval = std::chrono::milliseconds(5);
    options.timings.turn_checks = 400;
    auto chat = host::Chat::open(data_dir(), std::make_shared<host::ServicesChatAgents>(agents_->registry, agents_->launcher, agents_->drafts), std::move(sessions),
                                 app_.runtime(), std::move(options));
    if (!chat) throw std::runtime_error("the chat did not open: " + chat.error().message());
    core_->agents = std::make_shared<const agent::services::AgentServices>(*agents_);
    core_->chat = std::move(*chat);
    if (!app_.app().manage(core_)) throw std::runtime_error("Core is already managed");
    register_all(*router_);
    git_test::repo_with_commit(repo());
  }

  ~ChatFixture() override {
    // As the application's exit: live agent sessions, then agent processes; then the facade goes
    // while the runtime still runs.
    if (!core_->chat) return;
    agent::engine::dispatch::Engine engine = core_->chat->engine();
    core_->chat->sessions().stop_all_blocking();
    if (core_->agents) core_->agents->helpers.stop_all_blocking();
    core_->chat = std::unexpected(std::string("closed"));
    // Tasks still queued on the runtime may hold the last copies of the facade: the runtime's
    // threads stop first, then every storage job still running delivers its reply to the stopped
    // runtime, so that none reaches it while it is being destroyed.
    support::quiet_runtime(runtime(), engine.database());
  }

  // --- What the application holds ------------------------------------------------------------------

  commands::Core& core() { return *core_; }
  const std::shared_ptr<commands::Core>& core_ptr() { return core_; }
  host::Chat chat() { return core_->chat.value().clone(); }
  shell::App& app() { return app_.app(); }
  runtime::Runtime& runtime() { return app_.runtime(); }
  const std::filesystem::path& folder() const { return app_.folder(); }
  std::filesystem::path data_dir() const { return app_.folder() / "data"; }
  std::filesystem::path repo() const { return app_.folder() / "repo"; }
  ChannelLog& channels() { return channels_; }
  // The id the next `call_with_channel` gives its channel.
  std::uint64_t next_channel() const { return last_channel_ + 1; }

  void open_repository(const std::filesystem::path& path) {
    (**core_->repositories->lock())[path] = commands::OpenRepository{};
  }
  void close_repository(const std::filesystem::path& path) { (**core_->repositories->lock()).erase(path); }

  // From now on every chat command finds this start-up error in the engine slot.
  void engine_failed(std::string text) {
    if (core_->chat) core_->chat->sessions().stop_all_blocking();
    core_->chat = std::unexpected(std::move(text));
  }

  // The built-in "claude" instance runs the fake Claude on `scenario`, which must outlive the test.
  void use_claude(const fake_agent::Scenario& scenario) {
    const std::filesystem::path program = folder() / "claude-program";
    std::string script = "#!/bin/sh\n";
    for (const auto& [name, value] : scenario.env()) script += "export " + name + "=" + quoted(value) + "\n";
    script += "exec " + quoted(fake_agent::program("fake_claude").string()) + " \"$@\"\n";
    os_test::write_text(program, script);
    ::chmod(program.c_str(), 0755);
    agent::model::AgentInstance claude;
    claude.id = "claude";
    claude.harness = agent::model::AgentHarness::claude;
    claude.display_name = "Claude";
    claude.executable = program.string();
    claude.config_dir = (folder() / "claude-config").string();
    claude.enabled = true;
    auto saved = agents_->registry.save_instance(std::move(claude));
    if (!saved) throw std::runtime_error("the claude instance was not saved: " + saved.error().message());
  }

  // --- Calls ---------------------------------------------------------------------------------------

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime().block_on(std::move(task));
  }

  // A thread made through the facade, as create_agent_thread makes it; throws when refused.
  agent::engine::contract::ThreadShell create_thread(const std::filesystem::path& worktree, std::string thread_id,
                                                     std::optional<std::string> branch = std::nullopt) {
    host::NewThread request;
    request.worktree = worktree;
    request.instance_id = "claude";
    request.selection.model = "haiku";
    request.thread_id = std::move(thread_id);
    request.branch = std::move(branch);
    auto row = run(chat().create_thread(std::move(request), agent::engine::policy::Caller::Window));
    if (!row) throw std::runtime_error("the thread was not created: " + row.error().message());
    return std::move(*row);
  }

  // One call through the router, waited for (20 s at most).
  shell::Answer call(std::string command, boost::json::object args = {}) {
    Call c(std::move(command));
    c.invocation.body = boost::json::value(std::move(args));
    c.invocation.channels = channels_.sink();
    return deliver(c);
  }

  // The same with a fresh streaming channel as the argument `key`: the channel's id and the answer.
  // `channels().close(id)` makes the page behind it go away.
  std::pair<std::uint64_t, shell::Answer> call_with_channel(std::string command, boost::json::object args,
                                                            std::string key) {
    const std::uint64_t channel = ++last_channel_;
    args[key] = boost::json::object{{"$channel", channel}};
    Call c(std::move(command));
    c.invocation.body = boost::json::value(std::move(args));
    c.invocation.channels = channels_.sink();
    c.invocation.channels_open = channels_.open_probe(channel);
    return {channel, deliver(c)};
  }

 private:
  shell::Answer deliver(Call& c) {
    if (!router_->dispatch(app(), c.invocation)) throw std::runtime_error("no handler for " + c.invocation.command);
    return c.get().answer;
  }

  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  // No login shell: programs are found only where an instance names them. Latest versions are
  // asked of a closed port, never of the public registry.
  static agent::services::AgentServicesOptions agents_options() {
    agent::services::AgentServicesOptions made;
    made.updates.npm_registry = "http://127.0.0.1:9";
    made.updates.timings.registry = std::chrono::seconds(2);
    made.resolve_executable = [](std::string, agent::services::SpawnCallback on_spawn)
        -> boost::asio::awaitable<std::optional<std::string>> {
      if (on_spawn) on_spawn(0);
      co_return std::nullopt;
    };
    return made;
  }

  AppFixture app_;
  std::shared_ptr<commands::Core> core_ = std::make_shared<commands::Core>(data_dir(), std::vector<std::string>{});
  std::shared_ptr<commands::Router> router_ = std::make_shared<commands::Router>();
  std::optional<agent::services::AgentServices> agents_;
  ChannelLog channels_;
  std::uint64_t last_channel_ = 0;
};

}  // namespace commands_test
