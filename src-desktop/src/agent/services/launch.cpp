// A chat thread's session for the engine: the instance resolved, its tool servers and folders
// provided, then the start. Also the stop of what the services run in a worktree, and the
// links server's part in a launch.
//
// The links token is a bearer secret: it never reaches an argument list (readable by every user
// of the machine), an MCP configuration or a log record. It is written to a 0600 file in the
// private folder "agent/links", and the links tool is told only the file's path
// (VANTREL_LINKS_TOKEN_FILE).

#include <boost/asio/this_coro.hpp>

#include <array>
#include <cstdint>

#include "agent/attachments/attachments.hpp"

#include "agent/error/error.hpp"
#include "agent/guidance/request_target_context.hpp"
#include "agent/services/launcher_state.hpp"
#include "agent/services/session_launcher.hpp"
#include "base/uuid.hpp"
#include "os/files.hpp"
#include "os/log.hpp"

namespace agent::services {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

namespace {

constexpr std::string_view closing_text = "The app is closing.";

// 32 random bytes as 64 lower-case hexadecimal characters.
std::optional<std::string> new_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (!base::random_bytes(bytes)) return std::nullopt;
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (auto byte : bytes) {
    token.push_back(digits[byte >> 4]);
    token.push_back(digits[byte & 0xf]);
  }
  return token;
}

// Equal without telling, by its duration, how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

std::string path_text(const fs::path& path) { return attachments::path_text(path); }

// The thread's own agent browser as a tool server, while the agent browser is enabled. A browser
// that cannot start leaves the session without it.
awaitable<std::optional<browser::McpServerSpec>> chat_browser_server(const SessionLauncher::State& state,
                                                                     std::string thread_id, fs::path worktree) {
  if (!state.app_browser.settings().enabled) co_return std::nullopt;
  auto ensured = co_await state.thread_browsers.ensure(std::move(thread_id), std::move(worktree));
  if (!ensured) {
    os::logger("agent::browser")
        ->warn("The agent browser could not start: {} The agent runs without it.", ensured.error().message());
    co_return std::nullopt;
  }
  co_return std::move(*ensured);
}

}  // namespace

awaitable<std::expected<adapter::Launched, AgentError>> SessionLauncher::launch(adapter::LaunchRequest request) const {
  if (state_->helpers.closing()) co_return agent::fail(std::string(closing_text));
  auto instance = state_->registry.instance(request.instance_id);
  if (!instance) co_return agent::fail(std::move(instance.error()));

  SpawnCallback register_helper = [helpers = state_->helpers](std::uint32_t group) { helpers.register_helper(group); };
  auto resolved = co_await resolved_instance(std::move(*instance), std::move(register_helper));

  // The chat browser is the first tool server.
  std::vector<browser::McpServerSpec> servers;
  auto chat_browser = co_await chat_browser_server(*state_, request.thread_id, request.worktree);
  if (chat_browser) servers.push_back(std::move(*chat_browser));
  auto links = co_await links_server(request.thread_id, request.worktree);
  if (links) servers.push_back(std::move(*links));

  const fs::path root = state_->data_dir / "agent";
  auto screenshots = attachments::artifact_dir(root, request.thread_id);
  auto uploads = attachments::thread_dir(root, request.thread_id);
  if (!screenshots || !uploads) co_return agent::fail(std::string("The thread id is not valid."));

  StartRequest start{.instance = std::move(resolved),
                     .worktree = std::move(request.worktree),
                     .on_kill_handle = std::move(request.on_kill_handle),
                     .selection = std::move(request.selection),
                     .tool_servers = std::move(servers),
                     .resume = std::move(request.resume),
                     .mode = request.mode,
                     .screenshot_dir = std::move(*screenshots),
                     .attachment_dir = std::move(*uploads)};
  auto started = co_await this->start(std::move(start));
  co_return started;
}

awaitable<std::expected<std::uint16_t, AgentError>> SessionLauncher::ensure_links_server() const {
  std::shared_ptr<links::ThreadLinks> links;
  {
    std::lock_guard lock(state_->links_mutex);
    links = state_->thread_links;
  }
  if (!links) co_return agent::fail(std::string("The links server is not available."));
  if (!state_->options.start_links_server)
    co_return agent::fail(std::string("The links server is not part of this build."));
  auto port = co_await state_->options.start_links_server(std::move(links));
  co_return port;
}

