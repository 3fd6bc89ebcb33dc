#pragma once

// Creating a tag. Tags are refs shared by every worktree, so the write holds the repository's
// exclusive lock.

#include <filesystem>
#include <optional>
#include <string>

#include "git/runner.hpp"

namespace git::tags {

// Tags `oid` (4 to 64 hexadecimal digits) as `name`: annotated with `message` trimmed of white space
// at both ends ("tag -a -m"), or lightweight when that leaves nothing. Git's text.
Task<std::string> create_tag(std::filesystem::path path, std::string name, std::string oid,
                             std::optional<std::string> message);

}  // namespace git::tags
