// The three operations that move an update through its phases: check, download, install. Each
// change of the status is one publication; a failure of the facility is recorded only as the code
// of the step ("check", "download", "install") and its reason is dropped.

#include <utility>

#include "git/locks.hpp"
#include "host/updater/state.hpp"
#include "host/updater/updates.hpp"
#include "runtime/runtime.hpp"

namespace host::updater {

namespace {

using model::UpdatePhase;

// The phase the held state stands at when an operation ends without a new one.
UpdatePhase resting_phase(const Pending& pending) {
  // A held package outranks the held update: with both the phase is ready, with only the update it
  // is available, with neither it is idle. After a failed check, the phase goes back to what the
  // held state shows.
  if (pending.bytes) return UpdatePhase::ready;
  if (pending.update) return UpdatePhase::available;
  return UpdatePhase::idle;
}

using CheckOutcome = std::expected<std::optional<FeedUpdate>, FacilityError>;

void apply_check(Pending& pending, const CheckOutcome& outcome, bool was_ready) {
  auto& status = pending.status;
  // The request failed. A check started from ready published no "checking", so it returns to ready
  // without an error; any other check gets the resting phase and "check".
  if (!outcome) {
    status.phase = resting_phase(pending);
    if (!was_ready) status.error = model::UpdateError::check;
    return;
  }
  // The feed has nothing newer, so any held update and package are dropped, a ready package too.
  if (!*outcome) {
    forget_update(pending);
    status.phase = UpdatePhase::current;
    return;
  }
  const FeedUpdate& found = **outcome;
  // The feed names the version whose package is already held, so the package stays and no new
  // download is needed.
  if (pending.bytes && pending.update && pending.update->version == found.version) {
    status.phase = UpdatePhase::ready;
    return;
  }
  // A new or different version replaces the held update, and any package of the old one is dropped
  // with its progress.
  status.phase = UpdatePhase::available;
  status.update = model::UpdateInfo{found.version, found.notes};
  status.error.reset();
  status.downloaded_bytes = 0;
  status.total_bytes.reset();
  pending.update = found;
  pending.bytes.reset();
}

// Counts the bytes of a download and publishes them at most once every `every`, the first piece
// always. Called from the blocking pool.
class ProgressPublisher {
 public:
  ProgressPublisher(Updates::Shared& shared, std::chrono::milliseconds every) : shared_(shared), every_(every) {}

  void operator()(std::size_t bytes, std::optional<std::uint64_t> announced) {
    received_ += bytes;
    const auto now = std::chrono::steady_clock::now();
    // Pieces within `every` of the last publication only add to the count. With 100 ms, pieces at
    // 0, 40 and 120 ms publish at 0 and 120, and the second publication includes the 40 ms bytes.
    // A clock reading before the last one is skipped the same way.
    if (last_ && (now < *last_ || now - *last_ < every_)) return;
    Access::publish(shared_, [&](Pending& pending) {
      pending.status.total_bytes = announced;
      pending.status.downloaded_bytes = received_;
    });
    last_ = now;
  }

