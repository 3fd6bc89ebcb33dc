#pragma once

// The builders of every git child process and the classification of a git that cannot start.

#include <concepts>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "git/error.hpp"
#include "os/process.hpp"

namespace git {

// The arguments of a git command. A braced list of texts builds one element by element, without
// the temporary array of an initializer list: g++ 12 cannot compile such an array inside a co_await
// expression ("array used as initializer"), and `co_await git::read(path, {"status", ...})` is how
// commands are written.
struct Args : std::vector<std::string> {
  Args() = default;
  Args(std::vector<std::string> values) : vector(std::move(values)) {}
  template <class... S>
    requires(sizeof...(S) > 0 && (std::convertible_to<S, std::string> && ...))
  Args(S&&... values) {
    reserve(sizeof...(S));
    (emplace_back(std::forward<S>(values)), ...);
  }
};

// Many paths for one git command, handed over on its standard input: each path's bytes followed by
// one NUL byte, the last one included, in the set's order (byte order, each path once). The command
// reads them with "--pathspec-from-file=-" and "--pathspec-file-nul" and runs with
// "--literal-pathspecs" before its subcommand, so that no path is taken as a pattern or an option.
std::string path_list(const std::set<std::string>& paths);

// Whether a read asks the file-system monitor that the repository's configuration names
// (core.fsmonitor, a program git starts) which files changed. Only status asks it, as git's own
// status does: it is the one read that looks at every file of a large worktree on every refresh.
// Every other read looks at the files it names or lists without it, so no program of the
// repository's choosing runs for it.
enum class Monitor : bool { off, as_configured };

// A command that only reads: "git -c core.quotepath=false -c core.fsmonitor=false <args>" in
// `folder` (without the second pair for Monitor::as_configured), with a non-interactive,
// untranslated environment that never inherits a redirection to another repository, work tree or
// index and never takes git's optional locks. Standard input is the null device, standard output
// and standard error are piped. The child is not killed when dropped.
os::Command read_command(const std::filesystem::path& folder, const Args& args, Monitor monitor = Monitor::off);

// A command that may change the repository: "git -c core.quotepath=false
// -c core.filesRefLockTimeout=5000 <args>", the editor switched off, standard input piped when
// `piped_input`, else the null device. Dropping the child kills it (the runner stops abandoned
// writes more gently first, see runner.hpp).
os::Command write_command(const std::filesystem::path& folder, const Args& args, bool piped_input);

// The error for a git child that could not start. "Not found" (no program, or a working folder that
// cannot be entered) becomes FolderMissing when `folder` is given and is not an existing folder, and
// GitMissing otherwise; every other failure becomes Io with the system's text.
GitError spawn_failure(const std::optional<std::filesystem::path>& folder, const os::ProcessError& error);

// "exit status: N" or "signal: N", the form used in "git exited with status {}".
std::string status_text(const os::ExitStatus& status);

// Whether `git version` output names a git that accepts "--no-lazy-fetch" (2.44 or newer).
bool version_supports_no_lazy_fetch(std::string_view version_output);

}  // namespace git
