#pragma once

// The kernel side of the repository watcher: one inotify instance watching every folder of a set
// of trees, one watch per folder (inotify is not recursive), turned into events of absolute paths.
//
// - A folder that appears (made, or moved in from outside the watched trees) is watched with all
//   its subfolders, and it is reported with every entry found in it: what was made inside before
//   its watch existed would otherwise go unseen.
// - The two halves of a move inside the watched trees are paired by their cookie and reported as
//   one event naming both paths; the watches of a moved folder follow it to its new path. A folder
//   moved out of the trees loses its watches.
// - Folders in the excluded set (those git ignores whole, git's object stores) get no watch and
//   nothing below them is looked at.
// - A lost queue (IN_Q_OVERFLOW) is reported as the first root itself and every tree is walked
//   again for the folders whose creation was lost with it.
// - Folders are watched breadth-first, shallowest first, in one walk of each tree. At the start the
//   git folders are watched right after the repository folder itself, before the rest of the
//   working tree, so that when the kernel's watches run out (fs.inotify.max_user_watches) the
//   folders that say most about the repository are the ones kept: the watches placed stay, and
//   what happens below the unwatched folders goes unseen.
//
// Not thread-safe: its owner serialises every call.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "os/fd.hpp"
#include "workspace/watch/filter.hpp"
#include "workspace/watch/watcher.hpp"

struct inotify_event;

namespace workspace::watch {

// The error of a failed watch of `folder` with errno `error`: at the kernel's limits a text that
// names the setting to raise.
WatchError watch_error(int error, const std::filesystem::path& folder);

class InotifyTree {
 public:
  // A new instance; fails at the instance limit with its text. `max_watches`, when given, is a
  // budget of watches below the kernel's own: a watch past it fails as the kernel's limit does
  // (tests reach the limit with it without changing the machine's settings).
  static std::expected<InotifyTree, WatchError> open(std::optional<std::size_t> max_watches = std::nullopt);

  int fd() const { return fd_.get(); }

  void set_excluded(std::set<std::filesystem::path> excluded);
  const std::set<std::filesystem::path>& excluded() const { return excluded_; }

  // Watches the roots of `folders` (see roots()) and every folder below them that is not excluded:
  // the repository folder itself, then the git folders, then the rest of the working tree, each
  // breadth-first. A folder that cannot be entered or vanished meanwhile is passed over, and so is
  // everything not yet watched when the watch limit is reached: the answer is then false (the
  // watches placed stay). A failure to watch a root for any other reason is the error.
  std::expected<bool, WatchError> watch_trees(const Folders& folders);

  // Reads one buffer of what the kernel has queued (the descriptor is non-blocking) and appends its
  // events to `out`. Answers false when the instance can no longer be read (errno tells why).
  // The first half of a move waits for its second half until `settle` finds it older than
  // `rename_wait`: then it counts as moved out of the trees.
  bool read(Batch& out, std::chrono::steady_clock::time_point now);
  void settle(Batch& out, std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration rename_wait);
  // When the oldest waiting half of a move arrived, if one waits.
  std::optional<std::chrono::steady_clock::time_point> oldest_move() const;

  // Adds watches for folders that stopped being excluded and drops those of folders that became
  // excluded. False when a folder could not be watched.
  bool apply_excluded(std::set<std::filesystem::path> excluded);

  // Whether a folder appeared since the last call.
  bool take_new_folders() { return std::exchange(new_folders_, false); }
  // Whether a folder appearing later could not be watched since the last call (its change is
  // reported as the first root itself).
  bool take_unwatched() { return std::exchange(unwatched_, false); }

  std::size_t watch_count() const { return paths_.size(); }

 private:
  struct Move {
    std::uint32_t cookie = 0;
    std::filesystem::path from;
    bool folder = false;
    std::chrono::steady_clock::time_point at;
  };

  InotifyTree(os::Fd fd, std::optional<std::size_t> max_watches) : fd_(std::move(fd)), max_watches_(max_watches) {}

  // A watch of `folder` (its descriptor), or -1 with errno set.
  int add_watch(const std::string& folder);
  // Watches `folder` and the folders below it breadth-first, never entering a folder named in
  // `skip`; appends the entries found to `found` when given. Answers the errno of a failure to
  // watch `folder` itself, or of the watch limit below it (the watches placed stay).
  std::expected<void, int> add_tree(const std::filesystem::path& folder, Event* found);
  std::expected<void, int> add_tree(const std::filesystem::path& folder, Event* found,
                                    const std::unordered_set<std::string>& skip);
  void drop_tree(const std::filesystem::path& folder);
  void move_tree(const std::filesystem::path& from, const std::filesystem::path& to);
  void appeared(const std::filesystem::path& folder, Batch& out);
  void moved(const Move& move, const std::filesystem::path& to, Batch& out);
  void moved_out(const Move& move, Batch& out);
  void rescan(Batch& out);
  void cannot_watch(int error, Batch& out);
  void handle(const ::inotify_event& event, Batch& out, std::chrono::steady_clock::time_point now);

  os::Fd fd_;
  std::vector<std::filesystem::path> roots_;
  std::unordered_map<int, std::string> paths_;  // each watch's folder, spelled as the walk spells it
  std::set<std::filesystem::path> excluded_;
  std::unordered_set<std::string> excluded_text_;  // the same paths, looked up once per folder walked
  std::optional<std::size_t> max_watches_;
  std::vector<Move> moves_;  // first halves waiting for their second, oldest first
  bool new_folders_ = false;
  bool unwatched_ = false;
};

}  // namespace workspace::watch
