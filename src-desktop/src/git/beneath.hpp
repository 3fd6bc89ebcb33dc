#pragma once

// Reaching a path inside a worktree one folder at a time without ever passing through a symbolic
// link, so that a link swapped in for a folder cannot lead a read or a deletion out of the worktree.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "os/fd.hpp"

namespace git::beneath {

struct ParentWalk {
  enum class State {
    found,    // `folder` is the open parent folder and `leaf` the last component
    missing,  // a parent folder does not exist (so neither does the path)
    symlink,  // a parent folder is a symbolic link
    failed,   // inspecting a parent failed otherwise (`error`), a plain file among them included
  };
  State state = State::failed;
  os::Fd folder;
  std::string leaf;
  std::error_code error;
};

// Opens the folder that holds `relative` below `root` (which is opened as given). `relative` is
// split at "/"; empty and "." components are passed over. A path without any component fails with
// EINVAL.
ParentWalk open_parent(const std::filesystem::path& root, std::string_view relative);

}  // namespace git::beneath
