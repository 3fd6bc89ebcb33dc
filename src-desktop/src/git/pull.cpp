#include "git/pull.hpp"

#include <algorithm>
#include <vector>

#include "git/args.hpp"
#include "git/locks.hpp"
#include "git/remotes.hpp"
#include "git/sync.hpp"

namespace git::sync {

namespace fs = std::filesystem;

namespace {

GitError failure(std::string_view text) { return GitError::failed(std::string(text)); }

// The branch `full` names is checked out in `worktree`: pull there, once it is sure the worktree
// still shows it.
Task<std::string> pull_in_worktree(const model::Worktree& worktree, const std::string& full, bool ff_only) {
  if (worktree.prunable) co_return std::unexpected(failure(worktree_missing_text));
  auto head = co_await read(worktree.path, {"symbolic-ref", "--quiet", "HEAD"});
  if (!head || trimmed_text(*head) != full) co_return std::unexpected(failure(worktree_changed_text));
  co_return co_await pull_locked(worktree.path, ff_only);
}

// The upstream of `branch` as its settings name it: (remote, reference).
Task<std::pair<std::string, std::string>> upstream_of(const fs::path& path, const std::string& branch) {
  auto remote = co_await read(path, {"config", "--get", "branch." + branch + ".remote"});
  if (!remote) co_return std::unexpected(std::move(remote.error()));
  auto merge = co_await read(path, {"config", "--get-all", "branch." + branch + ".merge"});
  if (!merge) co_return std::unexpected(std::move(merge.error()));
  std::pair<std::string, std::string> upstream{trimmed_text(*remote), trimmed_text(*merge)};

  // "." is this repository itself; any other remote must be configured.
  if (upstream.first != ".") {
    auto names = co_await remotes::remotes(path);
    if (!names) co_return std::unexpected(std::move(names.error()));
    if (std::find(names->begin(), names->end(), upstream.first) == names->end())
      co_return std::unexpected(failure(needs_upstream_text));
  }
  // Several merge values come as several lines.
  const std::string& ref = upstream.second;
  if (ref.size() < 11 || !ref.starts_with("refs/heads/") || ref.find('\n') != std::string::npos)
    co_return std::unexpected(failure(needs_upstream_text));
  auto valid = co_await read(path, {"check-ref-format", ref});
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  co_return upstream;
}

// No worktree shows `branch`: move it to its upstream by a fetch whose refspec has no "+", so that
// git moves it only forward.
Task<std::string> fast_forward(const fs::path& path, const std::string& branch, const std::string& full) {
  auto exists = co_await read(path, {"show-ref", "--verify", full});
  if (!exists) co_return std::unexpected(std::move(exists.error()));
  auto upstream = co_await upstream_of(path, branch);
  if (!upstream) co_return std::unexpected(std::move(upstream.error()));
  // "--" before the remote: its name comes from the repository's settings, which anything may
  // have written.
  auto fetched = co_await write_locked(path, {"fetch", "--no-tags", "--no-write-fetch-head", "--", upstream->first,
                                              upstream->second + ":" + full});
  if (!fetched && fetched.error().kind() == GitError::Kind::Failed &&
      fetched.error().detail().find("non-fast-forward") != std::string::npos)
    co_return std::unexpected(failure(cannot_fast_forward_text));
  co_return fetched;
}

}  // namespace

Task<std::string> fetch(fs::path path) { co_return co_await write_repo(std::move(path), {"fetch", "--all", "--prune"}); }

boost::asio::awaitable<std::expected<std::optional<std::string>, GitError>> fetch_quietly(fs::path path,
                                                                                         std::chrono::seconds limit) {
  std::vector<std::string> args{"fetch",      "--all",        "--no-prune",         "--no-tags", "--no-recurse-submodules",
                                "--no-write-fetch-head", "--no-auto-gc"};
  co_return co_await write_unattended(std::move(path), std::move(args), limit);
}

Task<std::string> pull(fs::path path, bool ff_only) {
  const WriteGuard guard = co_await write_lock_repo(path);
  co_return co_await pull_locked(std::move(path), ff_only);
}

Task<std::string> pull_branch(fs::path path, std::string branch, bool ff_only) {
  if (auto valid = args::check_name(branch); !valid) co_return std::unexpected(std::move(valid.error()));
  // One lock from the look-up to the last command: the branch cannot move into or out of a
  // worktree meanwhile, and the pull in another worktree's folder needs no lock of its own.
  const WriteGuard guard = co_await write_lock_repo(path);
  const std::string full = "refs/heads/" + branch;
  auto checkout = co_await branch_checkout(path, branch);
  if (!checkout) co_return std::unexpected(std::move(checkout.error()));
  if (*checkout) co_return co_await pull_in_worktree(**checkout, full, ff_only);
  co_return co_await fast_forward(path, branch, full);
}

}  // namespace git::sync
