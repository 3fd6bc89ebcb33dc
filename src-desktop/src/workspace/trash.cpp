#include "workspace/trash.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/uuid.hpp"
#include "os/fd.hpp"
#include "os/folders.hpp"

namespace workspace::trash {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view info_suffix = ".trashinfo";
// Names tried as N: the entry's own, then with ".2", ".3", ... and, when those are all taken, with
// random suffixes.
constexpr int numbered_names = 100;
constexpr int random_names = 100;

std::error_code last_error() { return {errno, std::system_category()}; }
std::error_code error(int code) { return {code, std::system_category()}; }

// A Trash folder open, with its two subfolders.
struct Bin {
  fs::path path;
  os::Fd files;
  os::Fd info;
};

// The folder `name` of `folder`, made (0700) when missing; never through a symbolic link.
std::expected<os::Fd, std::error_code> subfolder(int folder, const char* name) {
  if (::mkdirat(folder, name, 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  os::Fd opened(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return std::unexpected(last_error());
  return opened;
}

std::expected<Bin, std::error_code> open_bin(fs::path path, os::Fd folder) {
  auto files = subfolder(folder.get(), "files");
  if (!files) return std::unexpected(files.error());
  auto info = subfolder(folder.get(), "info");
  if (!info) return std::unexpected(info.error());
  return Bin{std::move(path), std::move(*files), std::move(*info)};
}

// Makes the folder and its missing parents, each 0700.
std::error_code make_folders(const fs::path& path) {
  struct ::stat status {};
  if (::stat(path.c_str(), &status) == 0) return S_ISDIR(status.st_mode) ? std::error_code() : error(ENOTDIR);
  if (errno != ENOENT) return last_error();
  const fs::path up = path.parent_path();
  if (up != path && !up.empty())
    if (auto failed = make_folders(up)) return failed;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  return {};
}

// The device of the folder or, while it does not exist yet, of its nearest existing parent (a file
// in the way counts as that parent: the Trash then fails to open there, rather than being looked
// for on another file system).
std::optional<::dev_t> device_near(fs::path path) {
  while (true) {
    struct ::stat status {};
    if (::stat(path.c_str(), &status) == 0) return status.st_dev;
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    fs::path up = path.parent_path();
    if (up == path || up.empty()) return std::nullopt;
    path = std::move(up);
  }
}

std::expected<Bin, std::error_code> home_bin(const fs::path& path) {
  if (auto failed = make_folders(path)) return std::unexpected(failed);
  os::Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(last_error());
  return open_bin(path, std::move(folder));
}

// The path of an open folder as the kernel knows it, checked to lead back to that folder.
std::expected<fs::path, std::error_code> folder_path(int folder, const struct ::stat& status) {
  std::array<char, PATH_MAX> buffer{};
  const std::string link = fmt::format("/proc/self/fd/{}", folder);
  const ::ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(last_error());
  if (static_cast<std::size_t>(n) >= buffer.size()) return std::unexpected(error(ENAMETOOLONG));
  fs::path path(std::string(buffer.data(), static_cast<std::size_t>(n)));
  struct ::stat named {};
  if (!path.is_absolute() || ::stat(path.c_str(), &named) != 0 || named.st_dev != status.st_dev ||
      named.st_ino != status.st_ino)
    return std::unexpected(error(ENOENT));
  return path;
}

// The top of the file system that holds `folder`: the highest folder above it on the same device.
fs::path top_of(fs::path folder, ::dev_t device) {
  while (true) {
    fs::path up = folder.parent_path();
    struct ::stat status {};
    if (up == folder || up.empty() || ::stat(up.c_str(), &status) != 0 || status.st_dev != device) return folder;
    folder = std::move(up);
  }
}

// "$topdir/.Trash-$uid", made when missing. One that another user owns or others can write could
// be read or emptied by them: refused.
std::expected<Bin, std::error_code> top_bin(const fs::path& top) {
  os::Fd root(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return std::unexpected(last_error());
  const std::string name = fmt::format(".Trash-{}", ::geteuid());
  if (::mkdirat(root.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  os::Fd folder(::openat(root.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return std::unexpected(last_error());
  struct ::stat status {};
  if (::fstat(folder.get(), &status) != 0) return std::unexpected(last_error());
  if (status.st_uid != ::geteuid() || (status.st_mode & 022) != 0) return std::unexpected(error(EACCES));
  return open_bin(top / name, std::move(folder));
}

// The entry's name cut, at a character boundary, so that "N.trashinfo" with a suffix of
// `reserve` bytes stays a valid file name.
std::string base_name(std::string_view leaf, std::size_t reserve) {
  const std::size_t room = NAME_MAX - info_suffix.size() - reserve;
  if (leaf.size() <= room) return std::string(leaf);
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(leaf[cut]) & 0xC0) == 0x80) --cut;
  return std::string(leaf.substr(0, cut));
}

std::string candidate(std::string_view leaf, int attempt) {
  if (attempt == 0) return base_name(leaf, 0);
  if (attempt < numbered_names) {
    const std::string suffix = fmt::format(".{}", attempt + 1);
    return base_name(leaf, suffix.size()) + suffix;
  }
  std::array<std::uint8_t, 4> random{};
  (void)base::random_bytes(random);
  const std::string suffix = fmt::format(".{:02x}{:02x}{:02x}{:02x}", random[0], random[1], random[2], random[3]);
  return base_name(leaf, suffix.size()) + suffix;
}

std::string deletion_date() {
  const ::time_t now = ::time(nullptr);
  struct ::tm local {};
  ::localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

// Creates "info/N.trashinfo" when N is free: the name is then ours. Empty when N is taken.
std::expected<bool, std::error_code> claim(const Bin& bin, const std::string& name, std::string_view record) {
  const std::string info = name + std::string(info_suffix);
  os::Fd file(::openat(bin.info.get(), info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    if (errno == EEXIST) return false;
    return std::unexpected(last_error());
  }
  if (!os::write_all(file.get(), record) || ::fsync(file.get()) != 0) {
    const std::error_code failed = last_error();
    (void)::unlinkat(bin.info.get(), info.c_str(), 0);
    return std::unexpected(failed ? failed : error(EIO));
  }
  return true;
}

}  // namespace

std::expected<fs::path, std::error_code> home_trash() {
  const char* data = ::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return fs::path(data) / "Trash";
  auto home = os::home_dir();
  if (!home) return std::unexpected(error(ENOENT));
  return *home / ".local" / "share" / "Trash";
}

std::string escape_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '.' || b == '_' || b == '~' || b == '/';
    if (plain)
      out.push_back(c);
    else
      out += fmt::format("%{:02X}", b);
  }
  return out;
}

std::expected<Trashed, std::error_code> move(int folder, std::string_view leaf, const struct ::stat& entry,
                                             const fs::path& original) {
  auto home = home_trash();
  if (!home) return std::unexpected(home.error());

  std::expected<Bin, std::error_code> bin = std::unexpected(error(EXDEV));
  std::string recorded;  // the "Path=" value before escaping
  if (device_near(*home) == entry.st_dev) {
    bin = home_bin(*home);
    recorded = original.native();
  } else {
    // Another file system: the Trash at its top, where paths are recorded relative to the top.
    struct ::stat status {};
    if (::fstat(folder, &status) != 0) return std::unexpected(last_error());
    // An entry that is itself a mount point cannot be moved anywhere.
    if (status.st_dev != entry.st_dev) return std::unexpected(error(EXDEV));
    auto holder = folder_path(folder, status);
    if (!holder) return std::unexpected(holder.error());
    const fs::path top = top_of(*holder, entry.st_dev);
    bin = top_bin(top);
    recorded = (holder->lexically_relative(top) / std::string(leaf)).lexically_normal().native();
  }
  if (!bin) return std::unexpected(bin.error());

  const std::string record =
      fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", escape_path(recorded), deletion_date());
  const std::string from(leaf);
  for (int attempt = 0; attempt < numbered_names + random_names; ++attempt) {
    const std::string name = candidate(leaf, attempt);
    auto claimed = claim(*bin, name, record);
    if (!claimed) return std::unexpected(claimed.error());
    if (!*claimed) continue;
    if (::renameat2(folder, from.c_str(), bin->files.get(), name.c_str(), RENAME_NOREPLACE) == 0)
      return Trashed{bin->path, name};
    // A leftover "files/N" without its info: another N. Any other failure ends the attempt.
    const int failed = errno;
    const std::string info = name + std::string(info_suffix);
    (void)::unlinkat(bin->info.get(), info.c_str(), 0);
    if (failed != EEXIST) return std::unexpected(error(failed));
  }
  return std::unexpected(error(EEXIST));
}

}  // namespace workspace::trash
