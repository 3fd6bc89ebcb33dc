#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "os/fd.hpp"

namespace os {

struct FileError {
  enum class Kind {
    Io,           // a system call failed; `code` holds its errno
    Outside,      // the path leaves the folder it must stay in
    InvalidName,  // the path does not end in a plain name
    NotOwned,     // a private folder belongs to another user
    NoHome,       // no home folder is known
  };

  Kind kind = Kind::Io;
  std::filesystem::path path;
  int code = 0;           // errno for Kind::Io
  std::string operation;  // for Kind::Io, what was attempted: "open", "write", "rename", ...

  // The text the user sees, a full sentence.
  std::string message() const;
};

// --- Settings and data files ---------------------------------------------------------------------

// Reads a whole file. A file that does not exist gives an empty optional, not an error.
std::expected<std::optional<std::string>, FileError> read_file(const std::filesystem::path& path);

// Exclusive access, within this process, to one file that several writers update. Holding a
// LockedFile blocks every other LockedFile, write_atomic and update_file of the same path (the key is
// the absolute path with "." and ".." folded lexically; symbolic links are not resolved). The lock is
// released when the object is dropped. It blocks the calling thread, so asynchronous code takes it on
// the blocking pool.
class LockedFile {
 public:
  static LockedFile lock(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  std::expected<std::optional<std::string>, FileError> read() const { return read_file(path_); }
  // The atomic replacement of write_atomic, under the lock already held.
  std::expected<void, FileError> write(std::string_view bytes, ::mode_t mode) const;

 private:
  LockedFile(std::filesystem::path path, std::shared_ptr<std::mutex> mutex);

  std::filesystem::path path_;
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> hold_;
};

// Replaces the file at `path` in one step: the bytes go to the sibling `path` + ".tmp" (created anew
// with `mode`, never through a symbolic link), are flushed to disk, and the sibling is renamed over the
// target; then the folder is flushed so the rename survives a crash. Whatever happens, the target
// holds either its old contents or all of the new ones; a failed write removes its ".tmp". Takes the
// file's process-wide lock for the duration.
std::expected<void, FileError> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                            ::mode_t mode = 0644);

// Reads the file (absent gives an empty optional), computes the new contents and writes them with
// write_atomic, all under the file's process-wide lock, so that concurrent updates are never lost.
std::expected<void, FileError> update_file(
    const std::filesystem::path& path,
    const std::function<std::string(const std::optional<std::string>& old)>& transform, ::mode_t mode = 0644);

// Creates the folder (and any missing parents) with mode 0700. An existing folder that we own is set to
// 0700; one that belongs to another user is refused, since it cannot be kept private.
std::expected<void, FileError> create_private_dir(const std::filesystem::path& path);

// --- Paths from outside, confined to a folder ----------------------------------------------------

// Resolves `relative` beneath `root` and answers `root` joined with the real path below it (symbolic
// links inside the folder resolved). Refused with Kind::Outside: an absolute path, ".." that climbs
// above the root, and any symbolic link that leads out of the folder or is absolute. A path that does
// not exist yet (a file about to be created) must end in a plain name whose parent resolves beneath the
// root; a dangling symbolic link in that place is followed under the same rules.
std::expected<std::filesystem::path, FileError> resolve_beneath(const std::filesystem::path& root,
                                                                const std::filesystem::path& relative);

// Opens `relative` beneath `root` with open(2) `flags` (O_CLOEXEC is always added) under the same rules
// as resolve_beneath, enforced by the kernel during the lookup itself, so a link swapped in between a
// check and the open cannot lead out.
std::expected<Fd, FileError> open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                          int flags, ::mode_t mode = 0);

}  // namespace os
