#pragma once

// The status of a worktree: the parser of git's porcelain v2 status (NUL-terminated records) and
// the reads that run it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "git/error.hpp"
#include "model/repository.hpp"

namespace git::status {

// (staged kind, unstaged kind) of the two status letters; "." and unknown letters mean no change,
// a missing letter no kind for that side.
std::pair<std::optional<model::ChangeKind>, std::optional<model::ChangeKind>> split_xy(std::string_view xy);

// Output of "status --porcelain=v2 -z --branch --untracked-files=all" (the branch header may be
// missing). The unpublished flag is left false.
std::expected<model::WorkingCopyStatus, GitError> parse(std::string_view output);

// Changed paths in the same output without branch header: ordinary changes, renames and copies,
// conflicts and untracked paths count one each; ignored paths and headers nothing.
std::expected<std::uint32_t, GitError> count_changes(std::string_view output);

// ---- Acting on a selection ----
//
// The status shown to the user decodes paths (invalid UTF-8 becomes U+FFFD), and the front end can
// only send those texts back. A command that acts on files the user selected reads the listing
// below instead: paths exactly as git wrote them, so that git is handed the bytes that name the
// file on disk, matched to the shown texts with `find`.

// One changed path as git wrote it.
struct Listed {
  std::string path;                          // raw bytes
  std::optional<std::string> original_path;  // raw bytes; renames and copies
  std::optional<model::ChangeKind> staged;
  std::optional<model::ChangeKind> unstaged;
  bool submodule = false;  // a gitlink: git reports the submodule's own state here
  // A submodule whose checkout moved to a commit the index does not record. Without it, a
  // submodule's unstaged change is only in its own files, which the outer index cannot take.
  bool submodule_new_commit = false;

  bool operator==(const Listed&) const = default;
};

struct Listing {
  std::optional<std::string> head_oid;  // absent before the first commit
  std::vector<Listed> entries;          // in git's order
};

// The same output as `parse`, paths kept as bytes.
std::expected<Listing, GitError> parse_listing(std::string_view output);

// The entries by the text their path shows as; null for a text that two entries share (the user
// cannot have told them apart). Points into the listing.
using ShownIndex = std::map<std::string, const Listed*, std::less<>>;
ShownIndex shown_index(const Listing& listing);

// The entry that the user's path names (the text the status gave the front end), or null.
const Listed* find(const ShownIndex& index, std::string_view shown);

// How a raw path shows to the user.
std::string shown(std::string_view raw);

// The listing of the worktree at `path` (one status read, no probe).
boost::asio::awaitable<std::expected<Listing, GitError>> listing(std::filesystem::path path);

// The full status of the worktree at `path`, with the unpublished flag probed when the branch has
// no live upstream.
boost::asio::awaitable<std::expected<model::WorkingCopyStatus, GitError>> working_copy(std::filesystem::path path);

// The number of changed paths of the worktree at `path`.
boost::asio::awaitable<std::expected<std::uint32_t, GitError>> change_count(std::filesystem::path path);

}  // namespace git::status
