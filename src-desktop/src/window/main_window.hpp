#pragma once

// The main window: the embedded front end and nothing else. Agent pages load only in frames of the
// app page (the render scheme); every other address that a click, a script or a page tries to open
// here goes to the user's default browser when it is a browser link, and is dropped otherwise.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/window.hpp"
#include "window/address.hpp"

namespace window {

inline constexpr std::string_view main_label = "main";
inline constexpr std::string_view main_page = "index.html";
// Where the standard window buttons sit, from the top-left corner of the window.
inline constexpr shell::LogicalPosition main_controls_inset{20, 22};

// The window's title: the product name of the build, "Vantrel" when it names none.
std::string window_title(const shell::App& app);

// The main window's navigation rule: app pages and render frames load; anything else is cancelled
// and handed to open_outside.
bool allow_main_navigation(const std::string& address, const Opener& opener);

// The main window's new-window rule: the address goes to open_outside, and no window is ever made.
shell::NewWindowResponse refuse_new_window(const std::string& address, const Opener& opener);

// The main window's page-load rule: when the window itself starts showing a render-frame address,
// it logs a warning and goes back to `home`.
void on_main_page_load(shell::Window& window, const std::string& address, shell::PageLoadEvent event,
                       const std::optional<std::string>& home);

// Creates the main window, hidden: the app page "index.html", a first size chosen by
// main_window_size from the window-state file and the primary display, at least 960 x 640,
// centred, overlay title bar with hidden title, the shell's own file drop off, and the rules above
// with `opener` for outside links.
std::expected<shell::Window, shell::ShellError> build_window(const shell::App& app,
                                                             Opener opener = open_in_default_browser);

}  // namespace window
