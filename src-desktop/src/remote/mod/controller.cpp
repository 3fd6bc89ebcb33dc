/*
 * Starts, stops and reports a single remote HTTP server for the application. start() checks the
 * address, port and embedded page, obtains the token and the gate, binds the listener, builds the
 * page and server data, and spawns server_task before recording a Running record. Dropping that
 * record stops the gate and sends on a oneshot; relay_shutdown turns that into the stop watch that
 * serve() observes. Every public method takes Core::mutex. server_task holds the core only weakly
 * so that a failed serve can drop its own run's record, and a shared task counter plus the
 * recorded socket pools let wound_down() tell when every run has ended.
 */
#include "remote/mod/controller.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "forge/settings.hpp"
#include "os/log.hpp"
#include "remote/mod/pages.hpp"
#include "remote/mod/router.hpp"
#include "remote/mod/server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "shell/app.hpp"

namespace remote {

using boost::asio::awaitable;
using Shutdown = runtime::Oneshot<bool>;

namespace {

// The record of a running server. Dropping it stops the gate, then fires the shutdown.
struct Running {
  // Optional so that the destructor can move the sender out and send through it exactly once.
  std::optional<Shutdown::Sender> shutdown;
  model::RemoteConfig config;
  std::shared_ptr<auth::Access> access;

