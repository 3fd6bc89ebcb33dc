#pragma once

// The launch update task: once per process, when the user chose install at launch, it looks for an
// update while the splash shows and, if one arrives within the budget, installs it and restarts
// before the main window ever shows. Then (or when the download overruns the budget, at once) it
// marks the launch check settled, which the splash's hand-over waits for. A successful installation
// never settles: the restart ends the process.
//
// The task holds the busy lock from before the check to its end (a late download included), so a
// command meanwhile is refused with "busy". The budget covers check and download together, from the
// moment the lock is held; a download still running at its end goes on and stays "ready" for the
// user, uninstalled.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "host/updater/updates.hpp"

namespace host::updater {

// Whether the executable can be replaced in place without asking anyone: it and its folder are
// writable by this process and the folder's file system is not mounted read-only.
bool bundle_replaceable(const std::filesystem::path& executable);

// The launch sequence; ends without having settled.
boost::asio::awaitable<void> startup(Updates updates);

// Spawns the launch task (the sequence, then the settled mark unless an installation is under way)
// on the service's runtime and returns at once.
void start(const Updates& updates);

}  // namespace host::updater
