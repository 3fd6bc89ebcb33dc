#pragma once

// Recording work: moving selected files into the index or back out of it, and committing the
// staged index. Both act on what the user saw a moment ago, so both check it again under the
// worktree's write lock, held from before the status is read until the single git write has ended;
// every refusal comes before that write and changes nothing.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/runner.hpp"
#include "model/repository.hpp"

namespace git::commit {

// Stages (`stage`) or unstages the files at `paths` (as the status showed them) in the worktree at
// `path`. Each path must still have a change on the side it leaves; the source of a rename moves
// with its target. Failed "Select at least one file.", "Select a file in this repository.", "The
// file list changed. Refresh and try again.", "Resolve the conflicts before staging here." and, for
// a submodule changed only inside (no new commit checked out), "A submodule's changed files are not
// staged here. Commit them inside the submodule first.".
Task<void> stage(std::filesystem::path path, std::vector<std::string> paths, bool stage);

// The message git reads for a commit: the trimmed subject, then a blank line and the trimmed body
// when the body holds more than white space, ending with one line feed. Failed "Enter a non-empty,
// single-line commit subject." for a subject that is blank or holds a line break or NUL anywhere,
// and for a body holding a NUL.
std::expected<std::string, GitError> message_text(std::string_view subject, std::string_view body);

// The arguments of the commit: "commit -F - --cleanup=whitespace", then "--author" with `author`,
// "--amend" and "--signoff" as asked.
Args commit_args(const std::optional<std::string>& author, bool amend, bool sign_off);

// Commits the staged index of the worktree at `path` when its branch and index still match the
// snapshot in `input` (see snapshot()). Failed "Enter a non-empty, single-line commit subject.",
// "The branch or staged changes changed. Review them and try again.", "Finish the current Git
// operation before committing here.", "Resolve the conflicts before committing.", "There is no
// commit to amend.", "Stage at least one change before committing.", "Enter a valid author name and
// email.", or git's own refusal (a hook, a missing identity).
Task<void> create(std::filesystem::path path, model::CommitInput input);

}  // namespace git::commit
