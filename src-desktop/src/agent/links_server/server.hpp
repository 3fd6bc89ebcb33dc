#pragma once

// The loopback links server: the HTTP server that every agent session's links script calls, one
// bearer token per session. It starts once, the first time a session launch asks for it, on
// 127.0.0.1 at a port the system chooses, and serves until the runtime stops.
//
// Every request is answered from a fixed table of routes. A POST body is checked by the frame
// first (JSON content type, the route's size limit, JSON at all, the route's body shape, each with
// its plain-text refusal), then the token names the calling session (thread and worktree), then
// the route does its work. Any other path is 404 and a known path with another method 405, both
// without a body.
//
// Nothing of a request (path, query, headers, body) is ever logged: the token must not reach a log,
// and a token sent in a query is no token at all. Token comparison takes the same time whatever
// the guess (see SessionLauncher::links_session).
//
// A connection serves requests one after another; a request's head and body must arrive within
// `request_read`, and so must the next request on a kept connection, so a slow or silent client
// holds nothing for long.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "forge/settings.hpp"

namespace http {
class Client;
}
namespace runtime {
class Runtime;
}
namespace agent::services {
struct AgentServices;
struct AgentServicesOptions;
}  // namespace agent::services
namespace agent::links {
class ThreadLinks;
}

namespace agent::links_server {

struct ServerTimings {
  std::chrono::milliseconds request_read = std::chrono::seconds(30);
};

class LinksServer {
 public:
  explicit LinksServer(runtime::Runtime& runtime, ServerTimings timings = {});

  // What the routes work with. Until this is called the server does not start.
  void attach(std::weak_ptr<const services::AgentServices> agents, std::shared_ptr<const http::Client> http,
              forge::Settings forges) const;

  // Starts the server unless it runs and answers its port. The first call's thread links are the
  // ones served (the slot is filled once). Failures: "no loopback port is free", "the listener
  // could not be configured", "the listener has no address", and "The links server is not
  // available." before `attach`.
  std::expected<std::uint16_t, std::string> ensure(std::shared_ptr<links::ThreadLinks> links) const;

  // Makes the agent services start this server and write the links script.
  void plug_into(services::AgentServicesOptions& options) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace agent::links_server
