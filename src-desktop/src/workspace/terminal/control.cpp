/*
 * Provides two hand-offs between threads. The first is a one-shot reply: `make_reply` shares one
 * `ReplyState` between a sender and a receiver. `send` stores the result and then closes, and
 * closing, also done on destruction, wakes the waiter. The second is a bounded control channel:
 * `ControlState` holds the queue, a count of live senders and an eventfd. Each send, and the
 * release of the last sender, writes to the eventfd so the receiving thread can poll `wake_fd`,
 * call `clear_wake` and then drain with `try_receive` until it gets `Empty` or `Disconnected`.
 */
#include "workspace/terminal/control.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>

#include "os/fd.hpp"

namespace workspace::terminal {

namespace detail {

struct ReplyState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ControlResult> result;
  bool closed = false;
};

struct ControlState {
  std::mutex mutex;
  std::deque<Control> queue;
  std::size_t senders = 0;
  bool receiver_open = true;
  os::Fd wake;

  void signal() const {
    const std::uint64_t one = 1;
    // The eventfd is non-blocking, so a write that would overflow its counter fails at once; the
    // counter is then nonzero and a wake is already pending, so the failure is ignored.
    [[maybe_unused]] auto ignored = ::write(wake.get(), &one, sizeof one);
  }
};

}  // namespace detail

// ---- Replies ------------------------------------------------------------------------------------

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    // The old state is closed first, so its receiver is woken instead of waiting for a reply that
    // can no longer come.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

ReplySender::~ReplySender() { close(); }

void ReplySender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // `closed` is set under the mutex so the waiter's predicate cannot miss it; the notify follows
    // once the lock is let go.
    state_->closed = true;
  }
  state_->changed.notify_all();
  state_.reset();
}

void ReplySender::send(ControlResult result) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // The result is stored before `close` marks the reply closed, so a waiter woken by `closed`
    // always finds it. A second `send` finds `state_` empty and does nothing.
    state_->result = std::move(result);
  }
  close();
}

std::optional<ControlResult> ReplyReceiver::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  // The predicate guards against spurious wakeups. The answer is none when the deadline passes
  // first or the sender closed without sending.
  state_->changed.wait_until(lock, deadline, [&] { return state_->closed; });
  return state_->result;
}

std::pair<ReplySender, ReplyReceiver> make_reply() {
  auto state = std::make_shared<detail::ReplyState>();
  return {ReplySender(state), ReplyReceiver(state)};
}

// ---- The channel --------------------------------------------------------------------------------

ControlSender::ControlSender(std::shared_ptr<detail::ControlState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

ControlSender::ControlSender(const ControlSender& other) : state_(other.state_) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

ControlSender& ControlSender::operator=(ControlSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ControlSender::~ControlSender() { release(); }

void ControlSender::release() noexcept {
  if (!state_) return;
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  // The thread learns at once that the session has left the registry.
  if (last) state_->signal();
  state_.reset();
}

SendOutcome ControlSender::try_send(Control message) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_open) return SendOutcome::closed;
    // The message is taken by value, so when the answer is closed or full it is destroyed on
    // return instead of queued.
    if (state_->queue.size() >= control_capacity) return SendOutcome::full;
    state_->queue.push_back(std::move(message));
  }
  // The signal is sent outside the lock, so the receiving thread can wake and take the lock
  // without waiting.
  state_->signal();
  return SendOutcome::sent;
}

ControlReceiver::~ControlReceiver() {
  if (!state_) return;
  std::deque<Control> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_open = false;
    // After this, every `try_send` answers closed.
    dropped.swap(state_->queue);
  }
  // Their reply slots close here, outside the channel's lock.
}

ControlReceiver::Received ControlReceiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (!state_->queue.empty()) {
    Control next = std::move(state_->queue.front());
    state_->queue.pop_front();
    return next;
  }
  // The queue is drained before `Disconnected` is answered, so messages sent before the last
  // sender left are still received.
  if (state_->senders == 0) return Disconnected{};
  return Empty{};
}

bool ControlReceiver::pending() const {
  std::lock_guard lock(state_->mutex);
  return !state_->queue.empty();
}

int ControlReceiver::wake_fd() const { return state_->wake.get(); }

void ControlReceiver::clear_wake() const {
  std::uint64_t count = 0;
  // Reading resets the eventfd counter to zero. When no wake is pending the non-blocking read
  // fails and is ignored. Clearing before draining means a message sent during the drain signals
  // again and is not missed.
  [[maybe_unused]] auto ignored = ::read(state_->wake.get(), &count, sizeof count);
}

std::optional<std::pair<ControlSender, ControlReceiver>> make_control_channel() {
  auto state = std::make_shared<detail::ControlState>();
  state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Without the eventfd there is no way to wake the receiver, so no channel is made.
  if (!state->wake) return std::nullopt;
  return std::pair{ControlSender(state), ControlReceiver(state)};
}

}  // namespace workspace::terminal
