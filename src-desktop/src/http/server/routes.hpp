#pragma once

// A route table over the server layer: exact, case-sensitive paths whose "{name}" segments each
// match one path segment, a handler per method, 405 with an Allow header for a listed path asked
// with another method (HEAD included: a route answers only the methods it lists), and a fallback
// for every other path (404 without one).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/server/server.hpp"

namespace http::server {

// The values of a path's "{name}" segments, in order.
using Params = std::vector<std::pair<std::string, std::string>>;

using RouteHandler = std::function<boost::asio::awaitable<Response>(Exchange&, const Params&)>;

class Routes {
 public:
  Routes& add(std::string_view method, std::string_view pattern, RouteHandler handler);
  Routes& fallback(RouteHandler handler);

  boost::asio::awaitable<Response> dispatch(Exchange& exchange) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    RouteHandler handler;
  };
  std::vector<Route> routes_;
  RouteHandler fallback_;
};

}  // namespace http::server
