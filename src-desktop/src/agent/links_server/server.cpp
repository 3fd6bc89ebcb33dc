#include "agent/links_server/server.hpp"

#include <array>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "agent/error/error.hpp"
#include "agent/links_server/authorization.hpp"
#include "agent/links_server/routes.hpp"
#include "agent/links_server/script.hpp"
#include "agent/services/agent_services.hpp"
#include "base/text.hpp"
#include "runtime/runtime.hpp"

namespace agent::links_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::awaitable;
using asio::ip::tcp;

struct LinksServer::State {
  State(runtime::Runtime& runtime, ServerTimings timings) : runtime(runtime), timings(timings) {}

  runtime::Runtime& runtime;
  ServerTimings timings;

  std::mutex mutex;
  bool attached = false;
  std::weak_ptr<const services::AgentServices> agents;
  std::shared_ptr<const http::Client> http;
  forge::Settings forges;
  std::shared_ptr<links::ThreadLinks> links;
  std::optional<std::uint16_t> port;

  // What one request works with, copied out under the lock.
  Context context() {
    std::lock_guard lock(mutex);
    auto held = agents.lock();
    std::filesystem::path data_dir = held ? held->data_dir : std::filesystem::path();
    return Context{.agents = std::move(held), .data_dir = std::move(data_dir), .links = links, .http = http,
                   .forges = forges, .runtime = &runtime};
  }
};

