/*
 * Keeps each repository's archived branch names in one JSON file, read again for every operation
 * and replaced whole on save. set and rename hold the file-wide mutex from their load through
 * their save, so changes from different threads cannot interleave; load and save alone take no
 * lock. A failed read or parse returns before save is reached, so the file is left as it was.
 */
#include "projects/archive.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "model/json/codec.hpp"
#include "model/json/pretty.hpp"
#include "os/files.hpp"
#include "projects/settings_file.hpp"

namespace projects::archive {

namespace fs = std::filesystem;

namespace {

// Held across every read, change and save of the file.
std::mutex LOCK;

}  // namespace

std::expected<ArchiveMap, std::string> load(const fs::path& data_dir) {
  auto text = read_settings_text(data_dir / file_name);
  if (!text) return std::unexpected(std::move(text.error()));
  // The inner optional is empty when the file does not exist, which reads as no marks at all.
  if (!text->has_value()) return ArchiveMap{};
  // A key given twice keeps its later list.
  auto archive = json::read<ArchiveMap>(**text);
  // The reader's own message says what is wrong and where.
  if (!archive) return std::unexpected(std::move(archive.error().message));
  return std::move(*archive);
}

std::expected<void, std::string> save(const fs::path& data_dir, const ArchiveMap& archive) {
  if (auto made = os::create_private_dir(data_dir); !made) return std::unexpected(io_text(made.error()));
  const std::string text = json::write_pretty(json::to_value(archive));
  if (auto written = os::write_atomic(data_dir / file_name, text); !written)
    return std::unexpected(io_text(written.error()));
  return {};
}

std::expected<void, std::string> set(const fs::path& data_dir, const std::string& repository, const std::string& branch,
                                     bool archived) {
  std::lock_guard hold(LOCK);
  auto archive = load(data_dir);
  if (!archive) return std::unexpected(std::move(archive.error()));
  // operator[] creates an empty list for an unknown repository; the check below removes it again
  // when nothing was added, so clearing a mark leaves no stray key.
  auto& branches = (*archive)[repository];
  // Erasing before appending keeps each name once and moves a re-archived branch to the end.
  std::erase(branches, branch);
  if (archived) branches.push_back(branch);
  if (branches.empty()) archive->erase(repository);
  return save(data_dir, *archive);
}

std::expected<void, std::string> rename(const fs::path& data_dir, const std::string& repository,
                                        const std::string& old_name, const std::string& new_name) {
  std::lock_guard hold(LOCK);
  auto archive = load(data_dir);
  if (!archive) return std::unexpected(std::move(archive.error()));
  const auto found = archive->find(repository);
  if (found == archive->end()) return {};
  auto& branches = found->second;
  const bool was_archived = std::ranges::find(branches, old_name) != branches.end();
  std::erase(branches, old_name);
  // Also removing new_name first avoids listing it twice when that name was already archived.
  std::erase(branches, new_name);
  if (was_archived) branches.push_back(new_name);
  return save(data_dir, *archive);
}

}  // namespace projects::archive
