#pragma once

// The provider runtime: the engine's one effect executor, and the owner of each chat thread's agent
// session. It starts, steers and interrupts provider turns, delivers the user's answers, detaches
// sessions and captures what a turn changed; per thread it keeps at most one session in a slot that
// is Starting, Live or Closing, and per live session one reader task writes what the agent reports
// into the engine.
//
// Ownership: the engine holds the runtime (as its executor); the runtime holds no engine. Each
// reader holds the engine and the runtime while its session lives, so both stay up as long as an
// agent can still report. The launcher (the agent services) starts the sessions.
//
// Locks: the slot map, the stopping set, the restarting set, the held answers and each Live
// record's fields sit behind plain mutexes held for one map or flag operation, never across a wait.
// Where two nest, the order is slots, then stopping, then restarting. No runtime lock is held while
// the engine's thread lock is taken, an agent is spoken to, git runs or a session stops.
//
// stop_all_blocking is the one synchronous operation: the application's exit calls it from a plain
// thread, after which no session of this runtime is left running and nothing more is recorded.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/error/error.hpp"
#include "agent/adapter/harness.hpp"
#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/dispatch/engine.hpp"
#include "agent/engine/provider/launcher.hpp"
#include "agent/engine/provider/timings.hpp"
#include "agent/model/models.hpp"
#include "agent/model/response.hpp"

namespace runtime {
class Runtime;
}

namespace agent::engine::ingest {
struct Services;
}

namespace agent::engine::provider {

struct Options {
  std::filesystem::path checkpoints;   // the agent folder's "checkpoints"
  std::filesystem::path agent_folder;  // holds the threads' saved attachments
  Timings timings;
  // What translating agent output relies on of the services above the engine (title cleaning,
  // usage-limit reset times, compacting tool results); none: the engine's defaults.
  std::shared_ptr<const ingest::Services> services;
};

// A thread's live session, shared by its slot, its reader and callers that looked it up.
class Live {
 public:
  struct Options {
    model::RuntimeMode mode = model::RuntimeMode::approval_required;
    model::ModelSelection selection;
  };

  Live(std::string provider_session_id, std::string provider_thread_id, std::filesystem::path worktree,
       adapter::Harness harness, Options options, bool history_pending);

  const std::string& provider_session_id() const noexcept { return provider_session_id_; }
  const std::string& provider_thread_id() const noexcept { return provider_thread_id_; }
  std::string_view driver() const noexcept { return harness_.driver(); }
  const std::filesystem::path& worktree() const noexcept { return worktree_; }
  const adapter::Harness& harness() const noexcept { return harness_; }

  // The mode and model selection the session runs with.
  Options options() const;
  void set_mode(model::RuntimeMode mode);
  void set_selection(model::ModelSelection selection);
  // True until the first turn of a new conversation has been sent.
  bool history_pending() const;
  void clear_history_pending();
  // Set when the agent said it needs the user to sign in; the next turn replaces the session.
  bool sign_in_required() const;
  void require_sign_in();
  // The run whose turn the session was given (the one it was started for, or a later one sent to
  // it). Its end settles that run only: a run that came after it was asked to stop is not its own.
  void carry(std::string run_id);
  bool carries(std::string_view run_id) const;
  // Set once the session was asked to stop: no new turn is given to it, whatever it still reports.
  void mark_ending();
  bool ending() const;
  // Why the runtime itself ended the session, when it did (an interrupt left unhonoured): the text
  // its end records instead of the agent's exit.
  void set_end_reason(std::string reason);
  std::optional<std::string> end_reason() const;

 private:
  const std::string provider_session_id_;
  const std::string provider_thread_id_;
  const std::filesystem::path worktree_;
  const adapter::Harness harness_;
  mutable std::mutex mutex_;
  Options options_;
  bool history_pending_ = false;
  bool sign_in_required_ = false;
  std::string run_id_;
  bool ending_ = false;
  std::optional<std::string> end_reason_;
};

namespace detail {
struct State;
}

class ProviderRuntime final : public dispatch::EffectExecutor, public std::enable_shared_from_this<ProviderRuntime> {
 public:
  // The runtime is used by shared handle only.
  static std::shared_ptr<ProviderRuntime> create(std::shared_ptr<Launcher> launcher, runtime::Runtime& runtime,
                                                 Options options);
  ~ProviderRuntime() override;

