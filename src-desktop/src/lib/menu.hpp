#pragma once

// The application menu. It keeps the platform's standard menu but routes its Close Window and Quit
// items through the application, so that a close or quit can be held back while the front end's
// file editor has an open edit session (see events.hpp).

#include <expected>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/menu.hpp"

namespace run {

inline constexpr std::string_view close_window_item = "torva-close-window";
inline constexpr std::string_view quit_item = "torva-quit";
inline constexpr std::string_view quit_accelerator = "CmdOrCtrl+Q";

// Replaces, in every top-level submenu, each direct predefined item whose text is `close_text` by
// the plain item "torva-close-window" with the same text and no shortcut; and, when the first
// top-level entry is a submenu ending in a predefined item, that item by the plain item
// "torva-quit" with its text and the shortcut "CmdOrCtrl+Q". Deeper submenus are not searched.
std::expected<shell::Menu, shell::ShellError> replace_menu_items(shell::Menu menu, std::string_view close_text);

// The platform's default menu with the two replacements.
std::expected<shell::Menu, shell::ShellError> build_menu(shell::App& app);

// "torva-close-window" sends the main window a close request; "torva-quit" asks to exit with 0.
void on_menu_event(shell::App& app, const std::string& id);

}  // namespace run
