#pragma once

// What a folder holds, for checking that an operation changed nothing it should not have: every
// entry below it (links not followed) with its type, mode, inode, size, modification time and
// content or link target (a folder's time is left out: a temporary name made and removed again
// changes it). Equal snapshots mean no entry was added, removed, replaced, rewritten (even with the
// same bytes) or had its permissions changed.

#include <sys/stat.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace workspace_test {

namespace fs = std::filesystem;

using Snapshot = std::map<std::string, std::string>;

inline std::string describe(const fs::path& path) {
  struct ::stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "gone";
  std::string body;
  if (S_ISREG(status.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    body = all.str();
  } else if (S_ISLNK(status.st_mode)) {
    body = fs::read_symlink(path).string();
  }
  if (S_ISDIR(status.st_mode)) return fmt::format("folder mode {:o} inode {}", status.st_mode, status.st_ino);
  return fmt::format("mode {:o} inode {} size {} mtime {}.{} [{}]", status.st_mode, status.st_ino, status.st_size,
                     status.st_mtim.tv_sec, status.st_mtim.tv_nsec, body);
}

inline Snapshot snapshot(const fs::path& folder) {
  Snapshot entries;
  entries["."] = describe(folder);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    entries[fs::relative(it->path(), folder).string()] = describe(it->path());
  }
  return entries;
}

// The failure of an outcome, or `fallback` when it succeeded.
template <class T, class E, class D>
E error_or(const std::expected<T, E>& outcome, D fallback) {
  return outcome ? E(std::move(fallback)) : outcome.error();
}

// The names in `folder` that begin with `prefix`.
inline std::vector<std::string> names_with_prefix(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) found.push_back(name);
  }
  return found;
}

}  // namespace workspace_test
