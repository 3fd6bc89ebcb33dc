// The synchronous half of the checkpoint store: command building, output readers, the temporary
// index and the index copy.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "git/checkpoint.hpp"

namespace git::checkpoint {

// Both bounds come first and then every byte must be a hex digit, so "abc" fails on length while
// "ABCD" passes because upper-case letters are accepted.
bool is_tree_id(std::string_view text) {
  if (text.size() < 4 || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::expected<void, GitError> check_tree_id(std::string_view text) {
  if (is_tree_id(text)) return {};
  return std::unexpected(GitError::parse(fmt::format("not a tree id: {}", git::quoted(text))));
}

// The result runs "git -c core.quotepath=false -c core.fsmonitor=false", then these four pairs,
// then `args`.
os::Command store_command(const fs::path& worktree, const fs::path& store, const fs::path& alternates,
                          const std::optional<fs::path>& index, const Args& args) {
  // The store's index is private, so the repository's hooks (post-index-change) have nothing to
  // hear about it; read_command already keeps the file-system monitor off.
  Args full{"-c", "core.hooksPath=/dev/null", "-c", "core.splitIndex=false", "-c", "gc.auto=0",
            "-c", "maintenance.auto=false"};
  // The caller's arguments start with the subcommand, and git takes "-c" pairs only before it, so
  // they are appended after the store's pairs.
  full.insert(full.end(), args.begin(), args.end());
  os::Command command = read_command(worktree, full);
  // New objects land only in the store, while reads still reach the repository's objects through
  // the alternates variable below.
  command.env("GIT_OBJECT_DIRECTORY", (store / "objects").string());
  command.env("GIT_ALTERNATE_OBJECT_DIRECTORIES", alternates.string());
  command.env("GIT_NO_LAZY_FETCH", "1");
  if (index) command.env("GIT_INDEX_FILE", index->string());
  // read_command turned killing off, so this has to come after it to take effect.
  command.kill_on_drop(true);
  return command;
}

std::vector<std::string> filter_drivers(std::string_view output) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view record = output.substr(start, end - start);
    start = end + 1;
    // A record that lossy UTF-8 conversion would change is skipped, as is any that does not start
    // with "filter." (seven bytes, hence the 7 below).
    if (base::lossy_utf8(record) != record || !record.starts_with("filter.")) continue;
    for (std::string_view suffix : {std::string_view(".clean"), std::string_view(".process")}) {
      // The prefix and the suffix must not overlap: "filter.clean" names no driver.
      if (record.size() >= 7 + suffix.size() && record.ends_with(suffix)) {
        // For "filter.lfs.clean" (16 bytes) this takes 16 − 7 − 6 = 3 bytes from offset 7, giving
        // "lfs"; "filter.a.b.process" gives "a.b".
        names.emplace_back(record.substr(7, record.size() - 7 - suffix.size()));
        break;
      }
    }
  }
  // A driver with both a clean and a process command would otherwise be listed twice.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool has_hidden_entries(std::string_view output) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    // Empty records are skipped; otherwise the tag is the first byte of each NUL-separated entry.
    if (end > start) {
      const char tag = output[start];
      if (tag == 'S' || (tag >= 'a' && tag <= 'z')) return true;
    }
    start = end + 1;
  }
  return false;
}

std::expected<Args, GitError> override_args(const std::vector<std::string>& drivers) {
  Args args;
  for (const auto& name : drivers) {
    // A name with "=" would turn the setting into another one.
    if (name.find('=') != std::string::npos)
      return std::unexpected(GitError::failed("Checkpoints are not available with this filter driver."));
    // For "lfs" this yields six arguments: "-c filter.lfs.clean=", "-c filter.lfs.process=" and
    // "-c filter.lfs.required=false", the empty values switching each command off.
    for (std::string_view setting : {"clean=", "process=", "required=false"}) {
      args.emplace_back("-c");
      args.push_back(fmt::format("filter.{}.{}", name, setting));
    }
  }
  return args;
}

TempIndex::~TempIndex() {
  // A moved-from index has an empty path and deletes nothing; otherwise the lock goes after the
  // index.
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  ::unlink((path_.string() + ".lock").c_str());
}

std::expected<std::string, GitError> fresh_uuid() {
  auto uuid = base::kernel_uuid();
  // A UUID that cannot be produced is reported as EIO.
  if (!uuid) return std::unexpected(GitError::io_errno(EIO));
  return std::move(*uuid);
}

std::expected<fs::path, GitError> temp_index_path(const fs::path& store) {
  auto uuid = fresh_uuid();
  if (!uuid) return std::unexpected(uuid.error());
  return store / ("index-" + *uuid);
}

std::expected<RepoPaths, GitError> parse_repo_paths(std::string_view output) {
  const std::string text = base::lossy_utf8(output);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  // A trailing newline ends the loop without adding an empty line, and any lines after the second
  // are ignored.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (lines.size() < 2) return std::unexpected(GitError::parse("Could not read the repository paths."));
  // "/r/.git\n/r/.git/index\n" gives objects "/r/.git/objects" and index "/r/.git/index".
  return RepoPaths{fs::path(lines[0]) / "objects", fs::path(lines[1])};
}

std::expected<bool, GitError> copy_index(const fs::path& source, const fs::path& target) {
  struct stat info;
  // The stat comes first so that only a missing source answers false, while every other failure is
  // an error; its times also feed the futimens below.
  if (::stat(source.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(GitError::io_errno(errno));
  }
  std::error_code ec;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(GitError::io(ec));
  // git trusts index entries by comparing file times with the index's own time; the copy keeps it
  // so that unchanged files are not hashed again.
  os::Fd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(GitError::io_errno(errno));
  // UTIME_OMIT leaves the copy's access time alone, and the second entry sets its modification
  // time to the source's.
  const struct timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
  if (::futimens(fd.get(), times) != 0) return std::unexpected(GitError::io_errno(errno));
  return true;
}

}  // namespace git::checkpoint
