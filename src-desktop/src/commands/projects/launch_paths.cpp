/*
 * Keeps the command-line arguments that name existing folders, in their given order.
 */
#include "commands/projects/launch_paths.hpp"

#include <filesystem>
#include <system_error>

#include "base/text.hpp"
#include "git/error.hpp"

namespace commands {

std::vector<std::string> launch_paths(std::span<const std::string> arguments) {
  std::vector<std::string> folders;
  // Index zero is the program's own path, so a list holding only it answers nothing.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument.empty() || argument.starts_with('-')) continue;
    std::error_code error;
    if (!std::filesystem::is_directory(argument, error)) continue;
    // Texts reach the front end as JSON strings.
    folders.push_back(base::lossy_utf8(argument));
  }
  return folders;
}

}  // namespace commands