  Running(Shutdown::Sender sender, model::RemoteConfig running_config, std::shared_ptr<auth::Access> gate)
      : shutdown(std::move(sender)), config(std::move(running_config)), access(std::move(gate)) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    // The gate is stopped before the shutdown fires.
    if (access) access->stop();
    if (shutdown) {
      auto sender = std::move(*shutdown);
      shutdown.reset();
      (void)sender.send(true);  // a receiver already gone is no matter
    }
  }
};

// A literal IPv4 address, else a literal IPv6 address, the whole text: no names, no zones, no blanks.
bool literal_address(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  // inet_pton answers 1 only when the entire text is a valid literal, so a name such as
  // "localhost" or text with trailing blanks fails both parses.
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool loopback(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool page_present(const shell::App& app) {
  const auto& resolve = app.context().assets;
  if (!resolve) return false;
  const auto found = resolve(remote_page_key);
  // The resolver may substitute a fallback page, so the returned key must equal the requested one
  // exactly.
  return found && found->key == remote_page_key;
}

}  // namespace

struct RemoteAccess::Core {
  explicit Core(RemoteOptions given) : options(std::move(given)) {}
  const RemoteOptions options;
  mutable std::mutex mutex;
  std::unique_ptr<Running> running;
  // Server tasks that have not ended, and the socket pools of every run (a pool is whole again
  // once its sessions have ended).
  std::shared_ptr<std::atomic<std::size_t>> tasks = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<runtime::Semaphore> socket_pools;

  // Takes the record out and drops it, still under the lock.
  void stop_locked() {
    // The record is moved out first, so `running` is already null while its destructor stops the
    // gate and fires the shutdown.
    auto ended = std::move(running);
    ended.reset();
  }
};

namespace {

// Fires `stop` once the controller's shutdown fires or its sender goes.
awaitable<void> relay_shutdown(Shutdown::Receiver receiver, runtime::Watch<bool> stop) {
  (void)co_await receiver.receive();
  stop.set(true);
}

// Counts a server task out when it ends, however it ends.
struct TaskCount {
  std::shared_ptr<std::atomic<std::size_t>> tasks;
  // The decrement sits in a destructor so that the count drops however the task ends.
  ~TaskCount() { --*tasks; }
};

awaitable<void> server_task(Server server, Shutdown::Receiver shutdown, int fd, http::server::Limits limits,
                            std::weak_ptr<RemoteAccess::Core> controller,
                            std::shared_ptr<std::atomic<std::size_t>> tasks) {
  // Declared first so that it is destroyed last, after serving and the controller update.
  const TaskCount counted{std::move(tasks)};
  runtime::Watch<bool> stop(false);
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, relay_shutdown(std::move(shutdown), stop), boost::asio::detached);
  // The gate pointer identifies this run's record later.
  auto gate = server.access;
  auto handler = router(server);
  auto served = co_await http::server::serve(fd, std::move(handler), limits, stop);
  // A serve that ends without an error leaves the controller untouched.
  if (served) co_return;
  os::logger("remote")->warn("the remote server stopped serving: {}", served.error());
  // The run is over: the controller must not show it as running (unless it runs another by now).
  if (auto core = controller.lock()) {
    std::lock_guard lock(core->mutex);
    // The gate comparison keeps a failing old task from dropping the record of a newer run.
    if (core->running && core->running->access == gate) core->stop_locked();
  }
}

}  // namespace

RemoteAccess::RemoteAccess(RemoteOptions options) : core_(std::make_shared<Core>(std::move(options))) {}

// Stops any running server; the spawned task may still be winding down afterwards.
RemoteAccess::~RemoteAccess() { stop(); }

std::expected<model::RemoteStarted, std::string> RemoteAccess::start(const shell::App& app, model::RemoteConfig config) {
  std::lock_guard lock(core_->mutex);
  // Every check below runs under the lock. A port of 0 is refused, while any other 16-bit value
  // passes.
  if (core_->running) return std::unexpected(std::string(running_text));
  if (!literal_address(config.host)) return std::unexpected(std::string(bind_address_text));
  if (config.port == 0) return std::unexpected(std::string(port_text));
  if (!page_present(app)) return std::unexpected(std::string(page_missing_text));
  auto token = core_->options.access.secret();
  if (!token) return std::unexpected(std::move(token.error()));
  auto gate = auth::Access::create(config.origins, *token, core_->options.access);
  if (!gate) return std::unexpected(std::move(gate.error()));
  // The gate normalizes the origins, and the status returned and recorded shows that normalized
  // list.
  config.origins = (*gate)->origins();

  auto bound = http::server::bind_listener(config.host, config.port);
  if (!bound) {
    // A failure at the non-blocking step gives the start message; every other bind failure gives
    // the listen message.
    if (bound.error().step == http::server::BindError::Step::non_blocking)
      return std::unexpected(std::string(start_text));
    return std::unexpected(std::string(listen_text));
  }
  // An empty origin list also counts as only http.
  const bool only_http = std::none_of(config.origins.begin(), config.origins.end(),
                                      [](const std::string& origin) { return origin.starts_with("https://"); });
  if (!loopback(config.host) && only_http)
    os::logger("remote")->warn(
        "remote access listens beyond this machine with only http origins: sign-ins and sessions cross the "
        "network unencrypted");

  auto [sender, receiver] = Shutdown::make();
  const auto& options = core_->options;
  // The option callbacks are read at each start; when a callback is absent, the default avatar
  // hosts and an empty page lookup are used.
  auto pages = std::make_shared<Pages>(Pages{
      .assets = app.context().assets,
      .origins = config.origins,
      .avatar_origins = options.avatar_origins ? options.avatar_origins(app) : avatar_origins(forge::Settings{}),
      .render_pages = options.render_pages ? options.render_pages(app) : window::render::PageLookup{}});
  Server server{.app = app,
                .access = *gate,
                .route = options.route,
                .release = options.release,
                .pages = std::move(pages)};
  // Kept after the run ends, so wound_down() can wait for that run's sessions.
  core_->socket_pools.push_back(server.sockets);
  // Incremented before the spawn, so wound_down() never sees zero while a task is about to start.
  ++*core_->tasks;
  app.runtime().spawn(
      server_task(std::move(server), std::move(receiver), *bound, core_->options.limits, core_, core_->tasks));
  // Because the task needs the same mutex to drop a record, a task that fails at once waits until
  // this record exists and then drops it.
  core_->running = std::make_unique<Running>(std::move(sender), config, *gate);
  return model::RemoteStarted{.status = model::RemoteStatus{.running = true, .config = std::move(config)},
                              .token = std::move(*token)};
}

void RemoteAccess::stop() {
  std::lock_guard lock(core_->mutex);
  core_->stop_locked();
}

model::RemoteStatus RemoteAccess::status() const {
  std::lock_guard lock(core_->mutex);
  if (!core_->running) return model::RemoteStatus{.running = false, .config = std::nullopt};
  return model::RemoteStatus{.running = true, .config = core_->running->config};
}

std::expected<model::RemoteStarted, std::string> RemoteAccess::rotate() {
  std::lock_guard lock(core_->mutex);
  if (!core_->running) return std::unexpected(std::string(stopped_text));
  // The configuration is copied before rotating, because the answer reports the same running
  // status.
  model::RemoteStatus status{.running = true, .config = core_->running->config};
  auto token = core_->running->access->rotate();
  if (!token) return std::unexpected(std::string(auth::no_token_text));
  return model::RemoteStarted{.status = std::move(status), .token = std::move(*token)};
}

bool RemoteAccess::wound_down() const {
  std::lock_guard lock(core_->mutex);
  // Any task still running answers false; otherwise each pool must hold its full socket_permits.
  if (core_->tasks->load() != 0) return false;
  return std::all_of(core_->socket_pools.begin(), core_->socket_pools.end(),
                     [](const runtime::Semaphore& pool) { return pool.available() == socket_permits; });
}

bool RemoteAccess::running() const {
  std::lock_guard lock(core_->mutex);
  return core_->running != nullptr;
}

}  // namespace remote
