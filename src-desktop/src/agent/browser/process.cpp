// Starting, adopting, probing, reporting and stopping the agent browser.
//
// `ensure` and `stop` hold the shared start lock throughout, so they never overlap with one
// another on any manager. The launched browser's leader is never reaped while it is recorded:
// every group signal goes out while its id is still the leader's own.

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include <csignal>
#include <system_error>

#include "agent/browser/state.hpp"
#include "agent/cdp/cdp.hpp"
#include "base/text.hpp"
#include "os/files.hpp"
#include "runtime/runtime.hpp"

namespace agent::browser {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

using Clock = std::chrono::steady_clock;

// How often `leader_ended` checks the child; a one-second limit means about fifty checks.
constexpr auto leader_poll = std::chrono::milliseconds(20);

std::string path_text(const fs::path& path) { return base::lossy_utf8(path.native()); }

std::unexpected<BrowserError> failure(std::string text) { return std::unexpected(BrowserError{std::move(text)}); }

std::string version_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/json/version"; }

// Waits, polling, until the child has ended, without reaping it; false when `limit` passed first.
awaitable<bool> leader_ended(const os::Child& child, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto ended = child.has_ended();
    // When the child's state cannot be learned, it counts as ended, so the wait never spins on a
    // child it cannot query.
    if (!ended || *ended) co_return true;
    if (Clock::now() >= deadline) co_return false;
    co_await runtime::sleep(leader_poll);
  }
}

// Ends what is left of a launched browser's group and reaps its leader: the group is killed while
// the leader is unreaped (before and, if the leader ends within `limit`, after its end), and only
// then is the leader reaped. A leader that does not end in time is killed with its group and left
// to the process-wide reaper.
awaitable<std::optional<os::ExitStatus>> end_launched(os::Child& child, std::chrono::milliseconds limit,
                                                      bool kill_first) {
  // Used on a startup timeout, when the leader is still running and must be made to end before the
  // wait can succeed.
  if (kill_first) (void)child.kill_group(SIGKILL);
  const bool ended = co_await leader_ended(child, limit);
  (void)child.kill_group(SIGKILL);
  // Only a leader seen to end is reaped here. On a timeout no status is given, even though the
  // group was killed.
  if (!ended) co_return std::nullopt;
  // A failed `try_wait`, or one that finds nothing to reap, gives none instead of a status.
  auto reaped = child.try_wait();
  if (!reaped || !*reaped) co_return std::nullopt;
  co_return **reaped;
}

// The browser-level DevTools address that "/json/version" gives.
std::optional<std::string> socket_url(const http::Client& client, std::uint16_t port,
                                      std::chrono::milliseconds limit) {
  // `limit` bounds the request itself, so the blocking job that runs this cannot outlast it by
  // much.
  http::Request request{.url = version_url(port), .timeout = limit};
  auto answer = client.send(request);
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  boost::system::error_code ec;
  const auto body = boost::json::parse(answer->body, ec);
  // Any body that is not an object with a text "webSocketDebuggerUrl" gives none.
  if (ec || !body.is_object()) return std::nullopt;
  const auto* url = body.as_object().if_contains("webSocketDebuggerUrl");
  if (!url || !url->is_string()) return std::nullopt;
  return std::string(url->as_string());
}

// "Browser.close" over the DevTools connection; the outcome does not matter to the caller.
awaitable<void> close_over_protocol(runtime::Runtime& runtime, std::uint16_t port, std::chrono::milliseconds limit) {
  // `socket_url` blocks, so it runs on the blocking pool with a client of its own.
  auto job = [port, limit] { return socket_url(http::Client(), port, limit); };
  auto op = runtime.spawn_blocking(std::move(job));
  auto found = co_await std::move(op);
  if (!found || !*found) co_return;
  auto connected = co_await cdp::Cdp::connect(std::move(**found));
  if (!connected) co_return;
  // The answer is ignored: `stop` finds out afterwards, by probing the port, whether the browser
  // really went away.
  auto closed = co_await (*connected)->call("Browser.close", boost::json::object());
  (void)closed;
}

// The tool runtime runs the tools' entry script, pointed at the browser's debugging port on
// 127.0.0.1. The environment is `runtime_env()` plus one variable that turns off the tools' update
// checks.
McpServerSpec tools_server(const fs::path& tool_runtime, const fs::path& entry, std::uint16_t port) {
  McpServerSpec server{.name = "browser",
                       .command = path_text(tool_runtime),
                       .args = {path_text(entry), "--browserUrl", "http://127.0.0.1:" + std::to_string(port),
                                "--no-usage-statistics", "--no-performance-crux"}};
  server.env = runtime_env();
  server.env.emplace_back("CHROME_DEVTOOLS_MCP_NO_UPDATE_CHECKS", "1");
  return server;
}

}  // namespace

