/*
 * Takes the data-folder lock and passes its single descriptor along by move: acquire wraps the
 * descriptor in a ProfileLock right after opening, so every failure return closes it, and each
 * move leaves -1 behind so only the last owner closes the file.
 */
#include "storage/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace storage::lock {

std::expected<ProfileLock, StorageError> ProfileLock::acquire(
    const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / "state.lock";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(StorageError::io(errno));
  ProfileLock lock(fd);  // closes the file on every failure below
  int rc;
  // A flock interrupted by a signal is retried; only EWOULDBLOCK means another holder.
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(StorageError::locked());
    return std::unexpected(StorageError::io(errno));
  }
  return lock;
}

ProfileLock::ProfileLock(ProfileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ProfileLock& ProfileLock::operator=(ProfileLock&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProfileLock::~ProfileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace storage::lock
