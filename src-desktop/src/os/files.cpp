/*
 * Reads and writes files with errors as values, and looks up paths that must stay inside a given
 * folder. Each write goes to a ".tmp" sibling, is flushed, and is renamed over the target. All of
 * this happens while holding an in-process mutex shared by every path with the same normalized
 * key, so update_file reads, transforms and writes under one hold. Confined lookups open the root
 * once and let openat2 refuse any step out of it. resolve_beneath also accepts a path not yet
 * created, checking its parent and following dangling links itself.
 */
#include "os/files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/std.h>

namespace os {

namespace fs = std::filesystem;

std::string FileError::message() const {
  switch (kind) {
    // An empty operation is reported as "access"; code is shown as strerror text.
    case Kind::Io:
      return fmt::format("Could not {} {}: {}.", operation.empty() ? "access" : operation, path.string(),
                         std::strerror(code));
    case Kind::Outside:
      return fmt::format("The path {} leads outside its folder.", path.string());
    case Kind::InvalidName:
      return fmt::format("The path {} does not end in a file name.", path.string());
    case Kind::NotOwned:
      return fmt::format("The folder {} belongs to another user.", path.string());
    case Kind::NoHome:
      return "The home folder is not known. Set HOME and start again.";
  }
  return "Unknown file error.";
}

namespace {

std::unexpected<FileError> io_error(std::string operation, const fs::path& path, int code) {
  return std::unexpected(FileError{FileError::Kind::Io, path, code, std::move(operation)});
}

std::unexpected<FileError> error_of(FileError::Kind kind, const fs::path& path) {
  return std::unexpected(FileError{kind, path});
}

// --- Process-wide file locks ---------------------------------------------------------------------

std::string lock_key(const fs::path& path) {
  // A relative path is made absolute against the working folder, and spelling differences are
  // removed so one name gets one key: "/tmp/./x/" normalizes to "/tmp/x/" and loses its trailing
  // slash, giving "/tmp/x", while "/" keeps its slash. Links are not resolved, so two names for
  // one file through a link get separate keys.
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  std::string key = absolute.lexically_normal().native();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Entries are weak, so a mutex lives only while some caller holds its shared_ptr, and callers
// asking for the same key while one is alive share it.
std::shared_ptr<std::mutex> mutex_for(const fs::path& path) {
  struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<std::mutex>> entries;
    std::size_t next_purge = 64;
  };
  // Never destroyed: a writer running during static destruction must still find its lock.
  static Registry* registry = new Registry;

  const std::string key = lock_key(path);
  std::lock_guard guard(registry->mutex);
  auto& slot = registry->entries[key];
  // operator[] inserted an empty weak_ptr for a new key; lock() on it, or on an expired one,
  // yields null and a fresh mutex replaces it.
  if (auto existing = slot.lock()) return existing;
  auto created = std::make_shared<std::mutex>();
  slot = created;
  // Expired entries are dropped only when the map reaches next_purge, which then becomes twice the
  // survivors plus 64: with 64 entries of which 10 are alive, 10 remain and the next purge waits
  // for 84.
  if (registry->entries.size() >= registry->next_purge) {
    std::erase_if(registry->entries, [](const auto& entry) { return entry.second.expired(); });
    registry->next_purge = registry->entries.size() * 2 + 64;
  }
  return created;
}

// --- Atomic replacement --------------------------------------------------------------------------

std::expected<void, FileError> sync_folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  // A bare file name has an empty parent, meaning the working folder.
  if (folder.empty()) folder = ".";
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return io_error("open", folder, errno);
  // Some file systems cannot flush a folder; the rename has happened, so that is not a failure.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return io_error("flush", folder, errno);
  return {};
}

// Callers hold the path's lock: every writer of one path uses the same ".tmp" sibling. The steps
// are write, flush, close, rename, then flush the folder so the rename itself survives a crash; a
// reader sees the whole old file or the whole new one.
std::expected<void, FileError> replace_unlocked(const fs::path& path, std::string_view bytes, ::mode_t mode) {
  fs::path tmp = path;
  tmp += ".tmp";
  // A ".tmp" left by an earlier crash may have another mode, or be a link planted to redirect the
  // write: remove it and create the sibling afresh with the mode asked for.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return io_error("remove", tmp, errno);
  // O_EXCL with O_NOFOLLOW fails if anything, a link included, appeared at the name after the
  // unlink above.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return io_error("create", tmp, errno);

  // Closes before unlinking, and leaves the target untouched, since every failure routed here
  // happens before or at the rename.
  auto fail = [&](std::unexpected<FileError> error) {
    fd.reset();
    ::unlink(tmp.c_str());
    return error;
  };
  if (!write_all(fd.get(), bytes)) return fail(io_error("write", tmp, errno));
  if (::fsync(fd.get()) != 0) return fail(io_error("flush", tmp, errno));
  // release() first so the Fd does not close again; an error reported only at close still aborts
  // the replacement.
  if (::close(fd.release()) != 0) return fail(io_error("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(io_error("replace", path, errno));
  return sync_folder_of(path);
}

// --- Confined lookups ----------------------------------------------------------------------------

constexpr int kMaxLinkDepth = 40;

std::expected<Fd, FileError> open_folder(const fs::path& root) {
  // O_PATH gives a handle fit only as the starting point of lookups, which is all it is used for.
  Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return io_error("open", root, errno);
  return fd;
}

std::expected<Fd, FileError> openat_beneath(int dirfd, const fs::path& relative, int flags, ::mode_t mode,
                                            const fs::path& shown) {
  if (relative.is_absolute()) return error_of(FileError::Kind::Outside, shown);
  open_how how{};
  // The kernel refuses a nonzero mode unless O_CREAT or O_TMPFILE is given, so mode is passed only
  // then; RESOLVE_NO_MAGICLINKS also refuses /proc-style links to open files.
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* text = relative.empty() ? "." : relative.c_str();
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirfd, text, &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno == EINTR || errno == EAGAIN) continue;
    // The kernel answers EXDEV for every step that would leave the folder: "..", an absolute path or
    // an absolute link, and a relative link that climbs out.
    if (errno == EXDEV) return error_of(FileError::Kind::Outside, shown);
    return io_error("open", shown, errno);
  }
}

std::expected<fs::path, FileError> real_path_of(int fd, const fs::path& shown) {
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  // readlink does not say when it truncated, so a result that fills the buffer is retried with
  // twice the room: 256, then 512, and so on.
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(proc.c_str(), buffer.data(), buffer.size());
    if (n < 0) return io_error("resolve", shown, errno);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool is_plain_name(const fs::path& name) {
  const auto& text = name.native();
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

// Returns the path spelled under `root` as given, with links resolved, or the path a file would be
// created at; depth counts the dangling links followed so far.
std::expected<fs::path, FileError> resolve_at(const fs::path& root, int rootfd, const fs::path& root_real,
                                              const fs::path& relative, const fs::path& shown, int depth) {
  auto below_root = [&](int fd) -> std::expected<fs::path, FileError> {
    auto real = real_path_of(fd, shown);
    if (!real) return std::unexpected(real.error());
    // lexically_relative gives an empty path when the two share no root, and a path starting with
    // ".." when the file lies outside: root /a and file /b give "../b".
    const fs::path rel = real->lexically_relative(root_real);
    if (rel.empty() || *rel.begin() == "..") return error_of(FileError::Kind::Outside, shown);
    return rel == "." ? root : (root / rel).lexically_normal();
  };

  auto opened = openat_beneath(rootfd, relative, O_PATH, 0, shown);
  if (opened) return below_root(opened->get());
  // Only a missing entry is worth another look; any other failure, an Outside answer included, is
  // final.
  if (opened.error().kind != FileError::Kind::Io || opened.error().code != ENOENT)
    return std::unexpected(opened.error());

  // Nothing there yet: the parent must exist beneath the root and the last component be a plain name.
  const fs::path name = relative.filename();
  if (!is_plain_name(name)) return error_of(FileError::Kind::InvalidName, shown);
  auto parent = openat_beneath(rootfd, relative.parent_path(), O_PATH | O_DIRECTORY, 0, shown);
  if (!parent) return std::unexpected(parent.error());

  struct stat st{};
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A dangling link: creating a file through it would create the link's target, so its target
    // must itself stay beneath the root.
    if (!S_ISLNK(st.st_mode)) return io_error("open", shown, ENOENT);
    // Forty hops, the same limit the kernel itself applies, stop a cycle of dangling links.
    if (depth >= kMaxLinkDepth) return io_error("open", shown, ELOOP);
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(parent->get(), name.c_str(), target.data(), target.size());
    if (n < 0) return io_error("resolve", shown, errno);
    target.resize(static_cast<std::size_t>(n));
    const fs::path link(target);
    if (link.is_absolute()) return error_of(FileError::Kind::Outside, shown);
    // A relative target is read from the link's own folder and checked again from the root: link
    // "sub/f" pointing at "../g" is retried as "sub/../g", which openat2 then keeps beneath the
    // root.
    return resolve_at(root, rootfd, root_real, relative.parent_path() / link, shown, depth + 1);
  }
  if (errno != ENOENT) return io_error("inspect", shown, errno);

  auto parent_path = below_root(parent->get());
  if (!parent_path) return std::unexpected(parent_path.error());
  return *parent_path / name;
}

}  // namespace

// --- Public API ----------------------------------------------------------------------------------

std::expected<std::optional<std::string>, FileError> read_file(const fs::path& path) {
  // Opened without waiting, and only a regular file is read: a pipe or a device put in place of a
  // settings file would otherwise hold whoever reads it (start-up included) until someone writes.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // A missing file is an empty value, not an error; any other open failure is an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return io_error("open", path, errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return io_error("inspect", path, errno);
  if (S_ISDIR(st.st_mode)) return io_error("read", path, EISDIR);
  // Sockets, pipes and devices are refused with EINVAL; O_NONBLOCK above let their open return at
  // once.
  if (!S_ISREG(st.st_mode)) return io_error("open", path, EINVAL);
  std::string contents;
  // The size only reserves room; the loop reads until end of file, so a file that grew meanwhile
  // is still read to its end.
  if (st.st_size > 0) contents.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("read", path, errno);
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(contents));
}

