/*
 * Keeps the worktree-location setting, a mode and an optional custom folder, in a JSON file, and
 * creates worktree parent folders under the managed or custom root. Every operation reads the file
 * afresh through load, which falls back to the managed default on any problem. get and set pass
 * the result through describe, and set checks a new folder with check_custom before save writes
 * the whole record. prepare_parent compares path components from parts against each root and
 * builds missing folders from the top down with create_folders. One mutex serialises get, set and
 * the folder work of prepare_parent.
 */
#include "projects/worktree_location.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "model/json/codec.hpp"
#include "model/json/pretty.hpp"
#include "os/files.hpp"
#include "os/log.hpp"
#include "projects/settings_file.hpp"

// Ties the JSON keys "mode" and "customPath" to the members of Stored for json::read and
// json::to_value.
template <>
struct json::Record<projects::worktree_location::Stored> {
  using T = projects::worktree_location::Stored;
  static constexpr std::string_view name = "WorktreeLocationFile";
  static constexpr auto fields = std::tuple{
      json::field("mode", &T::mode, json::defaulted),
      json::field("customPath", &T::custom_path, json::nullable),
  };
};

namespace projects::worktree_location {

namespace fs = std::filesystem;

namespace {

// Serialises every read-change-save of the file and every creation of a parent folder.
std::mutex LOCK;

void warn(const std::string& text) {
  os::logger("projects::worktree_location")->log(spdlog::level::warn, spdlog::string_view_t(text));
}

// The components of an absolute or relative path that name something: "." and empty parts (repeated
// or trailing slashes) left out, ".." kept.
std::vector<std::string> parts(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes the position just past the last slash, so the final segment is still read.
  // Example: "/a//b/./c/" gives a, b and c, with the empty and "." pieces skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    start = end + 1;
  }
  return out;
}

// The custom folder as it will be stored, or the refusal.
std::expected<std::string, std::string> check_custom(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Once trailing slashes are gone, "/" becomes empty and is refused with the rest, so the disk
  // root is never stored. Example: "/home/u/wt/" is stored as "/home/u/wt", while "wt", "/a/../b"
  // and a path holding a NUL byte are refused.
  const auto names = parts(path);
  bool climbs = false;
  for (const auto& name : names) climbs = climbs || name == "..";
  if (path.empty() || path.find('\0') != std::string::npos || path.front() != '/' || names.empty() || climbs)
    return std::unexpected(std::string(not_absolute_folder));
  struct ::stat entry {};
  // A path that does not exist yet is accepted; only an existing non-folder is refused.
  if (::stat(path.c_str(), &entry) == 0 && !S_ISDIR(entry.st_mode)) return std::unexpected(std::string(path_is_file));
  return path;
}

// Failures are logged with their system message and answered with the generic not_saved text.
std::expected<void, std::string> save(const fs::path& data_dir, const Stored& stored) {
  if (auto made = os::create_private_dir(data_dir); !made) {
    warn(made.error().message());
    return std::unexpected(std::string(not_saved));
  }
  const std::string text = json::write_pretty(json::to_value(stored));
  if (auto written = os::write_atomic(data_dir / file_name, text); !written) {
    warn(written.error().message());
    return std::unexpected(std::string(not_saved));
  }
  return {};
}

bool is_folder(const fs::path& path) {
  struct ::stat entry {};
  return ::stat(path.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode);
}

// The root itself, or one plain name directly inside it.
bool directly_under(const std::vector<std::string>& root, const std::vector<std::string>& path) {
  // Example: the root [home, u, .vantrel, worktrees] accepts itself and the same list with one
  // more name such as proj, but not a deeper path or one ending in "..".
  if (path.size() < root.size() || path.size() > root.size() + 1) return false;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root[i] != path[i]) return false;
  }
  return path.size() == root.size() || path.back() != "..";
}

