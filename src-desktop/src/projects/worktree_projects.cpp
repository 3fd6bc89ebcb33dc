#include "projects/worktree_projects.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/clock.hpp"
#include "base/epoch.hpp"
#include "base/text.hpp"
#include "git/error.hpp"
#include "model/json/codec.hpp"
#include "model/json/pretty.hpp"
#include "os/files.hpp"
#include "os/log.hpp"

namespace projects::worktree_projects {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = os::logger("projects::worktree_projects");
  return logger;
}

// What the file held: its history, and whether it was there but unusable (it must then be kept).
struct Reading {
  History history;
  bool unusable = false;
};

// A key given twice keeps its later value; anything but an object of objects of texts or nulls is
// no history.
std::optional<History> parse_history(std::string_view text) {
  auto history = json::read<History>(text);
  if (!history) return std::nullopt;
  return std::move(*history);
}

Reading read_history(const fs::path& data_dir) {
  auto text = os::read_file(data_dir / file_name);
  if (!text) {
    log()->warn("the worktree history cannot be read: {}", text.error().message());
    return {.unusable = true};
  }
  if (!text->has_value()) return {};
  auto history = parse_history(**text);
  if (!history) {
    log()->warn("the worktree history is not valid and is read as empty");
    return {.unusable = true};
  }
  return {.history = std::move(*history)};
}

std::string file_text(const History& history) { return json::write_pretty(json::to_value(history)); }

// Moves an unusable file out of the way without ever replacing another file. A file that is gone
// meanwhile leaves nothing to keep.
std::expected<void, std::string> move_aside(const fs::path& file) {
  fs::path aside = file;
  aside += ".bad-" + std::to_string(base::epoch_ms(base::SystemClock::instance().system_now()));
  if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    if (error == ENOENT) return {};
    std::string text = std::strerror(error);
    log()->error("the unusable worktree history could not be moved aside: {}", text);
    return std::unexpected(std::move(text));
  }
  log()->warn("the unusable worktree history was moved to {}", aside.string());
  return {};
}

// The copy in memory of each data folder's history (one in the application; tests use several).
struct Copy {
  History history;
  // The file was there but unusable when it was read: it goes aside before a save replaces it.
  bool keep_file = false;
};

std::mutex cache_mutex;
std::map<fs::path, Copy> cache;  // guarded by cache_mutex

// The copy of the data folder, read from the file when there is none. With cache_mutex held.
Copy& copy_of(const fs::path& data_dir) {
  auto found = cache.find(data_dir);
  if (found != cache.end()) return found->second;
  Reading reading = read_history(data_dir);
  return cache.emplace(data_dir, Copy{std::move(reading.history), reading.unusable}).first->second;
}

}  // namespace

std::string repository_key(const fs::path& common_dir) { return base::lossy_utf8(common_dir.native()); }

History load(const fs::path& data_dir) { return read_history(data_dir).history; }

std::expected<void, std::string> save(const fs::path& data_dir, const History& history) {
  if (auto made = os::create_private_dir(data_dir); !made) return std::unexpected(made.error().message());
  if (auto written = os::write_atomic(data_dir / file_name, file_text(history), 0600); !written)
    return std::unexpected(written.error().message());
  return {};
}

std::optional<std::string> branch(const fs::path& data_dir, const fs::path& repository, std::string_view worktree) {
  std::lock_guard lock(cache_mutex);
  const Copy& copy = copy_of(data_dir);
  const auto entry = copy.history.find(repository_key(repository));
  if (entry == copy.history.end()) return std::nullopt;
  const auto found = entry->second.find(std::string(worktree));
  if (found == entry->second.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> worktrees(const fs::path& data_dir, const fs::path& repository) {
  std::lock_guard lock(cache_mutex);
  const Copy& copy = copy_of(data_dir);
  std::vector<std::string> paths;
  const auto entry = copy.history.find(repository_key(repository));
  if (entry == copy.history.end()) return paths;
  paths.reserve(entry->second.size());
  for (const auto& [path, _] : entry->second) paths.push_back(path);
  return paths;
}

std::expected<void, std::string> remember(const fs::path& data_dir, const fs::path& repository,
                                          const std::vector<Listed>& listed) {
  std::lock_guard lock(cache_mutex);
  Copy& copy = copy_of(data_dir);
  auto& entry = copy.history[repository_key(repository)];
  bool changed = false;
  for (const auto& [path, branch] : listed) {
    const auto found = entry.find(path);
    if (found != entry.end() && found->second == branch) continue;
    entry[path] = branch;
    changed = true;
  }
  // An entry made above for a repository with nothing listed stays in memory only.
  if (!changed) return {};

  const fs::path file = data_dir / file_name;
  if (copy.keep_file) {
    if (auto moved = move_aside(file); !moved) {
      cache.erase(data_dir);
      return std::unexpected(std::move(moved.error()));
    }
    copy.keep_file = false;
  }
  if (auto saved = save(data_dir, copy.history); !saved) {
    log()->error("the worktree history could not be saved: {}", saved.error());
    // The change is lost with the copy; the next operation reads the file again.
    cache.erase(data_dir);
    return std::unexpected(std::move(saved.error()));
  }
  return {};
}

}  // namespace projects::worktree_projects
