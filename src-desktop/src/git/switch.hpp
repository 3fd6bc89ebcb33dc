#pragma once

// Moving a worktree's HEAD (to a local branch, a remote branch, a commit, a pull request's head)
// and making a local branch that tracks a remote one.
//
// A write that only moves one worktree holds that worktree's write lock; a write that also creates
// a branch or a review reference (refs are shared by every worktree) holds the repository's
// exclusive lock. Names and commit ids are checked (args.hpp) before any git runs, so that none is
// ever read as an option. Git never guesses a branch here: a name that is only a remote branch is
// refused by a plain switch instead of silently creating a tracking branch under a lock that does
// not cover the repository's refs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "git/runner.hpp"
#include "model/forge.hpp"

namespace git::switch_ {

// The full id of the commit `name` resolves to (a tag is peeled); absent when it names no commit or
// git fails in any way. Never an error.
boost::asio::awaitable<std::optional<std::string>> resolve_commit(std::filesystem::path path, std::string name);

// Switches the worktree to the local branch `name` ("switch --no-guess"), under its write lock.
// Git's text, or its refusal (unknown branch, local changes in the way, checked out elsewhere).
Task<std::string> switch_branch(std::filesystem::path path, std::string name);

// `name` is "<remote>/<branch>", split at its first "/" (the branch keeps any further "/"). With no
// "/": Failed "{} is not a remote branch."; the whole name and both parts pass the name check. An
// existing local branch of that name is switched to unchanged (worktree lock); otherwise git
// creates it from the remote branch, tracking it, and switches ("switch --track", repository lock).
Task<std::string> switch_remote_branch(std::filesystem::path path, std::string name);

// Detaches HEAD at `oid` (4 to 64 hexadecimal digits), under the worktree's lock.
Task<std::string> switch_detached(std::filesystem::path path, std::string oid);

// Creates the local branch of the remote branch `name` ("<remote>/<branch>", Failed "Select a
// remote branch." without "/"), tracking it, without switching. Under the repository lock from the
// look-ups to the creation: a missing remote branch answers show-ref's failure; an existing local
// branch answers "The local branch {} already exists." and changes nothing.
Task<std::string> track_remote_branch(std::filesystem::path path, std::string name);

// Fetches pull request `number` of `remote` (its head reference on a forge of `kind`) into the
// review reference refs/torva/review/<remote>/pull/<number>, forced, and detaches HEAD at the commit
// it holds, so that no branch moves. The repository lock is held from the fetch to the switch. The
// answer is a summary line followed by git's texts for the switch and for the fetch (each when not
// empty), one per line. Refusals: the remote's name check, Failed "0 is not a pull request number.",
// Failed "The fetch brought no commit for pull request #{}.", Parse "not a commit hash: {}".
Task<std::string> checkout_pull_request(std::filesystem::path path, std::string remote, model::ForgeKind kind,
                                        std::uint64_t number);

}  // namespace git::switch_