// mkdir for each missing folder from the top down, as the user's own folders are made (the mode
// before the file-creation mask is 0777). Something that is not a folder in the way is the error.
std::expected<void, std::string> create_folders(const std::string& path) {
  std::string prefix;
  for (const auto& name : parts(path)) {
    prefix += '/';
    prefix += name;
    // Each prefix is built from normalised components, so "/a//b/" creates "/a" and then "/a/b".
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    const int error = errno;
    // An existing folder on the way is passed over; an existing file or any other mkdir error
    // stops with that errno's text.
    if (error == EEXIST && is_folder(prefix)) continue;
    return std::unexpected(io_text(error));
  }
  return {};
}

}  // namespace

fs::path managed_root(const fs::path& home) { return home / ".vantrel" / "worktrees"; }

Stored load(const fs::path& data_dir) {
  auto text = os::read_file(data_dir / file_name);
  // A read error and a missing file both give the default, and nothing is reported.
  if (!text || !text->has_value()) return {};
  // Only an object: the reader would also take the fields written as an array.
  const auto start = (*text)->find_first_not_of(" \t\r\n");
  if (start == std::string::npos || (**text)[start] != '{') return {};
  auto stored = json::read<Stored>(**text);
  // A parse failure also yields the default.
  if (!stored) return {};
  return std::move(*stored);
}

model::WorktreeLocation describe(const Stored& stored, const fs::path& home) {
  model::WorktreeLocation location;
  // A custom mode with no stored folder is answered as managed, although the file keeps the custom
  // mode.
  location.mode = stored.mode == model::WorktreeLocationMode::custom && !stored.custom_path
                      ? model::WorktreeLocationMode::managed
                      : stored.mode;
  location.custom_path = stored.custom_path;
  location.managed_root = base::lossy_utf8(managed_root(home).native());
  return location;
}

model::WorktreeLocation get(const fs::path& data_dir, const fs::path& home) {
  std::lock_guard hold(LOCK);
  return describe(load(data_dir), home);
}

std::expected<model::WorktreeLocation, std::string> set(const fs::path& data_dir, const fs::path& home,
                                                        model::WorktreeLocationMode mode,
                                                        const std::optional<std::string>& custom_path) {
  std::lock_guard hold(LOCK);
  Stored stored = load(data_dir);
  // Without a new folder, the stored one is kept, and custom mode is refused only when no folder
  // is stored either.
  if (!custom_path) {
    if (!stored.custom_path && mode == model::WorktreeLocationMode::custom)
      return std::unexpected(std::string(choose_folder_first));
  } else {
    auto checked = check_custom(*custom_path);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // The folder is stored even when the mode is not custom, so a later switch to custom without a
    // folder finds it.
    stored.custom_path = std::move(*checked);
  }
  stored.mode = mode;
  // Any refusal above returns before this save, leaving the file untouched.
  if (auto saved = save(data_dir, stored); !saved) return std::unexpected(std::move(saved.error()));
  return describe(stored, home);
}

std::expected<void, std::string> prepare_parent(const fs::path& data_dir, const fs::path& home,
                                                const fs::path& parent) {
  const std::string& text = parent.native();
  // These checks run before locking: an empty path, an existing folder or a relative path needs
  // nothing.
  if (text.empty() || is_folder(parent) || text.front() != '/') return {};
  std::lock_guard hold(LOCK);
  const Stored stored = load(data_dir);
  std::vector<fs::path> roots{managed_root(home)};
  // The custom folder counts as a root whatever the stored mode is.
  if (stored.custom_path) roots.emplace_back(*stored.custom_path);
  const auto wanted = parts(text);
  for (const auto& root : roots) {
    // Comparing component lists makes "/x/y/" and "/x/y" the same path. Example: with home
    // "/home/u", "/home/u/.vantrel/worktrees/proj" is created, while "/home/u/other" is left
    // alone.
    if (directly_under(parts(root.native()), wanted)) return create_folders(text);
  }
  return {};
}

}  // namespace projects::worktree_location
