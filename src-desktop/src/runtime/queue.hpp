#pragma once

// An unbounded queue from any number of senders to one receiver, for streams that must never make
// their producer wait (an agent's output, a reader task's lines).
//
//   auto [tx, rx] = runtime::make_queue<Line>();
//   tx.send(line);                                   // never waits; false once the receiver is gone
//   tx.send_all(lines);                              // several at once, in order, one wake-up
//   std::optional<Line> next = co_await rx.receive(); // empty once every sender is gone and drained
//
// Unlike an Asio channel, the end of the stream is the drop of the last Sender: everything sent
// before it is still received, so a stream never loses its tail to a close. Senders are copyable
// (each copy counts); the Receiver is move-only. Dropping the Receiver makes later sends fail and
// drops what was buffered.
//
// receive() may be cancelled (a time-out): nothing is lost, the next receive() gets the item.
// One task receives at a time.
//
// Cost: a stream of many small items is the common load, so a send wakes the receiver only when
// it is waiting, and the receiver takes everything queued under one lock and hands it out from a
// buffer of its own. The two buffers are swapped rather than freed, so a steady stream allocates
// nothing for the queue itself (a buffer a burst made large is let go).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "runtime/sync.hpp"

namespace runtime {

namespace detail {

template <class T>
struct QueueCore {
  std::mutex mutex;
  std::vector<T> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
  // Set by a receive that found nothing and is about to wait; the next send clears it and wakes it.
  bool receiver_waits = false;
  Notify ready;  // one permit per wake-up; notify_one keeps it when nobody waits
};

}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) { attach(); }
  QueueSender(const QueueSender& other) : core_(other.core_) { attach(); }
  QueueSender(QueueSender&& other) noexcept : core_(std::move(other.core_)) {}
  QueueSender& operator=(const QueueSender& other) {
    if (this != &other) {
      QueueSender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      detach();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~QueueSender() { detach(); }

  // Queues the item; false (the item dropped) when the receiver is gone or this sender was reset.
  bool send(T item) const {
    if (!core_) return false;
    bool wake = false;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->receiver_gone) return false;
      core_->items.push_back(std::move(item));
      wake = std::exchange(core_->receiver_waits, false);
    }
    if (wake) core_->ready.notify_one();
    return true;
  }

  // Queues every item of `items` in order (moved out of the span), as one send: no other sender's
  // item comes between them. False (all dropped) as for send(); an empty span only reports that.
  bool send_all(std::span<T> items) const {
    if (!core_) return false;
    bool wake = false;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->receiver_gone) return false;
      if (items.empty()) return true;
      core_->items.insert(core_->items.end(), std::make_move_iterator(items.begin()),
                          std::make_move_iterator(items.end()));
      wake = std::exchange(core_->receiver_waits, false);
    }
    if (wake) core_->ready.notify_one();
    return true;
  }

  // True while a receiver can still see what is sent.
  bool open() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return !core_->receiver_gone;
  }

  // Gives up this sender early, as its destruction would.
  void reset() { detach(); }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->ready.notify_one();
    core_.reset();
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  QueueReceiver(QueueReceiver&& other) noexcept
      : core_(std::move(other.core_)), taken_(std::move(other.taken_)), next_(std::exchange(other.next_, 0)) {
    other.taken_.clear();
  }
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
      taken_ = std::move(other.taken_);
      other.taken_.clear();
      next_ = std::exchange(other.next_, 0);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // The next item, or nothing once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (next_ < taken_.size()) co_return take_next();
      if (!core_) co_return std::nullopt;
      recycle();
      {
        std::lock_guard lock(core_->mutex);
        if (refill_locked()) co_return take_next();
        if (core_->senders == 0) co_return std::nullopt;
        core_->receiver_waits = true;
      }
      // A wait given up here (cancelled) leaves receiver_waits set: a later send then stores a
      // permit, which costs the next receive one extra turn of this loop and loses nothing.
      co_await core_->ready.notified();
    }
  }

  // The next item if one is queued now.
  std::optional<T> try_receive() {
    if (next_ < taken_.size()) return take_next();
    if (!core_) return std::nullopt;
    recycle();
    std::lock_guard lock(core_->mutex);
    if (!refill_locked()) return std::nullopt;
    return take_next();
  }

  // Every item queued now, in order (for batching).
  std::vector<T> drain() {
    std::vector<T> out;
    if (next_ < taken_.size())
      out.assign(std::make_move_iterator(taken_.begin() + static_cast<std::ptrdiff_t>(next_)),
                 std::make_move_iterator(taken_.end()));
    taken_.clear();
    next_ = 0;
    if (!core_) return out;
    std::lock_guard lock(core_->mutex);
    if (out.empty()) {
      out.swap(core_->items);
    } else {
      out.insert(out.end(), std::make_move_iterator(core_->items.begin()), std::make_move_iterator(core_->items.end()));
      core_->items.clear();
    }
    return out;
  }

  // True once every sender is gone (items may still be queued).
  bool senders_gone() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->senders == 0;
  }

  // Stops receiving: later sends fail and what is queued is dropped.
  void close() {
    std::vector<T> dropped = std::move(taken_);
    taken_.clear();
    next_ = 0;
    if (!core_) return;
    std::vector<T> queued;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_gone = true;
      queued.swap(core_->items);
    }
    core_.reset();
  }

 private:
  T take_next() {
    T item = std::move(taken_[next_++]);
    return item;
  }

  // Once every taken item was handed out: empties the buffer (outside the lock). Its memory is
  // kept for the next swap unless a burst made it large.
  void recycle() {
    if (taken_.capacity() * sizeof(T) > kept_buffer_bytes)
      std::vector<T>().swap(taken_);
    else
      taken_.clear();
    next_ = 0;
  }

  // With the core's lock held and taken_ empty: takes over what is queued and hands the empty
  // buffer back, so that its memory serves the next sends.
  bool refill_locked() {
    if (core_->items.empty()) return false;
    taken_.swap(core_->items);
    return true;
  }

  static constexpr std::size_t kept_buffer_bytes = 256 * 1024;

  std::shared_ptr<detail::QueueCore<T>> core_;
  // Items already taken from the core, handed out from next_ on; only the receiving task uses them.
  std::vector<T> taken_;
  std::size_t next_ = 0;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto core = std::make_shared<detail::QueueCore<T>>();
  return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

}  // namespace runtime
