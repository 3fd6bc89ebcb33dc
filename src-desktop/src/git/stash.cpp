#include "git/stash.hpp"

#include <system_error>

#include "base/text.hpp"
#include "git/args.hpp"

namespace git::stash {

namespace {

// `git stash` stops without a word when the worktree's index is locked (a git that is still running,
// or one that crashed and left its lock behind). Such a silent failure is told as that lock when the
// lock is there; any other failure stays as git (or the runner) put it.
boost::asio::awaitable<GitError> explain_silent_failure(std::filesystem::path path, GitError failure) {
  if (failure.kind() != GitError::Kind::Failed || !failure.detail().starts_with("git exited with status "))
    co_return failure;
  auto located = co_await read(std::move(path), {"rev-parse", "--path-format=absolute", "--git-path", "index.lock"});
  if (!located) co_return failure;
  const std::filesystem::path lock(trimmed_text(*located));
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(lock, error))) co_return failure;
  co_return GitError::failed("Another Git process is using this worktree: " + quoted(lock.string()) +
                             " exists. If no Git process is running, delete that file and try again.");
}

}  // namespace

Task<std::vector<model::Stash>> list(std::filesystem::path path) {
  auto output =
      co_await read(std::move(path), {"stash", "list", "-z", "--no-show-signature", std::string(list_format)});
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return parse(*output);
}

Task<std::string> reference(std::filesystem::path path, std::string oid) {
  if (auto valid = args::check_oid(oid); !valid) co_return std::unexpected(std::move(valid.error()));
  auto stashes = co_await list(std::move(path));
  if (!stashes) co_return std::unexpected(std::move(stashes.error()));
  for (const auto& stash : *stashes)
    if (stash.oid == oid) co_return "stash@{" + std::to_string(stash.index) + "}";
  co_return std::unexpected(GitError::failed("This stash no longer exists. Refresh and try again."));
}

Task<std::string> save(std::filesystem::path path, model::StashInput input) {
  std::string message;
  if (input.message) message = std::string(base::trim(*input.message));
  if (message.find('\0') != std::string::npos) co_return std::unexpected(GitError::failed(std::string(message_with_nul_text)));

  const WriteGuard guard = co_await write_lock_repo(path);
  Args args{"stash", "push"};
  if (input.staged_only)
    args.emplace_back("--staged");
  else if (input.include_untracked)
    args.emplace_back("--include-untracked");
  if (input.keep_index) args.emplace_back("--keep-index");
  if (!message.empty()) args.push_back("--message=" + message);
  args.emplace_back("--");

  auto saved = co_await write_locked(path, std::move(args));
  // Git says there is nothing to save with a zero status, and "No staged changes" with a failure.
  const bool nothing =
      saved ? saved->find("No local changes to save") != std::string::npos
            : saved.error().kind() == GitError::Kind::Failed &&
                  saved.error().detail().find("No staged changes") != std::string::npos;
  if (nothing) co_return std::unexpected(GitError::failed(std::string(nothing_to_stash_text)));
  if (!saved) {
    GitError explained = co_await explain_silent_failure(path, std::move(saved.error()));
    co_return std::unexpected(std::move(explained));
  }
  co_return saved;
}

Task<std::string> drop(std::filesystem::path path, std::string oid) {
  // Held from the look-up to the drop, so that the position found is the one git acts on.
  const WriteGuard guard = co_await write_lock_repo(path);
  auto ref = co_await reference(path, std::move(oid));
  if (!ref) co_return std::unexpected(std::move(ref.error()));
  co_return co_await write_locked(path, {"stash", "drop", *ref});
}

Task<std::string> reinstate(std::filesystem::path path, std::string oid, Action action) {
  // Held from the look-up to the last command, so that no other write shifts the positions between.
  const WriteGuard guard = co_await write_lock_repo(path);
  auto ref = co_await reference(path, std::move(oid));
  if (!ref) co_return std::unexpected(std::move(ref.error()));
  const std::string verb = action == Action::apply ? "apply" : "pop";

  auto with_index = co_await write_locked(path, {"stash", verb, "--index", *ref});
  if (with_index) co_return with_index;
  const GitError& first = with_index.error();
  if (first.kind() != GitError::Kind::Failed || first.detail().find("without --index") == std::string::npos)
    co_return with_index;

  auto without_index = co_await write_locked(path, {"stash", verb, *ref});
  if (!without_index) co_return without_index;
  co_return std::string(base::trim(*without_index + "\nThe staged changes were restored as unstaged changes."));
}

}  // namespace git::stash
