#pragma once

// Questions that depend on the user's shell set-up, asked of the login shell.
//
// The script first prints a marker line; only what comes after the first marker counts, so text
// the start-up files print (banners, greetings) is dropped. Only a zero exit status counts, and each
// run has a time limit, past which the shell's whole process group is killed. An abandoned run
// kills the shell and its group. Every failure is simply no answer: callers turn the absence into
// their own messages. Runs are independent and may proceed in parallel.
//
// Callers that must be able to end the shell at exit get its process id (= its group id) through
// the spawn callback as soon as it has started; others pass a callback that does nothing.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace agent::instances {

using SpawnCallback = std::function<void(pid_t)>;
using EnvironmentEntries = std::vector<std::pair<std::string, std::string>>;

// The marker line the script prints before the command.
inline constexpr std::string_view shell_marker = "__VANTREL_PROBE_START__";

// A text as one single-quoted shell word: "'" + the text with each "'" written "'\''" + "'".
std::string shell_quote(std::string_view text);

// Runs `command` in the login shell with `environment` added to the inherited one (in order; a
// later entry of the same name wins). Answers its output after the marker line (invalid UTF-8
// replaced), or nothing: no shell, a failed start, the time limit, a non-zero exit, no marker, or
// more output than any question needs (16 MiB).
boost::asio::awaitable<std::optional<std::string>> shell_output(std::chrono::milliseconds limit, std::string command,
                                                                EnvironmentEntries environment,
                                                                SpawnCallback on_spawn);

// The login shell's PATH: the last line of its answer that is not blank, trimmed.
boost::asio::awaitable<std::optional<std::string>> login_path(SpawnCallback on_spawn);

// The absolute path the login shell finds for `name` ("command -v"). A name containing "/" comes
// back unchanged, unchecked; an empty name, or an answer that is not an absolute path (an alias, a
// function, a builtin), gives nothing.
boost::asio::awaitable<std::optional<std::string>> resolve_executable(std::string name, SpawnCallback on_spawn);

// The answer after the first marker line of a shell's output, if the marker is there.
std::optional<std::string> after_marker(std::string_view output);

}  // namespace agent::instances
