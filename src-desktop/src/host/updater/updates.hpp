#pragma once

// Self-update: the one service that holds the user's two choices (channel, install at launch), the
// status the front end shows, the update the last check found with its verified package, and the
// mark the splash waits for before it shows the main window.
//
// Locks. The status lock is an ordinary mutex held only for short work that never waits: copying
// or changing the status and sending "app-update-status". Every change of the status is published
// under it (fields changed, revision raised, the copy sent), so events leave in revision order.
// The busy lock guards no data; it is only ever tried, never waited for: a check, download or
// install started by a command, a channel change, or the whole launch sequence holds it, and whoever
// finds it taken is refused with "busy" or skips its work. The operations below expect their caller
// to hold it.
//
// Updates are possible ("enabled") only in a process running under the official identifier whose
// build gave a feed and a public key; a source build checks, downloads and installs nothing.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/updater/facility.hpp"
#include "model/host_service.hpp"
#include "runtime/sync.hpp"

namespace runtime {
class Runtime;
}

namespace host::updater {

inline constexpr std::string_view status_event = "app-update-status";
inline constexpr std::string_view channel_file = "update-channel.json";
inline constexpr std::string_view at_launch_file = "update-at-launch.json";

struct Timings {
  std::chrono::milliseconds launch_check = std::chrono::seconds(3);    // the feed request at launch
  std::chrono::milliseconds command_check = std::chrono::seconds(30);  // the feed request of check_app_update
  std::chrono::milliseconds launch_budget = std::chrono::seconds(6);   // check and download at launch
  std::chrono::milliseconds download = std::chrono::seconds(600);      // the package request
  std::chrono::milliseconds progress_every = std::chrono::milliseconds(100);
};

struct UpdatesOptions {
  // The product's own identifier; any other leaves updates disabled.
  std::string official_identifier;
  // The feed's base address, "https://<host>/update/<account>"; empty: none.
  std::string feed;
  // The public key, the HTTP client's certificates and routes, the executable to replace. The
  // running version is filled in by `open`.
  FacilityOptions facility;
  // Sends "app-update-status" with the status to every window; a failure is ignored.
  std::function<void(const model::UpdateStatus&)> emit;
  // After a successful installation: closes the terminals, stops the agent processes, drops the
  // file-edit session and asks for the restart. Runs on the task that installed.
  std::function<void()> after_install;
  Timings timings;
};

class Updates {
 public:
  // Reads the two settings files once; never fails. The status starts at revision 0, "idle".
  static Updates open(const std::filesystem::path& data_dir, std::string version, std::string_view identifier,
                      runtime::Runtime& runtime, UpdatesOptions options = {});

  model::UpdateStatus snapshot() const;
  const std::filesystem::path& data_dir() const;
  const Timings& timings() const;

  // The busy lock, taken only if it is free.
  std::optional<runtime::AsyncMutex::Guard> try_busy() const;

  // Marks the launch check settled (once; never undone) and whether it is.
  void settle() const;
  bool settled() const;
  // Completes once the launch check has settled; at once when it has.
  boost::asio::awaitable<void> startup_settled() const;

  // The service's inside, defined in state.hpp for the updater's own units.
  struct Shared;

 private:
  explicit Updates(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;

  friend struct Access;
};

// The feed address for a channel: the feed, then "/vantrel/{{target}}-{{arch}}/{{current_version}}",
// with the query "channel=nightly" for the nightly channel.
std::string endpoint(std::string_view feed, bool nightly);

// The settings files as `open` reads them: missing, unreadable or invalid gives the default
// ("nightly" for a version with "-nightly.", else "stable"; install at launch on).
model::UpdateChannel read_channel(const std::filesystem::path& data_dir, std::string_view version);
bool read_install_at_launch(const std::filesystem::path& data_dir);
// Replace a settings file in one step; "settings" when that fails (the old file stays).
std::expected<void, model::UpdateError> write_channel(const std::filesystem::path& data_dir,
                                                      model::UpdateChannel channel);
std::expected<void, model::UpdateError> write_install_at_launch(const std::filesystem::path& data_dir, bool enabled);

// ---- The operations that move an update through its phases (the caller holds the busy lock) ----

// Asks the feed; its failures are recorded as "check" in the status.
boost::asio::awaitable<model::UpdateStatus> check(Updates updates, std::chrono::milliseconds timeout);
// Fetches and keeps the package of the held update; "missing" without one. A failed transfer is
// recorded as "download".
boost::asio::awaitable<std::expected<model::UpdateStatus, model::UpdateError>> download(Updates updates);
// Installs the package and has the application restart; "busy" while a git write holds the write
// gate, "missing" without a package. A failed installation is recorded as "install".
boost::asio::awaitable<std::expected<model::UpdateStatus, model::UpdateError>> install(Updates updates);

// ---- The settings changes of the front end ----

// Writes the channel, then resets the cycle to "idle" (dropping the held update and package) and
// publishes; "settings" when the file cannot be written. The caller holds the busy lock.
std::expected<model::UpdateStatus, model::UpdateError> change_channel(const Updates& updates,
                                                                      model::UpdateChannel channel);
// Writes the launch flag, then publishes it; "settings" when the file cannot be written.
std::expected<model::UpdateStatus, model::UpdateError> change_install_at_launch(const Updates& updates, bool enabled);

}  // namespace host::updater
