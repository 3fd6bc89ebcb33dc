/*
 * Runs one Codex app-server process as a chat session. start spawns the program and hands it to
 * open_session, which sends initialize and initialized, then open_thread, then starts the pump and
 * builds the session. After that, CodexSession's methods send JSON-RPC requests on the shared
 * connection and read or update the PumpState that the pump also writes. The pump owns everything
 * Codex sends. The session only answers pending server requests after removing them from the
 * state.
 */
#include "agent/codex/session.hpp"

#include <boost/json/value.hpp>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "agent/codex/notifications.hpp"
#include "agent/codex/params.hpp"
#include "agent/codex/pump.hpp"
#include "agent/codex/server_requests.hpp"
#include "agent/codex/state.hpp"
#include "base/epoch.hpp"
#include "base/lenient_json.hpp"
#include "os/log.hpp"

namespace agent::codex {

namespace lenient = base::lenient;

namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// Sits between the turn's context and the user's text; with context "Repo notes\n" and text "fix
// it" the turn reads "Repo notes\nCurrent user request:\nfix it". No separator is added, so the
// context supplies its own trailing newline.
const std::string_view turn_prefix = "Current user request:\n";

// The operating system's text for a failed spawn.
std::string spawn_error_text(const os::ProcessError& error) {
  // A missing program reports the system's ENOENT text whatever code came with it.
  if (error.kind == os::ProcessError::Kind::NotFound) return std::strerror(ENOENT);
  if (error.code != 0) return std::strerror(error.code);
  // Falls back to the error's own message when there is no system error number.
  return error.message();
}

}  // namespace

// context_ is the setup's guidance, passed to turn_start_params with every turn. It is separate
// from the per-turn context that send_turn puts before the user text.
CodexSession::CodexSession(std::string context, std::shared_ptr<jsonrpc::Connection> connection,
                           std::shared_ptr<PumpState> state, model::ModelSelection selection)
    : context_(std::move(context)),
      connection_(std::move(connection)),
      state_(std::move(state)),
      selection_(std::move(selection)) {}

CodexSession::~CodexSession() = default;

// The reference points into the shared PumpState, whose thread id is const. It stays valid while
// this session holds state_.
const std::string& CodexSession::thread_id() const { return state_->thread_id(); }

std::optional<std::string> CodexSession::active_turn() const { return state_->active_turn(); }

// Returns a copy under the lock because send_turn replaces selection_ from another task after each
// accepted turn.
model::ModelSelection CodexSession::selection() const {
  std::lock_guard lock(selection_mutex_);
  return selection_;
}

std::shared_ptr<jsonrpc::Connection> CodexSession::connection() const { return connection_; }

asio::awaitable<std::expected<std::string, AgentError>> CodexSession::send_turn(adapter::TurnInput input) {
  // Parts missing from the turn's selection come from the session's current one.
  model::ModelSelection chosen = completed_selection(std::move(input.selection), selection());
  std::string text = std::move(input.context);
  text += turn_prefix;
  text += input.text;
  json::object params = turn_start_params(state_->thread_id(), text, input.images, input.mode, chosen, context_);

  // A failed outcome covers both an error answer from Codex and a transport failure.
  jsonrpc::Outcome outcome = co_await connection_->request("turn/start", json::value(std::move(params)));
  if (!outcome) {
    std::string message = fmt::format("Codex turn/start failed: {}", outcome.error().display());
    // Error data may be absent; a null value is passed instead so turn_start_failure always gets a
    // value.
    const json::value data = outcome.error().data.value_or(json::value());
    // Classifies the failure from the message, the error data and the latest rate-limit snapshot.
    // Only a recognised provider failure makes the error a provider error.
    std::optional<engine::contract::ProviderFailure> failure = turn_start_failure(message, data, state_->rate_limits());
    if (failure) co_return agent::fail(AgentError::provider(std::move(message), std::move(*failure)));
    co_return agent::fail(std::move(message));
  }
  // The id is read from result.turn.id. If it cannot be read, the turn counts as failed even
  // though Codex accepted the request.
  std::optional<std::string> turn_id = lenient::text(lenient::member(lenient::member(*outcome, "turn"), "id"));
  if (!turn_id) co_return agent::fail(std::string("Codex returned a turn without an id."));
  {
    std::lock_guard lock(selection_mutex_);
    selection_ = std::move(chosen);
  }
  // Registered only after the id is known. If "turn/completed" already arrived, the tracker keeps
  // the turn inactive.
  state_->turn_started(*turn_id);
  co_return std::move(*turn_id);
}

