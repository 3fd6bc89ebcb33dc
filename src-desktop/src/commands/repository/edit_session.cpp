#include "commands/repository/edit_session.hpp"

#include <utility>

#include "commands/declare.hpp"
#include "shell/app.hpp"
#include "commands/core.hpp"
#include "commands/helpers.hpp"

namespace commands {

std::expected<void, std::string> begin_file_edit(const Core& core, std::string session) {
  // The application's Core is never const: only the command's view of it is.
  auto slot = core.edit_session.lock();
  if (!slot) return std::unexpected(err(slot.error()));
  **slot = std::move(session);
  return {};
}

std::expected<bool, std::string> end_file_edit(const Core& core, const std::string& session) {
  // The application's Core is never const: only the command's view of it is.
  auto slot = core.edit_session.lock();
  if (!slot) return std::unexpected(err(slot.error()));
  if (**slot != session) return false;
  **slot = std::nullopt;
  return true;
}

std::expected<void, std::string> finish_file_edit(const Core& core, const shell::App& app, std::string session,
                                                  bool exit) {
  auto ended = end_file_edit(core, session);
  if (!ended) return std::unexpected(std::move(ended.error()));
  // The slot is released by now: the exit request that follows reads it, and passes.
  if (*ended && exit) app.exit(0);
  return {};
}

void register_repository_edit_session(Router& router) {
  declare<&begin_file_edit>(router, "begin_file_edit", "session");
  declare<&finish_file_edit>(router, "finish_file_edit", "session", "exit");
}

}  // namespace commands
