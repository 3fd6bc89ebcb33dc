/*
 * Assembles the real chat stack for command tests, and records what commands stream back on their
 * channels. ChannelLog keeps all its state in one shared, mutex-guarded State that the sink and
 * every open probe capture by shared_ptr, so the sink and probes never depend on the log object
 * itself. The ChatFixture constructor opens the agent services, runtime sessions and chat facade
 * over `data_dir()`, puts them into a Core that the application then manages, registers every
 * command and creates the git repository. Calls go through the router and wait for the answer.
 * Teardown stops live sessions first, then agent processes, and only then drops the facade and
 * quiets the runtime.
 */
#include "commands/chat_fixture.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <boost/json/serialize.hpp>

#include "commands/engine_support.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/host/records.hpp"
#include "agent/engine/host/runtime_sessions.hpp"
#include "agent/engine/host/services_chat_agents.hpp"
#include "agent/engine/host/services_launcher.hpp"
#include "agent/services/agent_services.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "storage/database.hpp"
#include "support/quiet_runtime.hpp"

namespace commands_test {

// --- ChannelLog ------------------------------------------------------------------------------------

struct ChannelLog::State {
  // One mutex guards both containers; `changed` is notified after every append so that `wait_for`
  // re-checks its count.
  std::mutex mutex;
  std::condition_variable changed;
  // Messages are kept per channel id in arrival order; a channel appears here only once something
  // was sent on it.
  std::map<std::uint64_t, std::vector<boost::json::value>> messages;
  // Channels whose page has gone away; a channel absent from this set counts as open.
  std::set<std::uint64_t> closed;
};

// The sink captures `state_` by shared_ptr rather than `this`, so a message that arrives after the
// ChannelLog is destroyed still lands in live State. `state_` is declared before `sink_`, so it is
// already set when the lambda copies it.
ChannelLog::ChannelLog()
    : state_(std::make_shared<State>()),
      sink_(std::make_shared<const shell::Channel::Sink>(
          [state = state_](std::uint64_t channel, boost::json::value message) {
            {
              std::lock_guard lock(state->mutex);
              state->messages[channel].push_back(std::move(message));
            }
            // The notify comes after the lock is released, so a woken waiter does not immediately
            // block on the mutex.
            state->changed.notify_all();
          })) {}

std::shared_ptr<const shell::Channel::Open> ChannelLog::open_probe(std::uint64_t channel) const {
  // Each probe holds the State and its own channel id and reads the closed set at call time, so a
  // later `close` or `reopen` changes its answer.
  return std::make_shared<const shell::Channel::Open>([state = state_, channel] {
    std::lock_guard lock(state->mutex);
    return !state->closed.contains(channel);
  });
}

void ChannelLog::close(std::uint64_t channel) {
  std::lock_guard lock(state_->mutex);
  // Inserting into a set, so closing an already closed channel changes nothing.
  state_->closed.insert(channel);
}

void ChannelLog::reopen(std::uint64_t channel) {
  std::lock_guard lock(state_->mutex);
  state_->closed.erase(channel);
}

std::vector<boost::json::value> ChannelLog::messages(std::uint64_t channel) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->messages.find(channel);
  // The vector is returned as a copy so the caller can inspect it without holding the lock. An
  // unknown channel gives an empty vector.
  return found == state_->messages.end() ? std::vector<boost::json::value>{} : found->second;
}

bool ChannelLog::wait_for(std::uint64_t channel, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is checked before any waiting and after every wake-up, so an already reached
  // count returns true at once. A channel that never received a message returns false at the limit
  // even for a count of 0.
  return state_->changed.wait_for(lock, limit, [&] {
    auto found = state_->messages.find(channel);
    return found != state_->messages.end() && found->second.size() >= count;
  });
}

std::string text(const boost::json::value& v) {
  // For example, the string "busy" gives busy, and the number 5 gives "(not a string: 5)".
  return v.is_string() ? std::string(v.as_string()) : "(not a string: " + boost::json::serialize(v) + ")";
}

// --- ChatFixture -----------------------------------------------------------------------------------

ChatFixture::ChatFixture(const std::function<void(agent::services::AgentServicesOptions&)>& adjust)
    : core_(std::make_shared<commands::Core>(data_dir(), std::vector<std::string>{})),
      router_(std::make_shared<commands::Router>()) {
  auto services = engine_support::agents_options();
  // Without the browser tools no session starts a browser (this machine has Chromium).
  services.browser.resources = agent::browser::Resources{};
  // `adjust` runs after the browser resources are cleared, so a test can put them back.
  if (adjust) adjust(services);
  agents_ = std::make_unique<agent::services::AgentServices>(
      agent::services::AgentServices::open(data_dir(), "1.2.3", app_.runtime(), std::move(services)));
  auto sessions = host::RuntimeSessions::create(std::make_shared<host::ServicesLauncher>(agents_->registry, agents_->launcher),
                                                data_dir(), app_.runtime());
  host::ChatOptions options;
  // With 400 checks 5 ms apart, turn checks wait about 2 s in all.
  options.timings.turn_check_interval = std::chrono::milliseconds(5);
  options.timings.turn_checks = 400;
  auto chat = host::Chat::open(data_dir(), std::make_shared<host::ServicesChatAgents>(agents_->registry, agents_->launcher, agents_->drafts), std::move(sessions),
                               app_.runtime(), std::move(options));
  if (!chat) throw std::runtime_error("the chat did not open: " + chat.error().message());
  // Core gets its own const object copy-constructed from `*agents_`; the fixture keeps using
  // `agents_` in `use_claude` and in teardown.
  core_->agents = std::make_shared<const agent::services::AgentServices>(*agents_);
  core_->chat = std::move(*chat);
  // Core is complete before it is managed, so a handler never sees it without its chat or agents.
  if (!app_.app().manage(core_)) throw std::runtime_error("Core is already managed");
  commands::register_all(*router_);
  git_test::repo_with_commit(repo());
}

