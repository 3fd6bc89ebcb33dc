#pragma once

// Owned file descriptors and the few calls on raw descriptors that several areas make: writing a
// whole buffer, and process descriptors (pidfds), which name one process for as long as they are
// open, so that a signal sent through one never reaches another process that got the same pid.

#include <sys/types.h>

#include <string_view>
#include <utility>

namespace os {

// Owns one file descriptor and closes it when dropped. Move-only, so a descriptor has exactly one
// owner at a time and is never closed twice.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the current descriptor (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Points every standard descriptor (0, 1, 2) that is closed at /dev/null: read-only for standard
// input, write-only for the other two. A process started with one of them closed would otherwise
// hand that number to the next file it opens, and then write its output into, or read its input
// from, a file such as its log. Call it first thing in the process, before anything opens a file.
// False when /dev/null could not be opened (errno tells why).
bool open_closed_standard_descriptors() noexcept;

// Writes all of `bytes`, repeating writes that were interrupted or took only part. False when a
// write failed (errno tells why) or took nothing (errno is then EIO).
bool write_all(int fd, std::string_view bytes) noexcept;

// A process descriptor for `pid` (close-on-exec); empty when the process is gone or the call is
// refused (errno tells why). Open it before checking that the pid still names the process wanted:
// from then on the pid cannot be handed to another one.
Fd open_pidfd(pid_t pid) noexcept;

// Sends `signal` to the process behind `pidfd`. False when it could not be sent (errno: ESRCH when
// the process has ended).
bool signal_pidfd(int pidfd, int signal) noexcept;

// Whether the process behind `pidfd` has ended, without waiting and without reaping it. A poll
// that fails counts as ended.
bool pidfd_ended(int pidfd) noexcept;

}  // namespace os
