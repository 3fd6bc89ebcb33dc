/*
 * Starts an agent process over JSON-RPC, opens its session and then carries out the app's side of
 * it: turns, steering, mode and model switches, interrupts and answers to permission requests. The
 * session shares the AcpState, the LoadSlot and the output sender with the pump spawned in start,
 * which handles everything the agent sends. The turn tracker in the state records the active turn
 * and the ids of its session/prompt requests, and the pump uses them to decide which answer ends
 * the turn. start must finish before the other methods are used, because it sets the session id
 * they send.
 */
#include "agent/acp/session.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "agent/acp/modes.hpp"
#include "agent/acp/permissions.hpp"
#include "agent/acp/pump.hpp"
#include "agent/acp/wire.hpp"
#include "base/lenient_json.hpp"
#include "runtime/runtime.hpp"

namespace agent::acp {

namespace lenient = base::lenient;

namespace {

using model::AgentEvent;

// The failure for an answer to a request that is already answered, cancelled or unknown.
constexpr std::string_view no_longer_open = "This request is no longer open.";
// Always removed from the agent's environment, together with any names the caller gives; these git
// variables override where git finds the repository, so without them git works from the agent's
// working folder.
constexpr std::array<std::string_view, 6> git_variables{"GIT_DIR",           "GIT_WORK_TREE",  "GIT_INDEX_FILE",
                                                         "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR",
                                                         "GIT_ALTERNATE_OBJECT_DIRECTORIES"};

// The program and its arguments: the instance's executable when set, else the first word of its
// command; the command's other words in both cases.
std::expected<std::pair<std::string, std::vector<std::string>>, AgentError> command_of(
    const model::AgentInstance& instance) {
  // An empty executable counts as missing. For example, acp_command {"npx", "agent", "--acp"}
  // gives program "npx" with args {"agent", "--acp"}; with executable "/bin/x" the program is
  // "/bin/x" and the args are still {"agent", "--acp"}, so the first word is dropped.
  const auto missing = agent::fail(fmt::format("No command is configured for {}.", instance.display_name));
  std::string program;
  if (instance.executable) {
    if (instance.executable->empty()) return missing;
    program = *instance.executable;
  } else {
    if (instance.acp_command.empty() || instance.acp_command.front().empty()) return missing;
    program = instance.acp_command.front();
  }
  std::vector<std::string> args;
  if (instance.acp_command.size() > 1) args.assign(instance.acp_command.begin() + 1, instance.acp_command.end());
  return std::pair(std::move(program), std::move(args));
}

std::string system_error_text(const os::ProcessError& error) {
  // NotFound always reads as the ENOENT text; otherwise the OS code's text, and only when there is
  // no code the error's own message.
  if (error.kind == os::ProcessError::Kind::NotFound) return std::strerror(ENOENT);
  if (error.code != 0) return std::strerror(error.code);
  return error.message();
}

std::vector<std::string> removed_variables(const std::vector<std::string>& given) {
  // The git names come first; a given name already present is not added again.
  std::vector<std::string> out(git_variables.begin(), git_variables.end());
  for (const auto& name : given) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

// The agent's name and version for the "version" notice, or none without an "agentInfo" object.
std::optional<std::string> version_text(const boost::json::value& answer, std::string_view agent_name) {
  const auto* info = lenient::member(answer, "agentInfo");
  if (!info || !info->is_object()) return std::nullopt;
  // The name falls back to `agent_name` and the version to empty, then the text is trimmed: name
  // "X" with no version gives "X ", then "X". Text that is all blank yields an empty string, not
  // none.
  std::string text = lenient::text_or(lenient::member(*info, "name"), agent_name) + " " +
                     lenient::text_or(lenient::member(*info, "version"), "");
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

bool speaks_version_one(const boost::json::value& answer) {
  // Only the integer 1 passes; a string "1", a missing member or any other version fails the
  // start.
  return lenient::is_integer(lenient::member(answer, "protocolVersion"), 1);
}

std::uint64_t seconds_of(std::chrono::milliseconds limit) {
  // Truncates toward zero: 1500 ms reads as 1 s.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

// The constructor's arguments as one value.
struct AcpSession::Parts {
  std::string context;
  std::shared_ptr<jsonrpc::Connection> connection;
  std::shared_ptr<AcpState> state;
  std::shared_ptr<LoadSlot> load;
  adapter::OutputSender output;
  bool steers_live = false;
};

AcpSession::AcpSession(Parts parts)
    : context_(std::move(parts.context)),
      connection_(std::move(parts.connection)),
      state_(std::move(parts.state)),
      load_(std::move(parts.load)),
      output_(std::move(parts.output)),
      steers_live_(parts.steers_live) {}

AcpSession::~AcpSession() = default;

// Whether anyone receives the event is ignored.
void AcpSession::emit(AgentEvent event) const { output_.send(adapter::SessionOutput(std::move(event))); }

boost::asio::awaitable<std::expected<adapter::Started<AcpSession>, AgentError>> AcpSession::start(
    adapter::StartSpec setup) {
  const std::string& agent = setup.instance.display_name;

  auto command = command_of(setup.instance);
  if (!command) co_return agent::fail(command.error());
  auto spawned = jsonrpc::Connection::spawn(setup.executor, jsonrpc::SpawnSpec{
                                                               .program = command->first,
                                                               .args = command->second,
                                                               .cwd = setup.worktree,
                                                               .env_set = setup.env_set,
                                                               .env_remove = removed_variables(setup.env_remove),
                                                               .timings = setup.timings,
                                                               .marker_dir = setup.marker_dir,
                                                           });
  if (!spawned) {
    co_return agent::fail(fmt::format("Cannot start {}: {}", command->first, system_error_text(spawned.error())));
  }
  std::shared_ptr<jsonrpc::Connection> connection = std::move(spawned->first);
  jsonrpc::IncomingReceiver incoming = std::move(spawned->second);
  // The kill handle is handed out before the handshake, so the caller can end a slow start.
  if (setup.on_spawn) setup.on_spawn(connection->kill_handle());

  std::vector<boost::json::value> servers;
  for (const auto& server : setup.mcp_servers) servers.push_back(server.acp_value());
  auto state = std::make_shared<AcpState>(valid_utf8(setup.worktree.native()), agent, setup.mode, setup.selection,
                                          std::move(servers), setup.clock);
  auto [output, receiver] = adapter::make_output_queue();
  auto load = std::make_shared<LoadSlot>();
  std::shared_ptr<AcpSession> session(new AcpSession(Parts{setup.guidance, connection, state, load, output,
                                                           setup.steers_live}));
  // The pump must run before open: the answer to session/load reaches open only through the pump's
  // LoadSlot.
  spawn_pump(connection->executor(), connection, state, load, std::move(incoming), std::move(output));

  // From here on a failure ends the agent before it is reported.
  auto opened = co_await session->open(setup);
  if (!opened) {
    // The agent is killed before the failure is reported, so no process is left behind.
    co_await connection->kill();
    co_return agent::fail(std::move(opened.error()));
  }
  connection->end_start();
  co_return adapter::Started<AcpSession>{
      .session = session,
      .output = std::move(receiver),
      .cursor = {state->session_id(), boost::json::object{{"cwd", state->cwd}}, model::AgentHarness::acp},
      .selection = state->model_selection.get(),
      .resumed = *opened,
  };
}

// The exchange that opens the session: initialize, session/load or session/new, then the thread's
// mode and model. Whether the earlier session was loaded, or the failure that ends the start.
boost::asio::awaitable<std::expected<bool, AgentError>> AcpSession::open(const adapter::StartSpec& setup) {
  const std::string& agent = state_->agent_name;
  // Initialize, then the version check, come before anything else.
  auto initialized = co_await connection_->request(std::string("initialize"), initialize_params(setup.app_version));
  if (!initialized) co_return agent::fail(fmt::format("{} initialize failed: {}", agent, initialized.error().display()));
  if (!speaks_version_one(*initialized)) {
    const auto* version = lenient::member(*initialized, "protocolVersion");
    co_return agent::fail(fmt::format("{} speaks ACP version {}; this app speaks version {}.", agent,
                                          version ? boost::json::serialize(*version) : "null", protocol_version));
  }
  if (auto version = version_text(*initialized, agent)) {
    emit(AgentEvent::Notice{model::NoticeLevel::info, "version", std::move(*version)});
  }
  const auto* capabilities = lenient::member(*initialized, "agentCapabilities");
  const bool loads = lenient::is_true(lenient::member(capabilities, "loadSession"));
  const auto* prompts = lenient::member(capabilities, "promptCapabilities");
  state_->image_prompts = lenient::is_true(lenient::member(prompts, "image"));

  std::optional<boost::json::value> answer;
  const std::string previous = setup.resume ? setup.resume->id : std::string();
  // A load is tried only with a previous id and an agent that advertises loadSession. A hard
  // failure (write failure, timeout, process end) ends the start; an error answer from the agent
  // clears the id, adds a resume_failed notice and falls back to session/new.
  if (!previous.empty() && loads) {
    state_->set_session_id(previous);
    auto loaded = co_await load(previous, setup.timings.request);
    if (!loaded) co_return agent::fail(fmt::format("{} session/load failed: {}", agent, loaded.error().message()));
    if (*loaded) {
      answer = std::move(**loaded);
    } else {
      state_->set_session_id(std::nullopt);
      emit(AgentEvent::Notice{model::NoticeLevel::warning, "resume_failed",
                              fmt::format("{} could not load the previous session: {}", agent, loaded->error().display())});
    }
  }
  // True only when session/load returned a result.
  const bool resumed = answer.has_value();
  if (!answer) {
    auto created = co_await connection_->request(std::string("session/new"), session_params({}));
    if (!created) co_return agent::fail(fmt::format("{} session/new failed: {}", agent, created.error().display()));
    const auto* id = lenient::text_of(*created, "sessionId");
    // A missing or empty session id fails the start.
    if (!id || id->empty()) co_return agent::fail(fmt::format("{} returned no session id.", agent));
    state_->set_session_id(std::string(*id));
    answer = std::move(*created);
  }

  state_->absorb_session(*answer);
  // From here on nothing fails the start: a mode failure is only a notice, and apply_model reports
  // its own failures as notices.
  auto moded = co_await apply_mode(setup.mode);
  if (!moded) emit(AgentEvent::Notice{model::NoticeLevel::warning, "mode_failed", moded.error().message()});
  co_await apply_model(*answer, setup.selection);
  co_return resumed;
}

// {"sessionId" (when loading), "cwd", "mcpServers"}.
boost::json::object AcpSession::session_params(std::optional<std::string> previous) const {
  boost::json::object params;
  if (previous) params["sessionId"] = *previous;
  params["cwd"] = state_->cwd;
  params["mcpServers"] = boost::json::array(state_->mcp_servers.begin(), state_->mcp_servers.end());
  return params;
}

// The answer to session/load (a result or the agent's error), or the hard failure's text.
boost::asio::awaitable<std::expected<jsonrpc::Outcome, AgentError>> AcpSession::load(std::string previous,
                                                                                      std::chrono::milliseconds limit) {
  // The id is reserved and the slot occupied before the write, so an answer that comes back at
  // once still finds the slot. Every early exit clears it, so the pump stops dropping updates.
  const std::uint64_t id = connection_->next_id();
  auto [sender, receiver] = runtime::make_oneshot<jsonrpc::Outcome>();
  load_->occupy(id, std::move(sender));
  auto written = co_await connection_->send_request_as(id, std::string("session/load"), session_params(previous));
  if (!written) {
    load_->clear();
    co_return agent::fail(written.error());
  }
  auto answered = co_await runtime::timeout(receiver.receive(), limit);
  if (!answered) {
    load_->clear();
    co_return agent::fail(fmt::format("session/load did not answer within {}s.", seconds_of(limit)));
  }
  // A closed channel: the pump cleared the slot because the process exited or the pump ended.
  if (!*answered) co_return agent::fail(std::string("The process ended."));
  co_return std::expected<jsonrpc::Outcome, AgentError>(std::in_place, std::move(**answered));
}

boost::asio::awaitable<void> AcpSession::apply_model(const boost::json::value& answer,
                                                     model::ModelSelection requested) {
  // No model named in the answer: nothing to do. An empty request adopts the agent's model. An
  // equal one needs no switch. Otherwise the agent is asked to switch: a failure keeps the agent's
  // model with a notice, and a success on another model is reported. For example, requested "b",
  // current "a", and a switch answer naming "a" emits ModelSelected for "a".
  const auto current = current_model(answer);
  if (!current) co_return;
  if (requested.model.empty()) {
    model::ModelSelection selection{*current, requested.options};
    state_->model_selection.set(selection);
    emit(AgentEvent::ModelSelected{std::move(selection)});
    co_return;
  }
  if (requested.model == *current) co_return;
  auto switched = co_await set_model(requested);
  if (!switched) {
    // The agent stays on its own model, and the selection says so.
    state_->model_selection.set({*current, requested.options});
    emit(AgentEvent::Notice{model::NoticeLevel::warning, "model_failed",
                            fmt::format("{} kept its model: {}", state_->agent_name, switched.error().message())});
    co_return;
  }
  if (switched->model != requested.model) emit(AgentEvent::ModelSelected{std::move(*switched)});
}

boost::asio::awaitable<std::expected<std::string, AgentError>> AcpSession::send_turn(adapter::TurnInput input) {
  // fetch_add returns the earlier count, so the turns of one state are numbered 0, 1, 2 and so on.
  const std::string turn_id = fmt::format("acp-{}-turn-{}", state_->created_at, state_->turn_sequence.fetch_add(1));
  const std::uint64_t now = state_->now_ms();
  const std::uint64_t prompt_id = connection_->next_id();
  // The prompt id is recorded before the write, so the pump recognizes its answer even when it
  // comes back at once.
  state_->turn.with([&](TurnTracker& turn) {
    turn.active_turn = turn_id;
    turn.started_at = now;
    turn.interrupted = false;
    turn.prompt_ids = {prompt_id};
  });
  model::Turn turn{.id = turn_id, .started_at = now};
  emit(AgentEvent::TurnStarted{turn});
  emit(AgentEvent::ThreadStatus{AgentEvent::ThreadStatus::Code::active});

  // The turn's context comes first, then the user's text under "Current user request:"; the
  // standing context follows in a block of its own.
  auto blocks = prompt_blocks(input.context + "Current user request:\n" + input.text, input.images);
  if (!context_.empty()) blocks.push_back(standing_context_block(context_));
  boost::json::object params{{"sessionId", state_->session_id()}, {"prompt", std::move(blocks)}};
  auto written = co_await connection_->send_request_as(prompt_id, std::string("session/prompt"), std::move(params));
  // On success the turn stays open; the pump ends it when the agent answers the prompt.
  if (written) co_return turn_id;

  // The tracker is cleared only if it still holds this turn.
  state_->turn.with([&](TurnTracker& tracker) {
    if (tracker.active_turn != turn_id) return;
    tracker.active_turn.reset();
    tracker.prompt_ids.clear();
  });
  turn.status = model::TurnStatus::failed;
  turn.error = written.error().message();
  turn.completed_at = state_->now_ms();
  emit(AgentEvent::TurnEnded{std::move(turn)});
  emit(AgentEvent::ThreadStatus{AgentEvent::ThreadStatus::Code::error});
  co_return agent::fail(written.error());
}

boost::asio::awaitable<std::expected<void, AgentError>> AcpSession::set_mode(model::RuntimeMode mode) {
  return apply_mode(mode);
}

boost::asio::awaitable<std::expected<void, AgentError>> AcpSession::apply_mode(model::RuntimeMode mode) {
  // no_match only adds a notice; switch_to asks the agent and records its mode. The runtime mode
  // is recorded in every case except a failed switch, and a failure leaves the earlier one in
  // force.
  const auto choice = choose_mode(*state_, mode);
  if (choice.kind == ModeChoice::Kind::no_match) {
    emit(AgentEvent::Notice{model::NoticeLevel::info, "agent_mode", choice.mode_id});
  } else if (choice.kind == ModeChoice::Kind::switch_to) {
    boost::json::object params{{"sessionId", state_->session_id()}, {"modeId", choice.mode_id}};
    auto switched = co_await connection_->request(std::string("session/set_mode"), std::move(params));
    if (!switched) {
      co_return agent::fail(
          fmt::format("{} did not switch to {}: {}", state_->agent_name, choice.mode_id, switched.error().display()));
    }
    state_->current_mode.set(choice.mode_id);
  }
  state_->runtime_mode.set(mode);
  co_return std::expected<void, AgentError>{};
}

boost::asio::awaitable<std::expected<model::ModelSelection, AgentError>> AcpSession::set_model(
    model::ModelSelection selection) {
  // The switch goes through a config option when the agent offers one, otherwise through
  // session/set_model. The model in force is the one the answer names, else the requested one.
  const auto how = state_->model_switch.get();
  if (how.kind == ModelSwitch::Kind::none) {
    co_return agent::fail(fmt::format("{} has no model switch.", state_->agent_name));
  }
  const bool by_option = how.kind == ModelSwitch::Kind::config_option;
  boost::json::object params{{"sessionId", state_->session_id()}};
  if (by_option) {
    params["configId"] = how.config_id;
    params["value"] = selection.model;
  } else {
    params["modelId"] = selection.model;
  }
  auto answer = co_await connection_->request(std::string(by_option ? "session/set_config_option" : "session/set_model"),
                                              std::move(params));
  if (!answer) co_return agent::fail(answer.error().display());
  state_->absorb_session(*answer);
  model::ModelSelection in_force{current_model(*answer).value_or(selection.model), std::move(selection.options)};
  state_->model_selection.set(in_force);
  co_return in_force;
}

boost::asio::awaitable<std::expected<void, AgentError>> AcpSession::interrupt() {
  // Without an active turn this succeeds and does nothing.
  if (!state_->active_turn()) co_return std::expected<void, AgentError>{};
  state_->turn.with([](TurnTracker& turn) { turn.interrupted = true; });
  // Open permission requests are cancelled before session/cancel, so their RequestClosed outputs
  // come before the turn's end; the turn ends when the pump sees the prompt's answer.
  co_await cancel_pending(*state_, connection_, output_);
  boost::json::object params{{"sessionId", state_->session_id()}};
  auto sent = co_await connection_->notify(std::string("session/cancel"), std::move(params));
  if (!sent) co_return agent::fail(sent.error());
  co_return std::expected<void, AgentError>{};
}

boost::asio::awaitable<adapter::SteerOutcome> AcpSession::steer_turn(std::string text,
                                                                    std::vector<attachments::TurnImage> images) {
  if (!steers_live_) {
    co_return adapter::steer::Refused{fmt::format("{} does not take messages during a turn.", state_->agent_name)};
  }
  const std::uint64_t prompt_id = connection_->next_id();
  // The prompt id joins the turn under the tracker's lock, and only while a turn runs, before
  // anything is written.
  const auto turn_id = state_->turn.with([&](TurnTracker& turn) -> std::optional<std::string> {
    if (!turn.active_turn) return std::nullopt;
    turn.prompt_ids.push_back(prompt_id);
    return turn.active_turn;
  });
  if (!turn_id) co_return adapter::steer::Refused{std::string("No turn is running.")};
  boost::json::object params{{"sessionId", state_->session_id()}, {"prompt", prompt_blocks(text, images)}};
  auto written = co_await connection_->send_request_as(prompt_id, std::string("session/prompt"), std::move(params));
  if (written) co_return adapter::steer::Steered{*turn_id};
  // After a failed write the id is withdrawn and the outcome is Unconfirmed rather than a failure.
  state_->turn.with([&](TurnTracker& turn) { std::erase(turn.prompt_ids, prompt_id); });
  co_return adapter::steer::Unconfirmed{written.error().message()};
}

boost::asio::awaitable<std::expected<void, AgentError>> AcpSession::respond(model::RequestResponse answer) {
  // Cancel does not take the request itself: the interrupt drains every pending request, this one
  // included, and answers each "cancelled".
  if (answer.decision == model::RequestDecision::cancel) {
    const bool open = state_->permissions.with([&](const auto& pending) { return pending.contains(answer.request_id); });
    if (!open) co_return agent::fail(std::string(no_longer_open));
    auto interrupted = co_await interrupt();
    co_return interrupted;
  }
  // Taking the entry out under the lock makes this call its only answerer; if cancel_pending
  // drained it first, the answer reports it no longer open.
  auto pending = state_->permissions.with([&](auto& map) -> std::optional<PendingPermission> {
    auto found = map.find(answer.request_id);
    if (found == map.end()) return std::nullopt;
    auto taken = std::move(found->second);
    map.erase(found);
    return taken;
  });
  if (!pending) co_return agent::fail(std::string(no_longer_open));
  auto outcome = encode_outcome(pending->options, answer);
  boost::json::object result{{"outcome", std::move(outcome)}};
  auto written = co_await connection_->respond(pending->rpc_id, std::move(result));
  if (!written) co_return agent::fail(written.error());
  co_return std::expected<void, AgentError>{};
}

// stop awaits the kill; kill_blocking ends the process through its kill handle without awaiting.
boost::asio::awaitable<void> AcpSession::stop() { co_await connection_->kill(); }

void AcpSession::kill_blocking() { connection_->kill_handle().kill(); }

std::shared_ptr<jsonrpc::Connection> AcpSession::connection() const { return connection_; }

std::vector<model::ModelDescriptor> AcpSession::models() const { return state_->models.get(); }

bool AcpSession::takes_images() const { return state_->image_prompts.load(); }

const std::string& AcpSession::display_name() const { return state_->agent_name; }

}  // namespace agent::acp
