#pragma once

// The user's login shell: which one it is, and the one way to run a script in it.
//
// The application starts from the desktop, so its environment lacks what the user's shell start-up
// files set (the search path with the user's tool folders, version managers, tokens). Everything
// that depends on that set-up is asked by running a script in the login shell. Which shell that is
// is decided here alone: `SHELL` when it is set, valid UTF-8 and not blank (trimmed), else the shell
// of the user's account entry, else "/bin/sh".

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/run.hpp"

namespace host {

// The shell of this user's account entry (the passwd database), when it names one.
std::optional<std::string> account_shell();

// The shells to try, best first and without repeats: `shell_variable` (raw bytes of `SHELL`) when
// it is valid UTF-8 and not blank, trimmed; then `account` when not blank, else "/bin/sh".
std::vector<std::string> login_shells(const std::optional<std::string>& shell_variable,
                                      const std::optional<std::string>& account);
// The same for this process's `SHELL` and account.
std::vector<std::string> login_shells();
// The first of them: the login shell.
std::string login_shell();

struct ShellScript {
  std::string script;
  // Positional parameters after the script: $0, $1, ...
  std::vector<std::string> arguments;
  // "-ilc" runs the start-up files of an interactive login shell, which is where most set-ups
  // live; "-lc" those of a non-interactive one.
  bool interactive = true;
  // Added to the inherited environment, in order (a later entry of the same name wins).
  std::vector<std::pair<std::string, std::string>> environment;
  // Inherited variables whose name begins with one of these are removed first.
  std::vector<std::string> removed_prefixes;
  std::optional<std::filesystem::path> working_folder;  // absent: this process's
};

// The login shell's command for `script` ("-ilc" or "-lc", the script, its arguments).
os::Command login_shell_command(const std::string& shell, const ShellScript& script);

// Runs `script` in the login shell within `bounds` (see host/run.hpp).
boost::asio::awaitable<std::expected<Captured, RunFailure>> run_login_shell(ShellScript script, Bounds bounds);

}  // namespace host