namespace {

using Request = bhttp::request<bhttp::string_body>;

constexpr std::size_t default_body_limit = 2 * 1024 * 1024;
constexpr std::size_t html_body_limit = 4 * 1024 * 1024;
constexpr std::string_view invalid_token_text = "The session token is not valid.";

Reply plain(unsigned status, std::string text) {
  return Reply{.status = status, .body = std::move(text), .content_type = "text/plain; charset=utf-8"};
}

std::optional<std::string_view> header(const Request& request, bhttp::field field) {
  const auto found = request.find(field);
  if (found == request.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

std::optional<Session> session_of(const Context& context, const Request& request) {
  const auto token = bearer_token(header(request, bhttp::field::authorization));
  if (!token || !context.agents) return std::nullopt;
  auto found = context.agents->launcher.links_session(*token);
  if (!found) return std::nullopt;
  return Session{std::move(found->thread_id), std::move(found->worktree)};
}

// "application/json" or "application/<anything>+json", parameters and letter case aside.
bool json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string type = base::lower_ascii(base::trim_ascii(value->substr(0, value->find(';'))));
  if (type == "application/json") return true;
  return type.starts_with("application/") && type.ends_with("+json");
}

template <class Body, awaitable<Reply> (*work)(const Context&, Session, Body)>
awaitable<Reply> with_body(const Context& context, const Request& request) {
  if (auto json = check_json(request.body()); !json)
    co_return plain(400, "Failed to parse the request body as JSON: " + json.error());
  auto body = read_body<Body>(request.body());
  if (!body) co_return plain(422, "Failed to deserialize the JSON body into the target type: " + body.error());
  auto session = session_of(context, request);
  if (!session) co_return failure(401, invalid_token_text);
  auto reply = co_await work(context, std::move(*session), std::move(*body));
  co_return reply;
}

template <awaitable<Reply> (*work)(const Context&, Session)>
awaitable<Reply> without_body(const Context& context, const Request& request) {
  auto session = session_of(context, request);
  if (!session) co_return failure(401, invalid_token_text);
  auto reply = co_await work(context, std::move(*session));
  co_return reply;
}

struct Route {
  bhttp::verb method;
  std::string_view path;
  std::size_t body_limit;  // 0: the route reads no body
  awaitable<Reply> (*run)(const Context&, const Request&);
};

constexpr std::array routes{
    Route{bhttp::verb::post, "/link", default_body_limit, &with_body<LinkBody, &link>},
    Route{bhttp::verb::post, "/unlink", default_body_limit, &with_body<UnlinkBody, &unlink>},
    Route{bhttp::verb::get, "/list", 0, &without_body<&list>},
    Route{bhttp::verb::post, "/html/render", html_body_limit, &with_body<RenderBody, &render>},
    Route{bhttp::verb::post, "/html/preview", html_body_limit, &with_body<PreviewBody, &preview>},
    Route{bhttp::verb::get, "/device/list", 0, &without_body<&device_list>},
    Route{bhttp::verb::post, "/device/open", default_body_limit, &with_body<DeviceBody, &device_open>},
    Route{bhttp::verb::post, "/device/screenshot", default_body_limit, &with_body<DeviceBody, &device_screenshot>},
    Route{bhttp::verb::post, "/device/close", default_body_limit, &with_body<DeviceBody, &device_close>},
};

// The route of the path, and whether its method is the request's.
std::pair<const Route*, bool> find_route(const Request& request) {
  std::string_view target(request.target().data(), request.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  for (const auto& route : routes)
    if (route.path == path) return {&route, route.method == request.method()};
  return {nullptr, false};
}

// Errors of a request that reached us but is not HTTP we read: answered 400 before closing.
// Everything else (closed, reset, timed out) closes silently.
bool malformed(const boost::system::error_code& error) {
  return error.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         error != bhttp::error::end_of_stream && error != bhttp::error::partial_message;
}

awaitable<void> send(beast::tcp_stream& stream, const Reply& reply, unsigned version, bool keep_alive,
                     std::chrono::milliseconds limit) {
  bhttp::response<bhttp::string_body> response(static_cast<bhttp::status>(reply.status), version);
  if (!reply.body.empty()) response.set(bhttp::field::content_type, reply.content_type);
  response.body() = reply.body;
  response.keep_alive(keep_alive);
  response.prepare_payload();
  stream.expires_after(limit);
  (void)co_await bhttp::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
}

// The answer of one request whose head was read; `complete` tells whether its body was read too
// (only then can the connection serve another request).
awaitable<Reply> answer_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                bhttp::request_parser<bhttp::string_body>& parser, LinksServer::State& state,
                                bool& complete) {
  complete = false;
  const Request& request = parser.get();
  const auto [route, method_ok] = find_route(request);
  if (route == nullptr) co_return Reply{.status = 404};
  if (!method_ok) co_return Reply{.status = 405};

  const std::size_t limit = route->body_limit == 0 ? default_body_limit : route->body_limit;
  if (route->body_limit != 0 && !json_content_type(header(request, bhttp::field::content_type)))
    co_return plain(415, "Expected request with `Content-Type: application/json`");
  const auto length = parser.content_length();
  if (length && *length > limit) co_return plain(413, "Failed to buffer the request body: length limit exceeded");
  parser.body_limit(limit);
  auto [error, bytes] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)bytes;
  if (error == bhttp::error::body_limit)
    co_return plain(413, "Failed to buffer the request body: length limit exceeded");
  if (error) {
    if (malformed(error)) co_return Reply{.status = 400};
    co_return Reply{.status = 0};  // gone: nothing to answer
  }
  complete = true;

  // The route's own work has no read limit: a preview may take its 20 seconds.
  stream.expires_never();
  auto context = state.context();
  try {
    auto reply = co_await route->run(context, request);
    co_return reply;
  } catch (const std::exception& e) {
    co_return failure(500, std::string("The links server failed: ") + e.what());
  }
}

awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<LinksServer::State> state) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    stream.expires_after(state->timings.request_read);
    bhttp::request_parser<bhttp::string_body> parser;
    // The route decides the limit once the head names it; a declared length is checked there.
    parser.body_limit(boost::none);
    auto [head_error, head_bytes] =
        co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)head_bytes;
    if (head_error) {
      if (malformed(head_error)) {
        const Reply refused{.status = 400};
        co_await send(stream, refused, 11, false, state->timings.request_read);
      }
      break;
    }
    bool complete = false;
    auto reply = co_await answer_request(stream, buffer, parser, *state, complete);
    if (reply.status == 0) break;
    const bool keep_alive = complete && parser.get().keep_alive();
    co_await send(stream, reply, parser.get().version(), keep_alive, state->timings.request_read);
    if (!keep_alive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<LinksServer::State> state) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors and the like: try again shortly rather than spin or stop serving.
      co_await runtime::sleep(std::chrono::milliseconds(100));
      continue;
    }
    state->runtime.spawn(serve_connection(std::move(socket), state));
  }
}

}  // namespace

LinksServer::LinksServer(runtime::Runtime& runtime, ServerTimings timings)
    : state_(std::make_shared<State>(runtime, timings)) {}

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
  if (state_->port) return *state_->port;
  if (!state_->attached) return std::unexpected(std::string("The links server is not available."));

  boost::system::error_code error;
  tcp::acceptor acceptor(state_->runtime.executor());
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor.open(loopback.protocol(), error);
  if (!error) acceptor.bind(loopback, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(std::string("no loopback port is free"));
  acceptor.non_blocking(true, error);
  if (error) return std::unexpected(std::string("the listener could not be configured"));
  const auto bound = acceptor.local_endpoint(error);
  if (error) return std::unexpected(std::string("the listener has no address"));

  state_->links = std::move(links);
  state_->runtime.spawn(serve(std::move(acceptor), state_));
  state_->port = bound.port();
  return bound.port();
}

void LinksServer::plug_into(services::AgentServicesOptions& options) const {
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
