/*
 * Runs the loopback HTTP server that the session tool script calls, started once per process on
 * first need. attach stores the agent services (weakly), the HTTP client and the forge settings.
 * ensure, reached through the callback plug_into installs, binds a port, spawns the serving
 * coroutine and caches the port. Every request copies a Context out of the shared State under its
 * mutex, resolves its bearer token to a session, and runs its route inside guarded.
 */
#include "agent/links_server/server.hpp"

#include <array>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include "agent/error/error.hpp"
#include "agent/links_server/authorization.hpp"
#include "agent/links_server/routes.hpp"
#include "agent/links_server/script.hpp"
#include "agent/services/agent_services.hpp"
#include "http/server/json_body.hpp"
#include "http/server/routes.hpp"
#include "http/server/server.hpp"
#include "runtime/runtime.hpp"

namespace agent::links_server {

using boost::asio::awaitable;

// Shared by every copy of LinksServer and by every route handler through shared_ptr. The fields
// after mutex are written only in attach and ensure, and read only in context(), all under that
// mutex.
struct LinksServer::State {
  State(runtime::Runtime& runtime, ServerTimings timings) : runtime(runtime), timings(timings) {}

  runtime::Runtime& runtime;
  ServerTimings timings;

  std::mutex mutex;
  bool attached = false;
  // Weak, so this server does not keep the agent services alive. Once they are gone, context()
  // gives null agents and an empty data_dir, and every request answers 401.
  std::weak_ptr<const services::AgentServices> agents;
  std::shared_ptr<const http::Client> http;
  forge::Settings forges;
  std::shared_ptr<links::ThreadLinks> links;
  // Set once ensure has bound and spawned. While it is set, ensure returns it without binding
  // again.
  std::optional<std::uint16_t> port;

