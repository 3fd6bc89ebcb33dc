#include "git/command.hpp"

#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

namespace git {

namespace fs = std::filesystem;

namespace {

// Variables that would point git at another repository, work tree or index than the working
// folder's: never inherited.
void remove_redirections(os::Command& command) {
  command.env_remove("GIT_DIR").env_remove("GIT_WORK_TREE").env_remove("GIT_INDEX_FILE");
}

}  // namespace

std::string path_list(const std::set<std::string>& paths) {
  std::string out;
  for (const auto& path : paths) {
    out += path;
    out.push_back('\0');
  }
  return out;
}

os::Command read_command(const fs::path& folder, const Args& args, Monitor monitor) {
  os::Command command("git");
  command.arg("-c").arg("core.quotepath=false");
  if (monitor == Monitor::off) command.arg("-c").arg("core.fsmonitor=false");
  command.args(args);
  command.current_dir(folder);
  command.env("GIT_TERMINAL_PROMPT", "0").env("GIT_OPTIONAL_LOCKS", "0").env("LC_ALL", "C");
  remove_redirections(command);
  command.std_in(os::Stdio::Null).std_out(os::Stdio::Piped).std_err(os::Stdio::Piped);
  command.kill_on_drop(false);
  return command;
}

os::Command write_command(const fs::path& folder, const Args& args, bool piped_input) {
  os::Command command("git");
  command.arg("-c").arg("core.quotepath=false").arg("-c").arg("core.filesRefLockTimeout=5000").args(args);
  command.current_dir(folder);
  command.env("GIT_TERMINAL_PROMPT", "0").env("GIT_EDITOR", "true").env("LC_ALL", "C");
  remove_redirections(command);
  command.env_remove("GIT_OPTIONAL_LOCKS");
  command.std_in(piped_input ? os::Stdio::Piped : os::Stdio::Null)
      .std_out(os::Stdio::Piped)
      .std_err(os::Stdio::Piped);
  command.kill_on_drop(true);
  return command;
}

GitError spawn_failure(const std::optional<fs::path>& folder, const os::ProcessError& error) {
  using Kind = os::ProcessError::Kind;
  // Starting a child in a folder that is gone reports "not found" just like a missing program, so
  // the folder decides which one it was.
  const bool not_found = error.kind == Kind::NotFound ||
                         (error.kind == Kind::SpawnFailed && (error.code == ENOENT || error.code == ENOTDIR));
  if (!not_found) {
    // A command refused before starting (a NUL byte in a path) was the caller's to mend.
    const int code = error.code != 0 ? error.code : error.kind == Kind::InvalidCommand ? EINVAL : EIO;
    return GitError::io(std::error_code(code, std::generic_category()));
  }
  if (!folder) return GitError::git_missing();
  std::error_code ec;
  const bool is_folder = fs::is_directory(*folder, ec);
  if (ec || !is_folder) return GitError::folder_missing();
  return GitError::git_missing();
}

std::string status_text(const os::ExitStatus& status) {
  if (auto signal = status.signal()) return fmt::format("signal: {}", *signal);
  return fmt::format("exit status: {}", status.value);
}

bool version_supports_no_lazy_fetch(std::string_view output) {
  // "git version 2.39.2", possibly with a vendor suffix ("2.44.0.windows.1", "2.39.3 (Apple Git-146)").
  constexpr std::string_view prefix = "git version ";
  const auto at = output.find(prefix);
  if (at == std::string_view::npos) return false;
  std::string_view rest = output.substr(at + prefix.size());
  int major = 0;
  int minor = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), major);
  if (ec != std::errc() || p == rest.data() + rest.size() || *p != '.') return false;
  ++p;
  auto [q, ec2] = std::from_chars(p, rest.data() + rest.size(), minor);
  if (ec2 != std::errc()) return false;
  (void)q;
  return major > 2 || (major == 2 && minor >= 44);
}

}  // namespace git