LockedFile::LockedFile(fs::path path, std::shared_ptr<std::mutex> mutex)
    : path_(std::move(path)), mutex_(std::move(mutex)), hold_(*mutex_) {}

LockedFile LockedFile::lock(fs::path path) {
  auto mutex = mutex_for(path);
  return LockedFile(std::move(path), std::move(mutex));
}

std::expected<void, FileError> LockedFile::write(std::string_view bytes, ::mode_t mode) const {
  return replace_unlocked(path_, bytes, mode);
}

std::expected<void, FileError> write_atomic(const fs::path& path, std::string_view bytes, ::mode_t mode) {
  return LockedFile::lock(path).write(bytes, mode);
}

std::expected<void, FileError> update_file(
    const fs::path& path, const std::function<std::string(const std::optional<std::string>& old)>& transform,
    ::mode_t mode) {
  // Reading, transforming and writing share one lock, so no other writer in this process changes
  // the file between them; a read failure returns before transform is called.
  const LockedFile file = LockedFile::lock(path);
  auto old = file.read();
  if (!old) return std::unexpected(old.error());
  return file.write(transform(*old), mode);
}

std::expected<void, FileError> create_private_dir(const fs::path& path) {
  // Nearly always the folder is there already (it is made before every write of a private file):
  // one open then, and a mkdir per component only when it is missing.
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd && errno != ENOENT) return io_error("open", path, errno);
  if (!fd) {
    fs::path prefix;
    for (const auto& part : path) {
      prefix /= part;
      // Components are created one by one with mode 0700; those already there (EEXIST) keep their
      // mode and owner, and the root "/" is skipped.
      if (part == "/" || part.empty()) continue;
      if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return io_error("create", prefix, errno);
    }
    fd = Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return io_error("open", path, errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return io_error("inspect", path, errno);
  if (st.st_uid != ::geteuid()) return error_of(FileError::Kind::NotOwned, path);
  // All mode bits, setuid, setgid and sticky included, must equal 0700, else fchmod sets them.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return io_error("protect", path, errno);
  return {};
}

std::expected<fs::path, FileError> resolve_beneath(const fs::path& root, const fs::path& relative) {
  if (relative.is_absolute()) return error_of(FileError::Kind::Outside, relative);
  auto rootfd = open_folder(root);
  if (!rootfd) return std::unexpected(rootfd.error());
  auto root_real = real_path_of(rootfd->get(), root);
  if (!root_real) return std::unexpected(root_real.error());
  return resolve_at(root, rootfd->get(), *root_real, relative, relative, 0);
}

std::expected<Fd, FileError> open_beneath(const fs::path& root, const fs::path& relative, int flags,
                                          ::mode_t mode) {
  if (relative.is_absolute()) return error_of(FileError::Kind::Outside, relative);
  auto rootfd = open_folder(root);
  if (!rootfd) return std::unexpected(rootfd.error());
  // The same confined open, returning the descriptor instead of a path; there is no fallback for a
  // missing entry, so creating needs O_CREAT in flags.
  return openat_beneath(rootfd->get(), relative, flags, mode, relative);
}

}  // namespace os
