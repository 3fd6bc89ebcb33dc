/*
 * Stages, unstages and commits in one worktree, each after first taking its write lock, so the
 * checks and the single git write see the same state. stage re-reads the status, maps every shown
 * path to its listed entry and checks the side that path leaves. It then hands the collected
 * paths, NUL-separated on standard input, to one add, rm or restore. create builds the message
 * with message_text and compares a fresh snapshot with the caller's. It refuses in-progress
 * operations, conflicts and empty commits, then runs git commit with commit_args and the message
 * as input.
 */
#include "git/staging.hpp"

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "git/args.hpp"
#include "git/commit.hpp"
#include "git/discard.hpp"
#include "git/locks.hpp"
#include "git/status.hpp"

namespace git::commit {

namespace fs = std::filesystem;
using model::ChangeKind;

Task<void> stage(fs::path path, std::vector<std::string> paths, bool stage) {
  // Taken before the status is read, so no other write can change the index between these checks
  // and the git write below.
  const WriteGuard guard = co_await write_lock(path);
  if (paths.empty()) co_return std::unexpected(GitError::failed("Select at least one file."));
  auto listing = co_await status::listing(path);
  if (!listing) co_return std::unexpected(listing.error());
  const status::ShownIndex index = status::shown_index(*listing);

  // Paths as git wrote them, so that a name that is not UTF-8 reaches git as the same bytes.
  std::set<std::string> chosen;
  for (const auto& shown : paths) {
    if (auto ok = check_path(shown); !ok) co_return std::unexpected(ok.error());
    const status::Listed* entry = status::find(index, shown);
    if (entry == nullptr) co_return std::unexpected(discard::changed());
    // Staging moves a path's unstaged change and unstaging moves its staged change. No change on
    // that side means the list shown is out of date, as when staging a file whose change is only
    // staged.
    const std::optional<ChangeKind> side = stage ? entry->unstaged : entry->staged;
    if (side == ChangeKind::unmerged)
      co_return std::unexpected(GitError::failed("Resolve the conflicts before staging here."));
    if (!side) co_return std::unexpected(discard::changed());
    // `git add` records a submodule's checked-out commit, never the files changed inside it: with
    // no new commit there, it would answer success and stage nothing.
    if (stage && entry->submodule && side == ChangeKind::modified && !entry->submodule_new_commit)
      co_return std::unexpected(GitError::failed(
          "A submodule's changed files are not staged here. Commit them inside the submodule first."));
    // The set drops repeats, such as a rename's source selected along with its target, so each
    // path reaches git once.
    chosen.insert(entry->path);
    // A rename's source and target move together.
    if (side == ChangeKind::renamed && entry->original_path) {
      if (auto ok = check_path(*entry->original_path); !ok) co_return std::unexpected(ok.error());
      chosen.insert(*entry->original_path);
    }
  }

  // --literal-pathspecs makes git take each name as an exact path rather than a pattern, so a name
  // holding * matches only itself.
  Args args;
  if (stage)
    args = Args{"--literal-pathspecs", "add", "--pathspec-from-file=-", "--pathspec-file-nul"};
  else if (!listing->head_oid)
    // Nothing to restore from before the first commit: the entries leave the index, the files stay.
    args = Args{"--literal-pathspecs", "rm", "--cached", "-f", "--pathspec-from-file=-", "--pathspec-file-nul"};
  else
    args = Args{"--literal-pathspecs", "restore", "--staged", "--pathspec-from-file=-", "--pathspec-file-nul"};
  auto written = co_await write_locked(path, std::move(args), path_list(chosen));
  if (!written) co_return std::unexpected(written.error());
  co_return Result<void>{};
}

// The line-break test runs on the untrimmed subject, so "Fix\n" is refused even though trimming
// would remove its line feed. Example: subject " Fix " and body "\n details \n" give
// "Fix\n\ndetails\n".
std::expected<std::string, GitError> message_text(std::string_view subject, std::string_view body) {
  const std::string_view line = base::trim(subject);
  if (line.empty() || subject.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos ||
      body.find('\0') != std::string_view::npos)
    return std::unexpected(GitError::failed("Enter a non-empty, single-line commit subject."));
  std::string text(line);
  if (const std::string_view rest = base::trim(body); !rest.empty()) {
    text += "\n\n";
    text += rest;
  }
  text += '\n';
  return text;
}

Args commit_args(const std::optional<std::string>& author, bool amend, bool sign_off) {
  Args args{"commit", "-F", "-", "--cleanup=whitespace"};
  if (author) {
    args.emplace_back("--author");
    args.push_back(*author);
  }
  if (amend) args.emplace_back("--amend");
  if (sign_off) args.emplace_back("--signoff");
  return args;
}

Task<void> create(fs::path path, model::CommitInput input) {
  const WriteGuard guard = co_await write_lock(path);
  auto message = message_text(input.subject, input.body);
  if (!message) co_return std::unexpected(message.error());

  auto status = co_await status::working_copy(path);
  if (!status) co_return std::unexpected(status.error());
  auto now = co_await snapshot(path, *status);
  if (!now) co_return std::unexpected(now.error());
  // A snapshot that differs from the one the user reviewed refuses the commit rather than
  // committing branch or index changes never seen.
  if (*now != input.snapshot)
    co_return std::unexpected(GitError::failed("The branch or staged changes changed. Review them and try again."));

  auto busy = co_await operation_in_progress(path);
  if (!busy) co_return std::unexpected(busy.error());
  if (*busy) co_return std::unexpected(GitError::failed("Finish the current Git operation before committing here."));
  const auto conflicted = [](const model::StatusEntry& e) {
    return e.staged == ChangeKind::unmerged || e.unstaged == ChangeKind::unmerged;
  };
  if (std::ranges::any_of(status->entries, conflicted))
    co_return std::unexpected(GitError::failed("Resolve the conflicts before committing."));
  if (input.amend) {
    if (!status->head.oid) co_return std::unexpected(GitError::failed("There is no commit to amend."));
  } else if (std::ranges::none_of(status->entries, [](const model::StatusEntry& e) { return e.staged.has_value(); })) {
    // An amend needs nothing staged: it may rewrite only the message, the author or the sign-off.
    co_return std::unexpected(GitError::failed("Stage at least one change before committing."));
  }
  std::optional<std::string> author;
  if (input.author) {
    auto argument = author_argument(*input.author);
    if (!argument) co_return std::unexpected(argument.error());
    author = std::move(*argument);
  }

  // The message goes in on standard input, which "-F -" in commit_args tells git to read.
  auto written = co_await write_locked(path, commit_args(author, input.amend, input.sign_off), std::move(*message));
  if (!written) co_return std::unexpected(written.error());
  co_return Result<void>{};
}

}  // namespace git::commit
