/*
 * Finds code editors as executable files in the folders of PATH and starts one on a folder. The
 * table ties each editor to its program names: program_names reads it, locate walks folders and
 * then names, and installed runs locate once per row. open_folder chains these steps: it locates
 * the program, makes the folder absolute and hands the two-element vector to a Launcher. The
 * default Launcher, launch, spawns the program and judges it by waiting up to the settle time and
 * then polling its status once.
 */
#include "workspace/editors.hpp"

#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "os/process.hpp"

namespace workspace::editors {

namespace fs = std::filesystem;
using model::ExternalEditor;

namespace {

// `names` spans one of the arrays below, which have static storage, so the table can stay
// constexpr without copying them.
struct Row {
  ExternalEditor editor;
  std::span<const std::string_view> names;
};

constexpr std::array<std::string_view, 1> vs_code_names{"code"};
constexpr std::array<std::string_view, 1> vs_code_insiders_names{"code-insiders"};
constexpr std::array<std::string_view, 1> cursor_names{"cursor"};
constexpr std::array<std::string_view, 1> windsurf_names{"windsurf"};
// Zed's own name, then the one distributions install it under.
constexpr std::array<std::string_view, 2> zed_names{"zed", "zeditor"};

constexpr std::array<Row, 5> table{{
    {ExternalEditor::vs_code, vs_code_names},
    {ExternalEditor::vs_code_insiders, vs_code_insiders_names},
    {ExternalEditor::cursor, cursor_names},
    {ExternalEditor::windsurf, windsurf_names},
    {ExternalEditor::zed, zed_names},
}};

// The file manager has no row in the table, so installed never searches for it and program_names
// gives it no names; open_folder still locates "xdg-open" through this span.
constexpr std::array<std::string_view, 1> file_manager_names{file_manager_program};

// stat follows symbolic links, so a link to an executable file passes; access then checks execute
// permission for this process.
bool regular_executable(const fs::path& candidate) {
  struct ::stat entry {};
  if (::stat(candidate.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) return false;
  return ::access(candidate.c_str(), X_OK) == 0;
}

// Waits until the child ends or `limit` passes, whichever is first; false when the wait failed.
bool await_end_or_limit(const os::Child& child, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so a poll cut short by a signal resumes with only the time left
  // rather than the whole limit; ceil makes a leftover fraction of a millisecond wait 1 ms instead
  // of 0.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ::pollfd watched{.fd = child.pidfd(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    // Both a readable pidfd (the child ended) and a timeout count as done; try_wait in launch
    // tells them apart.
    if (ready >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::span<const std::string_view> program_names(ExternalEditor editor) {
  for (const Row& row : table)
    if (row.editor == editor) return row.names;
  return {};
}

// Example: "/usr/bin::bin:/opt:" yields /usr/bin and /opt; the empty, relative and trailing empty
// entries are dropped.
std::vector<fs::path> search_folders(std::optional<std::string_view> path_variable) {
  std::vector<fs::path> folders;
  if (!path_variable) return folders;
  std::string_view rest = *path_variable;
  for (;;) {
    const auto colon = rest.find(':');
    const fs::path entry(rest.substr(0, colon));
    if (entry.is_absolute()) folders.push_back(entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

std::vector<fs::path> search_folders() {
  const char* value = ::getenv("PATH");
  return search_folders(value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
}

std::optional<fs::path> locate(std::span<const std::string_view> names, std::span<const fs::path> folders) {
  for (const fs::path& folder : folders) {
    for (std::string_view name : names) {
      fs::path candidate = folder / name;
      if (regular_executable(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::vector<ExternalEditor> installed(std::span<const fs::path> folders) {
  std::vector<ExternalEditor> found;
  for (const Row& row : table)
    if (locate(row.names, folders)) found.push_back(row.editor);
  // Appended without looking for "xdg-open", so every answer ends with the file manager.
  found.push_back(ExternalEditor::file_manager);
  return found;
}

bool launch(const std::vector<std::string>& argv, LaunchTimings timings) {
  if (argv.empty()) return false;
  os::Command command(argv.front());
  command.args(std::span(argv).subspan(1))
      .std_in(os::Stdio::Null)
      .std_out(os::Stdio::Null)
      .std_err(os::Stdio::Null)
      .own_process_group();
  auto child = command.spawn();
  if (!child) return false;
  if (!await_end_or_limit(*child, timings.settle)) return false;
  // The outer optional fails when the status cannot be read; an empty inner one means the child is
  // still running.
  auto status = child->try_wait();
  if (!status) return false;
  // Still running: the program itself stays open. Dropping the Child leaves it running and hands it
  // to the reaper.
  if (!status->has_value()) return true;
  return (*status)->success();
}

Launcher launcher(LaunchTimings timings) {
  return [timings](const std::vector<std::string>& argv) { return launch(argv, timings); };
}

std::expected<void, std::string> open_folder(ExternalEditor editor, const fs::path& folder,
                                             std::span<const fs::path> folders, const Launcher& launch) {
  const bool file_manager = editor == ExternalEditor::file_manager;
  const std::string_view failed = file_manager ? file_manager_failed_text : editor_failed_text;

  const auto program = locate(file_manager ? std::span<const std::string_view>(file_manager_names)
                                           : program_names(editor),
                              folders);
  // A missing "xdg-open" is reported with the file manager's failure text, not as "not installed".
  if (!program) return std::unexpected(std::string(file_manager ? failed : not_installed_text));

  std::error_code error;
  const fs::path absolute = folder.empty() ? fs::path() : fs::absolute(folder, error);
  if (absolute.empty() || error) return std::unexpected(std::string(failed));

  // An empty Launcher counts as a failed start instead of throwing std::bad_function_call.
  if (!launch || !launch({program->string(), absolute.string()})) return std::unexpected(std::string(failed));
  return {};
}

}  // namespace workspace::editors
