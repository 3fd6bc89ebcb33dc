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
//
// Not thread-safe: its owner serialises every call.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <unordered_map>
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
  // A new instance; fails at the instance limit with its text.
  static std::expected<InotifyTree, WatchError> open();

  int fd() const { return fd_.get(); }

  void set_excluded(std::set<std::filesystem::path> excluded) { excluded_ = std::move(excluded); }
  const std::set<std::filesystem::path>& excluded() const { return excluded_; }

  // Watches `root` and every folder below it that is not excluded. A folder that cannot be entered
  // or vanished meanwhile is passed over; the watch limit (and any failure on `root` itself) is
  // the error.
  std::expected<void, WatchError> watch_root(const std::filesystem::path& root);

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

  explicit InotifyTree(os::Fd fd) : fd_(std::move(fd)) {}

  // Watches `folder` and the folders below it; appends the entries found to `found` when given.
  // Answers the errno of a failure to watch `folder` itself, or of the watch limit below it.
  std::expected<void, int> add_tree(const std::filesystem::path& folder, Event* found);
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
  std::unordered_map<int, std::filesystem::path> paths_;
  std::set<std::filesystem::path> excluded_;
  std::vector<Move> moves_;  // first halves waiting for their second, oldest first
  bool new_folders_ = false;
  bool unwatched_ = false;
};

}  // namespace workspace::watch
