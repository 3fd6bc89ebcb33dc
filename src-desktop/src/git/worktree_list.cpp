/*
 * Turns git's NUL-separated porcelain worktree listing into model::Worktree records, and wraps the
 * listing and pruning commands. parse walks the fields: each "worktree" field starts a new record,
 * and the attribute fields that follow fill it in. list runs git and parses its output. prune
 * lists the worktrees before and after "worktree prune", all under the repository's exclusive
 * lock, and reports the difference.
 */
#include "git/worktree_list.hpp"

#include <algorithm>
#include <limits>

#include "git/locks.hpp"

namespace git::worktree {

namespace {

// Git's placeholder id of a worktree whose branch has no commit yet ("0" repeated): no commit.
bool is_placeholder(std::string_view oid) {
  // An empty id is not a placeholder.
  return !oid.empty() && std::all_of(oid.begin(), oid.end(), [](char c) { return c == '0'; });
}

}  // namespace

std::expected<std::vector<model::Worktree>, GitError> parse(std::string_view output) {
  std::vector<model::Worktree> worktrees;
  std::optional<model::Worktree> current;
  // Fields look like "worktree /repo", "branch refs/heads/main", or a bare key such as "locked".
  // Empty fields are skipped.
  for (const std::string& field : nul_fields(output)) {
    if (field.empty()) continue;
    const std::size_t space = field.find(' ');
    const std::string_view key = std::string_view(field).substr(0, space);
    std::optional<std::string> value;
    // A key with no space has no value, so a bare "branch" leaves the branch absent.
    if (space != std::string::npos) value = field.substr(space + 1);

    if (key == "worktree") {
      // A record is complete only when the next "worktree" field arrives; the last record is
      // flushed after the loop.
      if (current) worktrees.push_back(std::move(*current));
      current.emplace();
      current->path = value.value_or(std::string());
      // Only the first record listed is marked as the main worktree.
      current->is_main = worktrees.empty();
      continue;
    }
    if (!current)
      return std::unexpected(GitError::parse("worktree attribute " + git::quoted(key) + " before any worktree"));
    // Keys other than those handled below are ignored.
    if (key == "HEAD") {
      if (value && !is_placeholder(*value)) current->oid = std::move(*value);
    } else if (key == "branch") {
      // "refs/heads/main" becomes "main" (11 is the prefix length). A ref outside refs/heads is
      // kept whole.
      if (value && value->starts_with("refs/heads/")) value->erase(0, 11);
      current->branch = std::move(value);
    } else if (key == "locked") {
      current->locked = true;
    } else if (key == "prunable") {
      current->prunable = true;
    }
  }
  if (current) worktrees.push_back(std::move(*current));
  return worktrees;
}

Task<std::vector<model::Worktree>> list(std::filesystem::path path) {
  auto output = co_await read(std::move(path), {"worktree", "list", "--porcelain", "-z"});
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return parse(*output);
}

std::uint32_t pruned_count(std::size_t before, std::size_t after) {
  if (before <= after) return 0;
  const std::size_t gone = before - after;
  constexpr auto most = std::numeric_limits<std::uint32_t>::max();
  // For example, 5 entries before and 2 after gives 3.
  return gone > most ? most : static_cast<std::uint32_t>(gone);
}

Task<std::uint32_t> prune(std::filesystem::path repository) {
  // The lock spans both listings and the prune, so no other write can change the count in between.
  const WriteGuard guard = co_await write_lock_repo(repository);
  auto before = co_await list(repository);
  if (!before) co_return std::unexpected(std::move(before.error()));
  auto pruned = co_await write_locked(repository, {"worktree", "prune"});
  if (!pruned) co_return std::unexpected(std::move(pruned.error()));
  auto after = co_await list(repository);
  if (!after) co_return std::unexpected(std::move(after.error()));
  co_return pruned_count(before->size(), after->size());
}

}  // namespace git::worktree
