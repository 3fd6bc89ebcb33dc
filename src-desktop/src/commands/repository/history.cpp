#include "commands/repository/history.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/declare.hpp"
#include "commands/helpers.hpp"
#include "git/commit.hpp"
#include "git/concurrent.hpp"
#include "git/log.hpp"
#include "git/runner.hpp"
#include "git/show.hpp"
#include "git/stash.hpp"
#include "git/status.hpp"
#include "git/worktree_list.hpp"

namespace commands {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// Git reads "--skip" as an int: a larger count wraps round and starts the page at the newest
// commit again, so a caller paging on would never see the end. No history reaches this far.
constexpr std::uint64_t max_skip = std::numeric_limits<int>::max();

// Git's complaint about a branch without commits.
constexpr std::string_view no_commits_text = "does not have any commits";

// A worktree's current commit as a revision of the history: none while its branch has no commit.
std::optional<std::string> worktree_revision(const model::Worktree& worktree) {
  if (!worktree.oid || worktree.oid->empty()) return std::nullopt;
  if (std::all_of(worktree.oid->begin(), worktree.oid->end(), [](char c) { return c == '0'; })) return std::nullopt;
  return worktree.oid;
}

// "log" over every branch, remote-tracking branch and tag, the worktrees' commits and the stashes'
// base commits (never the stash commits themselves), n + 1 commits after `skip`.
git::Args history_args(std::uint64_t skip, std::uint64_t n, const std::vector<model::Worktree>& worktrees,
                       const std::vector<model::Stash>& stashes) {
  git::Args args{"log",
                 "--branches",
                 "--remotes",
                 "--tags",
                 "--date-order",
                 "--no-show-signature",
                 "--decorate=full",
                 "-z",
                 std::string(git::log::format),
                 "-n",
                 std::to_string(n + 1),
                 "--skip",
                 std::to_string(skip)};
  for (const model::Worktree& worktree : worktrees)
    if (auto revision = worktree_revision(worktree)) args.push_back(std::move(*revision));
  for (const model::Stash& stash : stashes) args.push_back(stash.base_oid);
  args.emplace_back("--");
  return args;
}

// Why git cannot tell an identity (its own message), or none when it can.
awaitable<std::expected<std::string, git::GitError>> identity(fs::path worktree, std::string variable) {
  auto out = co_await git::read(std::move(worktree), {"var", std::move(variable)});
  co_return out;
}

}  // namespace

awaitable<std::expected<model::CommitPage, std::string>> get_commits(const Core& core, std::string path,
                                                                     std::uint64_t skip, std::uint64_t limit) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  const std::uint64_t n = std::min(limit, page_limit);
  if (skip > max_skip) co_return model::CommitPage{};

  auto worktrees = co_await git::worktree::list(*open);
  if (!worktrees) co_return std::unexpected(err(std::move(worktrees.error())));
  // Without the stash list the stashes' base commits are left out; the page still comes.
  auto stashes = co_await git::stash::list(*open);
  const std::vector<model::Stash> no_stashes;

  auto output = co_await git::read(*open, history_args(skip, n, *worktrees, stashes ? *stashes : no_stashes));
  if (!output) {
    const git::GitError& error = output.error();
    if (error.kind() == git::GitError::Kind::Failed && error.detail().find(no_commits_text) != std::string::npos)
      co_return model::CommitPage{};
    co_return std::unexpected(err(std::move(output.error())));
  }
  auto commits = git::log::parse(*output);
  if (!commits) co_return std::unexpected(err(std::move(commits.error())));

  model::CommitPage page;
  page.has_more = commits->size() > n;
  if (page.has_more) commits->resize(n);
  page.commits = std::move(*commits);
  co_return page;
}

awaitable<std::expected<model::CommitDetail, std::string>> get_commit_detail(const Core& core, std::string path,
                                                                             std::string oid) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  auto detail = co_await git::show::detail(*open, std::move(oid));
  if (!detail) co_return std::unexpected(err(std::move(detail.error())));
  co_return std::move(*detail);
}

awaitable<std::expected<model::CommitContext, std::string>> get_commit_context(const Core& core, std::string path) {
  auto open = check_open(core, path);
  if (!open) co_return std::unexpected(std::move(open.error()));
  const fs::path& worktree = *open;
  model::CommitContext context;

  auto status = co_await git::status::working_copy(worktree);
  if (!status) co_return std::unexpected(err(std::move(status.error())));
  context.status = std::move(*status);

  // Both line counts at once; the staged failure is told when both fail.
  auto counts = co_await git::concurrent::both(git::commit::file_stats(worktree, true),
                                               git::commit::file_stats(worktree, false));
  auto& [staged, unstaged] = counts;
  if (!staged) co_return std::unexpected(err(std::move(staged.error())));
  if (!unstaged) co_return std::unexpected(err(std::move(unstaged.error())));
  context.staged_stats = std::move(*staged);
  context.unstaged_stats = std::move(*unstaged);

  // The token describes the branch and commit of the status above and the index as it is now.
  auto snapshot = co_await git::commit::snapshot(worktree, context.status);
  if (!snapshot) co_return std::unexpected(err(std::move(snapshot.error())));
  context.snapshot = std::move(*snapshot);

  auto author = co_await identity(worktree, "GIT_AUTHOR_IDENT");
  if (author) {
    auto parsed = git::commit::parse_identity(*author);
    if (parsed)
      context.author = std::move(*parsed);
    else
      context.author_error = err(std::move(parsed.error()));
  } else {
    context.author_error = err(std::move(author.error()));
  }
  auto committer = co_await identity(worktree, "GIT_COMMITTER_IDENT");
  if (!committer) context.committer_error = err(std::move(committer.error()));

  if (context.status.head.oid) {
    auto last = co_await git::show::detail(worktree, *context.status.head.oid);
    if (!last) co_return std::unexpected(err(std::move(last.error())));
    context.last_commit = model::CommitMessage{
        .subject = std::move(last->commit.subject),
        .body = std::move(last->body),
        .author = model::GitIdentity{.name = std::move(last->commit.author_name),
                                     .email = std::move(last->commit.author_email)},
    };
  }

  auto unfinished = co_await git::commit::operation_in_progress(worktree);
  if (!unfinished) co_return std::unexpected(err(std::move(unfinished.error())));
  context.operation_in_progress = *unfinished;
  co_return context;
}

void register_repository_history(Router& router) {
  declare<&get_commits, RecordAnswer>(router, "get_commits", "path", "skip", "limit");
  declare<&get_commit_detail, RecordAnswer>(router, "get_commit_detail", "path", "oid");
  declare<&get_commit_context, RecordAnswer>(router, "get_commit_context", "path");
}

}  // namespace commands
