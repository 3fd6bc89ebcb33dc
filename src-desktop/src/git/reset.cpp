#include "git/reset.hpp"

#include <fmt/format.h>

#include "git/args.hpp"
#include "git/branch_safety.hpp"
#include "git/commit.hpp"
#include "git/concurrent.hpp"
#include "git/switch.hpp"

namespace git::reset {

bool blocks(const FileSet& files, std::string_view path) {
  if (files.contains(path)) return true;
  // A file below the path: the target has a folder where the worktree has this entry.
  const std::string below = std::string(path) + "/";
  if (auto next = files.lower_bound(below); next != files.end() && next->starts_with(below)) return true;
  // A file at a parent folder of the path.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    if (files.contains(path.substr(0, slash))) return true;
  return false;
}

Task<std::pair<std::string, std::string>> reset_ends(std::filesystem::path path, std::string target) {
  if (auto ok = args::check_oid(target); !ok) co_return std::unexpected(ok.error());
  auto head = co_await switch_::resolve_commit(path, "HEAD");
  if (!head) co_return std::unexpected(GitError::failed("There is no commit to reset yet."));
  auto resolved = co_await switch_::resolve_commit(path, target);
  if (!resolved) co_return std::unexpected(GitError::failed("This commit is not in the repository."));
  co_return std::pair{std::move(*head), std::move(*resolved)};
}

namespace {

// The NUL-terminated names of a listing, as bytes: a name that is not UTF-8 compares as itself.
std::vector<std::string> raw_names(std::string_view bytes) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t nul = bytes.find('\0', start);
    if (nul == std::string_view::npos) nul = bytes.size();
    if (nul > start) names.emplace_back(bytes.substr(start, nul - start));
    start = nul + 1;
  }
  return names;
}

}  // namespace

Task<void> protect_reset_files(std::filesystem::path path, std::string target, bool include_untracked) {
  // Every entry of the target's tree, whatever its name's encoding and however many there are, up
  // to the listing's bound.
  Args tree_args = co_await no_lazy_fetch_args();
  for (const char* arg : {"ls-tree", "-r", "-z", "--full-tree", "--name-only"}) tree_args.emplace_back(arg);
  tree_args.push_back(target);
  tree_args.emplace_back("--");
  auto tree = co_await read_bounded(path, std::move(tree_args), listing_limit);
  if (!tree) co_return std::unexpected(tree.error());
  if (tree->truncated) co_return std::unexpected(GitError::failed("The target file list is incomplete."));
  std::vector<std::string> names = raw_names(tree->bytes);
  const FileSet files(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));

  std::vector<Args> passes;
  if (include_untracked) passes.push_back({"ls-files", "--others", "--exclude-standard", "-z", "--"});
  // Ignored folders are listed whole ("node_modules/"): a folder blocks exactly when the target has
  // a file at or below it, and its millions of names would only fill the listing's bound.
  passes.push_back({"ls-files", "--others", "--exclude-standard", "-z", "--ignored", "--directory", "--"});
  for (auto& pass : passes) {
    auto listed = co_await read_bounded(path, std::move(pass), listing_limit);
    if (!listed) co_return std::unexpected(listed.error());
    if (listed->truncated) co_return std::unexpected(GitError::failed("The untracked file list is incomplete."));
    for (std::string& entry : raw_names(listed->bytes)) {
      while (entry.ends_with('/')) entry.pop_back();
      if (blocks(files, entry))
        co_return std::unexpected(
            GitError::failed("Move the untracked or ignored files that block the target before resetting."));
    }
  }
  co_return Result<void>{};
}

Task<std::uint32_t> preview_count(std::filesystem::path path, std::string range) {
  auto output = co_await read(path, {"rev-list", "--count", range, "--"});
  if (!output) co_return std::unexpected(output.error());
  co_return parse_commit_count(*output);
}

Task<model::ResetPreview> preview(std::filesystem::path path, std::string target) {
  auto ends = co_await reset_ends(path, std::move(target));
  if (!ends) co_return std::unexpected(ends.error());
  const auto& [head, commit] = *ends;
  auto [leaving, gaining] =
      co_await concurrent::both(preview_count(path, commit + ".." + head), preview_count(path, head + ".." + commit));
  if (!leaving) co_return std::unexpected(leaving.error());
  if (!gaining) co_return std::unexpected(gaining.error());
  co_return model::ResetPreview{*leaving, *gaining};
}

std::string_view mode_option(model::ResetMode mode) {
  switch (mode) {
    case model::ResetMode::soft: return "--soft";
    case model::ResetMode::mixed: return "--mixed";
    case model::ResetMode::hard: return "--hard";
  }
  return "--mixed";
}

Task<std::string> reset(std::filesystem::path path, std::string target, model::ResetMode mode) {
  // Held from before HEAD is resolved until the reset has run, so that HEAD cannot move between.
  const WriteGuard guard = co_await write_lock(path);
  auto ends = co_await reset_ends(path, std::move(target));
  if (!ends) co_return std::unexpected(ends.error());
  const auto& [head, commit] = *ends;
  if (head == commit) co_return std::unexpected(GitError::failed("The branch is already at this commit."));
  auto busy = co_await commit::operation_in_progress(path);
  if (!busy) co_return std::unexpected(busy.error());
  if (*busy)
    co_return std::unexpected(
        GitError::failed("Finish or abort the merge, rebase, or cherry-pick before resetting."));
  // Soft and mixed resets leave the working files alone.
  if (mode == model::ResetMode::hard)
    if (auto safe = co_await protect_reset_files(path, commit, true); !safe) co_return std::unexpected(safe.error());
  auto written = co_await write_locked(path, {"reset", "-q", std::string(mode_option(mode)), commit, "--"});
  co_return written;
}

}  // namespace git::reset
