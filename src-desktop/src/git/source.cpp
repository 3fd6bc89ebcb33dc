#include "git/source.hpp"

#include "git/blocking.hpp"
#include "git/worktree_files.hpp"

namespace git::source {

Task<model::ForgeFileTree> tree(std::filesystem::path path, std::string commit) {
  const bool hex = std::all_of(commit.begin(), commit.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (!hex || (commit.size() != 40 && commit.size() != 64))
    co_return std::unexpected(GitError::parse("The commit id is not valid."));
  // A partial clone must not download missing objects to answer a listing.
  Args args = co_await no_lazy_fetch_args();
  for (const char* arg : {"ls-tree", "-r", "-z", "--full-tree"}) args.emplace_back(arg);
  args.push_back(commit);
  args.emplace_back("--");
  auto listing = co_await read_bounded(std::move(path), std::move(args), listing_limit);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  co_return parse_tree(listing->bytes, std::move(commit), listing->truncated);
}

Task<WorkingPaths> working_tree(std::filesystem::path path) {
  auto listing = co_await read_bounded(path, {"ls-files", "--cached", "--others", "--exclude-standard", "-z", "--"},
                                       listing_limit);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  auto parsed = parse_working_tree(listing->bytes, listing->truncated);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));

  // Deleted files still in the index and folders (submodules, nested repositories) are not files to
  // open; symbolic links are.
  const auto kept = co_await blocking::map(parsed->paths, [&path](const std::string& relative) {
    auto entry = worktree_files::inspect(path, relative);
    return entry && entry->kind != worktree_files::Entry::Kind::directory;
  });
  WorkingPaths result;
  result.truncated = parsed->truncated;
  for (std::size_t i = 0; i < parsed->paths.size(); ++i)
    if (kept[i].value_or(false)) result.paths.push_back(std::move(parsed->paths[i]));
  co_return result;
}

}  // namespace git::source
