#pragma once

// The archived marks of branches, kept in a settings file of the application data folder. Keyed by
// the open repository's own path as `check_open` answers it for the "path" argument, so that two
// spellings of one repository ("//repo", "/repo") share one list. Both commands are synchronous and
// answer failures as the text the front end shows.

#include <expected>
#include <string>
#include <vector>

#include "commands/core.hpp"
#include "commands/router.hpp"

namespace commands {

// Sets or clears the mark of a branch (which need not exist) after checking its name.
std::expected<void, std::string> set_branch_archived(const Core& core, const std::string& path,
                                                     const std::string& name, bool archived);
// The marked branches of the repository in the order they were marked; none when it has none.
std::expected<std::vector<std::string>, std::string> list_archived_branches(const Core& core, const std::string& path);

// set_branch_archived ("path", "name", "archived") and list_archived_branches ("path").
void register_changes_archived_branches(Router& router);

}  // namespace commands
