/*
 * Builds FileStamps from stat and decides whether a stamp is old enough to be trusted.
 */
#include "os/file_stamp.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace os {

namespace {

std::int64_t nanoseconds(const struct ::timespec& time) {
  // Seconds scaled to nanoseconds plus the nanosecond part; a signed 64-bit count holds this until
  // the year 2262.
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct ::stat entry {};
  if (::stat(path.c_str(), &entry) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileStamp{};
    return std::nullopt;
  }
  return FileStamp{
      .exists = true,
      .device = entry.st_dev,
      .inode = entry.st_ino,
      .size = static_cast<std::int64_t>(entry.st_size),
      .modified_ns = nanoseconds(entry.st_mtim),
      .changed_ns = nanoseconds(entry.st_ctim),
  };
}

bool settled(const FileStamp& stamp, std::chrono::system_clock::time_point taken) {
  if (!stamp.exists) return true;
  constexpr std::int64_t second = 1'000'000'000;
  // Both times landing on whole seconds marks a second-resolution file system; a precise write
  // that happens to land exactly on a second is also taken as coarse. Example: both times at 5 s,
  // taken at 6.5 s: margin 2 s, limit 4.5 s, newest 5 s is not below it, so not settled.
  const bool whole_seconds = stamp.modified_ns % second == 0 && stamp.changed_ns % second == 0;
  const auto margin = whole_seconds ? coarse_step_margin : fine_step_margin;
  const std::int64_t newest = std::max(stamp.modified_ns, stamp.changed_ns);
  const std::int64_t limit =
      std::chrono::duration_cast<std::chrono::nanoseconds>((taken - margin).time_since_epoch()).count();
  return newest < limit;
}

}  // namespace os
