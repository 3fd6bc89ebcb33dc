#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace os_test {

// A fresh folder under the system's temporary folder, removed with everything in it when dropped.
// The tests of every area use this one.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Canonical, so that paths that tools print (git, /proc) compare equal to ours.
    path_ = std::filesystem::canonical(pattern);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // Restore write access to folders a test locked down, so that everything can be removed.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Rewrites the file in place with `from` replaced by `to` (of the same length), its modification
// time moved by one nanosecond within the second it had: the same inode, size and whole second, a
// change that only a finer stamp can see. Throws when the edit cannot be made so.
inline void edit_in_place(const std::filesystem::path& file, const std::string& from, const std::string& to) {
  struct ::stat before {};
  if (from.size() != to.size() || ::stat(file.c_str(), &before) != 0)
    throw std::runtime_error("cannot edit " + file.string() + " in place");
  std::string text = read_text(file);
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error(from + " is not in " + file.string());
  text.replace(at, from.size(), to);
  { std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << text; }
  const struct ::timespec times[2] = {
      {.tv_sec = 0, .tv_nsec = UTIME_OMIT},
      {.tv_sec = before.st_mtim.tv_sec, .tv_nsec = (before.st_mtim.tv_nsec + 1) % 1'000'000'000}};
  struct ::stat after {};
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0 || ::stat(file.c_str(), &after) != 0 ||
      after.st_ino != before.st_ino || after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec)
    throw std::runtime_error("the edit of " + file.string() + " changed more than its text");
}

}  // namespace os_test
