/*
 * Keeps the instances file and the list held in memory. read_stored sorts the file into absent,
 * stored records or unusable; merged lays stored records over the built-ins; file_text leaves out
 * records equal to a built-in before pretty-printing. InstanceStore::open reads once, then either
 * moves an unusable file aside or records a refusal that every later update answers. update runs
 * changes one at a time under one mutex and publishes each new list under a second before writing,
 * so list never waits for the disk.
 */
#include "agent/instances/instances_file.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/json/value.hpp>

#include "agent/instances/instances.hpp"
#include "base/epoch.hpp"
#include "model/json/codec.hpp"
#include "model/json/pretty.hpp"
#include "os/files.hpp"
#include "os/log.hpp"
#include "base/clock.hpp"

namespace agent::instances {

using model::AgentInstance;
namespace fs = std::filesystem;

namespace {

// The file's one object.
struct InstanceFile {
  std::vector<AgentInstance> instances;
};

}  // namespace
}  // namespace agent::instances

// Lets json::read<InstanceFile> in read_stored parse the file's object by its "instances" key.
template <>
struct json::Record<agent::instances::InstanceFile> {
  using T = agent::instances::InstanceFile;
  static constexpr std::string_view name = "InstanceFile";
  static constexpr auto fields = std::tuple{json::field("instances", &T::instances)};
};

namespace agent::instances {

namespace {

fs::path folder_of(const fs::path& data_dir) { return data_dir / "agent"; }
fs::path file_of(const fs::path& data_dir) { return folder_of(data_dir) / "instances.json"; }

struct Absent {};
struct Stored {
  std::vector<AgentInstance> records;
};
// Present, but not readable as the instances object; `reason` says why, for the log.
struct Unusable {
  std::string reason;
};
using Reading = std::variant<Absent, Stored, Unusable>;

Reading read_stored(const fs::path& data_dir) {
  auto text = os::read_file(file_of(data_dir));
  // A read error makes the file unusable, and an empty optional from read_file counts as absent.
  if (!text) return Unusable{text.error().message()};
  if (!text->has_value()) return Absent{};
  auto file = json::read<InstanceFile>(**text);
  // The reader's message may quote the file, which logs must not hold.
  if (!file) return Unusable{"not an instances list"};
  return Stored{std::move(file->instances)};
}

void warn(const std::string& text) {
  os::logger("agent::instances")->log(spdlog::level::warn, spdlog::string_view_t(text));
}

std::vector<AgentInstance> merged(std::vector<AgentInstance> stored) {
  std::vector<AgentInstance> list = builtin();
  for (AgentInstance& record : stored) {
    // The search covers the growing list, so a later stored record repeating an id, built in or
    // not, replaces the earlier one.
    const auto same = std::find_if(list.begin(), list.end(), [&](const AgentInstance& i) { return i.id == record.id; });
    if (same != list.end()) {
      // The flag comes from the built-in and never from the file, so a file cannot mark a user
      // record built in or clear a built-in's flag.
      record.builtin = same->builtin;
      *same = std::move(record);
    } else {
      record.builtin = false;
      list.push_back(std::move(record));
    }
  }
  return list;
}

std::string file_text(const std::vector<AgentInstance>& instances) {
  const std::vector<AgentInstance> builtins = builtin();
  std::vector<AgentInstance> kept;
  for (const AgentInstance& instance : instances) {
    // A record equal to its built-in is dropped. Any difference keeps the whole record, which
    // merged lays back over the built-in on the next read.
    if (std::find(builtins.begin(), builtins.end(), instance) == builtins.end()) kept.push_back(instance);
  }
  boost::json::object file;
  file["instances"] = model::to_value(kept);
  return json::write_pretty(file);
}

// Moves an unusable file out of the way without ever replacing another file.
std::expected<fs::path, AgentError> move_aside(const fs::path& file, const base::Clock& clock) {
  fs::path aside = file;
  // The name is the file's name, ".bad-" and the milliseconds since the epoch.
  aside += ".bad-" + std::to_string(base::epoch_ms(clock.system_now()));
  // With RENAME_NOREPLACE the rename fails with EEXIST instead of replacing an existing file, for
  // example one set aside earlier in the same millisecond.
  if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0)
    return agent::fail(std::string(std::strerror(errno)));
  return aside;
}

}  // namespace

