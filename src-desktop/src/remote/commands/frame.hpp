#pragma once

// The commands the remote routing answers itself, in place of the desktop's of the same name.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands/core.hpp"
#include "commands/router.hpp"

namespace remote::commands {

inline constexpr std::string_view open_projects_unreadable_text = "Could not read open projects.";

// The paths of the repositories open now, as text (bytes that are not UTF-8 become U+FFFD), in the
// map's order; the lock is held only while they are copied. A lock broken by a failed holder
// answers the refusal and stays broken.
std::expected<std::vector<std::string>, std::string> open_repository_paths(const ::commands::Core& core);

// remote_probe, close_repository and take_launch_repositories.
void register_frame(::commands::Router& router);

}  // namespace remote::commands
