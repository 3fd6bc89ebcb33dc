/*
 * Asks the login shell questions through host::run_login_shell. Each script first prints the
 * marker line, so after_marker can drop whatever the shell's start-up files print before it.
 * login_path and resolve_executable are built on shell_output with a 15-second limit, and each
 * picks one line from the answer.
 */
#include "agent/instances/shell.hpp"

#include "base/text.hpp"
#include "host/login_shell.hpp"
#include "os/process.hpp"

namespace agent::instances {

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;

// Passed as the run's output bound; going past it yields no answer.
constexpr std::size_t max_shell_output = 16 * 1024 * 1024;
constexpr std::chrono::milliseconds lookup_limit = 15s;

// The last line that is not blank, trimmed. Lines end at line feeds; a carriage return before one
// is white space to the trim.
std::optional<std::string> last_nonblank_line(std::string_view text) {
  // Example: "\nWelcome\n/usr/bin:/bin\n\n" gives "/usr/bin:/bin". A final piece without a line
  // feed is still examined before the loop stops.
  std::optional<std::string> last;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    const std::string_view line = base::trim(text.substr(0, feed));
    if (!line.empty()) last = std::string(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return last;
}

// The last line (a final line feed ends that line and does not start another), trimmed.
std::string_view last_line(std::string_view text) {
  // Unlike last_nonblank_line, a trailing blank line yields an empty result, and
  // resolve_executable then rejects it for not starting with "/".
  if (text.ends_with('\n')) text.remove_suffix(1);
  const std::size_t feed = text.rfind('\n');
  return base::trim(feed == std::string_view::npos ? text : text.substr(feed + 1));
}

}  // namespace

std::string shell_quote(std::string_view text) { return os::shell_word(text); }

std::optional<std::string> after_marker(std::string_view output) {
  // The marker must stand as a whole line, as the printf writes it. The first such line is used.
  const std::string line = std::string(shell_marker) + "\n";
  const std::size_t at = output.find(line);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(output.substr(at + line.size()));
}

asio::awaitable<std::optional<std::string>> shell_output(std::chrono::milliseconds limit, std::string command,
                                                         EnvironmentEntries environment, SpawnCallback on_spawn) {
  host::ShellScript script;
  script.script = "printf '%s\\n' '" + std::string(shell_marker) + "'; " + command;
  script.environment = std::move(environment);
  host::Bounds bounds;
  bounds.time_limit = limit;
  bounds.max_output = max_shell_output;
  // An empty callback is skipped, so callers without interest in the process id may pass nothing.
  bounds.on_start = [&on_spawn](pid_t pid) {
    if (on_spawn) on_spawn(pid);
  };
  auto captured = co_await host::run_login_shell(std::move(script), std::move(bounds));
  // A missing capture, a time-out, no exit status or a non-zero exit all collapse into no answer.
  if (!captured || captured->timed_out || !captured->status || !captured->status->success()) co_return std::nullopt;
  co_return after_marker(captured->output);
}

asio::awaitable<std::optional<std::string>> login_path(SpawnCallback on_spawn) {
  auto output = co_await shell_output(lookup_limit, "printf '%s\\n' \"$PATH\"", {}, std::move(on_spawn));
  if (!output) co_return std::nullopt;
  co_return last_nonblank_line(*output);
}

asio::awaitable<std::optional<std::string>> resolve_executable(std::string name, SpawnCallback on_spawn) {
  if (name.empty()) co_return std::nullopt;
  if (name.find('/') != std::string::npos) co_return name;
  auto output = co_await shell_output(lookup_limit, "command -v " + shell_quote(name), {}, std::move(on_spawn));
  if (!output) co_return std::nullopt;
  const std::string_view line = last_line(*output);
  // "command -v" prints a non-path for aliases, functions and builtins, and these are refused
  // here.
  if (!line.starts_with('/')) co_return std::nullopt;
  co_return std::string(line);
}

}  // namespace agent::instances
