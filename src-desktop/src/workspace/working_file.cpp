#include "workspace/working_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "workspace/trash.hpp"

namespace workspace::working_file {

namespace fs = std::filesystem;

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Each attempt at a temporary name takes the next value, in every thread of the process.
std::atomic<std::uint64_t> NEXT_TEMP{0};
constexpr int temp_attempts = 32;

bool is_git_folder(std::string_view name) {
  if (name.size() != 4 || name[0] != '.') return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(name[1]) == 'g' && lower(name[2]) == 'i' && lower(name[3]) == 't';
}

bool allowed_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && !is_git_folder(name) &&
         name.find('\0') == std::string_view::npos;
}

bool same_entry(const struct ::stat& a, const struct ::stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::optional<struct ::stat> status_of(int fd) {
  struct ::stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return status;
}

// To stable storage, repeating an interrupted flush.
bool flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// A folder's entries to stable storage once a rename or link changed them. Some file systems cannot
// flush a folder at all (EINVAL); the change has happened there as well as it can.
bool flush_folder(int folder) {
  while (::fsync(folder) != 0) {
    if (errno == EINTR) continue;
    return errno == EINVAL;
  }
  return true;
}

std::expected<void, Error> check_content(std::string_view content) {
  if (content.size() > max_bytes) return std::unexpected(Error::too_large);
  if (content.find('\0') != std::string_view::npos) return std::unexpected(Error::unsupported);
  return {};
}

// A file as read, with the status taken before reading it.
struct Read {
  model::WorkingFile file;
  struct ::stat status {};
};

// The editable text file `leaf` of the open folder `folder`; `reported` becomes its path.
std::expected<Read, Error> read_at(int folder, const std::string& leaf, std::string_view reported) {
  // Non-blocking, so that a FIFO or a device never holds the thread: the type check comes next.
  os::Fd file(::openat(folder, leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!file) return std::unexpected(Error::io);
  auto before = status_of(file.get());
  if (!before) return std::unexpected(Error::io);
  // A second hard link would be left holding the old content by a save, which replaces the name.
  if (!S_ISREG(before->st_mode) || before->st_nlink != 1 || (before->st_mode & 0222) == 0)
    return std::unexpected(Error::unsupported);
  if (before->st_size > static_cast<::off_t>(max_bytes)) return std::unexpected(Error::too_large);

  // Room for the size the status gave and one byte more, which shows a file that grew meanwhile;
  // such a file gets room up to one byte beyond the limit.
  std::string content;
  content.resize(static_cast<std::size_t>(before->st_size) + 1);
  std::size_t got = 0;
  while (true) {
    if (got == content.size()) {
      if (content.size() > max_bytes) break;
      content.resize(max_bytes + 1);
    }
    const ::ssize_t n = ::read(file.get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::io);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return std::unexpected(Error::too_large);
  content.resize(got);
  if (content.find('\0') != std::string::npos) return std::unexpected(Error::unsupported);
  if (!base::is_valid_utf8(content)) return std::unexpected(Error::unsupported);

  const std::string token = revision(*before);
  auto after = status_of(file.get());
  if (!after) return std::unexpected(Error::io);
  if (revision(*after) != token) return std::unexpected(Error::conflict);
  return Read{model::WorkingFile{std::string(reported), std::move(content), token}, *before};
}

// A temporary sibling in a folder. Dropping it removes its name, unless the name has been given to
// the file (`keep`).
class TempFile {
 public:
  TempFile(int folder, std::string name, os::Fd file) : folder_(folder), name_(std::move(name)), file_(std::move(file)) {}
  TempFile(TempFile&& other) noexcept
      : folder_(other.folder_), name_(std::exchange(other.name_, {})), file_(std::move(other.file_)) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!name_.empty()) (void)::unlinkat(folder_, name_.c_str(), 0);
  }

  const std::string& name() const { return name_; }
  int fd() const { return file_.get(); }
  // The name now belongs to the saved file.
  void keep() { name_.clear(); }

 private:
  int folder_;
  std::string name_;
  os::Fd file_;
};

std::expected<TempFile, Error> temp(int folder) {
  const auto pid = ::getpid();
  for (int attempt = 0; attempt < temp_attempts; ++attempt) {
    std::string name = fmt::format("{}{}-{}", temp_prefix, pid, NEXT_TEMP.fetch_add(1));
    os::Fd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file) return TempFile(folder, std::move(name), std::move(file));
  }
  return std::unexpected(Error::io);
}

