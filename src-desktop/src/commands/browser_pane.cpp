/*
 * Serves the front end's browser-pane commands over one pane window, found by its label on each
 * call and shown over the main window. Showing checks any address first and then needs the main
 * window. It reuses an existing pane by placing it, loading the address only when it differs, and
 * attaching it; otherwise it builds a pane over the computed frame. The other commands look the
 * pane up again each time: without a pane, hiding, resizing and reloading do nothing, while
 * navigating fails.
 */
#include "commands/browser_pane.hpp"

#include <utility>

#include "commands/core.hpp"
#include "commands/declare.hpp"
#include "model/workspace.hpp"
#include "shell/app.hpp"
#include "window/browser_pane.hpp"
#include "window/main_window.hpp"

namespace commands {

namespace browser_pane {

namespace pane = window::browser_pane;

namespace {

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// The address of `url` when it is one and a local page; else the front end's reason.
std::expected<std::string, std::string> local_address(std::string_view url) {
  // An address must both parse and be a local page; one that parses but is not local fails with
  // local_only_text rather than invalid_url_text.
  auto address = pane::parse_address(url);
  if (!address) return failure(pane::invalid_url_text);
  if (!pane::local_page(*address)) return failure(pane::local_only_text);
  return std::move(*address);
}

}  // namespace

std::expected<void, std::string> browser_pane_show(const Core& core, const shell::App& app,
                                                   std::optional<std::string> url, model::BrowserPaneBounds bounds) {
  std::optional<std::string> address;
  // The address is checked before any window is looked up, so a bad address is refused even when
  // the main window is closed.
  if (url) {
    auto local = local_address(*url);
    if (!local) return std::unexpected(std::move(local.error()));
    address = std::move(*local);
  }
  const auto main = app.window(window::main_label);
  if (!main) return failure(pane::no_main_window_text);

  if (const auto existing = app.window(pane::pane_label)) {
    if (auto placed = pane::place(*existing, *main, bounds); !placed) return placed;
    if (address) {
      const auto current = existing->url();
      if (!current) return std::unexpected(current.error().message());
      // Navigating only on a different address keeps an already shown page from being loaded
      // again.
      if (*current != *address) {
        if (auto loading = existing->navigate(*address); !loading) return std::unexpected(loading.error().message());
      }
    }
    pane::attach(app, *main, *existing);
    return {};
  }

  // A new pane needs the frame computed from the main window and the bounds before it is built;
  // without an address it opens the blank page.
  const auto frame = pane::placement(*main, bounds);
  if (!frame) return std::unexpected(frame.error());
  auto made = pane::build_pane(app, address.value_or(std::string(pane::blank_page)), *frame, core.opener);
  if (!made) return std::unexpected(std::move(made.error()));
  pane::attach(app, *main, *made);
  return {};
}

std::expected<void, std::string> browser_pane_hide(const shell::App& app) {
  const auto existing = app.window(pane::pane_label);
  if (!existing) return {};
  // With the main window, detaching is what hides the pane; the pane is hidden directly only when
  // the main window is gone.
  if (const auto main = app.window(window::main_label)) {
    pane::detach(app, *main, *existing);
    return {};
  }
  if (auto hidden = existing->hide(); !hidden) return std::unexpected(hidden.error().message());
  return {};
}

std::expected<void, std::string> browser_pane_set_bounds(const shell::App& app, model::BrowserPaneBounds bounds) {
  const auto existing = app.window(pane::pane_label);
  if (!existing) return {};
  const auto main = app.window(window::main_label);
  if (!main) return failure(pane::no_main_window_text);
  return pane::place(*existing, *main, bounds);
}

std::expected<void, std::string> browser_pane_navigate(const shell::App& app, std::string url) {
  auto address = local_address(url);
  if (!address) return std::unexpected(std::move(address.error()));
  const auto existing = app.window(pane::pane_label);
  if (!existing) return failure(pane::no_pane_text);
  if (auto loading = existing->navigate(std::move(*address)); !loading) {
    return std::unexpected(loading.error().message());
  }
  return {};
}

std::expected<void, std::string> browser_pane_reload(const shell::App& app) {
  const auto existing = app.window(pane::pane_label);
  if (!existing) return {};
  if (auto loading = existing->reload(); !loading) return std::unexpected(loading.error().message());
  return {};
}

// Back and forward differ only in the flag given to pane::go: false for back, true for forward.
std::expected<void, std::string> browser_pane_back(const shell::App& app) { return pane::go(app, false); }

std::expected<void, std::string> browser_pane_forward(const shell::App& app) { return pane::go(app, true); }

// The text is taken and ignored; the command always fails with automation_off_text.
std::expected<void, std::string> automation_result(std::string) { return failure(automation_off_text); }

}  // namespace browser_pane

void register_browser_pane(Router& router) {
  declare<&browser_pane::browser_pane_forward>(router, "browser_pane_forward");
  declare<&browser_pane::browser_pane_back>(router, "browser_pane_back");
  declare<&browser_pane::browser_pane_reload>(router, "browser_pane_reload");
  declare<&browser_pane::browser_pane_navigate>(router, "browser_pane_navigate", "url");
  declare<&browser_pane::browser_pane_set_bounds>(router, "browser_pane_set_bounds", "bounds");
  declare<&browser_pane::browser_pane_hide>(router, "browser_pane_hide");
  declare<&browser_pane::browser_pane_show>(router, "browser_pane_show", "url", "bounds");
  declare<&browser_pane::automation_result>(router, "automation_result", "text");
}

}  // namespace commands
