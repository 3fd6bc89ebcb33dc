#include "workspace/watch/inotify.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "git/error.hpp"

namespace workspace::watch {

namespace fs = std::filesystem;
using Time = std::chrono::steady_clock::time_point;

namespace {

constexpr std::uint32_t folder_mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW |
                                      IN_EXCL_UNLINK;

// The first component of a path that names nothing any more.
bool vanished(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

WatchError watch_error(int error, const fs::path& folder) {
  if (error == ENOSPC) {
    return {WatchError::Kind::limit,
            "The system's limit of watched folders is reached, so changes in this repository cannot be followed. "
            "Raise fs.inotify.max_user_watches (sysctl) and open it again."};
  }
  if (error == EMFILE || error == ENFILE) {
    return {WatchError::Kind::limit,
            "The system's limit of file watchers is reached, so changes in this repository cannot be followed. "
            "Raise fs.inotify.max_user_instances and fs.inotify.max_user_watches (sysctl), or close other "
            "repositories, and open it again."};
  }
  return {WatchError::Kind::io, fmt::format("Could not watch {}: {} (os error {})", git::lossy_utf8(folder.native()),
                                            std::generic_category().message(error), error)};
}

std::expected<InotifyTree, WatchError> InotifyTree::open() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(watch_error(errno, {}));
  return InotifyTree(os::Fd(fd));
}

std::expected<void, WatchError> InotifyTree::watch_root(const fs::path& root) {
  roots_.push_back(root);
  if (auto added = add_tree(root, nullptr); !added) return std::unexpected(watch_error(added.error(), root));
  return {};
}

std::expected<void, int> InotifyTree::add_tree(const fs::path& folder, Event* found) {
  std::vector<fs::path> todo{folder};
  bool top = true;
  while (!todo.empty()) {
    const fs::path dir = std::move(todo.back());
    todo.pop_back();
    // The watch first, the listing after: whatever is made in between shows in one of them.
    const int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), folder_mask);
    if (wd < 0) {
      const int error = errno;
      // A subfolder that went meanwhile or cannot be entered is passed over; the limit is not.
      if (top || error == ENOSPC) return std::unexpected(error);
      continue;
    }
    top = false;
    paths_[wd] = dir;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (found) found->push_back(it->path());
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
      if (excluded_.contains(it->path())) continue;
      todo.push_back(it->path());
    }
  }
  return {};
}

void InotifyTree::drop_tree(const fs::path& folder) {
  for (auto it = paths_.begin(); it != paths_.end();) {
    if (inside(it->second, folder)) {
      ::inotify_rm_watch(fd_.get(), it->first);
      it = paths_.erase(it);
    } else {
      ++it;
    }
  }
}

void InotifyTree::move_tree(const fs::path& from, const fs::path& to) {
  for (auto& [wd, path] : paths_) {
    if (!inside(path, from)) continue;
    const fs::path rest = path.lexically_relative(from);
    path = rest == "." ? to : to / rest;
  }
}

void InotifyTree::cannot_watch(int error, Batch& out) {
  if (vanished(error)) return;
  // What happens in it can no longer be seen: that counts as a change of the repository.
  unwatched_ = true;
  out.push_back({roots_.front()});
}

void InotifyTree::appeared(const fs::path& folder, Batch& out) {
  new_folders_ = true;
  Event event{folder};
  if (!excluded_.contains(folder)) {
    if (auto added = add_tree(folder, &event); !added) cannot_watch(added.error(), out);
  }
  out.push_back(std::move(event));
}

void InotifyTree::moved(const Move& move, const fs::path& to, Batch& out) {
  if (!move.folder) {
    out.push_back({move.from, to});
    return;
  }
  const bool was_watched =
      std::any_of(paths_.begin(), paths_.end(), [&](const auto& entry) { return entry.second == move.from; });
  if (!was_watched) {
    // An excluded folder (or one whose watch failed) moved to a name that may be watched.
    out.push_back({move.from});
    appeared(to, out);
    return;
  }
  if (excluded_.contains(to)) {
    drop_tree(move.from);
  } else {
    move_tree(move.from, to);
  }
  out.push_back({move.from, to});
}

void InotifyTree::moved_out(const Move& move, Batch& out) {
  if (move.folder) drop_tree(move.from);
  out.push_back({move.from});
}

void InotifyTree::rescan(Batch& out) {
  out.push_back({roots_.front()});
  for (const auto& root : roots_) {
    if (auto added = add_tree(root, nullptr); !added) cannot_watch(added.error(), out);
  }
}

void InotifyTree::handle(const inotify_event& event, Batch& out, Time now) {
  if (event.mask & IN_Q_OVERFLOW) {
    rescan(out);
    return;
  }
  auto found = paths_.find(event.wd);
  if (event.mask & IN_IGNORED) {
    if (found != paths_.end()) paths_.erase(found);
    return;
  }
  if (found == paths_.end()) return;  // a watch dropped while its events were queued
  const fs::path dir = found->second;
  const std::string_view name = event.len > 0 ? std::string_view(event.name) : std::string_view();
  const fs::path path = name.empty() ? dir : dir / name;
  const bool folder = (event.mask & IN_ISDIR) != 0;

  if (event.mask & IN_MOVED_FROM) {
    moves_.push_back({event.cookie, path, folder, now});
    return;
  }
  if (event.mask & IN_MOVED_TO) {
    auto half = std::find_if(moves_.begin(), moves_.end(), [&](const Move& m) { return m.cookie == event.cookie; });
    if (half != moves_.end()) {
      const Move from = std::move(*half);
      moves_.erase(half);
      moved(from, path, out);
    } else if (folder) {
      appeared(path, out);  // moved in from outside the trees
    } else {
      out.push_back({path});
    }
    return;
  }
  if ((event.mask & IN_CREATE) && folder) {
    appeared(path, out);
    return;
  }
  if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    // Every other folder's parent reports it; a root has no watched parent.
    if (name.empty() && std::find(roots_.begin(), roots_.end(), dir) != roots_.end()) out.push_back({dir});
    return;
  }
  out.push_back({path});
}

bool InotifyTree::read(Batch& out, Time now) {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      handle(*event, out, now);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return true;
  }
}

void InotifyTree::settle(Batch& out, Time now, std::chrono::steady_clock::duration rename_wait) {
  while (!moves_.empty() && now - moves_.front().at >= rename_wait) {
    const Move move = std::move(moves_.front());
    moves_.erase(moves_.begin());
    moved_out(move, out);
  }
}

std::optional<Time> InotifyTree::oldest_move() const {
  if (moves_.empty()) return std::nullopt;
  return moves_.front().at;
}

bool InotifyTree::apply_excluded(std::set<fs::path> excluded) {
  std::vector<fs::path> released;
  for (const auto& folder : excluded_) {
    if (!excluded.contains(folder)) released.push_back(folder);
  }
  for (const auto& folder : excluded) {
    if (!excluded_.contains(folder)) drop_tree(folder);
  }
  excluded_ = std::move(excluded);
  Batch lost;
  for (const auto& folder : released) {
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) continue;
    // Only a folder whose parent is watched can be reached by the trees' events.
    const bool reachable = std::any_of(paths_.begin(), paths_.end(),
                                       [&](const auto& entry) { return entry.second == folder.parent_path(); });
    if (reachable) {
      if (auto added = add_tree(folder, nullptr); !added) cannot_watch(added.error(), lost);
    }
  }
  return lost.empty();
}

}  // namespace workspace::watch