asio::awaitable<std::expected<void, AgentError>> CodexSession::set_mode(model::RuntimeMode) {
  // The mode is ignored and success is reported.
  co_return std::expected<void, AgentError>{};
}

asio::awaitable<std::expected<void, AgentError>> CodexSession::interrupt() {
  // With no active turn, nothing is sent and the call succeeds.
  std::optional<std::string> active = state_->active_turn();
  if (!active) co_return std::expected<void, AgentError>{};
  jsonrpc::Outcome outcome =
      co_await connection_->request("turn/interrupt", json::value(turn_interrupt_params(state_->thread_id(), *active)));
  if (!outcome) co_return agent::fail(fmt::format("Codex turn/interrupt failed: {}", outcome.error().display()));
  co_return std::expected<void, AgentError>{};
}

asio::awaitable<adapter::SteerOutcome> CodexSession::steer_turn(std::string text,
                                                                std::vector<attachments::TurnImage> images) {
  std::optional<std::string> active = state_->active_turn();
  if (!active) co_return adapter::steer::Refused{"No turn is running."};
  json::object params = turn_steer_params(state_->thread_id(), *active, text, images);
  jsonrpc::Outcome outcome = co_await connection_->request("turn/steer", json::value(std::move(params)));
  if (!outcome) {
    std::string message = fmt::format("Codex turn/steer failed: {}", outcome.error().display());
    // from_peer marks an error answer from Codex itself, as opposed to a lost or unwritable
    // connection.
    if (outcome.error().from_peer) co_return adapter::steer::Refused{std::move(message)};
    co_return adapter::steer::Unconfirmed{std::move(message)};
  }
  // Prefers the turn id in Codex's answer.
  if (std::optional<std::string> turn_id = lenient::text(lenient::member(*outcome, "turnId"))) {
    co_return adapter::steer::Steered{std::move(*turn_id)};
  }
  // Otherwise uses the turn that was active when the request was sent.
  co_return adapter::steer::Steered{std::move(*active)};
}

asio::awaitable<std::expected<void, AgentError>> CodexSession::respond(model::RequestResponse answer) {
  // Removing the pending entry before answering means a second answer, or one after Codex withdrew
  // the request, finds nothing and fails here.
  std::optional<PendingRpc> pending = state_->take_pending(answer.request_id);
  if (!pending) co_return agent::fail(std::string("This request is no longer open."));
  // Nothing encoded means this method has no form for the decision; it is then answered with the
  // declined error below.
  std::optional<json::value> encoded = encode_response(*pending, answer);
  if (encoded) {
    std::expected<void, AgentError> written = co_await connection_->respond(std::move(pending->id), std::move(*encoded));
    co_return written;
  }
  std::expected<void, AgentError> written =
      co_await connection_->respond_error(std::move(pending->id), declined_code, std::string(declined_message));
  co_return written;
}

asio::awaitable<void> CodexSession::stop() { co_await connection_->kill(); }

// Runs synchronously through the kill handle, with no coroutine.
void CodexSession::kill_blocking() { connection_->kill_handle().kill(); }

asio::awaitable<void> CodexSession::rename(std::string title) {
  jsonrpc::Outcome outcome =
      co_await connection_->request("thread/name/set", json::value(rename_params(state_->thread_id(), title)));
  // The failure is not returned; rename always completes.
  if (!outcome) {
    // The error's own message may quote what the agent was given; only its code is logged.
    os::logger("agent::codex")->warn("Codex thread/name/set failed (code {})", outcome.error().code);
  }
}

