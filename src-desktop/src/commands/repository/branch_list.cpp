#include "commands/repository/branch_list.hpp"

#include <utility>
#include <vector>

#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"
#include "projects/worktree_projects.hpp"

namespace commands {

namespace fs = std::filesystem;

boost::asio::awaitable<std::expected<model::BranchList, std::string>> get_branches(const Core& core, std::string path) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto list = co_await git::refs::branches(*open);
  if (!list) co_return std::unexpected(err(std::move(list.error())));
  // The key of the history: all worktrees of one repository share their common git folder.
  auto common = co_await git::common_dir(*open);
  if (!common) co_return std::unexpected(err(std::move(common.error())));

  std::vector<projects::worktree_projects::Listed> listed;
  listed.reserve(list->worktrees.size());
  for (const model::Worktree& worktree : list->worktrees) listed.emplace_back(worktree.path, worktree.branch);
  // A small file, written only when a worktree is new or changed its branch; its failure is logged
  // by the history and does not concern the listing.
  (void)projects::worktree_projects::remember(core.data_dir, fs::path(*common), listed);
  co_return std::move(*list);
}

void register_repository_branch_list(Router& router) {
  declare<&get_branches, RecordAnswer>(router, "get_branches", "path");
}

}  // namespace commands
