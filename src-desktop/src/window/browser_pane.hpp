#pragma once

// The browser pane: a small web-view window, labelled "browser-pane", laid over a rectangle of the
// main window's content and kept as a child window of the main window, so that it moves and stacks
// with it. It previews web servers of this machine only: its navigation rule loads local pages (and
// "about:blank") and hands every other address to the user's default browser; a page's request for
// a new window makes none. Each page load is reported to the main window alone, as
// "browser-pane:navigated" with {"url", "loading"}: true when the load starts, false when it ends.
//
// Threads. The rules run on the main loop, where the shell calls them; they keep no state. Attaching
// and detaching touch both windows' native relation and are always handed to the main loop, also
// when called from it, without waiting for them; a task whose windows are gone by then does
// nothing. Everything else may be called from any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/window.hpp"
#include "window/address.hpp"

namespace shell {
class App;
}

namespace model {
struct BrowserPaneBounds;
}

namespace window::browser_pane {

inline constexpr std::string_view pane_label = "browser-pane";
inline constexpr std::string_view navigated_event = "browser-pane:navigated";
// The pane's own website data store: its cookies and storage stay apart from the main window's.
inline constexpr shell::DataStoreId data_store = {'v', 'a', 'n', 't', 'r', 'e', 'l', '-',
                                                  'b', 'r', 'o', 'w', 's', 'e', 'r', '1'};
inline constexpr std::string_view blank_page = "about:blank";

// The pane's failures as the front end tells them apart.
inline constexpr std::string_view invalid_url_text = "browser_pane_invalid_url";
inline constexpr std::string_view local_only_text = "browser_pane_local_only";
inline constexpr std::string_view no_main_window_text = "The main window is not open.";
inline constexpr std::string_view no_pane_text = "The Browser pane is not open.";

// The address in the form the pane loads and reports it: scheme and host in lower case, and "/"
// for the empty path of an http or https address; nothing when the text is no address.
std::optional<std::string> parse_address(std::string_view text);

// A page of this machine: an http or https address without user name or password
// (window::browser_link) whose host, in any case, is "localhost" or a name ending in ".localhost",
// the IPv4 address 0.0.0.0 or one in 127.0.0.0/8, or the IPv6 address :: or ::1.
bool local_page(std::string_view address);

// The pane's frame on screen, in logical pixels.
struct Frame {
  shell::LogicalPosition position;
  shell::LogicalSize size;
  bool operator==(const Frame&) const = default;
};

// Where `bounds` (relative to the main window's content) lies on screen: the content's origin
// divided by the scale factor, plus the bounds' origin raised to at least 0; the bounds' size raised
// to at least 1. A value that is not a number counts as 0 for the origin and as 1 for the size. The
// shell's failure text when the main window's position or scale cannot be read.
std::expected<Frame, std::string> placement(const shell::Window& main, const model::BrowserPaneBounds& bounds);

// Moves the pane to its placement, then sizes it; the first failure's text.
std::expected<void, std::string> place(const shell::Window& pane, const shell::Window& main,
                                       const model::BrowserPaneBounds& bounds);

// Hands the main loop the attach task: the pane stops being a child window of the main window (if
// it was one), becomes one again ordered above it, and comes to the front. Attaching an attached
// pane thus leaves one relation.
void attach(const shell::App& app, const shell::Window& main, const shell::Window& pane);

// Hands the main loop the detach task: the pane stops being a child window of the main window and
// is ordered out (hidden).
void detach(const shell::App& app, const shell::Window& main, const shell::Window& pane);

// Evaluates "history.forward()" or "history.back()" in the pane's page; nothing without a pane.
// The shell's failure text.
std::expected<void, std::string> go(const shell::App& app, bool forward);

// The pane's navigation rule: local pages and exactly "about:blank" load; any other address goes to
// open_outside and is refused.
bool allow_pane_navigation(const std::string& address, const Opener& opener);

// Builds the pane window at `address` over `frame`, hidden until attached, with its own data store
// and the rules above (`opener` for the addresses it refuses). The shell's failure text.
std::expected<shell::Window, std::string> build_pane(const shell::App& app, std::string address, const Frame& frame,
                                                     Opener opener);

}  // namespace window::browser_pane
