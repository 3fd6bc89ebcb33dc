#pragma once

// The render-frame guard in front of the command router.

#include <functional>
#include <string_view>

#include "shell/invoke.hpp"

namespace shell {
class App;
}

namespace window {

inline constexpr std::string_view render_refusal = "Commands are not available to an HTML render.";

// Wraps the router: a call whose calling frame shows a render-frame address is answered with
// `render_refusal` and reported as taken, before its name is looked up or any argument read. The
// guard judges the address of the frame that made the call, so an agent page in a frame of the
// main window is refused even though the window itself shows the app page. A call whose address
// is unknown goes on to the router.
shell::InvokeHandler app_pages_only(shell::InvokeHandler router);
// The same for a router that also receives the application (shell::AppInvokeHandler).
std::function<bool(shell::App&, shell::Invocation&)> app_pages_only(
    std::function<bool(shell::App&, shell::Invocation&)> router);

}  // namespace window
