/*
 * Puts one render-frame check in front of either kind of command router. Both wrappers share
 * `refused`, and a call that passes it goes to the wrapped router unchanged.
 */
#include "window/app_pages_only.hpp"

#include <utility>

#include "window/address.hpp"

namespace window {
namespace {

// Answers a call from a render frame; false when the call may go on.
bool refused(shell::Invocation& invocation) {
  // A call whose caller address is unknown goes on to the router.
  if (!invocation.url || !render_frame(*invocation.url)) return false;
  invocation.resolver.reject(render_refusal);
  return true;
}

}  // namespace

shell::InvokeHandler app_pages_only(shell::InvokeHandler router) {
  return [router = std::move(router)](shell::Invocation& invocation) -> bool {
    if (refused(invocation)) return true;
    // An empty router handles nothing, so the call is reported as not taken.
    return router ? router(invocation) : false;
  };
}

std::function<bool(shell::App&, shell::Invocation&)> app_pages_only(
    std::function<bool(shell::App&, shell::Invocation&)> router) {
  return [router = std::move(router)](shell::App& app, shell::Invocation& invocation) -> bool {
    if (refused(invocation)) return true;
    return router ? router(app, invocation) : false;
  };
}

}  // namespace window
