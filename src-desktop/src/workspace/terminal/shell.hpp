#pragma once

// The shell a terminal runs: the user's SHELL when it is usable, else the shell of the user's
// passwd entry when that is usable, else "/bin/sh". Usable means valid UTF-8, an absolute path,
// and a regular file once symbolic links are followed; anything else (unset, relative, a folder,
// a path that is not there) falls through to the next choice.

#include <filesystem>
#include <optional>
#include <string>

namespace workspace::terminal {

inline constexpr const char* fallback_shell = "/bin/sh";

// The choice among the given candidates.
std::filesystem::path choose_shell(const std::optional<std::string>& env_shell,
                                   const std::optional<std::string>& passwd_shell);

// The choice for this process: SHELL from its environment, the passwd entry of its real user.
std::filesystem::path user_shell();

}  // namespace workspace::terminal
