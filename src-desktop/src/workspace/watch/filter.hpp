#pragma once

// What a burst of file-system events means for the front end: the decisions of the repository
// watcher, apart from the threads and the kernel interface that produce the bursts.
//
// A batch is the list of events that the debouncer released together, each event the paths it
// names (one, or the two halves of a rename) as absolute paths. The kind of an event is never looked
// at: a path that changed is a path that changed. The git folders are decided by path alone (lock
// files, temporary files and the object store are git's own noise); paths of the working tree
// need git's ignore rules, asked once for the whole batch by the caller.

#include <filesystem>
#include <variant>
#include <vector>

namespace workspace::watch {

using Event = std::vector<std::filesystem::path>;
using Batch = std::vector<Event>;

// The folders of one open repository, absolute and without a trailing separator.
struct Folders {
  std::filesystem::path repository;  // the working tree's top-level folder
  std::filesystem::path git_dir;     // this working tree's own git folder
  std::filesystem::path common_dir;  // the repository's common git folder
};

// The path without "." and ".." components and without a trailing separator.
std::filesystem::path normal(const std::filesystem::path& path);

// Whether `path` lies inside `folder`, comparing whole components from the start; a folder lies
// inside itself.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// The folders to watch, in order: the repository folder; the git folder unless it lies inside the
// repository folder; the common git folder unless it lies inside either of those.
std::vector<std::filesystem::path> roots(const Folders& folders);

// Nothing to announce.
struct Quiet {};
// The batch is a change.
struct Change {};
// The batch is a change unless git ignores every one of these paths (relative to the repository
// folder, in the order first seen).
struct AskIgnored {
  std::vector<std::filesystem::path> paths;
};
using Verdict = std::variant<Quiet, Change, AskIgnored>;

// A git path is passed over when its name ends in ".lock" or begins with "tmp_", or when it lies in
// the "objects" folder of the git folder that holds it; any other git path is a change at once. A
// path outside the repository and its git folders, or the repository folder itself, is a change
// at once. The rest are working-tree paths, asked about together.
Verdict judge(const Folders& folders, const Batch& batch);

// Whether the batch touches a file of git's ignore rules (a ".gitignore" of the working tree, the
// "info/exclude" of a git folder): the folders that git ignores whole must then be read again.
bool touches_ignore_rules(const Folders& folders, const Batch& batch);

}  // namespace workspace::watch
