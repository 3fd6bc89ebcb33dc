#pragma once

// What the settings files of the projects area share: reading one as text, the failure texts of
// the file system as the user sees them, and a process-wide lock that remembers a holder that
// failed.
//
// Reading: a file whose metadata cannot be read (it does not exist, a folder on its way is missing)
// reads as absent, so the caller starts from its empty value; a file that exists but cannot be read,
// or whose bytes are not UTF-8 text, is an error, which callers report without writing, so that a
// file they cannot read is never replaced by one that lost its contents.

#include <exception>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "os/files.hpp"

namespace projects {

// An error of the file system as text: for a failed system call its description followed by
// " (os error N)", otherwise the error's own sentence.
std::string io_text(const os::FileError& error);
std::string io_text(int code);

// The file's text; empty when its metadata cannot be read; the error's text when it cannot be read
// or is not UTF-8.
std::expected<std::optional<std::string>, std::string> read_settings_text(const std::filesystem::path& path);

// A mutex that remembers a holder that failed: a hold released while an exception unwinds breaks it
// for good, and every later acquire reports that instead of handing out a state nobody checked.
class BreakableLock {
 public:
  class Hold {
   public:
    explicit Hold(BreakableLock& lock);
    ~Hold();
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;

   private:
    BreakableLock* lock_;  // null once moved from
    std::unique_lock<std::mutex> guard_;
    int exceptions_at_entry_;
  };

  // Empty when the lock is broken.
  std::optional<Hold> acquire();
  bool broken() const;

 private:
  mutable std::mutex mutex_;
  bool broken_ = false;  // guarded by mutex_
};

}  // namespace projects
