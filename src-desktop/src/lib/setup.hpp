#pragma once

// The launch sequence: the setup step that the event loop runs once when it starts. It opens the
// long-lived services in a fixed order, creates the application state `Core`, creates the hidden
// main window and the splash window, and starts the launch-time background work.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "host/updater/updates.hpp"
#include "lib/render_scheme.hpp"
#include "shell/app.hpp"
#include "splash/splash.hpp"
#include "window/address.hpp"

namespace run {

// What the process entry hands to the launch; tests give their own.
struct Options {
  // The process arguments, the program's own path first. Never logged.
  std::vector<std::string> arguments;
  splash::Timings timings;
  // Opens outside links of the main window in the user's default browser.
  window::Opener opener = window::open_in_default_browser;
  // Where this build looks for updates, from its build settings; without an official identifier,
  // a feed and the build's public key no update is ever checked.
  struct UpdateSource {
    std::string official_identifier;
    std::string feed;
    // The file an installation replaces; empty: the running executable.
    std::filesystem::path executable;
    host::updater::Timings timings;
  } updates;
  // Makes the lookup of agent pages for the render scheme's requests: the render store's pages.
  // Empty: every request answers 404.
  std::function<RenderPageLookup(const shell::App&)> render_pages = stored_render_pages;
};

// Whether a deep-link notification reads as a JSON array of absolute URL texts.
bool reads_as_links(const boost::json::value& payload);

// The deep-link listener: any opened link brings the main window forward through the splash
// hand-over; the links themselves are not used. A payload that does not read as links is ignored.
void on_deep_link(const shell::App& app, const boost::json::value& payload);

// The setup step. Returns the first error of a step that fails start-up.
std::expected<void, std::string> setup(shell::App& app, const Options& options);

}  // namespace run