  // The engine's effects: turn start, interrupt, steer, detach, checkpoint capture, answer delivery.
  // The engine keeps a failed effect's text only.
  boost::asio::awaitable<std::expected<void, std::string>> execute(dispatch::Engine engine,
                                                                  store::StoredEffect effect) override;
  // The same effect with the runtime's own error.
  boost::asio::awaitable<std::expected<void, AgentError>> carry_out(dispatch::Engine engine, store::StoredEffect effect);

  // --- For the chat facade and worktree removal ---------------------------------------------------

  // The thread's session while its slot is Live.
  std::shared_ptr<Live> live(std::string_view thread_id) const;
  // Whether any slot, in any state, runs in this worktree (compared component by component).
  bool has_live_worktree(const std::filesystem::path& worktree) const;
  // The threads whose live session runs in this worktree.
  std::vector<std::string> live_in(const std::filesystem::path& worktree) const;
  // Switches the live session's mode when it differs; nothing without a live session. Fails with
  // the agent's refusal, leaving the recorded mode as it was.
  boost::asio::awaitable<std::expected<void, AgentError>> try_mode(std::string thread_id, model::RuntimeMode mode);
  // Names a live Codex conversation; failures are dropped.
  boost::asio::awaitable<void> rename(std::string thread_id, std::string title);

  // Asks the thread's session to end and waits for the kill; the session's reader records the end.
  // A session still starting is killed and its start fails. Stops the thread's browser unless the
  // session is being replaced.
  boost::asio::awaitable<void> stop(std::string thread_id);
  // Whether the thread's slot went away within the close wait.
  boost::asio::awaitable<bool> wait_closed(std::string thread_id);
  // At exit, from any thread: empties the slot map and ends every process (terminate, one wait of
  // at most the exit grace for all of them together, the kill). Records nothing, awaits no reader.
  void stop_all_blocking();

  // The user's answer to an agent request, held under the runtime request id and the id of the
  // command that carries it until that command's "runtime-request.respond" effect delivers it.
  // Two answers to one request are held apart: the effect of the one the engine accepted delivers
  // that one, so the agent gets what the thread's history records, and a refused command withdraws
  // only its own.
  void hold_response(std::string runtime_request_id, std::string command_id, model::RequestResponse answer);
  void drop_response(std::string_view runtime_request_id, std::string_view command_id);

  // --- The effects' steps -------------------------------------------------------------------------

  boost::asio::awaitable<std::expected<void, AgentError>> start_turn(dispatch::Engine engine, std::string thread_id,
                                                                      std::string run_id);
  boost::asio::awaitable<std::expected<std::shared_ptr<Live>, AgentError>> start_session(
      dispatch::Engine engine, const contract::ThreadProjection& projection, std::string run_id);
  boost::asio::awaitable<std::expected<void, AgentError>> steer_turn(dispatch::Engine engine, std::string thread_id,
                                                                      std::string provider_session_id,
                                                                      std::string message_id);
  // Delivers the answer held for this request by this command, if any.
  boost::asio::awaitable<std::expected<void, AgentError>> respond(dispatch::Engine engine, std::string thread_id,
                                                                   std::string runtime_request_id,
                                                                   std::string command_id);

  detail::State& state() const noexcept { return *state_; }

 private:
  explicit ProviderRuntime(std::unique_ptr<detail::State> state);
  std::unique_ptr<detail::State> state_;
};

// A copy of the thread's projection taken under its lock: nothing when the thread has none, or the
// storage failure's text.
boost::asio::awaitable<std::expected<std::optional<contract::ThreadProjection>, AgentError>> read_thread(
    dispatch::Engine engine, std::string thread_id);

// Records that the run's turn failed to start (a transport failure with the trimmed reason) and
// hands the reason back unchanged. Never fails: a storage failure is logged.
boost::asio::awaitable<std::string> fail_start(std::string reason, dispatch::Engine engine, std::string thread_id,
                                               std::string run_id);

}  // namespace agent::engine::provider