namespace {

using StartResult = std::expected<adapter::Started<CodexSession>, AgentError>;

// The thread/resume or thread/start answer and whether it resumed, or the start's failure.
asio::awaitable<std::expected<std::pair<json::value, bool>, AgentError>> open_thread(
    jsonrpc::Connection& connection, const adapter::StartSpec& setup, const std::string& cwd) {
  // Built once; thread/resume uses a copy with threadId added, and the fallback thread/start uses
  // the original.
  json::object params = thread_start_params(cwd, setup.mode, setup.selection);
  // A resume cursor with an empty id skips the resume attempt.
  if (setup.resume && !setup.resume->id.empty()) {
    json::object resume = params;
    resume["threadId"] = setup.resume->id;
    jsonrpc::Outcome resumed = co_await connection.request("thread/resume", json::value(std::move(resume)));
    // A failed resume is discarded without being reported, and a fresh thread is started.
    if (resumed) co_return std::pair{std::move(*resumed), true};
  }
  // Only this request's failure ends the start.
  jsonrpc::Outcome started = co_await connection.request("thread/start", json::value(std::move(params)));
  if (!started) co_return agent::fail(fmt::format("Codex thread/start failed: {}", started.error().display()));
  co_return std::pair{std::move(*started), false};
}

// The exchange after the spawn, up to the session; the caller ends the process on failure.
asio::awaitable<StartResult> open_session(adapter::StartSpec& setup, std::shared_ptr<jsonrpc::Connection> connection,
                                          jsonrpc::IncomingReceiver& incoming) {
  // The handshake must finish, initialize answered and initialized sent, before any thread
  // request.
  jsonrpc::Outcome initialized = co_await connection->request("initialize", json::value(initialize_params(setup.app_version)));
  if (!initialized) co_return agent::fail(fmt::format("Codex initialize failed: {}", initialized.error().display()));
  std::expected<void, AgentError> notified = co_await connection->notify("initialized", json::value());
  if (!notified) co_return agent::fail(std::move(notified.error()));

  // The same cwd text goes into the thread parameters and into the resume cursor's data.
  const std::string cwd = attachments::path_text(setup.worktree);
  auto thread = co_await open_thread(*connection, setup, cwd);
  if (!thread) co_return agent::fail(std::move(thread.error()));
  auto& [result, resumed] = *thread;
  // The thread id is read from result.thread.id of the resume or start answer.
  std::optional<std::string> thread_id = lenient::text(lenient::member(lenient::member(result, "thread"), "id"));
  if (!thread_id) co_return agent::fail(std::string("Codex returned a thread without an id."));

  // Combines the setup's selection with what Codex's thread answer reports.
  model::ModelSelection selection = effective_selection(setup.selection, result);
  // The start time in milliseconds goes into every request id, so ids from two sessions on one
  // thread differ. Thread "t1" created at 1234 gives "t1-1234-req-1".
  auto state = std::make_shared<PumpState>(*thread_id, base::epoch_ms(setup.clock.system_now()));
  auto [sender, receiver] = adapter::make_output_queue();
  // The pump gets the sender half of the output queue and the session's owner gets the receiver.
  // The pump takes over the incoming messages from here.
  spawn_pump(connection->executor(), connection, state, std::move(incoming), std::move(sender), setup.clock);
  connection->end_start();
  // The setup's guidance becomes the session's per-turn context.
  auto session = std::make_shared<CodexSession>(std::move(setup.guidance), std::move(connection), std::move(state), selection);
  // The cursor keeps the thread id and cwd so a later start can resume this thread.
  co_return adapter::Started<CodexSession>{
      .session = std::move(session),
      .output = std::move(receiver),
      .cursor = model::ResumeCursor{.id = std::move(*thread_id),
                                    .data = json::object{{"cwd", cwd}},
                                    .harness = model::AgentHarness::codex},
      .selection = std::move(selection),
      .resumed = resumed,
  };
}

}  // namespace

asio::awaitable<StartResult> start(adapter::StartSpec setup) {
  // An empty program name falls back to "codex".
  const std::string program = setup.program.empty() ? std::string("codex") : setup.program;
  jsonrpc::SpawnSpec spawn{
      .program = program,
      .args = app_server_args(setup.mcp_servers),
      .cwd = setup.worktree,
      .env_set = setup.env_set,
      .env_remove = setup.env_remove,
      .timings = setup.timings,
      .marker_dir = setup.marker_dir,
  };
  auto spawned = jsonrpc::Connection::spawn(setup.executor, std::move(spawn));
  if (!spawned) co_return agent::fail(fmt::format("Cannot start {}: {}", program, spawn_error_text(spawned.error())));
  auto& [connection, incoming] = *spawned;
  // Handed out before any request, so the owner can end the process while the handshake is still
  // waiting.
  const jsonrpc::KillHandle kill = connection->kill_handle();
  if (setup.on_spawn) setup.on_spawn(kill);

  StartResult started = co_await open_session(setup, connection, incoming);
  // Any failure after the spawn signals the process group so the program does not outlive the
  // failed start.
  if (!started) kill.signal_group();
  co_return started;
}

}  // namespace agent::codex
