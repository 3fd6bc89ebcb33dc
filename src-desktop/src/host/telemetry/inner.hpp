#pragma once

// The shared state behind a Telemetry handle; only the service's own files include this.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/json/object.hpp>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "host/telemetry/preferences.hpp"
#include "host/telemetry/telemetry.hpp"
#include "model/telemetry.hpp"
#include "runtime/sync.hpp"

namespace host::telemetry {

inline constexpr std::size_t queue_bound = 64;
inline constexpr std::size_t seen_keys_bound = 32;
inline constexpr std::uint32_t events_per_window = 120;

struct State {
  Preferences preferences;
  std::deque<boost::json::object> queue;
  std::set<std::string> seen_keys;
  std::uint64_t revision = 0;
  std::chrono::steady_clock::time_point window_start;
  std::uint32_t window_count = 0;
  std::optional<std::chrono::sys_days> active_day;
  bool settings_error = false;
  bool opened = false;
  bool stopped = false;
  std::optional<model::TelemetryView> last_view;
  // The cancel flag of the request in flight: raised with the revision, so that the sender's
  // request stops where it is.
  std::shared_ptr<std::atomic<bool>> in_flight;

  bool recording() const {
    return !stopped && !settings_error && preferences.enabled && preferences.installation_id.has_value();
  }
};

struct Inner {
  std::filesystem::path data_dir;
  Options options;
  std::string version;
  const base::Clock* clock = nullptr;
  base::Guarded<State> state;
  // Wakes the sender: a new event, a new revision, the stop. Keeps one permit when nobody waits.
  runtime::Notify wake;
};

// Raises the revision under the held lock: drops the queue and abandons the request in flight.
void next_revision(State& state);

}  // namespace host::telemetry
