// The start of a Claude session: spawn the program with its arguments in the worktree, start the
// pump, and exchange "initialize", which gives the model catalogue and the account.

#include <algorithm>
#include <system_error>
#include <utility>

#include "agent/attachments/attachments.hpp"
#include "agent/catalog/claude.hpp"
#include "agent/claude/control.hpp"
#include "agent/claude/launch.hpp"
#include "agent/claude/mcp_file.hpp"
#include "agent/claude/pump.hpp"
#include "agent/claude/session.hpp"
#include "agent/claude/state.hpp"
#include "agent/error/error.hpp"
#include "agent/jsonrpc/connection.hpp"
#include "base/uuid.hpp"

namespace agent::claude {

namespace {

using StartResult = std::expected<adapter::Started<ClaudeSession>, AgentError>;

// Order of choice: the spec's program, then the instance's executable if set and non-empty, else
// the bare name "claude".
std::string program_of(const adapter::StartSpec& setup) {
  if (!setup.program.empty()) return setup.program;
  if (setup.instance.executable && !setup.instance.executable->empty()) return *setup.instance.executable;
  return "claude";
}

jsonrpc::SpawnSpec spawn_spec(const adapter::StartSpec& setup, std::string program, std::vector<std::string> args) {
  jsonrpc::SpawnSpec out{
      .program = std::move(program),
      .args = std::move(args),
      .cwd = setup.worktree,
      .env_set = setup.env_set,
      .env_remove = setup.env_remove,
      .timings = setup.timings,
      .marker_dir = setup.marker_dir,
  };
  // A CLAUDE_CONFIG_DIR already in env_set wins; the instance's config_dir is added only when none
  // is there and it is non-empty.
  const bool has_config_dir = std::any_of(out.env_set.begin(), out.env_set.end(),
                                          [](const auto& entry) { return entry.first == "CLAUDE_CONFIG_DIR"; });
  if (!has_config_dir && setup.instance.config_dir && !setup.instance.config_dir->empty())
    out.env_set.emplace_back("CLAUDE_CONFIG_DIR", *setup.instance.config_dir);
  return out;
}

}  // namespace

boost::asio::awaitable<StartResult> start(adapter::StartSpec setup) { return start(std::move(setup), ClaudeTimings{}); }

// The order matters: files the arguments name are made first, then the process, the state and the
// pump, and only then "initialize".
boost::asio::awaitable<StartResult> start(adapter::StartSpec setup, ClaudeTimings timings) {
  const std::string program = program_of(setup);
  const auto cannot_start = [&](const std::string& why) { return agent::fail("Cannot start " + program + ": " + why); };

  // Created before spawning because launch_args receives it as add_dir; a failure ends the start
  // before any process exists.
  if (setup.attachment_dir) {
    std::error_code ec;
    std::filesystem::create_directories(*setup.attachment_dir, ec);
    if (ec) co_return cannot_start(ec.message());
  }

  // An empty resume id counts as no resume, so a fresh uuid is used and the start reports resumed
  // false.
  std::optional<std::string> resume_id;
  if (setup.resume && !setup.resume->id.empty()) resume_id = setup.resume->id;
  const std::string session_id = resume_id ? *resume_id : base::random_uuid();

  // Written before the arguments are built because its path goes into them; the session takes
  // ownership of the file afterwards.
  std::unique_ptr<McpConfigFile> mcp_config;
  if (!setup.mcp_servers.empty()) {
    auto written = McpConfigFile::write(setup.private_dir, mcp_config_text(setup.mcp_servers));
    if (!written) co_return cannot_start(written.error().message());
    mcp_config = std::move(*written);
  }

  std::vector<std::string> args = launch_args(LaunchOptions{
      .mode = setup.mode,
      .selection = setup.selection,
      .resume_id = resume_id,
      .session_id = session_id,
      .mcp_config = mcp_config ? std::optional(mcp_config->path()) : std::nullopt,
      .add_dir = setup.attachment_dir,
  });
  // The guidance reaches the program as an appended system prompt on every start, resumed or not.
  if (!setup.guidance.empty()) {
    args.push_back("--append-system-prompt");
    args.push_back(setup.guidance);
  }

  auto spawned = jsonrpc::Connection::spawn(setup.executor, spawn_spec(setup, program, std::move(args)));
  if (!spawned) co_return cannot_start(spawned.error().message());
  std::shared_ptr<jsonrpc::Connection> connection = std::move(spawned->first);
  // The kill handle is handed out right after spawning, before "initialize", so the caller can end
  // the process while the start still waits.
  if (setup.on_spawn) setup.on_spawn(connection->kill_handle());

  // Seeded before the pump starts, so the translator sees the session id, selection and mode from
  // the first line on.
  auto state = std::make_shared<ClaudeState>(attachments::path_text(setup.worktree), setup.clock);
  state->session_id.set(session_id);
  state->selection.set(setup.selection);
  state->mode.set(setup.mode);

  auto [sender, receiver] = adapter::make_output_queue();
  auto controls = std::make_shared<ControlWaiters>();
  // A resumed session is told its standing context again with every user line.
  std::string context = resume_id ? setup.guidance : std::string();
  auto session = std::make_shared<ClaudeSession>(connection, state, sender, std::move(context), controls, timings,
                                                 std::move(mcp_config));
  // The pump must run before "initialize" is sent: the answer reaches control() only through the
  // pump translating the program's lines.
  spawn_pump(connection->executor(), connection, state, controls, std::move(spawned->second), sender);
  connection.reset();  // the session holds it; the pump only weakly

  // Arguments bound to names first: g++ 12 mishandles temporaries inside a co_await expression.
  boost::json::object request;
  std::string subtype = "initialize";
  // Waits at most timings.control for the answer.
  std::expected<boost::json::value, AgentError> answer = co_await session->control(std::move(request), std::move(subtype));
  // Stopping ends the process tree, so the pump sends Exited and the caller gets only the error.
  if (!answer) {
    co_await session->stop();
    co_return agent::fail("Claude initialize failed: " + answer.error().message());
  }

  // The initialize answer supplies both the model catalogue and the account; the account is
  // announced once as a RateLimits event.
  state->models.set(catalog::claude(*answer));
  const AccountStatus account = account_status(*answer);
  sender.send(adapter::SessionOutput(model::AgentEvent(model::AgentEvent::RateLimits{
      .account_label = account.label, .account_email = account.email, .sign_in = account.state})));

  // The cursor records the id and working folder, which a later start can pass back as its resume
  // id.
  model::ResumeCursor cursor{.id = session_id,
                             .data = boost::json::object{{"cwd", state->cwd}},
                             .harness = model::AgentHarness::claude};
  session->connection()->end_start();
  co_return adapter::Started<ClaudeSession>{
      .session = std::move(session),
      .output = std::move(receiver),
      .cursor = std::move(cursor),
      .selection = setup.selection,
      .resumed = resume_id.has_value(),
  };
}

}  // namespace agent::claude