  // What one request works with, copied out under the lock.
  Context context() {
    std::lock_guard lock(mutex);
    // Each shared_ptr is copied, so a request keeps the services, client and links it started with
    // even if attach replaces them meanwhile.
    auto held = agents.lock();
    std::filesystem::path data_dir = held ? held->data_dir : std::filesystem::path();
    return Context{.agents = std::move(held), .data_dir = std::move(data_dir), .links = links, .http = http,
                   .forges = forges, .runtime = &runtime};
  }
};

namespace {

using http::server::Exchange;
using http::server::Params;

constexpr std::size_t default_body_limit = 2 * 1024 * 1024;
// The HTML routes take twice the default body limit, 4 MiB against 2 MiB, since their bodies carry
// whole pages.
constexpr std::size_t html_body_limit = 4 * 1024 * 1024;
constexpr std::string_view invalid_token_text = "The session token is not valid.";

http::server::Response response_of(const Reply& reply) {
  http::server::Response response{.status = reply.status};
  // A Reply with an empty body goes out with no Content-Type header at all.
  if (!reply.body.empty()) response.headers.push_back({"Content-Type", std::string(reply.content_type)});
  response.body = reply.body;
  return response;
}

std::optional<std::string_view> header(const http::server::Request& request, std::string_view name) {
  const auto* value = request.header(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(*value);
}

// Yields no session when bearer_token finds no token, when the services are detached, or when the
// launcher knows no session for the token. Both callers answer each of these with 401.
std::optional<Session> session_of(const Context& context, const http::server::Request& request) {
  const auto token = bearer_token(header(request, "Authorization"));
  if (!token || !context.agents) return std::nullopt;
  auto found = context.agents->launcher.links_session(*token);
  if (!found) return std::nullopt;
  return Session{std::move(found->thread_id), std::move(found->worktree)};
}

// The route's own work has no read limit (a preview may take its 20 seconds); a route that fails
// by throwing answers 500.
template <class Work>
awaitable<http::server::Response> guarded(Work work) {
  try {
    auto reply = co_await work();
    co_return response_of(reply);
  } catch (const std::exception& e) {
    // For example, a route throwing std::runtime_error("disk full") answers 500 with {"error":"The
    // links server failed: disk full"}. Exceptions not derived from std::exception are not caught
    // here.
    co_return response_of(failure(500, std::string("The links server failed: ") + e.what()));
  }
}

template <class Body, awaitable<Reply> (*work)(const Context&, Session, Body)>
http::server::RouteHandler with_body(std::shared_ptr<LinksServer::State> state, std::size_t limit) {
  // The steps run in a fixed order: read the body within the limit, parse it into Body, then
  // authenticate. An oversized or malformed body is therefore refused before the token is looked
  // at.
  return [state, limit](Exchange& exchange, const Params&) -> awaitable<http::server::Response> {
    auto text = co_await http::server::read_json(exchange, limit);
    // read_json's error is already a whole response and is returned unchanged.
    if (!text) co_return std::move(text.error());
    auto body = read_body<Body>(*text);
    if (!body) co_return http::server::unprocessable(body.error());
    auto context = state->context();
    auto session = session_of(context, exchange.request());
    if (!session) co_return response_of(failure(401, invalid_token_text));
    // run captures context, session and body by reference. guarded awaits it to completion before
    // this coroutine returns, so they outlive the route's work.
    const auto run = [&]() { return work(context, std::move(*session), std::move(*body)); };
    auto response = co_await guarded(run);
    co_return response;
  };
}

template <awaitable<Reply> (*work)(const Context&, Session)>
http::server::RouteHandler without_body(std::shared_ptr<LinksServer::State> state) {
  // GET routes have no body, so authentication is their first step.
  return [state](Exchange& exchange, const Params&) -> awaitable<http::server::Response> {
    auto context = state->context();
    auto session = session_of(context, exchange.request());
    if (!session) co_return response_of(failure(401, invalid_token_text));
    const auto run = [&]() { return work(context, std::move(*session)); };
    auto response = co_await guarded(run);
    co_return response;
  };
}

// Each method and path here matches one tool entry of the built-in script. The device routes are
// registered whether or not the script offers its device tools.
std::shared_ptr<const http::server::Routes> routes_of(const std::shared_ptr<LinksServer::State>& state) {
  auto routes = std::make_shared<http::server::Routes>();
  routes->add("POST", "/link", with_body<LinkBody, &link>(state, default_body_limit))
      .add("POST", "/unlink", with_body<UnlinkBody, &unlink>(state, default_body_limit))
      .add("GET", "/list", without_body<&list>(state))
      .add("POST", "/html/render", with_body<RenderBody, &render>(state, html_body_limit))
      .add("POST", "/html/preview", with_body<PreviewBody, &preview>(state, html_body_limit))
      .add("GET", "/device/list", without_body<&device_list>(state))
      .add("POST", "/device/open", with_body<DeviceBody, &device_open>(state, default_body_limit))
      .add("POST", "/device/screenshot", with_body<DeviceBody, &device_screenshot>(state, default_body_limit))
      .add("POST", "/device/close", with_body<DeviceBody, &device_close>(state, default_body_limit));
  return routes;
}

awaitable<void> serve_links(int fd, std::shared_ptr<LinksServer::State> state) {
  auto routes = routes_of(state);
  http::server::Handler handler = [routes](Exchange& exchange) { return routes->dispatch(exchange); };
  // A slow or silent client holds nothing for long; the server has no bound on connections of its
  // own (only agent sessions of this machine know its port) and serves until the runtime stops.
  const auto read = state->timings.request_read;
  // Every phase of a connection (headers, body, idle wait, write) gets the same request_read
  // timeout.
  const http::server::Limits limits{.header_time = read, .body_time = read, .idle = read, .write_time = read,
                                    .max_connections = 0};
  // never is never set, so serve has no stop signal of its own, and its result is discarded.
  const runtime::Watch<bool> never(false);
  (void)co_await http::server::serve(fd, std::move(handler), limits, never);
}

}  // namespace

LinksServer::LinksServer(runtime::Runtime& runtime, ServerTimings timings)
    : state_(std::make_shared<State>(runtime, timings)) {}

// Must come before ensure, which refuses with "not available" until attached. Calling it again
// replaces the services, client and forges for later requests, while requests in flight keep the
// Context they copied.
void LinksServer::attach(std::weak_ptr<const services::AgentServices> agents, std::shared_ptr<const http::Client> http,
                         forge::Settings forges) const {
  std::lock_guard lock(state_->mutex);
  state_->agents = std::move(agents);
  state_->http = std::move(http);
  state_->forges = std::move(forges);
  state_->attached = true;
}

std::expected<std::uint16_t, std::string> LinksServer::ensure(std::shared_ptr<links::ThreadLinks> links) const {
  // Held across bind and spawn: concurrent launches start exactly one server.
  std::lock_guard lock(state_->mutex);
  // A later call returns the first port and drops its own links argument.
  if (state_->port) return *state_->port;
  if (!state_->attached) return std::unexpected(std::string("The links server is not available."));

  // Port 0 leaves the choice to the system, and local_port then reads back the port actually
  // bound.
  auto bound = http::server::bind_listener("127.0.0.1", 0);
  if (!bound) {
    // Only a failure at the non-blocking step is reported as a configuration problem. A failure at
    // any other step reads as no free port.
    if (bound.error().step == http::server::BindError::Step::non_blocking)
      return std::unexpected(std::string("the listener could not be configured"));
    return std::unexpected(std::string("no loopback port is free"));
  }
  const auto port = http::server::local_port(*bound);
  if (!port) {
    ::close(*bound);
    return std::unexpected(std::string("the listener has no address"));
  }

  // links is stored before the spawn, so the first request already sees it.
  state_->links = std::move(links);
  // The serving coroutine holds State by shared_ptr and keeps it alive beyond this LinksServer.
  // The port is recorded only after the spawn, still under the lock.
  state_->runtime.spawn(serve_links(*bound, state_));
  state_->port = *port;
  return *port;
}

void LinksServer::plug_into(services::AgentServicesOptions& options) const {
  // Both callbacks turn string errors into AgentError through agent::fail. This one captures a
  // copy of the server, so the options keep its State alive for as long as they hold the callback.
  options.start_links_server =
      [server = *this](std::shared_ptr<links::ThreadLinks> links) -> awaitable<std::expected<std::uint16_t, AgentError>> {
    auto port = server.ensure(std::move(links));
    if (!port) co_return agent::fail(std::move(port.error()));
    co_return *port;
  };
  options.write_links_script = [](const std::filesystem::path& data_dir) -> std::expected<std::filesystem::path, AgentError> {
    auto written = write_script(data_dir);
    if (!written) return agent::fail(std::move(written.error()));
    return std::move(*written);
  };
}

}  // namespace agent::links_server
