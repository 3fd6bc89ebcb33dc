#pragma once

// Undoable discards. Before a discard the worktree is checkpointed into a discard store in the
// folder "discard" of the application data folder; after it the store records the fingerprint of
// every discarded path ("after.json"). An undo puts back from the checkpoint only the paths that
// nobody changed since, and counts the others as kept.
//
// A fingerprint names the state of one path: "missing", "directory", or the SHA-256 (64 lower-case
// hexadecimal digits) of "file" + the execute bits as a 32-bit little-endian number + the content,
// or of "symlink" + the link target. Paths are reached without following links: a path below a
// symbolic-link folder, or a file that is neither regular, folder nor link, has no fingerprint.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "git/error.hpp"
#include "git/runner.hpp"
#include "model/branches.hpp"

namespace git::discard {

namespace fs = std::filesystem;

// Discard stores kept before a new one is made, so that at most 20 exist.
inline constexpr std::size_t kept_stores = 19;

// Failed "The file list changed. Refresh and try again.": the worktree no longer matches what the
// user saw.
GitError changed();

// The fingerprint of `relative` inside `worktree`. Blocking.
std::expected<std::string, GitError> fingerprint(const fs::path& worktree, std::string_view relative);

// (path, fingerprint) of every path in order; the first failure ends it. Blocking.
std::expected<std::vector<std::pair<std::string, std::string>>, GitError> fingerprints(
    const fs::path& worktree, std::vector<std::string> paths);

// Deletes every store folder of `root` but the `keep` newest (by modification time; plain files
// and links are never touched). Silent: a root that cannot be listed is left as it is.
void prune(const fs::path& root, std::size_t keep);

// "after.json": the discarded paths and their fingerprints right after the discard. Paths are the
// texts the user sees; a name that is not UTF-8 shows with U+FFFD and keeps its bytes in `raw`.
struct UndoState {
  std::string worktree;                      // canonical worktree path
  std::string tree;                          // the checkpoint taken before the discard
  std::map<std::string, std::string> files;  // path -> fingerprint
  // path -> the bytes that name it on disk (lower-case hexadecimal), where they differ
  std::map<std::string, std::string> raw;

  bool operator==(const UndoState&) const = default;
};

// A name's bytes as lower-case hexadecimal, and back (nothing for text that is not such digits).
std::string bytes_hex(std::string_view bytes);
std::optional<std::string> hex_bytes(std::string_view hex);

std::string to_json(const UndoState& state);
// Its message names "struct UndoState" when the text holds something other than the record.
std::expected<UndoState, std::string> read_undo_state(std::string_view text);

// Whether `id` is a UUID in one of its standard text forms (hyphenated, 32 digits, braced, URN).
bool is_store_id(std::string_view id);

// The folder of the discard stores in the application data folder.
fs::path root(const fs::path& data_dir);

// Saves the worktree into a fresh discard store (after pruning old ones). Nothing when that fails:
// the discard then goes ahead without a way back.
boost::asio::awaitable<std::optional<model::DiscardUndo>> capture(fs::path data_dir, fs::path worktree);

// Records the fingerprints of `touched` (paths as git lists them) in the captured store; the same
// handle when "after.json" was written, nothing otherwise (also when two paths show alike).
boost::asio::awaitable<std::optional<model::DiscardUndo>> finish_capture(std::optional<model::DiscardUndo> captured,
                                                                         fs::path worktree, fs::path data_dir,
                                                                         std::vector<std::string> touched);

// Puts `paths` back from the store when they still look as the discard left them (a repeated path
// once). Takes the worktree's write lock.
Task<model::DiscardUndone> undo(fs::path worktree, fs::path data_dir, model::DiscardUndo handle,
                                std::vector<std::string> paths);

// Discards the unstaged changes of `paths` (tracked files back to the index, untracked files
// removed), keeping a discard store to undo it. Holds the worktree's write lock. Paths are the texts
// the status showed; each must name one listed path. Submodules are refused ("A submodule is not
// discarded here."): their checkout is theirs to change.
Task<model::DiscardResult> discard(fs::path worktree, fs::path data_dir, std::vector<std::string> paths);

// Resets the worktree to HEAD and removes its untracked files, keeping a discard store to undo it.
// Holds the worktree's write lock. A submodule whose checkout moved stays as it is and is not
// reported; with nothing else to discard the answer is "A submodule is not discarded here.".
Task<model::DiscardResult> discard_all(fs::path worktree, fs::path data_dir);

}  // namespace git::discard
