/*
 * Lists what a worktree changed since it left a branch. get_base_changes checks that the
 * repository is open, then changes_since_base finds the merge base and reads git's rename-pairing
 * name-status diff from that base to the working tree. It also collects the untracked paths, and
 * base_change_entries merges both into one list sorted by path. Any git failure ends the chain,
 * and err turns it into the answer's text.
 */
#include "commands/repository/base_changes.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "git/diff.hpp"
#include "git/diff_stat.hpp"
#include "git/runner.hpp"
#include "git/show.hpp"

namespace commands {

namespace {

// Each step returns its failure at once; `repo` is moved only into the last git call, after the
// two before it have used it.
git::Task<model::BaseChanges> changes_since_base(std::filesystem::path repo, std::optional<std::string> target) {
  auto base = co_await git::diff::branch_base(repo, std::move(target));
  if (!base) co_return std::unexpected(std::move(base.error()));
  auto output =
      co_await git::read(repo, {"--literal-pathspecs", "diff", "--name-status", "-z", "-M", base->merge_base, "--"});
  if (!output) co_return std::unexpected(std::move(output.error()));
  auto tracked = git::show::parse_name_status(*output);
  if (!tracked) co_return std::unexpected(std::move(tracked.error()));
  auto untracked = co_await git::diff::untracked_paths(std::move(repo));
  if (!untracked) co_return std::unexpected(std::move(untracked.error()));

  model::BaseChanges changes;
  changes.branch = std::move(base->short_name);
  changes.base = std::move(base->merge_base);
  changes.entries = base_change_entries(*tracked, untracked->paths);
  // Only the untracked listing can be cut short, so "truncated" speaks of it alone.
  changes.truncated = untracked->truncated;
  co_return changes;
}

}  // namespace

std::vector<model::BaseChange> base_change_entries(const std::vector<model::CommitFile>& tracked,
                                                   const std::vector<std::string>& untracked) {
  std::vector<model::BaseChange> entries;
  // The exact final count: one entry per tracked file plus one per untracked path.
  entries.reserve(tracked.size() + untracked.size());
  for (const model::CommitFile& file : tracked)
    entries.push_back(model::BaseChange{.path = file.path, .original_path = file.original_path, .kind = file.kind});
  for (const std::string& path : untracked)
    entries.push_back(
        model::BaseChange{.path = path, .original_path = std::nullopt, .kind = model::ChangeKind::untracked});
  // std::string compares bytes as unsigned values: "B" before "a", "a.txt" before "a/".
  std::stable_sort(entries.begin(), entries.end(),
                   [](const model::BaseChange& a, const model::BaseChange& b) { return a.path < b.path; });
  return entries;
}

boost::asio::awaitable<std::expected<model::BaseChanges, std::string>> get_base_changes(
    const Core& core, std::string path, std::optional<std::string> target) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto changes = co_await changes_since_base(std::move(*open), std::move(target));
  // Git errors become the front end's text only here, at the command's edge.
  if (!changes) co_return std::unexpected(err(std::move(changes.error())));
  co_return std::move(*changes);
}

void register_repository_base_changes(Router& router) {
  declare<&get_base_changes, RecordAnswer>(router, "get_base_changes", "path", "target");
}

}  // namespace commands
