#pragma once

// The front end's file-edit session: while its editor holds work that closing a window or quitting
// would lose, it declares a session under an identifier of its own, and the application holds
// every close and quit back (lib/events.cpp) until the session ends. One session at most: a new
// identifier replaces the old one. Both run on the main thread and hold the slot's lock only for
// the check and the change.

#include <expected>
#include <string>
#include "commands/router.hpp"

namespace shell {
class App;
}

namespace commands {

struct Core;

// Declares the session `session`, forgetting any other.
std::expected<void, std::string> begin_file_edit(const Core& core, std::string session);

// Ends the session when `session` is the one declared (byte for byte): true. Any other identifier,
// or none declared, changes nothing: false. The caller asks for the exit it was told to only after
// a true, once this has released the slot (the exit request reads it).
std::expected<bool, std::string> end_file_edit(const Core& core, const std::string& session);

// Ends the session as end_file_edit does and, when it was the one declared and `exit` is true, asks
// the application to exit.
std::expected<void, std::string> finish_file_edit(const Core& core, const shell::App& app, std::string session,
                                                  bool exit);

// begin_file_edit ("session") and finish_file_edit ("session", "exit").
void register_repository_edit_session(Router& router);

}  // namespace commands
