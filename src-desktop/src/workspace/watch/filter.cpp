/*
 * Turns the batches released by the debouncer into verdicts for the repository watcher, by path
 * alone. normal() and inside() give every path a comparable spelling and a component-wise
 * containment test, which roots(), judge() and touches_ignore_rules() all rely on. judge() settles
 * git-folder paths and paths outside the repository at once and collects working-tree paths for a
 * single ignore check.
 */
#include "workspace/watch/filter.hpp"

#include <optional>
#include <set>
#include <string>

namespace workspace::watch {

namespace fs = std::filesystem;

fs::path normal(const fs::path& path) {
  fs::path out = path.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty filename: "/r/a/" has no filename, so
  // its parent "/r/a" is taken; "/" has no relative path and stays.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (const auto& component : folder) {
    // Only `folder` is skipped here, so a trailing separator on `path` still has to match.
    if (component.empty()) continue;  // a trailing separator
    // Whole components are compared, so "/repo-x" is not inside "/repo".
    if (p == path.end() || *p != component) return false;
    ++p;
  }
  return true;
}

std::vector<fs::path> roots(const Folders& folders) {
  std::vector<fs::path> out{folders.repository};
  if (!inside(folders.git_dir, folders.repository)) out.push_back(folders.git_dir);
  if (!inside(folders.common_dir, folders.repository) && !inside(folders.common_dir, folders.git_dir))
    out.push_back(folders.common_dir);
  return out;
}

namespace {

// The git folder that holds `path`: the git folder first, then the common one.
std::optional<fs::path> git_folder_of(const Folders& folders, const fs::path& path) {
  // Checked first, so a path lying in both folders is judged against the git folder rather than
  // the common one.
  if (inside(path, folders.git_dir)) return folders.git_dir;
  if (inside(path, folders.common_dir)) return folders.common_dir;
  return std::nullopt;
}

// Git's own noise: lock files, temporary files and the object store.
bool is_git_noise(const fs::path& path, const fs::path& git_folder) {
  const std::string name = path.filename().string();
  if (name.ends_with(".lock") || name.starts_with("tmp_")) return true;
  const fs::path relative = path.lexically_relative(git_folder);
  // With git folder "/r/.git", "/r/.git/objects/ab/cd" gives "objects/ab/cd", whose first
  // component is "objects".
  return !relative.empty() && *relative.begin() == "objects";
}

}  // namespace

Verdict judge(const Folders& folders, const Batch& batch) {
  AskIgnored ask;
  std::set<fs::path> seen;
  for (const auto& event : batch) {
    for (const auto& path : event) {
      if (auto git_folder = git_folder_of(folders, path)) {
        if (is_git_noise(path, *git_folder)) continue;
        return Change{};
      }
      if (!inside(path, folders.repository)) return Change{};
      const fs::path relative = path.lexically_relative(folders.repository);
      // "." is the repository folder itself.
      if (relative.empty() || relative == ".") return Change{};
      // Each path is asked about once, in the order first seen.
      if (seen.insert(relative).second) ask.paths.push_back(relative);
    }
  }
  if (ask.paths.empty()) return Quiet{};
  return ask;
}

bool touches_ignore_rules(const Folders& folders, const Batch& batch) {
  const fs::path excludes[] = {folders.git_dir / "info" / "exclude", folders.common_dir / "info" / "exclude"};
  for (const auto& event : batch) {
    for (const auto& path : event) {
      // Matched exactly, so only the file itself counts, not the "info" folder.
      if (path == excludes[0] || path == excludes[1]) return true;
      if (path.filename() == ".gitignore" && inside(path, folders.repository) && !inside(path, folders.git_dir) &&
          !inside(path, folders.common_dir))
        return true;
    }
  }
  return false;
}

}  // namespace workspace::watch
