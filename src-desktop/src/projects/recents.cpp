#include "projects/recents.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/json/value.hpp>

#include "base/epoch.hpp"
#include "base/text.hpp"
#include "model/json/codec.hpp"
#include "model/json/pretty.hpp"
#include "os/files.hpp"
#include "os/log.hpp"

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

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = os::logger("projects::recents");
  return logger;
}

// The file written now, on the calling thread.
std::expected<void, std::string> write_file(const fs::path& data_dir, const Entries& entries) {
  if (auto made = os::create_private_dir(data_dir); !made) return std::unexpected(io_text(made.error()));
  const std::string text = json::write_pretty(model::to_json_value(entries));
  if (auto written = os::write_atomic(data_dir / file_name, text); !written)
    return std::unexpected(io_text(written.error()));
  return {};
}

// ---- The writer ----------------------------------------------------------------------------------

// One data folder's list on its way to the file. Versions count its changes; `written` is the
// newest one a write has dealt with, `saved` the newest one a write has stored.
struct Slot {
  // The latest list while it may not be in the file yet.
  std::optional<Entries> pending;
  std::uint64_t changed = 0;
  std::uint64_t written = 0;
  std::uint64_t saved = 0;
  std::string error;  // of the last write that failed
};

struct Writer {
  std::mutex mutex;
  std::condition_variable progressed;
  std::map<fs::path, Slot> slots;
  bool running = false;  // a writer thread is at work
};

// Never destroyed: a writer thread may still be finishing while the process ends.
Writer& writer() {
  static Writer* const w = new Writer;
  return *w;
}

// Writes the latest list of every data folder that has changed, until none has; then ends.
void write_pending() {
  Writer& w = writer();
  std::unique_lock lock(w.mutex);
  for (;;) {
    const auto due = std::ranges::find_if(w.slots, [](const auto& slot) { return slot.second.written < slot.second.changed; });
    if (due == w.slots.end()) {
      w.running = false;
      w.progressed.notify_all();
      return;
    }
    const fs::path data_dir = due->first;
    const Entries entries = *due->second.pending;
    const std::uint64_t version = due->second.changed;
    lock.unlock();
    auto done = write_file(data_dir, entries);
    if (!done) log()->warn("the recent projects could not be written: {}", done.error());
    lock.lock();
    Slot& slot = w.slots[data_dir];
    slot.written = version;
    if (done) {
      slot.saved = version;
    } else {
      slot.error = std::move(done.error());
    }
    // The file now holds the latest list, or (after a failure) the list the readers go back to.
    if (slot.changed == version) slot.pending.reset();
    w.progressed.notify_all();
  }
}

// Makes `entries` the list of the data folder and queues its write; the version of the change.
std::uint64_t queue_write(const fs::path& data_dir, Entries entries) {
  Writer& w = writer();
  std::unique_lock lock(w.mutex);
  Slot& slot = w.slots[data_dir];
  slot.pending = std::move(entries);
  const std::uint64_t version = ++slot.changed;
  if (!w.running) {
    w.running = true;
    try {
      std::thread(write_pending).detach();
    } catch (const std::system_error& e) {
      // Without a thread the write happens here.
      log()->warn("the recent projects are written without a writer thread: {}", e.what());
      lock.unlock();
      write_pending();
    }
  }
  return version;
}

// Waits for the write that holds this version of the data folder's list; its failure.
std::expected<void, std::string> wait_written(const fs::path& data_dir, std::uint64_t version) {
  Writer& w = writer();
  std::unique_lock lock(w.mutex);
  w.progressed.wait(lock, [&] { return w.slots[data_dir].written >= version; });
  const Slot& slot = w.slots[data_dir];
  if (slot.saved >= version) return {};
  return std::unexpected(slot.error);
}

// The list on its way to the file, when there is one.
std::optional<Entries> pending_list(const fs::path& data_dir) {
  Writer& w = writer();
  std::lock_guard lock(w.mutex);
  const auto found = w.slots.find(data_dir);
  if (found == w.slots.end()) return std::nullopt;
  return found->second.pending;
}

enum class Wait : std::uint8_t { written, queued };

// Holds WRITE_LOCK, reads the list, lets `change` work on it and saves what it leaves.
template <class Change>
std::expected<void, std::string> update(const fs::path& data_dir, Change change, Wait wait = Wait::written) {
  auto hold = WRITE_LOCK.lock();
  if (!hold) return std::unexpected(std::string(unavailable));
  auto entries = list(data_dir);
  if (!entries) return std::unexpected(std::move(entries.error()));
  change(*entries);
  const std::uint64_t version = queue_write(data_dir, std::move(*entries));
  if (wait == Wait::queued) return {};
  return wait_written(data_dir, version);
}

// Puts the opened repository at the front.
void put_first(Entries& entries, const model::RepositoryInfo& info, const base::Clock& clock) {
  const std::string& path = info.main_path;
  const bool pinned =
      std::ranges::any_of(entries, [&](const RecentRepository& entry) { return entry.path == path && entry.pinned; });
  std::erase_if(entries, [&](const RecentRepository& entry) { return entry.path == path; });
  std::string name = last_name(path);
  if (name.empty()) name = info.name;
  entries.insert(entries.begin(), RecentRepository{path, std::move(name), static_cast<std::int64_t>(base::epoch_seconds(clock.system_now())), pinned});
  apply_cap(entries);
}

}  // namespace

base::Guarded<> WRITE_LOCK;

std::expected<Entries, std::string> list(const fs::path& data_dir) {
  if (auto pending = pending_list(data_dir)) return std::move(*pending);
  auto text = read_settings_text(data_dir / file_name);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!text->has_value()) return Entries{};
  auto entries = model::read_recent_repositories(**text);
  if (!entries || !entries_are_objects(**text)) return std::unexpected(std::string(unreadable));
  return std::move(*entries);
}

std::expected<void, std::string> save(const fs::path& data_dir, const Entries& entries) {
  return wait_written(data_dir, queue_write(data_dir, entries));
}

std::expected<void, std::string> record(const fs::path& data_dir, const model::RepositoryInfo& info,
                                        const base::Clock& clock) {
  return update(data_dir, [&](Entries& entries) { put_first(entries, info, clock); });
}

std::expected<void, std::string> record_in_background(const fs::path& data_dir, const model::RepositoryInfo& info,
                                                      const base::Clock& clock) {
  return update(data_dir, [&](Entries& entries) { put_first(entries, info, clock); }, Wait::queued);
}

void flush() {
  Writer& w = writer();
  std::unique_lock lock(w.mutex);
  w.progressed.wait(lock, [&] {
    return std::ranges::all_of(w.slots, [](const auto& slot) { return slot.second.written >= slot.second.changed; });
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
  return wait_written(data_dir, queue_write(data_dir, std::move(*entries)));
}

}  // namespace projects::recents
