#pragma once

// Async locks, a counting semaphore, notify, oneshot and watch for coroutines.
//
// Common rules:
// - Every wait may be awaited from a coroutine on any executor, and the waiter is always resumed
//   through its own executor (a strand stays a strand), never inline on the thread that released
//   the lock or sent the value.
// - Waits are granted in arrival order. A lock handed to the next waiter stays taken in between,
//   so a newcomer (or a try_*) cannot barge in ahead of the queue.
// - Every wait is safe to cancel with Asio's per-operation cancellation (a time-out, a parallel
//   group, a bound cancellation slot): a queued waiter that gives up leaves the queue and throws
//   `boost::system::system_error` with `operation_aborted`; a waiter that had already been handed
//   the lock but gives up before it resumed hands it on. A waiter that gives up never holds the
//   lock, the permit or a notification.
// - Guards and permits are movable RAII handles; they keep the lock's state alive, so a guard may
//   outlive the lock object it came from.
// - A task still queued when its executor's context is destroyed is dropped from the queue then.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace runtime {

namespace detail {

class PermitCore;
class NotifyCore;
class VersionCore;

// A number of permits taken from a PermitCore, given back when destroyed. Base of every guard.
class Lease {
 public:
  Lease() noexcept = default;
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  // True while this handle holds what it was granted (false when empty or moved from).
  explicit operator bool() const noexcept { return core_ != nullptr; }

 private:
  friend class PermitCore;
  Lease(std::shared_ptr<PermitCore> core, std::size_t count) noexcept;

  std::shared_ptr<PermitCore> core_;
  std::size_t count_ = 0;
};

// Wakes the waiters whose last seen version is below the current one (the core of Watch).
class VersionGate {
 public:
  VersionGate();
  // Raises the version to `version` (never lowers it) and wakes every waiter that saw less.
  void advance(std::uint64_t version);
  // Completes once the version is above `seen`.
  boost::asio::awaitable<void> wait_past(std::uint64_t seen);

 private:
  std::shared_ptr<VersionCore> core_;
};

}  // namespace detail

// Mutual exclusion across waits, strictly first come, first served.
class AsyncMutex {
 public:
  class Guard : public detail::Lease {
   public:
    Guard() noexcept = default;

   private:
    friend class detail::PermitCore;
    explicit Guard(detail::Lease lease) noexcept : Lease(std::move(lease)) {}
  };

  AsyncMutex();

  boost::asio::awaitable<Guard> lock();
  // Takes the lock only if it is free and nobody waits for it.
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<detail::PermitCore> core_;
};

// Shared/exclusive lock, fair in arrival order: a waiting writer holds back the readers that come
// after it, so writers are never starved by a stream of readers.
class AsyncRwLock {
 public:
  class ReadGuard : public detail::Lease {
   public:
    ReadGuard() noexcept = default;

   private:
    friend class detail::PermitCore;
    explicit ReadGuard(detail::Lease lease) noexcept : Lease(std::move(lease)) {}
  };
  class WriteGuard : public detail::Lease {
   public:
    WriteGuard() noexcept = default;

   private:
    friend class detail::PermitCore;
    explicit WriteGuard(detail::Lease lease) noexcept : Lease(std::move(lease)) {}
  };

  static constexpr std::size_t default_max_readers = 536'870'911;

  // At most `max_readers` shared holders at once (at least 1).
  explicit AsyncRwLock(std::size_t max_readers = default_max_readers);

  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();
  // Succeed only when the lock can be granted at once and nobody waits.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  std::size_t max_readers_;
  std::shared_ptr<detail::PermitCore> core_;
};

// Counting semaphore, first come, first served.
class Semaphore {
 public:
  class Permit : public detail::Lease {
   public:
    Permit() noexcept = default;

   private:
    friend class detail::PermitCore;
    explicit Permit(detail::Lease lease) noexcept : Lease(std::move(lease)) {}
  };

  explicit Semaphore(std::size_t permits);

  boost::asio::awaitable<Permit> acquire();
  // Takes a permit only if one is free and nobody waits.
  std::optional<Permit> try_acquire();
  std::size_t available() const;

 private:
  std::shared_ptr<detail::PermitCore> core_;
};

