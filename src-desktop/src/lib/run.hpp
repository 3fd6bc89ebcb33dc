#pragma once

// The process entry: prepares the process, assembles the application object with its features,
// managed states and handlers, builds it from the generated application context and hands the main
// thread to the event loop.

#include <array>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/setup.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"

namespace run {

// The loggers of the WebSocket layer (its core and its async adapter, which serve the
// browser-protocol client and the remote-access server): they record at Warn and above only.
inline constexpr std::array<std::string_view, 2> websocket_log_modules{"websocket", "websocket::async"};

// The application object with everything registered, in order: the menu and its events, the log,
// window-state, dialog and deep-link features, the process and updater features, the render
// scheme, the setup step, the window events and the command router behind the render-frame guard.
// The end of the bridge input counts as the Quit item.
shell::Builder assemble(Options options);

// Builds `make_context()` on a thread of its own with an 8 MiB stack and waits for it. The thread
// that cannot be started gives "unable to create thread with 8MiB stack: " and the system's text.
std::expected<std::expected<shell::Context, std::string>, std::string> build_on_context_thread(
    const std::function<std::expected<shell::Context, std::string>()>& make_context);

inline constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// The whole start: closed standard streams pointed at /dev/null, the quit signals (SIGTERM,
// SIGINT) taken over before any thread starts, open-file limit, assembly, context, build and the
// event loop. Returns the exit code; failures that stop start-up are written to standard error.
int run(std::vector<std::string> arguments);

}  // namespace run
