#include "workspace/watch/inotify.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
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

// Whether `path` is `folder` or lies below it, both spelled as the walk spells them (absolute,
// without "." or ".." and without a trailing separator): a comparison of text, cheap enough to make
// for every watch of a large tree.
bool within(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The entries of one folder, read straight from the kernel into a buffer the walk reuses: no
// allocation and no extra call per folder, which is most of the cost of a walk over a large tree.
class Listing {
 public:
  // Opens `folder`, never through a link; false when it cannot be read.
  bool open(const std::string& folder) {
    fd_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    filled_ = at_ = 0;
    return fd_.valid();
  }

  // The next entry other than "." and "..", or null at the end (or when reading fails).
  const dirent64* next() {
    for (;;) {
      if (at_ >= filled_) {
        const ssize_t n = ::getdents64(fd_.get(), buffer_.data(), buffer_.size());
        if (n <= 0) return nullptr;
        filled_ = static_cast<std::size_t>(n);
        at_ = 0;
      }
      const auto* entry = reinterpret_cast<const dirent64*>(buffer_.data() + at_);
      at_ += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") return entry;
    }
  }

  // Whether `entry` is a folder (not a link to one): from the listing's own type where the file
  // system gives it.
  bool is_folder(const dirent64& entry) const {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat st {};
    return ::fstatat(fd_.get(), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  }

 private:
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
  os::Fd fd_;
  std::size_t filled_ = 0;
  std::size_t at_ = 0;
};

std::unordered_set<std::string> texts(const std::set<fs::path>& paths) {
  std::unordered_set<std::string> out;
  for (const auto& path : paths) out.insert(path.native());
  return out;
}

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
  return {WatchError::Kind::io, fmt::format("Could not watch {}: {} (os error {})", base::lossy_utf8(folder.native()),
                                            std::generic_category().message(error), error)};
}

std::expected<InotifyTree, WatchError> InotifyTree::open(std::optional<std::size_t> max_watches) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(watch_error(errno, {}));
  return InotifyTree(os::Fd(fd), max_watches);
}

void InotifyTree::set_excluded(std::set<fs::path> excluded) {
  excluded_text_ = texts(excluded);
  excluded_ = std::move(excluded);
}

std::expected<bool, WatchError> InotifyTree::watch_trees(const Folders& folders) {
  roots_ = roots(folders);
  auto outcome = [](std::expected<void, int> added, const fs::path& top) -> std::expected<bool, WatchError> {
    if (added) return true;
    if (added.error() == ENOSPC) return false;
    return std::unexpected(watch_error(added.error(), top));
  };
  // The repository folder itself, then the git folders whole: they are few, and their changes (the
  // index, HEAD, the refs) are what the front end reads most. Then the rest of the working tree.
  // A linked worktree's git folder lies inside the common one.
  const int top = add_watch(folders.repository.native());
  if (top < 0) return outcome(std::unexpected(errno), folders.repository);
  paths_[top] = folders.repository.native();
  std::vector<fs::path> git_folders{folders.git_dir};
  if (!inside(folders.common_dir, folders.git_dir)) git_folders.push_back(folders.common_dir);
  std::unordered_set<std::string> walked;
  for (const auto& folder : git_folders) {
    auto whole = outcome(add_tree(folder, nullptr, walked), folder);
    if (!whole || !*whole) return whole;
    walked.insert(folder.native());
  }
  return outcome(add_tree(folders.repository, nullptr, walked), folders.repository);
}

int InotifyTree::add_watch(const std::string& folder) {
  const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), folder_mask);
  if (wd < 0 || !max_watches_ || paths_.size() < *max_watches_ || paths_.contains(wd)) return wd;
  // Past the budget a new watch fails as at the kernel's limit; one that exists is renewed.
  ::inotify_rm_watch(fd_.get(), wd);
  errno = ENOSPC;
  return -1;
}

std::expected<void, int> InotifyTree::add_tree(const fs::path& folder, Event* found) {
  return add_tree(folder, found, {});
}

std::expected<void, int> InotifyTree::add_tree(const fs::path& folder, Event* found,
                                               const std::unordered_set<std::string>& skip) {
  // Breadth-first in one walk: the queue is read from its front while the folders of the next
  // depth are appended behind, so the shallowest folders are watched first.
  std::vector<std::string> queue{folder.native()};
  Listing listing;
  for (std::size_t at = 0; at < queue.size(); ++at) {
    const std::string dir = std::move(queue[at]);
    // The watch first, the listing after: whatever is made in between shows in one of them.
    const int wd = add_watch(dir);
    if (wd < 0) {
      const int error = errno;
      // A subfolder that went meanwhile or cannot be entered is passed over; the limit is not.
      if (at == 0 || error == ENOSPC) return std::unexpected(error);
      continue;
    }
    paths_[wd] = dir;
    if (!listing.open(dir)) continue;
    const std::string_view separator = dir.ends_with('/') ? "" : "/";
    while (const dirent64* entry = listing.next()) {
      const bool subfolder = listing.is_folder(*entry);
      if (!subfolder && !found) continue;
      std::string path = dir;
      path += separator;
      path += entry->d_name;
      if (found) found->push_back(fs::path(path));
      if (!subfolder || excluded_text_.contains(path) || skip.contains(path)) continue;
      queue.push_back(std::move(path));
    }
  }
  return {};
}

void InotifyTree::drop_tree(const fs::path& folder) {
  for (auto it = paths_.begin(); it != paths_.end();) {
    if (within(it->second, folder.native())) {
      ::inotify_rm_watch(fd_.get(), it->first);
      it = paths_.erase(it);
    } else {
      ++it;
    }
  }
}

void InotifyTree::move_tree(const fs::path& from, const fs::path& to) {
  for (auto& [wd, path] : paths_) {
    if (!within(path, from.native())) continue;
    path = to.native() + path.substr(from.native().size());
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
      std::any_of(paths_.begin(), paths_.end(), [&](const auto& entry) { return entry.second == move.from.native(); });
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
  set_excluded(std::move(excluded));
  Batch lost;
  for (const auto& folder : released) {
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) continue;
    // Only a folder whose parent is watched can be reached by the trees' events.
    const fs::path parent = folder.parent_path();
    const bool reachable = std::any_of(paths_.begin(), paths_.end(),
                                       [&](const auto& entry) { return entry.second == parent.native(); });
    if (reachable) {
      if (auto added = add_tree(folder, nullptr); !added) cannot_watch(added.error(), lost);
    }
  }
  return lost.empty();
}

}  // namespace workspace::watch
