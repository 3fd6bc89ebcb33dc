/*
 * Keeps a process-wide list of leases, each pairing an id with a runtime, guarded by one mutex.
 * current answers the runtime of the newest lease still held. Ids start at 1, so 0 can mark a
 * default or moved-from lease, which release passes over.
 */
#include "git/blocking.hpp"

#include <mutex>

namespace git::blocking {

namespace {

struct Held {
  std::uint64_t id;
  runtime::Runtime* runtime;
};

std::mutex leases_mutex;
std::uint64_t last_id = 0;
// Oldest first; the last one serves.
std::vector<Held> leases;

void release(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(leases_mutex);
  std::erase_if(leases, [id](const Held& held) { return held.id == id; });
}

}  // namespace

Lease::Lease(runtime::Runtime& runtime) {
  std::lock_guard lock(leases_mutex);
  id_ = ++last_id;
  leases.push_back(Held{id_, &runtime});
}

// Drops this lease's own entry before taking over other's id; other is left at 0, so its
// destructor releases nothing.
Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Lease::~Lease() { release(id_); }

Lease use(runtime::Runtime& runtime) { return Lease(runtime); }

runtime::Runtime* current() {
  std::lock_guard lock(leases_mutex);
  return leases.empty() ? nullptr : leases.back().runtime;
}

runtime::TaskFailed no_pool() { return runtime::TaskFailed{"no blocking pool was handed to the git layer"}; }

}  // namespace git::blocking