ChatFixture::~ChatFixture() {
  // As the application's exit: live agent sessions, then agent processes; then the facade goes
  // while the runtime still runs. A facade the test replaced by a start-up error is still the one
  // whose engine may be finishing storage work.
  if (core_->chat) retired_.emplace(std::move(*core_->chat));
  // The slot holds an error and no facade was retired, so there is nothing to stop.
  if (!retired_) return;
  // The engine is copied before `retired_` is reset, so its database is still reachable for
  // `quiet_runtime` below.
  agent::engine::dispatch::Engine engine = retired_->engine();
  retired_->sessions().stop_all_blocking();
  if (core_->agents) core_->agents->stop_all_blocking();
  core_->chat = std::unexpected(std::string("closed"));
  retired_.reset();
  // Tasks still queued on the runtime may hold the last copies of the facade: the runtime's
  // threads stop first, then every storage job still running delivers its reply to the stopped
  // runtime, so that none reaches it while it is being destroyed.
  support::quiet_runtime(runtime(), engine.database());
}

// `value()` throws `bad_expected_access` once `engine_failed` has put an error in the slot.
host::Chat ChatFixture::chat() { return core_->chat.value().clone(); }

void ChatFixture::open_repository(const std::filesystem::path& path) {
  (**core_->repositories->lock())[path] = commands::OpenRepository{};
}

void ChatFixture::close_repository(const std::filesystem::path& path) { (**core_->repositories->lock()).erase(path); }

void ChatFixture::engine_failed(std::string text) {
  if (core_->chat) {
    // Sessions are stopped before the facade is retired, because commands can no longer reach it
    // once the slot holds the error.
    core_->chat->sessions().stop_all_blocking();
    retired_.emplace(std::move(*core_->chat));
  }
  core_->chat = std::unexpected(std::move(text));
}

void ChatFixture::use_claude(const fake_agent::Scenario& scenario) {
  auto saved = agents_->registry.save_instance(engine_support::fake_claude(folder(), scenario));
  if (!saved) throw std::runtime_error("the claude instance was not saved: " + saved.error().message());
}

agent::engine::contract::ThreadShell ChatFixture::create_thread(const std::filesystem::path& worktree,
                                                                std::string thread_id,
                                                                std::optional<std::string> branch) {
  host::NewThread request;
  request.worktree = worktree;
  request.instance_id = "claude";
  request.selection.model = "haiku";
  request.thread_id = std::move(thread_id);
  request.branch = std::move(branch);
  // Blocks on the application's runtime until the coroutine finishes.
  auto row = run(chat().create_thread(std::move(request), agent::engine::policy::Caller::Window));
  if (!row) throw std::runtime_error("the thread was not created: " + row.error().message());
  return std::move(*row);
}

shell::Answer ChatFixture::call(std::string command, boost::json::object args) {
  Call c(std::move(command));
  c.invocation.body = boost::json::value(std::move(args));
  // Plain calls get the recording sink too, so anything they stream still lands in `channels()`.
  c.invocation.channels = channels_.sink();
  return deliver(c);
}

std::pair<std::uint64_t, shell::Answer> ChatFixture::call_with_channel(
    std::string command, boost::json::object args, std::string key,
    std::shared_ptr<const shell::Channel::WriterSink> writer) {
  // Pre-increment makes the first channel 1, which is what `next_channel()` reports beforehand.
  const std::uint64_t channel = ++last_channel_;
  // For example, key "events" becomes {"events":{"$channel":1}}; an argument already under that
  // key is overwritten.
  args[key] = boost::json::object{{"$channel", channel}};
  Call c(std::move(command));
  c.invocation.body = boost::json::value(std::move(args));
  c.invocation.channels = channels_.sink();
  c.invocation.channels_open = channels_.open_probe(channel);
  c.invocation.channels_writer = std::move(writer);
  return {channel, deliver(c)};
}

shell::Answer ChatFixture::deliver(Call& c) {
  // `dispatch` returns false when no handler is registered for the command; `get()` then waits for
  // the answer.
  if (!router_->dispatch(app(), c.invocation)) throw std::runtime_error("no handler for " + c.invocation.command);
  return c.get().answer;
}

}  // namespace commands_test