std::vector<AgentInstance> load(const fs::path& data_dir) {
  Reading reading = read_stored(data_dir);
  // An unusable file falls back exactly like an absent one; load never moves it and never logs.
  if (auto* stored = std::get_if<Stored>(&reading)) return merged(std::move(stored->records));
  return builtin();
}

std::expected<void, AgentError> save(const fs::path& data_dir, const std::vector<AgentInstance>& instances) {
  if (auto made = os::create_private_dir(folder_of(data_dir)); !made) return agent::fail(made.error().message());
  if (auto written = os::write_atomic(file_of(data_dir), file_text(instances)); !written)
    return agent::fail(written.error().message());
  return {};
}

// One Core is shared by every copy of a store, so all copies see the same list and the same
// refusal.
struct InstanceStore::Core {
  fs::path data_dir;
  // Set when an unusable file could not be moved aside: saves would overwrite it.
  std::optional<std::string> saves_refused;
  std::optional<fs::path> set_aside;

  // Taken first and held across a change and its write: one update at a time.
  std::mutex update_mutex;
  // Guards `list` only, never across a write.
  mutable std::mutex list_mutex;
  std::vector<AgentInstance> list;
};

InstanceStore::InstanceStore(std::shared_ptr<Core> core) : core_(std::move(core)) {}

InstanceStore InstanceStore::open(fs::path data_dir, const base::Clock& clock) {
  auto core = std::make_shared<Core>();
  core->data_dir = std::move(data_dir);
  Reading reading = read_stored(core->data_dir);
  if (auto* stored = std::get_if<Stored>(&reading)) {
    core->list = merged(std::move(stored->records));
  } else {
    core->list = builtin();
  }
  // This runs before any save is possible, so an unusable file is either out of the way or
  // protected by saves_refused.
  if (auto* unusable = std::get_if<Unusable>(&reading)) {
    const fs::path file = file_of(core->data_dir);
    if (auto aside = move_aside(file, clock)) {
      warn("The agent instances file " + file.string() + " could not be read (" + unusable->reason +
           "). It was moved to " + aside->string() + "; the built-in instances are used.");
      core->set_aside = std::move(*aside);
    } else {
      warn("The agent instances file " + file.string() + " could not be read (" + unusable->reason +
           ") nor moved aside (" + aside.error().message() +
           "). It is left as it is and changes to the agent instances are not saved.");
      core->saves_refused = "The agent instances file " + file.string() +
                            " could not be read, so it is left as it is and this change is not saved. Repair or "
                            "remove the file, then restart Vantrel.";
    }
  }
  return InstanceStore(std::move(core));
}

std::vector<AgentInstance> InstanceStore::list() const {
  std::lock_guard guard(core_->list_mutex);
  // The copy is taken under the lock, so a later update never changes a vector that a caller
  // holds.
  return core_->list;
}

std::optional<fs::path> InstanceStore::set_aside() const { return core_->set_aside; }

std::expected<void, AgentError> InstanceStore::update(const Change& change) {
  // update_mutex is always taken before list_mutex, and list below takes list_mutex only briefly,
  // so the two never wait on each other in opposite order.
  std::lock_guard serial(core_->update_mutex);
  // Only updates change the list, and they run one at a time: the copy stays current while
  // `change` works on it outside the list's lock.
  std::vector<AgentInstance> next = list();
  // A failing change returns before anything is published, so the list and the file stay as they
  // were.
  if (auto changed = change(next); !changed) return changed;
  {
    std::lock_guard guard(core_->list_mutex);
    // The change is published before the write, so readers see it during a slow write and keep it
    // if the write fails.
    core_->list = next;
  }
  // With saves refused the change still stays in memory; only the file is left untouched.
  if (core_->saves_refused) return agent::fail(*core_->saves_refused);
  return save(core_->data_dir, next);
}

}  // namespace agent::instances
