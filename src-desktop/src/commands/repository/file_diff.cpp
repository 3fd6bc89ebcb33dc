#include "commands/repository/file_diff.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "commands/helpers.hpp"
#include "git/args.hpp"
#include "git/diff.hpp"
#include "git/diff_stat.hpp"
#include "git/runner.hpp"

namespace commands::repository {

namespace fs = std::filesystem;

namespace {

using git::GitError;

// The answer for an untracked file that is not there (or cannot be read).
GitError not_found() {
  return GitError::io(std::make_error_code(std::errc::no_such_file_or_directory), "entity not found");
}

git::Task<model::FileDiff> patch_of(fs::path repo, git::Args args) {
  auto output = co_await git::read(std::move(repo), std::move(args));
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return git::diff::from_patch(*output);
}

git::Task<model::FileDiff> commit_diff(fs::path repo, model::DiffTargetCommit target) {
  if (auto valid = git::args::check_oid(target.oid); !valid) co_return std::unexpected(std::move(valid.error()));
  if (auto valid = git::diff::check_path(target.path); !valid) co_return std::unexpected(std::move(valid.error()));
  if (target.parent) {
    if (auto valid = git::args::check_oid(*target.parent); !valid) co_return std::unexpected(std::move(valid.error()));
    co_return co_await patch_of(std::move(repo), {"--literal-pathspecs", "diff", "--no-color", "--no-ext-diff", "-p",
                                                  "-M", *target.parent, target.oid, "--", target.path});
  }
  // Against the commit's first parent, or the empty tree for a root commit.
  co_return co_await patch_of(std::move(repo), {"--literal-pathspecs", "diff-tree", "-r", "-p", "--root", "--no-color",
                                                "--no-ext-diff", "-M", target.oid, "--", target.path});
}

git::Task<model::FileDiff> worktree_diff(fs::path repo, std::string file, bool staged) {
  if (auto valid = git::diff::check_path(file); !valid) co_return std::unexpected(std::move(valid.error()));
  git::Args args{"--literal-pathspecs", "diff"};
  if (staged) args.emplace_back("--cached");
  for (const char* option : {"--no-color", "--no-ext-diff", "-p", "-M", "--"}) args.emplace_back(option);
  args.push_back(std::move(file));
  co_return co_await patch_of(std::move(repo), std::move(args));
}

git::Task<model::FileDiff> untracked_diff(fs::path repo, std::string file) {
  auto content = co_await git::diff::worktree_side(std::move(repo), file);
  if (!content) co_return std::unexpected(std::move(content.error()));
  if (!*content) co_return std::unexpected(not_found());
  co_return git::diff::added_file_patch(file, **content);
}

git::Task<model::FileDiff> base_diff(fs::path repo, model::DiffTargetBase target) {
  if (auto valid = git::diff::check_path(target.path); !valid) co_return std::unexpected(std::move(valid.error()));
  auto base = co_await git::diff::base_commit(repo, std::move(target.base));
  if (!base) co_return std::unexpected(std::move(base.error()));
  auto output = co_await git::read(
      repo, {"--literal-pathspecs", "diff", "--no-color", "--no-ext-diff", "-p", "-M", *base, "--", target.path});
  if (!output) co_return std::unexpected(std::move(output.error()));
  if (!output->empty()) co_return git::diff::from_patch(*output);
  // No difference: a tracked file unchanged since the base, or a file git does not track, which
  // the base does not have either.
  auto listed = co_await git::read(repo, {"--literal-pathspecs", "ls-files", "-z", "--", target.path});
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (!listed->empty()) co_return model::FileDiff{};
  auto content = co_await git::diff::worktree_side(std::move(repo), target.path);
  if (!content) co_return std::unexpected(std::move(content.error()));
  if (!*content) co_return model::FileDiff{};
  co_return git::diff::added_file_patch(target.path, **content);
}

git::Task<model::FileDiff> diff_of(fs::path repo, model::DiffTarget target) {
  if (auto* commit = std::get_if<model::DiffTargetCommit>(&target))
    co_return co_await commit_diff(std::move(repo), std::move(*commit));
  if (auto* staged = std::get_if<model::DiffTargetStaged>(&target))
    co_return co_await worktree_diff(std::move(repo), std::move(staged->path), true);
  if (auto* unstaged = std::get_if<model::DiffTargetUnstaged>(&target))
    co_return co_await worktree_diff(std::move(repo), std::move(unstaged->path), false);
  if (auto* untracked = std::get_if<model::DiffTargetUntracked>(&target))
    co_return co_await untracked_diff(std::move(repo), std::move(untracked->path));
  co_return co_await base_diff(std::move(repo), std::move(std::get<model::DiffTargetBase>(target)));
}

}  // namespace

boost::asio::awaitable<std::expected<model::FileDiff, std::string>> get_file_diff(const Core& core, std::string path,
                                                                                  model::DiffTarget target) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto diff = co_await diff_of(std::move(*open), std::move(target));
  if (!diff) co_return std::unexpected(err(std::move(diff.error())));
  co_return std::move(*diff);
}

boost::asio::awaitable<std::expected<model::TargetDiffStat, std::string>> get_target_diff_stat(const Core& core,
                                                                                               std::string path,
                                                                                               std::string remote,
                                                                                               std::string base) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto stat = co_await git::diff::target_stat(std::move(*open), std::move(remote), std::move(base));
  if (!stat) co_return std::unexpected(err(std::move(stat.error())));
  co_return std::move(*stat);
}

}  // namespace commands::repository
