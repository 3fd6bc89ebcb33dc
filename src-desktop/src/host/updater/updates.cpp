/*
 * Builds the update service and serves its simple reads and settings. `open` fills in the running
 * version, decides once whether updates are enabled, and starts the status from the two settings
 * files. The other members read the shared state, and the snapshot is taken under the status lock.
 * A missing or invalid settings file is read as its default, and a file is replaced in one write.
 * A setting change is published only after its file has been written. `endpoint` builds the feed
 * address that the check asks.
 */
#include "host/updater/updates.hpp"

#include "host/updater/minisign.hpp"
#include "host/updater/state.hpp"
#include "model/json/codec.hpp"
#include "os/files.hpp"

namespace host::updater {

namespace {

// Updates are enabled only with a non-empty official identifier equal to this process's, a feed,
// and a public key that parses; two empty identifiers do not match.
bool updates_possible(std::string_view identifier, const UpdatesOptions& options) {
  return !options.official_identifier.empty() && identifier == options.official_identifier && !options.feed.empty() &&
         minisign::read_public_key(options.facility.public_key).has_value();
}

// Replaces a settings file in one step; its old content stays when anything fails.
std::expected<void, model::UpdateError> write_setting(const std::filesystem::path& file, std::string_view text) {
  if (!os::write_atomic(file, text)) return std::unexpected(model::UpdateError::settings);
  return {};
}

}  // namespace

Updates Updates::open(const std::filesystem::path& data_dir, std::string version, std::string_view identifier,
                      runtime::Runtime& runtime, UpdatesOptions options) {
  // The running version goes into the facility options before they are checked and moved into the
  // shared state.
  options.facility.current_version = version;
  const bool enabled = updates_possible(identifier, options);
  auto shared = std::make_shared<Shared>(runtime, data_dir, std::move(options));
  shared->pending.status = model::UpdateStatus{
      .revision = 0,
      .enabled = enabled,
      .channel = read_channel(data_dir, version),
      .install_at_launch = read_install_at_launch(data_dir),
      .current_version = std::move(version),
  };
  return Updates(std::move(shared));
}

model::UpdateStatus Updates::snapshot() const {
  const std::lock_guard hold(shared_->lock);
  return shared_->pending.status;
}

const std::filesystem::path& Updates::data_dir() const { return shared_->data_dir; }
const Timings& Updates::timings() const { return shared_->options.timings; }

std::optional<runtime::AsyncMutex::Guard> Updates::try_busy() const { return shared_->busy.try_lock(); }

void Updates::settle() const {
  // Only the first call sets the mark; later calls leave it as it is.
  if (!shared_->settled.get()) shared_->settled.set(true);
}

bool Updates::settled() const { return shared_->settled.get(); }

boost::asio::awaitable<void> Updates::startup_settled() const {
  auto receiver = shared_->settled.subscribe();
  // The mark is read again after every change, so this returns at once when already settled and
  // waits again on a change that leaves it false.
  while (!receiver.get()) {
    co_await receiver.changed();
  }
}

std::string endpoint(std::string_view feed, bool nightly) {
  std::string address(feed);
  while (!address.empty() && address.back() == '/') address.pop_back();
  address += "/vantrel/{{target}}-{{arch}}/{{current_version}}";
  if (nightly) address += "?channel=nightly";
  return address;
}

model::UpdateChannel read_channel(const std::filesystem::path& data_dir, std::string_view version) {
  // The fallback follows the version: "1.4.0-nightly.3" gives nightly, "1.4.0" gives stable.
  const auto fallback =
      version.find("-nightly.") != std::string_view::npos ? model::UpdateChannel::nightly : model::UpdateChannel::stable;
  const auto text = os::read_file(data_dir / channel_file);
  // A missing or unreadable file and text that is no channel all give the fallback.
  if (!text || !*text) return fallback;
  return model::read_update_channel(**text).value_or(fallback);
}

bool read_install_at_launch(const std::filesystem::path& data_dir) {
  const auto text = os::read_file(data_dir / at_launch_file);
  // The same rule as for the channel, with on as the default.
  if (!text || !*text) return true;
  return json::read<bool>(**text).value_or(true);
}

std::expected<void, model::UpdateError> write_channel(const std::filesystem::path& data_dir,
                                                      model::UpdateChannel channel) {
  return write_setting(data_dir / channel_file, model::to_json(channel));
}

std::expected<void, model::UpdateError> write_install_at_launch(const std::filesystem::path& data_dir, bool enabled) {
  return write_setting(data_dir / at_launch_file, enabled ? "true" : "false");
}

std::expected<model::UpdateStatus, model::UpdateError> change_channel(const Updates& updates,
                                                                      model::UpdateChannel channel) {
  // The file is written first; when that fails nothing is published and the revision stays.
  if (auto written = write_channel(updates.data_dir(), channel); !written) return std::unexpected(written.error());
  return Access::publish(Access::of(updates), [channel](Pending& pending) {
    // The held update and package came from the old channel's feed, so they are dropped.
    forget_update(pending);
    pending.status.channel = channel;
    pending.status.phase = model::UpdatePhase::idle;
  });
}

std::expected<model::UpdateStatus, model::UpdateError> change_install_at_launch(const Updates& updates, bool enabled) {
  if (auto written = write_install_at_launch(updates.data_dir(), enabled); !written)
    return std::unexpected(written.error());
  return Access::publish(Access::of(updates),
                         [enabled](Pending& pending) { pending.status.install_at_launch = enabled; });
}

}  // namespace host::updater
