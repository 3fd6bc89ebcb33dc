#include "commands/repository/file_diff.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "git/args.hpp"
#include "git/diff.hpp"
#include "git/diff_stat.hpp"
#include "git/runner.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

using git::GitError;

// The answer for an untracked file that is not there.
GitError not_found() {
  return GitError::io(std::make_error_code(std::errc::no_such_file_or_directory), "entity not found");
}

// Every patch here is git's plain text: no colour, no outside diff program and no conversion
// program that the repository's attributes name (a read must not start one), renames followed.
void add_patch_options(git::Args& args) {
  for (const char* option : {"--no-color", "--no-ext-diff", "--no-textconv", "-p", "-M"}) args.emplace_back(option);
}

git::Task<model::FileDiff> patch_of(fs::path repo, git::Args args) {
  auto output = co_await git::read(std::move(repo), std::move(args));
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return git::diff::from_patch(*output);
}

git::Task<model::FileDiff> commit_diff(fs::path repo, model::DiffTargetCommit target) {
  if (auto valid = git::args::check_oid(target.oid); !valid) co_return std::unexpected(std::move(valid.error()));
  if (auto valid = git::diff::check_path(target.path); !valid) co_return std::unexpected(std::move(valid.error()));
  git::Args args{"--literal-pathspecs"};
  if (target.parent) {
    if (auto valid = git::args::check_oid(*target.parent); !valid) co_return std::unexpected(std::move(valid.error()));
    args.emplace_back("diff");
    add_patch_options(args);
    args.push_back(std::move(*target.parent));
  } else {
    // Against the commit's first parent, or the empty tree for a root commit; the patch alone,
    // without the line naming the commit that diff-tree writes first.
    for (const char* option : {"diff-tree", "-r", "--root", "--no-commit-id"}) args.emplace_back(option);
    add_patch_options(args);
  }
  args.push_back(std::move(target.oid));
  args.emplace_back("--");
  args.push_back(std::move(target.path));
  co_return co_await patch_of(std::move(repo), std::move(args));
}

git::Task<model::FileDiff> worktree_diff(fs::path repo, std::string file, bool staged) {
  if (auto valid = git::diff::check_path(file); !valid) co_return std::unexpected(std::move(valid.error()));
  git::Args args{"--literal-pathspecs", "diff"};
  if (staged) args.emplace_back("--cached");
  add_patch_options(args);
  args.emplace_back("--");
  args.push_back(std::move(file));
  co_return co_await patch_of(std::move(repo), std::move(args));
}

// The patch of a file git does not track, read no further than one byte past the largest side
// shown. A larger file is answered as git answers a file past its big-file threshold, by the binary
// notice without hunks, so that no file is ever read whole.
model::FileDiff added_patch(std::string_view file, std::string_view bytes) {
  if (bytes.size() > git::diff::side_limit) return git::diff::added_binary_patch(file);
  return git::diff::added_file_patch(file, bytes);
}

constexpr std::size_t side_read = git::diff::side_limit + 1;

git::Task<model::FileDiff> untracked_diff(fs::path repo, std::string file) {
  auto content = co_await git::diff::worktree_file(std::move(repo), file, side_read);
  if (!content) co_return std::unexpected(std::move(content.error()));
  if (!*content) co_return std::unexpected(not_found());
  co_return added_patch(file, **content);
}

git::Task<model::FileDiff> base_diff(fs::path repo, model::DiffTargetBase target) {
  if (auto valid = git::diff::check_path(target.path); !valid) co_return std::unexpected(std::move(valid.error()));
  auto base = co_await git::diff::base_commit(repo, std::move(target.base));
  if (!base) co_return std::unexpected(std::move(base.error()));
  git::Args args{"--literal-pathspecs", "diff"};
  add_patch_options(args);
  for (std::string arg : {*base, std::string("--"), target.path}) args.push_back(std::move(arg));
  auto output = co_await git::read(repo, std::move(args));
  if (!output) co_return std::unexpected(std::move(output.error()));
  if (!output->empty()) co_return git::diff::from_patch(*output);
  // No difference: a tracked file unchanged since the base, or a file git does not track, which
  // the base does not have either.
  auto listed = co_await git::read(repo, {"--literal-pathspecs", "ls-files", "-z", "--", target.path});
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (!listed->empty()) co_return model::FileDiff{};
  auto content = co_await git::diff::worktree_side(std::move(repo), target.path, side_read);
  if (!content) co_return std::unexpected(std::move(content.error()));
  if (!*content) co_return model::FileDiff{};
  co_return added_patch(target.path, **content);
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

void register_repository_file_diff(Router& router) {
  declare<&get_file_diff, RecordAnswer>(router, "get_file_diff", "path", "target");
  declare<&get_target_diff_stat, RecordAnswer>(router, "get_target_diff_stat", "path", "remote", "base");
}

}  // namespace commands
