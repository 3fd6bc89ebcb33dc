#pragma once

// The history side of the repository view: pages of the commit history, one commit in detail, and
// what the commit form needs before a commit. All three only read: no write lock, no change to the
// repository, no telemetry; each git read holds one of the git layer's read permits while it runs.
//
// History pages are cut by position in git's date order, so consecutive pages (skip 0, n, 2n, ...)
// tile the history as long as the refs do not move between calls. The commit context's snapshot is
// the token the commit command recomputes under its write lock: equal tokens mean the same HEAD
// commit, branch and staged index.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "model/history.hpp"
#include "commands/router.hpp"

namespace commands {

// The most commits one page holds, whatever the caller asks for.
inline constexpr std::uint64_t page_limit = 2000;

// One page of every commit reachable from a local or remote-tracking branch, a tag, a worktree's
// current commit or a stash's base commit, newest first: `limit` (at most page_limit) commits after
// the first `skip`, and whether more follow. A repository without commits gives an empty page.
boost::asio::awaitable<std::expected<model::CommitPage, std::string>> get_commits(const Core& core,
                                                                                  std::string path,
                                                                                  std::uint64_t skip,
                                                                                  std::uint64_t limit);

// The commit `oid` (4 to 64 hexadecimal digits, checked before git runs) with its message body and
// its files changed against its first parent.
boost::asio::awaitable<std::expected<model::CommitDetail, std::string>> get_commit_detail(const Core& core,
                                                                                          std::string path,
                                                                                          std::string oid);

// The worktree's status, the line counts of its staged and unstaged changes, the identities git
// would record (a missing identity is told, not failed), the message of its HEAD commit, the
// snapshot token and whether an operation is unfinished there.
boost::asio::awaitable<std::expected<model::CommitContext, std::string>> get_commit_context(
    const Core& core, std::string path);

// get_commits ("path", "skip", "limit"), get_commit_detail ("path", "oid") and get_commit_context
// ("path"), each answering its record.
void register_repository_history(Router& router);

}  // namespace commands
