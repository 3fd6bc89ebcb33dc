#pragma once

// The inside of the update service, shared by its operations: the status with the held update
// and package under the status lock, the busy lock and the settled mark. Only the updater's own
// units include this.

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "host/updater/updates.hpp"
#include "model/host_service.hpp"
#include "runtime/sync.hpp"

namespace host::updater {

struct Pending {
  model::UpdateStatus status;
  std::optional<FeedUpdate> update;  // found by the last check
  std::optional<std::string> bytes;  // its verified package; present exactly while "ready"
};

// Drops the held update and package with everything the status says of them.
inline void forget_update(Pending& pending) {
  auto& status = pending.status;
  status.update.reset();
  status.error.reset();
  status.downloaded_bytes = 0;
  status.total_bytes.reset();
  pending.update.reset();
  pending.bytes.reset();
}

struct Updates::Shared {
  Shared(runtime::Runtime& runtime, std::filesystem::path data_dir, UpdatesOptions options)
      : runtime(runtime), data_dir(std::move(data_dir)), options(std::move(options)), facility(this->options.facility) {}

  runtime::Runtime& runtime;
  std::filesystem::path data_dir;
  UpdatesOptions options;
  Facility facility;
  runtime::Watch<bool> settled{false};
  mutable std::mutex lock;  // the status lock
  Pending pending;
  runtime::AsyncMutex busy;
};

struct Access {
  static Updates::Shared& of(const Updates& updates) { return *updates.shared_; }

  // Changes the held state under the status lock, raises the revision, sends the copy and answers
  // it, all before the lock is let go.
  template <class Change>
  static model::UpdateStatus publish(Updates::Shared& shared, Change&& change) {
    const std::lock_guard hold(shared.lock);
    change(shared.pending);
    ++shared.pending.status.revision;
    model::UpdateStatus copy = shared.pending.status;
    if (shared.options.emit) shared.options.emit(copy);
    return copy;
  }
};

}  // namespace host::updater
