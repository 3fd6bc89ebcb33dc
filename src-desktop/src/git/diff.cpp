/*
 * Reads one file's sides and the commit a worktree is compared with. base_commit and branch_base
 * resolve a commit through rev-parse or merge-base. show_side reads a file as a commit holds it
 * through git show, cut at a byte limit. worktree_file and worktree_side share worktree_entry,
 * which checks the path, then inspects and reads the entry on the blocking pool. The two differ
 * only in whether a refused or unreadable entry is an error or simply absent.
 */
#include "git/diff.hpp"

#include <limits>
#include <system_error>

#include "git/args.hpp"
#include "git/blocking.hpp"
#include "git/refs.hpp"
#include "git/strings.hpp"
#include "git/worktree_files.hpp"

namespace git::diff {

namespace {

GitError not_a_hash(std::string_view text) { return GitError::parse("not a commit hash: " + git::quoted(text)); }

GitError background_failed() {
  return GitError::io(std::make_error_code(std::errc::io_error), "background task failed");
}

// Git's answer as a commit id, or the parse error naming what it printed instead.
Result<std::string> commit_id(const std::string& output) {
  std::string id = trimmed_text(output);
  if (!strings::is_commit_hash(id)) return std::unexpected(not_a_hash(id));
  return id;
}

// What a worktree read answers for an entry that is refused or cannot be read.
enum class Refusal { absent, answered };

GitError not_shown() { return GitError::failed(std::string(not_shown_text)); }

// The answer for an entry whose metadata or content could not be read: absent when it is missing,
// else refused (a link that leads out) or the system's error, or absent for them all.
Result<std::optional<std::string>> entry_failure(std::error_code code, Refusal refusal) {
  // With Refusal::absent every failure is absent; otherwise a missing entry, or a path through a
  // non-folder, is still absent.
  if (refusal == Refusal::absent || code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory)
    return std::nullopt;
  // A cross-device or symbolic-link-loop error is reported as not_shown_text, not as an Io
  // failure.
  if (code == std::errc::cross_device_link || code == std::errc::too_many_symbolic_link_levels)
    return std::unexpected(not_shown());
  return std::unexpected(GitError::io(code));
}

Task<std::optional<std::string>> worktree_entry(std::filesystem::path path, std::string file, std::size_t limit,
                                                Refusal refusal) {
  if (auto valid = check_path(file); !valid) co_return std::unexpected(std::move(valid.error()));
  // A path with a ".git" component is refused before any file-system access.
  if (strings::has_git_component(file)) {
    if (refusal == Refusal::absent) co_return std::nullopt;
    co_return std::unexpected(not_shown());
  }
  // The lambda refers to path and file in this coroutine's frame, which lives until the await
  // returns; an empty outer result means the background task itself failed.
  auto entry = co_await blocking::run([&] { return worktree_files::inspect(path, file); });
  if (!entry) co_return std::unexpected(background_failed());
  // The inner result is the inspection's system error, which entry_failure maps according to the
  // mode.
  if (!*entry) co_return entry_failure((*entry).error(), refusal);
  using Kind = worktree_files::Entry::Kind;
  // A symbolic link is shown as its target text; an unreadable target is Io in both modes.
  if ((*entry)->kind == Kind::symlink) {
    auto target = co_await blocking::run([&] { return worktree_files::read_link(path, file); });
    if (!target) co_return std::unexpected(background_failed());
    if (!*target) co_return std::unexpected(GitError::io((*target).error()));
    // A long target is cut to limit bytes, not refused.
    if (target->value().size() > limit) target->value().resize(limit);
    co_return std::optional(std::move(**target));
  }
  // Folders, FIFOs and devices are absent or refused according to the mode.
  if ((*entry)->kind != Kind::regular) {
    if (refusal == Refusal::absent) co_return std::nullopt;
    co_return std::unexpected(not_shown());
  }
  // The limit goes to read_regular, and its failures map the same way as the inspection's.
  auto bytes = co_await blocking::run([&] { return worktree_files::read_regular(path, file, limit); });
  if (!bytes) co_return std::unexpected(background_failed());
  if (!*bytes) co_return entry_failure((*bytes).error(), refusal);
  co_return std::optional(std::move(**bytes));
}

}  // namespace

Task<std::string> base_commit(std::filesystem::path path, std::optional<std::string> base) {
  // Without a base, the merge base of HEAD with the default branch is used.
  if (!base) {
    auto branch = co_await branch_base(std::move(path), std::nullopt);
    if (!branch) co_return std::unexpected(std::move(branch.error()));
    co_return std::move(branch->merge_base);
  }
  // The hash check runs before git, so text such as "HEAD" or an option never reaches rev-parse.
  if (!strings::is_commit_hash(*base)) co_return std::unexpected(not_a_hash(*base));
  auto output =
      co_await read(std::move(path), {"rev-parse", "--verify", "--quiet", "--end-of-options", *base + "^{commit}"});
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return commit_id(*output);
}

Task<BranchBase> branch_base(std::filesystem::path path, std::optional<std::string> reference) {
  BranchBase base;
  if (!reference) {
    auto found = co_await refs::default_branch(path);
    if (!found)
      co_return std::unexpected(
          GitError::failed("No default branch was found. Set origin/HEAD or create main, master, or develop."));
    base.short_name = std::move(found->short_name);
    base.full_ref = std::move(found->full_ref);
  } else {
    constexpr std::string_view heads = "refs/heads/";
    constexpr std::string_view remotes = "refs/remotes/";
    // The size test requires a name after the prefix: "refs/heads/main" gives "main", while
    // "refs/heads/" alone is refused.
    if (reference->size() > heads.size() && reference->starts_with(heads))
      base.short_name = reference->substr(heads.size());
    else if (reference->size() > remotes.size() && reference->starts_with(remotes))
      base.short_name = reference->substr(remotes.size());
    else
      co_return std::unexpected(GitError::failed("Select a local or remote branch."));
    base.full_ref = std::move(*reference);
    // A malformed ref name fails here with git's error, before merge-base runs.
    auto checked = co_await read(path, {"check-ref-format", base.full_ref});
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }
  // merge-base prints the common ancestor; commit_id refuses anything else it prints.
  auto output = co_await read(std::move(path), {"merge-base", "HEAD", base.full_ref});
  if (!output) co_return std::unexpected(std::move(output.error()));
  auto id = commit_id(*output);
  if (!id) co_return std::unexpected(std::move(id.error()));
  base.merge_base = std::move(*id);
  co_return base;
}

Task<std::optional<std::string>> show_side(std::filesystem::path path, std::string commit, std::string file,
                                           std::size_t limit) {
  if (auto valid = check_path(file); !valid) co_return std::unexpected(std::move(valid.error()));
  // Git keeps no file under a ".git" folder in a commit or the index.
  if (strings::has_git_component(file)) co_return std::nullopt;
  // The commit comes from the caller; it must never be taken for an option.
  auto output = co_await read_limited(std::move(path), {"show", "--end-of-options", commit + ":" + file}, limit);
  if (output) co_return std::optional(std::move(output->bytes));
  const GitError& error = output.error();
  const std::string& text = error.detail();
  // Only a Failed read whose text starts "fatal: path " and says the path is missing from that
  // commit becomes absent; every other error passes through.
  if (error.kind() == GitError::Kind::Failed && text.size() >= 12 && text.starts_with("fatal: path ") &&
      (text.find(" does not exist") != std::string::npos ||
       text.find("exists on disk, but not in") != std::string::npos))
    co_return std::nullopt;
  co_return std::unexpected(error);
}

Task<std::optional<std::string>> worktree_file(std::filesystem::path path, std::string file, std::size_t limit) {
  // Refused entries become Failed not_shown_text and read errors become Io.
  return worktree_entry(std::move(path), std::move(file), limit, Refusal::answered);
}

Task<std::optional<std::string>> worktree_side(std::filesystem::path path, std::string file, std::size_t limit) {
  // Every refusal or failure to read becomes absent.
  return worktree_entry(std::move(path), std::move(file), limit, Refusal::absent);
}

}  // namespace git::diff
