/*
 * Holds the front end's one file-edit session in the core's guarded slot; a begin replaces any
 * identifier already there.
 */
#include "commands/files/edit_session.hpp"

#include <utility>

#include "commands/core.hpp"
#include "commands/helpers.hpp"

namespace commands::files {

std::expected<void, std::string> begin_file_edit(Core& core, std::string session) {
  auto slot = core.edit_session.lock();
  if (!slot) return std::unexpected(err(slot.error()));
  **slot = std::move(session);
  return {};
}

std::expected<bool, std::string> finish_file_edit(Core& core, const std::string& session) {
  auto slot = core.edit_session.lock();
  if (!slot) return std::unexpected(err(slot.error()));
  // A stale or unknown identifier leaves the slot untouched and answers false.
  if (**slot != session) return false;
  **slot = std::nullopt;
  return true;
}

}  // namespace commands::files
