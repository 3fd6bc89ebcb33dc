/*
 * Reads worktree entries through a descriptor of their parent folder, opened beneath the root, so
 * that each lookup resolves only the last component against that descriptor. open_parent strips
 * trailing slashes, splits the relative path into its folder and its leaf, and opens the folder
 * with os::open_beneath. inspect, read_link and read_regular then reach the leaf with the *at
 * system calls. Failures come back as generic-category error codes.
 */
#include "git/worktree_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "os/fd.hpp"
#include "os/files.hpp"

namespace git::worktree_files {

namespace {

// Wraps an errno value in the generic category, so callers can compare it with std::errc values.
std::error_code sys_error(int code) { return {code, std::generic_category()}; }

// The parent folder, opened with O_PATH so that it only anchors lookups, and the final component
// to look up in it.
struct Parent {
  os::Fd folder;
  std::string leaf;
};

// Opens the folder holding `relative`, beneath `root`, and names the last component.
std::expected<Parent, std::error_code> open_parent(const std::filesystem::path& root, std::string_view relative) {
  while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
  // For "src/a.c" the folder is "src" and the leaf is "a.c". For "a.c" the folder is empty.
  // Because trailing slashes were stripped first, "src/" names the leaf "src".
  const std::size_t slash = relative.rfind('/');
  const std::string_view leaf = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  // An empty leaf, "." or ".." would name the folder itself or its parent rather than an entry
  // within it.
  if (leaf.empty() || leaf == "." || leaf == "..") return std::unexpected(sys_error(EINVAL));
  auto opened = os::open_beneath(root, std::filesystem::path(folder), O_PATH | O_DIRECTORY);
  if (!opened) {
    const auto& e = opened.error();
    // Only failures of the Io kind keep their own code; every other kind of open_beneath failure
    // is reported as EXDEV.
    return std::unexpected(sys_error(e.kind == os::FileError::Kind::Io ? e.code : EXDEV));
  }
  return Parent{std::move(*opened), std::string(leaf)};
}

}  // namespace

std::expected<Entry, std::error_code> inspect(const std::filesystem::path& root, std::string_view relative) {
  auto parent = open_parent(root, relative);
  if (!parent) return std::unexpected(parent.error());
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a symbolic link describe itself rather than its target.
  if (::fstatat(parent->folder.get(), parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(sys_error(errno));
  Entry entry;
  // FIFOs, devices and sockets keep the default kind, other.
  if (S_ISLNK(st.st_mode))
    entry.kind = Entry::Kind::symlink;
  else if (S_ISREG(st.st_mode))
    entry.kind = Entry::Kind::regular;
  else if (S_ISDIR(st.st_mode))
    entry.kind = Entry::Kind::directory;
  // The size is taken for every kind; for a symbolic link it is the length of the link's target.
  entry.size = static_cast<std::uint64_t>(st.st_size);
  entry.owner_execute = (st.st_mode & S_IXUSR) != 0;
  return entry;
}

std::expected<std::string, std::error_code> read_link(const std::filesystem::path& root, std::string_view relative) {
  auto parent = open_parent(root, relative);
  if (!parent) return std::unexpected(parent.error());
  // readlinkat truncates silently and adds no NUL, so a result that fills the whole buffer may
  // have been cut. The buffer then doubles (256, 512, 1024, …) until the result is strictly
  // shorter than the buffer.
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(parent->folder.get(), parent->leaf.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(sys_error(errno));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::expected<std::string, std::error_code> read_regular(const std::filesystem::path& root, std::string_view relative,
                                                         std::uint64_t limit) {
  auto parent = open_parent(root, relative);
  if (!parent) return std::unexpected(parent.error());
  // O_NOFOLLOW fails on a final symbolic link, and O_NONBLOCK keeps the open from waiting on a
  // FIFO with no writer. The type is then checked on the opened descriptor, so it describes the
  // very file that is read.
  os::Fd file(::openat(parent->folder.get(), parent->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::unexpected(sys_error(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(sys_error(errno));
  // A folder reports EISDIR; any other file that is not regular reports EINVAL.
  if (!S_ISREG(st.st_mode)) return std::unexpected(sys_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));

  std::string bytes;
  const std::uint64_t expected = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit);
  // The reservation is the smaller of the file size and the limit, capped at 64 MiB. Reading still
  // goes past the stat size, up to the limit, if the file grew.
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, 64u << 20)));
  char buffer[64 * 1024];
  // For example, with a limit of 100000 the first read asks for 65536 bytes and the second for
  // 34464. The loop stops at the limit or when read returns 0 at end of file.
  while (bytes.size() < limit) {
    const std::uint64_t want = std::min<std::uint64_t>(sizeof buffer, limit - bytes.size());
    const ssize_t n = ::read(file.get(), buffer, static_cast<std::size_t>(want));
    if (n < 0) {
      // An interrupted read is retried.
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace git::worktree_files