// The parent found again from the root must be the folder found first: a folder on the way that
// was moved or replaced since makes the path mean something else.
std::expected<void, Error> same_parent_again(const fs::path& root, std::string_view relative, int first) {
  auto again = parent(root, relative);
  if (!again) return std::unexpected(again.error());
  auto now = status_of(again->folder.get());
  auto then = status_of(first);
  if (!now || !then) return std::unexpected(Error::io);
  if (!same_entry(*now, *then)) return std::unexpected(Error::conflict);
  return {};
}

}  // namespace

std::expected<Parent, Error> parent(const fs::path& root, std::string_view relative) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    components.push_back(relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::string_view name : components)
    if (!allowed_component(name)) return std::unexpected(Error::unsupported);

  if (root.native().find('\0') != std::string::npos) return std::unexpected(Error::io);
  os::Fd folder(::open(root.c_str(), folder_flags));
  if (!folder) return std::unexpected(Error::io);
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string name(components[i]);
    os::Fd next(::openat(folder.get(), name.c_str(), folder_flags));
    if (!next) return std::unexpected(Error::io);
    folder = std::move(next);
  }
  return Parent{std::move(folder), std::string(components.back())};
}

std::string guard_message(Error kind) {
  switch (kind) {
    case Error::unsupported:
      return std::string(not_allowed_text);
    case Error::conflict:
      return std::string(exists_text);
    case Error::io:
    case Error::too_large:
      break;
  }
  return std::string(parent_unavailable_text);
}

std::string revision(const struct ::stat& status) {
  return fmt::format("{}:{}:{}:{}:{}:{}:{}:{}", static_cast<std::uint64_t>(status.st_dev),
                     static_cast<std::uint64_t>(status.st_ino), static_cast<std::int64_t>(status.st_size),
                     static_cast<std::int64_t>(status.st_mtim.tv_sec), static_cast<std::int64_t>(status.st_mtim.tv_nsec),
                     static_cast<std::int64_t>(status.st_ctim.tv_sec), static_cast<std::int64_t>(status.st_ctim.tv_nsec),
                     static_cast<std::uint32_t>(status.st_mode));
}

std::expected<model::WorkingFile, Error> read(const fs::path& root, std::string_view relative) {
  auto found = parent(root, relative);
  if (!found) return std::unexpected(found.error());
  auto file = read_at(found->folder.get(), found->leaf, relative);
  if (!file) return std::unexpected(file.error());
  return std::move(file->file);
}

std::expected<model::WorkingFile, Error> save(const fs::path& root, const model::WorkingFile& original,
                                              std::string_view content) {
  if (auto checked = check_content(content); !checked) return std::unexpected(checked.error());
  auto found = parent(root, original.path);
  if (!found) return std::unexpected(found.error());
  const int folder = found->folder.get();
  auto current = read_at(folder, found->leaf, original.path);
  if (!current) return std::unexpected(current.error());
  if (current->file.revision != original.revision || current->file.content != original.content)
    return std::unexpected(Error::conflict);
  if (current->file.content == content) return std::move(current->file);

  auto written = temp(folder);
  if (!written) return std::unexpected(written.error());
  if (!os::write_all(written->fd(), content)) return std::unexpected(Error::io);
  if (::fchmod(written->fd(), current->status.st_mode & 0777) != 0) return std::unexpected(Error::io);
  if (!flush(written->fd())) return std::unexpected(Error::io);

  // Whatever changed the file or its folders while the new content was written wins.
  auto again = read_at(folder, found->leaf, original.path);
  if (!again) return std::unexpected(again.error());
  if (auto same = same_parent_again(root, original.path, folder); !same) return std::unexpected(same.error());
  if (again->file.revision != original.revision || again->file.content != original.content)
    return std::unexpected(Error::conflict);

  if (::renameat(folder, written->name().c_str(), folder, found->leaf.c_str()) != 0) return std::unexpected(Error::io);
  written->keep();
  if (!flush_folder(folder)) return std::unexpected(Error::io);
  auto saved = status_of(written->fd());
  if (!saved) return std::unexpected(Error::io);
  return model::WorkingFile{original.path, std::string(content), revision(*saved)};
}

