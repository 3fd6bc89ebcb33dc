#pragma once

// The process's usage-event service: anonymous usage events and exception reports, keyed by a random
// installation identifier and never by a person, kept in a small in-memory queue and sent one at a
// time to the capture endpoint of the analytics service. The user can switch it off; the choice and
// the identifier live in "telemetry.json" (preferences.hpp).
//
// Contract:
// - One service per process, a shared handle: copies (the managed state, COLLECTOR, the crash hook,
//   the sender task) share one state.
// - Recording (`capture` and the reports built on it) never waits: it tries the state lock and drops
//   the event when the lock is busy or broken, so any thread may report, the crash hook of a thread
//   that holds the lock included. Every refusal is silent.
// - Each change of the user's choice and the stop raise the revision: what was queued before is
//   dropped, and an event in flight under an older revision is abandoned.
// - Without an endpoint (a build that is not the official one, or has no endpoint or key) the
//   service reads and writes its preferences and answers its status, but makes no identifier,
//   queues nothing and starts no sender.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "model/telemetry.hpp"

namespace base {
class Clock;
}

namespace runtime {
class Runtime;
}

namespace host::telemetry {

// Where events go: the full HTTPS address of the capture endpoint and the project key that every
// event carries in its body.
struct Endpoint {
  std::string url;
  std::string api_key;
};

// The endpoint of this build: present only when the running identifier is the official one and the
// build names both an endpoint and a key.
std::optional<Endpoint> endpoint_for(std::string_view identifier, std::string_view official, std::string_view url,
                                     std::string_view api_key);

// The chunk identifier of a front-end script by its path as the web view loads it ("/_next/…"):
// none when the path is not a script of the embedded front end, an empty text when the script has
// no identifier.
using ChunkLookup = std::function<std::optional<std::string>(std::string_view path)>;

struct Timings {
  std::chrono::milliseconds send_timeout = std::chrono::seconds(3);
  std::chrono::steady_clock::duration rate_window = std::chrono::seconds(60);
};

struct Options {
  std::optional<Endpoint> endpoint;
  ChunkLookup chunks;
  Timings timings;
  // How the sender's client reaches the endpoint (network.json's certificates and routes).
  std::string extra_ca_file;
  std::vector<std::string> connect_to;
};

struct Inner;

class Telemetry {
 public:
  // Reads the preferences of the data folder (never fails: a bad file pauses telemetry) and, when on
  // and sending is possible, makes and stores the installation identifier. `clock` must outlive
  // the service.
  static Telemetry open(std::filesystem::path data_dir, std::string version, Options options,
                        const base::Clock& clock);

  // Switches telemetry on or off and writes the choice (blocking: a file write). A write that fails
  // leaves the status with "settingsError" true.
  model::TelemetryStatus set_enabled(bool enabled) const;
  // Final: nothing is recorded or sent any more; the sender ends.
  void stop() const;
  model::TelemetryStatus status() const;

  // Starts the sender task on the runtime and records "app_opened"; nothing without an endpoint.
  void start(runtime::Runtime& runtime) const;

  // Queues the event, or drops it silently. `properties` other than an object add nothing.
  void capture(std::string_view name, const boost::json::value& properties,
               std::optional<std::string> key = std::nullopt) const;
  // A report of the front end: "app_active", "view_opened" or an exception event.
  void frontend(const model::TelemetryEvent& event) const;
  // Builds "$exception" with only its type, source and own-code frames, keyed so that one failure
  // is reported once until the choice is next set.
  void exception(std::string_view type, const boost::json::value& source, std::vector<boost::json::object> frames,
                 bool handled) const;

  // The events waiting to be sent, oldest first (for tests and the sender).
  std::vector<boost::json::object> queued() const;

  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  explicit Telemetry(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Inner> inner_;
};

// The fixed word naming the core's language in exception events, and the type of an unrecovered
// fault caught at the top of a task, storage job or handler.
inline constexpr std::string_view language_word = "cpp";
inline constexpr std::string_view internal_fault_type = "InternalFault";

// The known faults of the core.
enum class FaultKind : std::uint8_t { agent_startup, agent_recovery, agent_storage, git_parse };
std::string_view type_of(FaultKind kind);
std::optional<FaultKind> fault_kind_named(std::string_view type);

// One frame of the core's own code for a source file and line: the path relative to the source
// tree; none for a file that is not the core's own (a library).
std::vector<boost::json::object> source_frame(std::string_view file, std::uint32_t line);

// Fills COLLECTOR with the service and chains the crash hook (base/fault.hpp) to the one before;
// a second call does nothing.
void install(const Telemetry& service);

// The service in COLLECTOR, if install has run.
std::optional<Telemetry> collector();

// Reports through COLLECTOR; nothing before install has run.
void fault(FaultKind kind, std::source_location where = std::source_location::current());
// A finished provider turn: the provider's name ("codex", "claude", "acp", else "other"), the turn
// status by its JSON name, the duration (at most a day; none when unknown).
void agent_turn(std::string_view provider, std::string_view status, std::optional<std::uint64_t> duration_ms);

}  // namespace host::telemetry

namespace host::telemetry {

// The moment of capture as RFC 3339 in UTC, "+00:00", with 0, 3, 6 or 9 digits of the second's
// fraction: as few as show every non-zero digit.
std::string event_timestamp(std::chrono::system_clock::time_point at);

}  // namespace host::telemetry
