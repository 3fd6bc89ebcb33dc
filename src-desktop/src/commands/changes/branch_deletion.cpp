#include "commands/changes/branch_deletion.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "commands/projects/worktrees.hpp"
#include "git/args.hpp"
#include "git/blocking.hpp"
#include "git/branch_deletion.hpp"
#include "git/branch_safety.hpp"
#include "git/refs.hpp"
#include "projects/archive.hpp"

namespace commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using model::BranchDeletePreview;
using model::BranchDeleteResult;
using model::BranchDeleteTarget;

namespace {

// A target that removes its linked worktree: only such a target reserves the worktree and is asked
// about the sessions running there.
bool removes_worktree(const BranchDeleteTarget& target) {
  return !target.remote && target.remove_worktree && target.worktree_path.has_value();
}

BranchDeleteResult refused(const BranchDeleteTarget& target, std::string reason) {
  return BranchDeleteResult{target.name, target.remote, false, std::move(reason), std::nullopt, std::nullopt};
}

// Where a result belongs in the answer: just after the first target of the request with its name and
// remote (an absent remote matches only an absent one); 0, before all of them, when none matches.
std::size_t request_rank(const std::vector<BranchDeleteTarget>& targets, const BranchDeleteResult& result) {
  for (std::size_t i = 0; i < targets.size(); ++i)
    if (targets[i].name == result.name && targets[i].remote == result.remote) return i + 1;
  return 0;
}

// The open-repository entry of a removed worktree goes (and with it its file watcher).
std::expected<void, std::string> forget_removed_worktree(const Core& core, const std::string& worktree) {
  auto repositories = core.repositories->lock();
  if (!repositories) return std::unexpected(err(repositories.error()));
  // The removed worktree's terminals are closed under this lock, as its entry goes.
  core.terminals.close(fs::path(worktree));
  (*repositories)->erase(fs::path(worktree));
  return {};
}

// Clears the archived flag of a deleted branch in the marks of `repository` (the open repository's
// own path); false when the store could not be changed.
asio::awaitable<bool> clear_archived(const Core& core, const fs::path& repository, const std::string& branch) {
  auto cleared = co_await git::blocking::run(
      [&] { return projects::archive::set(core.data_dir, repository.string(), branch, false); });
  co_return cleared && cleared->has_value();
}

void add_warning(BranchDeleteResult& result, std::string_view warning) {
  if (result.warning)
    *result.warning += "\n" + std::string(warning);
  else
    result.warning = std::string(warning);
}

}  // namespace

asio::awaitable<std::expected<std::vector<BranchDeletePreview>, std::string>> preview_branch_deletion(
    const Core& core, std::string path, std::vector<BranchDeleteTarget> targets) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  // The git layer reviews each distinct target once: so are the sessions asked about below.
  targets = git::branch_deletion::distinct_targets(std::move(targets));
  auto previews = co_await git::branch_deletion::preview_branch_deletion(*repository, targets);
  if (!previews) co_return std::unexpected(err(std::move(previews.error())));
  // The git layer answers one review per target, in order.
  for (std::size_t i = 0; i < previews->size() && i < targets.size(); ++i) {
    BranchDeletePreview& preview = (*previews)[i];
    if (preview.blocked) continue;
    if (auto refusal = worktree_session_refusal(core, targets[i])) {
      preview.blocked = std::move(*refusal);
      preview.needs_force.clear();
    }
  }
  co_return std::move(*previews);
}

asio::awaitable<std::expected<std::vector<BranchDeleteResult>, std::string>> delete_branches(
    const Core& core, std::string path, std::vector<BranchDeleteTarget> targets) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  targets = git::branch_deletion::distinct_targets(std::move(targets));
  // Before any worktree is reserved: a list too long is refused whole.
  if (auto checked = git::branch_deletion::check_delete_targets(targets); !checked)
    co_return std::unexpected(err(std::move(checked.error())));
  // Held until the answer: no other command works in a worktree being removed, and a second removal
  // of it is refused at once.
  WorktreeRemovals removals(core);

  std::vector<BranchDeleteResult> results;
  std::vector<BranchDeleteTarget> passed;
  for (const BranchDeleteTarget& target : targets) {
    if (removes_worktree(target)) {
      if (auto reserved = removals.reserve(fs::path(*target.worktree_path)); !reserved) {
        results.push_back(refused(target, std::move(reserved.error())));
        continue;
      }
      if (auto refusal = worktree_session_refusal(core, target)) {
        results.push_back(refused(target, std::move(*refusal)));
        continue;
      }
    }
    passed.push_back(target);
  }

  if (!passed.empty()) {
    auto deleted = co_await git::branch_deletion::delete_branches(*repository, std::move(passed));
    if (!deleted) co_return std::unexpected(err(std::move(deleted.error())));
    std::move(deleted->begin(), deleted->end(), std::back_inserter(results));
  }
  std::stable_sort(results.begin(), results.end(), [&](const BranchDeleteResult& a, const BranchDeleteResult& b) {
    return request_rank(targets, a) < request_rank(targets, b);
  });

  for (BranchDeleteResult& result : results) {
    if (result.removed_worktree_path)
      if (auto forgotten = forget_removed_worktree(core, *result.removed_worktree_path); !forgotten)
        co_return std::unexpected(std::move(forgotten.error()));
    if (result.deleted && !result.remote) {
      const bool cleared = co_await clear_archived(core, *repository, result.name);
      if (!cleared) add_warning(result, archive_kept_text);
    }
  }
  co_return results;
}

asio::awaitable<std::expected<std::string, std::string>> delete_branch(const Core& core, std::string path,
                                                                       std::string name) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  if (auto checked = git::args::check_name(name); !checked) co_return std::unexpected(err(std::move(checked.error())));
  auto listing = co_await git::refs::branches(*repository);
  if (!listing) co_return std::unexpected(err(std::move(listing.error())));
  const auto listed = std::find_if(listing->branches.begin(), listing->branches.end(),
                                   [&](const model::Branch& b) { return b.name == name; });
  if (listed == listing->branches.end()) co_return std::unexpected(std::string(no_such_branch_text));

  // The commit just listed, no worktree: a branch some worktree has checked out is refused, and one
  // with commits its upstream (or HEAD) lacks is kept by git.
  BranchDeleteTarget target;
  target.name = name;
  target.oid = listed->oid;
  std::vector<BranchDeleteTarget> targets{std::move(target)};
  auto results = co_await git::branch_deletion::delete_branches(*repository, std::move(targets));
  if (!results) co_return std::unexpected(err(std::move(results.error())));
  if (results->empty()) co_return std::unexpected(std::string(no_such_branch_text));
  if (results->front().error) co_return std::unexpected(std::move(*results->front().error));

  std::string message = fmt::format("Deleted branch {}.", name);
  const bool cleared = co_await clear_archived(core, *repository, name);
  if (!cleared) message += "\n" + std::string(archive_kept_text);
  co_return message;
}

void register_changes_branch_deletion(Router& router) {
  declare<&preview_branch_deletion, RecordAnswer>(router, "preview_branch_deletion", "path", "targets");
  declare<&delete_branches, RecordAnswer>(router, "delete_branches", "path", "targets");
  declare<&delete_branch>(router, "delete_branch", "path", "name");
}

}  // namespace commands
