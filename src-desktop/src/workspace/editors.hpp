#pragma once

// The editors a folder can be opened in: a fixed table of code editors, found as programs in the
// folders of PATH, and the file manager, reached through "xdg-open".
//
// An editor counts as installed when one of its program names is a regular executable file (a
// symbolic link to one counts) in a folder of PATH. The folders are the outer loop and the names
// the inner one, so an earlier folder wins, and within a folder the first name of the table. Only
// absolute folders of PATH are searched: an empty or relative entry would make the answer depend
// on the working folder the application was started in.
//
// Launching is an argument vector, never a shell line: the program found and the folder made
// absolute, so that a folder whose name starts with "-" can never read as an option. A program
// that exits 0 within the settle time, or is still running then (the editor itself, which stays
// open), has started; it is left to run in a process group of its own and reaped when it ends.
// Any other end is a failure. "xdg-open" is judged the same way: outside a desktop that has an
// opener of its own it runs the file manager in the foreground, and waiting for its end would wait
// for the user to close the window. The launch goes through a Launcher that tests replace.
//
// Every function blocks (file-system look-ups, a wait for the launched program); callers run them
// on the blocking pool. Nothing is cached: the table is looked up afresh on every call.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/workspace.hpp"

namespace workspace::editors {

inline constexpr std::string_view not_installed_text = "This editor is not installed.";
inline constexpr std::string_view editor_failed_text = "The editor could not start.";
inline constexpr std::string_view file_manager_failed_text = "The file manager could not open.";

// The program that hands a folder to the desktop's file manager.
inline constexpr std::string_view file_manager_program = "xdg-open";

// The program names that stand for `editor`, in the order they are tried; none for the file
// manager, which is always available.
std::span<const std::string_view> program_names(model::ExternalEditor editor);

// The absolute folders of a PATH value, in its order; none when it is unset.
std::vector<std::filesystem::path> search_folders(std::optional<std::string_view> path_variable);
// The same for this process's PATH.
std::vector<std::filesystem::path> search_folders();

// The first of `names` that is a regular executable file in `folders` (folders outer, names inner).
std::optional<std::filesystem::path> locate(std::span<const std::string_view> names,
                                            std::span<const std::filesystem::path> folders);

// The installed editors in the table's order, with "file-manager" always last.
std::vector<model::ExternalEditor> installed(std::span<const std::filesystem::path> folders);

// Starts a program: `argv[0]` is its path, the rest its arguments. True when it has started under
// the rule above.
using Launcher = std::function<bool(const std::vector<std::string>& argv)>;

struct LaunchTimings {
  // How long a launched program may take to exit 0 before its running on counts as started.
  std::chrono::milliseconds settle{5000};
};

// Runs the program with its standard streams on the null device, in a process group of its own,
// and judges its start; a program that is still running after the settle time is left to run.
bool launch(const std::vector<std::string>& argv, LaunchTimings timings = {});

// `launch` with the timings bound.
Launcher launcher(LaunchTimings timings = {});

// Opens `folder` (made absolute first) in `editor`, looking programs up in `folders`. The failure
// is the text the user sees.
std::expected<void, std::string> open_folder(model::ExternalEditor editor, const std::filesystem::path& folder,
                                             std::span<const std::filesystem::path> folders, const Launcher& launch);

}  // namespace workspace::editors