 private:
  Updates::Shared& shared_;
  std::chrono::milliseconds every_;
  std::optional<std::chrono::steady_clock::time_point> last_;  // none before the first piece
  std::uint64_t received_ = 0;
};

}  // namespace

boost::asio::awaitable<model::UpdateStatus> check(Updates updates, std::chrono::milliseconds timeout) {
  auto& shared = Access::of(updates);
  const auto before = updates.snapshot();
  const bool was_ready = before.phase == UpdatePhase::ready;
  // A check from ready publishes nothing until its result, so the ready status stays while it
  // runs.
  if (!was_ready) {
    Access::publish(shared, [](Pending& pending) {
      pending.status.phase = UpdatePhase::checking;
      pending.status.error.reset();
    });
  }
  const auto address = endpoint(shared.options.feed, before.channel == model::UpdateChannel::nightly);
  auto asking = shared.runtime.spawn_blocking(
      [&facility = shared.facility, address, timeout] { return facility.check(address, timeout); });
  auto asked = co_await std::move(asking);
  // A task that gave no result counts as a failed request.
  CheckOutcome outcome = asked ? std::move(*asked)
                               : CheckOutcome(std::unexpected(FacilityError{FacilityError::Kind::request, "no task"}));
  co_return Access::publish(shared, [&](Pending& pending) { apply_check(pending, outcome, was_ready); });
}

boost::asio::awaitable<std::expected<model::UpdateStatus, model::UpdateError>> download(Updates updates) {
  auto& shared = Access::of(updates);
  // A package is already held, so nothing is fetched or published.
  if (updates.snapshot().phase == UpdatePhase::ready) co_return updates.snapshot();
  std::optional<FeedUpdate> held;
  {
    const std::lock_guard hold(shared.lock);
    // The download works on a copy taken under the status lock, and the download timeout is set on
    // that copy.
    held = shared.pending.update;
  }
  if (!held) co_return std::unexpected(model::UpdateError::missing);
  held->download_timeout = shared.options.timings.download;

  Access::publish(shared, [](Pending& pending) {
    pending.status.phase = UpdatePhase::downloading;
    pending.status.total_bytes.reset();
    pending.status.downloaded_bytes = 0;
    pending.status.error.reset();
  });
  auto fetching = shared.runtime.spawn_blocking([&shared, update = std::move(*held)] {
    ProgressPublisher progress(shared, shared.options.timings.progress_every);
    return shared.facility.download(update, std::ref(progress));
  });
  auto fetched = co_await std::move(fetching);
  co_return Access::publish(shared, [&](Pending& pending) {
    // The outer value says the task ran, the inner one that the transfer succeeded. On success the
    // count becomes the package's size, since the last pieces may not have been published.
    if (fetched && *fetched) {
      pending.status.downloaded_bytes = (*fetched)->size();
      pending.status.phase = UpdatePhase::ready;
      pending.bytes = std::move(**fetched);
    } else {
      pending.status.phase = UpdatePhase::available;
      pending.status.error = model::UpdateError::download;
    }
  });
}

boost::asio::awaitable<std::expected<model::UpdateStatus, model::UpdateError>> install(Updates updates) {
  auto& shared = Access::of(updates);
  // No git write may run while the executable is replaced, and none may start.
  auto gate = git::WRITE_GATE.try_write();
  // try_write does not wait, so a git write in progress refuses the install at once.
  if (!gate) co_return std::unexpected(model::UpdateError::busy);
  std::optional<std::string> bytes;
  {
    const std::lock_guard hold(shared.lock);
    if (!shared.pending.update || !shared.pending.bytes) co_return std::unexpected(model::UpdateError::missing);
    // The package leaves the held state during the install; the reset is needed because a
    // moved-from optional still holds a value.
    bytes = std::move(shared.pending.bytes);
    shared.pending.bytes.reset();
  }
  Access::publish(shared, [](Pending& pending) {
    pending.status.phase = UpdatePhase::installing;
    pending.status.error.reset();
  });
  // The task hands the package back with the result, so a failed install can restore it.
  auto installing = shared.runtime.spawn_blocking([&facility = shared.facility, package = std::move(*bytes)]() mutable {
    const bool done = facility.install(package).has_value();
    return std::pair<std::string, bool>(std::move(package), done);
  });
  auto installed = co_await std::move(installing);
  // On success nothing is published; the answer is the current status, still "installing".
  if (installed && installed->second) {
    if (shared.options.after_install) shared.options.after_install();
    co_return updates.snapshot();
  }
  co_return Access::publish(shared, [&](Pending& pending) {
    // A failed install puts the package back and returns to ready; when the task gave no result,
    // the package is gone and the phase is available.
    if (installed) pending.bytes = std::move(installed->first);
    pending.status.phase = pending.bytes ? UpdatePhase::ready : UpdatePhase::available;
    pending.status.error = model::UpdateError::install;
  });
}

}  // namespace host::updater
