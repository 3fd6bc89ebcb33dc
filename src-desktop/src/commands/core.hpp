#pragma once

// The application state that every command family reaches: created once by the setup step and
// registered with the window shell's managed state. Each mutable field has its own mutex, held
// briefly and never across a wait. When both are held, the lock of `repositories` is taken before
// the lock of `removing`.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/guarded.hpp"
#include "commands/paths.hpp"

namespace commands {

// What the application keeps for one repository the front end has opened. The repository's file
// watcher will live here once the file watcher exists; dropping the entry then stops it.
struct OpenRepository {};

// Keyed by the path as given when the repository was opened.
using RepositoryMap = std::map<std::filesystem::path, OpenRepository, PathLess>;
// Worktree paths whose removal is running.
using RemovalSet = std::set<std::filesystem::path, PathLess>;

struct Core {
  Core(std::filesystem::path data_dir, std::vector<std::string> launch_paths)
      : data_dir(std::move(data_dir)), launch_paths(std::move(launch_paths)) {}

  // The application data folder.
  std::filesystem::path data_dir;
  // The repositories the front end has opened.
  std::shared_ptr<Guarded<RepositoryMap>> repositories = std::make_shared<Guarded<RepositoryMap>>();
  // Worktree paths being removed (see WorktreeRemovals).
  std::shared_ptr<Guarded<RemovalSet>> removing = std::make_shared<Guarded<RemovalSet>>();
  // Folders given on the command line, handed once to the front end.
  Guarded<std::vector<std::string>> launch_paths;
  // The identifier of the front end's open file-edit session.
  Guarded<std::optional<std::string>> edit_session;
};

}  // namespace commands
