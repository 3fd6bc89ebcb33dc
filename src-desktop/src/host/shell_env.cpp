/*
 * Imports selected variables from the user's login shell into this process's environment.
 * `install` first takes a snapshot of `environ` and keeps the probed names plus SHELL whose values
 * are valid UTF-8 as the current values. It then picks candidate shells with `login_shells` and
 * runs each with a script that prints every probed variable between marker lines; `read_values`
 * parses that output, and the loop stops once a shell yields PATH. `plan` turns the current and
 * shell values into an ordered list of updates, and `set_variables` applies them with `setenv`
 * against the original snapshot.
 */
#include "host/shell_env.hpp"

#include <locale.h>

#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "host/login_shell.hpp"
#include "host/run.hpp"
#include "os/process.hpp"

// The process environment as "NAME=value" C strings ended by a null pointer; `snapshot` walks it
// directly.
extern char** environ;

namespace host::shell_env {

namespace {

// The login shell's value replaces the current one.
constexpr std::array<std::string_view, 5> taken_from_shell{"SSH_AUTH_SOCK", "DBUS_SESSION_BUS_ADDRESS",
                                                           "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
                                                           "XDG_SESSION_TYPE"};
// The login shell's value is used only where the current one is missing or blank.
constexpr std::array<std::string_view, 8> filled_in{"DISPLAY",         "HOMEBREW_PREFIX", "HOMEBREW_CELLAR",
                                                    "HOMEBREW_REPOSITORY", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                                    "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY"};
// When any one of these has a non-blank current value, `plan` changes none of them.
constexpr std::array<std::string_view, 3> locale_names{"LANG", "LC_ALL", "LC_CTYPE"};

// The output cap handed to `run_bounded_blocking` for each probed shell, 1 MiB.
constexpr std::size_t max_probe_output = 1024 * 1024;

// The variable's name is part of both markers, so `read_values` finds each variable on its own
// even when start-up files print other text around the probe's output.
std::string start_marker(std::string_view name) { return "__VANTREL_ENV_" + std::string(name) + "_START__"; }
std::string end_marker(std::string_view name) { return "__VANTREL_ENV_" + std::string(name) + "_END__"; }

// Returns a pointer into the map rather than a copy, or null when the name is absent;
// `std::less<>` lets a string_view look up without building a string.
const std::string* find(const Values& values, std::string_view name) {
  auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

// Missing and blank count alike, so an empty or whitespace-only value is treated as absent.
bool has_value(const Values& values, std::string_view name) {
  const std::string* value = find(values, name);
  return value != nullptr && !base::is_blank(*value);
}

// The search path: the entries of each source in order, trimmed, without empty or repeated ones.
std::string merged_path(std::initializer_list<const std::string*> sources) {
  std::vector<std::string_view> entries;
  // Example: sources "/a: /b" and "/b::/c" give "/a:/b:/c"; " /b" is trimmed, the blank segment
  // between the two colons is dropped and the second /b is a repeat.
  for (const std::string* source : sources) {
    if (source == nullptr) continue;
    std::string_view rest = *source;
    for (;;) {
      const std::size_t colon = rest.find(':');
      // For the last segment `colon` is npos, so substr takes the rest of the text and the loop
      // then ends.
      const std::string_view entry = base::trim(rest.substr(0, colon));
      if (!entry.empty() && std::find(entries.begin(), entries.end(), entry) == entries.end())
        entries.push_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // No sources, or only empty entries, give "", and `plan` then makes no PATH update.
  std::string path;
  for (const auto entry : entries) {
    if (!path.empty()) path += ':';
    path += entry;
  }
  return path;
}

// Whether the snapshot holds `name` with a value that is not valid UTF-8: such a variable is the
// user's own business and is never replaced.
bool holds_undecodable(const Snapshot& snapshot, std::string_view name) {
  // Every entry with this name is checked, not only the first, so a repeated name is left alone if
  // any one of its values cannot be decoded.
  for (const auto& [entry_name, value] : snapshot)
    if (entry_name == name && !base::is_valid_utf8(value)) return true;
  return false;
}

// Overwrite flag 1 replaces existing values; the updates are applied in the order `plan` produced
// them.
void set_variables(const Snapshot& snapshot, const Updates& updates) {
  for (const auto& [name, value] : updates) {
    // A NUL would cut the value short on its way into the environment.
    if (value.find('\0') != std::string::npos || holds_undecodable(snapshot, name)) continue;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

}  // namespace

// Each entry is split at its first '=', so a value may itself contain '='; entries without '=' are
// skipped, and a null `environ` gives an empty snapshot.
Snapshot snapshot() {
  Snapshot variables;
  if (environ == nullptr) return variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const std::size_t equals = variable.find('=');
    if (equals == std::string_view::npos) continue;
    variables.emplace_back(variable.substr(0, equals), variable.substr(equals + 1));
  }
  return variables;
}

Values current_values(const Snapshot& snapshot, std::span<const std::string_view> names) {
  Values values;
  for (const auto& [name, value] : snapshot) {
    // The name is looked up in `names` for each entry; because emplace never replaces an existing
    // key, a later duplicate is ignored.
    if (std::find(names.begin(), names.end(), name) == names.end() || !base::is_valid_utf8(value)) continue;
    // The C library finds the first entry of a repeated name; so does this.
    values.emplace(name, value);
  }
  return values;
}

// For PATH, the fragment prints the start marker, runs "/usr/bin/printenv PATH || true", then
// prints the end marker. An unset variable therefore leaves nothing between its markers, and
// `read_values` drops it.
std::string probe_script() {
  std::string script;
  for (const auto name : probed_names) {
    if (!script.empty()) script += "; ";
    script += "printf '%s\\n' '" + start_marker(name) + "'; /usr/bin/printenv " + std::string(name) +
              " || true; printf '%s\\n' '" + end_marker(name) + "'";
  }
  return script;
}

// The start marker is matched together with its newline, so the value begins on the next line; the
// end marker is searched only after that. A missing marker drops only that variable, and trimming
// removes printenv's trailing newline.
Values read_values(std::string_view output) {
  Values values;
  for (const auto name : probed_names) {
    const std::string start = start_marker(name) + "\n";
    const std::size_t at = output.find(start);
    if (at == std::string_view::npos) continue;
    const std::size_t begin = at + start.size();
    const std::size_t end = output.find(end_marker(name), begin);
    if (end == std::string_view::npos) continue;
    const std::string_view value = base::trim(output.substr(begin, end - begin));
    if (!value.empty()) values.emplace(name, value);
  }
  return values;
}

Updates plan(const Values& current, const Values& shell, std::string_view default_locale) {
  Updates updates;
  // Example: current PATH "/usr/bin" and shell PATH "/opt/bin:/usr/bin" give the update
  // PATH="/opt/bin:/usr/bin", with the shell's entries first.
  std::string path = merged_path({find(shell, "PATH"), find(current, "PATH")});
  if (!path.empty()) updates.emplace_back("PATH", std::move(path));

  // When no shell answered, the session and fill-in variables stay untouched, but PATH and the
  // locale are still planned.
  if (!shell.empty()) {
    for (const auto name : taken_from_shell)
      if (const std::string* value = find(shell, name)) updates.emplace_back(name, *value);
    for (const auto name : filled_in) {
      const std::string* value = find(shell, name);
      if (value != nullptr && !has_value(current, name)) updates.emplace_back(name, *value);
    }
  }

  const bool locale_set = std::any_of(locale_names.begin(), locale_names.end(),
                                      [&](std::string_view name) { return has_value(current, name); });
  // Otherwise every locale variable the shell reported is taken; LANG gets the default only when
  // the shell reported none of them.
  if (!locale_set) {
    bool any = false;
    for (const auto name : locale_names) {
      if (const std::string* value = find(shell, name)) {
        updates.emplace_back(name, *value);
        any = true;
      }
    }
    if (!any) updates.emplace_back("LANG", default_locale);
  }
  return updates;
}

std::string default_locale() {
  // The check creates a locale object and frees it; newlocale returns a null locale_t when the
  // locale cannot be loaded.
  if (locale_t installed = ::newlocale(LC_ALL_MASK, "en_US.UTF-8", locale_t{}); installed != locale_t{}) {
    ::freelocale(installed);
    return "en_US.UTF-8";
  }
  return "C.UTF-8";
}

std::optional<std::string> output(const std::string& program, const std::string& first, const std::string& second,
                                  std::chrono::milliseconds limit) {
  os::Command command(program);
  command.arg(first).arg(second);
  Bounds bounds;
  bounds.time_limit = limit;
  bounds.max_output = max_probe_output;
  bounds.wait_for_exit = false;
  auto captured = run_bounded_blocking(std::move(command), std::move(bounds));
  // A run that failed gives nothing; otherwise the captured output is returned whatever the exit
  // status.
  if (!captured) return std::nullopt;
  return std::move(captured->output);
}

Values ask(std::span<const std::string> shells, std::chrono::milliseconds limit) {
  const std::string script = probe_script();
  Values values;
  for (const auto& shell : shells) {
    // "-ilc" runs the shell as an interactive login shell on the script, so its start-up files are
    // read first. The script is built once for all the shells.
    if (auto printed = output(shell, "-ilc", script, limit)) {
      for (auto& [name, value] : read_values(*printed)) values.insert_or_assign(name, std::move(value));
    }
    // A shell that reports other variables but no PATH still contributes them, and a later shell
    // may overwrite them.
    if (values.contains("PATH")) break;
  }
  return values;
}

void install() { install(Timings{}); }

void install(const Timings& timings) {
  const Snapshot variables = snapshot();
  std::vector<std::string_view> names(probed_names.begin(), probed_names.end());
  // SHELL is read only to choose the candidate shells; `plan` never makes it an update.
  names.push_back("SHELL");
  const Values current = current_values(variables, names);

  const std::string* shell_variable = find(current, "SHELL");
  const auto shells =
      login_shells(shell_variable != nullptr ? std::optional(*shell_variable) : std::nullopt, account_shell());
  // The login shells are the only source of the search path: there is no session manager to ask.
  set_variables(variables, plan(current, ask(shells, timings.shell_limit), default_locale()));
}

}  // namespace host::shell_env
