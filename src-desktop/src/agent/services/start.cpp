// The start of one agent session: folders, guidance and tool servers prepared here, then the
// adapter's own start (spawn, kill handle, opening exchange).

// First: its declarations name ::model, which agent::model would hide once declared.
#include "agent/guidance/guidance.hpp"

#include "agent/error/error.hpp"

#include <boost/asio/this_coro.hpp>

#include <system_error>

#include "agent/acp/session.hpp"
#include "agent/claude/session.hpp"
#include "agent/codex/session.hpp"
#include "agent/instances/instances.hpp"
#include "agent/services/launcher_state.hpp"
#include "agent/services/session_launcher.hpp"

namespace agent::services {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using model::AgentHarness;

namespace {

using StartResult = std::expected<adapter::Launched, AgentError>;

// Repository variables a worktree's agent must not inherit: they would point its git at another
// repository or index.
const std::vector<std::string> git_variables{"GIT_DIR",          "GIT_WORK_TREE",  "GIT_INDEX_FILE",
                                             "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR",
                                             "GIT_ALTERNATE_OBJECT_DIRECTORIES"};

// Prepares and starts one agent session. `start` first creates the attachment and screenshot
// folders. It then builds standing guidance from the tool servers when a screenshot folder is
// given, and rebinds every tool server to the worktree and that folder. All of this goes into one
// `StartSpec`, which is handed to the Claude, Codex or ACP adapter's own `start`. The adapter's
// result is wrapped into an `adapter::Launched` whose `Harness` variant holds the live session.
// The folder, guidance and server steps must come before the spec is built, because the spec moves
// the guidance and servers out of the request.
bool create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The `is_directory` check runs only when `create_directories` reported no error, so a folder
  // that already existed also counts as created.
  return !ec && fs::is_directory(folder, ec);
}

// Only two server names matter. "browser" sets `browser`, and "vantrel" sets `links`, plus
// `devices` when its environment has `VANTREL_DEVICE_TOOLS` exactly equal to "1". Any other server
// adds nothing, and an empty list gives default `Tools`.
guidance::Tools tools_of(const std::vector<browser::McpServerSpec>& servers) {
  guidance::Tools tools;
  for (const auto& server : servers) {
    if (server.name == "browser") tools.browser = true;
    if (server.name != "vantrel") continue;
    tools.links = true;
    for (const auto& [name, value] : server.env)
      if (name == "VANTREL_DEVICE_TOOLS" && value == "1") tools.devices = true;
  }
  return tools;
}

// The cursor and output are moved out of the adapter's result and `resumed` is copied; the harness
// handle and the `steers_live` flag are supplied by the caller.
template <class Session>
StartResult started(adapter::Started<Session> started, adapter::Harness harness, bool steers_live) {
  return adapter::Launched{.cursor = std::move(started.cursor),
                        .harness = std::move(harness),
                        .output = std::move(started.output),
                        .resumed = started.resumed,
                        .steers_live = steers_live};
}

}  // namespace

std::filesystem::path process_marker_dir(const std::filesystem::path& data_dir) {
  return data_dir / "agent" / "processes";
}

awaitable<StartResult> SessionLauncher::start(StartRequest request) const {
  // Both folders are created before anything is spawned, so a failure here returns an error with
  // no process started.
  if (request.attachment_dir && !create_folder(*request.attachment_dir))
    co_return agent::fail(std::string("The attachment directory could not be created."));
  if (request.screenshot_dir && !create_folder(*request.screenshot_dir))
    co_return agent::fail(std::string("The screenshot directory could not be created."));

  std::string standing;
  // Without a screenshot folder no guidance is built and `standing` stays empty.
  if (request.screenshot_dir) standing = guidance::build(*request.screenshot_dir, tools_of(request.tool_servers));
  for (auto& server : request.tool_servers) {
    // `with_workspace` yields a new spec, so each entry is reassigned: first for the worktree,
    // then for the screenshot folder when there is one.
    server = server.with_workspace(request.worktree);
    if (request.screenshot_dir) server = server.with_workspace(*request.screenshot_dir);
  }

  const auto executor = co_await asio::this_coro::executor;
  const AgentHarness harness = request.instance.harness;
  // ACP instances get an empty program here; only Claude and Codex resolve one through
  // `instances::program`.
  std::string program = harness == AgentHarness::acp ? std::string() : instances::program(request.instance);
  // Claude and Codex always steer live, while ACP asks the instance. The spec's own `steers_live`
  // is set only for ACP. For example, a Codex instance gets false in the spec but true in the
  // returned `Launched`.
  const bool steers_live = harness != AgentHarness::acp || instances::steers_live(request.instance);
  adapter::StartSpec setup{
      .executor = executor,
      .program = std::move(program),
      .worktree = request.worktree,
      .env_set = instances::environment(request.instance),
      .env_remove = git_variables,
      .mode = request.mode,
      .selection = std::move(request.selection),
      .resume = std::move(request.resume),
      .guidance = std::move(standing),
      .mcp_servers = std::move(request.tool_servers),
      .attachment_dir = std::move(request.attachment_dir),
      .private_dir = private_session_dir(state_->data_dir),
      .app_version = state_->app_version,
      .steers_live = harness == AgentHarness::acp && steers_live,
      .on_spawn = std::move(request.on_kill_handle),
      .timings = state_->options.timings,
      .marker_dir = process_marker_dir(state_->data_dir),
      .clock = state_->options.clock,
  };
  // The instance is moved only after the initializer, because `env_set` reads `request.instance`
  // while the spec is being built.
  setup.instance = std::move(request.instance);

  switch (harness) {
    case AgentHarness::claude: {
      auto session = co_await claude::start(std::move(setup));
      if (!session) co_return agent::fail(std::move(session.error()));
      adapter::Harness live{adapter::Harness::Claude{session->session}};
      co_return started(std::move(*session), std::move(live), steers_live);
    }
    case AgentHarness::codex: {
      auto session = co_await codex::start(std::move(setup));
      if (!session) co_return agent::fail(std::move(session.error()));
      adapter::Harness live{adapter::Harness::Codex{session->session}};
      co_return started(std::move(*session), std::move(live), steers_live);
    }
    case AgentHarness::acp: {
      // The display name is copied out before `setup` is moved into the ACP start, since `setup`
      // cannot be read afterwards.
      std::string name = setup.instance.display_name;
      auto session = co_await acp::AcpSession::start(std::move(setup));
      if (!session) co_return agent::fail(std::move(session.error()));
      adapter::Harness live{adapter::Harness::Acp{session->session, std::move(name)}};
      co_return started(std::move(*session), std::move(live), steers_live);
    }
  }
  // This line is reached only when the harness holds a value outside the three enumerators.
  co_return agent::fail(std::string("Unknown agent harness."));
}

}  // namespace agent::services
