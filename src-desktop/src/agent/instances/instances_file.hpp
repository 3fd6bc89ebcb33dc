#pragma once

// The configured agent instances and their file, "agent/instances.json" in the application data
// folder: an object whose "instances" array holds the user's records. The list that the services
// work with is the three built-ins (possibly changed by a stored record of the same id) followed by
// the user's instances in file order; a built-in the user did not change is never written.
//
// Two guarantees beyond reading and writing:
// - A file that is present but cannot be read or parsed is never overwritten. The store moves it
//   aside when it opens ("instances.json.bad-<ms>", an exclusive rename that replaces nothing) and
//   logs a warning; if even that fails, the store refuses every save until the file is repaired or
//   removed.
// - Changes are applied and written one at a time, so the file always ends up holding the latest
//   list: a slow write can never land after, and undo, a newer one.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/error/error.hpp"
#include "agent/model/instance.hpp"

namespace base {
class Clock;
}  // namespace base

namespace agent::instances {

// The merged list: built-ins first, each possibly replaced by the stored record of its id (which
// stays built in), then the user's records with their builtin flag cleared. A missing, unreadable
// or malformed file gives the built-ins alone. Only reads; used where the list is needed without
// the store (the quota service, a probe).
std::vector<model::AgentInstance> load(const std::filesystem::path& data_dir);

// Writes `instances` without the records equal to a built-in: the "agent" folder is made if
// missing, the text goes to "instances.json.tmp" and is renamed over the file. The failing step's
// sentence on failure.
std::expected<void, AgentError> save(const std::filesystem::path& data_dir,
                                      const std::vector<model::AgentInstance>& instances);

// The list the agent services keep, opened once from the data folder. Copies share one store.
class InstanceStore {
 public:
  // Reads the file (never fails). `clock` stamps the name of a file moved aside.
  static InstanceStore open(std::filesystem::path data_dir, const base::Clock& clock);

  std::vector<model::AgentInstance> list() const;

  // Where an unreadable file was moved at opening, if one was.
  std::optional<std::filesystem::path> set_aside() const;

  // Applies `change` to the list and writes the result. Changes run one after another, each with
  // its write, while readers of `list` never wait for the disk. A failing `change` leaves the list
  // and the file as they were and answers its message; a failing write answers the write's message
  // and the list keeps the change (the next successful save writes it).
  using Change = std::function<std::expected<void, AgentError>(std::vector<model::AgentInstance>& list)>;
  std::expected<void, AgentError> update(const Change& change);

 private:
  struct Core;
  explicit InstanceStore(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace agent::instances
