#include "projects/recents.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/value.hpp>

#include "base/epoch.hpp"
#include "base/text.hpp"
#include "model/json/codec.hpp"
#include "model/json/pretty.hpp"
#include "os/files.hpp"

namespace projects::recents {

namespace fs = std::filesystem;
using model::RecentRepository;
using Entries = std::vector<RecentRepository>;

namespace {

// Only objects: the record reader would also take an entry written as an array of its fields.
bool entries_are_objects(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return false;
  return std::ranges::all_of(parsed->as_array(), [](const boost::json::value& entry) { return entry.is_object(); });
}

// Every pinned entry and the first `unpinned_cap` unpinned ones, in list order.
void apply_cap(Entries& entries) {
  std::size_t unpinned = 0;
  std::erase_if(entries, [&](const RecentRepository& entry) { return !entry.pinned && ++unpinned > unpinned_cap; });
}

// The last component of the path as text, or empty when it ends in none ("/", "..").
std::string last_name(const std::string& path) {
  std::string_view rest = path;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  for (;;) {
    const auto slash = rest.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (name != ".") return name == ".." ? std::string() : base::lossy_utf8(name);
    // "a/." names "a".
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  }
}

// Holds WRITE_LOCK, reads the list, lets `change` work on it and saves what it leaves.
template <class Change>
std::expected<void, std::string> update(const fs::path& data_dir, Change change) {
  auto hold = WRITE_LOCK.lock();
  if (!hold) return std::unexpected(std::string(unavailable));
  auto entries = list(data_dir);
  if (!entries) return std::unexpected(std::move(entries.error()));
  change(*entries);
  return save(data_dir, *entries);
}

}  // namespace

base::Guarded<> WRITE_LOCK;

std::expected<Entries, std::string> list(const fs::path& data_dir) {
  auto text = read_settings_text(data_dir / file_name);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!text->has_value()) return Entries{};
  auto entries = model::read_recent_repositories(**text);
  if (!entries || !entries_are_objects(**text)) return std::unexpected(std::string(unreadable));
  return std::move(*entries);
}

std::expected<void, std::string> save(const fs::path& data_dir, const Entries& entries) {
  if (auto made = os::create_private_dir(data_dir); !made) return std::unexpected(io_text(made.error()));
  const std::string text = json::write_pretty(model::to_json_value(entries));
  if (auto written = os::write_atomic(data_dir / file_name, text); !written)
    return std::unexpected(io_text(written.error()));
  return {};
}

std::expected<void, std::string> record(const fs::path& data_dir, const model::RepositoryInfo& info,
                                        const base::Clock& clock) {
  return update(data_dir, [&](Entries& entries) {
    const std::string& path = info.main_path;
    const bool pinned =
        std::ranges::any_of(entries, [&](const RecentRepository& entry) { return entry.path == path && entry.pinned; });
    std::erase_if(entries, [&](const RecentRepository& entry) { return entry.path == path; });
    std::string name = last_name(path);
    if (name.empty()) name = info.name;
    entries.insert(entries.begin(), RecentRepository{path, std::move(name), static_cast<std::int64_t>(base::epoch_seconds(clock.system_now())), pinned});
    apply_cap(entries);
  });
}

std::expected<void, std::string> pin(const fs::path& data_dir, const std::string& path, bool pinned) {
  return update(data_dir, [&](Entries& entries) {
    const auto found = std::ranges::find(entries, path, &RecentRepository::path);
    if (found != entries.end()) found->pinned = pinned;
  });
}

std::expected<void, std::string> forget(const fs::path& data_dir, const std::string& path) {
  return update(data_dir, [&](Entries& entries) {
    std::erase_if(entries, [&](const RecentRepository& entry) { return entry.path == path; });
  });
}

std::expected<void, std::string> restore(const fs::path& data_dir, const RecentRepository& entry) {
  auto hold = WRITE_LOCK.lock();
  if (!hold) return std::unexpected(std::string(unavailable));
  if (entry.path.empty() || !entry.path.starts_with('/') || entry.path.find('\0') != std::string::npos)
    return std::unexpected(std::string(invalid_entry));
  auto entries = list(data_dir);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (std::ranges::find(*entries, entry.path, &RecentRepository::path) != entries->end()) return {};
  entries->push_back(entry);
  std::ranges::stable_sort(*entries, std::ranges::greater{}, &RecentRepository::opened_at);
  apply_cap(*entries);
  return save(data_dir, *entries);
}

}  // namespace projects::recents
