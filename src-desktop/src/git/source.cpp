#include "git/source.hpp"

#include "git/args.hpp"
#include "git/blocking.hpp"
#include "git/worktree_files.hpp"

namespace git::source {

Task<model::ForgeFileTree> tree(std::filesystem::path path, std::string commit) {
  if (auto full = check_commit(commit); !full) co_return std::unexpected(std::move(full.error()));
  // A partial clone must not download missing objects to answer a listing.
  Args args = co_await no_lazy_fetch_args();
  for (const char* arg : {"ls-tree", "-r", "-z", "--full-tree"}) args.emplace_back(arg);
  args.push_back(commit);
  args.emplace_back("--");
  auto listing = co_await read_bounded(std::move(path), std::move(args), listing_limit);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  co_return parse_tree(listing->bytes, std::move(commit), listing->truncated);
}

Task<model::ForgeFileContent> file(std::filesystem::path path, std::string commit, std::string file_path) {
  if (auto full = check_commit(commit); !full) co_return std::unexpected(std::move(full.error()));
  if (auto valid = check_path(file_path); !valid) co_return std::unexpected(std::move(valid.error()));
  // Checked above: the id is hexadecimal and the path has no "." or ".." piece, so "{id}:{path}"
  // names exactly that path of that commit's tree.
  Args args = co_await no_lazy_fetch_args();
  for (const char* arg : {"cat-file", "blob"}) args.emplace_back(arg);
  args.push_back(commit + ":" + file_path);
  auto read = co_await read_bounded(std::move(path), std::move(args), file_limit);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return file_content(std::move(file_path), std::move(commit), std::move(*read));
}

Task<WorkingPaths> working_tree(std::filesystem::path path) {
  // Git's own reason when it cannot list (a damaged index), not the answer for a missing commit.
  auto listing = co_await read_limited(path, {"ls-files", "--cached", "--others", "--exclude-standard", "-z", "--"},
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
