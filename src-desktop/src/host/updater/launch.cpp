/*
 * Runs the launch update. start spawns launch_task, which awaits startup and then settles unless
 * an installation is under way. startup checks the user's choice and whether the bundle can be
 * replaced, takes the busy lock, checks the feed, and then waits for a separately spawned download
 * no longer than what is left of the launch budget: a package ready in time is installed,
 * otherwise the launch is settled early and the download is awaited to its end while the lock is
 * still held.
 */
#include "host/updater/launch.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include "host/updater/state.hpp"
#include "os/log.hpp"
#include "runtime/runtime.hpp"

namespace host::updater {

namespace {

using DownloadOutcome = std::expected<model::UpdateStatus, model::UpdateError>;

// The download's outcome goes through the one-shot channel, so the waiting side can time out while
// the download task keeps running.
boost::asio::awaitable<void> download_into(Updates updates, runtime::Oneshot<DownloadOutcome>::Sender sender) {
  auto fetching = download(std::move(updates));
  auto fetched = co_await std::move(fetching);
  sender.send(std::move(fetched));
}

boost::asio::awaitable<void> launch_task(Updates updates) {
  auto sequence = startup(updates);
  co_await std::move(sequence);
  // Settling is skipped while installing, since the restart ends the process.
  if (updates.snapshot().phase != model::UpdatePhase::installing) updates.settle();
}

}  // namespace

bool bundle_replaceable(const std::filesystem::path& executable) {
  if (executable.empty() || !executable.has_parent_path()) return false;
  const auto folder = executable.parent_path();
  if (::access(executable.c_str(), W_OK) != 0 || ::access(folder.c_str(), W_OK) != 0) return false;
  struct statvfs mount{};
  if (::statvfs(folder.c_str(), &mount) != 0) return false;
  return (mount.f_flag & ST_RDONLY) == 0;
}

boost::asio::awaitable<void> startup(Updates updates) {
  auto& shared = Access::of(updates);
  const auto status = updates.snapshot();
  if (!status.enabled || !status.install_at_launch) co_return;
  if (!bundle_replaceable(shared.options.facility.executable)) {
    os::logger("host::updater")->info("startup update: the bundle cannot be replaced without a prompt");
    co_return;
  }
  // The lock lives in the coroutine's frame, so it is held until startup returns, a late download
  // included; a busy lock means no launch update.
  auto busy = updates.try_busy();
  if (!busy) co_return;
  const auto began = std::chrono::steady_clock::now();
  const auto& timings = updates.timings();

  auto checking = check(updates, timings.launch_check);
  const auto checked = co_await std::move(checking);
  if (checked.phase != model::UpdatePhase::available) co_return;

  const auto now = std::chrono::steady_clock::now();
  const auto spent = now > began ? now - began : std::chrono::steady_clock::duration::zero();
  // What the check spent is taken from the budget: a 10 s budget and a 4 s check leave 6 s; a 12 s
  // check leaves zero.
  const auto rest = spent >= timings.launch_budget ? std::chrono::steady_clock::duration::zero()
                                                   : timings.launch_budget - spent;
  // The download runs as a task of its own, so that the deadline can pass without cancelling it.
  auto [sender, receiver] = runtime::make_oneshot<DownloadOutcome>();
  shared.runtime.spawn(download_into(updates, std::move(sender)));
  auto waiting = runtime::timeout(receiver.receive(), rest);
  auto in_time = co_await std::move(waiting);
  if (in_time) {
    // Installation needs all of it: the wait ended in time, the channel delivered an outcome, that
    // outcome is a status and its phase is ready.
    if (*in_time && **in_time && (**in_time)->phase == model::UpdatePhase::ready) {
      auto installing = install(updates);
      co_await std::move(installing);
    }
    co_return;
  }
  // Past the budget the main window may show; the download goes on under the busy lock.
  updates.settle();
  auto late = receiver.receive();
  co_await std::move(late);
}

void start(const Updates& updates) { Access::of(updates).runtime.spawn(launch_task(updates)); }

}  // namespace host::updater
