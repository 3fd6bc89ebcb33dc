#pragma once

// A value behind a mutex that remembers a holder that failed. C++ mutexes do not record that a
// holder left by an exception, so the value it was changing may be half-done; Guarded marks itself
// broken then, and later lockers are refused with `Poisoned` (which the commands report with
// "poisoned lock: another task failed inside") unless they take the lock over on purpose.
//
// `Guarded<>` guards no value of its own: a process-wide lock around a file that several writers
// change, which must not be changed again after a writer failed halfway.
//
// It sits in the base area so that every area (the terminal registry and its output buffers, the
// settings files, the run profiles, the commands) tells a broken lock apart in the same way.

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

// The refusal of a lock whose previous holder failed while holding it.
struct Poisoned {
  std::string message() const { return "poisoned lock: another task failed inside"; }
};

template <class T = std::monostate>
class Guarded {
 public:
  // Access to the value while the mutex is held. Leaving the holder's scope by an exception marks
  // the Guarded broken.
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), hold_(std::move(other.hold_)), exceptions_(other.exceptions_) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_)
        owner_->poisoned_.store(true, std::memory_order_relaxed);
    }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class Guarded;
    Lock(Guarded& owner, std::unique_lock<std::mutex> hold)
        : owner_(&owner), hold_(std::move(hold)), exceptions_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> hold_;
    int exceptions_;
  };

  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The lock, or Poisoned (the mutex is then released again at once).
  std::expected<Lock, Poisoned> lock() {
    std::unique_lock hold(mutex_);
    if (poisoned_.load(std::memory_order_relaxed)) return std::unexpected(Poisoned{});
    return Lock(*this, std::move(hold));
  }

  // The lock when it is free and not broken; none otherwise, at once (never waits).
  std::optional<Lock> try_lock() {
    std::unique_lock hold(mutex_, std::try_to_lock);
    if (!hold.owns_lock() || poisoned_.load(std::memory_order_relaxed)) return std::nullopt;
    return Lock(*this, std::move(hold));
  }

  // The lock even when it is broken: for clean-ups that must happen whatever a failed holder left.
  Lock lock_anyway() { return Lock(*this, std::unique_lock(mutex_)); }

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_ = false;
  T value_;
};

}  // namespace base
