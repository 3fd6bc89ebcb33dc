#pragma once

// The state that the handlers of one running remote server share: the application handle, the
// access gate and the two permit pools. It is copied for every request; all copies share the same
// gate and pools, and each run of the server has its own. Permits are only ever taken without
// waiting: a request that finds its pool empty is refused at once, never queued.

#include <cstddef>
#include <memory>

#include "remote/mod/call.hpp"
#include "remote/mod/connection.hpp"
#include "runtime/sync.hpp"
#include "shell/app.hpp"

namespace remote {

namespace auth {
class Access;
}
struct Pages;  // pages.hpp

inline constexpr std::size_t call_permits = 64;
inline constexpr std::size_t socket_permits = 32;

struct Server {
  shell::App app;
  std::shared_ptr<auth::Access> access;
  runtime::Semaphore calls{call_permits};      // commands in flight over all sockets
  runtime::Semaphore sockets{socket_permits};  // open WebSockets
  // What a call runs and how a thread subscription ends: the router and the chat engine sit above
  // this library, so the assembly hands them in.
  RouteCall route;
  ReleaseSubscription release;
  // What the browser pages are served from, fixed at the start.
  std::shared_ptr<const Pages> pages;
};

}  // namespace remote
