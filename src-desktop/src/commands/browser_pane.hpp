#pragma once

// The front end's browser-pane commands: show the pane over a rectangle of the main window (making
// it the first time), hide it, move it, load a local page in it, reload it and step through its
// history; and "automation_result", which always refuses. Every command is synchronous, runs on
// the main thread and answers before any page it asked for has loaded; each answers null or the
// failure's text. Once made, the pane is never closed here: hiding only takes it off screen, and a
// later show places it and attaches it again with its page and history.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/router.hpp"

namespace shell {
class App;
}

namespace model {
struct BrowserPaneBounds;
}

namespace commands {

struct Core;

namespace browser_pane {

inline constexpr std::string_view automation_off_text = "Automation is off.";

// With `url`: it must be an address and a local page. Without a main window: "The main window is not
// open.". An existing pane is placed over `bounds`, loads `url` when it shows another address, and
// is attached; otherwise the pane is made at `url` ("about:blank" without one) over `bounds`, with
// the Core's opener for the addresses it refuses, and attached.
std::expected<void, std::string> browser_pane_show(const Core& core, const shell::App& app,
                                                   std::optional<std::string> url, model::BrowserPaneBounds bounds);
// Without a pane, nothing. With the main window, detaches the pane (which hides it); without one,
// hides the pane through the shell.
std::expected<void, std::string> browser_pane_hide(const shell::App& app);
// Without a pane, nothing; without the main window, "The main window is not open."; else places it.
std::expected<void, std::string> browser_pane_set_bounds(const shell::App& app, model::BrowserPaneBounds bounds);
// Loads a local page in the pane; "The Browser pane is not open." without one.
std::expected<void, std::string> browser_pane_navigate(const shell::App& app, std::string url);
// Without a pane, nothing.
std::expected<void, std::string> browser_pane_reload(const shell::App& app);
std::expected<void, std::string> browser_pane_back(const shell::App& app);
std::expected<void, std::string> browser_pane_forward(const shell::App& app);
// Reads its text and discards it: "Automation is off.".
std::expected<void, std::string> automation_result(std::string text);

}  // namespace browser_pane

// The eight commands above, arguments "url", "bounds" and "text".
void register_browser_pane(Router& router);

}  // namespace commands
