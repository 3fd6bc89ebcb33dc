/*
 * Builds a repository's branch listing. It reads the local branch records, finds the default
 * branch and collects every ref merged into it, then reads the remote-tracking records and the
 * worktrees. Next it counts each worktree's changes concurrently, under a semaphore shared by the
 * whole process, and joins all of this onto the branch records. A failure in any of these reads
 * fails the whole listing. The default branch is optional, and a failed stash read only leaves the
 * stashes empty.
 */
#include "git/refs.hpp"

#include <map>
#include <set>

#include "git/concurrent.hpp"
#include "git/remotes.hpp"
#include "git/stash.hpp"
#include "git/status.hpp"
#include "git/worktree_list.hpp"

namespace git::refs {

// Shared by every listing in the process, so at most max_change_counts status counts run at once.
runtime::Semaphore CHANGE_COUNTS(max_change_counts);

boost::asio::awaitable<std::optional<DefaultBranch>> default_branch(std::filesystem::path path) {
  // Example: "refs/remotes/origin/feature/x" gives the short name "feature/x", since only the
  // first slash after the prefix (the one ending "origin") is cut. A failed read falls through to
  // the local names.
  if (auto head = co_await read(path, {"symbolic-ref", "-q", "refs/remotes/origin/HEAD"})) {
    const std::string text = trimmed_text(*head);
    constexpr std::string_view prefix = "refs/remotes/";
    if (text.starts_with(prefix)) {
      const std::size_t slash = text.find('/', prefix.size());
      if (slash != std::string::npos) co_return DefaultBranch{text.substr(slash + 1), text};
    }
  }
  // The first name that exists wins. A failed rev-parse counts as absent, so this function never
  // returns an error.
  for (const char* name : {"main", "master", "develop"}) {
    const std::string full = std::string("refs/heads/") + name;
    if (co_await read(path, {"rev-parse", "--verify", "--quiet", full})) co_return DefaultBranch{name, full};
  }
  co_return std::nullopt;
}

namespace {

boost::asio::awaitable<std::optional<std::uint32_t>> count_one(std::string path) {
  // The permit lives as long as the coroutine frame, so it is released when the count returns or
  // fails.
  auto permit = co_await CHANGE_COUNTS.acquire();
  auto count = co_await status::change_count(std::filesystem::path(std::move(path)));
  if (!count) co_return std::nullopt;
  co_return *count;
}

}  // namespace

boost::asio::awaitable<void> with_change_counts(std::vector<model::Worktree>& worktrees) {
  std::vector<std::size_t> positions;
  std::vector<boost::asio::awaitable<std::optional<std::uint32_t>>> tasks;
  for (std::size_t i = 0; i < worktrees.size(); ++i) {
    // A worktree on a branch without commits has changes to count too; a bare repository's own
    // entry (neither commit nor branch) and a worktree whose folder is gone have none.
    const bool checkout = worktrees[i].oid || worktrees[i].branch;
    if (!checkout || worktrees[i].prunable) continue;
    // positions[k] records which worktree tasks[k] counts, because skipped worktrees leave gaps.
    positions.push_back(i);
    tasks.push_back(count_one(worktrees[i].path));
  }
  auto counts = co_await concurrent::all(std::move(tasks));
  // Results are read by index, relying on all() to return them in task order.
  for (std::size_t k = 0; k < positions.size(); ++k)
    if (counts[k]) worktrees[positions[k]].changes = *counts[k];
}

Task<model::BranchList> branches(std::filesystem::path path) {
  model::BranchList list;

  auto local = co_await read(path, {"for-each-ref", "refs/heads", "--sort=-committerdate", std::string(local_format)});
  if (!local) co_return std::unexpected(std::move(local.error()));
  auto parsed_local = parse(*local);
  if (!parsed_local) co_return std::unexpected(std::move(parsed_local.error()));
  list.branches = std::move(*parsed_local);

  const auto default_ref = co_await default_branch(path);

  // Holds full ref names, so local and remote branches with the same short name do not collide.
  std::set<std::string, std::less<>> merged;
  if (default_ref) {
    // This runs only when a default branch exists; otherwise every merged flag stays false.
    auto output = co_await read(path, {"for-each-ref", "refs/heads", "refs/remotes", "--format=%(refname)",
                                       "--merged=" + default_ref->full_ref});
    if (!output) co_return std::unexpected(std::move(output.error()));
    for (auto& name : remotes::parse_remotes(*output)) merged.insert(std::move(name));
  }

  auto remote =
      co_await read(path, {"for-each-ref", "refs/remotes", "--sort=-committerdate", std::string(remote_format)});
  if (!remote) co_return std::unexpected(std::move(remote.error()));
  auto parsed_remote = parse_remotes(*remote);
  if (!parsed_remote) co_return std::unexpected(std::move(parsed_remote.error()));
  list.remotes = std::move(*parsed_remote);

  auto worktrees = co_await worktree::list(path);
  if (!worktrees) co_return std::unexpected(std::move(worktrees.error()));
  list.worktrees = std::move(*worktrees);
  // Counts are filled before the join, so they are present in list.worktrees when it is returned.
  co_await with_change_counts(list.worktrees);

  // A branch checked out in two worktrees shows the later one.
  std::map<std::string, std::string, std::less<>> checked_out;
  for (const auto& worktree : list.worktrees)
    if (worktree.branch) checked_out[*worktree.branch] = worktree.path;
  for (auto& branch : list.branches) {
    if (auto it = checked_out.find(branch.name); it != checked_out.end()) branch.worktree = it->second;
    branch.merged = merged.contains("refs/heads/" + branch.name);
  }
  for (auto& branch : list.remotes)
    branch.merged = merged.contains("refs/remotes/" + branch.remote + "/" + branch.name);

  if (auto stashes = co_await stash::list(path)) list.stashes = std::move(*stashes);
  if (default_ref) list.default_branch = default_ref->short_name;
  co_return list;
}

}  // namespace git::refs
