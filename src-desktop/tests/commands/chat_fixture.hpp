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
//
// The fixture's bodies are compiled once (chat_fixture.cpp): a test includes the headers of what it
// uses beyond the facade, the application state and the fake agent (the agent services' options, the
// thread records, the router).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/host/chat.hpp"
#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "git/repo_fixture.hpp"
#include "runtime/runtime.hpp"
#include "shell/invoke.hpp"
#include "support/fake_agent.hpp"

namespace agent::services {
struct AgentServices;
struct AgentServicesOptions;
}  // namespace agent::services

namespace commands {
class Router;
}

namespace commands_test {

namespace host = agent::engine::host;

// The messages sent on the channels of calls, by channel id, in order; safe from any thread. The
// sink keeps what it writes to alive, so a late message after the test is harmless.
class ChannelLog {
 public:
  ChannelLog();
  ChannelLog(const ChannelLog&) = delete;
  ChannelLog& operator=(const ChannelLog&) = delete;

  const std::shared_ptr<const shell::Channel::Sink>& sink() const { return sink_; }

  // Whether the page still reads `channel`: until `close`, and again after `reopen`.
  std::shared_ptr<const shell::Channel::Open> open_probe(std::uint64_t channel) const;
  // The page behind the channel goes away: sends to it fail from now on.
  void close(std::uint64_t channel);
  void reopen(std::uint64_t channel);

  // A copy of what the channel got so far.
  std::vector<boost::json::value> messages(std::uint64_t channel) const;
  // Waits until the channel got at least `count` messages; false when the time ran out.
  bool wait_for(std::uint64_t channel, std::size_t count,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<const shell::Channel::Sink> sink_;
};

// The text of a JSON string answer, or a marker that it was something else.
std::string text(const boost::json::value& v);

class ChatFixture : public ::testing::Test {
 protected:
  // `adjust` changes the options the agent services open with (time limits, the registry of latest
  // versions).
  explicit ChatFixture(const std::function<void(agent::services::AgentServicesOptions&)>& adjust = {});
  ~ChatFixture() override;

  // --- What the application holds ------------------------------------------------------------------

  commands::Core& core() { return *core_; }
  const std::shared_ptr<commands::Core>& core_ptr() { return core_; }
  host::Chat chat();
  shell::App& app() { return app_.app(); }
  runtime::Runtime& runtime() { return app_.runtime(); }
  const std::filesystem::path& folder() const { return app_.folder(); }
  std::filesystem::path data_dir() const { return app_.folder() / "data"; }
  std::filesystem::path repo() const { return app_.folder() / "repo"; }
  ChannelLog& channels() { return channels_; }
  // The id the next `call_with_channel` gives its channel.
  std::uint64_t next_channel() const { return last_channel_ + 1; }

  void open_repository(const std::filesystem::path& path);
  void close_repository(const std::filesystem::path& path);

  // From now on every chat command finds this start-up error in the engine slot.
  void engine_failed(std::string text);

  // The built-in "claude" instance runs the fake Claude on `scenario`, which must outlive the test.
  void use_claude(const fake_agent::Scenario& scenario);

  // --- Calls ---------------------------------------------------------------------------------------

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime().block_on(std::move(task));
  }

  // A thread made through the facade, as create_agent_thread makes it; throws when refused.
  agent::engine::contract::ThreadShell create_thread(const std::filesystem::path& worktree, std::string thread_id,
                                                     std::optional<std::string> branch = std::nullopt);

  // One call through the router, waited for (20 s at most).
  shell::Answer call(std::string command, boost::json::object args = {});

  // The same with a fresh streaming channel as the argument `key`: the channel's id and the answer.
  // `channels().close(id)` makes the page behind it go away. With `writer`, messages that write
  // themselves go there instead of to `channels()` (as the bridge takes them).
  std::pair<std::uint64_t, shell::Answer> call_with_channel(
      std::string command, boost::json::object args, std::string key,
      std::shared_ptr<const shell::Channel::WriterSink> writer = nullptr);

 private:
  shell::Answer deliver(Call& c);

  AppFixture app_;
  std::shared_ptr<commands::Core> core_;
  std::shared_ptr<commands::Router> router_;
  std::unique_ptr<agent::services::AgentServices> agents_;
  // The facade that `engine_failed` took out of the engine slot: its engine may still be finishing
  // storage work, which the teardown waits for.
  std::optional<host::Chat> retired_;
  ChannelLog channels_;
  std::uint64_t last_channel_ = 0;
};

}  // namespace commands_test