void SessionLauncher::set_thread_links(std::shared_ptr<links::ThreadLinks> links) const {
  std::lock_guard lock(state_->links_mutex);
  state_->thread_links = std::move(links);
}

std::optional<SessionLauncher::LinksSession> SessionLauncher::links_session(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  // Every record is compared, a match or not, so the time taken tells nothing of where it is.
  std::optional<LinksSession> found;
  std::lock_guard lock(state_->links_mutex);
  for (const auto& [thread, entry] : state_->links_sessions)
    if (same_secret(entry.token, token) && !found) found = LinksSession{thread, entry.worktree};
  return found;
}

awaitable<std::optional<browser::McpServerSpec>> SessionLauncher::links_server(std::string thread_id, fs::path worktree) const {
  auto log = os::logger("agent::links");
  auto port = co_await ensure_links_server();
  if (!port) {
    log->warn("vantrel links server not started: {}", port.error().message());
    co_return std::nullopt;
  }
  std::expected<fs::path, AgentError> bun = agent::fail(std::string(browser::tools_missing_text));
  if (state_->options.tool_runtime)
    bun = state_->options.tool_runtime();
  else if (auto own = state_->app_browser.tool_runtime())
    bun = std::move(*own);
  if (!bun) {
    log->warn("vantrel links server needs Node.js: {}", bun.error().message());
    co_return std::nullopt;
  }
  auto script = state_->options.write_links_script
                    ? state_->options.write_links_script(state_->data_dir)
                    : agent::fail(std::string("The links script could not be written."));
  if (!script) {
    log->warn("{}", script.error().message());
    co_return std::nullopt;
  }

  auto token = new_token();
  if (!token) {
    log->warn("vantrel links server: no random token could be made.");
    co_return std::nullopt;
  }
  const fs::path folder = links_token_dir(state_->data_dir);
  const fs::path token_file = folder / attachments::safe_id(thread_id);
  if (auto made = os::create_private_dir(folder); !made) {
    log->warn("vantrel links server: {}", made.error().message());
    co_return std::nullopt;
  }
  if (auto written = os::write_atomic(token_file, *token, 0600); !written) {
    log->warn("vantrel links server: {}", written.error().message());
    co_return std::nullopt;
  }
  {
    std::lock_guard lock(state_->links_mutex);
    state_->links_sessions.insert_or_assign(thread_id, LinksEntry{std::move(*token), std::move(worktree)});
  }

  browser::McpServerSpec server{.name = "vantrel", .command = path_text(*bun), .args = {path_text(*script)}};
  server.env.emplace_back("DO_NOT_TRACK", "1");
  server.env.emplace_back("VANTREL_LINKS_URL", "http://127.0.0.1:" + std::to_string(*port));
  server.env.emplace_back("VANTREL_LINKS_TOKEN_FILE", path_text(token_file));
  // The device tools ride on the links server, for sessions that may use simulators now.
  auto offering = state_->devices.agent_tools_available();
  const bool device_tools = co_await std::move(offering);
  if (device_tools) server.env.emplace_back("VANTREL_DEVICE_TOOLS", "1");
  co_return server;
}

awaitable<void> SessionLauncher::stop_worktree(fs::path worktree) const {
  for (auto& thread_id : state_->thread_browsers.threads_in(worktree)) co_await stop_thread_browser(std::move(thread_id));
  auto sessions = state_->helpers.stop_probes_in(worktree);
  for (const auto& session : sessions) co_await session.stop();
}

awaitable<void> SessionLauncher::stop_thread_browser(std::string thread_id) const {
  // The device views and the device its agent holds go with the thread's browser, and so do its
  // page views.
  state_->devices.close_thread(thread_id);
  state_->views.close_thread(thread_id);
  co_await state_->thread_browsers.stop(std::move(thread_id));
}

awaitable<std::string> SessionLauncher::request_target_context(fs::path worktree) const {
  auto block = co_await guidance::request_target_context(state_->runtime, state_->data_dir, std::move(worktree));
  co_return block;
}

}  // namespace agent::services
