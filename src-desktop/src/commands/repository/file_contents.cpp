#include "commands/repository/file_contents.hpp"

#include <filesystem>
#include <tuple>
#include <utility>

#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "git/args.hpp"
#include "git/concurrent.hpp"
#include "git/diff.hpp"
#include "git/runner.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

using git::GitError;
using Side = git::Result<std::optional<std::string>>;

// One byte past the largest side shown: enough to tell that a side is too large.
constexpr std::size_t side_read = git::diff::side_limit + 1;

git::Task<std::optional<std::string>> no_side() { co_return std::nullopt; }

git::Task<std::optional<std::string>> at_revision(fs::path repo, std::string revision, std::string file) {
  return git::diff::show_side(std::move(repo), std::move(revision), std::move(file), side_read);
}

// A missing file is no side; an entry that is there but cannot be shown (git's own files, a FIFO,
// a folder, a path through a link that leads out) is refused as get_file_diff refuses it, never
// shown as an absent side, which would read as an empty file.
git::Task<std::optional<std::string>> in_worktree(fs::path repo, std::string file) {
  return git::diff::worktree_file(std::move(repo), std::move(file), side_read);
}

// The file at HEAD; before the first commit HEAD names nothing, so nothing is on that side.
git::Task<std::optional<std::string>> at_head(fs::path repo, std::string file) {
  if (auto valid = git::diff::check_path(file); !valid) co_return std::unexpected(std::move(valid.error()));
  auto side = co_await git::diff::show_side(repo, "HEAD", file, side_read);
  if (side || side.error().kind() != GitError::Kind::Failed) co_return side;
  auto head = co_await git::read(std::move(repo), {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
  if (!head && head.error().kind() == GitError::Kind::Failed) co_return std::nullopt;
  co_return side;
}

// Reads both sides at once. When both fail, the old side's failure is the answer.
git::Task<model::FileContents> pair_of(git::Task<std::optional<std::string>> old_side,
                                       git::Task<std::optional<std::string>> new_side) {
  auto sides = co_await git::concurrent::both(std::move(old_side), std::move(new_side));
  Side& old_read = std::get<0>(sides);
  Side& new_read = std::get<1>(sides);
  if (!old_read) co_return std::unexpected(std::move(old_read.error()));
  if (!new_read) co_return std::unexpected(std::move(new_read.error()));
  co_return git::diff::pair(*old_read, *new_read);
}

git::Task<model::FileContents> contents_of(fs::path repo, model::DiffTarget target,
                                           std::optional<std::string> original_path) {
  if (auto* commit = std::get_if<model::DiffTargetCommit>(&target)) {
    if (auto valid = git::args::check_oid(commit->oid); !valid) co_return std::unexpected(std::move(valid.error()));
    if (!commit->parent) co_return co_await pair_of(no_side(), at_revision(std::move(repo), commit->oid, commit->path));
    if (auto valid = git::args::check_oid(*commit->parent); !valid) co_return std::unexpected(std::move(valid.error()));
    std::string old_path = original_path.value_or(commit->path);
    co_return co_await pair_of(at_revision(repo, *commit->parent, std::move(old_path)),
                               at_revision(repo, commit->oid, commit->path));
  }
  if (auto* staged = std::get_if<model::DiffTargetStaged>(&target)) {
    std::string old_path = original_path.value_or(staged->path);
    // An empty revision names the index.
    co_return co_await pair_of(at_head(repo, std::move(old_path)), at_revision(repo, "", staged->path));
  }
  if (auto* unstaged = std::get_if<model::DiffTargetUnstaged>(&target)) {
    std::string old_path = original_path.value_or(unstaged->path);
    co_return co_await pair_of(at_revision(repo, "", std::move(old_path)), in_worktree(repo, unstaged->path));
  }
  if (auto* untracked = std::get_if<model::DiffTargetUntracked>(&target))
    co_return co_await pair_of(no_side(), in_worktree(std::move(repo), untracked->path));

  auto& against = std::get<model::DiffTargetBase>(target);
  if (auto valid = git::diff::check_path(against.path); !valid) co_return std::unexpected(std::move(valid.error()));
  auto base = co_await git::diff::base_commit(repo, std::move(against.base));
  if (!base) co_return std::unexpected(std::move(base.error()));
  std::string old_path = original_path.value_or(against.path);
  co_return co_await pair_of(at_revision(repo, std::move(*base), std::move(old_path)), in_worktree(repo, against.path));
}

}  // namespace

boost::asio::awaitable<std::expected<model::FileContents, std::string>> get_file_contents(
    const Core& core, std::string path, model::DiffTarget target, std::optional<std::string> original_path) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto contents = co_await contents_of(std::move(*open), std::move(target), std::move(original_path));
  if (!contents) co_return std::unexpected(err(std::move(contents.error())));
  co_return std::move(*contents);
}

void register_repository_file_contents(Router& router) {
  declare<&get_file_contents, RecordAnswer>(router, "get_file_contents", "path", "target", "originalPath");
}

}  // namespace commands
