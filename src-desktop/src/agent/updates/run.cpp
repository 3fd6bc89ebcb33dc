/*
 * Runs an update action in a non-interactive login shell with time and output bounds, and maps the
 * outcome to an `AgentUpdateError`. The script `exec "$@"` replaces the shell with /usr/bin/env.
 * env applies each NAME=value argument and then runs the program with its arguments.
 */
#include "agent/updates/run.hpp"

#include <filesystem>
#include <system_error>

#include "host/login_shell.hpp"

namespace agent::updates {

using model::AgentUpdateError;

boost::asio::awaitable<std::expected<std::string, AgentUpdateError>> run(Action action,
                                                                        std::chrono::milliseconds limit,
                                                                        bool keep_output) {
  host::ShellScript script;
  script.script = "exec \"$@\"";
  script.interactive = false;
  // $0: the name the script runs under.
  script.arguments = {"torva-provider-update", "/usr/bin/env"};
  // The entries are also passed as env arguments. These take effect after the login shell's
  // profile has run, so a profile cannot override them.
  for (const auto& [name, value] : action.environment) script.arguments.push_back(name + "=" + value);
  script.arguments.push_back(action.program);
  for (auto& argument : action.arguments) script.arguments.push_back(std::move(argument));
  script.environment = std::move(action.environment);
  // Inherited `GIT_` variables are dropped so that no repository settings reach the updater.
  script.removed_prefixes = {"GIT_"};
  std::error_code ec;
  script.working_folder = std::filesystem::temp_directory_path(ec);
  // When no temporary folder can be found, /tmp is used.
  if (ec) script.working_folder = "/tmp";

  host::Bounds bounds;
  bounds.time_limit = limit;
  bounds.max_output = max_command_output;
  bounds.capture_output = keep_output;
  auto captured = co_await host::run_login_shell(std::move(script), std::move(bounds));
  if (!captured) co_return std::unexpected(AgentUpdateError::failed);
  // A timeout is checked before the exit status, so it is reported as `timed_out` rather than as
  // `failed`.
  if (captured->timed_out) co_return std::unexpected(AgentUpdateError::timed_out);
  // A missing status counts as a failure, the same as a non-zero exit.
  if (!captured->status || !captured->status->success()) co_return std::unexpected(AgentUpdateError::failed);
  co_return std::move(captured->output);
}

}  // namespace agent::updates
