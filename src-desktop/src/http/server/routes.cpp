/*
 * Splits each pattern into segments once, when it is added. Each request then walks the routes in
 * the order they were added. The first route whose segments and method both match gets the
 * exchange and the "{name}" values. Routes whose segments match under another method collect that
 * method for a 405 Allow header. Only when no segments match does the fallback, or a 404, answer.
 */
#include "http/server/routes.hpp"

#include <algorithm>

namespace http::server {
namespace {

// Every '/' splits, and empty pieces are kept: "/a/{id}" gives "", "a", "{id}". A trailing slash
// adds an empty last segment, so "/a/" does not match the pattern "/a".
std::vector<std::string> segments_of(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool parameter(const std::string& segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Whether the path's segments match the pattern's, with the values of its parameters.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path, Params& params) {
  if (pattern.size() != path.size()) return false;
  Params found;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (parameter(pattern[i])) {
      // A parameter never matches an empty segment: "/items/" splits to "", "items", "" and fails
      // "/items/{id}".
      if (path[i].empty()) return false;
      found.emplace_back(pattern[i].substr(1, pattern[i].size() - 2), path[i]);
    } else if (pattern[i] != path[i]) {
      return false;
    }
  }
  // The output is written only on a full match, so a failed route leaves no partial values.
  params = std::move(found);
  return true;
}

}  // namespace

Routes& Routes::add(std::string_view method, std::string_view pattern, RouteHandler handler) {
  routes_.push_back(Route{std::string(method), segments_of(pattern), std::move(handler)});
  return *this;
}

Routes& Routes::fallback(RouteHandler handler) {
  fallback_ = std::move(handler);
  return *this;
}

boost::asio::awaitable<Response> Routes::dispatch(Exchange& exchange) const {
  const Request& request = exchange.request();
  const auto path = segments_of(request.path);
  std::vector<std::string_view> methods;
  for (const auto& route : routes_) {
    Params params;
    if (!matches(route.segments, path, params)) continue;
    if (route.method == request.method) {
      auto response = co_await route.handler(exchange, params);
      co_return response;
    }
    // Each method is listed once, even when several patterns match the path with it.
    if (std::find(methods.begin(), methods.end(), route.method) == methods.end()) methods.push_back(route.method);
  }
  if (!methods.empty()) {
    std::string allow;
    for (const auto method : methods) allow += (allow.empty() ? "" : ",") + std::string(method);
    co_return Response{.status = 405, .headers = {{"Allow", std::move(allow)}}};
  }
  if (!fallback_) co_return Response{.status = 404};
  auto response = co_await fallback_(exchange, Params{});
  co_return response;
}

}  // namespace http::server