// Wake-up signal between tasks.
// - notify_one() wakes the longest waiting task, or, when none waits, keeps one permit (never
//   more) that the next notified() consumes at once. A waiter that was woken by notify_one() but
//   gives up before it resumed passes the wake-up on.
// - notify_waiters() wakes every task waiting at that moment and keeps nothing. A task that checks
//   a condition and then awaits notified() can miss a notify_waiters() that falls in between; use
//   notify_one() (or a Watch) for such hand-offs.
class Notify {
 public:
  Notify();

  void notify_one();
  void notify_waiters();
  boost::asio::awaitable<void> notified();

 private:
  std::shared_ptr<detail::NotifyCore> core_;
};

// The error of a oneshot receive whose sender went away without sending (or whose value was
// already taken).
struct Closed {
  std::string_view message() const noexcept { return "the sender was dropped without sending a value"; }
};

// A single value from one task to another: `auto [tx, rx] = make_oneshot<T>();`.
// - Sender::send(value) delivers the value; false when the receiver is gone or a value was already
//   sent (the value is then dropped). Dropping an unsent Sender closes the channel.
// - Receiver::receive() waits for the value, or answers Closed when the sender went away without
//   sending. Cancelling receive() loses nothing: the value waits for the next receive().
template <class T>
class Oneshot {
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;
    bool receiver_gone = false;
    Notify ready;
  };

 public:
  class Sender {
   public:
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { close(); }

    bool send(T value) {
      if (!state_) return false;
      auto state = std::move(state_);
      {
        std::lock_guard lock(state->mutex);
        state->sender_done = true;
        if (state->receiver_gone) return false;
        state->value.emplace(std::move(value));
      }
      state->ready.notify_one();
      return true;
    }

   private:
    friend class Oneshot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void close() {
      if (!state_) return;
      auto state = std::move(state_);
      {
        std::lock_guard lock(state->mutex);
        state->sender_done = true;
      }
      state->ready.notify_one();
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        leave();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { leave(); }

    boost::asio::awaitable<std::expected<T, Closed>> receive() { return receive_from(state_); }

   private:
    friend class Oneshot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    static boost::asio::awaitable<std::expected<T, Closed>> receive_from(std::shared_ptr<State> state) {
      if (!state) co_return std::unexpected(Closed{});
      for (;;) {
        {
          std::lock_guard lock(state->mutex);
          if (state->value) {
            std::expected<T, Closed> out(std::move(*state->value));
            state->value.reset();
            co_return out;
          }
          if (state->sender_done) co_return std::unexpected(Closed{});
        }
        co_await state->ready.notified();
      }
    }

    void leave() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->value.reset();
    }

    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

template <class T>
std::pair<typename Oneshot<T>::Sender, typename Oneshot<T>::Receiver> make_oneshot() {
  return Oneshot<T>::make();
}

// A current value that tasks can read at any time and wait on for changes. Copies of a Watch
// share the value. Each set() starts a new version; a Receiver remembers the last version it has
// seen and changed() completes once a newer one exists, answering the latest value (intermediate
// values may be skipped).
template <class T>
class Watch {
  struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    mutable std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    detail::VersionGate gate;
  };

 public:
  class Receiver {
   public:
    // The latest value, which now counts as seen.
    T get() {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      return state_->value;
    }
    // Whether a value newer than the last one seen exists.
    bool has_changed() const {
      std::lock_guard lock(state_->mutex);
      return state_->version > seen_;
    }
    // Waits for a version newer than the last one seen and answers the latest value, which now
    // counts as seen. The receiver must stay alive while this is awaited.
    boost::asio::awaitable<T> changed() {
      co_await state_->gate.wait_past(seen_);
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      co_return state_->value;
    }

   private:
    friend class Watch;
    Receiver(std::shared_ptr<State> state, std::uint64_t seen) : state_(std::move(state)), seen_(seen) {}

    std::shared_ptr<State> state_;
    std::uint64_t seen_;
  };

  explicit Watch(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  void set(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    state_->gate.advance(++state_->version);
  }
  // A receiver that has seen the current value.
  Receiver subscribe() const {
    std::lock_guard lock(state_->mutex);
    return Receiver(state_, state_->version);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace runtime