awaitable<bool> Browser::alive(std::uint16_t port) const {
  // Only the status matters: any 2xx answer from "/json/version" means the browser is alive.
  http::Request request{.url = version_url(port), .read_body = [](long) { return false; }};
  // The client is captured by value, so the blocking job holds its own copy and does not reach
  // into `state_` from another thread.
  auto job = [client = state_->client, request = std::move(request)] {
    auto answer = client.send(request);
    return answer.has_value() && answer->status >= 200 && answer->status <= 299;
  };
  auto op = state_->runtime->spawn_blocking(std::move(job));
  auto answered = co_await std::move(op);
  // A blocking job that failed counts as not alive.
  co_return answered.has_value() && *answered;
}

// Under the start lock: the recorded browser while it answers, else the one the profile's port
// file names while it answers (adopted), else a new one.
struct Browser::Starter {
  const Browser& browser;
  fs::path executable;

  State& state() const { return *browser.state_; }

  // `replaced` is declared before `lock`, so it is destroyed after the lock is released: the old
  // `Running` never ends under the mutex.
  void record(Running running) const {
    std::optional<Running> replaced;
    std::lock_guard lock(state().mutex);
    replaced = std::exchange(state().running, std::move(running));
  }

  // A recorded browser that no longer answers is forgotten here, so that neither `port()` nor a
  // later call keeps returning its port.
  awaitable<std::optional<std::uint16_t>> recorded_alive() const {
    const auto port = browser.port();
    if (!port) co_return std::nullopt;
    const bool answers = co_await browser.alive(*port);
    if (answers) co_return *port;
    browser.forget();
    co_return std::nullopt;
  }

  // A browser that an earlier run left on this profile. It is recorded with no child and group 0,
  // so `stop` can reach it only through the listener search in `signal_browser`.
  awaitable<std::optional<std::uint16_t>> adopted(const fs::path& port_file, const fs::path& profile) const {
    auto text = os::read_file(port_file);
    if (!text || !*text) co_return std::nullopt;
    const auto port = parse_port_file(**text);
    if (!port) co_return std::nullopt;
    const bool answers = co_await browser.alive(*port);
    if (!answers) co_return std::nullopt;
    record(Running{.executable = executable, .profile = profile, .process_group = 0, .port = *port});
    co_return *port;
  }

  awaitable<std::expected<std::uint16_t, BrowserError>> launched(const fs::path& port_file,
                                                                  const fs::path& profile) const {
    std::error_code ignored;
    // A stale port file is removed first, so the polling below reads only the port that this
    // launch writes.
    fs::remove(port_file, ignored);
    os::Command command(executable.string());
    // The child leads its own process group, which lets `end_launched` and `signal_browser` kill
    // its helpers through that group.
    command.args(launch_args(profile)).args(state().extra_args).own_process_group();
    command.std_in(os::Stdio::Null).std_out(os::Stdio::Null).std_err(os::Stdio::Null);
    auto spawned = command.spawn();
    if (!spawned) co_return failure("The browser could not start: " + spawned.error().message());
    os::Child child = std::move(*spawned);

    const auto deadline = Clock::now() + state().timings.start_limit;
    for (;;) {
      // An early exit is checked before the port file. The child is reaped without a first kill,
      // and its exit status goes into the error text.
      if (auto ended = child.has_ended(); ended && *ended) {
        auto status = co_await end_launched(child, state().timings.leader_exit_limit, false);
        co_return failure("The browser exited during startup (" +
                          (status ? status->text() : std::string("status unknown")) + ").");
      }
      if (auto text = os::read_file(port_file); text && *text) {
        if (auto port = parse_port_file(**text)) {
          // The group id is the child's pid, because `own_process_group` made the child its
          // group's leader.
          const auto group = static_cast<std::uint32_t>(child.pid());
          record(Running{.child = std::move(child),
                         .executable = executable,
                         .profile = profile,
                         .process_group = group,
                         .port = *port});
          co_return *port;
        }
      }
      // On a timeout the group is killed first; only then does `end_launched` wait for the leader
      // and reap it.
      if (Clock::now() >= deadline) {
        co_await end_launched(child, state().timings.leader_exit_limit, true);
        co_return failure("The browser did not open its debugging port in time.");
      }
      co_await runtime::sleep(state().timings.port_poll);
    }
  }

