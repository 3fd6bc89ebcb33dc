#pragma once

#include <expected>
#include <filesystem>

#include "storage/error.hpp"

namespace storage::lock {

// The lock that keeps a second Vantrel process off one data folder: an exclusive flock on
// "state.lock" inside it, held for as long as this object lives. It excludes other processes (and
// other opens of the file), not other threads that share this object.
class ProfileLock {
 public:
  // Opens "state.lock" in the folder (created when missing, never truncated or written, not
  // inherited by child processes) and locks it without waiting. Held elsewhere:
  // StorageError::Locked; any other failure: StorageError::Io. The folder must exist.
  static std::expected<ProfileLock, StorageError> acquire(const std::filesystem::path& data_dir);

  ProfileLock(ProfileLock&& other) noexcept;
  ProfileLock& operator=(ProfileLock&& other) noexcept;
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;
  // Closing the file releases the lock.
  ~ProfileLock();

 private:
  explicit ProfileLock(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace storage::lock
