#pragma once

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

}  // namespace os
