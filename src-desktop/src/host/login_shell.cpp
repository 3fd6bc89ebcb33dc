/*
 * Chooses the user's login shell and builds the command that runs a script in it. login_shells
 * orders the candidates from SHELL and the passwd entry, login_shell takes the first, and
 * run_login_shell hands its command to run_bounded; each call reads both sources anew.
 */
#include "host/login_shell.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/text.hpp"

extern char** environ;

namespace host {

std::optional<std::string> account_shell() {
  // sysconf answers -1 when the limit is unknown, so 16384 bytes are used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int failed = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small, so it doubles: 16384, then 32768, and so on. Once it
    // reaches 1 MiB, an ERANGE ends in the empty answer below.
    if (failed == ERANGE && buffer.size() < 1024 * 1024) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (failed != 0 || found == nullptr || found->pw_shell == nullptr) return std::nullopt;
    return std::string(found->pw_shell);
  }
}

std::vector<std::string> login_shells(const std::optional<std::string>& shell_variable,
                                      const std::optional<std::string>& account) {
  std::vector<std::string> shells;
  auto add = [&](std::string_view shell) {
    if (!shell.empty() && std::find(shells.begin(), shells.end(), shell) == shells.end()) shells.emplace_back(shell);
  };
  // Example: SHELL " /bin/zsh " and account "/bin/zsh" give {"/bin/zsh"}; neither set gives
  // {"/bin/sh"}. The account step either adds a non-empty shell or finds it already listed, so the
  // list is never empty.
  if (shell_variable && base::is_valid_utf8(*shell_variable)) add(base::trim(*shell_variable));
  if (account && base::is_valid_utf8(*account) && !base::is_blank(*account))
    add(base::trim(*account));
  else
    add("/bin/sh");
  return shells;
}

std::vector<std::string> login_shells() {
  const char* shell = std::getenv("SHELL");
  return login_shells(shell != nullptr ? std::optional<std::string>(shell) : std::nullopt, account_shell());
}

std::string login_shell() { return login_shells().front(); }

os::Command login_shell_command(const std::string& shell, const ShellScript& script) {
  os::Command command(shell);
  command.arg(script.interactive ? "-ilc" : "-lc").arg(script.script).args(script.arguments);
  if (!script.removed_prefixes.empty() && environ != nullptr) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view variable(*entry);
      // A name is the text before the first '='; an entry without one counts whole. Removals run
      // before the added environment, so an added variable whose name has a removed prefix is
      // still set.
      const std::string_view name = variable.substr(0, variable.find('='));
      for (const auto& prefix : script.removed_prefixes)
        if (name.starts_with(prefix)) command.env_remove(std::string(name));
    }
  }
  for (const auto& [name, value] : script.environment) command.env(name, value);
  if (script.working_folder) command.current_dir(*script.working_folder);
  return command;
}

boost::asio::awaitable<std::expected<Captured, RunFailure>> run_login_shell(ShellScript script, Bounds bounds) {
  return run_bounded(login_shell_command(login_shell(), script), std::move(bounds));
}

}  // namespace host
