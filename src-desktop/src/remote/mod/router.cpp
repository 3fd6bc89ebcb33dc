/*
 * Builds the remote server's request handler: a route table whose handlers share one copy of the
 * Server, wrapped in the access guard. Each request's headers are copied into the handlers' form,
 * the guard decides first and reaches the table only through its next callback, and Reply and the
 * HTTP layer's Response are converted into each other around it by moving status, body and
 * headers.
 */
#include "remote/mod/router.hpp"

#include <memory>
#include <utility>

#include "http/server/json_body.hpp"
#include "http/server/routes.hpp"
#include "remote/auth/access.hpp"
#include "remote/auth/routes.hpp"
#include "remote/mod/server.hpp"
#include "remote/mod/upgrade.hpp"

namespace remote {

using boost::asio::awaitable;
using http::server::Exchange;
using http::server::Params;
using http::server::Response;

namespace {

// Moves status, body and each header into the HTTP layer's response, keeping the header order.
Response response_of(Reply reply) {
  Response response{.status = reply.status, .body = std::move(reply.body)};
  for (auto& header : reply.headers) response.headers.push_back({std::move(header.name), std::move(header.value)});
  return response;
}

Reply reply_of(Response response) {
  Reply reply{.status = response.status, .body = std::move(response.body)};
  for (auto& field : response.headers) reply.headers.push_back({std::move(field.name), std::move(field.value)});
  return reply;
}

// The routes; each answers through the conversion to the server layer's response.
std::shared_ptr<const http::server::Routes> routes_of(const Server& server) {
  auto routes = std::make_shared<http::server::Routes>();
  // One copy of the Server held by every route, so the table stays usable whatever becomes of the
  // caller's object.
  auto shared = std::make_shared<const Server>(server);
  routes->add("GET", "/api/session", [shared](Exchange& exchange, const Params&) -> awaitable<Response> {
    co_return response_of(auth::session(*shared->access, headers_of(exchange.request())));
  });
  routes->add("POST", "/api/session", [shared](Exchange& exchange, const Params&) -> awaitable<Response> {
    // Reads at most body_limit (4096) bytes; a failed read is already an HTTP response and goes
    // out as it is.
    auto body = co_await http::server::read_json(exchange, body_limit);
    if (!body) co_return std::move(body.error());
    co_return response_of(auth::login(*shared->access, headers_of(exchange.request()), *body));
  });
  routes->add("DELETE", "/api/session", [shared](Exchange& exchange, const Params&) -> awaitable<Response> {
    co_return response_of(auth::logout(*shared->access, headers_of(exchange.request())));
  });
  routes->add("GET", "/api/ws", [shared](Exchange& exchange, const Params&) -> awaitable<Response> {
    const auto headers = headers_of(exchange.request());
    // Whether the reply is a 101 or a refusal, it goes back through the guard like any other
    // reply.
    auto reply = co_await upgrade(*shared, headers, exchange);
    co_return response_of(std::move(reply));
  });
  routes->add("GET", "/api/render/{thread}/{page}", [shared](Exchange& exchange, const Params&) -> awaitable<Response> {
    const auto headers = headers_of(exchange.request());
    // The path carries no query, and render strips the prefix itself, so the thread and page
    // parameters go unused here.
    auto reply = co_await render(*shared, headers, exchange.request().path);
    co_return response_of(std::move(reply));
  });
  routes->fallback([shared](Exchange& exchange, const Params&) -> awaitable<Response> {
    co_return response_of(assets(*shared, exchange.request().path));
  });
  return routes;
}

}  // namespace

Headers headers_of(const http::server::Request& request) {
  Headers headers;
  headers.reserve(request.headers.size());
  for (const auto& field : request.headers) headers.push_back({field.name, field.value});
  return headers;
}

http::server::Handler router(const Server& server) {
  auto routes = routes_of(server);
  auto access = server.access;
  return [routes, access](Exchange& exchange) -> awaitable<Response> {
    const auto& request = exchange.request();
    const auto headers = headers_of(request);
    // Captures the exchange by reference, so it is valid only while this handler runs.
    const auth::Next next = [&]() -> awaitable<Reply> {
      auto response = co_await routes->dispatch(exchange);
      co_return reply_of(std::move(response));
    };
    // Whatever reply the guard returns is converted back for the HTTP layer.
    auto reply = co_await auth::guard(*access, request.method, request.path, headers, next);
    co_return response_of(std::move(reply));
  };
}

}  // namespace remote
