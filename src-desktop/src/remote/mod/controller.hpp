#pragma once

// The remote-access controller: the application's one managed `RemoteAccess`, stopped until the
// desktop starts it. Start, stop, rotation and status all run under one lock, which is always taken
// before the gate's own lock (auth/access.hpp) and never across a wait.
//
// A running server is a `Running` record: the shutdown signal of its server task, its configuration
// (origins normalized) and its gate. Dropping the record, for whatever reason, stops the gate (every
// session ends, open WebSockets close) and fires the shutdown, after which the server task stops
// accepting and ends once its plain HTTP connections have finished. A server task that cannot adopt
// its socket or whose accepting fails for good logs a warning and drops its run's record, so the
// desktop never shows a dead server as running.
//
// No secret (token, session key, cookie) is ever logged.

#include <expected>
#include <functional>
#include <vector>
#include <memory>
#include <string>
#include <string_view>

#include "http/server/server.hpp"
#include "model/host_service.hpp"
#include "remote/auth/access.hpp"
#include "remote/mod/call.hpp"
#include "remote/mod/connection.hpp"
#include "window/render.hpp"

namespace shell {
class App;
}

namespace remote {

inline constexpr std::string_view running_text = "Stop remote access before changing its address.";
inline constexpr std::string_view bind_address_text = "Enter an IPv4 or IPv6 bind address.";
inline constexpr std::string_view port_text = "Choose a port between 1 and 65535.";
inline constexpr std::string_view page_missing_text =
    "Build the browser interface with bun run build before starting remote access.";
inline constexpr std::string_view listen_text = "Could not listen on this address and port.";
inline constexpr std::string_view start_text = "Could not start the remote server.";
inline constexpr std::string_view stopped_text = "Remote access is stopped.";

// The embedded page that must be there before a start.
inline constexpr std::string_view remote_page_key = "/remote.html";

struct RemoteOptions {
  auth::AccessOptions access;
  http::server::Limits limits;
  // What a browser's call runs and how a thread subscription it opened ends (see server.hpp).
  RouteCall route;
  ReleaseSubscription release;
  // Read at each start, from the application's state: the agent pages a signed-in browser may
  // see, and the picture hosts of the interface's policy (none given: none served, the default
  // hosts).
  std::function<window::render::PageLookup(const shell::App&)> render_pages;
  std::function<std::vector<std::string>(const shell::App&)> avatar_origins;
};

class RemoteAccess {
 public:
  explicit RemoteAccess(RemoteOptions options = {});
  ~RemoteAccess();
  RemoteAccess(const RemoteAccess&) = delete;
  RemoteAccess& operator=(const RemoteAccess&) = delete;

  std::expected<model::RemoteStarted, std::string> start(const shell::App& app, model::RemoteConfig config);
  // Stops a running server; nothing when stopped.
  void stop();
  model::RemoteStatus status() const;
  // A new token for the running server: every session ends and every WebSocket closes.
  std::expected<model::RemoteStarted, std::string> rotate();
  // Whether a server runs (under the lock, like everything here).
  bool running() const;
  // Whether every server task and every WebSocket session of the runs so far has ended: after a
  // stop, the port is free and no task holds the application any more once this turns true.
  bool wound_down() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace remote
