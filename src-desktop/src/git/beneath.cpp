/*
 * Walks from an opened root folder to the parent of a relative path, one component at a time. Each
 * step is opened relative to the previous folder's descriptor, so no path string is ever resolved
 * through a link. components splits the path. open_parent inspects each parent without following
 * it, then opens it with O_NOFOLLOW, and hands the last open folder and the leaf name to the
 * caller, who works on the leaf through that descriptor.
 */
#include "git/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace git::beneath {

namespace {

// For "a//./b/" this yields {"a", "b"}. The loop runs while start equals the size as well, so a
// path without a trailing slash still gets its final piece.
std::vector<std::string> components(std::string_view relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

ParentWalk failure(int error) {
  ParentWalk walk;
  walk.state = ParentWalk::State::failed;
  walk.error = std::error_code(error, std::generic_category());
  return walk;
}

}  // namespace

ParentWalk open_parent(const std::filesystem::path& root, std::string_view relative) {
  const std::vector<std::string> parts = components(relative);
  if (parts.empty()) return failure(EINVAL);

  os::Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return failure(errno);
  // Only the components before the last are inspected and opened; the leaf itself is neither
  // looked at nor followed here.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    struct stat info;
    if (::fstatat(folder.get(), parts[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return ParentWalk{ParentWalk::State::missing, {}, {}, {}};
      return failure(errno);
    }
    if (S_ISLNK(info.st_mode)) return ParentWalk{ParentWalk::State::symlink, {}, {}, {}};
    if (!S_ISDIR(info.st_mode)) return failure(ENOTDIR);
    os::Fd next(::openat(folder.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // Swapped for a link (or removed) between the look and the open.
      if (errno == ELOOP) return ParentWalk{ParentWalk::State::symlink, {}, {}, {}};
      if (errno == ENOENT) return ParentWalk{ParentWalk::State::missing, {}, {}, {}};
      return failure(errno);
    }
    folder = std::move(next);
  }
  ParentWalk walk;
  walk.state = ParentWalk::State::found;
  walk.folder = std::move(folder);
  walk.leaf = parts.back();
  return walk;
}

}  // namespace git::beneath
