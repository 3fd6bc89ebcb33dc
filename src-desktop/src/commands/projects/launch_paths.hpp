#pragma once

#include <span>
#include <string>
#include <vector>

namespace commands {

// The folders named on the command line: the arguments after the program's own path that do not
// begin with "-" and name existing folders (following symbolic links), as given and in order.
// Arguments that name files or nothing are dropped.
std::vector<std::string> launch_paths(std::span<const std::string> arguments);

}  // namespace commands
