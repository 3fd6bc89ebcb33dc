#pragma once

// What the commit form and the commit command rely on: the numeric line counts of a change, the
// fingerprint of what a commit would take, whether an operation is unfinished, the identities git
// would record and the author argument of a new commit.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/error.hpp"
#include "git/runner.hpp"
#include "model/repository.hpp"

namespace git::commit {

// ---- Line counts ----

// One count column of a numstat record: "-" is absent (content not counted by lines), otherwise an
// unsigned 64-bit decimal with an optional "+". Parse "Invalid Git line counts.".
std::expected<std::optional<std::uint64_t>, GitError> read_count(std::string_view column);

// Output of a listing made with "--numstat" and "-z", in its order. A renamed or copied file is
// reported under its new path. Every failure is Parse "Invalid Git line counts.".
std::expected<std::vector<model::CommitFileStat>, GitError> parse_numstat(std::string_view output);

// Line counts of the staged (index against HEAD) or unstaged (worktree against index) changes.
Task<std::vector<model::CommitFileStat>> file_stats(std::filesystem::path path, bool staged);

// ---- Preconditions ----

// Whether a merge, cherry-pick, revert, rebase or sequencer run is unfinished in the worktree (its
// own git folder: a linked worktree does not see the main checkout's merge).
Task<bool> operation_in_progress(std::filesystem::path path);

// SipHash-1-3 (keys zero) of HEAD's commit, the branch and the staged index listing, as lower-case
// hexadecimal without leading zeros.
std::string fingerprint(const std::optional<std::string>& head_oid, const std::optional<std::string>& branch,
                        std::string_view index_listing);

// The fingerprint of what a commit in `path` would take now; `status` is that worktree's status.
Task<std::string> snapshot(std::filesystem::path path, model::WorkingCopyStatus status);

// ---- Identities ----

// Output of "var GIT_AUTHOR_IDENT" (or the committer's): "Name <email> time zone".
// Parse "Invalid Git author identity.".
std::expected<model::GitIdentity, GitError> parse_identity(std::string_view output);

// "Name <email>" for git's author option, from an identity the user typed (both parts trimmed).
// Failed "Enter a valid author name and email.".
std::expected<std::string, GitError> author_argument(const model::GitIdentity& identity);

}  // namespace git::commit
