#pragma once

// The configured agent instances: the built-ins and the user's, kept in the instances file, with
// the probes of their programs, the updates of those programs, and the program paths found for
// them by a login-shell look-up.
//
// `InstanceRegistry` is a shared handle: copies share one state, opened once at start-up. Saving an
// instance forgets its remembered program path, and every update attempt that names an instance
// forgets all of them, so the next start looks the program up again. The path memory has its own
// lock, held alone and never across a wait.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/error/error.hpp"
#include "agent/model/instance.hpp"
#include "agent/updates/updates.hpp"

namespace base {
class Clock;
}  // namespace base

namespace runtime {
class Runtime;
}  // namespace runtime

namespace agent::services {

class InstanceRegistry {
 public:
  // Loads the instances of the data folder (an unreadable file is moved aside, see
  // instances_file.hpp); `clock` gives new instance ids and the name of a file moved aside.
  static InstanceRegistry open(const std::filesystem::path& data_dir, runtime::Runtime& runtime,
                               const base::Clock& clock, updates::UpdatesOptions updates);

  // Copies of every configured instance: the built-ins first, then the user's.
  std::vector<model::AgentInstance> instances() const;
  // The first instance with exactly this id, or "Unknown agent instance.".
  std::expected<model::AgentInstance, AgentError> instance(std::string_view id) const;
  // Validates and normalises a whole instance from the front end, stores it (replacing the one of
  // its id, else appended), writes the file and answers the record as stored.
  std::expected<model::AgentInstance, AgentError> save_instance(model::AgentInstance instance) const;
  // Removes a user-made instance and writes the file.
  std::expected<void, AgentError> remove_instance(std::string_view id) const;

  // The instance's status with its update advisory (which the update works from later), or
  // "Unknown agent instance.".
  boost::asio::awaitable<std::expected<model::AgentInstanceStatus, AgentError>> probe_instance(
      std::string id) const;
  // Updates the program of the instance as its last probe found it installed; "installation_changed"
  // for an id that names no instance. Every attempt that names an instance, whatever its outcome,
  // forgets the remembered program paths of all instances.
  boost::asio::awaitable<std::expected<model::AgentUpdateResult, model::AgentUpdateError>> update_instance(
      std::string id) const;

  // The program path a look-up found for the instance with this id, while it is remembered.
  std::optional<std::string> remembered_program(std::string_view id) const;
  void remember_program(const std::string& id, std::string path) const;

  struct State;

 private:
  explicit InstanceRegistry(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace agent::services
