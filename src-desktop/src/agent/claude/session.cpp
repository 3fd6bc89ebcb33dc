/*
 * ClaudeSession drives a running program over its connection: turns and steers are written as user
 * lines, mode, model and interrupt changes go out as control requests whose answers come back
 * through ControlWaiters, and permission answers are written as control responses. The session
 * shares ClaudeState with the pump; the turn tracker there is set by send_turn and steer_turn,
 * flagged by interrupt and respond, and cleared when a result line ends the turn. Every write goes
 * through write_bounded, and a failure comes back as an AgentError rather than an exception.
 */
#include "agent/claude/session.hpp"

#include <utility>

#include <fmt/format.h>

#include "agent/claude/control.hpp"
#include "agent/claude/launch.hpp"
#include "agent/claude/mcp_file.hpp"
#include "agent/claude/permissions.hpp"
#include "agent/claude/state.hpp"
#include "agent/jsonrpc/connection.hpp"
#include "base/uuid.hpp"
#include "runtime/runtime.hpp"

namespace agent::claude {

namespace {

using model::AgentEvent;
using Code = AgentEvent::ThreadStatus::Code;

// Seconds without trailing zeros; e.g. 1500 ms gives "1.5" and 30000 ms gives "30".
std::string seconds_text(std::chrono::milliseconds wait) {
  return fmt::format("{:g}", std::chrono::duration<double>(wait).count());
}

}  // namespace

ClaudeSession::ClaudeSession(std::shared_ptr<jsonrpc::Connection> connection, std::shared_ptr<ClaudeState> state,
                             adapter::OutputSender output, std::string context,
                             std::shared_ptr<ControlWaiters> controls, ClaudeTimings timings,
                             std::unique_ptr<McpConfigFile> mcp_config)
    : connection_(std::move(connection)),
      state_(std::move(state)),
      output_(std::move(output)),
      context_(std::move(context)),
      controls_(std::move(controls)),
      timings_(timings),
      mcp_config_(std::move(mcp_config)) {}

ClaudeSession::~ClaudeSession() = default;

boost::asio::awaitable<std::expected<boost::json::value, AgentError>> ClaudeSession::control(
    boost::json::object request, std::string subtype) {
  // Overwrites any subtype the caller put in the request.
  request["subtype"] = subtype;
  const std::string id = base::random_uuid();
  // Registered before the write, so an answer that arrives at once finds its waiter.
  ControlWaiters::Reply::Receiver reply = controls_->add(id);
  const boost::json::value line(
      boost::json::object{{"type", "control_request"}, {"request_id", id}, {"request", std::move(request)}});
  // A failed write ends the process (or it had ended): the pump then clears the registration.
  std::expected<void, AgentError> written = co_await connection_->write_bounded(line);
  if (!written) co_return agent::fail(std::move(written.error()));

  // An empty optional means the wait timed out; an error inside it means the reply channel closed
  // without an answer.
  std::optional<std::expected<ControlResult, runtime::Closed>> answer =
      co_await runtime::timeout(reply.receive(), timings_.control);
  if (!answer) {
    // On timeout the registration is removed here, so it does not stay in ControlWaiters.
    controls_->remove(id);
    co_return agent::fail(fmt::format("{} did not answer within {}s.", subtype, seconds_text(timings_.control)));
  }
  if (!*answer) co_return agent::fail(std::string("The process ended."));
  ControlResult result = std::move(**answer);
  // Alternative 1 of ControlResult is the program's error text, alternative 0 the response value.
  if (result.index() == 1) co_return agent::fail(std::move(std::get<1>(result)));
  co_return std::move(std::get<0>(result));
}

boost::asio::awaitable<std::expected<std::string, AgentError>> ClaudeSession::send_turn(adapter::TurnInput input) {
  // The tracker is set before the line is written, so a result that arrives quickly finds this
  // turn active.
  const std::string turn_id = state_->next_turn_id();
  const std::uint64_t now = state_->now_ms();
  state_->turn.with([&](TurnTracker& t) {
    t.active = turn_id;
    t.started_at_ms = now;
    t.interrupted = false;
  });
  model::Turn turn{.id = turn_id, .started_at = now};
  output_.send(adapter::SessionOutput(AgentEvent(AgentEvent::TurnStarted{.turn = turn})));
  output_.send(adapter::SessionOutput(AgentEvent(AgentEvent::ThreadStatus{Code::active})));

  boost::json::array content = user_content(input.text, input.images);
  // Both inserts go to the front, so the standing context comes first, then the per-turn context,
  // then the user's text and images.
  if (!input.context.empty()) {
    content.insert(content.begin(),
                   boost::json::object{{"type", "text"}, {"text", input.context + "Current user request:\n"}});
  }
  if (!context_.empty())
    content.insert(content.begin(), boost::json::object{{"type", "text"}, {"text", standing_context_block(context_)}});
  // An empty session id is sent while none is known yet.
  const boost::json::value line(user_line(std::move(content), state_->session_id.get().value_or(std::string())));

  std::expected<void, AgentError> written = co_await connection_->write_bounded(line);
  if (written) co_return turn_id;

  // The turn was announced: end it as failed.
  state_->turn.with([&](TurnTracker& t) {
    // Cleared only if the turn is still this one, so a turn started meanwhile is left alone.
    if (t.active == turn_id) t.active.reset();
  });
  turn.completed_at = state_->now_ms();
  turn.status = model::TurnStatus::failed;
  turn.error = written.error().message();
  output_.send(adapter::SessionOutput(AgentEvent(AgentEvent::TurnEnded{.turn = std::move(turn)})));
  output_.send(adapter::SessionOutput(AgentEvent(AgentEvent::ThreadStatus{Code::error})));
  co_return agent::fail(std::move(written.error()));
}

boost::asio::awaitable<std::expected<void, AgentError>> ClaudeSession::set_mode(model::RuntimeMode mode) {
  boost::json::object request{{"mode", mode_name(mode)}};
  std::string subtype = "set_permission_mode";
  std::expected<boost::json::value, AgentError> answer = co_await control(std::move(request), std::move(subtype));
  if (!answer) co_return agent::fail(std::move(answer.error()));
  state_->mode.set(mode);
  co_return std::expected<void, AgentError>();
}

boost::asio::awaitable<std::expected<void, AgentError>> ClaudeSession::set_model(model::ModelSelection selection) {
  boost::json::object request;
  if (selection.model.empty()) {
    request["model"] = nullptr;
  } else {
    request["model"] = selection.model;
  }
  std::string subtype = "set_model";
  std::expected<boost::json::value, AgentError> answer = co_await control(std::move(request), std::move(subtype));
  if (!answer) co_return agent::fail(std::move(answer.error()));
  state_->selection.set(std::move(selection));
  co_return std::expected<void, AgentError>();
}

// Compares only the options; the model name is not part of the check.
bool ClaudeSession::options_changed(const model::ModelSelection& selection) const {
  return state_->selection.with([&](const model::ModelSelection& s) { return s.options != selection.options; });
}

boost::asio::awaitable<std::expected<void, AgentError>> ClaudeSession::interrupt() {
  // The flag is set before the request, so the result that follows ends the turn as interrupted;
  // with no active turn there is nothing to do, and that counts as success.
  const bool running = state_->turn.with([](TurnTracker& t) {
    if (!t.active) return false;
    t.interrupted = true;
    return true;
  });
  if (!running) co_return std::expected<void, AgentError>();
  // Arguments bound to names first: g++ 12 mishandles temporaries inside a co_await expression.
  boost::json::object request;
  std::string subtype = "interrupt";
  std::expected<boost::json::value, AgentError> answer = co_await control(std::move(request), std::move(subtype));
  if (!answer) co_return agent::fail(std::move(answer.error()));
  co_return std::expected<void, AgentError>();
}

boost::asio::awaitable<adapter::SteerOutcome> ClaudeSession::steer_turn(std::string text,
                                                                       std::vector<attachments::TurnImage> images) {
  // The steer id is registered as pending before the write, so take_turn keeps the turn open until
  // the program echoes it; it is removed again if the write fails.
  const std::string uuid = base::random_uuid();
  std::optional<std::string> turn_id = state_->turn.with([&](TurnTracker& t) -> std::optional<std::string> {
    if (!t.active) return std::nullopt;
    t.pending_steers.insert(uuid);
    return t.active;
  });
  if (!turn_id) co_return adapter::steer::Refused{"No turn is running."};

  const boost::json::value line(
      user_line(user_content(text, images), state_->session_id.get().value_or(std::string()), uuid));
  std::expected<void, AgentError> written = co_await connection_->write_bounded(line);
  // Steered means the line was written; its echo is tracked through pending_steers.
  if (written) co_return adapter::steer::Steered{std::move(*turn_id)};
  state_->turn.with([&](TurnTracker& t) { t.pending_steers.erase(uuid); });
  co_return adapter::steer::Unconfirmed{written.error().message()};
}

boost::asio::awaitable<std::expected<void, AgentError>> ClaudeSession::respond(model::RequestResponse answer) {
  // The prompt is taken out under the lock first, so a second answer to the same id finds nothing
  // and fails.
  std::optional<PendingPermission> pending = state_->permissions.with([&](auto& map) -> std::optional<PendingPermission> {
    auto it = map.find(answer.request_id);
    if (it == map.end()) return std::nullopt;
    PendingPermission taken = std::move(it->second);
    map.erase(it);
    return taken;
  });
  if (!pending) co_return agent::fail(std::string("This request is no longer open."));

  // A cancel also marks the turn interrupted, so its end is reported as interrupted rather than
  // failed.
  if (answer.decision == model::RequestDecision::cancel) state_->turn.with([](TurnTracker& t) { t.interrupted = true; });
  // Records the tool use whose answers were secret, only when the prompt carried a tool_use_id.
  if (!answer.secret_answers.empty() && pending->tool_use_id)
    state_->secret_tool_uses.with([&](auto& s) { s.insert(*pending->tool_use_id); });

  boost::json::object body = encode_permission(pending->tool_name, pending->input, pending->suggestions, answer);
  const boost::json::value line(boost::json::object{
      {"type", "control_response"},
      {"response", boost::json::object{{"subtype", "success"},
                                       {"request_id", pending->request_id},
                                       {"response", std::move(body)}}},
  });
  // The prompt is already removed, so a failed write cannot be retried through respond.
  std::expected<void, AgentError> written = co_await connection_->write_bounded(line);
  if (!written) co_return agent::fail(std::move(written.error()));
  co_return std::expected<void, AgentError>();
}

// Waits for the kill to complete, unlike kill_blocking, which kills through the handle without
// awaiting.
boost::asio::awaitable<void> ClaudeSession::stop() { co_await connection_->kill(); }

void ClaudeSession::kill_blocking() { connection_->kill_handle().kill(); }

std::vector<model::ModelDescriptor> ClaudeSession::models() const { return state_->models.get(); }

}  // namespace agent::claude
