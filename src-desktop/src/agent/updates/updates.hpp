#pragma once

// Agent program updates: whether a newer version of an instance's program exists, and updating it
// on request.
//
// `check` probes the instance, finds out how its program was installed (agent/updates/resolve.hpp)
// and reads the latest published version, and adds the advisory to the probe's status; it records
// what it found for a later update. `update` runs the recorded installation's update command once
// the installation is confirmed unchanged, then checks again and judges whether the version moved.
//
// State, shared by every copy of the handle:
// - the checked instances, behind an ordinary mutex held only to take out, put in or copy a record;
// - the latest-version cache (3600 s for a version found, 300 s for none), behind an async mutex
//   held across a whole lookup, so that lookups run one after another and a second check of the
//   same source finds the first one's answer;
// - the update guard: one update in the whole application at a time, never queued.
//
// The npm registry is read over HTTP only (npm itself is never run); Homebrew, Bun and the
// programs' own updaters run through the login shell (agent/updates/run.hpp).

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/instances/probe.hpp"
#include "agent/model/instance.hpp"
#include "agent/updates/installation.hpp"

namespace base {
class Clock;
}  // namespace base

namespace runtime {
class Runtime;
}  // namespace runtime

namespace agent::updates {

struct UpdateTimings {
  std::chrono::milliseconds registry = std::chrono::seconds(4);  // one npm registry request
  std::chrono::milliseconds brew = std::chrono::seconds(10);     // "brew --prefix", "brew info"
  std::chrono::milliseconds update = std::chrono::seconds(300);  // the update command
  std::chrono::milliseconds version_kept = std::chrono::seconds(3600);  // a cached latest version
  std::chrono::milliseconds missing_kept = std::chrono::seconds(300);   // a cached failed lookup
};

struct UpdatesOptions {
  std::string npm_registry = "https://registry.npmjs.org";
  instances::ProbeSettings probe;
  UpdateTimings timings;
};

class Updates {
 public:
  // `runtime` runs the registry requests on its blocking pool; `clock` ages the cache. Both must
  // outlive every copy.
  Updates(runtime::Runtime& runtime, const base::Clock& clock, UpdatesOptions options = {});

  // The instance's status with its update advisory. Never fails: a failed lookup only leaves the
  // advisory without a latest version.
  boost::asio::awaitable<model::AgentInstanceStatus> check(model::AgentInstance instance);

  // Updates the instance's program, which an earlier check must have recorded as installed the
  // same way. `instance` is the configured one (the caller answers "installation_changed" for an id
  // that names none, and empties its resolved-path cache afterwards).
  boost::asio::awaitable<std::expected<model::AgentUpdateResult, model::AgentUpdateError>> update(
      model::AgentInstance instance);

  // The latest version of a source, cached.
  boost::asio::awaitable<std::optional<std::string>> latest(VersionSource source);

  // What the last check of the instance recorded.
  std::optional<Checked> checked(const std::string& instance_id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace agent::updates
