#pragma once

// Helpers that every command family shares: service errors as the text the front end shows, the
// check that a path belongs to an open repository, and the reservation of worktrees being removed.

#include <concepts>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "commands/core.hpp"
#include "commands/guarded.hpp"
#include "git/error.hpp"

namespace commands {

inline constexpr std::string_view not_open_text = "This repository is not open.";
inline constexpr std::string_view being_removed_text = "This worktree is being removed. Wait for deletion to finish.";
inline constexpr std::string_view already_removing_text = "This worktree is already being removed.";

// ---- Errors as text ---------------------------------------------------------------------------

inline std::string err(std::string text) { return text; }
std::string err(Poisoned error);
std::string err(git::GitError error);
// An input/output error: for an error of the operating system its description followed by
// " (os error N)", otherwise its own text.
std::string err(std::error_code error);
std::string err(const std::system_error& error);
// Any other service error with a display text (the window shell's, file errors, ...).
template <class E>
  requires requires(const E& e) {
    { e.message() } -> std::convertible_to<std::string>;
  }
std::string err(E error) {
  return error.message();
}

// A service's result with its failure as the text the front end shows.
template <class T, class E>
std::expected<T, std::string> with_text(std::expected<T, E> outcome) {
  if (!outcome) return std::unexpected(err(std::move(outcome.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*outcome);
  }
}

// ---- Open repositories and removals ----------------------------------------------------------

// The open repository's path as stored when it was opened, or the text of the refusal: the path
// is reserved for a removal, it is not open, or a lock is broken.
std::expected<std::filesystem::path, std::string> check_open(const Core& core, const std::filesystem::path& path);

// Refuses a path whose removal is running.
std::expected<void, std::string> ensure_not_removing(const Core& core, const std::filesystem::path& path);

// Reserves worktree paths for one removal operation; destroying the guard releases exactly the
// paths it reserved, whatever happened meanwhile.
class WorktreeRemovals {
 public:
  explicit WorktreeRemovals(const Core& core) : core_(core) {}
  WorktreeRemovals(const WorktreeRemovals&) = delete;
  WorktreeRemovals& operator=(const WorktreeRemovals&) = delete;
  ~WorktreeRemovals();

  // Succeeds at once for a path this guard holds already; refuses a path another guard holds. The
  // path need not be open.
  std::expected<void, std::string> reserve(const std::filesystem::path& path);

 private:
  const Core& core_;
  RemovalSet paths_;
};

// The display name of a repository path: its last component, or the whole path when that is not a
// name (the root, a path ending in "..", an empty path). Invalid UTF-8 becomes U+FFFD.
std::string repo_name(const std::filesystem::path& path);

}  // namespace commands
