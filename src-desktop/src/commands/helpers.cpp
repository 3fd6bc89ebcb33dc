/*
 * Turns service errors into the text the front end shows and guards the shared sets of open
 * repositories and of worktrees being removed. `check_open` and `WorktreeRemovals::reserve` both
 * take the repositories lock before the removing lock, so a check and a reservation of one path
 * cannot interleave. A `WorktreeRemovals` guard records in `paths_` only what it inserted into the
 * shared set, and its destructor erases exactly those paths.
 */
#include "commands/helpers.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "commands/paths.hpp"

namespace commands {

std::string err(Poisoned error) { return error.message(); }

std::string err(git::GitError error) { return error.message(); }

std::string err(std::error_code error) {
  // Only operating-system errors get the number appended: an error with value 2 becomes its
  // description followed by " (os error 2)".
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return fmt::format("{} (os error {})", error.message(), error.value());
  return error.message();
}

std::string err(const std::system_error& error) { return err(error.code()); }

std::expected<void, std::string> ensure_not_removing(const Core& core, const std::filesystem::path& path) {
  auto removing = core.removing->lock();
  if (!removing) return std::unexpected(err(removing.error()));
  if ((*removing)->contains(path)) return std::unexpected(std::string(being_removed_text));
  return {};
}

std::expected<std::filesystem::path, std::string> check_open(const Core& core, const std::filesystem::path& path) {
  auto repositories = core.repositories->lock();
  if (!repositories) return std::unexpected(err(repositories.error()));
  // Under the map lock, so that a reservation of the same path is either wholly before or after.
  if (auto free = ensure_not_removing(core, path); !free) return std::unexpected(std::move(free.error()));
  const auto found = (*repositories)->find(path);
  if (found == (*repositories)->end()) return std::unexpected(std::string(not_open_text));
  // Answers the key stored in the map, so callers use the spelling recorded at opening rather than
  // their own.
  return found->first;
}

std::expected<void, std::string> WorktreeRemovals::reserve(const std::filesystem::path& path) {
  // Re-reserving a path this guard holds succeeds without taking any lock.
  if (paths_.contains(path)) return {};
  // The repositories lock is held although the map is not read, so that `check_open`, which checks
  // under it, sees the reservation either wholly before or wholly after.
  auto repositories = core_.repositories->lock();
  if (!repositories) return std::unexpected(err(repositories.error()));
  {
    auto removing = core_.removing->lock();
    if (!removing) return std::unexpected(err(removing.error()));
    // A failed insert means another guard holds the path.
    if (!(*removing)->insert(path).second) return std::unexpected(std::string(already_removing_text));
  }
  // Recorded only after the shared insert succeeded, so the destructor never erases a path that
  // another guard reserved.
  paths_.insert(path);
  return {};
}

WorktreeRemovals::~WorktreeRemovals() {
  if (paths_.empty()) return;
  // A broken lock is taken over: the release must happen whatever a failed holder left.
  auto removing = core_.removing->lock_anyway();
  for (const auto& path : paths_) removing->erase(path);
}

std::string repo_name(const std::filesystem::path& path) {
  const std::string_view last = last_component(path.native());
  // For example "a/.." ends in "..", so the whole "a/.." is the name, while "/home/u/repo" gives
  // "repo".
  const bool name = !last.empty() && last != "/" && last != "." && last != "..";
  return base::lossy_utf8(name ? last : std::string_view(path.native()));
}

}  // namespace commands
