#pragma once

// Whether a file changed since it was last read, told by one stat instead of reading it again.
//
// A stamp holds what every change of a file alters: its identity (device and inode: a file
// replaced by a rename is another file), its size and its modification and change times in
// nanoseconds. A missing file has a stamp too, so that a file appearing counts as a change.
//
// File times advance in steps of the file system's clock (a few milliseconds, or whole seconds on
// some file systems), so two writes within one step can leave equal stamps. A value read from a
// file is therefore trusted by its stamp only once the stamp is `settled`: its newest time lies
// further back than one step, so that any later write must show a later time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace os {

struct FileStamp {
  bool exists = false;
  ::dev_t device = 0;
  ::ino_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;  // since 1970
  std::int64_t changed_ns = 0;   // status change, since 1970

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (links followed); a missing one (ENOENT, ENOTDIR) gives a stamp
// that says so. Nothing when the file cannot be looked at (no permission, an I/O error): then no
// value read from it may be trusted by its stamp.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

// How far back the newest time of a stamp must lie for the stamp to be trusted: file systems that
// keep nanoseconds step their clock every few milliseconds; those that keep whole seconds (their
// times end in ".000000000") may step every two seconds.
inline constexpr std::chrono::milliseconds fine_step_margin{50};
inline constexpr std::chrono::milliseconds coarse_step_margin{2000};

// Whether a change after `taken` (the time just before the stamp was made) must show in the stamp:
// a missing file always, an existing one when its modification and change times lie further
// back than the margin of its file system's step.
bool settled(const FileStamp& stamp, std::chrono::system_clock::time_point taken);

}  // namespace os
