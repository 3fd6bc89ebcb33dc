#pragma once

// A value behind its own plain mutex, for state that tasks share but change only in short steps:
// every access is one call that takes the lock, runs, and lets go, so no caller can hold it across
// a wait. Unlike commands::Guarded, a holder that failed leaves the lock usable: the values kept
// here (a turn's id, a flag, a table of waiting requests) are replaced whole, never half-changed.

#include <mutex>
#include <utility>

namespace runtime {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  // Runs `f` on the value with the lock held; `f` must not wait.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Takes the value out, leaving a default one.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace runtime
