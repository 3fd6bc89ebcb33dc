/*
 * Reads and sets branches' archived marks in the store under the Core's data folder, keyed by the
 * path string that check_open answers for the repository.
 */
#include "commands/changes/archived_branches.hpp"

#include <utility>

#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "git/args.hpp"
#include "projects/archive.hpp"

namespace commands {

namespace archive = projects::archive;

std::expected<void, std::string> set_branch_archived(const Core& core, const std::string& path,
                                                     const std::string& name, bool archived) {
  auto open = check_open(core, path);
  if (!open) return std::unexpected(std::move(open.error()));
  // The name is checked only after the repository is found open, and the branch itself is never
  // looked up.
  if (auto checked = git::args::check_name(name); !checked) return std::unexpected(err(checked.error()));
  return archive::set(core.data_dir, open->string(), name, archived);
}

std::expected<std::vector<std::string>, std::string> list_archived_branches(const Core& core, const std::string& path) {
  auto open = check_open(core, path);
  if (!open) return std::unexpected(std::move(open.error()));
  auto marks = archive::load(core.data_dir);
  if (!marks) return std::unexpected(std::move(marks.error()));
  auto found = marks->find(open->string());
  // A repository with no entry in the store answers an empty list, not a failure.
  if (found == marks->end()) return std::vector<std::string>{};
  // The loaded map is local, so its list can be moved out.
  return std::move(found->second);
}

void register_changes_archived_branches(Router& router) {
  declare<&set_branch_archived>(router, "set_branch_archived", "path", "name", "archived");
  declare<&list_archived_branches>(router, "list_archived_branches", "path");
}

}  // namespace commands