std::expected<model::WorkingFile, Error> create(const fs::path& root, std::string_view relative,
                                                std::string_view content) {
  if (auto checked = check_content(content); !checked) return std::unexpected(checked.error());
  auto found = parent(root, relative);
  if (!found) return std::unexpected(found.error());
  const int folder = found->folder.get();
  {
    auto written = temp(folder);
    if (!written) return std::unexpected(written.error());
    if (!os::write_all(written->fd(), content) || !flush(written->fd())) return std::unexpected(Error::io);
    if (auto same = same_parent_again(root, relative, folder); !same) return std::unexpected(same.error());
    // A link never replaces: an entry of the name in any form, made at any time, stays.
    if (::linkat(folder, written->name().c_str(), folder, found->leaf.c_str(), 0) != 0)
      return std::unexpected(errno == EEXIST ? Error::conflict : Error::io);
  }
  // The temporary name is gone, so the new file has one link.
  if (!flush_folder(folder)) return std::unexpected(Error::io);
  auto made = read_at(folder, found->leaf, relative);
  if (!made) return std::unexpected(made.error());
  return std::move(made->file);
}

std::expected<void, std::string> create_directory(const fs::path& root, std::string_view relative) {
  auto found = parent(root, relative);
  if (!found) return std::unexpected(guard_message(found.error()));
  if (::mkdirat(found->folder.get(), found->leaf.c_str(), 0755) != 0)
    return std::unexpected(std::string(errno == EEXIST ? exists_text : folder_failed_text));
  return {};
}

std::expected<void, std::string> rename(const fs::path& root, std::string_view from, std::string_view to) {
  auto source = parent(root, from);
  if (!source) return std::unexpected(guard_message(source.error()));
  auto target = parent(root, to);
  if (!target) return std::unexpected(guard_message(target.error()));
  struct ::stat status {};
  if (::fstatat(source->folder.get(), source->leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(std::string(missing_text));
  if (::fstatat(target->folder.get(), target->leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
    return std::unexpected(std::string(exists_text));
  if (::renameat2(source->folder.get(), source->leaf.c_str(), target->folder.get(), target->leaf.c_str(),
                  RENAME_NOREPLACE) != 0)
    return std::unexpected(std::string(errno == EEXIST ? exists_text : rename_failed_text));
  return {};
}

std::expected<void, std::string> delete_path(const fs::path& root, std::string_view relative) {
  auto found = parent(root, relative);
  if (!found) return std::unexpected(guard_message(found.error()));
  struct ::stat resolved {};
  if (::fstatat(found->folder.get(), found->leaf.c_str(), &resolved, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(std::string(missing_text));
  // The Trash records the plain path as the entry's origin, so it must lead to the same entry.
  const fs::path plain = root / fs::path(std::string(relative));
  struct ::stat named {};
  if (::lstat(plain.c_str(), &named) != 0) return std::unexpected(std::string(missing_text));
  if (!same_entry(resolved, named)) return std::unexpected(std::string(changed_text));
  std::error_code no_cwd;
  fs::path original = fs::absolute(plain, no_cwd);
  if (no_cwd) original = plain;
  auto trashed = trash::move(found->folder.get(), found->leaf, resolved, original.lexically_normal());
  if (!trashed) return std::unexpected(std::string(trash_failed_text));
  return {};
}

}  // namespace workspace::working_file
