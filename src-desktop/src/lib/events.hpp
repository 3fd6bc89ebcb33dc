#pragma once

// Window and run events: a close or quit is held back while the front end's file editor has an
// open edit session (and the front end is still there to finish it), and the front end is told
// with "editor-close-requested"; closing the splash ends the application; at exit the services stop
// in a fixed order.

#include <string_view>

#include "shell/app.hpp"
#include "shell/window.hpp"

namespace run {

inline constexpr std::string_view editor_close_requested = "editor-close-requested";

// Whether the front end has an open file-edit session. A broken lock counts as none, so that it
// never blocks closing or quitting.
bool edit_session_open(const shell::App& app);

// A close request of the splash asks to exit with 0; a close request of any other window is held
// back while an edit session is open. Other window events are ignored.
void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event);

// An exit request is held back while an edit session is open; the exit stops the services.
void on_run_event(shell::App& app, shell::RunEvent& event);

// The exit sequence, once, when the event loop ends.
void stop_services(shell::App& app);

}  // namespace run