  // Checks in order: the recorded browser, then one adopted from the port file, then a new launch.
  // The profile folder is made before either of the last two needs its "DevToolsActivePort".
  awaitable<std::expected<std::uint16_t, BrowserError>> port() const {
    auto recorded = co_await recorded_alive();
    if (recorded) co_return *recorded;
    const fs::path profile = browser.profile_dir();
    std::error_code ec;
    fs::create_directories(profile, ec);
    if (ec) co_return failure(ec.message());
    const fs::path port_file = profile / "DevToolsActivePort";
    auto adopted_port = co_await adopted(port_file, profile);
    if (adopted_port) co_return *adopted_port;
    auto started = co_await launched(port_file, profile);
    co_return started;
  }
};

// The mutex is taken only after `ensure_inner` has finished, so it is never held across a wait. A
// success clears `last_error` and a failure replaces it; `status` reports it as its message.
awaitable<std::expected<McpServerSpec, BrowserError>> Browser::ensure() const {
  auto outcome = co_await ensure_inner();
  std::lock_guard lock(state_->mutex);
  if (outcome)
    state_->last_error.reset();
  else
    state_->last_error = outcome.error().text;
  co_return outcome;
}

// The executable, tool runtime and tools entry are checked before the start lock is taken, so
// missing files fail at once, without waiting behind another start or stop.
awaitable<std::expected<McpServerSpec, BrowserError>> Browser::ensure_inner() const {
  auto executable = find_executable(settings(), application_roots());
  if (!executable) co_return failure(std::string(no_browser_text));
  auto runtime_path = tool_runtime();
  if (!runtime_path) co_return std::unexpected(runtime_path.error());
  auto entry = tools_entry();
  if (!entry) co_return failure(std::string(tools_missing_text));

  // Held until the coroutine returns, covering the whole of `starter.port()`.
  auto guard = co_await state_->start_lock->lock();
  const Starter starter{*this, std::move(*executable)};
  auto port = co_await starter.port();
  if (!port) co_return std::unexpected(port.error());
  co_return tools_server(*runtime_path, *entry, *port);
}

// The port and last error are copied under the mutex, and the probe runs after the mutex is
// released. The phase is running only when the recorded port answers; otherwise it is ready or
// unavailable, depending on whether an executable was found.
awaitable<model::AgentBrowserStatus> Browser::status() const {
  model::AgentBrowserStatus status;
  status.settings = settings();
  const auto executable = find_executable(status.settings, application_roots());
  status.tools = std::string("chrome-devtools-mcp ") + std::string(tools_version) + ", Node.js " +
                 state_->resources.tool_runtime_version;
  status.tools_installed = tools_entry().has_value() && tool_runtime().has_value();
  std::optional<std::uint16_t> port;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running) port = state_->running->port;
    status.message = state_->last_error;
  }
  bool answers = false;
  if (port) answers = co_await alive(*port);
  if (answers) {
    status.phase = model::AgentBrowserPhase::running;
    status.port = port;
  } else {
    status.phase = executable ? model::AgentBrowserPhase::ready : model::AgentBrowserPhase::unavailable;
  }
  if (executable) status.executable = path_text(*executable);
  co_return status;
}

// The record is taken out before any waiting, so other calls see no browser at once. The browser
// is then asked to close over the protocol, watched for up to `exit_probes` probes, sent SIGTERM
// if it still answers, and after `term_grace` sent SIGKILL.
awaitable<void> Browser::stop() const {
  auto guard = co_await state_->start_lock->lock();
  std::optional<Running> running;
  {
    std::lock_guard lock(state_->mutex);
    running = std::exchange(state_->running, std::nullopt);
  }
  if (!running) co_return;
  const Timings& timings = state_->timings;

  auto closing = close_over_protocol(*state_->runtime, running->port, timings.close_limit);
  // `close_limit` bounds the whole close, and the version request inside it has the same limit.
  co_await runtime::timeout(std::move(closing), timings.close_limit);
  for (int probe = 0; probe < timings.exit_probes; ++probe) {
    const bool answers = co_await alive(running->port);
    if (!answers) break;
    co_await runtime::sleep(timings.exit_probe_interval);
  }
  const bool still = co_await alive(running->port);
  if (still) {
    signal_browser(*running, SIGTERM);
    co_await runtime::sleep(timings.term_grace);
    const bool stubborn = co_await alive(running->port);
    if (stubborn) signal_browser(*running, SIGKILL);
  }
  // Only a launched browser has a child to reap; an adopted one was never this process's child.
  if (running->child) co_await end_launched(*running->child, timings.leader_exit_limit, false);
}

}  // namespace agent::browser
