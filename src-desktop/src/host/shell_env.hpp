#pragma once

// The login shell's environment, copied into the process once at start-up.
//
// Started from the desktop, the process lacks what the user's shell start-up files set. Before any
// other thread exists, `install` asks the login shell for a fixed set of variables (the search path,
// the locale, the SSH agent socket, package-manager, XDG and display variables) and sets them in the
// process environment, so that every child started later (git, the agent programs, package
// managers, terminals) inherits them. It blocks (at most about 5 seconds per candidate shell),
// reports nothing and never fails: whatever goes wrong only means fewer variables change. Nothing
// is ever removed, and a variable whose current value is not valid UTF-8 is never replaced.
//
// The rules by group: `PATH` is the shell's entries, then the current ones, without repeats; the
// session variables (SSH_AUTH_SOCK, DBUS_SESSION_BUS_ADDRESS, XDG_CURRENT_DESKTOP,
// XDG_SESSION_DESKTOP, XDG_SESSION_TYPE) take the shell's value; the fill-ins (DISPLAY, HOMEBREW_*,
// XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR, WAYLAND_DISPLAY) take it only where the current
// value is missing or blank; the locale (LANG, LC_ALL, LC_CTYPE) changes only when none of the three
// has a value, and then falls back to a UTF-8 locale that is installed.

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host::shell_env {

// The variables asked of the login shell, in the order of the probe script.
inline constexpr std::array<std::string_view, 17> probed_names{
    "PATH",           "DBUS_SESSION_BUS_ADDRESS", "DISPLAY",         "LANG",
    "LC_ALL",         "LC_CTYPE",                 "SSH_AUTH_SOCK",   "HOMEBREW_PREFIX",
    "HOMEBREW_CELLAR", "HOMEBREW_REPOSITORY",     "XDG_CONFIG_HOME", "XDG_CURRENT_DESKTOP",
    "XDG_DATA_HOME",  "XDG_RUNTIME_DIR",          "XDG_SESSION_DESKTOP", "XDG_SESSION_TYPE",
    "WAYLAND_DISPLAY"};

// Every variable of an environment as raw bytes (name, value).
using Snapshot = std::vector<std::pair<std::string, std::string>>;
// Variables as text.
using Values = std::map<std::string, std::string, std::less<>>;
// Variables to set, in order.
using Updates = std::vector<std::pair<std::string, std::string>>;

struct Timings {
  std::chrono::milliseconds shell_limit = std::chrono::seconds(5);  // one candidate shell's run
};

// The whole import: probes the login shells, plans and applies the updates.
void install();
void install(const Timings& timings);

// Runs `program` with the two arguments, as the leader of its own process group, reading the null
// device, errors discarded, and answers what it wrote to standard output within `limit` (invalid
// UTF-8 replaced), whatever its exit status; nothing when it cannot start or writes more than 1 MiB.
// The group is killed when the output ends or the time is up.
std::optional<std::string> output(const std::string& program, const std::string& first, const std::string& second,
                                  std::chrono::milliseconds limit);

// This process's environment.
Snapshot snapshot();

// The values of `names` that `snapshot` holds as valid UTF-8 (others count as absent).
Values current_values(const Snapshot& snapshot, std::span<const std::string_view> names);

// The script that prints each probed variable between a start and an end marker line.
std::string probe_script();

// The probed variables found in the script's output: the text after the first start-marker line,
// up to the end marker, trimmed; empty values are left out.
Values read_values(std::string_view output);

// What the shells report, tried in order until one reports `PATH`; a later shell's values replace
// an earlier one's of the same name.
Values ask(std::span<const std::string> shells, std::chrono::milliseconds limit);

// The updates for the current values and what the shells reported. `default_locale` is `LANG`'s
// value when no locale variable is set anywhere.
Updates plan(const Values& current, const Values& shell, std::string_view default_locale);

// "en_US.UTF-8" when that locale is installed, else "C.UTF-8".
std::string default_locale();

}  // namespace host::shell_env
