/*
 * Runs git in a worktree for the commit form: line counts of staged or unstaged changes come from
 * a NUL-separated numstat listing, an unfinished merge-like operation shows up as a marker entry
 * in the git folder, and a snapshot hashes HEAD, the branch and the staged index listing. Each
 * coroutine passes a git failure on unchanged before parsing anything.
 */
#include "git/commit.hpp"

#include <array>
#include <system_error>

namespace git::commit {

Task<std::vector<model::CommitFileStat>> file_stats(std::filesystem::path path, bool staged) {
  // With -M a rename is one record whose two paths follow as separate NUL fields, which
  // parse_numstat handles.
  Args args{"diff", "--numstat", "-z", "--no-color", "--no-ext-diff", "--no-textconv", "-M"};
  if (staged) args.emplace_back("--cached");
  // The "--" with no paths after it compares the whole worktree.
  args.emplace_back("--");
  auto output = co_await read(std::move(path), std::move(args));
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return parse_numstat(*output);
}

Task<bool> operation_in_progress(std::filesystem::path path) {
  auto folder = co_await git_dir(std::move(path));
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  static constexpr std::array<const char*, 6> markers{"MERGE_HEAD",   "CHERRY_PICK_HEAD", "REVERT_HEAD",
                                                      "rebase-merge", "rebase-apply",     "sequencer"};
  const std::filesystem::path dir(*folder);
  for (const char* marker : markers) {
    // A handful of metadata reads inside the git folder: too small to send to another thread.
    std::error_code ec;
    (void)std::filesystem::status(dir / marker, ec);
    // Any status read without an error means the marker is there, whatever kind of entry it is.
    if (!ec) co_return true;
  }
  co_return false;
}

Task<std::string> snapshot(std::filesystem::path path, model::WorkingCopyStatus status) {
  auto listing = co_await read(std::move(path), {"ls-files", "--stage", "-z"});
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  co_return fingerprint(status.head.oid, status.head.branch, *listing);
}

}  // namespace git::commit
