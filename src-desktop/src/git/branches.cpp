/*
 * Branch commands of the git layer. Every call checks its names (and start commit) with the args
 * checks before any git runs. create and rename write through write_repo. Merge, rebase and the
 * chat rename first take a guard, then run write_locked while it is held. Merge and rebase share
 * one failure path: in_progress is read before the command, and after a failure
 * abort_what_was_left reads it again and aborts only on a change from false to true. in_progress
 * looks for git's marker entries in the git folder through blocking::run.
 */
#include "git/branches.hpp"

#include <array>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "git/args.hpp"
#include "git/blocking.hpp"
#include "git/locks.hpp"

namespace git::branches {

namespace {

// Any operation other than merge is rebase. The word serves both as the abort command and in the
// message.
std::string_view command_word(Operation operation) { return operation == Operation::merge ? "merge" : "rebase"; }

// After a failed merge or rebase, under the worktree's write lock that was held since `before` was
// seen: aborts the operation only when this command left it.
Task<std::string> abort_what_was_left(std::filesystem::path path, Operation operation, std::optional<bool> before,
                                      GitError failure) {
  // This second look happens while the caller's guard is still held, so no other writer can change
  // the state between the two looks.
  const std::optional<bool> after = co_await in_progress(path, operation);
  // An unknown state on either side (nullopt) means nothing is aborted. A merge already under way
  // before (true, true) is kept, and git's failure is answered unchanged.
  const bool left_by_this_command = before == false && after == true;
  if (!left_by_this_command) co_return std::unexpected(std::move(failure));
  auto aborted = co_await write_locked(std::move(path), {std::string(command_word(operation)), "--abort"});
  // A failed abort answers its own error instead of the command's failure.
  if (!aborted) co_return std::unexpected(std::move(aborted.error()));
  co_return std::unexpected(
      GitError::failed(fmt::format("{}\n\nThe {} was aborted.", failure.message(), command_word(operation))));
}

}  // namespace

Task<std::string> create_branch(std::filesystem::path path, std::string name, std::optional<std::string> start_point,
                                bool checkout) {
  if (auto valid = args::check_name(name); !valid) co_return std::unexpected(std::move(valid.error()));
  if (start_point)
    if (auto valid = args::check_oid(*start_point); !valid) co_return std::unexpected(std::move(valid.error()));
  // The start point is appended after the name, as in "switch -c <name> <oid>" or "branch <name>
  // <oid>".
  Args command = checkout ? Args{"switch", "-c", std::move(name)} : Args{"branch", std::move(name)};
  if (start_point) command.push_back(std::move(*start_point));
  co_return co_await write_repo(std::move(path), std::move(command));
}

Task<std::string> rename_branch(std::filesystem::path path, std::string name, std::string new_name) {
  if (auto valid = args::check_name(name); !valid) co_return std::unexpected(std::move(valid.error()));
  if (auto valid = args::check_name(new_name); !valid) co_return std::unexpected(std::move(valid.error()));
  // The comparison is on exact text before git runs. Names that differ only in case go on to git.
  if (name == new_name)
    co_return std::unexpected(GitError::failed(fmt::format("The branch is already named {}.", quoted(name))));
  co_return co_await write_repo(std::move(path), {"branch", "-m", std::move(name), std::move(new_name)});
}

boost::asio::awaitable<std::optional<bool>> in_progress(std::filesystem::path path, Operation operation) {
  auto dir = co_await git_dir(std::move(path));
  // A git folder that cannot be found answers "cannot tell" (nullopt), not false.
  if (!dir) co_return std::nullopt;
  const std::filesystem::path folder(*dir);
  // `folder` is captured by value because the lambda runs through blocking::run, after this frame
  // has gone on.
  auto look = [folder, operation]() -> std::optional<bool> {
    static constexpr std::array<std::string_view, 1> merge_marks{"MERGE_HEAD"};
    static constexpr std::array<std::string_view, 2> rebase_marks{"rebase-merge", "rebase-apply"};
    const auto marks = operation == Operation::merge ? std::span<const std::string_view>(merge_marks)
                                                     : std::span<const std::string_view>(rebase_marks);
    for (std::string_view mark : marks) {
      std::error_code ec;
      // symlink_status does not follow a link, so a marker that is itself a link still counts. For
      // a rebase, either folder is enough.
      const auto status = std::filesystem::symlink_status(folder / mark, ec);
      // Absence is tested before `ec`, so a missing marker is never taken for a read error.
      if (status.type() == std::filesystem::file_type::not_found) continue;
      if (ec) return std::nullopt;
      return true;
    }
    return false;
  };
  auto seen = co_await blocking::run(std::move(look));
  if (!seen) co_return std::nullopt;
  co_return *seen;
}

Task<std::string> merge(std::filesystem::path path, std::string name) {
  if (auto valid = args::check_name(name); !valid) co_return std::unexpected(std::move(valid.error()));
  // The guard lives to the end of the function, so it covers the first look, the merge and any
  // abort.
  const WriteGuard guard = co_await write_lock(path);
  const std::optional<bool> before = co_await in_progress(path, Operation::merge);
  auto merged = co_await write_locked(path, {"merge", "--no-edit", std::move(name)});
  if (merged) co_return merged;
  co_return co_await abort_what_was_left(std::move(path), Operation::merge, before, std::move(merged.error()));
}

Task<std::string> rebase(std::filesystem::path path, std::string name, std::string onto) {
  if (auto valid = args::check_name(name); !valid) co_return std::unexpected(std::move(valid.error()));
  if (auto valid = args::check_name(onto); !valid) co_return std::unexpected(std::move(valid.error()));
  const WriteGuard guard = co_await write_lock(path);
  const std::optional<bool> before = co_await in_progress(path, Operation::rebase);
  // Git checks out `name` first, so a failed rebase can leave the worktree on `name`.
  auto rebased = co_await write_locked(path, {"rebase", std::move(onto), std::move(name)});
  if (rebased) co_return rebased;
  co_return co_await abort_what_was_left(std::move(path), Operation::rebase, before, std::move(rebased.error()));
}

Task<void> rename_current_branch(std::filesystem::path path, std::string current, std::string wanted) {
  if (auto checked = args::check_name(current); !checked) co_return std::unexpected(std::move(checked.error()));
  if (auto checked = args::check_name(wanted); !checked) co_return std::unexpected(std::move(checked.error()));

  // The repository-wide lock, not the worktree's, because the branch ref is shared by every
  // worktree.
  WriteGuard guard = co_await write_lock_repo(path);
  auto head = co_await read(path, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  // A detached HEAD makes symbolic-ref fail: the branch is no longer checked out either. A git that
  // cannot run at all, or a folder that has gone, is answered as what it is.
  if (!head && head.error().kind() != GitError::Kind::Failed) co_return std::unexpected(std::move(head.error()));
  // For example, HEAD on "chat/x" while `current` is "chat/y" fails with branch_changed, before
  // any write.
  if (!head || trimmed_text(*head) != current) co_return std::unexpected(GitError::failed(std::string(branch_changed)));
  // --end-of-options keeps both names from being read as options.
  auto renamed = co_await write_locked(path, {"branch", "-m", "--end-of-options", current, wanted});
  if (!renamed) co_return std::unexpected(std::move(renamed.error()));
  co_return Result<void>{};
}

}  // namespace git::branches
